#include "pelora_proto_py.hpp"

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
inline PyObject* value_of(qf_Span v) { return _s(v); }
inline PyObject* value_of(float v) { return PyFloat_FromDouble(static_cast<double>(v)); }
inline PyObject* value_of(double v) { return PyFloat_FromDouble(v); }
inline PyObject* value_of(int64_t v) { return PyLong_FromLongLong(v); }
inline PyObject* value_of(int32_t v) { return PyLong_FromLong(v); }

PyObject* indices_list(const qf_PricingData* r) {
    PyObject* list = PyList_New(r->indices_count);
    if (!list) return nullptr;
    for (uint32_t i = 0; i < r->indices_count; ++i) {
        PyObject* s = _s(r->indices[i]);
        if (!s) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, i, s);
    }
    return list;
}

}  // namespace

PyObject* qf_PricingData_to_dict(const qf_PricingData* r, PyObject* const* keys) {
    const uint64_t present = r->present;
    PyObject* dict = _PyDict_NewPresized(__builtin_popcountll(present));
    if (!dict) return nullptr;
#define FIELD(n, member) \
    if ((present & qf_bit(n)) && !put(dict, keys[(n) - 1], value_of(r->member))) goto fail;
    FIELD(1, id) FIELD(2, price) FIELD(3, time) FIELD(4, currency) FIELD(5, exchange)
    FIELD(6, quoteType) FIELD(7, marketHours) FIELD(8, changePercent) FIELD(9, dayVolume)
    FIELD(10, dayHigh) FIELD(11, dayLow) FIELD(12, change) FIELD(13, shortName)
    FIELD(14, expireDate) FIELD(15, openPrice) FIELD(16, previousClose) FIELD(17, strikePrice)
    FIELD(18, underlyingSymbol) FIELD(19, openInterest) FIELD(20, optionsType)
    FIELD(21, miniOption) FIELD(22, lastSize) FIELD(23, bid) FIELD(24, bidSize) FIELD(25, ask)
    FIELD(26, askSize) FIELD(27, priceHint) FIELD(28, vol_24hr) FIELD(29, volAllCurrencies)
    FIELD(30, fromcurrency) FIELD(31, lastMarket) FIELD(32, circulatingSupply)
    FIELD(33, marketcap) FIELD(34, components)
    if ((present & qf_bit(35)) && !put(dict, keys[34], indices_list(r))) goto fail;
    FIELD(36, cmcRank) FIELD(37, underlyingShortname) FIELD(38, fiftyTwoWeekChange)
    FIELD(39, fiftyTwoWeekChangePercent) FIELD(40, latestAmountRaised) FIELD(41, latestFundingDate)
    FIELD(42, latestShareClass) FIELD(43, latestImpliedValuation) FIELD(44, ytdReturn)
    FIELD(45, qtdReturn) FIELD(46, fullDayChange) FIELD(47, fullDayChangePercent)
#undef FIELD
    return dict;
fail:
    Py_DECREF(dict);
    return nullptr;
}

PyObject* pelora_decode_error(int code) {
    PyObject* type = PyExc_ValueError;
    const char* text = nullptr;
    switch (code) {
        case QF_MALFORMED: text = "malformed or truncated protobuf data"; break;
        case QF_MISSING_FIELD: text = "required protobuf field missing"; break;
        case QF_NO_MEMORY: type = PyExc_MemoryError; text = "out of memory while decoding"; break;
        case QF_BAD_BASE64: text = "invalid base64 payload"; break;
        case QF_NO_MESSAGE: text = "no string field 'message' in JSON envelope"; break;
    }
    PyObject* message = text ? PyUnicode_FromString(text) : PyUnicode_FromFormat("decode error %d", code);
    if (!message) return nullptr;
    PyObject* exc = PyObject_CallOneArg(type, message);
    Py_DECREF(message);
    return exc;
}
