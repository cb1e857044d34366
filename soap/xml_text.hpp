// Text going into and out of XML: validation against the characters XML 1.0
// can carry, escaping to UTF-8, and the masking of secrets in traced text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/automation.hpp"

namespace tarvik::soap {

// The position of the first UTF-16 unit that XML 1.0 cannot carry (a control
// other than tab, LF and CR, an unpaired surrogate, U+FFFE or U+FFFF), or
// npos when the whole text is fine.
size_t findInvalidXmlChar(BStrView text);

// The position of the first byte of utf8 that is not ASCII XML can carry as
// it stands (a byte of 0x80 or more, or a control other than tab, LF and CR),
// or npos.
size_t firstNonPlainAscii(std::string_view utf8);

// Appends text to out as UTF-8 escaped for element content and attribute
// values: & < > " ' as entities, CR as &#13; (so that it survives the
// receiver's end-of-line handling). The text must have passed
// findInvalidXmlChar.
void appendEscaped(std::string& out, BStrView text);
void appendEscaped(std::string& out, std::string_view utf8);

std::string escaped(std::string_view utf8);

// The one secret masker, for traces and descriptions: every occurrence of a
// secret, as given (UTF-8) or as XML escaping writes it, reads "********",
// whether it is an element's whole content or inside a longer text (a fault
// string that echoes it). Empty secrets are ignored.
std::string maskSecrets(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace tarvik::soap
