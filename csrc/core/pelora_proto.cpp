// PricingData wire decoder. One forward pass over the input with a bounds
// check in front of every read; the dispatch switches on the whole tag, so a
// known field number arriving with another wire type is skipped as unknown.
#include "pelora_proto.hpp"

#include <bit>

namespace pelora {

namespace {

// Up to 10 bytes; bits past 63 are dropped, a tenth byte with the
// continuation bit set is rejected.
inline bool read_varint(const uint8_t*& p, const uint8_t* end, uint64_t& out) {
    if (p == end) return false;
    uint64_t value = 0;
    unsigned shift = 0;
    for (;;) {
        const uint8_t b = *p++;
        value |= uint64_t{b & 0x7Fu} << shift;
        if (b < 0x80) {
            out = value;
            return true;
        }
        shift += 7;
        if (shift > 63 || p == end) return false;
    }
}

// Assembled byte by byte so the result does not depend on host byte order;
// compilers fold this into one load on little-endian targets.
inline uint64_t load_le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
}

inline bool read_float(const uint8_t*& p, const uint8_t* end, float& out) {
    if (end - p < 4) return false;
    out = std::bit_cast<float>(static_cast<uint32_t>(load_le(p, 4)));
    p += 4;
    return true;
}

inline bool read_double(const uint8_t*& p, const uint8_t* end, double& out) {
    if (end - p < 8) return false;
    out = std::bit_cast<double>(load_le(p, 8));
    p += 8;
    return true;
}

inline bool read_sint64(const uint8_t*& p, const uint8_t* end, int64_t& out) {
    uint64_t v;
    if (!read_varint(p, end, v)) return false;
    out = static_cast<int64_t>((v >> 1) ^ (0 - (v & 1)));
    return true;
}

inline bool read_int32(const uint8_t*& p, const uint8_t* end, int32_t& out) {
    uint64_t v;
    if (!read_varint(p, end, v)) return false;
    out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}

// Length-delimited payload; also used to skip unknown wire-type-2 fields.
inline bool read_span(const uint8_t*& p, const uint8_t* end, qf_Span& out) {
    uint64_t n;
    if (!read_varint(p, end, n)) return false;
    if (n > static_cast<uint64_t>(end - p) || n > 0xFFFFFFFFu) return false;
    out = qf_Span{p, static_cast<uint32_t>(n)};
    p += n;
    return true;
}

inline bool skip_unknown(uint64_t tag, const uint8_t*& p, const uint8_t* end) {
    if (tag < 8) return false;  // field number 0
    switch (tag & 7) {
    case 0: {
        uint64_t v;
        return read_varint(p, end, v);
    }
    case 1:
        if (end - p < 8) return false;
        p += 8;
        return true;
    case 2: {
        qf_Span s;
        return read_span(p, end, s);
    }
    case 5:
        if (end - p < 4) return false;
        p += 4;
        return true;
    default:  // groups (3, 4) and the undefined 6, 7
        return false;
    }
}

inline bool read_repeated(const uint8_t*& p, const uint8_t* end, qf_Span (&slots)[QF_MAX_INDICES], uint32_t& count,
                          uint32_t& dropped) {
    qf_Span s;
    if (!read_span(p, end, s)) return false;
    if (count < QF_MAX_INDICES)
        slots[count++] = s;
    else
        ++dropped;
    return true;
}

}  // namespace

// One reader per kind, named after it; REPEATED_STRING keeps the first
// QF_MAX_INDICES entries and only counts the rest, so the record stays
// fixed-size.
#define QF_READ_STRING(name) read_span(p, end, out->name)
#define QF_READ_FLOAT(name) read_float(p, end, out->name)
#define QF_READ_DOUBLE(name) read_double(p, end, out->name)
#define QF_READ_SINT64(name) read_sint64(p, end, out->name)
#define QF_READ_INT32(name) read_int32(p, end, out->name)
#define QF_READ_REPEATED_STRING(name) read_repeated(p, end, out->name, out->name##_count, out->name##_dropped)

qf_Result qf_PricingData_decode(const uint8_t* data, uint64_t len, qf_PricingData* out) {
    const uint8_t* p = data;
    const uint8_t* const end = data + len;
    while (p != end) {
        uint64_t tag;
        if (!read_varint(p, end, tag) || tag > 0xFFFFFFFFu) return QF_MALFORMED;
        bool ok;
        switch (tag) {
#define QF_CASE(n, name, kind) \
        case qf_tag(n, QF_WIRE_##kind): ok = QF_READ_##kind(name); break;
        QF_PRICING_FIELDS(QF_CASE)
#undef QF_CASE
        default:
            if (!skip_unknown(tag, p, end)) return QF_MALFORMED;
            continue;
        }
        if (!ok) return QF_MALFORMED;
        out->present |= qf_bit(static_cast<int>(tag >> 3));
    }
    return QF_OK;
}

}  // namespace pelora
