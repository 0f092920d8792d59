// The two steps in front of the wire decoder: finding the "message" string of
// a JSON text frame by a byte scan, and decoding its base64 text. Plain C++,
// no interpreter types, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelora_proto.hpp"

namespace pelora {

// Instruction sets of the wide base64 path. The plain entry points use the
// widest this CPU runs; base64_decode_at takes one, so that tests and
// fuzzers cover every path (a level the CPU lacks is taken as simd_best()).
enum Simd : int {
    SIMD_PORTABLE = 0,  // four symbols a step through tables
    SIMD_SSSE3 = 1,
    SIMD_AVX2 = 2,
};
Simd simd_best();

// Finds the content of the first "message" key's string value. On success
// returns QF_OK with [*content, *content + *content_len) inside `payload`
// (escapes left as they are); otherwise QF_NO_MESSAGE.
qf_Result find_message(const uint8_t* payload, size_t len, const uint8_t** content, size_t* content_len);

// Upper bound of the bytes base64_decode writes for `n` input bytes.
constexpr size_t base64_decoded_bound(size_t n) { return n / 4 * 3 + 3; }

// The capacity a reused decode buffer grows to for `n` bytes of base64 text:
// n + 4, which is above base64_decoded_bound(n) for every n.
constexpr size_t decode_buffer_size(size_t n) { return n + 4; }
static_assert(decode_buffer_size(0) >= base64_decoded_bound(0) && decode_buffer_size(3) >= base64_decoded_bound(3));

// Decodes base64 text (standard and URL-safe alphabets, mixed freely; the
// JSON escape "\/" counts as "/"; decoding ends at the first "="; padding
// optional). `out` must hold base64_decoded_bound(n) bytes.
// Returns QF_OK with *out_len set, or QF_BAD_BASE64.
qf_Result base64_decode(const uint8_t* in, size_t n, uint8_t* out, size_t* out_len);
qf_Result base64_decode_at(Simd level, const uint8_t* in, size_t n, uint8_t* out, size_t* out_len);

// Base64 text of one message to its record: decodes `text` into `buffer`
// (which must hold base64_decoded_bound(n) bytes), zeroes `*record` and
// wire-decodes into it. Returns QF_OK, QF_BAD_BASE64 or QF_MALFORMED. The
// client calls this after find_message and sizing its buffer.
qf_Result decode_message_text(const uint8_t* text, size_t n, uint8_t* buffer, qf_PricingData* record);

}  // namespace pelora
