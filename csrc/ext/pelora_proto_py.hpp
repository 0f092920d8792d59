// The decoder unit's interpreter side: a decoded record to the quote
// dictionary, and result codes to exception objects.
#pragma once

#include "pelora_proto.hpp"
#include "py.hpp"

namespace pelora {

// The span's bytes as text, invalid UTF-8 replaced by U+FFFD. New reference,
// or nullptr with an error set (only when memory runs out).
PyObject* _s(qf_Span span);

// The quote dictionary of `record`: one entry per present field, in wire-field
// order, keyed by the interned names in `keys` (field N at index N-1).
PyObject* qf_PricingData_to_dict(const qf_PricingData* record, PyObject* const (&keys)[QF_FIELD_COUNT]);

// A new exception object for a decode result code (not raised).
PyObject* pelora_decode_error(qf_Result code);

}  // namespace pelora
