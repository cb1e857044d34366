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

}  // namespace tarvik
