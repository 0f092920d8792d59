// PricingData wire decoder. One forward pass over the input with a bounds
// check in front of every read; the dispatch switches on the whole tag, so a
// known field number arriving with another wire type is skipped as unknown.
#include "pelora_proto.hpp"

#include <bit>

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

}  // namespace

int qf_PricingData_decode(const uint8_t* data, uint64_t len, qf_PricingData* out) {
    const uint8_t* p = data;
    const uint8_t* const end = data + len;
    while (p != end) {
        uint64_t tag;
        if (!read_varint(p, end, tag) || tag > 0xFFFFFFFFu) return QF_MALFORMED;
        bool ok;
        switch (tag) {
        case 10: ok = read_span(p, end, out->id); break;
        case 21: ok = read_float(p, end, out->price); break;
        case 24: ok = read_sint64(p, end, out->time); break;
        case 34: ok = read_span(p, end, out->currency); break;
        case 42: ok = read_span(p, end, out->exchange); break;
        case 48: ok = read_int32(p, end, out->quoteType); break;
        case 56: ok = read_int32(p, end, out->marketHours); break;
        case 69: ok = read_float(p, end, out->changePercent); break;
        case 72: ok = read_sint64(p, end, out->dayVolume); break;
        case 85: ok = read_float(p, end, out->dayHigh); break;
        case 93: ok = read_float(p, end, out->dayLow); break;
        case 101: ok = read_float(p, end, out->change); break;
        case 106: ok = read_span(p, end, out->shortName); break;
        case 112: ok = read_sint64(p, end, out->expireDate); break;
        case 125: ok = read_float(p, end, out->openPrice); break;
        case 133: ok = read_float(p, end, out->previousClose); break;
        case 141: ok = read_float(p, end, out->strikePrice); break;
        case 146: ok = read_span(p, end, out->underlyingSymbol); break;
        case 152: ok = read_sint64(p, end, out->openInterest); break;
        case 160: ok = read_sint64(p, end, out->optionsType); break;
        case 168: ok = read_sint64(p, end, out->miniOption); break;
        case 176: ok = read_sint64(p, end, out->lastSize); break;
        case 189: ok = read_float(p, end, out->bid); break;
        case 192: ok = read_sint64(p, end, out->bidSize); break;
        case 205: ok = read_float(p, end, out->ask); break;
        case 208: ok = read_sint64(p, end, out->askSize); break;
        case 216: ok = read_sint64(p, end, out->priceHint); break;
        case 224: ok = read_sint64(p, end, out->vol_24hr); break;
        case 232: ok = read_sint64(p, end, out->volAllCurrencies); break;
        case 242: ok = read_span(p, end, out->fromcurrency); break;
        case 250: ok = read_span(p, end, out->lastMarket); break;
        case 257: ok = read_double(p, end, out->circulatingSupply); break;
        case 265: ok = read_double(p, end, out->marketcap); break;
        case 274: ok = read_span(p, end, out->components); break;
        case 282: {
            // Repeated: the first QF_MAX_INDICES entries are kept, the rest
            // only counted, so the record stays fixed-size.
            qf_Span s;
            ok = read_span(p, end, s);
            if (ok) {
                if (out->indices_count < QF_MAX_INDICES)
                    out->indices[out->indices_count++] = s;
                else
                    ++out->indices_dropped;
            }
            break;
        }
        case 288: ok = read_sint64(p, end, out->cmcRank); break;
        case 298: ok = read_span(p, end, out->underlyingShortname); break;
        case 309: ok = read_float(p, end, out->fiftyTwoWeekChange); break;
        case 317: ok = read_float(p, end, out->fiftyTwoWeekChangePercent); break;
        case 325: ok = read_float(p, end, out->latestAmountRaised); break;
        case 328: ok = read_sint64(p, end, out->latestFundingDate); break;
        case 338: ok = read_span(p, end, out->latestShareClass); break;
        case 349: ok = read_float(p, end, out->latestImpliedValuation); break;
        case 357: ok = read_float(p, end, out->ytdReturn); break;
        case 365: ok = read_float(p, end, out->qtdReturn); break;
        case 373: ok = read_float(p, end, out->fullDayChange); break;
        case 381: ok = read_float(p, end, out->fullDayChangePercent); break;
        default:
            if (!skip_unknown(tag, p, end)) return QF_MALFORMED;
            continue;
        }
        if (!ok) return QF_MALFORMED;
        out->present |= qf_bit(static_cast<int>(tag >> 3));
    }
    return QF_OK;
}
