// Util: the COM class Util for callers on their own, the Base64 codec and the
// date text through basico.*.
#pragma once

#include "util/basico.hpp"
#include "util/value.hpp"

namespace tarvik {

class Util {
public:
    Util();  // fills the Base64 tables of the creating thread

    Value Encode64(const Value& plain) const;
    Value Base64Decode(const Value& scrambled) const;
    BStr DateToString(double d) const;
    double StrToDate(const BStr& s) const;
};

}  // namespace tarvik
