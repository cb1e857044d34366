#include "util/numtext.hpp"

#include <limits>

namespace tarvik {
namespace {

inline bool isBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f' ||
           c == 0x00A0;
}
inline bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// "&H..." or "&O...": the bits of a 32-bit integer, so &HFFFFFFFF is -1.
int32_t radixNumber(BStrView s, size_t i, size_t end) {
    const char16_t kind = s[i + 1];
    const int shift = (kind == u'H' || kind == u'h') ? 4 : 3;
    i += 2;
    if (i == end) throwError(errnum::kTypeMismatch);
    uint64_t v = 0;
    for (; i < end; ++i) {
        const int d = hexValue(s[i]);
        if (d < 0 || d >= (1 << shift)) throwError(errnum::kTypeMismatch);
        v = (v << shift) | static_cast<uint64_t>(d);
        if (v > 0xFFFFFFFFull) {
            // Keep reading so that a malformed text is a mismatch, not an overflow.
            for (++i; i < end; ++i) {
                const int e = hexValue(s[i]);
                if (e < 0 || e >= (1 << shift)) throwError(errnum::kTypeMismatch);
            }
            throwError(errnum::kOverflow);
        }
    }
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

}  // namespace

int32_t textToInt32(BStrView s) {
    size_t i = 0, end = s.size();
    while (i < end && isBlank(s[i])) ++i;
    while (end > i && isBlank(s[end - 1])) --end;
    if (i == end) throwError(errnum::kTypeMismatch);

    if (s[i] == u'&' && end - i >= 2) {
        const char16_t k = s[i + 1];
        if (k == u'H' || k == u'h' || k == u'O' || k == u'o') return radixNumber(s, i, end);
    }

    bool negative = false;
    if (s[i] == u'+' || s[i] == u'-') negative = s[i++] == u'-';

    // The significant digits, as an exact decimal: digits[0..count) times
    // 10^exponent. Leading zeros are not kept.
    char digits[32];
    int count = 0;        // significant digits kept (at most sizeof digits)
    bool dropped = false; // a nonzero digit beyond the kept ones
    int64_t exponent = 0;
    bool anyDigit = false;

    auto take = [&](char16_t c, bool fractional) {
        anyDigit = true;
        if (count == 0 && c == u'0') {
            if (fractional) --exponent;
            return;
        }
        if (count < static_cast<int>(sizeof digits)) {
            digits[count++] = static_cast<char>(c - u'0');
            if (fractional) --exponent;
        } else {
            if (c != u'0') dropped = true;
            if (!fractional) ++exponent;
        }
    };

    for (; i < end; ++i) {
        const char16_t c = s[i];
        if (isDigit(c)) take(c, false);
        else if (c == u',' && anyDigit) continue;
        else break;
    }
    if (i < end && s[i] == u'.') {
        for (++i; i < end && isDigit(s[i]); ++i) take(s[i], true);
    }
    if (!anyDigit) throwError(errnum::kTypeMismatch);
    if (i < end && (s[i] == u'e' || s[i] == u'E')) {
        ++i;
        bool expNegative = false;
        if (i < end && (s[i] == u'+' || s[i] == u'-')) expNegative = s[i++] == u'-';
        if (i == end || !isDigit(s[i])) throwError(errnum::kTypeMismatch);
        int64_t e = 0;
        for (; i < end && isDigit(s[i]); ++i)
            if (e < 100000) e = e * 10 + (s[i] - u'0');
        exponent += expNegative ? -e : e;
    }
    if (i != end) throwError(errnum::kTypeMismatch);

    // Integer part and rounding, half to even.
    const int64_t intDigits = count + exponent;  // digits before the point
    if (count == 0 || intDigits < -1) return 0;  // zero, or below 0.05 in size
    if (intDigits > 10) throwError(errnum::kOverflow);
    int64_t whole = 0;
    for (int64_t k = 0; k < intDigits; ++k) whole = whole * 10 + (k < count ? digits[k] : 0);
    // First fractional digit, and whether anything nonzero follows it.
    int first = 0;
    bool rest = dropped;
    for (int64_t k = intDigits < 0 ? 0 : intDigits; k < count; ++k) {
        const int64_t pos = k - intDigits;  // 0 for the first fractional digit
        if (pos == 0) first = digits[k];
        else if (digits[k] != 0) rest = true;
    }
    if (intDigits == -1) {  // 0.0d...: below one half
        first = 0;
        rest = true;
    }
    if (first > 5 || (first == 5 && (rest || (whole & 1)))) ++whole;
    const int64_t value = negative ? -whole : whole;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        throwError(errnum::kOverflow);
    return static_cast<int32_t>(value);
}

}  // namespace tarvik
