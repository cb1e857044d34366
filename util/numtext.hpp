// The automation conversion of text to a 32-bit integer, US-English: blanks
// around the number, a leading sign, "," grouping in the integer part, a
// decimal point with a fractional part rounded half to even, an exponent
// ("1e3"), and "&H" / "&O" hexadecimal and octal.
#pragma once

#include <cstdint>

#include "util/automation.hpp"

namespace tarvik {

// Error 13 when the text is not a number (the empty text included), error 6
// when the number lies outside the 32-bit range.
int32_t textToInt32(BStrView text);

// The value of a hexadecimal digit, or -1: the one definition, for UTF-16
// and (through the same code units) ASCII text.
constexpr int hexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

}  // namespace tarvik
