// Builders for hand-made protobuf payloads, so each test spells out its bytes
// from parts: tags, varints, delimited strings, fixed-width values.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

using Bytes = std::vector<uint8_t>;

enum WireType : unsigned { VARINT = 0, I64 = 1, LEN = 2, SGROUP = 3, EGROUP = 4, I32 = 5 };

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes raw(std::initializer_list<int> bytes) {
    Bytes out;
    for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
    return out;
}

inline Bytes raw(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes varint(uint64_t v) {
    Bytes out;
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
    return out;
}

// `v` stretched to `n` bytes with redundant continuation bytes; n may exceed
// ten to build over-long varints.
inline Bytes padded_varint(uint64_t v, size_t n) {
    Bytes out;
    for (size_t i = 0; i + 1 < n; ++i) {
        out.push_back(static_cast<uint8_t>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v & 0x7F));
    return out;
}

inline Bytes tag(uint64_t field, unsigned wt) { return varint(field << 3 | wt); }

inline uint64_t zigzag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

inline Bytes le(uint64_t v, int n) {
    Bytes out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

inline Bytes str(uint64_t field, std::string_view s) {
    return cat({tag(field, LEN), varint(s.size()), raw(s)});
}
inline Bytes f32(uint64_t field, float v) {
    return cat({tag(field, I32), le(std::bit_cast<uint32_t>(v), 4)});
}
inline Bytes f64(uint64_t field, double v) {
    return cat({tag(field, I64), le(std::bit_cast<uint64_t>(v), 8)});
}
inline Bytes sint(uint64_t field, int64_t v) { return cat({tag(field, VARINT), varint(zigzag(v))}); }
inline Bytes i32(uint64_t field, int32_t v) {
    // Negative int32 goes on the wire sign-extended to ten bytes.
    return cat({tag(field, VARINT), varint(static_cast<uint64_t>(int64_t{v}))});
}

inline std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
        s += ' ';
    }
    return s;
}

}  // namespace wire
