// The connection cycle and its backoff: start_websocket starts start_ticker,
// which awaits the user's before_connect (if set), connects, waits for the
// disconnection, and reconnects at once or
// after a capped, jittered exponential backoff, until a close is requested.
//
// Log texts here are fixed byte for byte, misspellings included: users' log
// filters and the tests match them.
#include "client_internal.hpp"
#include "feed_text.hpp"

#include <cmath>
#include <sys/socket.h>
#include <exception>

namespace pelora {

namespace {

// A logging call with `exc` as the exception being handled (for traceback).
void log_exception(const char* text, PyError& e) {
    PyObject* previous = PyErr_GetHandledException();
    PyErr_SetHandledException(e.value());
    try {
        log(S().exception, text);
    } catch (...) {
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
        throw;
    }
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
}

double monotonic() {
    Ref t = call_method(global(S().time).get(), S().monotonic);
    double v = PyFloat_AsDouble(t.get());
    if (v == -1.0 && PyErr_Occurred()) raise_pending();
    return v;
}

// Unpacks exactly two items, as `a, b = value` does.
std::pair<Ref, Ref> unpack_pair(PyObject* value) {
    Ref it = Ref::steal(PyObject_GetIter(value));
    if (!it) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
        raise_pending();
    }
    Ref items[2];
    for (int i = 0; i < 2; ++i) {
        items[i] = Ref::steal(PyIter_Next(it.get()));
        if (!items[i]) {
            if (PyErr_Occurred()) raise_pending();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            raise_pending();
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred()) raise_pending();
    return {std::move(items[0]), std::move(items[1])};
}

Coro sleep_backoff_body(Frame& f) {
    enum Slot { SELF, SLOT_COUNT };
    static_assert(SLOT_COUNT <= Frame::kSlots);
    PeloraObject* c = as_client(f.slot[SELF].get());
    const int32_t n = ++c->_consecutive_failures;
    const int exponent = n - 1 > 30 ? 30 : n - 1;
    const double base = c->min_backoff * std::pow(c->backoff_multiplier, static_cast<double>(exponent));
    double delay = c->max_backoff > base ? base : c->max_backoff;
    const double jitter = delay * c->backoff_jitter;
    {
        Ref lo = float_of(-jitter), hi = float_of(jitter);
        Ref r = call_method(global(S().random).get(), S().uniform, lo.get(), hi.get());
        double spread = PyFloat_AsDouble(r.get());
        if (spread == -1.0 && PyErr_Occurred()) raise_pending();
        delay = delay + spread;
        if (!(delay > 0.0)) delay = 0.0;
    }
    {
        char* digits = PyOS_double_to_string(delay, 'f', 2, 0, nullptr);
        if (!digits) raise_pending();
        Ref text = Ref::steal(PyUnicode_FromFormat("Reconnect failed/unstable (%d in a row) :: backing off %ss", n, digits));
        PyMem_Free(digits);
        if (!text) raise_pending();
        log(S().warning, text.get());
    }
    bool aborted = false;
    try {
        Ref waiting = wait_for(call_method(c->_close_event.get(), S().wait), delay);
        co_await std::move(waiting);
        aborted = true;
    } catch (PyError& e) {
        if (!is_timeout(e)) throw;
    }
    if (aborted) log(S().info, "Backoff aborted early -- close requested");
    co_return none();
}

PyObject* return_self(PyObject* self, PyObject*) { return Py_NewRef(self); }
PyMethodDef listener_factory_def = {"listener_factory", return_self, METH_NOARGS, nullptr};

// The package's proxy rules (pelora/proxy.py): which proxy the environment
// names for the feed, and how an error text loses the proxy's password.
Ref proxy_helpers() { return check(PyImport_ImportModule("pelora.proxy")); }

// picows's socket_factory: the attempt's TCP socket, opened by
// pelora/sockets.py and kept on the client, which ends it when the attempt
// ends early (release_socket). Called with the endpoint to reach: the feed,
// or the proxy when there is one.
Coro open_socket_body(Frame& f) {
    enum Slot { SELF, ENDPOINT, SLOT_COUNT };
    static_assert(SLOT_COUNT <= Frame::kSlots);
    Ref opening;
    {
        PyObject* endpoint = f.slot[ENDPOINT].get();
        Ref sockets = check(PyImport_ImportModule("pelora.sockets"));
        Ref host = getattr(endpoint, S().host), port = getattr(endpoint, S().port);
        opening = call_method(sockets.get(), S().open_socket, host.get(), port.get());
    }
    Ref sock = co_await std::move(opening);
    as_client(f.slot[SELF].get())->_socket = sock;
    co_return sock;
}

PyObject* socket_factory(PyObject* client, PyObject* endpoint) {
    return guard_ref([&] { return make_coroutine(open_socket_body, "Pelora.socket_factory", {client, endpoint}); });
}

PyMethodDef socket_factory_def = {"socket_factory", socket_factory, METH_O, nullptr};

// The attempt is over and no transport of the client's holds its socket
// (the connect failed, timed out or was cancelled, whatever its stage):
// shut the socket down, so that the server sees the end now and the asyncio
// transport that may hold it (picows leaves it open when its wait for the
// upgrade answer is cancelled) reads the end and closes itself. Closing the
// descriptor here instead would pull it from under that transport. A socket
// already closed raises OSError, as does one that never connected.
void release_socket(PeloraObject* c) noexcept {
    Ref sock = std::exchange(c->_socket, none());
    bool adopted = c->_connection.get() != Py_None || c->_transport.get() != Py_None;
    if (!sock || sock.get() == Py_None || adopted) return;
    try {
        call_method(sock.get(), S().shutdown, long_of(SHUT_RDWR).get());
    } catch (PyError&) {
    }
}

// The proxy the environment names for the feed (None: direct), checked:
// ValueError for a setting no attempt could go through.
Ref proxy_of(PeloraObject* c) { return call_method(proxy_helpers().get(), S().proxy_for, c->_url.get()); }

// ws_connect(factory, url, **connection parameters), bounded by connect_timeout.
// proxy= only when the environment names a proxy, so that a direct
// connection is made exactly as without this support.
Ref connect_attempt(PeloraObject* c, PyObject* listener, PyObject* proxy_url) {
    Ref proxy = Ref::borrow(proxy_url);
    Ref factory = check(PyCFunction_New(&listener_factory_def, listener));
    Ref sockets = check(PyCFunction_New(&socket_factory_def, reinterpret_cast<PyObject*>(c)));
    Ref strategy = getattr(global(S().WSAutoPingStrategy).get(), S().PING_WHEN_IDLE);
    Ref handshake = float_of(c->handshake_timeout);
    Ref idle = long_of(kAutoPingIdleSecs), reply = long_of(kAutoPingReplySecs);
    Ref url = c->_url, ssl_context = c->_ssl_context;
    PyObject* args[] = {factory.get(), url.get(),    ssl_context.get(), handshake.get(), Py_True,
                        idle.get(),    reply.get(),  strategy.get(),    sockets.get(),   proxy.get()};
    bool proxied = proxy.get() != Py_None;
    Ref kwnames = check(PyTuple_Pack(proxied ? 8 : 7, S().ssl_context, S().websocket_handshake_timeout,
                                     S().enable_auto_ping, S().auto_ping_idle_timeout,
                                     S().auto_ping_reply_timeout, S().auto_ping_strategy, S().socket_factory,
                                     S().proxy));
    Ref connect = check(PyObject_Vectorcall(global(S().ws_connect).get(), args, 2, kwnames.get()));
    return wait_for(std::move(connect), c->connect_timeout);
}

// The cycle is leaving an attempt before its end (cancelled, or the close
// grace ran out): close every connection of it that is open, the one the
// connect returned and the one the listener adopted (they differ when the
// cancel came after the handshake and before the connect returned), close
// frame then disconnect. A connect still under way closes its connection
// itself when it opens. picows sends one close frame per connection, so none
// follows the user's. The exception on its way out matters more than a
// failure here.
void close_abandoned(PeloraObject* c, PyObject* listener) noexcept {
    orphan_listener(listener);
    Ref open[] = {c->_connection, c->_transport};
    for (Ref& transport : open) {
        if (!transport || transport.get() == Py_None) continue;
        try {
            send_user_close(c, transport.get());
            call_method(transport.get(), S().disconnect);
        } catch (PyError&) {
        }
    }
}

// A CancelledError that the close grace caused by cancelling the cycle's
// task in its connect, its request withdrawn as asyncio.timeout does; a
// cancel from anyone else as well still ends the cycle.
bool is_grace_cut(PeloraObject* c, const PyError& e) {
    if (!std::exchange(c->_grace_cancel, 0) || !e.matches(asyncio_attr(S().CancelledError).get())) return false;
    Ref task = call(asyncio_attr(S().current_task).get());
    long left = PyLong_AsLong(call_method(task.get(), S().uncancel).get());
    if (left == -1 && PyErr_Occurred()) raise_pending();
    return left == 0;
}

bool is_connect_error(const PyError& e) {
    if (e.matches(PyExc_OSError)) return true;
    if (is_timeout(e)) return true;
    Ref ws_error = global(S().WSError);
    if (e.matches(ws_error.get())) return true;
    // A proxy that refuses the tunnel (407, a SOCKS error reply).
    Ref proxy_error = getattr(proxy_helpers().get(), S().ProxyError);
    return e.matches(proxy_error.get());
}

Coro ticker_body(Frame& f) {
    enum Slot { SELF, LISTENER, PROXY, SLOT_COUNT };
    static_assert(SLOT_COUNT <= Frame::kSlots);
    PyObject* self = f.slot[SELF].get();
    PeloraObject* c = as_client(self);
    if (c->_cycle_running) {  // two cycles would share the transport and IS_CONNECTED
        log(S().warning, "start_ticker: the connection cycle is already running; no second cycle started");
        co_return none();
    }
    FlagHeld running(c->_cycle_running);
    // Read once: a bad setting raises here rather than fail every attempt.
    f.slot[PROXY] = proxy_of(c);
    {
        Ref task = call(asyncio_attr(S().current_task).get());
        if (task.get() != Py_None) {  // driven by hand, outside a task, it has none
            c->_cycle_task = task;
            if (task.get() != c->_ticker_task.get()) watch_cycle_task(c, task.get());
        }
    }
    while (!c->_close_requested) {
        {  // scoped: no local may live across a suspension
            Ref listener_class =
                c->listener_class.get() != Py_None ? Ref(c->listener_class) : global(S().PeloraListener);
            f.slot[LISTENER] = call(listener_class.get(), self, Ref(c->_loop).get());
        }
        bool was_connected = false;
        double t_conn = 0.0;
        std::exception_ptr escaped;
        bool cut = false;
        try {
            // The (transport, listener) pair goes before the next suspension:
            // a local kept across it would hide the client from the collector.
            if (c->before_connect.get() != Py_None) {
                // Part of the connect for the close grace, which cuts a wait
                // that outlasts it.
                FlagHeld connecting(c->_connecting);
                Ref waiting = call(Ref(c->before_connect).get());
                if (waiting.get() != Py_None) co_await std::move(waiting);
            }
            if (!c->_close_requested) {
                {
                    FlagHeld connecting(c->_connecting);
                    c->_connection =
                        unpack_pair((co_await connect_attempt(c, f.slot[LISTENER].get(), f.slot[PROXY].get())).get())
                            .first;
                }
                was_connected = true;
                t_conn = monotonic();
                log(S().info, "Connected to Yahoo");
                co_await call_method(c->_connection.get(), S().wait_disconnected);
            }
        } catch (PyError& e) {
            try {
                if (is_grace_cut(c, e)) {
                    cut = true;
                } else if (is_connect_error(e)) {
                    // "occured" as users' log filters know it: do not correct.
                    // The error's text may quote the peer (its upgrade answer).
                    Ref what = check(PyObject_Str(e.value()));
                    what = call_method(proxy_helpers().get(), S().scrub, what.get(), c->_url.get());
                    Ref text = check(
                        PyUnicode_FromFormat("Error occured on connect :: %U", log_safe(what.get()).get()));
                    log(S().error, text.get());
                } else if (e.matches(PyExc_Exception)) {
                    log_exception("Unexpected error in connection cycle", e);
                } else {
                    throw;
                }
            } catch (...) {
                escaped = std::current_exception();
            }
        } catch (...) {
            escaped = std::current_exception();
        }
        if (escaped || cut) close_abandoned(c, f.slot[LISTENER].get());
        release_socket(c);
        c->_connection = none();
        c->_transport = none();
        call_method(c->IS_CONNECTED.get(), S().clear);
        if (escaped) std::rethrow_exception(escaped);
        if (c->_close_requested) break;
        if (was_connected && monotonic() - t_conn >= c->min_stable_secs) {
            c->_consecutive_failures = 0;
            log(S().info, "Connection lost, reconnecting..");
            continue;
        }
        co_await call_method(self, S()._sleep_backoff);
    }
    f.slot[LISTENER].reset();
    f.slot[PROXY].reset();
    call_method(c->_cycle_finished.get(), S().set);
    _initiate_shutdown(c);
    co_return none();
}

// The task of start_websocket's cycle has not ended (it may not have started).
bool cycle_task_pending(PeloraObject* c) {
    PyObject* task = c->_ticker_task.get();
    if (!task || task == Py_None) return false;
    return !truthy(call_method(task, S().done).get());
}

}  // namespace

Ref m_sleep_backoff(PyObject* self, PyObject* const*) {
    return make_coroutine(sleep_backoff_body, "Pelora._sleep_backoff", {self});
}

Ref m_start_ticker(PyObject* self, PyObject* const* args) {
    (void)truthy(args[0]);  // tested when called; the cycle does not consult it
    return make_coroutine(ticker_body, "Pelora.start_ticker", {self});
}

Ref m_start_websocket(PyObject* self, PyObject* const* args) {
    PeloraObject* c = as_client(self);
    // Refused here, before any is stored: the cycle would call it on every
    // quote, fail, and drop the connection each time.
    static const char* const names[] = {"message_update_callback", "error_callback", "open_callback", "close_callback"};
    for (int i = 0; i < 4; ++i)
        if (args[i] != Py_None && !PyCallable_Check(args[i])) {
            PyErr_Format(PyExc_TypeError, "%s must be callable or None, not %.200s", names[i], Py_TYPE(args[i])->tp_name);
            raise_pending();
        }
    (void)proxy_of(c);  // a proxy setting no attempt could go through raises now
    Ref* fields[] = {&c->_message_update_callback, &c->_error_callback, &c->_open_callback, &c->_close_callback};
    for (int i = 0; i < 4; ++i)
        if (args[i] != Py_None) *fields[i] = Ref::borrow(args[i]);
    if (c->_cycle_running || cycle_task_pending(c)) {
        log(S().warning, "start_websocket: the connection cycle is already running; "
                           "callbacks replaced, no second cycle started");
        return none();
    }
    Ref coro = call_method(self, S().start_ticker);
    c->_ticker_task = call_method(c->_loop.get(), S().create_task, coro.get());
    watch_cycle_task(c, c->_ticker_task.get());  // its end counts even if it never starts
    return none();
}

}  // namespace pelora
