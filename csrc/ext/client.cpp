// The Pelora type: its record's construction and destruction, the settings,
// the default callbacks, and the method table that binds the bodies living
// in the files by concern (message_path, cycle, shutdown, subscriptions,
// round_trip).
#include "client_internal.hpp"

#include "methods.hpp"

#include <cstdlib>
#include <new>

namespace pelora {

namespace {

constexpr size_t kInitialBufferSize = 4096;
constexpr const char* kDefaultFeedHost = "streamer.finance.yahoo.com";

// The feed URL: wss://HOST/?version=2, HOST from PELORA_FEED_HOST when set.
Ref feed_url() {
    const char* host = std::getenv("PELORA_FEED_HOST");
    if (!host || !*host) host = kDefaultFeedHost;
    for (const char* p = host; *p; ++p) {
        unsigned char ch = static_cast<unsigned char>(*p);
        if (ch <= ' ' || ch == '/' || ch == '?' || ch == '#' || ch == '@' || ch == '\\' || ch >= 0x7f) {
            PyErr_Format(PyExc_ValueError, "PELORA_FEED_HOST must be a host or host:port, not %R",
                         Ref::steal(PyUnicode_DecodeFSDefault(host)).get());
            raise_pending();
        }
    }
    return check(PyUnicode_FromFormat("wss://%s/?version=2", host));
}

// The callbacks until start_websocket replaces them: they only log. Both
// templates are fixed texts that log filters match; keep them byte for byte.
enum DefaultCallbackSlot { PAYLOAD, SLOT_COUNT };
static_assert(SLOT_COUNT <= Frame::kSlots);

Coro dummy_callback_body(Frame& f) {
    log_lazy(S().debug, "unhandled callback payload :: %s", f.slot[PAYLOAD].get());
    co_return none();
}

Coro dummy_error_callback_body(Frame& f) {
    log_lazy(S().error, "unhandled ticker error (no error_callback set) :: %r", f.slot[PAYLOAD].get());
    co_return none();
}

Ref m_dummy_callback(PyObject*, PyObject* const* args) {
    return make_coroutine(dummy_callback_body, "Pelora._dummy_callback", {args[0]});
}

Ref m_dummy_error_callback(PyObject*, PyObject* const* args) {
    return make_coroutine(dummy_error_callback_body, "Pelora._dummy_error_callback", {args[0]});
}

const MethodSpec pelora_methods[] = {
    {.name = "start_websocket",
     .impl = m_start_websocket,
     .params = {{.name = "message_update_callback", .dflt = Default::None},
                {.name = "error_callback", .dflt = Default::None},
                {.name = "open_callback", .dflt = Default::None},
                {.name = "close_callback", .dflt = Default::None}},
     .nparams = 4,
     .doc = "Stores the callbacks given (None keeps the current one) and starts the connection cycle\n"
            "as a task on the client's loop. Returns None at once; the cycle runs when the loop does.\n"
            "\n"
            "Each callback takes one positional argument:\n"
            "  message_update_callback(quote): each decoded quote, a dict of only the fields the\n"
            "    feed sent, keyed by their camelCase names, in wire order (default: logged at debug\n"
            "    level).\n"
            "  error_callback(error): the exception object of each frame that did not decode, a\n"
            "    ValueError (a MemoryError when its buffer could not grow); default: logged at error\n"
            "    level.\n"
            "  open_callback(text): the text \"Socket opened.\" each time a connection opens, after\n"
            "    the subscriptions have been resent.\n"
            "  close_callback(text): the text \"Socket closed.\" each time a connection ends.\n"
            "The coroutine an async def callback returns becomes a task that the client never awaits:\n"
            "an exception raised in it reaches only the loop's exception handler. A callback that\n"
            "returns None (a plain function) makes no task. Connection failures never reach\n"
            "error_callback: they are logged (logger \"pelora.pelora\") and retried with backoff.\n"
            "While a cycle runs, a further call only replaces the callbacks it is given (and logs a\n"
            "warning); no second cycle starts."},
    {.name = "close_websocket",
     .impl = m_close_websocket,
     .doc = "Asks the client to close: sends a close frame (code 1000, \"Connection closed by the\n"
            "user.\") on the open connection, ends a running backoff at once and lets the connection\n"
            "cycle end with the current connection. picows sends one close frame per connection: a\n"
            "further call sends nothing more. When the peer has not ended the connection 2 s after the\n"
            "first call (no answer to the close, or a connect still under way), the client drops it\n"
            "itself, so the cycle ends within that grace. Then the shutdown follows: on a guest client\n"
            "it ends only the client's own work; otherwise it cancels every other task on the client's\n"
            "loop and stops the loop. Returns None. Callable from any thread: off the loop's thread it\n"
            "hands the close to the loop. A closed client cannot be restarted."},
    {.name = "wait_closed",
     .impl = m_wait_closed,
     .is_coroutine = true,
     .return_annotation = "None",
     .doc = "Coroutine: returns once close_websocket() has been called and the connection cycle, if\n"
            "one was started, has ended: within the close grace (2 s) of the close, whether or not\n"
            "the peer answers. On a client that is not a guest, the shutdown that follows the cycle\n"
            "may cancel this wait with the loop's other tasks."},
    {.name = "check_round_trip_time",
     .impl = m_check_round_trip_time,
     .params = {{.name = "count", .dflt = Default::Five, .annotation = "int"}},
     .nparams = 1,
     .is_coroutine = true,
     .return_annotation = "list",
     .doc = "Coroutine: measures `count` ping round trips of the open connection and returns their\n"
            "times, a list of floats in seconds. A float count is truncated; one measurement runs at\n"
            "a time, bounded by 5 s. Raises TypeError when count is no number, AttributeError when no\n"
            "connection is open, TimeoutError after 5 s, RuntimeError while another measurement runs."},
    {.name = "start_ticker",
     .impl = m_start_ticker,
     .params = {{.name = "reconnect", .dflt = Default::False}},
     .nparams = 1,
     .is_coroutine = true,
     .doc = "Coroutine: the connection cycle that start_websocket() runs as a task. Connects (bounded\n"
            "by connect_timeout), waits until the connection ends, then reconnects at once after a\n"
            "stable connection (min_stable_secs), backs off after a failed or short one, or, once a\n"
            "close was requested, ends and starts the client's shutdown. Returns None when it ends.\n"
            "`reconnect` is accepted and has no effect."},
    {.name = "stop_signal_handler",
     .impl = m_stop_signal_handler,
     .params = {{.name = "signum", .dflt = Default::Zero}},
     .nparams = 1,
     .is_coroutine = true,
     .return_annotation = "None",
     .doc = "Coroutine: the stop that SIGINT and SIGTERM start. Closes the client (close_websocket()),\n"
            "waits up to 2 s for the connection cycle to end and starts the shutdown itself if it has\n"
            "not. With a signal number, the shutdown then hands that signal back to the handler that\n"
            "was installed before the client and delivers it there (KeyboardInterrupt for Ctrl-C);\n"
            "with 0, the default, it only stops the loop. Runs once: later calls return at once.\n"
            "Returns None."},
    {.name = "run_in_thread",
     .impl = m_run_in_thread,
     .is_static = true,
     .doc = "Returns a decorator that turns a blocking function into a coroutine function: each await\n"
            "runs the function with the arguments given in a worker thread (asyncio.to_thread) and\n"
            "returns its result or raises its exception. Static: Pelora.run_in_thread()(func)."},
    {.name = "_dummy_callback",
     .impl = m_dummy_callback,
     .params = {{.name = "msg", .dflt = Default::Required, .annotation = "object"}},
     .nparams = 1,
     .is_static = true,
     .is_coroutine = true,
     .doc = "The default message, open and close callback: logs msg at debug level."},
    {.name = "_dummy_error_callback",
     .impl = m_dummy_error_callback,
     .params = {{.name = "err", .dflt = Default::Required, .annotation = "object"}},
     .nparams = 1,
     .is_static = true,
     .is_coroutine = true,
     .doc = "The default error callback: logs err at error level."},
    {.name = "_on_signal",
     .impl = m_on_signal,
     .params = {{.name = "signum"}},
     .nparams = 1,
     .doc = "The loop's handler of SIGINT and SIGTERM: runs stop_signal_handler(signum) as a task."},
    {.name = "_send_payload",
     .impl = m_send_payload,
     .params = {{.name = "payload"}},
     .nparams = 1,
     .doc = "Sends payload (bytes) as one text frame when connected; drops it otherwise."},
    {.name = "_apply_subscribe",
     .impl = m_apply_subscribe,
     .params = {{.name = "instruments"}, {.name = "p"}},
     .nparams = 2,
     .doc = "On the loop thread: adds instruments to the subscriptions, then sends the request p."},
    {.name = "_apply_unsubscribe",
     .impl = m_apply_unsubscribe,
     .params = {{.name = "instruments"}, {.name = "p"}},
     .nparams = 2,
     .doc = "On the loop thread: removes instruments from the subscriptions, then sends the request p."},
    {.name = "_sleep_backoff",
     .impl = m_sleep_backoff,
     .is_coroutine = true,
     .doc = "Coroutine: counts one more failure in a row and waits its backoff delay, less when a close\n"
            "is requested."},
    {.name = "_schedule_async_shutdown",
     .impl = m_schedule_async_shutdown,
     .doc = "Runs _async_shutdown() as a task on the client's loop."},
    {.name = "_async_shutdown",
     .impl = m_async_shutdown,
     .is_coroutine = true,
     .doc = "Coroutine: cancels and gathers every other task on the loop, stops the loop, and hands a\n"
            "signal that caused the stop back to the handler found at construction."},
    {},
};

// Written as plain methods; the class carries them wrapped by run_in_thread().
const MethodSpec threaded_methods[] = {
    {.name = "subscribe",
     .impl = m_subscribe,
     .params = {{.name = "instruments", .dflt = Default::Required, .annotation = "list"}},
     .nparams = 1,
     .return_annotation = "None",
     .doc = "Coroutine: adds the symbols of `instruments` to the client's subscriptions and, when\n"
            "connected, sends the subscribe request; every new connection resends all subscriptions.\n"
            "The request is encoded in a worker thread, so it may be awaited on any loop and thread;\n"
            "the send happens on the client's loop. Returns None. Raises TypeError unless instruments\n"
            "is exactly a list or for a symbol the encoder cannot encode, ValueError for a request\n"
            "above 10 MiB; the subscriptions then stay as they were."},
    {.name = "unsubscribe",
     .impl = m_unsubscribe,
     .params = {{.name = "instruments", .dflt = Default::Required, .annotation = "list"}},
     .nparams = 1,
     .return_annotation = "None",
     .doc = "Coroutine: removes the symbols of `instruments` from the client's subscriptions and,\n"
            "when connected, sends the unsubscribe request. Runs, and raises, as subscribe() does.\n"
            "Returns None."},
    {},
};

// Every Ref field of the record: made, visited and cleared from this one list.
#define PELORA_REFS(X)                                                                                     \
    X(_loop) X(_transport) X(_subscriptions) X(_url) X(_close_message) X(IS_CONNECTED) X(_cycle_finished) \
    X(_close_event) X(_ssl_context) X(_ticker_task) X(_signal_task) X(_prev_signal_handlers)               \
    X(_prev_loop_handlers)                                                                                 \
    X(_message_update_callback) X(_open_callback) X(_close_callback) X(_error_callback)                    \
    X(_withheld_subscribe) X(_withheld_unsubscribe)                                                      \
    X(_closed) X(_grace_timer) X(_cycle_task) X(_connection)

PyObject* pelora_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* c = reinterpret_cast<PeloraObject*>(type->tp_alloc(type, 0));
    if (!c) return nullptr;
    // tp_alloc zeroed the record: every number is 0; every Ref starts as None.
#define PELORA_INIT_REF(f) new (&c->f) Ref(none());
    PELORA_REFS(PELORA_INIT_REF)
#undef PELORA_INIT_REF
    c->_decode_buffer = static_cast<uint8_t*>(std::malloc(kInitialBufferSize));
    if (!c->_decode_buffer) {
        Py_DECREF(c);
        return PyErr_NoMemory();
    }
    c->_decode_buffer_size = kInitialBufferSize;
    return reinterpret_cast<PyObject*>(c);
}

int pelora_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const char* kwlist[] = {"loop", "guest", "short_floats", nullptr};
        PyObject* loop;
        int guest = 0, short_floats = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$pp:Pelora", const_cast<char**>(kwlist), &loop, &guest,
                                         &short_floats))
            raise_pending();
        PeloraObject* c = as_client(self);
        c->_loop = Ref::borrow(loop);
        c->_guest = guest;
        c->_short_floats = short_floats;
        c->_url = feed_url();
        c->_ssl_context = call_method(global(S().ssl).get(), S().create_default_context);
        c->_transport = c->_ticker_task = c->_signal_task = none();
        c->_prev_signal_handlers = check(PyDict_New());
        c->_prev_loop_handlers = check(PyDict_New());
        PyObject* cls = reinterpret_cast<PyObject*>(state->pelora_type);
        c->_open_callback = getattr(cls, S()._dummy_callback);
        c->_close_callback = getattr(cls, S()._dummy_callback);
        c->_message_update_callback = getattr(cls, S()._dummy_callback);
        c->_error_callback = getattr(cls, S()._dummy_error_callback);
        c->_close_requested = c->_stopping = c->_shutdown_started = 0;
        c->_signum = c->_consecutive_failures = 0;
        c->_close_message = check(PyBytes_FromString("Connection closed by the user."));
        c->_subscriptions = check(PySet_New(nullptr));
        c->_writing_paused = 0;
        c->_withheld_subscribe = check(PySet_New(nullptr));
        c->_withheld_unsubscribe = check(PySet_New(nullptr));
        Ref event = asyncio_attr(S().Event);
        c->IS_CONNECTED = call(event.get());
        c->_close_event = call(event.get());
        c->_cycle_finished = call(event.get());
        c->_closed = call(event.get());
        c->connect_timeout = 8.0;
        c->handshake_timeout = 4.0;
        c->min_backoff = 0.25;
        c->max_backoff = 5.0;
        c->backoff_multiplier = 2.0;
        c->backoff_jitter = 0.3;
        c->min_stable_secs = 10.0;
        if (!c->_guest) add_signal_handler(c);
        return 0;
    }, -1);
}

int pelora_traverse(PyObject* self, visitproc visit, void* arg) {
    PeloraObject* c = as_client(self);
    Py_VISIT(Py_TYPE(self));
#define VISIT(f) Py_VISIT(c->f.get());
    PELORA_REFS(VISIT)
#undef VISIT
    return 0;
}

int pelora_clear(PyObject* self) {
    PeloraObject* c = as_client(self);
#define CLEAR(f) c->f.reset();
    PELORA_REFS(CLEAR)
#undef CLEAR
    return 0;
}

void pelora_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PeloraObject* c = as_client(self);
    std::free(c->_decode_buffer);
    c->_decode_buffer = nullptr;
    pelora_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* get_guest(PyObject* self, void*) { return PyBool_FromLong(as_client(self)->_guest); }
PyObject* get_short_floats(PyObject* self, void*) { return PyBool_FromLong(as_client(self)->_short_floats); }

PyObject* get_is_connected(PyObject* self, void*) { return as_client(self)->IS_CONNECTED.new_ref(); }

int set_is_connected(PyObject* self, PyObject* value, void*) {
    as_client(self)->IS_CONNECTED = Ref::borrow(value ? value : Py_None);
    return 0;
}

// The seven settings: stored as doubles, converted by float(), never deleted.
template <double PeloraObject::*member>
PyObject* get_setting(PyObject* self, void*) {
    return PyFloat_FromDouble(as_client(self)->*member);
}

template <double PeloraObject::*member>
int set_setting(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) return -1;
    as_client(self)->*member = v;
    return 0;
}

// Every setting: a float (any number is converted by float()), read afresh at
// each use, no range enforced; deleting it raises NotImplementedError.
#define SETTING(name, doc)                                                                             \
    {#name, get_setting<&PeloraObject::name>, set_setting<&PeloraObject::name>,                        \
     doc "\nA float, read at each use; deleting it raises NotImplementedError.", nullptr}

PyGetSetDef pelora_getset[] = {
    {"guest", get_guest, nullptr,
     "True for a guest client (Pelora(loop, guest=True)): it leaves the loop and the signals to\n"
     "their owner. Read-only.",
     nullptr},
    {"short_floats", get_short_floats, nullptr,
     "True when each 32-bit field is handed out as the double nearest its shortest decimal\n"
     "(Pelora(loop, short_floats=True)). Read-only.",
     nullptr},
    {"IS_CONNECTED", get_is_connected, set_is_connected,
     "An asyncio.Event, set while a connection is open and cleared when it ends and when the\n"
     "shutdown starts: await client.IS_CONNECTED.wait() to wait for a connection. Any object may\n"
     "be assigned; deleting stores None.",
     nullptr},
    SETTING(connect_timeout,
            "Seconds one connection attempt may take, TLS and WebSocket handshakes included\n"
            "(default 8.0). A longer attempt fails and the client backs off."),
    SETTING(handshake_timeout, "Seconds the WebSocket handshake may take, handed to picows (default 4.0)."),
    SETTING(min_backoff,
            "Seconds of the backoff delay after the first failed or short-lived connection in a row\n"
            "(default 0.25). The n-th delay in a row is min_backoff * backoff_multiplier ** (n - 1)\n"
            "(n - 1 at most 30), capped at max_backoff, then spread by backoff_jitter."),
    SETTING(max_backoff,
            "Cap, in seconds, on the backoff delay before jitter (default 5.0); with jitter a delay\n"
            "may reach max_backoff * (1 + backoff_jitter)."),
    SETTING(backoff_multiplier, "Factor by which the backoff delay grows with each further failure in a row (default 2.0)."),
    SETTING(backoff_jitter,
            "Half-width of the random spread around each backoff delay, as a fraction of the delay\n"
            "(default 0.3: up to 30 % shorter or longer)."),
    SETTING(min_stable_secs,
            "Seconds a connection must last to count as stable (default 10.0): one lost after that\n"
            "is reopened at once and resets the failure count; a shorter one is followed by a backoff."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef SETTING

const char kPeloraDoc[] =
    "Pelora(loop, *, guest=False, short_floats=False)\n--\n\n"
    "Streaming client of the real-time quote feed, bound to one asyncio event loop.\n"
    "\n"
    "Making it does not connect: it installs the client's SIGINT and SIGTERM handlers on `loop`\n"
    "(where the loop supports them) and reads the feed host from the environment variable\n"
    "PELORA_FEED_HOST (a host or host:port; ValueError for text no host has), by default\n"
    "Yahoo Finance's streamer. The URL is wss://HOST/?version=2; the server's certificate is\n"
    "verified with the default TLS context (SSL_CERT_FILE names another CA file).\n"
    "\n"
    "start_websocket() stores the callbacks and starts the connection cycle, subscribe() and\n"
    "unsubscribe() change the symbols, close_websocket() ends it. The cycle reconnects after\n"
    "failures with a capped, jittered exponential backoff (the settings below) and keeps the\n"
    "link alive with an empty ping after 3 s without traffic. Its log goes to the logger\n"
    "\"pelora.pelora\".\n"
    "\n"
    "When the client closes (close_websocket(), Ctrl-C, SIGTERM), it cancels every other task on\n"
    "its loop and stops the loop, so run it on a loop of its own. After a signal it then hands the\n"
    "signal back to the handler found at construction: one more turn of the loop raises\n"
    "KeyboardInterrupt for Ctrl-C. A client stops once and is not restarted.\n"
    "\n"
    "A guest client (guest=True) shares a loop that its host owns (asyncio.run, a notebook's\n"
    "kernel, other clients): it installs no signal handlers, and its close sends the close frame\n"
    "and ends only its own connection cycle; it never cancels another task, stops the loop or\n"
    "raises a signal. Close it with close_websocket(), then await wait_closed().\n"
    "\n"
    "With short_floats=True each 32-bit field of a quote is the double nearest its shortest\n"
    "decimal (542.02704, not the exact widening 542.0270385742188).";

PyType_Slot pelora_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(pelora_new)},
    {Py_tp_init, reinterpret_cast<void*>(pelora_init)},
    {Py_tp_traverse, reinterpret_cast<void*>(pelora_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(pelora_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pelora_dealloc)},
    {Py_tp_getset, pelora_getset},
    {Py_tp_doc, const_cast<char*>(kPeloraDoc)},
    {0, nullptr},
};

PyType_Spec pelora_spec = {
    .name = "pelora.pelora.Pelora",
    .basicsize = sizeof(PeloraObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .slots = pelora_slots,
};

}  // namespace

PyTypeObject* init_pelora_type(PyObject* module) {
    return reinterpret_cast<PyTypeObject*>(check(PyType_FromModuleAndSpec(module, &pelora_spec, nullptr)).release());
}

void add_pelora_methods(PyTypeObject* type) {
    add_methods(type, pelora_methods);  // run_in_thread is among them
    Ref run_in_thread = getattr(reinterpret_cast<PyObject*>(type), S().run_in_thread);
    add_methods(type, threaded_methods);
    for (PyObject* name : {S().subscribe, S().unsubscribe}) {
        Ref plain = check(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), name));
        Ref decorator = call(run_in_thread.get());
        Ref wrapped = call(decorator.get(), plain.get());
        check(PyDict_SetItem(type->tp_dict, name, wrapped.get()));
    }
    PyType_Modified(type);
}

}  // namespace pelora
