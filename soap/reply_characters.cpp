// Checking a reply's characters before it is parsed: the parser would cut a
// text at &#0; and let other characters XML 1.0 forbids through, so a reply is
// scanned for them first, raw and as character references; replies in UTF-16
// and UTF-32 are recoded to UTF-8 on the way.
#include "soap/reply_characters.hpp"

#include <algorithm>
#include <initializer_list>

#include "util/codec_kernels.hpp"
#include "util/utf8.hpp"

namespace tarvik::soap {

bool isXmlChar(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

std::string codePoint(uint32_t c) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    // The shift starts at 20, so six digits fit; leading zeros are skipped until four digits are
    // left. 0x9 gives U+0009, 0x1F600 gives U+1F600.
    for (int shift = 20; shift >= 0; shift -= 4)
        if (s.size() || (c >> shift) || shift <= 12) s.push_back(digits[(c >> shift) & 0xF]);
    return "U+" + s;
}

namespace {

bool startsAt(std::string_view s, size_t i, std::string_view what) { return s.compare(i, what.size(), what) == 0; }

}  // namespace

// One pass from the front, so the hit returned is the earliest. until is the scanner's mode: empty
// in markup and text, where references count, otherwise the closing string of the section i stands
// in.
Forbidden findForbidden(std::string_view s, bool utf8, bool* paired) {
    std::string_view until;  // inside a comment, a CDATA section or a processing instruction: its end
    const size_t n = s.size();
    // A character XML cannot carry, written out, at i: a control, or in
    // UTF-8 U+FFFE, U+FFFF or an encoded surrogate.
    auto badAt = [&](size_t i) -> Forbidden {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 && b != 0x9 && b != 0xA && b != 0xD) return {i, b, false};
        // EF BF BE and EF BF BF differ in the last bit alone, which the mask drops for the test
        // and the result adds back to 0xFFFE.
        if (utf8 && b == 0xEF && i + 2 < n && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE)
            return {i, 0xFFFEu | (static_cast<unsigned char>(s[i + 2]) & 1u), false};
        // A second byte of A0 to BF after ED encodes D800 to DFFF: ED A0 BD gives 0xD000 | 0x800 |
        // 0x3D, which is 0xD83D.
        if (utf8 && b == 0xED && i + 2 < n && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0)
            return {i, 0xD000u | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 2]) & 0x3Fu),
                    false};
        return {};
    };
    for (size_t i = 0; i < n;) {
        if (!until.empty()) {
            // Inside a comment, a CDATA section or a processing instruction
            // only the characters count, up to its end.
            const size_t end = std::min(s.find(until, i), n);
            while (i < end) {
                i += kernels::plainXmlBytes(s.data() + i, end - i);
                if (i >= end) break;
                if (const Forbidden f = badAt(i)) return f;
                // plainXmlBytes also stops at bytes that are allowed here, such as an ampersand,
                // so one that badAt passes is stepped over by hand.
                ++i;
            }
            i = end == n ? n : end + until.size();
            until = {};
            continue;
        }
        i += kernels::plainXmlBytes(s.data() + i, n - i);
        if (i >= n) break;
        if (const Forbidden f = badAt(i)) return f;
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == '<') {
            // i moves past the whole opener before the end is looked for, so the dashes that open
            // a comment cannot also close it.
            const char after = i + 1 < n ? s[i + 1] : '\0';
            if (after != '!' && after != '?') ++i;  // a tag, the usual case
            else if (startsAt(s, i, "<!--")) until = "-->", i += 4;
            else if (startsAt(s, i, "<![CDATA[")) until = "]]>", i += 9;
            else if (startsAt(s, i, "<?")) until = "?>", i += 2;
            else ++i;
            continue;
        }
        if (b == '&' && i + 1 < n && s[i + 1] == '#') {
            // The reference at k: its value and where it ends (after its
            // ";"), or false when the "&#" starts none.
            auto reference = [&](size_t k, uint64_t& value, size_t& end) {
                size_t j = k + 2;
                const bool hex = j < n && s[j] == 'x';
                if (hex) ++j;
                value = 0;
                size_t digits = 0;
                for (; j < n; ++j, ++digits) {
                    const char c = s[j];
                    int d = -1;
                    if (c >= '0' && c <= '9') d = c - '0';
                    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
                    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
                    if (d < 0) break;
                    // Capped at 0x110000, one past the last code point, so a long run of digits
                    // cannot overflow; a capped value stays capped with more digits, and isXmlChar
                    // refuses it.
                    value = std::min<uint64_t>(value * (hex ? 16 : 10) + d, 0x110000);
                }
                // Without digits or a semicolon the scan goes on at the byte that stopped this
                // one, which may itself open a tag or be forbidden; j is at least k + 2, so i
                // still advances.
                end = j;
                if (!digits || j >= n || s[j] != ';') return false;
                end = j + 1;
                return true;
            };
            uint64_t value = 0;
            size_t end = 0;
            if (reference(i, value, end) && !isXmlChar(static_cast<uint32_t>(value))) {
                uint64_t low = 0;
                size_t lowEnd = 0;
                // A high half passes only with a low half right at its end: D83D then DE00 sets
                // paired, while D83D followed by a letter, or DE00 first, is returned as
                // forbidden.
                if (value >= 0xD800 && value <= 0xDBFF && end + 1 < n && s[end] == '&' && s[end + 1] == '#' &&
                    reference(end, low, lowEnd) && low >= 0xDC00 && low <= 0xDFFF) {
                    if (paired) *paired = true;
                    i = lowEnd;
                    continue;
                }
                return {i, static_cast<uint32_t>(value), true};
            }
            i = end;
            continue;
        }
        ++i;
    }
    return {};
}

size_t joinSurrogates(char* text, size_t n) {
    auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    size_t out = 0;
    // Joining in place works because six bytes become four, so out never passes i, and both halves
    // are read before the write. ED A0 BD ED B8 80 gives D83D and DE00, that is U+1F600, written
    // F0 9F 98 80; a half without its partner is copied as it stands.
    for (size_t i = 0; i < n;) {
        if (at(i) == 0xED && i + 5 < n && (at(i + 1) & 0xF0) == 0xA0 && at(i + 3) == 0xED &&
            (at(i + 4) & 0xF0) == 0xB0) {
            const uint32_t high = 0xD000u | ((at(i + 1) & 0x3Fu) << 6) | (at(i + 2) & 0x3Fu);
            const uint32_t low = 0xD000u | ((at(i + 4) & 0x3Fu) << 6) | (at(i + 5) & 0x3Fu);
            out += utf8::encode(utf8::fromSurrogates(high, low), text + out);
            i += 6;
        } else {
            text[out++] = text[i++];
        }
    }
    return out;
}

void joinSurrogates(std::string& text) { text.resize(joinSurrogates(text.data(), text.size())); }

bool recodeWide(std::string_view s, std::string& out, Forbidden& bad) {
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
    auto has = [&](std::initializer_list<int> bytes) {
        size_t i = 0;
        for (int b : bytes)
            if (i >= s.size() || byte(i++) != static_cast<uint32_t>(b)) return false;
        return true;
    };
    int width = 0;
    bool big = false;
    size_t skip = 0;
    // The longer patterns go first: FF FE 00 00 also begins with the two-byte mark FF FE, and 3C
    // 00 00 00 with 3C 00.
    if (has({0x00, 0x00, 0xFE, 0xFF})) width = 4, big = true, skip = 4;
    else if (has({0xFF, 0xFE, 0x00, 0x00})) width = 4, skip = 4;
    else if (has({0xFE, 0xFF})) width = 2, big = true, skip = 2;
    else if (has({0xFF, 0xFE})) width = 2, skip = 2;
    else if (has({0x3C, 0x00, 0x00, 0x00})) width = 4;
    else if (has({0x00, 0x00, 0x00, 0x3C})) width = 4, big = true;
    else if (has({0x3C, 0x00})) width = 2;
    else if (has({0x00, 0x3C})) width = 2, big = true;
    if (!width) return false;
    auto unit = [&](size_t i) {
        uint32_t v = 0;
        for (int k = 0; k < width; ++k) v |= byte(i + k) << (8 * (big ? width - 1 - k : k));
        return v;
    };
    out.clear();
    out.reserve(s.size());
    const size_t end = skip + (s.size() - skip) / width * width;
    for (size_t i = skip; i < end; i += width) {
        uint32_t c = unit(i);
        // A high surrogate with no low one after it leaves i alone, so the following unit is
        // decoded in its own right.
        if (width == 2 && utf8::isHighSurrogate(c) && i + 2 * width <= end) {
            const uint32_t low = unit(i + width);
            if (utf8::isLowSurrogate(low)) {
                c = utf8::fromSurrogates(c, low);
                i += width;
            }
        }
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            // Only the first fault is kept, with i as a byte offset into s, mark included; U+FFFD
            // takes the unit's place so that decoding can go on.
            if (!bad) bad = {i, c, false};
            c = 0xFFFD;
        }
        utf8::append(out, c);
    }
    return true;
}

}  // namespace tarvik::soap
