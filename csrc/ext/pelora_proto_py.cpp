#include "pelora_proto_py.hpp"

#include "short_float.hpp"

#include <bit>
#include <cstring>

namespace pelora {

PyObject* _s(qf_Span span) {
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(span.pointer), span.length, "replace");
}

namespace {

// Converts one member and inserts it; false on failure (error set).
inline bool put(PyObject* dict, PyObject* key, PyObject* value) {
    if (!value) return false;
    int rc = PyDict_SetItem(dict, key, value);
    Py_DECREF(value);
    return rc == 0;
}

PyObject* string_list(const qf_Span* slots, uint32_t count) {
    PyObject* list = PyList_New(count);
    if (!list) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        PyObject* s = _s(slots[i]);
        if (!s) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, i, s);
    }
    return list;
}

// Texts longer than this are not kept: a long one rarely repeats, and
// comparing it costs what making it would.
constexpr uint32_t kReusedTextMax = 64;

// `span` as text: the field's last value again when the bytes are the same.
PyObject* text_value(PyObject*& last, qf_Span span) {
    if (last && PyUnicode_GET_LENGTH(last) == span.length &&
        std::memcmp(PyUnicode_DATA(last), span.pointer, span.length) == 0)
        return Py_NewRef(last);
    PyObject* s = _s(span);
    if (s && span.length <= kReusedTextMax && PyUnicode_IS_ASCII(s)) Py_XSETREF(last, Py_NewRef(s));
    return s;
}

// One conversion per kind of the field table (new reference or nullptr).
#define QF_VALUE_STRING(q, r, n, name) text_value(q.last_text[(n) - 1], r->name)
#define QF_VALUE_REPEATED_STRING(q, r, n, name) string_list(r->name, r->name##_count)
#define QF_VALUE_FLOAT(q, r, n, name) \
    PyFloat_FromDouble(short_floats ? shortest_float32(r->name) : static_cast<double>(r->name))
#define QF_VALUE_DOUBLE(q, r, n, name) PyFloat_FromDouble(r->name)
#define QF_VALUE_SINT64(q, r, n, name) PyLong_FromInt64(r->name)
#define QF_VALUE_INT32(q, r, n, name) PyLong_FromInt32(r->name)

}  // namespace

PyObject* qf_PricingData_to_dict(const qf_PricingData* r, QuoteObjects& q, bool short_floats) {
    const uint64_t present = r->present;
    // Sized for its entries at once. The public PyDict_New grows 8 -> 16 -> 32
    // slots on the way to a typical quote, which costs a tenth of the frame
    // path (callgrind); copying a cached dict of the same keys and replacing
    // the values costs more again (a replacement is dearer than an insert).
    PyObject* dict = _PyDict_NewPresized(std::popcount(present));
    if (!dict) return nullptr;
#define QF_PUT(n, name, kind) \
    if ((present & qf_bit(n)) && !put(dict, q.keys[(n) - 1], QF_VALUE_##kind(q, r, n, name))) goto fail;
    QF_PRICING_FIELDS(QF_PUT)
#undef QF_PUT
    return dict;
fail:
    Py_DECREF(dict);
    return nullptr;
}

PyObject* pelora_decode_error(qf_Result code) {
    // The texts are what users and their tests match: keep them byte for byte.
    const char* text = nullptr;
    switch (code) {
        case QF_MALFORMED: text = "malformed or truncated protobuf data"; break;
        case QF_BAD_BASE64: text = "invalid base64 payload"; break;
        case QF_NO_MESSAGE: text = "no string field 'message' in JSON envelope"; break;
        case QF_OK: break;  // listed so that a new code without a text is a -Wswitch warning
    }
    PyObject* message = text ? PyUnicode_FromString(text) : PyUnicode_FromFormat("decode error %d", static_cast<int>(code));
    if (!message) return nullptr;
    PyObject* exc = PyObject_CallOneArg(PyExc_ValueError, message);
    Py_DECREF(message);
    return exc;
}

}  // namespace pelora
