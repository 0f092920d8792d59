#include "short_float.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace pelora {

namespace {

constexpr int kMaxDigits = 9;  // nine significant digits always read back

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr uint64_t kPow10Int[] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull,
                                  100000000ull, 1000000000ull, 10000000000ull, 100000000000ull,
                                  1000000000000ull, 10000000000000ull, 100000000000000ull,
                                  1000000000000000ull};
constexpr uint64_t kPow5Int[] = {1ull, 5ull, 25ull, 125ull, 625ull, 3125ull, 15625ull, 78125ull, 390625ull,
                                 1953125ull, 9765625ull, 48828125ull, 244140625ull, 1220703125ull,
                                 6103515625ull, 30517578125ull, 152587890625ull, 762939453125ull,
                                 3814697265625ull, 19073486328125ull, 95367431640625ull, 476837158203125ull,
                                 2384185791015625ull};

// The decimal nearest `value` with `digits` significant digits, as a double.
double rounded(double value, int digits) {
    char buf[32];
    const auto out = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, digits - 1);
    double d = 0;
    std::from_chars(buf, out.ptr, d);
    return d;
}

// float(d) == value, with the float conversion's rounding: from half an ulp
// past the largest float (where rounding would give infinity) nothing does.
bool reads_back(double d, float value) {
    constexpr double kPastLargest = 0x1.ffffffp+127;
    if (std::fabs(d) >= kPastLargest) return false;
    return static_cast<float>(d) == value;
}

int significant_digits(const char* first, const char* last) {
    int n = 0, trailing_zeros = 0;
    bool leading = true;
    for (const char* p = first; p != last && *p != 'e'; ++p) {
        if (*p < '0' || *p > '9') continue;
        if (*p == '0' && leading) continue;
        leading = false;
        ++n;
        trailing_zeros = *p == '0' ? trailing_zeros + 1 : 0;
    }
    return n - trailing_zeros;
}

// The quick way, for the common case: the float's own shortest form is the
// answer when it is also the nearest decimal of its length to the value,
// reads back through a double, and no decimal one digit shorter does. Each
// test below is exact; what it cannot decide quickly goes the slow way.
// `a` is positive, finite and normal; false means "not decided".
bool shortest_quick(float a, double& out) {
    uint32_t bits;
    std::memcpy(&bits, &a, sizeof bits);
    const uint32_t fraction = bits & 0x7FFFFF, biased = bits >> 23;
    // A power of two: its rounding interval is lopsided, the nearest
    // decimal may fall outside it while another of its length is inside.
    if (fraction == 0 || biased == 0) return false;
    const uint64_t M = fraction | 0x800000;  // a == M * 2^E
    const int E = static_cast<int>(biased) - 150;

    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific).ptr;
    uint64_t m = 0;  // the digits, as an integer
    int digits = 0;
    const char* p = buf;
    for (; p != end && *p != 'e'; ++p)
        if (*p != '.') m = m * 10 + static_cast<uint64_t>(*p - '0'), ++digits;
    int exp10 = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, exp10);
    const int e = exp10 - (digits - 1);  // a ~ m * 10^e
    if (e < -22 || e > 15) return false;

    // 2|a - m 10^e| < 10^e: the unique nearest decimal of this length.
    using u128 = unsigned __int128;
    auto below_half = [](u128 x, u128 y, u128 unit) { return 2 * (x > y ? x - y : y - x) < unit; };
    bool nearest;
    if (e >= 0) {
        const u128 p10 = static_cast<u128>(kPow10Int[e]);
        nearest = E >= 0 ? below_half(static_cast<u128>(M) << E, m * p10, p10)
                         : below_half(M, (m * p10) << -E, p10 << -E);
    } else {
        const u128 A = static_cast<u128>(M) * kPow5Int[-e];  // a 10^-e == A 2^(E-e)
        const int shift = E - e;
        if (shift >= 0) {
            if (shift > 40) return false;
            nearest = (A << shift) == m;
        } else {
            if (-shift > 60) return false;
            nearest = below_half(A, static_cast<u128>(m) << -shift, static_cast<u128>(1) << -shift);
        }
    }
    if (!nearest) return false;

    auto exact = [](uint64_t mantissa, int exponent) {  // one rounding: mantissa < 2^53, 10^|exponent| exact
        return exponent >= 0 ? static_cast<double>(mantissa) * kPow10[exponent]
                             : static_cast<double>(mantissa) / kPow10[-exponent];
    };
    const double d = exact(m, e);
    if (!reads_back(d, a)) return false;
    if (digits > 1) {
        // The nearest decimal one digit shorter is one of these two (the
        // last digit of m is not 0: the form is the shortest).
        const uint64_t k = m / 10;
        if (m % 10 == 0 || reads_back(exact(k, e + 1), a) || reads_back(exact(k + 1, e + 1), a)) return false;
    }
    out = d;
    return true;
}

// The slow way, what formatting.shortest_float32 does: the decimal nearest
// the value at each length, read back through a double. The float's own
// shortest form says where to start: the length is that one, or in rare
// cases next to it.
double shortest_by_search(float value) {
    const double wide = value;
    char buf[32];
    const auto out = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    int digits = significant_digits(buf, out.ptr);
    if (digits < 1) digits = 1;
    double d = rounded(wide, digits);
    while (digits < kMaxDigits && !reads_back(d, value)) d = rounded(wide, ++digits);
    while (digits > 1) {
        const double shorter = rounded(wide, digits - 1);
        if (!reads_back(shorter, value)) break;
        d = shorter;
        --digits;
    }
    return d;
}

}  // namespace

double shortest_float32(float value) {
    if (!std::isfinite(value) || value == 0.0f) return value;
    double quick;
    if (shortest_quick(std::fabs(value), quick)) return std::signbit(value) ? -quick : quick;
    return shortest_by_search(value);
}

}  // namespace pelora
