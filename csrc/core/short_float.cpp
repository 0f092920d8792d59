#include "short_float.hpp"

#include <charconv>
#include <cmath>

namespace pelora {

namespace {

constexpr int kMaxDigits = 9;  // nine significant digits always read back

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

}  // namespace

double shortest_float32(float value) {
    const double wide = value;
    if (!std::isfinite(value) || value == 0.0f) return wide;
    // The float's own shortest form says where to look: the length read back
    // through a double is that one, or in rare cases next to it.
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

}  // namespace pelora
