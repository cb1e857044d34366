// Automation semantics without Windows: the automation string, the automation
// error (number, source, description), checked 16-bit arithmetic and the text
// conversions between UTF-16 and UTF-8.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace tarvik {

// The automation string: counted UTF-16, may hold NUL.
using BStr = std::u16string;
using BStrView = std::u16string_view;

// Standard automation error numbers, and the component's own.
namespace errnum {
inline constexpr int32_t kReplyStatus = 1;      // a reply whose status is not "00"
inline constexpr int32_t kItemOutOfRange = 2;   // a list position beyond the end
inline constexpr int32_t kInvalidArgument = 5;  // invalid procedure call or argument
inline constexpr int32_t kOverflow = 6;
inline constexpr int32_t kSubscript = 9;        // subscript out of range
inline constexpr int32_t kTypeMismatch = 13;
inline constexpr int32_t kInvalidNull = 94;     // invalid use of Null
}  // namespace errnum

// The standard description of an automation error number ("Overflow", ...);
// empty for numbers that have none.
BStr standardDescription(int32_t number);

// An automation error: what a COM caller reads back through Err / IErrorInfo.
class AutomationError : public std::exception {
public:
    // An error with the standard description of its number and no source.
    explicit AutomationError(int32_t number);
    // An error with a description and no source.
    AutomationError(int32_t number, BStr description);
    // An error with a source and a description.
    AutomationError(int32_t number, BStr source, BStr description);

    int32_t number() const noexcept { return number_; }
    const BStr& source() const noexcept { return source_; }
    const BStr& description() const noexcept { return description_; }
    bool hasSource() const noexcept { return hasSource_; }

    // UTF-8 of the description, for logs of the caller's own.
    const char* what() const noexcept override { return what_.c_str(); }

private:
    int32_t number_;
    BStr source_;
    BStr description_;
    bool hasSource_;
    std::string what_;
};

[[noreturn]] void throwError(int32_t number);
[[noreturn]] void throwError(int32_t number, BStr description);

// 16-bit signed arithmetic that fails with error 6 instead of wrapping.
int16_t narrow16(int64_t value);
int16_t mul16(int16_t a, int16_t b);
int16_t add16(int16_t a, int16_t b);
int32_t narrow32(int64_t value);

// UTF-16 <-> UTF-8. Unpaired surrogates become U+FFFD in UTF-8; invalid UTF-8
// sequences become U+FFFD in UTF-16.
std::string toUtf8(BStrView text);
BStr fromUtf8(std::string_view text);
// Appends the UTF-8 of text to out, as toUtf8 gives it.
void appendUtf8(std::string& out, BStrView text);
// fromUtf8 of text[0..n) in a buffer the caller no longer needs: where the
// system allows, its pages go back as they are read, so that a long text and
// its UTF-16 form do not both stay whole in memory. The buffer's content is
// lost.
BStr fromUtf8Consuming(char* text, size_t n);

// Shorthand for literals in code and tests: u"..." is already a BStr literal.
inline BStr bstr(std::string_view utf8) { return fromUtf8(utf8); }

}  // namespace tarvik
