// Shared by the files of the Pelora client (client.cpp, message_path.cpp,
// cycle.cpp, shutdown.cpp, subscriptions.cpp, round_trip.cpp): small helpers
// over the host's libraries, and the method bodies the type's table binds.
#pragma once

#include "client.hpp"
#include "coro.hpp"
#include "state.hpp"

namespace pelora {

// picows's auto-ping on every connection: a ping after this many idle
// seconds, and the link dropped when its pong takes longer than the reply time.
inline constexpr long kAutoPingIdleSecs = 3;
inline constexpr long kAutoPingReplySecs = 2;

// Holds one of the client's guard flags (a running cycle, a running
// measurement) at 1 for the life of a coroutine body, however it ends.
class FlagHeld {
public:
    explicit FlagHeld(int& flag) : flag_(flag) { flag_ = 1; }
    ~FlagHeld() { flag_ = 0; }
    FlagHeld(const FlagHeld&) = delete;
    FlagHeld& operator=(const FlagHeld&) = delete;

private:
    int& flag_;
};

inline PyObject* self_obj(PeloraObject* c) { return reinterpret_cast<PyObject*>(c); }

inline Ref str_of(const char* text) { return check(PyUnicode_FromString(text)); }
inline Ref float_of(double v) { return check(PyFloat_FromDouble(v)); }
inline Ref long_of(long v) { return check(PyLong_FromLong(v)); }

// module.asyncio.<name>
inline Ref asyncio_attr(PyObject* name) { return getattr(global(S().asyncio).get(), name); }

// The library's TimeoutError, looked up at each use.
inline bool is_timeout(const PyError& e) {
    Ref t = check(PyObject_GetAttrString(global(S().asyncio).get(), "TimeoutError"));
    return e.matches(t.get());
}

// asyncio.wait_for(awaitable, timeout=seconds)
inline Ref wait_for(Ref awaitable, double seconds) {
    Ref fn = asyncio_attr(S().wait_for);
    Ref timeout = float_of(seconds);
    PyObject* args[] = {awaitable.get(), timeout.get()};
    Ref kwnames = check(PyTuple_Pack(1, S().timeout));
    Ref waiting = check(PyObject_Vectorcall(fn.get(), args, 1, kwnames.get()));
    awaitable.reset();  // the caller may keep this frame across a suspension
    return waiting;
}

// logger.<level>(template, arg): the formatting happens when emitted.
inline void log_lazy(PyObject* level, const char* templ, PyObject* arg) {
    Ref t = str_of(templ);
    call_method(global(S().logger).get(), level, t.get(), arg);
}

// Internal steps called across files.
void _initiate_shutdown(PeloraObject* self);  // shutdown.cpp
void add_signal_handler(PeloraObject* self);  // shutdown.cpp
// shutdown.cpp: a cycle started or running (wait_closed waits for it); the
// closed event set once a close was asked for and no cycle is left; the
// task running a cycle watched, so that its end, however it comes, counts.
bool cycle_pending(PeloraObject* self);
void settle_closed(PeloraObject* self);
void watch_cycle_task(PeloraObject* self, PyObject* task);

// Method bodies, by file; the type's table in client.cpp binds them.
// cycle.cpp
Ref m_start_websocket(PyObject* self, PyObject* const* args);
Ref m_start_ticker(PyObject* self, PyObject* const* args);
Ref m_sleep_backoff(PyObject* self, PyObject* const* args);
// shutdown.cpp
Ref m_close_websocket(PyObject* self, PyObject* const* args);
Ref m_schedule_async_shutdown(PyObject* self, PyObject* const* args);
Ref m_async_shutdown(PyObject* self, PyObject* const* args);
Ref m_on_signal(PyObject* self, PyObject* const* args);
Ref m_stop_signal_handler(PyObject* self, PyObject* const* args);
Ref m_wait_closed(PyObject* self, PyObject* const* args);
// subscriptions.cpp
Ref m_subscribe(PyObject* self, PyObject* const* args);
Ref m_unsubscribe(PyObject* self, PyObject* const* args);
Ref m_apply_subscribe(PyObject* self, PyObject* const* args);
Ref m_apply_unsubscribe(PyObject* self, PyObject* const* args);
Ref m_send_payload(PyObject* self, PyObject* const* args);
Ref m_run_in_thread(PyObject* self, PyObject* const* args);
// round_trip.cpp
Ref m_check_round_trip_time(PyObject* self, PyObject* const* args);

}  // namespace pelora
