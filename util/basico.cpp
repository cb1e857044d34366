#include "util/basico.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "util/ansi.hpp"
#include "util/codec_kernels.hpp"
#include "util/huge_pages.hpp"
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

// What the decoder reads for each character below U+0100 under one code page
// and the thread's DecodeTable: the value, or -1 for a code of 128 or more.
// Built once per thread and code page, and again after the tables are filled.
struct DecodeLookup {
    const AnsiCodePage* page;
    uint32_t generation;
    const uint8_t* decode;
    int8_t direct[256];
    bool alphabetSame;  // the alphabet's characters have their standard values
};

thread_local constinit DecodeLookup t_lookup{};

const DecodeLookup& decodeLookup(const AnsiCodePage& cp) {
    DecodeLookup& l = t_lookup;
    const Tables& t = tables();
    const uint32_t generation = ansiCodePageGeneration();
    if (l.page == &cp && l.generation == generation) return l;
    l.generation = generation;
    l.decode = t.decode;
    for (int c = 0; c < 256; ++c) {
        const uint8_t code = cp.toByte(static_cast<char16_t>(c));
        l.direct[c] = code >= 128 ? int8_t{-1} : valueOf(t.decode[code]);
    }
    l.alphabetSame = true;
    for (int v = 0; v < kAlphabetSize; ++v)
        if (l.direct[kAlphabet[v]] != v) l.alphabetSame = false;
    l.page = &cp;
    return l;
}

// The codec's working buffers: small enough for the first-level cache.
constexpr size_t kChunkBytes = 3 * 1024;

// A result of at most `most` units, written by body(room), where room(m)
// gives the place of the next m units. Where the library allows it, they are
// written once, straight into the result, which is never filled first;
// otherwise the result grows by each piece just before it is written.
template <typename Str, typename Body>
Str writeResult(size_t most, Body&& body) {
    using Unit = typename Str::value_type;
    Str out;
#if defined(__cpp_lib_string_resize_and_overwrite)
    // The operation must not throw: a failure is carried out of it.
    std::exception_ptr failure;
    out.resize_and_overwrite(most, [&](Unit* data, size_t) -> size_t {
        adviseHugePages(data, most * sizeof(Unit));
        size_t at = 0;
        try {
            body([&](size_t m) {
                Unit* r = data + at;
                at += m;
                return r;
            });
        } catch (...) {
            failure = std::current_exception();
            return 0;
        }
        return at;
    });
    if (failure) std::rethrow_exception(failure);
#else
    out.reserve(most);
    adviseHugePages(out.data(), most * sizeof(Unit));
    body([&](size_t m) {
        const size_t at = out.size();
        out.resize(at + m);
        return out.data() + at;
    });
#endif
    return out;
}

// The encoder, into UTF-16 text or into ASCII bytes, one per character.
template <typename Str>
Str encodeInto(BStrView plain) {
    using Out = typename Str::value_type;
    const size_t n = plain.size();
    if (n == 0) return {};
    const char16_t* enc = tables().encode;
    const AnsiCodePage& cp = ansiCodePage();
    return writeResult<Str>((n + 2) / 3 * 4, [&](auto&& room) {
        // Through the code page a chunk at a time, into a buffer that stays
        // in the first-level cache, then through the alphabet into the result.
        const char16_t* p = plain.data();
        const size_t full = n - n % 3;
        uint8_t bytes[kChunkBytes];
        for (size_t i = 0; i < full;) {
            const size_t m = std::min(kChunkBytes, full - i);
            cp.toBytes(p + i, m, bytes);
            if constexpr (sizeof(Out) == 1)
                kernels::encodeGroupsAscii(bytes, m, room(m / 3 * 4));
            else
                kernels::encodeGroups(bytes, m, room(m / 3 * 4));
            i += m;
        }
        if (full < n) {
            const uint32_t c1 = cp.toByte(p[full]);
            Out* last = room(4);
            last[0] = static_cast<Out>(enc[c1 >> 2]);
            if (n % 3 == 2) {
                const uint32_t c2 = cp.toByte(p[full + 1]);
                last[1] = static_cast<Out>(enc[((c1 << 4) & 48) | (c2 >> 4)]);
                last[2] = static_cast<Out>(enc[(c2 << 2) & 60]);
                last[3] = '=';
            } else {
                last[1] = static_cast<Out>(enc[(c1 << 4) & 48]);
                last[2] = '=';
                last[3] = '=';
            }
        }
    });
}

}  // namespace

void InitBase64Tables() {
    t_lookup.page = nullptr;
    Tables& t = t_tables;
    for (int v = 0; v < kAlphabetSize; ++v) t.encode[v] = kAlphabet[v];
    for (int v = 0; v < kAlphabetSize; ++v)
        t.decode[ansiCodePage().toByte(t.encode[v]) & 0x7F] = static_cast<uint8_t>(v + 1);
    t.filled = true;
}

BStr EncodeTableEntry(int v) {
    if (v < 0 || v >= kAlphabetSize) throwError(errnum::kSubscript);
    const char16_t c = t_tables.encode[v];
    return c ? BStr(1, c) : BStr();
}

std::optional<int> DecodeTableEntry(int code) {
    if (code < 0 || code >= 128) throwError(errnum::kSubscript);
    const int d = t_tables.decode[code];
    if (d == 0) return std::nullopt;
    return d - 1;
}

BStr EncodeBase64Text(BStrView plain) { return encodeInto<BStr>(plain); }

std::string EncodeBase64Ascii(BStrView plain) { return encodeInto<std::string>(plain); }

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

namespace {

// The decoder's reading of its input: UTF-16 units, or bytes that are ASCII
// characters. A byte from 0x80 starts a UTF-8 sequence; the byte reading
// gives up on it with NotAscii, and the input goes the UTF-16 way instead.
struct NotAscii {};

inline size_t alphabetRun(const char16_t* in, size_t n, uint8_t* out) {
    return kernels::decodeAlphabetRun(in, n, out);
}
inline size_t alphabetRun(const unsigned char* in, size_t n, uint8_t* out) {
    return kernels::decodeAlphabetRunAscii(reinterpret_cast<const char*>(in), n, out);
}

// The decoder. It hands write(bytes, count) each chunk of decoded bytes, to
// turn into characters where the result is kept.
template <typename Char, typename Write>
void decodeInto(const Char* p, size_t size, Write&& write) {
    constexpr bool bytesIn = sizeof(Char) == 1;
    // The text ends at its last character that is neither a control character
    // nor "="; the control characters are dropped wherever they stand, and the
    // "=" after that character are the trailing pads.
    size_t end = size;
    while (end > 0 && (isDropped(p[end - 1]) || p[end - 1] == u'=')) --end;
    if (end == 0) {
        // Nothing but control characters gives the empty text; "=" alone has
        // no last character to stop at.
        for (size_t i = 0; i < size; ++i)
            if (!isDropped(p[i])) throwError(errnum::kInvalidArgument);
        return;
    }

    const AnsiCodePage& cp = ansiCodePage();
    const DecodeLookup& look = decodeLookup(cp);
    const bool vector = look.alphabetSame && kernels::vectorised();
    // A character of code 128 or more fails; one below it outside the
    // alphabet counts as 0.
    auto value = [&](char16_t c) -> uint32_t {
        int8_t d;
        if (c < 256) {
            if (bytesIn && c >= 0x80) throw NotAscii{};
            d = look.direct[c];
        } else {
            const uint8_t code = cp.toByte(c);
            d = code >= 128 ? int8_t{-1} : valueOf(look.decode[code]);
        }
        if (d < 0) throwError(errnum::kSubscript);
        return static_cast<uint32_t>(d);
    };

    uint8_t bytes[kChunkBytes + 16];
    size_t nb = 0;
    auto flush = [&] {
        write(bytes, nb);
        nb = 0;
    };
    // The four characters are looked up in their order, so that the first
    // one that fails is the one that raises.
    auto emit3 = [&](char16_t c1, char16_t c2, char16_t c3, char16_t c4) {
        const uint32_t d1 = value(c1), d2 = value(c2), d3 = value(c3), d4 = value(c4);
        bytes[nb] = static_cast<uint8_t>((d1 << 2) | (d2 >> 4));
        bytes[nb + 1] = static_cast<uint8_t>(((d2 << 4) & 0xF0) | (d3 >> 2));
        bytes[nb + 2] = static_cast<uint8_t>(((d3 << 6) & 0xC0) | d4);
        nb += 3;
        if (nb >= kChunkBytes) flush();
    };

    // Groups of four characters, counted without the control characters. A
    // run of the alphabet alone that starts a group goes through the vector
    // kernel; a block it turns down is taken by the general loop.
    char16_t group[4];
    int k = 0;
    size_t i = 0;
    size_t generalUntil = 0;
    while (i < end) {
        if (k == 0) {
            if (vector && i >= generalUntil && end - i >= 16) {
                if (nb + 16 > kChunkBytes) flush();
                const size_t want = std::min(end - i, (kChunkBytes - nb) / 12 * 16) / 16 * 16;
                const size_t used = alphabetRun(p + i, want, bytes + nb);
                nb += used / 16 * 12;
                i += used;
                if (used == want) continue;
                generalUntil = i + 16;  // the block at i holds something else
            }
            if (end - i >= 4 && !isDropped(p[i]) && !isDropped(p[i + 1]) && !isDropped(p[i + 2]) &&
                !isDropped(p[i + 3])) {
                emit3(p[i], p[i + 1], p[i + 2], p[i + 3]);
                i += 4;
                continue;
            }
        }
        const char16_t c = p[i++];
        if (isDropped(c)) continue;
        group[k++] = c;
        if (k == 4) {
            emit3(group[0], group[1], group[2], group[3]);
            k = 0;
        }
    }
    // Two or three characters left give one or two bytes; a single one is
    // ignored, not even looked up. (A lone byte from 0x80 there stands for
    // one U+FFFD, as ignored; it still goes the UTF-16 way, like every
    // byte that is not ASCII.)
    if (bytesIn && k == 1 && group[0] >= 0x80) throw NotAscii{};
    if (k >= 2) {
        const uint32_t d1 = value(group[0]), d2 = value(group[1]);
        bytes[nb++] = static_cast<uint8_t>((d1 << 2) | (d2 >> 4));
        if (k == 3) {
            const uint32_t d3 = value(group[2]);
            bytes[nb++] = static_cast<uint8_t>(((d2 << 4) & 0xF0) | (d3 >> 2));
        }
    }
    flush();
}

// The result as UTF-16 text of its own: at most three characters for every
// four read, and two for a leftover.
template <typename Char>
BStr decodeToText(const Char* p, size_t n) {
    const AnsiCodePage& cp = ansiCodePage();
    return writeResult<BStr>(n / 4 * 3 + 2, [&](auto&& room) {
        decodeInto(p, n, [&](const uint8_t* bytes, size_t count) {
            cp.toChars(bytes, count, room(count));
        });
    });
}

}  // namespace

BStr DecodeBase64Text(BStrView scrambled) { return decodeToText(scrambled.data(), scrambled.size()); }

BStr DecodeBase64Text(BStr&& text, size_t from) {
    // Three characters come out of every four read, so the result is written
    // behind the reading, over characters already read.
    if (from > text.size()) from = text.size();
    const AnsiCodePage& cp = ansiCodePage();
    size_t at = 0;
    decodeInto(text.data() + from, text.size() - from, [&](const uint8_t* bytes, size_t n) {
        cp.toChars(bytes, n, text.data() + at);
        at += n;
    });
    text.resize(at);
    return std::move(text);
}

BStr DecodeBase64Utf8(std::string_view utf8) {
    // ASCII is read as it stands, each byte a character; anything else as
    // the UTF-16 text it stands for.
    try {
        return decodeToText(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size());
    } catch (const NotAscii&) {
        return DecodeBase64Text(fromUtf8(utf8), 0);
    }
}

BStr DecodeBase64Utf8(std::string&& utf8, size_t from) {
    // The string is given up whatever the outcome.
    struct Release {
        std::string& s;
        ~Release() { std::string().swap(s); }
    } release{utf8};
    if (from > utf8.size()) from = utf8.size();
    try {
        return decodeToText(reinterpret_cast<const unsigned char*>(utf8.data()) + from, utf8.size() - from);
    } catch (const NotAscii&) {
    }
    // The UTF-16 text takes the place of the bytes, and the result that of
    // the UTF-16 text.
    BStr wide = fromUtf8Consuming(utf8.data() + from, utf8.size() - from);
    std::string().swap(utf8);
    return DecodeBase64Text(std::move(wide), 0);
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
        if (at >= text.size()) throwError(errnum::kTypeMismatch);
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
