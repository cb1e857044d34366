/*
 * Each conversion hands its argument straight to Basico and returns the result unchanged; the
 * object holds no data of its own.
 */
#include "util/util.hpp"

namespace tarvik {

Util::Util() { Basico::InitBase64Tables(); }

Value Util::Encode64(const Value& plain) const { return Basico::EncodeBase64Text(plain); }

Value Util::Base64Decode(const Value& scrambled) const {
    return Basico::DecodeBase64Text(scrambled);
}

BStr Util::DateToString(double d) const { return Basico::DateToText(d); }

double Util::StrToDate(const BStr& s) const { return Basico::TextToDate(s); }

}  // namespace tarvik
