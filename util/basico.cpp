/*
 * Hands the Base64 procedures on to base64::, with forms for Value that first settle which text to
 * take, and adds range checks to the two table lookups. Dates go through DateParts in both
 * directions between a date value and its 14 digits. A pause in seconds is turned into
 * milliseconds for whichever sleeper the caller passes in.
 */
#include "util/basico.hpp"

#include <chrono>
#include <thread>

#include "util/base64.hpp"
#include "util/oadate.hpp"

namespace tarvik {
namespace Basico {

void InitBase64Tables() { base64::fillTables(); }

BStr EncodeTableEntry(int v) {
    if (v < 0 || v >= 64) throwError(errnum::kSubscript);
    const char16_t c = base64::tableCharacter(v);
    // A zero character marks a table entry not filled yet, so it becomes an empty text instead of
    // a text holding one NUL.
    return c ? BStr(1, c) : BStr();
}

std::optional<int> DecodeTableEntry(int code) {
    if (code < 0 || code >= 128) throwError(errnum::kSubscript);
    const int d = base64::tableValue(code);
    if (d < 0) return std::nullopt;
    return d;
}

BStr EncodeBase64Text(BStrView plain) { return base64::encode(plain); }

std::string EncodeBase64Ascii(BStrView plain) { return base64::encodeAscii(plain); }

Value EncodeBase64Text(const Value& plain) {
    // Null is answered here, before toText is reached; DecodeBase64Text has no such test and lets
    // null fail.
    if (plain.isNull()) return Value();
    if (plain.isText()) return Value(EncodeBase64Text(BStrView(plain.text())));
    return Value(EncodeBase64Text(BStrView(plain.toText())));
}

BStr StripControlChars(BStrView s) {
    BStr out;
    out.reserve(s.size());
    for (char16_t c : s)
        if (c >= 32) out.push_back(c);
    return out;
}

BStr DecodeBase64Text(BStrView scrambled) { return base64::decode(scrambled); }

BStr DecodeBase64Text(BStr&& text, size_t from) { return base64::decode(std::move(text), from); }

BStr DecodeBase64Utf8(std::string_view utf8) { return base64::decodeUtf8(utf8); }

BStr DecodeBase64Utf8(std::string&& utf8, size_t from) { return base64::decodeUtf8(std::move(utf8), from); }

void DecodeBase64Utf8(std::string&& utf8, size_t from, TextRoom& out) {
    base64::decodeUtf8(std::move(utf8), from, out);
}

Value DecodeBase64Text(const Value& scrambled) {
    if (scrambled.isText()) return Value(DecodeBase64Text(BStrView(scrambled.text())));
    return Value(DecodeBase64Text(BStrView(scrambled.toText())));  // null fails with 94
}

BStr DateToText(double date) {
    const DateParts p = toDateParts(date);
    char16_t buf[14];
    // Digits are written from the last one back, which pads with zeros: put(4, 7, 2) writes "07"
    // at positions 4 and 5. A value wider than its field would lose its leading digits.
    auto put = [&buf](int at, int value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            buf[at + i] = static_cast<char16_t>(u'0' + value % 10);
            value /= 10;
        }
    };
    put(0, p.year, 4);
    put(4, p.month, 2);
    put(6, p.day, 2);
    put(8, p.hour, 2);
    put(10, p.minute, 2);
    put(12, p.second, 2);
    return BStr(buf, 14);
}

double TextToDate(BStrView text) {
    // Fields at fixed positions; a field cut short by the end holds what is
    // there, one wholly beyond it is empty and fails.
    auto field = [text](size_t at, size_t width) -> int {
        if (at >= text.size()) throwError(errnum::kTypeMismatch);
        // A 13-character text such as "2024010203045" still passes: the last field starts at 12,
        // ends at 13 and gives second 5.
        const size_t end = at + width < text.size() ? at + width : text.size();
        int v = 0;
        for (size_t i = at; i < end; ++i) {
            const char16_t c = text[i];
            if (c < u'0' || c > u'9') throwError(errnum::kTypeMismatch);
            v = v * 10 + (c - u'0');
        }
        return v;
    };
    DateParts p;
    p.year = field(0, 4);
    p.month = field(4, 2);
    p.day = field(6, 2);
    p.hour = field(8, 2);
    p.minute = field(10, 2);
    p.second = field(12, 2);
    return fromDateParts(p);
}

void SleepSeconds(int16_t seconds, const Sleeper& sleeper) {
    // The longest pause, 32767 seconds, makes 32767000 milliseconds, which 32 bits hold.
    const int32_t milliseconds = int32_t{seconds} * 1000;
    if (milliseconds > 0 && sleeper) sleeper(milliseconds);
}

Sleeper realSleeper() {
    return [](int32_t milliseconds) {
        if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    };
}

}  // namespace Basico
}  // namespace tarvik
