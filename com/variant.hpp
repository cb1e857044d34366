// The engine's Value and the automation VARIANT, both ways: the one pair of
// conversions for every variant that crosses the COM boundary (Util's
// arguments and results, connector property values).
#pragma once

#include "com/win.hpp"

#include "util/value.hpp"

namespace tarvik::com {

// The value of a variant, by-reference variants followed. The kinds Value
// holds keep their kind, the other integers up to 32 bits become 64-bit ones;
// anything else (currency, decimals, unsigned 64-bit integers, objects with a
// default value) becomes its text as automation gives it, or fails with 13
// when it has none. A null pointer is E_POINTER.
Value toValue(const VARIANT* v);

// Writes value into out, which is taken as uninitialised: an out-parameter or
// a fresh argument.
void toVariant(const Value& value, VARIANT* out);

}  // namespace tarvik::com
