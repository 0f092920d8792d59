// The client record, shared by the client's files and the listener.
#pragma once

#include "py.hpp"

#include <cstdint>

namespace pelora {

struct PeloraObject {
    PyObject_HEAD
    Ref _loop;
    Ref _transport;
    uint8_t* _decode_buffer;
    size_t _decode_buffer_size;
    Ref _subscriptions;
    Ref _url;
    int _close_requested;
    int _stopping;
    int _shutdown_started;
    int32_t _signum;
    int32_t _consecutive_failures;
    int _writing_paused;          // the transport asked us to stop writing
    Ref _withheld_subscribe;      // symbols whose requests wait for the pause to end
    Ref _withheld_unsubscribe;
    Ref _close_message;
    Ref IS_CONNECTED;
    Ref _cycle_finished;
    Ref _close_event;
    Ref _ssl_context;
    Ref _ticker_task;
    Ref _signal_task;
    Ref _prev_signal_handlers;
    Ref _message_update_callback;
    Ref _open_callback;
    Ref _close_callback;
    Ref _error_callback;
    double connect_timeout;
    double handshake_timeout;
    double min_backoff;
    double max_backoff;
    double backoff_multiplier;
    double backoff_jitter;
    double min_stable_secs;
    // Beyond the fields above, for the guards of a running cycle and a
    // running round-trip measurement, and the loop's own signal registrations
    // found at construction (signal number to (callback, args)).
    int _cycle_running;
    int _measuring;
    Ref _prev_loop_handlers;
    // A guest leaves the loop and the signals to their owner: no handlers,
    // and its close ends only its own work (shutdown.cpp).
    int _guest;
    int _short_floats;    // the 32-bit fields by their shortest decimal
    int _grace_expired;   // the close grace ran out: the client dropped what was open
    Ref _closed;          // asyncio.Event: close requested and the cycle ended (wait_closed)
    Ref _grace_timer;     // the close grace's TimerHandle, or None
    Ref _cycle_task;      // the task running the cycle, or None
    int _connecting;      // the cycle is in its connect call (or its before_connect wait)
    int _grace_cancel;    // the close grace cancelled the cycle's task in its connect
    Ref _connection;      // the transport this attempt's connect returned, or None
    Ref _socket;          // this attempt's TCP socket once connected (pelora/sockets.py), or None
    Ref before_connect;   // awaited before every connection attempt, or None
    Ref listener_class;   // what each attempt's listener is made of, or None (the module's PeloraListener)
};

inline PeloraObject* as_client(PyObject* o) { return reinterpret_cast<PeloraObject*>(o); }

// The message path (message_path.cpp): one text frame's payload (bytes) to
// one callback task.
void on_data_callback(PeloraObject* self, PyObject* payload);

// One payload decoded (message_path.cpp): the quote dict, or else the
// exception object the error callback receives. `buffer` grows as needed.
struct Decoded {
    Ref quote;
    Ref error;
};
Decoded decode_payload(PyObject* payload, uint8_t*& buffer, size_t& buffer_size, bool short_floats = false);

// The module function decode_frame(payload), over decode_payload.
extern PyMethodDef decode_frame_def;

// callback(arg), then loop.create_task of what it returned unless that is
// None; the task is not kept (message_path.cpp). The caller holds `loop`:
// the callback may drop every other reference to it.
void fire(PyObject* loop, PyObject* callback, PyObject* arg);

// Sends the whole subscription set, if any, as one subscribe request, to a
// new connection: whatever was withheld from the one before is in it
// (subscriptions.cpp).
void _resubscribe(PeloraObject* self);

// The transport's write pause: while it lasts, subscribe and unsubscribe
// requests are withheld, folded per symbol; when it ends they go out as one
// unsubscribe and one subscribe request (subscriptions.cpp).
void _pause_writing(PeloraObject* self);
void _resume_writing(PeloraObject* self);

// The listener of an attempt its cycle has given up on: a connection that
// opens on it later is closed at once instead of adopted (listener.cpp).
void orphan_listener(PyObject* listener);

// The user's close frame on `transport`: WSCloseCode.OK with the client's
// close message (shutdown.cpp).
void send_user_close(PeloraObject* self, PyObject* transport);

}  // namespace pelora
