// UTF-8, the one home of its rules: the decoder (whole texts and texts that
// arrive in chunks), validation, cutting a text at a character's boundary,
// and the encoder. A well-formed sequence is the shortest form of a code
// point up to U+10FFFF that is no surrogate; every other byte starts none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/codec_kernels.hpp"

namespace tarvik::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// A sequence read at one place: its code point and its length in bytes;
// length 0 where the bytes there are not a well-formed sequence (a stray
// continuation byte, a lead that starts none, an overlong form, a
// surrogate, a value past U+10FFFF, or one cut short by the end).
struct Sequence {
    char32_t codePoint;
    size_t length;
};

inline bool isContinuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// The sequence at p[0..n), n > 0.
inline Sequence decode(const char* p, size_t n) noexcept {
    const auto b = [p](size_t k) { return static_cast<unsigned char>(p[k]); };
    const unsigned char lead = b(0);
    if (lead < 0x80) return {lead, 1};
    size_t len;
    char32_t cp;
    char32_t least;
    if (lead >= 0xC2 && lead <= 0xDF) len = 2, cp = lead & 0x1F, least = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF) len = 3, cp = lead & 0x0F, least = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4) len = 4, cp = lead & 0x07, least = 0x10000;
    else return {0, 0};
    if (n < len) return {0, 0};
    for (size_t k = 1; k < len; ++k) {
        if (!isContinuation(b(k))) return {0, 0};
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, len};
}

inline Sequence decode(std::string_view s, size_t at) noexcept { return decode(s.data() + at, s.size() - at); }

// The length of the well-formed sequence at s[at], or 0.
inline size_t sequenceLength(std::string_view s, size_t at) noexcept { return decode(s, at).length; }

// The bytes a lead byte announces, 1 for a byte that starts no longer
// sequence: what a chunked reader waits for before it decides.
inline size_t announcedLength(unsigned char lead) noexcept {
    return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 1;
}

// Whether every byte is ASCII, which is UTF-8 too.
bool isAscii(std::string_view s) noexcept;

// The length of the leading part of s that is well-formed UTF-8.
size_t validPrefix(std::string_view s) noexcept;
inline bool isValid(std::string_view s) noexcept { return validPrefix(s) == s.size(); }

// The length of the longest head of s, at most max bytes, that does not end
// inside a sequence: from max back over continuation bytes (all of s when
// it is no longer than max).
inline size_t cutPoint(std::string_view s, size_t max) noexcept {
    if (s.size() <= max) return s.size();
    size_t end = max;
    while (end > 0 && isContinuation(static_cast<unsigned char>(s[end]))) --end;
    return end;
}
inline std::string_view cut(std::string_view s, size_t max) noexcept { return s.substr(0, cutPoint(s, max)); }

// Writes the UTF-8 of cp (at most U+10FFFF) at out; returns its length, 1 to 4.
inline size_t encode(char32_t cp, char* out) noexcept {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

inline void append(std::string& out, char32_t cp) {
    char buf[4];
    out.append(buf, encode(cp, buf));
}

// The code point of a UTF-16 surrogate pair.
inline char32_t fromSurrogates(char32_t high, char32_t low) noexcept {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}
inline bool isHighSurrogate(char32_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
inline bool isLowSurrogate(char32_t c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }

// Writes cp as UTF-16 at out, one unit or a pair; returns the units written.
inline size_t toUtf16(char32_t cp, char16_t* out) noexcept {
    if (cp < 0x10000) {
        out[0] = static_cast<char16_t>(cp);
        return 1;
    }
    cp -= 0x10000;
    out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    return 2;
}

// Writes the character of the UTF-16 text p[0..n) at p[i] as UTF-8 at out,
// a surrogate pair as one code point and a lone surrogate as U+FFFD; moves
// i past it and returns the bytes written, 1 to 4.
inline size_t encodeUtf16At(const char16_t* p, size_t n, size_t& i, char* out) noexcept {
    char32_t cp = p[i++];
    if (isHighSurrogate(cp) && i < n && isLowSurrogate(p[i])) cp = fromSurrogates(cp, p[i++]);
    else if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacement;
    return encode(cp, out);
}

// Appends the UTF-8 of the UTF-16 text p[0..n) to out, each character as
// encodeUtf16At writes it, through a buffer appended whole (a long text is
// neither zero-filled first nor grown a character at a time): runs of ASCII
// a vector block at a time, the rest a character at a time. With xmlPlain
// the runs stop at & < > " ' and CR too; every ASCII character outside a run
// goes through ascii(c, to), which writes at most 16 bytes at to and returns
// how many.
template <class Ascii>
void appendFromUtf16(std::string& out, const char16_t* p, size_t n, bool xmlPlain, Ascii&& ascii) {
    constexpr size_t kChunk = 4096;
    char buf[kChunk + 16];
    out.reserve(out.size() + n);  // exact for ASCII
    size_t i = 0;
    while (i < n) {
        size_t nb = 0;
        while (i < n && nb < kChunk) {
            const size_t room = kChunk - nb < n - i ? kChunk - nb : n - i;
            const size_t run = kernels::narrowAscii(p + i, room, buf + nb, xmlPlain);
            nb += run;
            i += run;
            for (const size_t stop = n - i < 16 ? n : i + 16; i < stop && nb < kChunk;)
                nb += p[i] < 0x80 ? ascii(p[i++], buf + nb) : encodeUtf16At(p, n, i, buf + nb);
        }
        out.append(buf, nb);
    }
}

// Reads p[0..n) a character at a time, calling emit(code point): U+FFFD for
// each byte that starts no well-formed sequence, which then counts as one
// byte. Unless last, it stops before a sequence the end may have cut short;
// returns the bytes it took.
template <class Emit>
size_t decodeChunk(const char* p, size_t n, bool last, Emit&& emit) {
    size_t i = 0;
    while (i < n) {
        const auto lead = static_cast<unsigned char>(p[i]);
        if (lead < 0x80) {
            emit(char32_t{lead});
            ++i;
            continue;
        }
        const Sequence s = decode(p + i, n - i);
        if (s.length != 0) {
            emit(s.codePoint);
            i += s.length;
        } else if (!last && announcedLength(lead) > n - i) {
            break;
        } else {
            emit(kReplacement);
            ++i;
        }
    }
    return i;
}

// The decoder of a text that arrives in chunks: the characters come out as
// they would from the whole text, a sequence split across chunks included.
class Decoder {
public:
    // The characters of the chunk, after those held from the last one; a
    // sequence the chunk's end may have cut short is held for the next.
    template <class Emit>
    void feed(std::string_view chunk, Emit&& emit) {
        size_t i = 0;
        if (held_ > 0) {
            // The held bytes with enough of this chunk to decide on them.
            char joined[8];
            const size_t take = chunk.size() < 4 ? chunk.size() : 4;
            for (size_t k = 0; k < held_; ++k) joined[k] = held_bytes_[k];
            for (size_t k = 0; k < take; ++k) joined[held_ + k] = chunk[k];
            const size_t m = held_ + take;
            const size_t used = decodeChunk(joined, m, false, emit);
            if (take == chunk.size()) {
                hold(joined + used, m - used);
                return;
            }
            i = used - held_;
            held_ = 0;
        }
        const size_t used = decodeChunk(chunk.data() + i, chunk.size() - i, false, emit);
        hold(chunk.data() + i + used, chunk.size() - i - used);
    }
    // The end of the text: what is held comes out, as U+FFFD where it is cut short.
    template <class Emit>
    void finish(Emit&& emit) {
        const size_t n = held_;
        held_ = 0;
        char bytes[4];
        for (size_t k = 0; k < n; ++k) bytes[k] = held_bytes_[k];
        decodeChunk(bytes, n, true, emit);
    }
    // Whether bytes are held, waiting for the rest of their sequence.
    bool holding() const noexcept { return held_ > 0; }

private:
    // n is below 4: the bytes of a sequence short of its end.
    void hold(const char* p, size_t n) noexcept {
        held_ = n < sizeof held_bytes_ ? n : sizeof held_bytes_;
        for (size_t k = 0; k < held_; ++k) held_bytes_[k] = p[k];
    }

    char held_bytes_[4] = {};
    size_t held_ = 0;
};

}  // namespace tarvik::utf8
