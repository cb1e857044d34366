// The Base64 codec against a plain reference written from the algorithm, step
// by step, with none of the codec's shortcuts: the same text must give the
// same result or the same error number. The first byte picks how the rest
// becomes text (UTF-16 units, or one character per byte) and whether it is
// sprinkled with line breaks; the text is encoded, decoded, and decoded again
// after encoding.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tests/fuzz/fuzz_support.hpp"
#include "util/ansi.hpp"
#include "util/basico.hpp"

using namespace tarvik;

namespace {

constexpr char16_t kAlphabet[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a character below 128 in the alphabet; 0 for any other (an
// empty table entry counts as 0).
int refValue(int code) {
    for (int v = 0; v < 64; ++v)
        if (kAlphabet[v] == code) return v;
    return 0;
}

int refCode(char16_t c) { return ansiCodePage().toByte(c); }
char16_t refChar(int code) { return ansiCodePage().toChar(static_cast<uint8_t>(code)); }

BStr refStrip(BStrView s) {
    BStr out;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] >= 32) out += s[i];
    return out;
}

BStr refEncode(BStrView s) {
    BStr out;
    const size_t L = s.size();
    const size_t full = L / 3 * 3;
    for (size_t i = 0; i < full; i += 3) {
        const int c1 = refCode(s[i]), c2 = refCode(s[i + 1]), c3 = refCode(s[i + 2]);
        out += kAlphabet[(c1 / 4) & 63];
        out += kAlphabet[((c1 * 16) & 48) + ((c2 / 16) & 15)];
        out += kAlphabet[((c2 * 4) & 60) + ((c3 / 64) & 3)];
        out += kAlphabet[c3 & 63];
    }
    if (full < L) {
        const int c1 = refCode(s[full]);
        out += kAlphabet[(c1 / 4) & 63];
        if (L % 3 == 2) {
            const int c2 = refCode(s[full + 1]);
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

Outcome refDecode(BStrView scrambled) {
    const BStr t = refStrip(scrambled);
    if (t.empty()) return BStr();
    size_t n = t.size();
    while (n > 0 && t[n - 1] == u'=') --n;
    if (n == 0) return errnum::kInvalidArgument;
    // d for character i (1-based), or nothing when its code is 128 or more.
    auto lookup = [&](size_t i) -> std::optional<int> {
        const int code = refCode(t[i - 1]);
        if (code >= 128) return std::nullopt;
        return refValue(code);
    };
    BStr out;
    const size_t full = n / 4 * 4;
    size_t i = 1;
    for (; i <= full; i += 4) {
        const auto d1 = lookup(i), d2 = lookup(i + 1), d3 = lookup(i + 2), d4 = lookup(i + 3);
        if (!d1 || !d2 || !d3 || !d4) return errnum::kSubscript;
        out += refChar(((*d1 * 4) & 255) + ((*d2 / 16) & 3));
        out += refChar(((*d2 * 16) & 255) + ((*d3 / 4) & 15));
        out += refChar(((*d3 * 64) & 255) + (*d4 & 63));
    }
    if (i < n) {
        const auto d1 = lookup(i), d2 = lookup(i + 1);
        if (!d1 || !d2) return errnum::kSubscript;
        out += refChar(((*d1 * 4) & 255) + ((*d2 / 16) & 3));
        if (n % 4 == 3) {
            const auto d3 = lookup(i + 2);
            if (!d3) return errnum::kSubscript;
            out += refChar(((*d2 * 16) & 255) + ((*d3 / 4) & 15));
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t mode = in.byte();
    BStr text = mode & 1 ? in.restUnits() : in.restLatin1();
    if (mode & 2) {
        // Line breaks every few characters, as wrapped Base64 has them.
        const size_t every = 1 + (mode >> 4);
        BStr wrapped;
        for (size_t i = 0; i < text.size(); ++i) {
            if (i && i % every == 0) wrapped += u"\r\n";
            wrapped += text[i];
        }
        text = std::move(wrapped);
    }
    if (mode & 4) Basico::InitBase64Tables();  // the codec must not depend on who filled them

    fuzz::check(Basico::StripControlChars(text) == refStrip(text), "StripControlChars differs from the reference",
                fuzz::shown(text));

    const BStr encoded = Basico::EncodeBase64Text(BStrView(text));
    fuzz::check(encoded == refEncode(text), "encoding differs from the reference", fuzz::shown(text));
    fuzz::check(encoded.size() == (text.size() + 2) / 3 * 4, "the encoded length is not 4 per 3 characters");

    // What the text stands for in bytes comes back whole.
    BStr asBytes;
    for (char16_t c : text) asBytes += refChar(refCode(c));
    const Outcome back = decode(encoded);
    fuzz::check(back == Outcome(asBytes), "decoding the encoded text does not give the text back",
                fuzz::shown(text) + " -> " + describe(back));

    const Outcome got = decode(text), want = refDecode(text);
    fuzz::check(got == want, "decoding differs from the reference",
                fuzz::shown(text) + ": " + describe(got) + ", reference " + describe(want));
    return 0;
}
