// check_round_trip_time: round trips of the open connection, measured by the
// WebSocket library.
#include "client_internal.hpp"

namespace pelora {

namespace {

Coro round_trip_body(Frame& f) {
    enum Slot { SELF, COUNT, SLOT_COUNT };
    static_assert(SLOT_COUNT <= Frame::kSlots);
    PeloraObject* c = as_client(f.slot[SELF].get());
    Ref measuring;
    {
        Ref measure = getattr(c->_transport ? c->_transport.get() : Py_None, S().measure_roundtrip_time);
        measuring = call(measure.get(), f.slot[COUNT].get());
    }
    Ref result = co_await std::move(measuring);
    if (result.get() != Py_None && !PyList_Check(result.get())) {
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
