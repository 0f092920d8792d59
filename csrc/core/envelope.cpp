// Envelope scan and base64 decoding in front of the wire decoder. Both work on
// raw bytes: the frame is never parsed or validated as JSON, only scanned far
// enough to find the first "message" key and its string value.
#include "envelope.hpp"

#include "base64_wide.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace pelora {

namespace {

constexpr uint8_t KEY[] = {'"', 'm', 'e', 's', 's', 'a', 'g', 'e', '"'};
constexpr size_t KEY_LEN = sizeof KEY;

constexpr bool is_ws(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline size_t skip_ws(const uint8_t* s, size_t i, size_t len) {
    while (i < len && is_ws(s[i])) ++i;
    return i;
}

inline size_t find_byte(const uint8_t* s, size_t i, size_t len, uint8_t c) {
    const void* p = std::memchr(s + i, c, len - i);
    return p ? static_cast<size_t>(static_cast<const uint8_t*>(p) - s) : len;
}

// Index of the quote closing the string whose content starts at `i`, or `len`
// when there is none. A backslash passes over the byte after it. memchr runs
// many bytes a step: find the next quote, then backslashes before it. The
// quote stays the candidate until an escape passes over it, so each byte is
// scanned at most once for each (text with many "\/" stays linear).
inline size_t closing_quote(const uint8_t* s, size_t i, size_t len) {
    size_t quote = find_byte(s, i, len, '"');
    while (i < len) {
        const size_t b = find_byte(s, i, quote, '\\');
        if (b == quote) return quote;
        i = b + 2;  // the escaped byte is passed over
        if (i > quote) quote = i < len ? find_byte(s, i, len, '"') : len;
    }
    return len;
}

// Base64 symbol values; the two markers stop the fast path.
constexpr uint8_t B64_BAD = 0xFF;
constexpr uint8_t B64_END = 0xFE;  // '='
constexpr uint8_t B64_ESC = 0xFD;  // '\\', valid only as "\/"

constexpr std::array<uint8_t, 256> make_b64_table() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = B64_BAD;
    for (int c = 0; c < 26; ++c) {
        t['A' + c] = static_cast<uint8_t>(c);
        t['a' + c] = static_cast<uint8_t>(26 + c);
    }
    for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<uint8_t>(52 + c);
    t['+'] = t['-'] = 62;
    t['/'] = t['_'] = 63;
    t['='] = B64_END;
    t['\\'] = B64_ESC;
    return t;
}

constexpr std::array<uint8_t, 256> B64 = make_b64_table();

// The fast path's tables: symbol k of a group of four, already shifted to its
// bits of the three output bytes laid out little-endian (byte 0 lowest). Any
// byte that is not a plain symbol maps to a value with the top byte set.
constexpr uint32_t B64_NOT_PLAIN = 0x01000000;

constexpr std::array<uint32_t, 256> make_b64_lane(int k) {
    std::array<uint32_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const uint32_t v = B64[c];
        if (v >= 64) {
            t[c] = B64_NOT_PLAIN;
            continue;
        }
        switch (k) {
            case 0: t[c] = v << 2; break;
            case 1: t[c] = (v >> 4) | ((v & 15) << 12); break;
            case 2: t[c] = ((v >> 2) << 8) | ((v & 3) << 22); break;
            default: t[c] = v << 16; break;
        }
    }
    return t;
}

constexpr std::array<uint32_t, 256> B64_LANE0 = make_b64_lane(0), B64_LANE1 = make_b64_lane(1),
                                     B64_LANE2 = make_b64_lane(2), B64_LANE3 = make_b64_lane(3);

}  // namespace

qf_Result find_message(const uint8_t* payload, size_t len, const uint8_t** content, size_t* content_len) {
    size_t i = 0;
    while (i < len) {
        const void* q = std::memchr(payload + i, '"', len - i);
        if (!q) break;
        i = static_cast<size_t>(static_cast<const uint8_t*>(q) - payload);
        if (len - i >= KEY_LEN && std::memcmp(payload + i, KEY, KEY_LEN) == 0) {
            const size_t j = skip_ws(payload, i + KEY_LEN, len);
            if (j < len && payload[j] == ':') {
                // The first "message" key decides, whatever its value is.
                const size_t v = skip_ws(payload, j + 1, len);
                if (v >= len || payload[v] != '"') return QF_NO_MESSAGE;
                const size_t close = closing_quote(payload, v + 1, len);
                if (close >= len) return QF_NO_MESSAGE;
                *content = payload + v + 1;
                *content_len = close - (v + 1);
                return QF_OK;
            }
        }
        // An ordinary string (or "message" used as a value): pass over it so
        // that quoted words inside it are never taken for the key.
        i = closing_quote(payload, i + 1, len) + 1;
    }
    return QF_NO_MESSAGE;
}

// Four plain symbols on a byte boundary to three bytes; false at any other
// byte. Writes a fourth byte too: the caller's buffer has room for it
// (base64_decoded_bound) and it is overwritten or unused.
inline bool quad(const uint8_t* in, uint8_t* out) {
    const uint32_t w = B64_LANE0[in[0]] | B64_LANE1[in[1]] | B64_LANE2[in[2]] | B64_LANE3[in[3]];
    if (w & 0xFF000000u) return false;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &w, 4);
    } else {
        out[0] = static_cast<uint8_t>(w);
        out[1] = static_cast<uint8_t>(w >> 8);
        out[2] = static_cast<uint8_t>(w >> 16);
    }
    return true;
}

Simd simd_best() { return wide::best(); }

qf_Result base64_decode(const uint8_t* in, size_t n, uint8_t* out, size_t* out_len) {
    return base64_decode_at(wide::best(), in, n, out, out_len);
}

qf_Result base64_decode_at(Simd level, const uint8_t* in, size_t n, uint8_t* out, size_t* out_len) {
    if (level > wide::best()) level = wide::best();
    const size_t block = wide::block_size(level);
    // The wide kernel is tried again from here; past the byte that stopped
    // it last time, so one escape costs one short narrow stretch.
    size_t wide_from = block ? 0 : SIZE_MAX;
    uint32_t acc = 0;
    unsigned bits = 0;
    size_t o = 0;
    size_t i = 0;
    while (i < n) {
        if (bits == 0) {
            if (i >= wide_from) {
                size_t stop = n - i;
                const size_t taken = wide::base64_blocks(level, in + i, n - i, out + o, &stop);
                wide_from = stop < n - i ? i + stop + 1 : SIZE_MAX;
                i += taken;
                o += taken / 4 * 3;
            }
            bool plain = true;
            while (i < wide_from && n - i >= 4) {
                if (!(plain = quad(in + i, out + o))) break;
                o += 3;
                i += 4;
            }
            if (plain && i >= wide_from && i < n) continue;
            if (i >= n) break;
        }
        uint32_t v = B64[in[i]];
        if (v == B64_END) break;  // padding: whatever follows is ignored
        if (v == B64_ESC) {
            if (i + 1 >= n || in[i + 1] != '/') return QF_BAD_BASE64;
            v = 63;
            ++i;
        } else if (v == B64_BAD) {
            return QF_BAD_BASE64;
        }
        ++i;
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[o++] = static_cast<uint8_t>(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    *out_len = o;
    return QF_OK;
}

qf_Result decode_message_text(const uint8_t* text, size_t n, uint8_t* buffer, qf_PricingData* record) {
    size_t out_len;
    if (base64_decode(text, n, buffer, &out_len) != QF_OK) return QF_BAD_BASE64;
    std::memset(record, 0, sizeof *record);
    return qf_PricingData_decode(buffer, out_len, record);
}

}  // namespace pelora
