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

// Appends text to out as UTF-8 escaped for element content and attribute
// values: & < > " ' as entities, CR as &#13; (so that it survives the
// receiver's end-of-line handling). The text must have passed
// findInvalidXmlChar.
void appendEscaped(std::string& out, BStrView text);
void appendEscaped(std::string& out, std::string_view utf8);

std::string escaped(std::string_view utf8);

// Replaces, in XML text, the content of every element whose whole text
// content is one of the secrets (compared in escaped form) by "********".
std::string maskSecrets(std::string_view xml, const std::vector<std::string>& escapedSecrets);

}  // namespace tarvik::soap
