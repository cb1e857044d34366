// Basico: the shared procedures under the names COM callers and the engine
// know: the per-thread Base64 tables and the codec (base64.* does the work),
// the 14-digit date text and the pause between attempts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/automation.hpp"
#include "util/text_room.hpp"
#include "util/value.hpp"

namespace tarvik {

// Pauses the calling thread for a number of milliseconds; replaceable in tests.
using Sleeper = std::function<void(int32_t milliseconds)>;

namespace Basico {

// Fills the Base64 tables of the calling thread.
void InitBase64Tables();
// The tables of the calling thread: EncodeTable entry v (0..63), empty before
// InitBase64Tables ran on this thread; DecodeTable entry by code (0..127),
// nullopt where the entry is empty.
BStr EncodeTableEntry(int v);
std::optional<int> DecodeTableEntry(int code);

// Base64 of a text whose characters stand for bytes of the ANSI code page. A
// null value gives an empty value; anything else is taken in its text form.
Value EncodeBase64Text(const Value& plain);
BStr EncodeBase64Text(BStrView plain);
// The same characters as ASCII bytes, one per character.
std::string EncodeBase64Ascii(BStrView plain);
// The text whose bytes the Base64 text stands for; control characters are
// dropped first. Errors: 9 for a character of code 128 or more, 5 for a text of
// "=" alone, 94 for null.
Value DecodeBase64Text(const Value& scrambled);
BStr DecodeBase64Text(BStrView scrambled);
// The same for the text from position from on, decoded within text's own
// room: no second buffer of the text's size.
BStr DecodeBase64Text(BStr&& text, size_t from);
// DecodeBase64Text of the UTF-8 text's UTF-16 form, results and errors alike;
// ASCII is read as it stands, without that form being made.
BStr DecodeBase64Utf8(std::string_view utf8);
// The same for utf8 from byte from on, in a string the caller gives up: it
// is emptied whatever the outcome, and where the text is not ASCII its
// UTF-16 form takes its place and is decoded in its own room.
BStr DecodeBase64Utf8(std::string&& utf8, size_t from);
// The same, the text written into out (reserved once for the most it can
// take) rather than into a BStr of its own. After an error, what out holds
// is no text to use. utf8 is emptied either way, and keeps its room for its
// owner unless its UTF-16 form was needed.
void DecodeBase64Utf8(std::string&& utf8, size_t from, TextRoom& out);
// The text without the characters of codes 0 to 31.
BStr StripControlChars(BStrView s);

// 14-digit date text (yyyymmddhhmmss) of a date value, to the nearest second.
BStr DateToText(double date);
// The date value of a 14-digit date text; error 13 when its fields are not
// digits or make no valid date and time.
double TextToDate(BStrView text);

// The pause between attempts: seconds * 1000 milliseconds in 32-bit arithmetic;
// zero and negative pauses return at once.
void SleepSeconds(int16_t seconds, const Sleeper& sleeper);
// The real sleeper, std::this_thread::sleep_for.
Sleeper realSleeper();

}  // namespace Basico
}  // namespace tarvik
