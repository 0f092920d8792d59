// PricingData wire decoder: a hand-written protobuf decoder for the one
// message type the quote feed sends. Plain C++ with no interpreter types, so
// it can be unit-tested and fuzzed on its own. Nothing here allocates: string
// members are spans into the caller's input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pricing_fields.hpp"

namespace pelora {

// Result codes of the decoders on the message path. The values are part of
// the error texts ("decode error %d" for any code without a text of its own).
enum qf_Result : int {
    QF_OK = 0,
    QF_MALFORMED = -1,   // malformed or truncated protobuf data
    QF_BAD_BASE64 = -4,  // invalid base64 payload
    QF_NO_MESSAGE = -5,  // no string field 'message' in the envelope
};

// A string value inside the decoder's input; owns nothing.
struct qf_Span {
    const uint8_t* pointer;
    uint32_t length;
};

inline constexpr uint32_t QF_MAX_INDICES = 16;

#define QF_COUNT_ROW(n, name, kind) +1
inline constexpr int QF_FIELD_COUNT = 0 QF_PRICING_FIELDS(QF_COUNT_ROW);
#undef QF_COUNT_ROW
static_assert(QF_FIELD_COUNT <= 64, "one presence bit per field in a 64-bit mask");

// Rows are numbered 1..QF_FIELD_COUNT in order: bit and key index are number - 1.
constexpr bool qf_rows_in_order() {
    int expected = 0;
    bool ok = true;
#define QF_CHECK_ROW(n, name, kind) ok = ok && (n) == ++expected;
    QF_PRICING_FIELDS(QF_CHECK_ROW)
#undef QF_CHECK_ROW
    return ok;
}
static_assert(qf_rows_in_order(), "QF_PRICING_FIELDS rows must be numbered 1, 2, 3, ...");

// One decoded PricingData message. Bit N-1 of `present` is set once wire
// field N has been read; a member is meaningful only when its bit is set.
struct qf_PricingData {
    uint64_t present;
#define QF_DECLARE_MEMBER(n, name, kind) QF_MEMBER_##kind(name)
    QF_PRICING_FIELDS(QF_DECLARE_MEMBER)
#undef QF_DECLARE_MEMBER
};

// Presence bit of wire field `field` (1-based).
constexpr uint64_t qf_bit(int field) { return uint64_t{1} << (field - 1); }

// The whole tag varint of a field: number and wire type.
constexpr uint64_t qf_tag(int field, int wire_type) { return uint64_t(field) << 3 | uint64_t(wire_type); }

// Decodes `len` bytes into `*out`, which the caller has zeroed. Returns
// QF_OK when the whole input was consumed as well-formed fields, QF_MALFORMED
// otherwise (members set before the defect stay set; the caller discards the
// record). Spans in `*out` point into `data`.
qf_Result qf_PricingData_decode(const uint8_t* data, uint64_t len, qf_PricingData* out);

}  // namespace pelora
