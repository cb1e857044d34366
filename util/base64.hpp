// Base64, the one codec: over one alphabet and one decode table, for whole
// texts and for texts that arrive in blocks, with the vector loops of
// codec_kernels.* inside.
//
// A text's characters stand for the bytes of the ANSI code page (ansi.hpp).
// The decoder is lenient: control characters (codes 0 to 31) are dropped
// wherever they stand, the "=" after the last other character are the pads,
// an inner "=" and a character below code 128 outside the alphabet count as
// 0, a single leftover character is ignored; a character of code 128 or more
// that is looked up fails with error 9, a text of "=" alone (control
// characters aside) with error 5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/automation.hpp"
#include "util/text_room.hpp"
#include "util/utf8.hpp"

namespace tarvik::base64 {

// The tables of the calling thread, filled from the alphabet: the character
// of value v (0..63), 0 before they are filled; the value of code page byte
// code (0..127), -1 where the entry is empty. The codec fills them on first
// use.
void fillTables();
char16_t tableCharacter(int v) noexcept;
int tableValue(int code) noexcept;

// Whole texts.
BStr encode(BStrView plain);
// The same characters as ASCII bytes, one per character.
std::string encodeAscii(BStrView plain);
// The characters of encode(plain) in an n-character text.
constexpr size_t encodedSize(size_t n) { return (n + 2) / 3 * 4; }
// The same ASCII bytes appended to out.
void appendAscii(BStrView plain, std::string& out);
BStr decode(BStrView text);
// The text from position from on, decoded within text's own room.
BStr decode(BStr&& text, size_t from);
// decode of the UTF-8 text's UTF-16 form, results and errors alike; ASCII is
// read as it stands, without that form being made.
BStr decodeUtf8(std::string_view utf8);
// The same for utf8 from byte from on, in a string the caller gives up: it is
// emptied whatever the outcome, and where the text is not ASCII its UTF-16
// form takes its place and is decoded in its own room.
BStr decodeUtf8(std::string&& utf8, size_t from);
// The same, written into out (reserved once for the most the text can take)
// rather than into a BStr of its own. After an error, what out holds is no
// text to use. utf8 is emptied whatever the outcome, but keeps its room
// (for its owner to reuse or let go) unless its UTF-16 form was needed.
void decodeUtf8(std::string&& utf8, size_t from, TextRoom& out);

// The decoding of a text whose characters are not checked yet, in the same
// pass: true, with the text written into out, when every character of utf8
// is one that XML text carries as it stands (ASCII from the space on but "&"
// and "<", tab and LF) and the text decodes. False, at the first character
// that is not, or where the text does not decode, with out holding no text
// to use: the caller checks the text, then decodes it the ordinary way,
// which gives the same result or raises the error.
bool decodePlainUtf8(std::string_view utf8, TextRoom& out);
// Whether the byte is one of those characters.
bool isPlainText(char c);

namespace detail {
// The characters of a group of four not yet whole, counted without the
// control characters: what one piece of a text leaves to the next.
struct Group {
    char16_t chars[4] = {};
    int count = 0;
};
}  // namespace detail

// Texts in blocks, with memory independent of the text's size: the same
// result as the whole text gives, wherever the blocks are cut.

// Bytes to the Base64 text (ASCII) of their code-page bytes.
class StreamEncoder {
public:
    // raw: the bytes are the code-page bytes; else they are UTF-8 text.
    explicit StreamEncoder(bool raw) : raw_(raw) {}
    // Appends the Base64 text of what it can encode so far to out.
    void feed(std::string_view input, std::string& out);
    // Appends the rest, with its padding.
    void finish(std::string& out);

private:
    void encodeBytes(const uint8_t* p, size_t n, std::string& out);
    void encodeCharacters(std::string& out);

    bool raw_;
    utf8::Decoder utf8_;
    uint8_t bytes_[2] = {};  // code-page bytes short of a group of three
    int byteCount_ = 0;
    std::u16string chars_;   // a block's characters
    std::string scratch_;    // ... and their code-page bytes
};

// Base64 text (UTF-8) to code-page bytes. Throws AutomationError 9 or 5 as
// the whole-text decoder does.
class StreamDecoder {
public:
    void feed(std::string_view input, std::string& out);
    void finish(std::string& out);

private:
    template <typename Char>
    void characters(const Char* p, size_t n, std::string& out);

    utf8::Decoder utf8_;
    std::u16string chars_;
    detail::Group group_;     // the characters of a group not yet whole
    uint64_t equals_ = 0;     // a run of "=" not yet known to be inner or trailing
    bool sawAny_ = false;     // a character that is not a control character
    bool sawOther_ = false;   // one that is not "="
};

}  // namespace tarvik::base64
