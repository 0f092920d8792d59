// Module state. The module loads into one interpreter once per process, so
// its state is reachable through one pointer and lives as long as the process.
#pragma once

#include "pelora_proto_py.hpp"
#include "py.hpp"

namespace pelora {

// Interned names used at run time: attribute and global names.
#define PELORA_NAMES(X)                                                        \
    X(asyncio) X(signal) X(logger) X(orjson) X(ws_connect) X(WSMsgType)        \
    X(WSCloseCode) X(WSError) X(WSAutoPingStrategy) X(wraps) X(time) X(random) \
    X(ssl) X(logging) X(AbstractEventLoop)                                     \
    X(create_task) X(call_soon_threadsafe) X(call_soon) X(Event) X(set)        \
    X(clear) X(wait) X(wait_for) X(timeout) X(info) X(debug) X(warning)        \
    X(error) X(exception) X(send) X(send_ping) X(send_close) X(disconnect)     \
    X(notify_user_specific_pong_received) X(wait_disconnected)                 \
    X(measure_roundtrip_time) X(TEXT) X(PONG) X(CLOSE) X(OK) X(PING_WHEN_IDLE) \
    X(msg_type) X(get_payload_as_bytes) X(get_close_code)                      \
    X(get_close_message) X(dumps) X(create_default_context) X(monotonic)       \
    X(CONTINUATION) X(BINARY) X(fin) X(get_payload_as_memoryview)              \
    X(is_close_frame_sent)                                                     \
    X(uniform) X(getsignal) X(add_signal_handler) X(remove_signal_handler)     \
    X(SIG_IGN) X(default_int_handler) X(raise_signal) X(current_task)          \
    X(all_tasks) X(cancel) X(gather) X(return_exceptions) X(stop)              \
    X(to_thread) X(update) X(difference_update) X(start_ticker)                \
    X(close_websocket) X(stop_signal_handler) X(_sleep_backoff)                \
    X(_schedule_async_shutdown) X(_async_shutdown) X(_apply_subscribe)         \
    X(_apply_unsubscribe) X(_send_payload) X(_on_signal) X(_dummy_callback)    \
    X(_dummy_error_callback) X(ssl_context) X(websocket_handshake_timeout)     \
    X(enable_auto_ping) X(auto_ping_idle_timeout) X(auto_ping_reply_timeout)   \
    X(auto_ping_strategy) X(subscribe) X(unsubscribe) X(run_in_thread)         \
    X(getLogger) X(PeloraListener) X(proxy) X(proxy_for) X(scrub) X(ProxyError) \
    X(done) X(is_running) X(_get_running_loop) X(call_later) X(cancelling)     \
    X(uncancel) X(_signal_handlers) X(_callback) X(_args) X(SIG_DFL) X(SIGINT) \
    X(__name__) X(CancelledError) X(add_done_callback) X(wait_closed)   \
    X(socket_factory) X(open_socket) X(host) X(port) X(shutdown)        \
    X(ensure_future) X(loop)

struct Names {
#define PELORA_DECLARE(n) PyObject* n;
    PELORA_NAMES(PELORA_DECLARE)
#undef PELORA_DECLARE
};

// Members of the module's current WSMsgType (strong references).
struct FrameTypes {
    PyObject* owner;
    PyObject* text;
    PyObject* pong;
    PyObject* close;
    PyObject* continuation;
    PyObject* binary;
};

struct State {
    PyObject* globals;      // the module's dict (strong: see module.cpp)
    Names str;              // interned names
    QuoteObjects quote;              // the quote keys, and what quote dicts reuse
    PyObject* close_reason_default;  // "Connection closed by the user."
    PyObject* socket_opened;         // "Socket opened."
    PyObject* socket_closed;         // "Socket closed."
    PyObject* empty_bytes;
    PyTypeObject* pelora_type;
    PyTypeObject* listener_type;
    PyTypeObject* transport_type;    // picows WSTransport
    PyTypeObject* frame_type;        // picows WSFrame
    PyGetSetDef* frame_fin;          // WSFrame.fin's getter, found at first use
    PyGetSetDef* frame_msg_type;     // WSFrame.msg_type's getter, likewise
    FrameTypes frame_types;          // cache of the listener's frame dispatch
};

extern State* state;

// The interned names, short for the code that uses them on every line.
inline const Names& S() { return state->str; }

// A module-level name, looked up in the module's namespace at each use.
inline Ref global(PyObject* name) {
    PyObject* v;
    if (PyDict_GetItemRef(state->globals, name, &v) < 0) raise_pending();
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        raise_pending();
    }
    return Ref::steal(v);
}

// logger.<level>(text): every record of the module goes through `logger`.
inline void log(PyObject* level, PyObject* text) {
    call_method(global(state->str.logger).get(), level, text);
}
inline void log(PyObject* level, const char* text) {
    Ref t = check(PyUnicode_FromString(text));
    log(level, t.get());
}

// Type setup of the two classes; each returns a new reference.
PyTypeObject* init_pelora_type(PyObject* module);
PyTypeObject* init_listener_type(PyObject* module, PyObject* ws_listener_base);
void add_pelora_methods(PyTypeObject* type);
void add_listener_methods(PyTypeObject* type);


}  // namespace pelora
