// The characters of a reply, checked before it is parsed (the reply reader's
// first step): those XML 1.0 cannot carry, raw or as character references;
// surrogate pairs written as two references; replies in UTF-16 and UTF-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik::soap {

// Whether XML 1.0 can carry code point c.
bool isXmlChar(uint32_t c);

// c as "U+XXXX" (at least four hexadecimal digits).
std::string codePoint(uint32_t c);

// A character XML cannot carry: where it stands, its code point, and whether
// it was written as a character reference. False when there is none.
struct Forbidden {
    size_t offset = std::string_view::npos;
    uint32_t code = 0;
    bool reference = false;
    explicit operator bool() const { return offset != std::string_view::npos; }
};

// The first character XML 1.0 cannot carry in text, raw or as a character
// reference (references inside comments, CDATA sections and processing
// instructions are plain text and do not count). utf8: the text is UTF-8, so
// raw U+FFFE, U+FFFF and encoded surrogates count too; otherwise it is a
// single-byte encoding in which only the control bytes can be wrong.
// References to the two halves of a surrogate pair, the high one followed at
// once by the low one (&#xD83D;&#xDE00;, as some stacks write a character
// outside the Basic Multilingual Plane), stand for that one character; paired
// is then set, and the parser's texts hold each half as a sequence of its own
// until joinSurrogates joins them. A lone half is a character XML cannot
// carry.
Forbidden findForbidden(std::string_view s, bool utf8, bool* paired = nullptr);

// The parser writes a reference to a surrogate as the three bytes UTF-8
// would give that code point alone: each pair of them that findForbidden let
// through becomes the four bytes of the character the pair stands for, in
// place. Returns the new length of text[0..n).
size_t joinSurrogates(char* text, size_t n);
void joinSurrogates(std::string& text);

// A reply in UTF-16 or UTF-32 (by its byte order mark, or by how "<" is
// written), recoded as UTF-8; a unit that stands for no character (an unpaired
// surrogate, a value past U+10FFFF) is reported in bad. False when the reply
// is in an encoding that writes ASCII as it is.
bool recodeWide(std::string_view s, std::string& out, Forbidden& bad);

}  // namespace tarvik::soap
