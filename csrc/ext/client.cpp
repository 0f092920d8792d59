// The Pelora type: its record's construction and destruction, the settings,
// the default callbacks, and the method table that binds the bodies living
// in the files by concern (message_path, cycle, shutdown, subscriptions,
// round_trip).
#include "client_internal.hpp"

#include "docstrings.hpp"
#include "methods.hpp"

#include <cstdlib>
#include <new>

namespace pelora {

namespace {

// A starting size only: decode_payload takes the buffer pointer and its size by reference and
// grows both as needed, so the two fields must change together.
constexpr size_t kInitialBufferSize = 4096;
constexpr const char* kDefaultFeedHost = "streamer.finance.yahoo.com";

// The feed URL: wss://HOST/?version=2, HOST from PELORA_FEED_HOST when set.
Ref feed_url() {
    // Read at each construction, so a change to the variable reaches clients made afterwards. An
    // empty value counts as unset.
    const char* host = std::getenv("PELORA_FEED_HOST");
    if (!host || !*host) host = kDefaultFeedHost;
    // Refuses whatever would end the host part of the URL or move it elsewhere: a path, query,
    // fragment, user-info or backslash mark, blanks and control characters, DEL and every
    // non-ASCII byte. A colon passes, so "localhost:8080" is accepted while "localhost/x" raises
    // ValueError.
    for (const char* p = host; *p; ++p) {
        unsigned char ch = static_cast<unsigned char>(*p);
        if (ch <= ' ' || ch == '/' || ch == '?' || ch == '#' || ch == '@' || ch == '\\' || ch >= 0x7f) {
            PyErr_Format(PyExc_ValueError, "PELORA_FEED_HOST must be a host or host:port, not %R",
                         Ref::steal(PyUnicode_DecodeFSDefault(host)).get());
            // Leaves by a C++ exception; guard() in pelora_init turns it back into the Python
            // error and the -1 that tp_init must return.
            raise_pending();
        }
    }
    return check(PyUnicode_FromFormat("wss://%s/?version=2", host));
}

// The callbacks until start_websocket replaces them: they only log. Both
// templates are fixed texts that log filters match; keep them byte for byte.
enum DefaultCallbackSlot { PAYLOAD, SLOT_COUNT };
// The enumerators index Frame::slot directly, so one past the array would write outside the frame.
static_assert(SLOT_COUNT <= Frame::kSlots);

// make_coroutine puts its first argument in slot 0, which is PAYLOAD. There is no co_await here,
// so the coroutine finishes on its first send, and nothing is logged until something runs it.
Coro dummy_callback_body(Frame& f) {
    log_lazy(S().debug, "unhandled callback payload :: %s", f.slot[PAYLOAD].get());
    co_return none();
}

// Takes the exception object from the same slot. The %r shows its type as well as its text.
Coro dummy_error_callback_body(Frame& f) {
    log_lazy(S().error, "unhandled ticker error (no error_callback set) :: %r", f.slot[PAYLOAD].get());
    co_return none();
}

// Bound as a static method, so the first parameter is unused. make_coroutine takes its own
// reference to args[0], which has to outlive this call because the body runs later.
Ref m_dummy_callback(PyObject*, PyObject* const* args) {
    return make_coroutine(dummy_callback_body, "Pelora._dummy_callback", {args[0]});
}

Ref m_dummy_error_callback(PyObject*, PyObject* const* args) {
    return make_coroutine(dummy_error_callback_body, "Pelora._dummy_error_callback", {args[0]});
}

// The bodies read their arguments by position, so the order of .params is the order of args[], and
// .nparams has to be changed along with the list. run_in_thread must stay in this table:
// add_pelora_methods fetches it from the class before it can wrap the entries of the second one.
const MethodSpec pelora_methods[] = {
    {.name = "start_websocket",
     .impl = m_start_websocket,
     .params = {{.name = "message_update_callback", .dflt = Default::None},
                {.name = "error_callback", .dflt = Default::None},
                {.name = "open_callback", .dflt = Default::None},
                {.name = "close_callback", .dflt = Default::None}},
     .nparams = 4,
     .doc = doc::Pelora::start_websocket},
    {.name = "close_websocket",
     .impl = m_close_websocket,
     .doc = doc::Pelora::close_websocket},
    {.name = "wait_closed",
     .impl = m_wait_closed,
     .is_coroutine = true,
     .return_annotation = "None",
     .doc = doc::Pelora::wait_closed},
    {.name = "check_round_trip_time",
     .impl = m_check_round_trip_time,
     .params = {{.name = "count", .dflt = Default::Five, .annotation = "int"}},
     .nparams = 1,
     .is_coroutine = true,
     .return_annotation = "list",
     .doc = doc::Pelora::check_round_trip_time},
    {.name = "start_ticker",
     .impl = m_start_ticker,
     .params = {{.name = "reconnect", .dflt = Default::False}},
     .nparams = 1,
     .is_coroutine = true,
     .doc = doc::Pelora::start_ticker},
    {.name = "stop_signal_handler",
     .impl = m_stop_signal_handler,
     .params = {{.name = "signum", .dflt = Default::Zero}},
     .nparams = 1,
     .is_coroutine = true,
     .return_annotation = "None",
     .doc = doc::Pelora::stop_signal_handler},
    {.name = "run_in_thread",
     .impl = m_run_in_thread,
     .is_static = true,
     .doc = doc::Pelora::run_in_thread},
    {.name = "_dummy_callback",
     .impl = m_dummy_callback,
     .params = {{.name = "msg", .dflt = Default::Required, .annotation = "object"}},
     .nparams = 1,
     .is_static = true,
     .is_coroutine = true,
     .doc = doc::Pelora::_dummy_callback},
    {.name = "_dummy_error_callback",
     .impl = m_dummy_error_callback,
     .params = {{.name = "err", .dflt = Default::Required, .annotation = "object"}},
     .nparams = 1,
     .is_static = true,
     .is_coroutine = true,
     .doc = doc::Pelora::_dummy_error_callback},
    {.name = "_on_signal",
     .impl = m_on_signal,
     .params = {{.name = "signum"}},
     .nparams = 1,
     .doc = doc::Pelora::_on_signal},
    {.name = "_send_payload",
     .impl = m_send_payload,
     .params = {{.name = "payload"}},
     .nparams = 1,
     .doc = doc::Pelora::_send_payload},
    {.name = "_apply_subscribe",
     .impl = m_apply_subscribe,
     .params = {{.name = "instruments"}, {.name = "p"}},
     .nparams = 2,
     .doc = doc::Pelora::_apply_subscribe},
    {.name = "_apply_unsubscribe",
     .impl = m_apply_unsubscribe,
     .params = {{.name = "instruments"}, {.name = "p"}},
     .nparams = 2,
     .doc = doc::Pelora::_apply_unsubscribe},
    {.name = "_sleep_backoff",
     .impl = m_sleep_backoff,
     .is_coroutine = true,
     .doc = doc::Pelora::_sleep_backoff},
    {.name = "_schedule_async_shutdown",
     .impl = m_schedule_async_shutdown,
     .doc = doc::Pelora::_schedule_async_shutdown},
    {.name = "_async_shutdown",
     .impl = m_async_shutdown,
     .is_coroutine = true,
     .doc = doc::Pelora::_async_shutdown},
    {},
};

// Written as plain methods; the class carries them wrapped by run_in_thread().
const MethodSpec threaded_methods[] = {
    {.name = "subscribe",
     .impl = m_subscribe,
     .params = {{.name = "instruments", .dflt = Default::Required, .annotation = "list"}},
     .nparams = 1,
     .return_annotation = "None",
     .doc = doc::Pelora::subscribe},
    {.name = "unsubscribe",
     .impl = m_unsubscribe,
     .params = {{.name = "instruments", .dflt = Default::Required, .annotation = "list"}},
     .nparams = 1,
     .return_annotation = "None",
     .doc = doc::Pelora::unsubscribe},
    {},
};

// Every Ref field of the record: made, visited and cleared from this one list.
#define PELORA_REFS(X)                                                                                     \
    X(_loop) X(_transport) X(_subscriptions) X(_url) X(_close_message) X(IS_CONNECTED) X(_cycle_finished) \
    X(_close_event) X(_ssl_context) X(_ticker_task) X(_signal_task) X(_prev_signal_handlers)               \
    X(_prev_loop_handlers)                                                                                 \
    X(_message_update_callback) X(_open_callback) X(_close_callback) X(_error_callback)                    \
    X(_withheld_subscribe) X(_withheld_unsubscribe)                                                      \
    X(_closed) X(_grace_timer) X(_cycle_task) X(_connection) X(_socket) X(before_connect) \
    X(listener_class)

// A Ref field left out of PELORA_REFS would stay raw zero bytes here and be neither visited nor
// released later, so a new Ref in the record must be added to that list too.
PyObject* pelora_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* c = reinterpret_cast<PeloraObject*>(type->tp_alloc(type, 0));
    if (!c) return nullptr;
    // tp_alloc zeroed the record: every number is 0; every Ref starts as None.
#define PELORA_INIT_REF(f) new (&c->f) Ref(none());
    PELORA_REFS(PELORA_INIT_REF)
#undef PELORA_INIT_REF
    c->_decode_buffer = static_cast<uint8_t*>(std::malloc(kInitialBufferSize));
    // Every Ref has been constructed by now, so dropping the object can go through pelora_dealloc,
    // which frees a null buffer harmlessly. The error is set after the release, so that the
    // teardown runs without one pending.
    if (!c->_decode_buffer) {
        Py_DECREF(c);
        return PyErr_NoMemory();
    }
    c->_decode_buffer_size = kInitialBufferSize;
    return reinterpret_cast<PyObject*>(c);
}

// Arguments are checked before the record is touched, so a wrong loop changes nothing. Fields not
// assigned here, such as _cycle_running, _grace_timer or before_connect, keep what pelora_new gave
// them: 0 or None.
int pelora_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const char* kwlist[] = {"loop", "guest", "short_floats", nullptr};
        PyObject* loop;
        int guest = 0, short_floats = 0;
        // The loop is required and may be positional; guest and short_floats are keyword-only, so
        // Pelora(loop, True) is a TypeError. The "p" format stores the truth value of any object
        // as 0 or 1.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$pp:Pelora", const_cast<char**>(kwlist), &loop, &guest,
                                         &short_floats))
            raise_pending();
        Ref loop_type = asyncio_attr(S().AbstractEventLoop);
        // The test can itself fail with an exception, which check() raises as it is; only a plain
        // "no" gets the message below.
        if (!check(PyObject_IsInstance(loop, loop_type.get()))) {
            PyErr_Format(PyExc_TypeError, "loop must be an asyncio event loop (asyncio.AbstractEventLoop), not %.200s",
                         Py_TYPE(loop)->tp_name);
            raise_pending();
        }
        PeloraObject* c = as_client(self);
        // The parsed pointer is borrowed from the argument tuple, so the record takes a reference
        // of its own.
        c->_loop = Ref::borrow(loop);
        c->_guest = guest;
        c->_short_floats = short_floats;
        c->_url = feed_url();
        // create_default_context turns certificate and host name checks on.
        c->_ssl_context = call_method(global(S().ssl).get(), S().create_default_context);
        c->_transport = c->_ticker_task = c->_signal_task = none();
        c->_prev_signal_handlers = check(PyDict_New());
        c->_prev_loop_handlers = check(PyDict_New());
        // Taken from the base type, not from Py_TYPE(self), so a subclass that redefines
        // _dummy_callback does not change the defaults. They are static methods, so the attribute
        // is a plain function that holds no reference to the client. state->pelora_type must be
        // set before the first client is made.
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
        // Four separate events from one lookup. An asyncio.Event binds to a loop when it is first
        // waited on, not when it is made, so a client can be built before its loop runs.
        Ref event = asyncio_attr(S().Event);
        c->IS_CONNECTED = call(event.get());
        c->_close_event = call(event.get());
        c->_cycle_finished = call(event.get());
        c->_closed = call(event.get());
        // These go straight into the record, past the check in set_setting, so each default must
        // itself be a number >= 0.
        c->connect_timeout = 8.0;
        c->handshake_timeout = 4.0;
        c->min_backoff = 0.25;
        c->max_backoff = 5.0;
        c->backoff_multiplier = 2.0;
        c->backoff_jitter = 0.3;
        c->min_stable_secs = 10.0;
        // Last, so that handlers are installed only for a complete record, and a failure in any
        // step above leaves the signals as they were. A guest never gets here.
        if (!c->_guest) add_signal_handler(c);
        return 0;
    }, -1);
}

// Instances of a heap type own a reference to their type, so the type is visited as well; without
// that the collector could not free a cycle through the class.
int pelora_traverse(PyObject* self, visitproc visit, void* arg) {
    PeloraObject* c = as_client(self);
    Py_VISIT(Py_TYPE(self));
// Py_VISIT skips a null pointer, so a record already cleared can still be traversed, and it
// returns from this function as soon as the visitor reports non-zero.
#define VISIT(f) Py_VISIT(c->f.get());
    PELORA_REFS(VISIT)
#undef VISIT
    return 0;
}

// Leaves every Ref empty rather than None. Repeating it is harmless, which matters because
// pelora_dealloc calls it again after the collector may have done so.
int pelora_clear(PyObject* self) {
    PeloraObject* c = as_client(self);
#define CLEAR(f) c->f.reset();
    PELORA_REFS(CLEAR)
#undef CLEAR
    return 0;
}

// Untracked first: releasing the fields can run Python code and start a collection, which must not
// find a half-cleared record.
void pelora_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PeloraObject* c = as_client(self);
    std::free(c->_decode_buffer);
    c->_decode_buffer = nullptr;
    // Stands in for the destructors of the Ref fields, which nothing else runs on this memory.
    pelora_clear(self);
    tp->tp_free(self);
    // The instance's reference to its heap type goes last; tp was read beforehand because self is
    // gone once tp_free returns.
    Py_DECREF(tp);
}

// This and short_floats have no setter in the table, so they are fixed at construction and
// assigning to them raises AttributeError.
PyObject* get_guest(PyObject* self, void*) { return PyBool_FromLong(as_client(self)->_guest); }
PyObject* get_short_floats(PyObject* self, void*) { return PyBool_FromLong(as_client(self)->_short_floats); }

PyObject* get_is_connected(PyObject* self, void*) { return as_client(self)->IS_CONNECTED.new_ref(); }

// A null value means `del`, which stores None instead of removing anything. No type is enforced.
int set_is_connected(PyObject* self, PyObject* value, void*) {
    as_client(self)->IS_CONNECTED = Ref::borrow(value ? value : Py_None);
    return 0;
}

PyObject* get_before_connect(PyObject* self, void*) { return as_client(self)->before_connect.new_ref(); }

// Checked on assignment, so a wrong value fails where it was written and not at some later
// connection attempt. None and `del` both switch the hook off.
int set_before_connect(PyObject* self, PyObject* value, void*) {
    if (value && value != Py_None && !PyCallable_Check(value)) {
        PyErr_Format(PyExc_TypeError, "before_connect must be callable or None, not %.200s", Py_TYPE(value)->tp_name);
        return -1;
    }
    as_client(self)->before_connect = Ref::borrow(value ? value : Py_None);
    return 0;
}

PyObject* get_listener_class(PyObject* self, void*) { return as_client(self)->listener_class.new_ref(); }

// PyType_Check comes first because the cast is valid only for a type object. PyType_IsSubtype
// follows the real inheritance chain, so an ABC registration does not count, and PeloraListener
// itself is accepted.
int set_listener_class(PyObject* self, PyObject* value, void*) {
    if (value && value != Py_None &&
        !(PyType_Check(value) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(value), state->listener_type))) {
        PyErr_Format(PyExc_TypeError, "listener_class must be a subclass of PeloraListener or None, not %R", value);
        return -1;
    }
    as_client(self)->listener_class = Ref::borrow(value ? value : Py_None);
    return 0;
}

// The seven settings: stored as doubles, converted by float(), never deleted.
template <double PeloraObject::*member>
PyObject* get_setting(PyObject* self, void*) {
    // The field is a template argument, so each setting gets its own accessor pair without a
    // lookup by name at run time.
    return PyFloat_FromDouble(as_client(self)->*member);
}

// A negative or NaN delay or factor would make the cycle spin or stall
// without a word; infinity (no limit) is taken.
template <double PeloraObject::*member>
int set_setting(PyObject* self, PyObject* value, void* name) {
    // A null value means `del`; it has to be caught before the conversion below, which needs an
    // object.
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    // The closure pointer from the getset entry, which SETTING fills with the attribute's own name
    // for use in the messages.
    const char* setting = static_cast<const char*>(name);
    double v = PyFloat_AsDouble(value);
    // -1.0 is both a possible value and the mark of a failed conversion, so only a pending
    // exception tells them apart. A real -1 goes on to the range check and its ValueError.
    if (v == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {  // no float conversion; its own errors pass
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be a number >= 0, not %.200s", setting, Py_TYPE(value)->tp_name);
        }
        return -1;
    }
    // Written as a negated >= because every comparison with NaN is false: `v < 0.0` would let NaN
    // through. 0 and infinity pass.
    if (!(v >= 0.0)) {
        PyErr_Format(PyExc_ValueError, "%s must be a number >= 0, not %R", setting, value);
        return -1;
    }
    as_client(self)->*member = v;
    return 0;
}

// Every setting: a float (any number is converted by float()), read afresh at
// each use, no range enforced; deleting it raises NotImplementedError.
#define SETTING(name) \
    {#name, get_setting<&PeloraObject::name>, set_setting<&PeloraObject::name>, doc::Pelora::name, const_cast<char*>(#name)}

// The type's descriptors keep pointers into this array, so it must live as long as the type does.
// A null setter makes an attribute read-only, and the all-null entry ends the table.
PyGetSetDef pelora_getset[] = {
    {"guest", get_guest, nullptr, doc::Pelora::guest, nullptr},
    {"short_floats", get_short_floats, nullptr, doc::Pelora::short_floats, nullptr},
    {"IS_CONNECTED", get_is_connected, set_is_connected, doc::Pelora::IS_CONNECTED, nullptr},
    {"before_connect", get_before_connect, set_before_connect, doc::Pelora::before_connect, nullptr},
    {"listener_class", get_listener_class, set_listener_class, doc::Pelora::listener_class, nullptr},
    SETTING(connect_timeout),
    SETTING(handshake_timeout),
    SETTING(min_backoff),
    SETTING(max_backoff),
    SETTING(backoff_multiplier),
    SETTING(backoff_jitter),
    SETTING(min_stable_secs),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef SETTING

// Py_TPFLAGS_HAVE_GC in the spec below requires the traverse slot. The ordinary methods are absent
// here because add_pelora_methods installs them once the type exists.
PyType_Slot pelora_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(pelora_new)},
    {Py_tp_init, reinterpret_cast<void*>(pelora_init)},
    {Py_tp_traverse, reinterpret_cast<void*>(pelora_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(pelora_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pelora_dealloc)},
    {Py_tp_getset, pelora_getset},
    {Py_tp_doc, const_cast<char*>(doc::Pelora::class_doc)},
    {0, nullptr},
};

// The part of the name before the last dot becomes __module__, the rest the class name. BASETYPE
// lets Python code subclass the client.
PyType_Spec pelora_spec = {
    .name = "pelora.pelora.Pelora",
    .basicsize = sizeof(PeloraObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .slots = pelora_slots,
};

}  // namespace

// Throws on failure; on success the caller owns the returned reference. The type has no methods
// until add_pelora_methods has run on it.
PyTypeObject* init_pelora_type(PyObject* module) {
    return reinterpret_cast<PyTypeObject*>(check(PyType_FromModuleAndSpec(module, &pelora_spec, nullptr)).release());
}

// For each threaded name this does what the decorator syntax does in Python: subscribe =
// run_in_thread()(subscribe). The order is fixed, since the decorator comes from the first table
// and the plain functions from the second.
void add_pelora_methods(PyTypeObject* type) {
    add_methods(type, pelora_methods);  // run_in_thread is among them
    Ref run_in_thread = getattr(reinterpret_cast<PyObject*>(type), S().run_in_thread);
    add_methods(type, threaded_methods);
    for (PyObject* name : {S().subscribe, S().unsubscribe}) {
        Ref plain = check(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), name));
        Ref decorator = call(run_in_thread.get());
        Ref wrapped = call(decorator.get(), plain.get());
        // Replaces the plain entry directly in the type's dictionary, which bypasses the type's
        // own attribute setting and its cache upkeep.
        check(PyDict_SetItem(type->tp_dict, name, wrapped.get()));
    }
    // The lookups above may have put the unwrapped functions in the method cache; without this
    // call, later lookups could still find them.
    PyType_Modified(type);
}

}  // namespace pelora
