// The decoder unit's interpreter side: a decoded record to the quote
// dictionary, and result codes to exception objects.
#pragma once

#include "pelora_proto.hpp"
#include "py.hpp"

namespace pelora {

// The span's bytes as text, invalid UTF-8 replaced by U+FFFD. New reference,
// or nullptr with an error set (only when memory runs out).
PyObject* _s(qf_Span span);

// What the quote dictionaries are made from, kept from one quote to the next
// (module state; the GIL guards it). Strong references throughout.
struct QuoteObjects {
    PyObject* keys[QF_FIELD_COUNT];  // the interned key names: field N at index N-1
    // Each text field's last value: a quote that repeats it (the symbol, the
    // currency, the exchange) gets the same immutable str again instead of
    // a new one to make and, later, to free.
    PyObject* last_text[QF_FIELD_COUNT];
};

// The quote dictionary of `record`: one entry per present field, in wire-field
// order, keyed by the interned names in `objects.keys`. With `short_floats`
// each 32-bit field is the double nearest its shortest decimal, not its
// exact widening.
PyObject* qf_PricingData_to_dict(const qf_PricingData* record, QuoteObjects& objects, bool short_floats = false);

// A new exception object for a decode result code (not raised).
PyObject* pelora_decode_error(qf_Result code);

}  // namespace pelora
