/*
 * Turns a Value into a 32-bit integer or into text. Both methods visit the variant and pick one
 * branch per held type at compile time; types without a branch of their own are handled as
 * integers. Text goes to textToInt32, reals and dates share roundedInt32, and dates become text
 * through toDateParts. Null fails in both directions, while an empty value fails only as a number.
 */
#include "util/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "util/numtext.hpp"
#include "util/oadate.hpp"

namespace tarvik {
namespace {

BStr ascii(const char* s, size_t n) {
    BStr out;
    out.resize(n);
    // The step through unsigned char keeps a negative char from being sign-extended to 0xFFxx.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char16_t>(static_cast<unsigned char>(s[i]));
    return out;
}

template <class Int>
BStr integerText(Int v) {
    // The longest 64-bit value takes 20 characters with its sign, plus the terminator.
    char buf[24];
    const int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    return ascii(buf, static_cast<size_t>(n));
}

// Automation's general number form: up to `digits` significant digits, no
// trailing zeros, an exponent written E+nn / E-nn when the number is very large
// or very small. Always with a decimal point, whatever the C library's locale.
BStr realText(double v, int digits) {
    if (v == 0) return u"0";  // also -0
    if (std::isnan(v)) return u"NaN";
    if (std::isinf(v)) return v < 0 ? u"-Infinity" : u"Infinity";
    char buf[40];
    // The general format drops trailing zeros and turns to an exponent once the number needs more
    // than `digits` integer digits: with 15, 1e15 gives 1e+15.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, digits);
    BStr out = ascii(buf, static_cast<size_t>(r.ptr - buf));
    for (char16_t& c : out)
        if (c == u'e') c = u'E';
    return out;
}

void appendNumber(BStr& out, int v, int width) {
    char buf[8];
    const int n = std::snprintf(buf, sizeof buf, "%0*d", width, v);
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char16_t>(buf[i]));
}

// US-English general date form: "3/14/2011 4:30:45 PM", the date alone at
// midnight, the time alone on day 0.
BStr dateText(double d) {
    // Rounding to the second happens here, before the midnight test, so 1.999999 becomes day 2 at
    // midnight and prints as 1/1/1900 with no time.
    const DateParts p = toDateParts(d);
    const bool dayZero = p.year == 1899 && p.month == 12 && p.day == 30;
    const bool midnight = p.hour == 0 && p.minute == 0 && p.second == 0;
    BStr out;
    out.reserve(24);
    if (!dayZero) {
        appendNumber(out, p.month, 1);
        out.push_back(u'/');
        appendNumber(out, p.day, 1);
        out.push_back(u'/');
        appendNumber(out, p.year, 4);
        // This return lies inside the branch so that day 0 at midnight still prints 12:00:00 AM,
        // not an empty text.
        if (midnight) return out;
        out.push_back(u' ');
    }
    const int h12 = p.hour % 12 == 0 ? 12 : p.hour % 12;
    appendNumber(out, h12, 1);
    out.push_back(u':');
    appendNumber(out, p.minute, 2);
    out.push_back(u':');
    appendNumber(out, p.second, 2);
    out += p.hour < 12 ? u" AM" : u" PM";
    return out;
}

// A real rounded half to even, within the 32-bit range.
int32_t roundedInt32(double v) {
    // The bounds follow from half to even: -2147483648.5 rounds up to the even minimum and is
    // accepted, while 2147483647.5 would round to 2147483648 and is refused.
    if (!(v >= -2147483648.5 && v < 2147483647.5)) throwError(errnum::kOverflow);  // NaN too
    double whole = std::floor(v);
    const double fraction = v - whole;
    // floor leaves a fraction from 0 up for negatives too: -2.5 gives -3 and 0.5, and the odd -3
    // moves up to -2; 2.5 stays at 2.
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0)) whole += 1;
    return narrow32(static_cast<int64_t>(whole));
}

}  // namespace

int32_t Value::toInt32() const {
    return std::visit(
        [](const auto& v) -> int32_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                // Error 13, the same as textToInt32 gives for empty text.
                throwError(errnum::kTypeMismatch);
            } else if constexpr (std::is_same_v<T, Null>) {
                throwError(errnum::kInvalidNull);
            } else if constexpr (std::is_same_v<T, BStr>) {
                return textToInt32(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                // True is -1; without this branch, bool would reach the last one and give 1.
                return v ? -1 : 0;
            } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
                return roundedInt32(static_cast<double>(v));
            } else if constexpr (std::is_same_v<T, Date>) {
                return roundedInt32(v.value);
            } else {
                return narrow32(static_cast<int64_t>(v));
            }
        },
        v_);
}

BStr Value::toText() const {
    return std::visit(
        [](const auto& v) -> BStr {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return {};
            } else if constexpr (std::is_same_v<T, Null>) {
                throwError(errnum::kInvalidNull);
            } else if constexpr (std::is_same_v<T, BStr>) {
                return v;
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? u"True" : u"False";
            } else if constexpr (std::is_same_v<T, float>) {
                // Seven digits hide the noise of widening: 0.1f prints as 0.1, where 15 digits
                // would show 0.100000001490116.
                return realText(static_cast<double>(v), 7);
            } else if constexpr (std::is_same_v<T, double>) {
                return realText(v, 15);
            } else if constexpr (std::is_same_v<T, Date>) {
                return dateText(v.value);
            } else {
                return integerText(v);
            }
        },
        v_);
}

}  // namespace tarvik
