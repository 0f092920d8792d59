// Close, shutdown and signals: close_websocket, the one-time shutdown that
// cancels the loop's other tasks and stops it, the SIGINT/SIGTERM handlers
// installed at construction, and the hand-back of the signal afterwards.
//
// Log texts here are fixed; users' tools match them byte for byte.
#include "client_internal.hpp"

namespace pelora {

namespace {

constexpr const char* kHandledSignals[] = {"SIGINT", "SIGTERM"};

// What the loop's signal support raises where it cannot help (another
// thread, a loop without signals): tolerated, the client works without.
bool is_unsupported_signal_error(const PyError& e) {
    return e.matches(PyExc_NotImplementedError) || e.matches(PyExc_RuntimeError) || e.matches(PyExc_ValueError);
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
    enum Slot { SELF, PREV_HANDLER, TASKS, SLOT_COUNT };
    static_assert(SLOT_COUNT <= Frame::kSlots);
    PeloraObject* c = as_client(f.slot[SELF].get());
    const int32_t signum = c->_signum;
    Ref signum_obj = long_of(signum);
    PyObject* found = PyDict_GetItemWithError(c->_prev_signal_handlers.get(), signum_obj.get());
    if (!found && PyErr_Occurred()) raise_pending();
    f.slot[PREV_HANDLER] = Ref::borrow(found ? found : Py_None);
    f.slot[TASKS] = check(PyList_New(0));
    {
        Ref current = call(asyncio_attr(S().current_task).get());
        Ref all = call(asyncio_attr(S().all_tasks).get(), c->_loop.get());
        Ref it = check(PyObject_GetIter(all.get()));
        while (Ref t = Ref::steal(PyIter_Next(it.get())))
            if (t.get() != current.get()) check(PyList_Append(f.slot[TASKS].get(), t.get()));
        if (PyErr_Occurred()) raise_pending();
    }
    PyObject* tasks = f.slot[TASKS].get();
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
    f.slot[TASKS].reset();
    Ref loop = c->_loop;
    PyObject* prev = f.slot[PREV_HANDLER].get();
    if (signum != 0) {
        try {
            call_method(loop.get(), S().remove_signal_handler, signum_obj.get());
        } catch (PyError& e) {
            if (!is_unsupported_signal_error(e)) throw;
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

Coro stop_signal_body(Frame& f) {
    enum Slot { SELF, SIGNUM, SLOT_COUNT };
    static_assert(SLOT_COUNT <= Frame::kSlots);
    PyObject* self = f.slot[SELF].get();
    PeloraObject* c = as_client(self);
    if (c->_stopping) co_return none();
    c->_stopping = 1;
    int signum = 0;
    if (truthy(f.slot[SIGNUM].get())) {
        Ref as_int = check(PyNumber_Long(f.slot[SIGNUM].get()));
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

}  // namespace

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

Ref m_async_shutdown(PyObject* self, PyObject* const*) {
    return make_coroutine(async_shutdown_body, "Pelora._async_shutdown", {self});
}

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
            if (!is_unsupported_signal_error(e)) throw;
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

Ref m_stop_signal_handler(PyObject* self, PyObject* const* args) {
    return make_coroutine(stop_signal_body, "Pelora.stop_signal_handler", {self, args[0]});
}

}  // namespace pelora
