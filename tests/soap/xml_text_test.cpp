// Escaping UTF-16 straight into XML text, and the search for characters XML
// cannot carry, against plain references, around the vector blocks.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "soap/xml_text.hpp"
#include "util/codec_kernels.hpp"

namespace tarvik::soap {
namespace {

// Checks appendEscaped and findInvalidXmlChar against two simple references that go one character
// at a time, on seeded random UTF-16 text, first with plain loops not forced and then forced. The
// reference escaper works on UTF-8 bytes, where every byte of a multi-byte character is 0x80 or
// above and so cannot match an escaped ASCII character.
std::string refEscaped(BStrView t) {
    std::string out;
    for (char ch : toUtf8(t)) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            case '\r': out += "&#13;"; break;
            default: out.push_back(ch);
        }
    }
    return out;
}

size_t refInvalid(BStrView t) {
    for (size_t i = 0; i < t.size(); ++i) {
        const char16_t c = t[i];
        if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') return i;
        if (c >= 0xD800 && c <= 0xDBFF) {
            // The bounds test comes first, so a high surrogate in last place is itself reported.
            // In D83D DE00 both units are skipped.
            if (i + 1 < t.size() && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF) {
                ++i;
                continue;
            }
            return i;
        }
        // A low surrogate that gets here has no high one before it, as pairs are consumed whole
        // above.
        if ((c >= 0xDC00 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) return i;
    }
    return BStrView::npos;
}

TEST(XmlText, EscapingAndValidationMatchTheReference) {
    static constexpr char16_t odd[] = {u'&', u'<', u'>', u'"', u'\'', u'\r', u'\n', u'\t', 0x01, 0x1F, 0x7F,
                                       0x80, 0xE9, 0x20AC, 0xD7FF, 0xD800, 0xDC00, 0xE000, 0xFFFD, 0xFFFE, 0xFFFF};
    // One generator serves both passes, so they see different texts, yet the fixed seed repeats
    // them on every run.
    std::mt19937 rng(5);
    for (bool plain : {false, true}) {
        kernels::forcePlainLoops(plain);
        for (int round = 0; round < 500; ++round) {
            // Rounds 49, 99 and so on take 10000 to 12999 units, the others 0 to 89, empty text
            // included.
            const size_t n = round % 50 == 49 ? 10000 + rng() % 3000 : rng() % 90;
            BStr t;
            for (size_t i = 0; i < n; ++i)
                t.push_back(rng() % 25 ? static_cast<char16_t>(u'A' + rng() % 26) : odd[rng() % std::size(odd)]);
            if (round % 3 == 0 && n > 1) t[n - 2] = 0xD83D, t[n - 1] = 0xDE00;  // a pair at the end
            // Text already in the string must survive, as escaping appends.
            std::string out = "<x>";
            appendEscaped(out, BStrView(t));
            ASSERT_EQ(out, "<x>" + refEscaped(t)) << "round " << round << (plain ? ", plain loops" : "");
            ASSERT_EQ(findInvalidXmlChar(t), refInvalid(t)) << "round " << round << (plain ? ", plain loops" : "");
        }
    }
    kernels::forcePlainLoops(false);
}

}  // namespace
}  // namespace tarvik::soap
