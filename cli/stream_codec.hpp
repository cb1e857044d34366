// encode and decode in blocks, with memory independent of the input's size,
// writing exactly what the whole-text conversions of Util would: the input
// read as UTF-8 (or raw bytes) through the ANSI code page, the lenient
// decoder's rules (control characters dropped wherever they stand, trailing
// "=" dropped, inner "=" and characters outside the alphabet as 0, a single
// leftover character ignored, error 9 for a character of code 128 or more
// that is looked up, error 5 for "=" alone), whatever the blocks' sizes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik::cli {

// Bytes to the Base64 text of their code-page bytes.
class Base64StreamEncoder {
public:
    // raw: the bytes are the code-page bytes; else they are UTF-8 text.
    explicit Base64StreamEncoder(bool raw) : raw_(raw) {}
    // Appends the Base64 text of what it can encode so far to out.
    void feed(std::string_view input, std::string& out);
    // Appends the rest, with its padding.
    void finish(std::string& out);

private:
    void encodeBytes(const uint8_t* p, size_t n, std::string& out);

    bool raw_;
    std::string utf8Carry_;   // an incomplete UTF-8 sequence at a block's end
    uint8_t bytes_[2] = {};   // code-page bytes short of a group of three
    int byteCount_ = 0;
    std::string scratch_;
};

// Base64 text (UTF-8) to code-page bytes. Throws AutomationError 9 or 5 as
// the whole-text decoder does.
class Base64StreamDecoder {
public:
    void feed(std::string_view input, std::string& out);
    void finish(std::string& out);

private:
    void character(char16_t c, std::string& out);
    void push(uint8_t code, std::string& out);

    std::string utf8Carry_;
    uint8_t group_[4] = {};  // the code-page bytes of the group's characters
    int groupCount_ = 0;
    uint64_t equals_ = 0;    // a run of "=" not yet known to be inner or trailing
    bool sawAny_ = false;    // a character that is not a control character
    bool sawOther_ = false;  // one that is not "="
};

}  // namespace tarvik::cli
