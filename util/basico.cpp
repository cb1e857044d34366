#include "util/basico.hpp"

#include <chrono>
#include <thread>

#include "util/ansi.hpp"
#include "util/oadate.hpp"

namespace tarvik {
namespace Basico {
namespace {

constexpr char16_t kAlphabet[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kAlphabetSize = 64;

// The Base64 tables of one thread, zero-initialised so that a thread's copy
// needs no constructor. An empty EncodeTable entry is 0; a DecodeTable entry
// holds its value plus one, 0 when empty.
struct Tables {
    char16_t encode[kAlphabetSize];
    uint8_t decode[128];
    bool filled;
};

thread_local constinit Tables t_tables{};

// The tables of the calling thread, filled when nothing on this thread has
// filled them yet, so the codec never works from empty tables.
const Tables& tables() {
    Tables& t = t_tables;
    if (!t.filled) InitBase64Tables();
    return t;
}

// The value of a DecodeTable entry for the decoder: an empty entry counts as 0.
inline int8_t valueOf(uint8_t entry) { return entry == 0 ? int8_t{0} : static_cast<int8_t>(entry - 1); }

// The characters the decoder drops: the control codes 0 to 31. Every other
// character stays, U+8000 and up included: its code is that of the ANSI code
// page, a single byte, so it never reads as a negative number.
inline bool isDropped(char16_t c) { return c < 32; }

}  // namespace

void InitBase64Tables() {
    Tables& t = t_tables;
    for (int v = 0; v < kAlphabetSize; ++v) t.encode[v] = kAlphabet[v];
    for (int v = 0; v < kAlphabetSize; ++v)
        t.decode[ansiCodePage().toByte(t.encode[v]) & 0x7F] = static_cast<uint8_t>(v + 1);
    t.filled = true;
}

BStr EncodeTableEntry(int v) {
    if (v < 0 || v >= kAlphabetSize) raise(errnum::kSubscript);
    const char16_t c = t_tables.encode[v];
    return c ? BStr(1, c) : BStr();
}

std::optional<int> DecodeTableEntry(int code) {
    if (code < 0 || code >= 128) raise(errnum::kSubscript);
    const int d = t_tables.decode[code];
    if (d == 0) return std::nullopt;
    return d - 1;
}

BStr EncodeBase64Text(BStrView plain) {
    const size_t n = plain.size();
    if (n == 0) return {};
    const Tables& t = tables();
    const char16_t* enc = t.encode;
    const AnsiCodePage& cp = ansiCodePage();
    BStr out;
    out.resize((n + 2) / 3 * 4);
    char16_t* o = out.data();
    const char16_t* p = plain.data();
    const size_t full = n - n % 3;
    for (size_t i = 0; i < full; i += 3) {
        const uint32_t c1 = cp.toByte(p[i]), c2 = cp.toByte(p[i + 1]), c3 = cp.toByte(p[i + 2]);
        *o++ = enc[c1 >> 2];
        *o++ = enc[((c1 << 4) & 48) | (c2 >> 4)];
        *o++ = enc[((c2 << 2) & 60) | (c3 >> 6)];
        *o++ = enc[c3 & 63];
    }
    if (full < n) {
        const uint32_t c1 = cp.toByte(p[full]);
        *o++ = enc[c1 >> 2];
        if (n % 3 == 2) {
            const uint32_t c2 = cp.toByte(p[full + 1]);
            *o++ = enc[((c1 << 4) & 48) | (c2 >> 4)];
            *o++ = enc[(c2 << 2) & 60];
            *o++ = u'=';
        } else {
            *o++ = enc[(c1 << 4) & 48];
            *o++ = u'=';
            *o++ = u'=';
        }
    }
    return out;
}

Value EncodeBase64Text(const Value& plain) {
    if (plain.isNull()) return Value();
    if (plain.isText()) return Value(EncodeBase64Text(BStrView(plain.text())));
    return Value(EncodeBase64Text(BStrView(plain.toText())));
}

BStr StripControlChars(BStrView s) {
    BStr out;
    out.reserve(s.size());
    for (char16_t c : s)
        if (!isDropped(c)) out.push_back(c);
    return out;
}

BStr DecodeBase64Text(BStrView scrambled) {
    // Without control characters the text is decoded in place; otherwise from
    // a filtered copy.
    BStr stripped;
    BStrView t = scrambled;
    for (char16_t c : scrambled) {
        if (isDropped(c)) {
            stripped = StripControlChars(scrambled);
            t = stripped;
            break;
        }
    }
    if (t.empty()) return {};
    size_t n = t.size();
    while (n > 0 && t[n - 1] == u'=') --n;
    if (n == 0) raise(errnum::kInvalidArgument);

    const uint8_t* dec = tables().decode;
    const AnsiCodePage& cp = ansiCodePage();
    // A character of code 128 or more fails; one below it outside the alphabet
    // counts as 0. Characters below U+0100 go through a direct table built
    // once per call (-1: fails).
    int8_t direct[256];
    for (int c = 0; c < 256; ++c) {
        const uint8_t code = cp.toByte(static_cast<char16_t>(c));
        direct[c] = code >= 128 ? int8_t{-1} : valueOf(dec[code]);
    }
    auto value = [&](char16_t c) -> uint32_t {
        int8_t d;
        if (c < 256) {
            d = direct[c];
        } else {
            const uint8_t code = cp.toByte(c);
            d = code >= 128 ? int8_t{-1} : valueOf(dec[code]);
        }
        if (d < 0) raise(errnum::kSubscript);
        return static_cast<uint32_t>(d);
    };

    const size_t full = n - n % 4;
    BStr out;
    out.resize(full / 4 * 3 + (n % 4 == 3 ? 2 : n % 4 == 2 ? 1 : 0));
    char16_t* o = out.data();
    const char16_t* p = t.data();
    for (size_t i = 0; i < full; i += 4) {
        const uint32_t d1 = value(p[i]), d2 = value(p[i + 1]), d3 = value(p[i + 2]),
                       d4 = value(p[i + 3]);
        *o++ = cp.toChar(static_cast<uint8_t>((d1 << 2) | (d2 >> 4)));
        *o++ = cp.toChar(static_cast<uint8_t>(((d2 << 4) & 0xF0) | (d3 >> 2)));
        *o++ = cp.toChar(static_cast<uint8_t>(((d3 << 6) & 0xC0) | d4));
    }
    if (n - full >= 2) {
        const uint32_t d1 = value(p[full]), d2 = value(p[full + 1]);
        *o++ = cp.toChar(static_cast<uint8_t>((d1 << 2) | (d2 >> 4)));
        if (n % 4 == 3) {
            const uint32_t d3 = value(p[full + 2]);
            *o++ = cp.toChar(static_cast<uint8_t>(((d2 << 4) & 0xF0) | (d3 >> 2)));
        }
    }
    return out;
}

Value DecodeBase64Text(const Value& scrambled) {
    if (scrambled.isText()) return Value(DecodeBase64Text(BStrView(scrambled.text())));
    return Value(DecodeBase64Text(BStrView(scrambled.toText())));  // null fails with 94
}

BStr DateToText(double date) {
    const DateParts p = toDateParts(date);
    char16_t buf[14];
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
        if (at >= text.size()) raise(errnum::kTypeMismatch);
        const size_t end = at + width < text.size() ? at + width : text.size();
        int v = 0;
        for (size_t i = at; i < end; ++i) {
            const char16_t c = text[i];
            if (c < u'0' || c > u'9') raise(errnum::kTypeMismatch);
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
