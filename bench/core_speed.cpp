// Envelope scan and base64 decode on their own, ns per call and per byte, for
// frames of the usual size and for big ones. No Python: this is the part of
// the frame path that grows with the frame.
//
//   bench/core_speed.sh            builds with the release flags and runs
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "envelope.hpp"

using namespace pelora;

namespace {

const char STD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(const std::vector<uint8_t>& data, bool escape_slash) {
    std::string s;
    uint32_t acc = 0;
    int bits = 0;
    auto put = [&](char c) {
        if (c == '/' && escape_slash) s += '\\';
        s += c;
    };
    for (uint8_t b : data) {
        // Old bits run off the top of acc unmasked: at most 12 bits are pending, and the mask of
        // 63 picks the six wanted.
        acc = acc << 8 | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            put(STD[(acc >> bits) & 63]);
        }
    }
    // Leftover bits are filled with zeros on the right: the single byte 0x4D gives 19 (T) and
    // leaves 01, which becomes 010000, 16 (Q).
    if (bits) put(STD[(acc << (6 - bits)) & 63]);
    while (s.size() % 4) s += '=';
    return s;
}

// Timed calls store a result here; a volatile write cannot be dropped, so the work behind it is
// kept.
volatile size_t sink;

// Doubles n until one batch takes over 20 ms, then times seven batches of that n and returns the
// lowest average. The sizing batches are not counted, but they warm the caches.
template <class F>
double ns_per_call(F&& f) {
    using clock = std::chrono::steady_clock;
    // Best of several batches of about 20 ms: the machine is shared.
    size_t n = 1;
    for (;;) {
        const auto t0 = clock::now();
        for (size_t i = 0; i < n; ++i) f();
        if (clock::now() - t0 > std::chrono::milliseconds(20)) break;
        n *= 2;
    }
    double best = 1e300;
    for (int r = 0; r < 7; ++r) {
        const auto t0 = clock::now();
        for (size_t i = 0; i < n; ++i) f();
        const double ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count() / n;
        // Other load can only add time, so the minimum is the closest to the true cost.
        if (ns < best) best = ns;
    }
    return best;
}

}  // namespace

int main() {
    // The fixed seed gives the same payloads on every run, so runs can be compared.
    std::mt19937 rng(1);
    const char* level_names[] = {"portable", "ssse3", "avx2"};
    std::printf("CPU's widest base64 path: %s\n\n", level_names[simd_best()]);
    std::printf("%-8s %-7s %9s %9s %9s", "payload", "escapes", "frame B", "scan ns", "ns/B");
    for (int level = 0; level <= simd_best(); ++level)
        std::printf(" %9s ns %6s", level_names[level], "ns/B");
    std::printf("\n");
    for (size_t size : {100, 1000, 4096, 16384}) {
        // About one symbol in 64 of random data is a slash; when escaped, each backslash stops the
        // wide kernel for a short stretch.
        for (bool esc : {false, true}) {
            std::vector<uint8_t> pb(size);
            for (auto& b : pb) b = static_cast<uint8_t>(rng());
            const std::string frame =
                R"({"type":"pricing","message":")" + encode(pb, esc) + R"("})";
            const auto* p = reinterpret_cast<const uint8_t*>(frame.data());
            const uint8_t* text;
            size_t n;
            // Leaves text and n pointing at the base64 text inside frame, which the decode timings
            // below read.
            if (find_message(p, frame.size(), &text, &n) != QF_OK) return 1;
            std::vector<uint8_t> out(base64_decoded_bound(n));
            size_t out_len;
            // A full decode must give back the payload's length before anything is timed; the
            // bytes themselves are not compared.
            if (base64_decode(text, n, out.data(), &out_len) != QF_OK || out_len != size)
                return 1;
            const double scan = ns_per_call([&] {
                find_message(p, frame.size(), &text, &n);
                sink = n;
            });
            // Both ns/B figures divide by the whole frame, not the base64 text, so they can be
            // added. Without escapes, 100 payload bytes make 136 symbols and a frame of 167 bytes.
            std::printf("%-8zu %-7s %9zu %9.1f %9.3f", size, esc ? "\\/" : "none", frame.size(),
                        scan, scan / frame.size());
            for (int level = 0; level <= simd_best(); ++level) {
                const auto simd = static_cast<Simd>(level);
                const double b64 = ns_per_call([&] {
                    base64_decode_at(simd, text, n, out.data(), &out_len);
                    sink = out_len;
                });
                std::printf(" %12.1f %6.3f", b64, b64 / frame.size());
            }
            std::printf("\n");
        }
    }
    return 0;
}
