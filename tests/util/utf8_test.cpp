// UTF-8: which sequences are well-formed, the encoder at the edges of each
// length, a text read in chunks against the same text read whole, and
// cutting at a character's boundary.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "util/automation.hpp"
#include "util/utf8.hpp"

namespace tarvik::utf8 {
namespace {

// Checks the UTF-8 routines against tables of byte sequences and against one another. decode,
// sequenceLength and isValid must agree on each row, and what append writes is read back by decode
// and compared with the UTF-16 conversion. A text passed to decodeChunk in one piece is the
// reference for Decoder, which gets the same bytes through several feed calls and a closing
// finish. Both hand characters to an emit callback, and the helpers whole and inChunks collect
// these into strings that can be compared.
TEST(Utf8, DecodesWellFormedSequencesAndRefusesTheRest) {
    struct Case {
        std::string bytes;
        char32_t codePoint;  // when well-formed
        size_t length;       // 0: not a sequence
    };
    const Case cases[] = {
        {"A", U'A', 1},
        {std::string(1, '\0'), 0, 1},
        {"\x7f", 0x7F, 1},
        {"\xc2\x80", 0x80, 2},
        {"\xc3\xa9", 0xE9, 2},
        {"\xdf\xbf", 0x7FF, 2},
        {"\xe0\xa0\x80", 0x800, 3},
        {"\xe2\x82\xac", 0x20AC, 3},
        {"\xed\x9f\xbf", 0xD7FF, 3},
        {"\xee\x80\x80", 0xE000, 3},
        {"\xef\xbf\xbf", 0xFFFF, 3},
        {"\xf0\x90\x80\x80", 0x10000, 4},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
        {"\x80", 0, 0},                  // a continuation byte alone
        {"\xbf\x80", 0, 0},
        {"\xc0\xaf", 0, 0},              // overlong "/"
        {"\xc1\xbf", 0, 0},
        {"\xe0\x80\xaf", 0, 0},
        {"\xe0\x9f\xbf", 0, 0},
        {"\xf0\x80\x80\xaf", 0, 0},
        {"\xf0\x8f\xbf\xbf", 0, 0},
        {"\xed\xa0\x80", 0, 0},          // surrogates
        {"\xed\xbf\xbf", 0, 0},
        {"\xf4\x90\x80\x80", 0, 0},      // past U+10FFFF
        {"\xf5\x80\x80\x80", 0, 0},
        {"\xf8\x88\x80\x80\x80", 0, 0},
        {"\xff", 0, 0},
        {"\xe2\x82", 0, 0},              // cut short
        {"\xf0\x9f\x98", 0, 0},
        {"\xe2\x41\xac", 0, 0},          // a lead and then no continuation
        {"\xc3\xc3\xa9", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        const Sequence s = decode(c.bytes, 0);
        EXPECT_EQ(s.length, c.length);
        // The code point of a refused row is a filler and is not looked at; the null byte has
        // length 1 and a real code point of 0.
        if (c.length) {
            EXPECT_EQ(s.codePoint, c.codePoint);
        }
        EXPECT_EQ(sequenceLength(c.bytes, 0), c.length);
        // A row is either one whole sequence or starts with a broken one, so the text is valid
        // exactly when the decoded length covers its bytes.
        EXPECT_EQ(isValid(c.bytes), c.length == c.bytes.size());
    }
}

TEST(Utf8, EncodesEachLengthToWhatDecodes) {
    for (const char32_t cp : {U'\0', U'A', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                              char32_t{0xD7FF}, char32_t{0xE000}, char32_t{0xFFFD}, char32_t{0xFFFF},
                              char32_t{0x10000}, char32_t{0x1F600}, char32_t{0x10FFFF}}) {
        SCOPED_TRACE(static_cast<unsigned>(cp));
        // One byte stands in front to show that append adds to a text instead of replacing it;
        // decode therefore starts at offset 1.
        std::string out = "x";
        append(out, cp);
        const size_t want = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        ASSERT_EQ(out.size(), 1 + want);
        const Sequence s = decode(out, 1);
        EXPECT_EQ(s.length, want);
        EXPECT_EQ(s.codePoint, cp);
        // The same as the UTF-16 conversion gives.
        char16_t units[2];
        // toUtf16 returns the number of units it wrote, two for U+1F600, hence the room for two.
        EXPECT_EQ(out.substr(1), toUtf8(BStr(units, toUtf16(cp, units))));
    }
}

TEST(Utf8, ValidPrefixStopsAtTheFirstBrokenSequence) {
    struct Case {
        std::string text;
        size_t prefix;
    };
    // The prefix counts bytes of complete sequences: a lone lead after "caf" leaves 3, and 8 + 3 +
    // 8 bytes give 19. Literals are split after an escape where a letter such as a or b follows,
    // since it would be read as a further hexadecimal digit.
    const Case cases[] = {
        {"", 0},
        {"plain ASCII, longer than one word of eight", 42},
        {"caf\xc3\xa9", 5},
        {"caf\xc3", 3},
        {"abcdefgh\xe2\x82\xac" "abcdefgh", 19},
        {"abcdefghijklmnop\x80", 16},
        {"\xed\xa0\x80" "abc", 0},
        {"abc\xf4\x90\x80\x80", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(validPrefix(c.text), c.prefix);
        EXPECT_EQ(isValid(c.text), c.prefix == c.text.size());
    }
}

// The characters of a text read whole: U+FFFD for each byte that starts no
// sequence.
std::u32string whole(std::string_view text) {
    std::u32string out;
    decodeChunk(text.data(), text.size(), true, [&](char32_t c) { out.push_back(c); });
    return out;
}

// The sizes are used in rotation: {1, 2} cuts six bytes into 1, 2, 1 and 2. The list must not be
// empty, as it is the divisor of k, and needs a nonzero size or the loop would never advance.
std::u32string inChunks(std::string_view text, const std::vector<size_t>& sizes) {
    std::u32string out;
    auto emit = [&](char32_t c) { out.push_back(c); };
    Decoder d;
    size_t at = 0;
    for (size_t k = 0; at < text.size(); ++k) {
        const size_t n = std::min(sizes[k % sizes.size()], text.size() - at);
        d.feed(text.substr(at, n), emit);
        at += n;
    }
    // Bytes still held at the end come out here; without this call a text that ends inside a
    // sequence would lose its replacements.
    d.finish(emit);
    EXPECT_FALSE(d.holding());
    return out;
}

TEST(Utf8, ReadWholeGivesOneReplacementForEachByteThatStartsNoSequence) {
    EXPECT_EQ(whole("a\xc3\xa9" "b"), U"a\u00e9b");
    EXPECT_EQ(whole("\xe0\x80\xaf"), U"\ufffd\ufffd\ufffd");
    EXPECT_EQ(whole("\xe2\x82"), U"\ufffd\ufffd");
    EXPECT_EQ(whole("\xe2\x82z"), U"\ufffd\ufffdz");
    EXPECT_EQ(whole("\xf0\x9f\x98\x80!"), U"\U0001F600!");
    // The same as the UTF-16 conversion.
    const std::string mixed = "\xed\xa0\x80\xc3\xa9\xff\xf4\x90\x80\x80\xe2\x82\xac";
    std::u16string units;
    // The mixed text makes ten characters: three replacements, U+00E9, one replacement for the
    // byte FF, four for the sequence past U+10FFFF, and U+20AC.
    for (char32_t c : whole(mixed)) {
        char16_t u[2];
        units.append(u, toUtf16(c, u));
    }
    EXPECT_EQ(units, fromUtf8(mixed));
}

TEST(Utf8, ChunksCutAnywhereGiveWhatTheWholeTextGives) {
    const std::string cases[] = {
        "", "abc", "caf\xc3\xa9", "\xe2\x82\xac\xe2\x82\xac", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80", "\xe2\x82",
        "\xe2\x82z", "\xf0\x9f\x98", "\xc3", "\x80\x80", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80",
        "\xe2\x41\xac", "a\xf0\x9f\x98" "b\xf0", "\xff\xfe\xc3\xa9",
    };
    const std::vector<std::vector<size_t>> cuts = {{1}, {2}, {3}, {4}, {5}, {1, 2}, {2, 1, 3}, {1 << 16}};
    for (const std::string& text : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        const std::u32string want = whole(text);
        for (const auto& sizes : cuts) EXPECT_EQ(inChunks(text, sizes), want) << "chunks of " << sizes[0];
    }
    // Random bytes rich in leads and continuations, at every single cut.
    std::mt19937 rng(31);
    const unsigned char pool[] = {'a', 0x80, 0x9f, 0xbf, 0xc2, 0xc3, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    for (int round = 0; round < 300; ++round) {
        std::string text(rng() % 12, '\0');
        for (char& c : text) c = static_cast<char>(pool[rng() % sizeof pool]);
        SCOPED_TRACE(::testing::PrintToString(text));
        const std::u32string want = whole(text);
        // Both ends are included, so one of the two feeds is empty at cut 0 and at the full length
        // and must change nothing.
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            std::u32string got;
            auto emit = [&](char32_t c) { got.push_back(c); };
            Decoder d;
            d.feed(std::string_view(text).substr(0, cut), emit);
            d.feed(std::string_view(text).substr(cut), emit);
            d.finish(emit);
            ASSERT_EQ(got, want) << "cut at " << cut;
        }
    }
}

TEST(Utf8, ADecoderHoldsOnlyWhatTheNextChunkMayComplete) {
    std::u32string got;
    auto emit = [&](char32_t c) { got.push_back(c); };
    Decoder d;
    // E2 opens a three-byte sequence, so it is held while the x before it comes out at once. The
    // second byte leaves the sequence open and the third completes it.
    d.feed("x\xe2", emit);
    EXPECT_EQ(got, U"x");
    EXPECT_TRUE(d.holding());
    d.feed("\x82", emit);
    EXPECT_TRUE(d.holding());
    d.feed("\xac", emit);
    EXPECT_EQ(got, U"x\u20ac");
    EXPECT_FALSE(d.holding());
    // A byte that cannot start a longer sequence is not held.
    d.feed("\x80", emit);
    EXPECT_FALSE(d.holding());
    EXPECT_EQ(got, U"x\u20ac\ufffd");
}

TEST(Utf8, CutsOnACharactersBoundary) {
    struct Case {
        std::string text;
        size_t max;
        size_t cut;
    };
    // The cut is the last boundary at or below max: with a three-byte character after "a", limits
    // 2 and 3 both fall back to 1 and limit 4 takes it whole. A limit past the end gives the
    // text's size.
    const Case cases[] = {
        {"abcdef", 3, 3},
        {"abc", 3, 3},
        {"abc", 10, 3},
        {"abc", 0, 0},
        {"ab\xc3\xa9", 3, 2},             // inside a two-byte character
        {"ab\xc3\xa9", 4, 4},
        {"a\xe2\x82\xac" "b", 2, 1},      // inside a three-byte one
        {"a\xe2\x82\xac" "b", 3, 1},
        {"a\xe2\x82\xac" "b", 4, 4},
        {"\xf0\x9f\x98\x80z", 3, 0},      // inside a four-byte one at the start
        {"\xf0\x9f\x98\x80z", 4, 4},
        {"\x80\x80\x80", 2, 0},           // continuation bytes alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text) + " at most " + std::to_string(c.max));
        EXPECT_EQ(cutPoint(c.text, c.max), c.cut);
        EXPECT_EQ(cut(c.text, c.max), std::string_view(c.text).substr(0, c.cut));
    }
}

}  // namespace
}  // namespace tarvik::utf8
