// The hot path: one text frame's payload to one callback task. Every frame
// passes here; it allocates nothing but what the user receives (and, rarely,
// a larger decode buffer).
#include "client.hpp"

#include "envelope.hpp"
#include "pelora_proto_py.hpp"
#include "state.hpp"

#include <cstdlib>

namespace pelora {

// A callback that returns None (a plain function) has done its work already:
// no task. Anything else is the coroutine to schedule.
void fire(PyObject* loop, PyObject* callback, PyObject* arg) {
    Ref result = call(callback, arg);
    if (result.get() == Py_None) return;
    call_method(loop, S().create_task, result.get());
}

void on_data_callback(PeloraObject* c, PyObject* payload) {
    // Locals first: the callbacks may re-enter the client.
    Ref loop = c->_loop;
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(payload));
    const size_t len = static_cast<size_t>(PyBytes_GET_SIZE(payload));

    const uint8_t* text;
    size_t text_len;
    qf_Result rc = find_message(data, len, &text, &text_len);
    if (rc == QF_OK) {
        const size_t needed = decode_buffer_size(text_len);
        if (needed > c->_decode_buffer_size) {
            void* grown = std::realloc(c->_decode_buffer, needed);
            if (!grown) {  // a bare MemoryError, not a decode code; the old buffer stays
                Ref callback = c->_error_callback;
                Ref exc = check(PyObject_CallNoArgs(PyExc_MemoryError));
                fire(loop.get(), callback.get(), exc.get());
                return;
            }
            c->_decode_buffer = static_cast<uint8_t*>(grown);
            c->_decode_buffer_size = needed;
        }
        qf_PricingData record;
        rc = decode_message_text(text, text_len, c->_decode_buffer, &record);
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

}  // namespace pelora
