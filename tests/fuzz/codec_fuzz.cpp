// The Base64 codec against a plain reference written from the algorithm, step
// by step, with none of the codec's shortcuts (vector kernels, runs of clean
// Base64, one-to-one stretches of the code page): the same text must give the
// same result or the same error number, with the vector code on or off, under
// Windows-1252, a page whose upper half lies outside Latin-1, or a page with
// entries of the fuzzer's choosing (several bytes for one character
// included). The text is encoded, decoded, and decoded again after encoding;
// the byte entry points must match the text ones on the same input.
//
// Input: byte 0 picks the form (bit 0: UTF-16 units, else one character per
// byte; bit 1: a line break every few characters, (byte >> 5) + 1 of them;
// bit 2: plain loops; bits 3-4: the page; without bit 1, bits 5-6 keep the
// kernels to 256 bits (1) or 128 (2)). The custom page then takes 12 bytes:
// four entries of (byte, character low, character high). The rest is the text.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tests/fuzz/fuzz_support.hpp"
#include "util/ansi.hpp"
#include "util/basico.hpp"
#include "util/codec_kernels.hpp"

using namespace tarvik;

namespace {

constexpr char16_t kAlphabet[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using Page = std::array<char16_t, 256>;

// The reference's view of a page: a character's code is the lowest byte that
// stands for it, "?" when none does.
struct RefPage {
    Page chars;
    std::vector<uint8_t> codeOf = std::vector<uint8_t>(65536, '?');
    explicit RefPage(const Page& p) : chars(p) {
        for (int b = 255; b >= 0; --b) codeOf[p[static_cast<size_t>(b)]] = static_cast<uint8_t>(b);
    }
    int code(char16_t c) const { return codeOf[c]; }
    char16_t character(int code) const { return chars[static_cast<size_t>(code & 255)]; }
};

BStr refStrip(BStrView s) {
    BStr out;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] >= 32) out += s[i];
    return out;
}

BStr refEncode(const RefPage& page, BStrView s) {
    BStr out;
    const size_t L = s.size();
    const size_t full = L / 3 * 3;
    for (size_t i = 0; i < full; i += 3) {
        const int c1 = page.code(s[i]), c2 = page.code(s[i + 1]), c3 = page.code(s[i + 2]);
        out += kAlphabet[(c1 / 4) & 63];
        out += kAlphabet[((c1 * 16) & 48) + ((c2 / 16) & 15)];
        out += kAlphabet[((c2 * 4) & 60) + ((c3 / 64) & 3)];
        out += kAlphabet[c3 & 63];
    }
    if (full < L) {
        const int c1 = page.code(s[full]);
        out += kAlphabet[(c1 / 4) & 63];
        if (L % 3 == 2) {
            const int c2 = page.code(s[full + 1]);
            out += kAlphabet[((c1 * 16) & 48) + ((c2 / 16) & 15)];
            out += kAlphabet[(c2 * 4) & 60];
            out += u'=';
        } else {
            out += kAlphabet[(c1 * 16) & 48];
            out += u"==";
        }
    }
    return out;
}

// A decoded text, or the number of the error decoding fails with.
using Outcome = std::variant<BStr, int32_t>;

Outcome refDecode(const RefPage& page, BStrView scrambled) {
    // The DecodeTable as a thread's first filling under this page leaves it.
    std::array<int, 128> table;
    table.fill(-1);
    for (int v = 0; v < 64; ++v) table[static_cast<size_t>(page.code(kAlphabet[v]) & 0x7F)] = v;

    const BStr t = refStrip(scrambled);
    if (t.empty()) return BStr();
    size_t n = t.size();
    while (n > 0 && t[n - 1] == u'=') --n;
    if (n == 0) return errnum::kInvalidArgument;
    // d for character i (1-based): the entry, 0 when empty; nothing for a code of 128 or more.
    auto lookup = [&](size_t i) -> std::optional<int> {
        const int code = page.code(t[i - 1]);
        if (code >= 128) return std::nullopt;
        return table[static_cast<size_t>(code)] < 0 ? 0 : table[static_cast<size_t>(code)];
    };
    BStr out;
    const size_t full = n / 4 * 4;
    size_t i = 1;
    for (; i <= full; i += 4) {
        const auto d1 = lookup(i), d2 = lookup(i + 1), d3 = lookup(i + 2), d4 = lookup(i + 3);
        if (!d1 || !d2 || !d3 || !d4) return errnum::kSubscript;
        out += page.character(((*d1 * 4) & 255) + ((*d2 / 16) & 3));
        out += page.character(((*d2 * 16) & 255) + ((*d3 / 4) & 15));
        out += page.character(((*d3 * 64) & 255) + (*d4 & 63));
    }
    if (i < n) {
        const auto d1 = lookup(i), d2 = lookup(i + 1);
        if (!d1 || !d2) return errnum::kSubscript;
        out += page.character(((*d1 * 4) & 255) + ((*d2 / 16) & 3));
        if (n % 4 == 3) {
            const auto d3 = lookup(i + 2);
            if (!d3) return errnum::kSubscript;
            out += page.character(((*d2 * 16) & 255) + ((*d3 / 4) & 15));
        }
    }
    return out;
}

Outcome decode(BStrView s) {
    try {
        return Basico::DecodeBase64Text(s);
    } catch (const AutomationError& e) {
        return e.number();
    }
}

std::string describe(const Outcome& o) {
    if (const BStr* s = std::get_if<BStr>(&o)) return "\"" + fuzz::shown(*s) + "\"";
    return "error " + std::to_string(std::get<int32_t>(o));
}

Page pageOf(const AnsiCodePage& cp) {
    Page p;
    for (int b = 0; b < 256; ++b) p[static_cast<size_t>(b)] = cp.toChar(static_cast<uint8_t>(b));
    return p;
}

// The byte entry points against the text ones: the Base64 as ASCII bytes,
// and bytes (UTF-8 or not) decoded as their UTF-16 form.
void compareBytes(const BStr& text, const BStr& encoded, const std::string& bytes) {
    const std::string ascii = Basico::EncodeBase64Ascii(BStrView(text));
    fuzz::check(ascii.size() == encoded.size() && std::equal(ascii.begin(), ascii.end(), encoded.begin()),
                "EncodeBase64Ascii differs from EncodeBase64Text", fuzz::shown(text));
    const Outcome want = decode(fromUtf8(bytes));
    Outcome got;
    try {
        got = Basico::DecodeBase64Utf8(std::string_view(bytes));
    } catch (const AutomationError& e) {
        got = e.number();
    }
    fuzz::check(got == want, "DecodeBase64Utf8 differs from DecodeBase64Text",
                fuzz::shown(fromUtf8(bytes)) + ": " + describe(got) + ", text way " + describe(want));
    try {
        got = Basico::DecodeBase64Utf8(std::string(bytes), 0);
    } catch (const AutomationError& e) {
        got = e.number();
    }
    fuzz::check(got == want, "DecodeBase64Utf8 of a string given up differs from DecodeBase64Text",
                fuzz::shown(fromUtf8(bytes)) + ": " + describe(got) + ", text way " + describe(want));
}

void compare(const RefPage& page, const BStr& text, const std::string& bytes) {
    fuzz::check(Basico::StripControlChars(text) == refStrip(text), "StripControlChars differs from the reference",
                fuzz::shown(text));

    const BStr encoded = Basico::EncodeBase64Text(BStrView(text));
    fuzz::check(encoded == refEncode(page, text), "encoding differs from the reference", fuzz::shown(text));
    fuzz::check(encoded.size() == (text.size() + 2) / 3 * 4, "the encoded length is not 4 per 3 characters");

    // Where the alphabet keeps its characters, what the text stands for in
    // bytes comes back whole.
    bool alphabetSame = true;
    for (int v = 0; v < 64; ++v) alphabetSame = alphabetSame && page.code(kAlphabet[v]) == kAlphabet[v];
    if (alphabetSame) {
        BStr asBytes;
        for (char16_t c : text) asBytes += page.character(page.code(c));
        const Outcome back = decode(encoded);
        fuzz::check(back == Outcome(asBytes), "decoding the encoded text does not give the text back",
                    fuzz::shown(text) + " -> " + describe(back));
    }

    const Outcome got = decode(text), want = refDecode(page, text);
    fuzz::check(got == want, "decoding differs from the reference",
                fuzz::shown(text) + ": " + describe(got) + ", reference " + describe(want));
    compareBytes(text, encoded, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t mode = in.byte();
    const int pageKind = (mode >> 3) & 3;
    Page page = pageOf(windows1252());
    if (pageKind == 1) {
        for (int b = 0x80; b < 0x100; ++b) page[static_cast<size_t>(b)] = static_cast<char16_t>(0x0400 + b - 0x80);
    } else if (pageKind >= 2) {
        for (int k = 0; k < 4; ++k) {
            const uint8_t b = in.byte(), lo = in.byte(), hi = in.byte();
            page[b] = static_cast<char16_t>(lo | (hi << 8));
        }
    }
    BStr text = mode & 1 ? in.restUnits() : in.restLatin1();
    if (mode & 2) {
        // Line breaks every few characters, as wrapped Base64 has them.
        const size_t every = 1 + (mode >> 5);
        BStr wrapped;
        for (size_t i = 0; i < text.size(); ++i) {
            if (i && i % every == 0) wrapped += u"\r\n";
            wrapped += text[i];
        }
        text = std::move(wrapped);
    }
    // The same input as bytes for the byte entry points: the UTF-8 of the
    // units, or the bytes themselves, UTF-8 or not.
    std::string bytes;
    if (mode & 1) {
        bytes = toUtf8(text);
    } else {
        for (char16_t c : text) bytes += static_cast<char>(c);
    }
    kernels::forcePlainLoops((mode & 4) != 0);
    const int cap = mode & 2 ? 0 : (mode >> 5) & 3;
    kernels::capVectorBits(cap == 1 ? 256 : cap == 2 ? 128 : 0);
    const RefPage ref(page);
    if (pageKind == 0) {
        compare(ref, text, bytes);
    } else {
        // Another page for the whole process, on a thread of its own, whose
        // tables are filled under that page alone (as an object's creation
        // fills them).
        const AnsiCodePage installed(page);
        setAnsiCodePage(&installed);
        std::thread([&] {
            Basico::InitBase64Tables();
            compare(ref, text, bytes);
        }).join();
        setAnsiCodePage(nullptr);
    }
    kernels::forcePlainLoops(false);
    kernels::capVectorBits(0);
    return 0;
}
