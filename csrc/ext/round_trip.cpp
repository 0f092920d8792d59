// check_round_trip_time: round trips of the open connection, measured by the
// WebSocket library.
#include "client_internal.hpp"

#include <exception>

namespace pelora {

namespace {

// While picows measures it holds its own keepalive pings back, so a
// measurement may take no longer than keepalive would give a silent peer.
constexpr double kRoundTripLimitSecs = kAutoPingIdleSecs + kAutoPingReplySecs;

// The timer's callback, bound to [task, expired]: marks the measurement as
// timed out and cancels the task awaiting it (as asyncio.timeout does).
PyObject* expire(PyObject* deadline, PyObject*) {
    return guard_ref([&]() -> Ref {
        check(PyList_SetItem(deadline, 1, Py_NewRef(Py_True)));
        call_method(PyList_GET_ITEM(deadline, 0), S().cancel);
        return none();
    });
}

PyMethodDef expire_def = {"_round_trip_expired", expire, METH_NOARGS, nullptr};

// A measurement that did not finish leaves picows's pending pong behind, and
// with it the keepalive held back: let it go. Nothing here outweighs the
// error on its way out.
void release_pending_pong(PyObject* transport) noexcept {
    try {
        call_method(transport, S().notify_user_specific_pong_received);
    } catch (PyError&) {
    }
}

Coro round_trip_body(Frame& f) {
    enum Slot { SELF, COUNT, TRANSPORT, DEADLINE, TIMER, SLOT_COUNT };
    static_assert(SLOT_COUNT <= Frame::kSlots);
    PeloraObject* c = as_client(f.slot[SELF].get());
    // One at a time: picows keeps a single pending pong, and a second
    // measurement would leave the first waiting for ever.
    if (c->_measuring) raise(PyExc_RuntimeError, "a round-trip measurement is already running");
    FlagHeld measuring_now(c->_measuring);
    f.slot[TRANSPORT] = c->_transport ? c->_transport : none();
    Ref measuring;
    {
        Ref measure = getattr(f.slot[TRANSPORT].get(), S().measure_roundtrip_time);
        measuring = call(measure.get(), f.slot[COUNT].get());
    }
    // The deadline needs the task that awaits the measurement; driven by
    // hand, outside a task, a measurement has none.
    long cancelling = 0;
    {
        Ref loop = call(asyncio_attr(S()._get_running_loop).get());
        Ref task = loop.get() == Py_None ? none() : call(asyncio_attr(S().current_task).get(), loop.get());
        if (task.get() != Py_None) {
            cancelling = PyLong_AsLong(call_method(task.get(), S().cancelling).get());
            if (cancelling == -1 && PyErr_Occurred()) raise_pending();
            f.slot[DEADLINE] = check(PyList_New(2));
            PyList_SET_ITEM(f.slot[DEADLINE].get(), 0, task.new_ref());
            PyList_SET_ITEM(f.slot[DEADLINE].get(), 1, Py_NewRef(Py_False));
            Ref on_expiry = check(PyCFunction_New(&expire_def, f.slot[DEADLINE].get()));
            Ref delay = float_of(kRoundTripLimitSecs);
            f.slot[TIMER] = call_method(loop.get(), S().call_later, delay.get(), on_expiry.get());
        }
    }
    Ref result;
    std::exception_ptr failed;
    bool abandoned = false;
    try {
        result = co_await std::move(measuring);
    } catch (PyError& e) {
        failed = std::current_exception();
        abandoned = !e.matches(PyExc_GeneratorExit);
    }
    // Our own cancel request is withdrawn, whatever ended the measurement.
    bool timed_out = false;
    if (f.slot[TIMER]) {
        call_method(f.slot[TIMER].get(), S().cancel);
        if (PyList_GET_ITEM(f.slot[DEADLINE].get(), 1) == Py_True) {
            Ref task = Ref::borrow(PyList_GET_ITEM(f.slot[DEADLINE].get(), 0));
            long left = PyLong_AsLong(call_method(task.get(), S().uncancel).get());
            if (left == -1 && PyErr_Occurred()) raise_pending();
            timed_out = left <= cancelling;
        }
    }
    if (failed) {
        if (abandoned) release_pending_pong(f.slot[TRANSPORT].get());
        if (timed_out) {
            PyErr_Format(PyExc_TimeoutError, "no round trip within %d s", static_cast<int>(kRoundTripLimitSecs));
            raise_pending();
        }
        std::rethrow_exception(failed);
    }
    if (result.get() != Py_None && !PyList_CheckExact(result.get())) {
        PyErr_Format(PyExc_TypeError, "measure_roundtrip_time() returned %.200s, not a list",
                     Py_TYPE(result.get())->tp_name);
        raise_pending();
    }
    co_return result;
}

}  // namespace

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

}  // namespace pelora
