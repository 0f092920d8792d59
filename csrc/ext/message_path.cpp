// The hot path: one text frame's payload to one callback task. Every frame
// passes here; it allocates nothing but what the user receives (and, rarely,
// a larger decode buffer).
#include "client.hpp"

#include "client_internal.hpp"
#include "envelope.hpp"
#include "pelora_proto_py.hpp"
#include "state.hpp"

#include <cstdlib>

namespace pelora {

namespace {

// What inspect.isawaitable accepts: an __await__ (a Future, a compiled
// awaitable) or a generator marked by types.coroutine.
bool is_awaitable(PyObject* o) {
    const PyAsyncMethods* am = Py_TYPE(o)->tp_as_async;
    if (am && am->am_await) return true;
    if (!PyGen_CheckExact(o)) return false;
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyGen_GetCode(reinterpret_cast<PyGenObject*>(o))));
    return (reinterpret_cast<PyCodeObject*>(code.get())->co_flags & CO_ITERABLE_COROUTINE) != 0;
}

}  // namespace

// A coroutine (an async def callback) becomes a task; another awaitable is
// run through ensure_future. Any other value is a plain function's result,
// its work done already: a dict that a lambda returned must not reach
// create_task, whose TypeError would end the connection.
void fire(PyObject* loop, PyObject* callback, PyObject* arg) {
    Ref result = call(callback, arg);
    PyObject* r = result.get();
    if (r == Py_None) return;
    if (PyCoro_CheckExact(r)) {
        call_method(loop, S().create_task, r);
    } else if (is_awaitable(r)) {
        Ref ensure_future = asyncio_attr(S().ensure_future);
        PyObject* argv[] = {nullptr, r, loop};
        Ref kwnames = check(Py_BuildValue("(O)", S().loop));
        check(PyObject_Vectorcall(ensure_future.get(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
    }
}

Decoded decode_payload(PyObject* payload, uint8_t*& buffer, size_t& buffer_size, bool short_floats) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(payload));
    const size_t len = static_cast<size_t>(PyBytes_GET_SIZE(payload));

    const uint8_t* text;
    size_t text_len;
    qf_Result rc = find_message(data, len, &text, &text_len);
    if (rc == QF_OK) {
        const size_t needed = decode_buffer_size(text_len);
        if (needed > buffer_size) {
            void* grown = std::realloc(buffer, needed);
            if (!grown)  // a bare MemoryError, not a decode code; the old buffer stays
                return {Ref(), check(PyObject_CallNoArgs(PyExc_MemoryError))};
            buffer = static_cast<uint8_t*>(grown);
            buffer_size = needed;
        }
        qf_PricingData record;
        rc = decode_message_text(text, text_len, buffer, &record);
        if (rc == QF_OK) return {check(qf_PricingData_to_dict(&record, state->quote, short_floats)), Ref()};
    }
    return {Ref(), check(pelora_decode_error(rc))};
}

void on_data_callback(PeloraObject* c, PyObject* payload) {
    // Locals first: the callbacks may re-enter the client.
    Ref loop = c->_loop;
    Decoded d = decode_payload(payload, c->_decode_buffer, c->_decode_buffer_size, c->_short_floats);
    Ref callback = d.quote ? c->_message_update_callback : c->_error_callback;
    fire(loop.get(), callback.get(), d.quote ? d.quote.get() : d.error.get());
}

// decode_frame(payload, *, short_floats=False): the same step for one
// payload outside any client (the recording converter), with a buffer of
// its own.
PyObject* decode_frame(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard_ref([&]() -> Ref {
        static const char* kwlist[] = {"", "short_floats", nullptr};
        PyObject* payload;
        int short_floats = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$p:decode_frame", const_cast<char**>(kwlist), &payload,
                                         &short_floats))
            raise_pending();
        if (!PyBytes_Check(payload)) raise(PyExc_TypeError, "decode_frame() takes bytes");
        struct Buffer {
            uint8_t* data = nullptr;
            size_t size = 0;
            ~Buffer() { std::free(data); }
        } buffer;
        Decoded d = decode_payload(payload, buffer.data, buffer.size, short_floats);
        if (!d.quote) {
            PyErr_SetRaisedException(d.error.release());
            raise_pending();
        }
        return d.quote;
    });
}

PyMethodDef decode_frame_def = {
    "decode_frame", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode_frame)),
    METH_VARARGS | METH_KEYWORDS,
    "decode_frame(payload, /, *, short_floats=False)\n--\n\n"
    "Decodes one text frame's payload (bytes) as the client does: returns the quote dict the\n"
    "message callback would receive, or raises the exception the error callback would receive\n"
    "(ValueError for a frame that is no pricing envelope or does not decode). short_floats as\n"
    "on Pelora: each 32-bit field by the double nearest its shortest decimal."};

}  // namespace pelora
