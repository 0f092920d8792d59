// Close, shutdown and signals: close_websocket and its grace, wait_closed,
// the one-time shutdown (a host's client cancels the loop's other tasks and
// stops it; a guest ends only its own work), the SIGINT/SIGTERM handlers
// installed at construction, and the hand-back of the signal afterwards.
//
// Log texts here are fixed; users' tools match them byte for byte.
#include "client_internal.hpp"

namespace pelora {

void send_user_close(PeloraObject* c, PyObject* transport) {
    Ref ok = getattr(global(S().WSCloseCode).get(), S().OK);
    Ref message = c->_close_message;
    call_method(transport, S().send_close, ok.get(), message.get());
}

namespace {

constexpr const char* kHandledSignals[] = {"SIGINT", "SIGTERM"};

// How long after close_websocket the client waits for the peer (the close
// handshake, a connect under way) before it drops the connection itself.
constexpr double kCloseGraceSecs = 2.0;

bool task_pending(PyObject* task) {
    return task && task != Py_None && !truthy(call_method(task, S().done).get());
}

void cancel_grace_timer(PeloraObject* c) {
    Ref timer = std::exchange(c->_grace_timer, none());
    if (timer && timer.get() != Py_None) call_method(timer.get(), S().cancel);
}

// The grace ran out with the cycle still on its connection: drop whatever
// is open, and cancel the cycle's task in a connect under way (the cycle
// takes that cancel for the end of the attempt; a connection that opens
// later on its orphaned listener closes itself); the cycle then ends.
PyObject* close_grace_expired(PyObject* client, PyObject*) {
    return guard_ref([&]() -> Ref {
        PeloraObject* c = as_client(client);
        c->_grace_timer = none();
        if (!cycle_pending(c)) return none();
        c->_grace_expired = 1;
        log(S().debug, "close not answered within the grace; dropping the connection");
        Ref open[] = {c->_transport, c->_connection};
        for (Ref& transport : open)
            if (transport && transport.get() != Py_None) call_method(transport.get(), S().disconnect, Py_False);
        Ref cycle = c->_cycle_task;
        if (c->_connecting && !c->_grace_cancel && task_pending(cycle.get())) {
            c->_grace_cancel = 1;
            call_method(cycle.get(), S().cancel);
        }
        return none();
    });
}

PyMethodDef close_grace_def = {"_close_grace_expired", close_grace_expired, METH_NOARGS, nullptr};

// A done callback of the cycle's task, bound to the client.
PyObject* cycle_task_done(PyObject* client, PyObject* task) {
    return guard_ref([&]() -> Ref {
        PeloraObject* c = as_client(client);
        if (c->_cycle_task.get() == task) c->_cycle_task = none();
        settle_closed(c);
        return none();
    });
}

PyMethodDef cycle_task_done_def = {"_cycle_task_done", cycle_task_done, METH_O, nullptr};

// What the loop's signal support raises where it cannot help (another
// thread, a loop without signals): tolerated, the client works without.
bool is_unsupported_signal_error(const PyError& e) {
    return e.matches(PyExc_NotImplementedError) || e.matches(PyExc_RuntimeError) || e.matches(PyExc_ValueError);
}

Ref dict_get(PyObject* dict, PyObject* key) {
    PyObject* found = PyDict_GetItemWithError(dict, key);
    if (!found && PyErr_Occurred()) raise_pending();
    return Ref::borrow(found ? found : Py_None);
}

bool equals(PyObject* a, PyObject* b) { return check(PyObject_RichCompareBool(a, b, Py_EQ)) != 0; }

// The loop's own registration of a signal (loop.add_signal_handler), as
// (callback, args), or None. Only asyncio's Unix loops keep one to read.
Ref loop_registration(PyObject* loop, PyObject* signum) {
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttr(loop, S()._signal_handlers, &found) < 0) raise_pending();
    Ref handlers = Ref::steal(found);
    if (!handlers || !PyDict_Check(handlers.get())) return none();
    Ref handle = dict_get(handlers.get(), signum);
    if (handle.get() == Py_None) return none();
    Ref callback = getattr(handle.get(), S()._callback);  // None once cancelled
    if (callback.get() == Py_None) return none();
    Ref args = getattr(handle.get(), S()._args);
    return check(PyTuple_Pack(2, callback.get(), args.get()));
}

// What getsignal() shows while some loop holds the signal: asyncio's
// placeholder, which does nothing itself.
bool is_loop_placeholder(PyObject* handler) {
    PyObject* unix_events = nullptr;
    if (PyObject_GetOptionalAttrString(global(S().asyncio).get(), "unix_events", &unix_events) < 0)
        raise_pending();
    Ref owner = Ref::steal(unix_events);
    if (!owner) return false;
    PyObject* noop = nullptr;
    if (PyObject_GetOptionalAttrString(owner.get(), "_sighandler_noop", &noop) < 0) raise_pending();
    Ref placeholder = Ref::steal(noop);
    return placeholder && placeholder.get() == handler;
}

// The process's handler of a signal as it was before any loop took it over:
// behind asyncio's placeholder, what asyncio itself puts back when a loop
// lets the signal go (the interrupt handler for SIGINT, the default end for
// the others).
Ref python_level_handler(PyObject* signal, PyObject* signum) {
    Ref handler = call_method(signal, S().getsignal, signum);
    if (!is_loop_placeholder(handler.get())) return handler;
    Ref sigint = getattr(signal, S().SIGINT);
    return getattr(signal, equals(signum, sigint.get()) ? S().default_int_handler : S().SIG_DFL);
}

// The client whose _on_signal a loop registration calls, or nullptr.
PeloraObject* client_of(PyObject* registration) {
    PyObject* callback = PyTuple_GET_ITEM(registration, 0);
    if (!PyMethod_Check(callback) || !PyObject_TypeCheck(PyMethod_GET_SELF(callback), state->pelora_type))
        return nullptr;
    Ref name = getattr(PyMethod_GET_FUNCTION(callback), S().__name__);
    if (!PyUnicode_Check(name.get()) || !equals(name.get(), S()._on_signal)) return nullptr;
    return as_client(PyMethod_GET_SELF(callback));
}

// Gives a signal back to what was in place before the client: bound to
// (signum, the Python-level handler, the loop's registration or None). An
// ignored signal stays ignored.
PyObject* trigger_signal(PyObject* captured, PyObject*) {
    return guard_ref([&]() -> Ref {
        PyObject* signum = PyTuple_GET_ITEM(captured, 0);
        PyObject* prev = PyTuple_GET_ITEM(captured, 1);
        PyObject* registration = PyTuple_GET_ITEM(captured, 2);
        if (registration != Py_None) {
            Ref callback = Ref::borrow(PyTuple_GET_ITEM(registration, 0));
            check(PyObject_Call(callback.get(), PyTuple_GET_ITEM(registration, 1), nullptr));
            return none();
        }
        Ref signal = global(S().signal);
        Ref default_int = getattr(signal.get(), S().default_int_handler);
        Ref ign = getattr(signal.get(), S().SIG_IGN);
        if (equals(prev, default_int.get()))
            call(default_int.get(), signum, Py_None);
        else if (equals(prev, ign.get()))
            ;  // would not have acted
        else if (prev != Py_None && PyCallable_Check(prev))
            call(prev, signum, Py_None);
        else
            call_method(signal.get(), S().raise_signal, signum);
        return none();
    });
}

PyMethodDef trigger_signal_def = {"_trigger_signal", trigger_signal, METH_NOARGS, nullptr};

Coro async_shutdown_body(Frame& f) {
    enum Slot { SELF, PREV_HANDLER, REGISTRATION, TASKS, SLOT_COUNT };
    static_assert(SLOT_COUNT <= Frame::kSlots);
    PeloraObject* c = as_client(f.slot[SELF].get());
    const int32_t signum = c->_signum;
    {
        Ref signum_obj = long_of(signum);
        f.slot[PREV_HANDLER] = dict_get(c->_prev_signal_handlers.get(), signum_obj.get());
        f.slot[REGISTRATION] = dict_get(c->_prev_loop_handlers.get(), signum_obj.get());
    }
    f.slot[TASKS] = check(PyList_New(0));
    {
        Ref current = call(asyncio_attr(S().current_task).get());
        Ref all = call(asyncio_attr(S().all_tasks).get(), Ref(c->_loop).get());
        Ref it = check(PyObject_GetIter(all.get()));
        while (Ref t = Ref::steal(PyIter_Next(it.get())))
            if (t.get() != current.get()) check(PyList_Append(f.slot[TASKS].get(), t.get()));
        if (PyErr_Occurred()) raise_pending();
    }
    PyObject* tasks = f.slot[TASKS].get();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tasks); ++i) call_method(PyList_GET_ITEM(tasks, i), S().cancel);
    // Cancelled while gathering: the loop's owner is tearing it down (as
    // asyncio.run does after its main task ended). The signal is still handed
    // back, on the loop that is running now; the loop is not stopped under its
    // owner, and the cancellation goes on afterwards.
    std::exception_ptr cancelled;
    if (PyList_GET_SIZE(tasks) > 0) {
        Ref gathering;
        {
            Ref gather = asyncio_attr(S().gather);
            Ref args = check(PyList_AsTuple(tasks));
            Ref kwargs = check(PyDict_New());
            check(PyDict_SetItem(kwargs.get(), S().return_exceptions, Py_True));
            gathering = check(PyObject_Call(gather.get(), args.get(), kwargs.get()));
        }
        try {
            co_await std::move(gathering);
        } catch (PyError& e) {
            if (!e.matches(asyncio_attr(S().CancelledError).get())) throw;
            cancelled = std::current_exception();
        }
    }
    f.slot[TASKS].reset();
    Ref signum_obj = long_of(signum);
    Ref loop = c->_loop;
    PyObject* prev = f.slot[PREV_HANDLER].get();
    PyObject* registration = f.slot[REGISTRATION].get();
    if (signum != 0) {
        try {
            call_method(loop.get(), S().remove_signal_handler, signum_obj.get());
        } catch (PyError& e) {
            if (!is_unsupported_signal_error(e)) throw;
        }
        if (registration != Py_None) {  // the loop's own registration comes back
            Ref args = check(PySequence_Concat(check(PyTuple_Pack(2, signum_obj.get(),
                                                                  PyTuple_GET_ITEM(registration, 0))).get(),
                                               PyTuple_GET_ITEM(registration, 1)));
            Ref add = getattr(loop.get(), S().add_signal_handler);
            try {
                check(PyObject_Call(add.get(), args.get(), nullptr));
            } catch (PyError& e) {
                if (!is_unsupported_signal_error(e)) throw;
            }
        } else if (prev != Py_None) {
            Ref signal = global(S().signal);
            call_method(signal.get(), S().signal, signum_obj.get(), prev);
        }
    }
    if (!cancelled) call_method(loop.get(), S().stop);
    if (signum != 0) {
        Ref captured = check(PyTuple_Pack(3, signum_obj.get(), prev, registration));
        Ref trigger = check(PyCFunction_New(&trigger_signal_def, captured.get()));
        call_method(loop.get(), S().call_soon, trigger.get());
    }
    if (cancelled) std::rethrow_exception(cancelled);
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

Coro wait_closed_body(Frame& f) {
    enum Slot { SELF, SLOT_COUNT };
    static_assert(SLOT_COUNT <= Frame::kSlots);
    PeloraObject* c = as_client(f.slot[SELF].get());
    co_await call_method(c->_closed.get(), S().wait);
    co_return none();
}

}  // namespace

bool cycle_pending(PeloraObject* c) {
    return c->_cycle_running || task_pending(c->_ticker_task.get()) || task_pending(c->_cycle_task.get());
}

void settle_closed(PeloraObject* c) {
    if (!c->_close_requested || cycle_pending(c)) return;
    cancel_grace_timer(c);
    Ref closed = c->_closed;
    call_method(closed.get(), S().set);
}

void watch_cycle_task(PeloraObject* c, PyObject* task) {
    Ref done = check(PyCFunction_New(&cycle_task_done_def, self_obj(c)));
    call_method(task, S().add_done_callback, done.get());
}

// A guest's shutdown: its own cycle, should one still run (a stop that
// timed out), is cancelled; nothing else on the loop is touched.
void end_guest(PeloraObject* c) {
    Ref cycle = c->_cycle_task;
    if (task_pending(cycle.get())) {
        Ref current = call(asyncio_attr(S().current_task).get(), Ref(c->_loop).get());
        if (current.get() != cycle.get()) call_method(cycle.get(), S().cancel);
    }
    settle_closed(c);
}

void _initiate_shutdown(PeloraObject* c) {
    if (c->_shutdown_started) return;
    c->_shutdown_started = 1;
    log(S().info, "Websocket disconnected.");
    call_method(c->IS_CONNECTED.get(), S().clear);
    if (c->_guest) {
        end_guest(c);
        return;
    }
    Ref schedule = getattr(self_obj(c), S()._schedule_async_shutdown);
    call_method(c->_loop.get(), S().call_soon_threadsafe, schedule.get());
}

// The client's loop is running in another thread than this one.
bool off_the_loop_thread(PeloraObject* c) {
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttr(c->_loop.get(), S().is_running, &found) < 0) raise_pending();
    Ref is_running = Ref::steal(found);
    if (!is_running || !truthy(call(is_running.get()).get())) return false;
    Ref running_here = call(asyncio_attr(S()._get_running_loop).get());
    return running_here.get() != c->_loop.get();
}

Ref m_close_websocket(PyObject* self, PyObject* const*) {
    PeloraObject* c = as_client(self);
    if (off_the_loop_thread(c)) {  // the transport and the events belong to the loop thread
        Ref close = getattr(self, S().close_websocket);
        call_method(c->_loop.get(), S().call_soon_threadsafe, close.get());
        return none();
    }
    c->_close_requested = 1;
    call_method(c->_close_event.get(), S().set);
    Ref transport = c->_transport;
    if (transport && transport.get() != Py_None) send_user_close(c, transport.get());
    if (!cycle_pending(c)) {
        settle_closed(c);
    } else if (c->_grace_timer.get() == Py_None && !c->_grace_expired) {
        Ref expire = check(PyCFunction_New(&close_grace_def, self));
        Ref delay = float_of(kCloseGraceSecs);
        c->_grace_timer = call_method(c->_loop.get(), S().call_later, delay.get(), expire.get());
    }
    return none();
}

Ref m_wait_closed(PyObject* self, PyObject* const*) {
    return make_coroutine(wait_closed_body, "Pelora.wait_closed", {self});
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
        // What is really in place: the loop's own registration, if any, and
        // the process's handler behind the placeholder a loop leaves. An
        // earlier client's registration stands for what that client found:
        // it is stopped with the loop's other tasks, and not kept alive here.
        Ref registration = loop_registration(c->_loop.get(), signum.get());
        Ref previous = python_level_handler(signal.get(), signum.get());
        if (registration.get() != Py_None) {
            if (PeloraObject* earlier = client_of(registration.get())) {
                Ref found = dict_get(earlier->_prev_signal_handlers.get(), signum.get());
                if (found.get() != Py_None) previous = found;
                registration = dict_get(earlier->_prev_loop_handlers.get(), signum.get());
            }
        }
        if (registration.get() != Py_None)
            check(PyDict_SetItem(c->_prev_loop_handlers.get(), signum.get(), registration.get()));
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
