// Reference base64 decoder, written for clarity, that the fuzzers and the
// unit tests judge pelora::base64_decode by: '=' ends the text, "\/" is '/',
// standard and URL-safe symbols mix freely, anything else is invalid, and bits
// that do not fill a byte at the end are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pelora_proto.hpp"

inline int reference_base64(const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    out.clear();
    uint32_t acc = 0;
    unsigned bits = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = in[i];
        uint32_t v;
        if (c == '=') break;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+' || c == '-') v = 62;
        else if (c == '/' || c == '_') v = 63;
        else if (c == '\\' && i + 1 < n && in[i + 1] == '/') { v = 63; ++i; }
        else return pelora::QF_BAD_BASE64;
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    return pelora::QF_OK;
}
