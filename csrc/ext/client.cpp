// The Pelora client: record, construction, settings, the message path, the
// connection cycle, backoff, subscriptions, close and shutdown, signals.
#include "client.hpp"

#include "coro.hpp"
#include "envelope.hpp"
#include "methods.hpp"
#include "pelora_proto_py.hpp"
#include "state.hpp"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <new>

namespace pelora {

namespace {

constexpr size_t kInitialBufferSize = 4096;
constexpr const char* kDefaultFeedHost = "streamer.finance.yahoo.com";
constexpr const char* kHandledSignals[] = {"SIGINT", "SIGTERM"};

const Names& S() { return state->str; }
PyObject* self_obj(PeloraObject* c) { return reinterpret_cast<PyObject*>(c); }

Ref str_of(const char* text) { return check(PyUnicode_FromString(text)); }
Ref float_of(double v) { return check(PyFloat_FromDouble(v)); }
Ref long_of(long v) { return check(PyLong_FromLong(v)); }

// module.asyncio.<name>
Ref asyncio_attr(PyObject* name) { return getattr(global(S().asyncio).get(), name); }

// The library's TimeoutError, looked up at each use.
bool is_timeout(const PyError& e) {
    Ref t = check(PyObject_GetAttrString(global(S().asyncio).get(), "TimeoutError"));
    return e.matches(t.get());
}

// asyncio.wait_for(awaitable, timeout=seconds)
Ref wait_for(Ref awaitable, double seconds) {
    Ref fn = asyncio_attr(S().wait_for);
    Ref timeout = float_of(seconds);
    PyObject* args[] = {awaitable.get(), timeout.get()};
    Ref kwnames = check(PyTuple_Pack(1, S().timeout));
    Ref waiting = check(PyObject_Vectorcall(fn.get(), args, 1, kwnames.get()));
    awaitable.reset();  // the caller may keep this frame across a suspension
    return waiting;
}

// logger.<level>(template, arg): the formatting happens when emitted.
void log_lazy(PyObject* level, const char* templ, PyObject* arg) {
    Ref t = str_of(templ);
    call_method(global(S().logger).get(), level, t.get(), arg);
}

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

void require_exact_list(PyObject* v, const char* name, bool allow_none) {
    if (PyList_CheckExact(v) || (allow_none && v == Py_None)) return;
    PyErr_Format(PyExc_TypeError, "%s must be a list%s, not %.200s", name, allow_none ? " or None" : "",
                 Py_TYPE(v)->tp_name);
    raise_pending();
}

void require_bytes(PyObject* v, const char* name) {
    if (PyBytes_Check(v) || v == Py_None) return;
    PyErr_Format(PyExc_TypeError, "%s must be bytes or None, not %.200s", name, Py_TYPE(v)->tp_name);
    raise_pending();
}

}  // namespace

void fire(PyObject* loop, PyObject* callback, PyObject* arg) {
    Ref coro = call(callback, arg);
    call_method(loop, S().create_task, coro.get());
}

// ---------------------------------------------------------------- the message path

void on_data_callback(PeloraObject* c, PyObject* payload) {
    // Locals first: the callbacks may re-enter the client.
    Ref loop = c->_loop;
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(payload));
    const size_t len = static_cast<size_t>(PyBytes_GET_SIZE(payload));

    const uint8_t* text;
    size_t text_len;
    int rc = pelora_find_message(data, len, &text, &text_len);
    if (rc == QF_OK) {
        if (text_len + 4 > c->_decode_buffer_size) {
            void* grown = std::realloc(c->_decode_buffer, text_len + 4);
            if (!grown) {
                Ref callback = c->_error_callback;
                Ref exc = check(PyObject_CallNoArgs(PyExc_MemoryError));
                fire(loop.get(), callback.get(), exc.get());
                return;
            }
            c->_decode_buffer = static_cast<uint8_t*>(grown);
            c->_decode_buffer_size = text_len + 4;
        }
        qf_PricingData record;
        rc = pelora_decode_message_text(text, text_len, c->_decode_buffer, &record);
        if (rc == QF_OK) {
            Ref quote = check(qf_PricingData_to_dict(&record, state->keys));
            Ref callback = c->_message_update_callback;
            fire(loop.get(), callback.get(), quote.get());
            return;
        }
    }
    Ref exc = check(pelora_decode_error(rc));
    Ref callback = c->_error_callback;
    fire(loop.get(), callback.get(), exc.get());
}

// ---------------------------------------------------------------- subscriptions

namespace {

Ref _encode(PyObject* value) { return call_method(global(S().orjson).get(), S().dumps, value); }

Ref request(PyObject* member, PyObject* instruments) {
    Ref mapping = check(PyDict_New());
    check(PyDict_SetItem(mapping.get(), member, instruments));
    return _encode(mapping.get());
}

// In the worker thread: encode, then hand the set update and send to the loop.
void blocking_request(PeloraObject* c, PyObject* member, PyObject* apply_name, PyObject* instruments) {
    Ref payload = request(member, instruments);
    Ref apply = getattr(self_obj(c), apply_name);
    Ref loop = c->_loop;
    call_method(loop.get(), S().call_soon_threadsafe, apply.get(), instruments, payload.get());
}

void _subscribe_blocking(PeloraObject* c, PyObject* instruments) {
    blocking_request(c, S().subscribe, S()._apply_subscribe, instruments);
}

void _unsubscribe_blocking(PeloraObject* c, PyObject* instruments) {
    blocking_request(c, S().unsubscribe, S()._apply_unsubscribe, instruments);
}

Ref m_subscribe(PyObject* self, PyObject* const* args) {
    require_exact_list(args[0], "instruments", false);
    Ref copy = check(PyList_GetSlice(args[0], 0, PY_SSIZE_T_MAX));
    _subscribe_blocking(as_client(self), copy.get());
    return none();
}

Ref m_unsubscribe(PyObject* self, PyObject* const* args) {
    require_exact_list(args[0], "instruments", false);
    Ref copy = check(PyList_GetSlice(args[0], 0, PY_SSIZE_T_MAX));
    _unsubscribe_blocking(as_client(self), copy.get());
    return none();
}

Ref apply_request(PyObject* self, PyObject* const* args, PyObject* set_method) {
    require_exact_list(args[0], "instruments", true);
    require_bytes(args[1], "p");
    Ref subscriptions = as_client(self)->_subscriptions;
    if (args[0] != Py_None)  // None: no symbols, the set stays as it is
        call_method(subscriptions.get(), set_method, args[0]);
    call_method(self, S()._send_payload, args[1]);
    return none();
}

Ref m_apply_subscribe(PyObject* self, PyObject* const* args) { return apply_request(self, args, S().update); }
Ref m_apply_unsubscribe(PyObject* self, PyObject* const* args) {
    return apply_request(self, args, S().difference_update);
}

Ref m_send_payload(PyObject* self, PyObject* const* args) {
    require_bytes(args[0], "payload");
    Ref transport = as_client(self)->_transport;
    if (transport.get() == Py_None || !transport) return none();
    Ref text = getattr(global(S().WSMsgType).get(), S().TEXT);
    call_method(transport.get(), S().send, text.get(), args[0]);
    return none();
}

}  // namespace

void _resubscribe(PeloraObject* c) {
    Ref subscriptions = c->_subscriptions;
    if (subscriptions.get() == Py_None || !subscriptions || check(PyObject_Length(subscriptions.get())) == 0) return;
    Ref symbols = check(PySequence_List(subscriptions.get()));
    Ref payload = request(S().subscribe, symbols.get());
    call_method(self_obj(c), S()._send_payload, payload.get());
}

// ---------------------------------------------------------------- close and shutdown

namespace {

void _initiate_shutdown(PeloraObject* c) {
    if (c->_shutdown_started) return;
    c->_shutdown_started = 1;
    log(S().info, "Websocket disconnected.");
    call_method(c->IS_CONNECTED.get(), S().clear);
    Ref schedule = getattr(self_obj(c), S()._schedule_async_shutdown);
    call_method(c->_loop.get(), S().call_soon_threadsafe, schedule.get());
}

Ref m_close_websocket(PyObject* self, PyObject* const*) {
    PeloraObject* c = as_client(self);
    c->_close_requested = 1;
    call_method(c->_close_event.get(), S().set);
    Ref transport = c->_transport;
    if (transport && transport.get() != Py_None) {
        Ref ok = getattr(global(S().WSCloseCode).get(), S().OK);
        call_method(transport.get(), S().send_close, ok.get(), c->_close_message.get());
    }
    return none();
}

Ref m_schedule_async_shutdown(PyObject* self, PyObject* const*) {
    Ref coro = call_method(self, S()._async_shutdown);
    call_method(as_client(self)->_loop.get(), S().create_task, coro.get());
    return none();
}

// Gives a signal back to the handler found at construction: bound to the
// pair (signum, handler).
PyObject* trigger_signal(PyObject* captured, PyObject*) {
    return guard_ref([&]() -> Ref {
        PyObject* signum = PyTuple_GET_ITEM(captured, 0);
        PyObject* prev = PyTuple_GET_ITEM(captured, 1);
        Ref signal = global(S().signal);
        Ref default_int = getattr(signal.get(), S().default_int_handler);
        if (check(PyObject_RichCompareBool(prev, default_int.get(), Py_EQ)))
            call(default_int.get(), signum, Py_None);
        else if (prev != Py_None && PyCallable_Check(prev))
            call(prev, signum, Py_None);
        else
            call_method(signal.get(), S().raise_signal, signum);
        return none();
    });
}

PyMethodDef trigger_signal_def = {"_trigger_signal", trigger_signal, METH_NOARGS, nullptr};

Coro async_shutdown_body(Frame& f) {
    PeloraObject* c = as_client(f.slot[0].get());
    const int32_t signum = c->_signum;
    Ref signum_obj = long_of(signum);
    PyObject* found = PyDict_GetItemWithError(c->_prev_signal_handlers.get(), signum_obj.get());
    if (!found && PyErr_Occurred()) raise_pending();
    f.slot[1] = Ref::borrow(found ? found : Py_None);
    f.slot[2] = check(PyList_New(0));
    {
        Ref current = call(asyncio_attr(S().current_task).get());
        Ref all = call(asyncio_attr(S().all_tasks).get(), c->_loop.get());
        Ref it = check(PyObject_GetIter(all.get()));
        while (Ref t = Ref::steal(PyIter_Next(it.get())))
            if (t.get() != current.get()) check(PyList_Append(f.slot[2].get(), t.get()));
        if (PyErr_Occurred()) raise_pending();
    }
    PyObject* tasks = f.slot[2].get();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tasks); ++i) call_method(PyList_GET_ITEM(tasks, i), S().cancel);
    if (PyList_GET_SIZE(tasks) > 0) {
        Ref gathering;
        {
            Ref gather = asyncio_attr(S().gather);
            Ref args = check(PyList_AsTuple(tasks));
            Ref kwargs = check(PyDict_New());
            check(PyDict_SetItem(kwargs.get(), S().return_exceptions, Py_True));
            gathering = check(PyObject_Call(gather.get(), args.get(), kwargs.get()));
        }
        co_await std::move(gathering);
    }
    f.slot[2].reset();
    Ref loop = c->_loop;
    PyObject* prev = f.slot[1].get();
    if (signum != 0) {
        try {
            call_method(loop.get(), S().remove_signal_handler, signum_obj.get());
        } catch (PyError& e) {
            if (!e.matches(PyExc_NotImplementedError) && !e.matches(PyExc_RuntimeError) &&
                !e.matches(PyExc_ValueError))
                throw;
        }
        Ref signal = global(S().signal);
        Ref ign = getattr(signal.get(), S().SIG_IGN);
        if (prev != Py_None && !check(PyObject_RichCompareBool(prev, ign.get(), Py_EQ)))
            call_method(signal.get(), S().signal, signum_obj.get(), prev);
    }
    call_method(loop.get(), S().stop);
    if (signum != 0) {
        Ref captured = check(PyTuple_Pack(2, signum_obj.get(), prev));
        Ref trigger = check(PyCFunction_New(&trigger_signal_def, captured.get()));
        call_method(loop.get(), S().call_soon, trigger.get());
    }
    co_return none();
}

Ref m_async_shutdown(PyObject* self, PyObject* const*) {
    return make_coroutine(async_shutdown_body, "Pelora._async_shutdown", {self});
}

// ---------------------------------------------------------------- backoff

Coro sleep_backoff_body(Frame& f) {
    PeloraObject* c = as_client(f.slot[0].get());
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

Ref m_sleep_backoff(PyObject* self, PyObject* const*) {
    return make_coroutine(sleep_backoff_body, "Pelora._sleep_backoff", {self});
}

// ---------------------------------------------------------------- connection cycle

PyObject* return_self(PyObject* self, PyObject*) { return Py_NewRef(self); }
PyMethodDef listener_factory_def = {"listener_factory", return_self, METH_NOARGS, nullptr};

// ws_connect(factory, url, **connection parameters), bounded by connect_timeout.
Ref connect_attempt(PeloraObject* c, PyObject* listener) {
    Ref factory = check(PyCFunction_New(&listener_factory_def, listener));
    Ref strategy = getattr(global(S().WSAutoPingStrategy).get(), S().PING_WHEN_IDLE);
    Ref handshake = float_of(c->handshake_timeout);
    Ref idle = long_of(3), reply = long_of(2);
    PyObject* args[] = {factory.get(), c->_url.get(), c->_ssl_context.get(), handshake.get(), Py_True,
                        idle.get(),    reply.get(),  strategy.get()};
    Ref kwnames = check(PyTuple_Pack(6, S().ssl_context, S().websocket_handshake_timeout, S().enable_auto_ping,
                                     S().auto_ping_idle_timeout, S().auto_ping_reply_timeout,
                                     S().auto_ping_strategy));
    Ref connect = check(PyObject_Vectorcall(global(S().ws_connect).get(), args, 2, kwnames.get()));
    return wait_for(std::move(connect), c->connect_timeout);
}

bool is_connect_error(const PyError& e) {
    if (e.matches(PyExc_OSError)) return true;
    if (is_timeout(e)) return true;
    Ref ws_error = global(S().WSError);
    return e.matches(ws_error.get());
}

Coro ticker_body(Frame& f) {
    PyObject* self = f.slot[0].get();
    PeloraObject* c = as_client(self);
    while (!c->_close_requested) {
        f.slot[1] = call(global(S().PeloraListener).get(), self, c->_loop.get());
        bool was_connected = false;
        double t_conn = 0.0;
        std::exception_ptr escaped;
        try {
            Ref attempt = connect_attempt(c, f.slot[1].get());
            Ref pair = co_await std::move(attempt);
            f.slot[2] = unpack_pair(pair.get()).first;
            was_connected = true;
            t_conn = monotonic();
            log(S().info, "Connected to Yahoo");
            co_await call_method(f.slot[2].get(), S().wait_disconnected);
        } catch (PyError& e) {
            try {
                if (is_connect_error(e)) {
                    Ref text = check(PyUnicode_FromFormat("Error occured on connect :: %S", e.value()));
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
        f.slot[2].reset();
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
    f.slot[1].reset();
    call_method(c->_cycle_finished.get(), S().set);
    _initiate_shutdown(c);
    co_return none();
}

Ref m_start_ticker(PyObject* self, PyObject* const* args) {
    (void)truthy(args[0]);  // tested when called; the cycle does not consult it
    return make_coroutine(ticker_body, "Pelora.start_ticker", {self});
}

Ref m_start_websocket(PyObject* self, PyObject* const* args) {
    PeloraObject* c = as_client(self);
    Ref* fields[] = {&c->_message_update_callback, &c->_error_callback, &c->_open_callback, &c->_close_callback};
    for (int i = 0; i < 4; ++i)
        if (args[i] != Py_None) *fields[i] = Ref::borrow(args[i]);
    Ref coro = call_method(self, S().start_ticker);
    c->_ticker_task = call_method(c->_loop.get(), S().create_task, coro.get());
    return none();
}

// ---------------------------------------------------------------- signals

void add_signal_handler(PeloraObject* c) {
    Ref signal = global(S().signal);
    Ref on_signal = getattr(self_obj(c), S()._on_signal);
    for (const char* name : kHandledSignals) {
        Ref signum = check(PyNumber_Long(check(PyObject_GetAttrString(signal.get(), name)).get()));
        Ref previous = call_method(signal.get(), S().getsignal, signum.get());
        check(PyDict_SetItem(c->_prev_signal_handlers.get(), signum.get(), previous.get()));
        try {
            call_method(c->_loop.get(), S().add_signal_handler, signum.get(), on_signal.get(), signum.get());
        } catch (PyError& e) {
            if (!e.matches(PyExc_NotImplementedError) && !e.matches(PyExc_RuntimeError) &&
                !e.matches(PyExc_ValueError))
                throw;
            log_lazy(S().debug, "signal handler for %s not supported on this loop/thread", str_of(name).get());
        }
    }
}

Ref m_on_signal(PyObject* self, PyObject* const* args) {
    if (!PyLong_Check(args[0])) {
        PyErr_Format(PyExc_TypeError, "signum must be an integer, not %.200s", Py_TYPE(args[0])->tp_name);
        raise_pending();
    }
    PeloraObject* c = as_client(self);
    Ref coro = call_method(self, S().stop_signal_handler, args[0]);
    c->_signal_task = call_method(c->_loop.get(), S().create_task, coro.get());
    return none();
}

Coro stop_signal_body(Frame& f) {
    PyObject* self = f.slot[0].get();
    PeloraObject* c = as_client(self);
    if (c->_stopping) co_return none();
    c->_stopping = 1;
    int signum = 0;
    if (truthy(f.slot[1].get())) {
        Ref as_int = check(PyNumber_Long(f.slot[1].get()));
        signum = PyLong_AsInt(as_int.get());
        if (signum == -1 && PyErr_Occurred()) raise_pending();
    }
    c->_signum = signum;
    log(S().info, "WebSocket closure initiated by user interrupt.");
    call_method(self, S().close_websocket);
    bool timed_out = false;
    try {
        Ref waiting = wait_for(call_method(c->_cycle_finished.get(), S().wait), 2.0);
        co_await std::move(waiting);
    } catch (PyError& e) {
        if (!is_timeout(e)) throw;
        timed_out = true;
    }
    if (timed_out) _initiate_shutdown(c);
    co_return none();
}

Ref m_stop_signal_handler(PyObject* self, PyObject* const* args) {
    return make_coroutine(stop_signal_body, "Pelora.stop_signal_handler", {self, args[0]});
}

// ---------------------------------------------------------------- round trip, threads

Coro round_trip_body(Frame& f) {
    PeloraObject* c = as_client(f.slot[0].get());
    Ref measuring;
    {
        Ref measure = getattr(c->_transport ? c->_transport.get() : Py_None, S().measure_roundtrip_time);
        measuring = call(measure.get(), f.slot[1].get());
    }
    Ref result = co_await std::move(measuring);
    if (result.get() != Py_None && !PyList_Check(result.get())) {
        PyErr_Format(PyExc_TypeError, "measure_roundtrip_time() returned %.200s, not a list",
                     Py_TYPE(result.get())->tp_name);
        raise_pending();
    }
    co_return result;
}

Ref m_check_round_trip_time(PyObject* self, PyObject* const* args) {
    PyObject* count = args[0];
    Ref as_int;
    if (PyLong_Check(count)) {
        as_int = Ref::borrow(count);
    } else if (PyNumber_Check(count)) {
        as_int = check(PyNumber_Long(count));
    } else {
        PyErr_Format(PyExc_TypeError, "count must be an integer, not %.200s", Py_TYPE(count)->tp_name);
        raise_pending();
    }
    return make_coroutine(round_trip_body, "Pelora.check_round_trip_time", {self, as_int.get()});
}

PyObject* thread_decorator(PyObject*, PyObject* func) {
    return guard_ref([&]() -> Ref {
        Ref wrapper = make_thread_wrapper(func);
        Ref wraps = global(S().wraps);
        Ref decorate = call(wraps.get(), func);
        return call(decorate.get(), wrapper.get());
    });
}

PyMethodDef thread_decorator_def = {"decorator", thread_decorator, METH_O,
                                    "decorator(func)\n--\n\nWraps func into a coroutine function run in a worker thread."};

Ref m_run_in_thread(PyObject*, PyObject* const*) {
    return check(PyCFunction_New(&thread_decorator_def, nullptr));
}

// ---------------------------------------------------------------- default callbacks

Coro dummy_callback_body(Frame& f) {
    log_lazy(S().debug, "unhandled callback payload :: %s", f.slot[0].get());
    co_return none();
}

Coro dummy_error_callback_body(Frame& f) {
    log_lazy(S().error, "unhandled ticker error (no error_callback set) :: %r", f.slot[0].get());
    co_return none();
}

Ref m_dummy_callback(PyObject*, PyObject* const* args) {
    return make_coroutine(dummy_callback_body, "Pelora._dummy_callback", {args[0]});
}

Ref m_dummy_error_callback(PyObject*, PyObject* const* args) {
    return make_coroutine(dummy_error_callback_body, "Pelora._dummy_error_callback", {args[0]});
}

// ---------------------------------------------------------------- the type

const MethodSpec pelora_methods[] = {
    {"start_websocket", m_start_websocket,
     {{"message_update_callback", Default::None, nullptr}, {"error_callback", Default::None, nullptr},
      {"open_callback", Default::None, nullptr}, {"close_callback", Default::None, nullptr}},
     4, false, false, nullptr, "Stores the callbacks given and starts the connection cycle as a task."},
    {"close_websocket", m_close_websocket, {}, 0, false, false, nullptr,
     "Asks the client to close: sends a normal close frame and ends the cycle."},
    {"check_round_trip_time", m_check_round_trip_time, {{"count", Default::Five, "int"}}, 1, false, true, "list",
     "Measures `count` round trips of the open connection; returns the times."},
    {"start_ticker", m_start_ticker, {{"reconnect", Default::False, nullptr}}, 1, false, true, nullptr,
     "The connection cycle: connects, waits for the end, reconnects or backs off."},
    {"stop_signal_handler", m_stop_signal_handler, {{"signum", Default::Zero, nullptr}}, 1, false, true, "None",
     "Closes the client after a signal and starts the shutdown if the cycle does not end in 2 s."},
    {"run_in_thread", m_run_in_thread, {}, 0, true, false, nullptr,
     "Returns a decorator that turns a blocking function into a coroutine function run in a worker thread."},
    {"_dummy_callback", m_dummy_callback, {{"msg", Default::Required, "object"}}, 1, true, true, nullptr,
     "Default callback: logs the payload at debug level."},
    {"_dummy_error_callback", m_dummy_error_callback, {{"err", Default::Required, "object"}}, 1, true, true,
     nullptr, "Default error callback: logs the error."},
    {"_on_signal", m_on_signal, {{"signum", Default::Required, nullptr}}, 1, false, false, nullptr, nullptr},
    {"_send_payload", m_send_payload, {{"payload", Default::Required, nullptr}}, 1, false, false, nullptr, nullptr},
    {"_apply_subscribe", m_apply_subscribe,
     {{"instruments", Default::Required, nullptr}, {"p", Default::Required, nullptr}}, 2, false, false, nullptr,
     nullptr},
    {"_apply_unsubscribe", m_apply_unsubscribe,
     {{"instruments", Default::Required, nullptr}, {"p", Default::Required, nullptr}}, 2, false, false, nullptr,
     nullptr},
    {"_sleep_backoff", m_sleep_backoff, {}, 0, false, true, nullptr, nullptr},
    {"_schedule_async_shutdown", m_schedule_async_shutdown, {}, 0, false, false, nullptr, nullptr},
    {"_async_shutdown", m_async_shutdown, {}, 0, false, true, nullptr, nullptr},
    {nullptr, nullptr, {}, 0, false, false, nullptr, nullptr},
};

// Written as plain methods; the class carries them wrapped by run_in_thread().
const MethodSpec threaded_methods[] = {
    {"subscribe", m_subscribe, {{"instruments", Default::Required, "list"}}, 1, false, false, "None",
     "Subscribes the symbols of the list; the request is encoded in a worker thread."},
    {"unsubscribe", m_unsubscribe, {{"instruments", Default::Required, "list"}}, 1, false, false, "None",
     "Unsubscribes the symbols of the list; the request is encoded in a worker thread."},
    {nullptr, nullptr, {}, 0, false, false, nullptr, nullptr},
};

PyObject* pelora_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* c = reinterpret_cast<PeloraObject*>(type->tp_alloc(type, 0));
    if (!c) return nullptr;
    // tp_alloc zeroed the record: every Ref is empty, every number 0.
    for (Ref* r : {&c->_loop, &c->_transport, &c->_subscriptions, &c->_url, &c->_close_message, &c->IS_CONNECTED,
                   &c->_cycle_finished, &c->_close_event, &c->_ssl_context, &c->_ticker_task, &c->_signal_task,
                   &c->_prev_signal_handlers, &c->_message_update_callback, &c->_open_callback,
                   &c->_close_callback, &c->_error_callback})
        new (r) Ref(none());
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
        static const char* kwlist[] = {"loop", nullptr};
        PyObject* loop;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Pelora", const_cast<char**>(kwlist), &loop))
            raise_pending();
        PeloraObject* c = as_client(self);
        c->_loop = Ref::borrow(loop);
        c->_url = feed_url();
        c->_ssl_context = call_method(global(S().ssl).get(), S().create_default_context);
        c->_transport = c->_ticker_task = c->_signal_task = none();
        c->_prev_signal_handlers = check(PyDict_New());
        PyObject* cls = reinterpret_cast<PyObject*>(state->pelora_type);
        c->_open_callback = getattr(cls, S()._dummy_callback);
        c->_close_callback = getattr(cls, S()._dummy_callback);
        c->_message_update_callback = getattr(cls, S()._dummy_callback);
        c->_error_callback = getattr(cls, S()._dummy_error_callback);
        c->_close_requested = c->_stopping = c->_shutdown_started = 0;
        c->_signum = c->_consecutive_failures = 0;
        c->_close_message = check(PyBytes_FromString("Connection closed by the user."));
        c->_subscriptions = check(PySet_New(nullptr));
        Ref event = asyncio_attr(S().Event);
        c->IS_CONNECTED = call(event.get());
        c->_close_event = call(event.get());
        c->_cycle_finished = call(event.get());
        c->connect_timeout = 8.0;
        c->handshake_timeout = 4.0;
        c->min_backoff = 0.25;
        c->max_backoff = 5.0;
        c->backoff_multiplier = 2.0;
        c->backoff_jitter = 0.3;
        c->min_stable_secs = 10.0;
        add_signal_handler(c);
        return 0;
    }, -1);
}

#define PELORA_REFS(X)                                                                                     \
    X(_loop) X(_transport) X(_subscriptions) X(_url) X(_close_message) X(IS_CONNECTED) X(_cycle_finished) \
    X(_close_event) X(_ssl_context) X(_ticker_task) X(_signal_task) X(_prev_signal_handlers)               \
    X(_message_update_callback) X(_open_callback) X(_close_callback) X(_error_callback)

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

#define SETTING(name)                                                                                  \
    {#name, get_setting<&PeloraObject::name>, set_setting<&PeloraObject::name>, nullptr, nullptr}

PyGetSetDef pelora_getset[] = {
    {"IS_CONNECTED", get_is_connected, set_is_connected, "Event set while a connection is open.", nullptr},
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

PyType_Slot pelora_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(pelora_new)},
    {Py_tp_init, reinterpret_cast<void*>(pelora_init)},
    {Py_tp_traverse, reinterpret_cast<void*>(pelora_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(pelora_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pelora_dealloc)},
    {Py_tp_getset, pelora_getset},
    {Py_tp_doc, const_cast<char*>("Pelora(loop)\n--\n\nStreaming client of the real-time quote feed, bound to one event loop.")},
    {0, nullptr},
};

PyType_Spec pelora_spec = {
    "pelora.pelora.Pelora", sizeof(PeloraObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, pelora_slots,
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
