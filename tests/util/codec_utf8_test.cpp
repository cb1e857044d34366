// The codec's byte entry points against its UTF-16 ones: EncodeBase64Ascii
// must give EncodeBase64Text's characters as bytes, and DecodeBase64Utf8 what
// DecodeBase64Text gives for the UTF-8 text's UTF-16 form, the same error
// number included, over random and adversarial bytes (every byte value, inner
// "=", control characters, wrapped lines, UTF-8 that is not ASCII and bytes
// that are not UTF-8 at all), under more than one code page, with the vector
// kernels on and off.
#include <array>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "codec_test_support.hpp"
#include "util_test_support.hpp"
#include "util/ansi.hpp"
#include "util/base64.hpp"
#include "util/basico.hpp"
#include "util/codec_kernels.hpp"

namespace tarvik::test {
namespace {

using Decoded = std::variant<BStr, int32_t>;


BStr widen(const std::string& bytes) {
    BStr out;
    for (char b : bytes) out.push_back(static_cast<unsigned char>(b));
    return out;
}

template <typename F>
Decoded outcome(F&& decode) {
    try {
        return decode();
    } catch (const AutomationError& e) {
        return e.number();
    }
}

std::string describe(const Decoded& d) {
    if (std::holds_alternative<int32_t>(d)) return "error " + std::to_string(std::get<int32_t>(d));
    return "text of " + std::to_string(std::get<BStr>(d).size()) + " characters";
}

std::string shown(const std::string& bytes) {
    std::string out;
    for (char b : bytes) {
        const auto u = static_cast<unsigned char>(b);
        if (u >= 0x20 && u < 0x7F) {
            out += b;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        }
    }
    return out;
}

// Both byte decoders against DecodeBase64Text of the UTF-16 form.
void expectSameDecoding(const std::string& bytes, const std::string& where) {
    const Decoded want = outcome([&] { return Basico::DecodeBase64Text(BStrView(fromUtf8(bytes))); });
    const Decoded got = outcome([&] { return Basico::DecodeBase64Utf8(std::string_view(bytes)); });
    ASSERT_EQ(got, want) << where << ": " << describe(got) << " instead of " << describe(want) << " for \""
                         << (bytes.size() < 200 ? shown(bytes) : "(long)") << "\"";
    // From a position on, in a string given up: emptied either way.
    const size_t from = bytes.size() % 5 < 3 ? bytes.size() % 5 : 0;
    std::string given = bytes;
    const Decoded wantFrom =
        outcome([&] { return Basico::DecodeBase64Text(BStrView(fromUtf8(std::string_view(bytes).substr(from)))); });
    const Decoded gotFrom = outcome([&] { return Basico::DecodeBase64Utf8(std::move(given), from); });
    ASSERT_EQ(gotFrom, wantFrom) << where << ", from " << from << ": " << describe(gotFrom) << " instead of "
                                 << describe(wantFrom);
    ASSERT_TRUE(given.empty()) << where;
}



// What Base64 on the wire may hold besides the alphabet: line breaks and
// other control characters, blanks, "=", ASCII outside the alphabet, UTF-8
// of characters from U+0080 (the 0x80..0x9F column's characters among
// them, and one outside the basic plane), sequences cut short, and bytes
// that are no UTF-8 at all.
const std::string kOdd[] = {"\r\n", "\n", "\t", std::string(1, '\0'), "\x1F", " ", "=", "==", "-",
                            "*", "\x7F", "\xC3\xA9", "\xC2\x80", "\xC2\x9F", "\xE2\x82\xAC", "\xE2\x80\x9A",
                            "\xC5\x93", "\xF0\x9F\x98\x80", "\xED\xA0\x80", "\xE2\x82", "\xC3", "\x80", "\xBF",
                            "\xFF", "\xFE", "\xC0\xAF", "\xEF\xBF\xBF"};

std::string oddPiece(std::mt19937& rng) {
    const size_t k = rng() % (std::size(kOdd) + 1);
    if (k == std::size(kOdd)) return std::string(1, static_cast<char>(rng() % 256));  // any byte
    return kOdd[k];
}

std::string spoil(std::mt19937& rng, std::string s, int level) {
    const size_t edits = level == 0 ? 0 : 1 + rng() % (level * 3);
    for (size_t e = 0; e < edits; ++e) {
        const size_t at = rng() % (s.size() + 1);
        switch (rng() % 5) {
            case 0: s.insert(at, oddPiece(rng)); break;
            case 1: if (at < s.size()) s.replace(at, 1, oddPiece(rng)); break;
            case 2: s.append(rng() % 3, '='); break;
            case 3: if (at < s.size()) s.erase(at, 1); break;
            default:  // wrapped lines
                for (size_t k = 76; k < s.size(); k += 78) s.insert(k, "\r\n");
                break;
        }
    }
    return s;
}

BStr randomText(std::mt19937& rng, const Page& page, size_t n) {
    BStr s;
    for (size_t i = 0; i < n; ++i) {
        switch (rng() % 4) {
            case 0: s.push_back(page[rng() % 256]); break;
            case 1: s.push_back(static_cast<char16_t>(rng() % 0x80)); break;
            case 2: s.push_back(static_cast<char16_t>(0x80 + rng() % 0x80)); break;
            default: s.push_back(static_cast<char16_t>(rng())); break;
        }
    }
    return s;
}

void compareOnPage(const Page& page, uint32_t seed, int rounds) {
    std::mt19937 rng(seed);
    bothWays([&](const char* how) {
        for (int round = 0; round < rounds; ++round) {
            // Mostly short, now and then across the codec's chunks.
            const size_t n = round % 40 == 39 ? 3000 + rng() % 6000 : rng() % 120;
            const BStr text = randomText(rng, page, n);
            const std::string ascii = Basico::EncodeBase64Ascii(BStrView(text));
            ASSERT_EQ(widen(ascii), Basico::EncodeBase64Text(BStrView(text))) << how << ", round " << round;
            for (int level = 0; level < 4; ++level)
                expectSameDecoding(spoil(rng, ascii, level),
                                   std::string(how) + ", round " + std::to_string(round) + ", level " +
                                       std::to_string(level));
        }
    });
}

TEST(Base64ByteEntryPoints, MatchTheTextOnesUnderWindows1252) {
    Basico::InitBase64Tables();
    compareOnPage(tableOf(windows1252()), 21, 400);
}

TEST(Base64ByteEntryPoints, MatchTheTextOnesUnderACyrillicPage) {
    Page page = tableOf(windows1252());
    for (int b = 0x80; b < 0x100; ++b) page[static_cast<size_t>(b)] = static_cast<char16_t>(0x0400 + b - 0x80);
    WithCodePage installed(page);
    compareOnPage(page, 22, 200);
}

TEST(Base64ByteEntryPoints, MatchTheTextOnesWhereAsciiDoesNotMapToItself) {
    // Letters and digits moved: ASCII bytes then need the code page too, and
    // a digit may stand for a code of 128 or more (error 9).
    Page page = tableOf(windows1252());
    std::swap(page['A'], page['z']);
    std::swap(page['0'], page[0xE9]);
    WithCodePage installed(page);
    compareOnPage(page, 23, 200);
}

TEST(Base64ByteEntryPoints, EveryByteAtEveryPositionOfShortTexts) {
    Basico::InitBase64Tables();
    const std::string clean = "SGVsbG8sIHdvcmxkIQ==";  // 20 characters
    bothWays([&](const char* how) {
        for (size_t len = 0; len <= clean.size(); ++len) {
            const std::string base = clean.substr(0, len);
            expectSameDecoding(base, how);
            for (size_t at = 0; at < len; ++at) {
                for (int b = 0; b < 256; ++b) {
                    std::string s = base;
                    s[at] = static_cast<char>(b);
                    expectSameDecoding(s, std::string(how) + ", byte " + std::to_string(b) + " at " +
                                              std::to_string(at));
                }
            }
        }
    });
}

TEST(Base64ByteEntryPoints, OddPiecesAroundTheVectorBlocks) {
    // One odd piece at each position of a long clean text: the vector run
    // stops before its block, the general loop takes over, the run resumes;
    // a piece that is not ASCII sends the whole text the UTF-16 way.
    Basico::InitBase64Tables();
    std::mt19937 rng(24);
    std::string bytes;
    for (int i = 0; i < 150; ++i) bytes.push_back(static_cast<char>(rng()));
    const std::string clean = Basico::EncodeBase64Ascii(BStrView(widen(bytes)));
    bothWays([&](const char* how) {
        for (const std::string& piece : kOdd) {
            for (size_t at = 0; at <= clean.size(); ++at) {
                std::string s = clean;
                s.insert(at, piece);
                expectSameDecoding(s, std::string(how) + ", \"" + shown(piece) + "\" at " + std::to_string(at));
            }
        }
    });
}

TEST(Base64ByteEntryPoints, EveryByteAndCharacterInsideLongCleanRuns) {
    // Each byte value, and the characters the vector kernels tell apart by
    // their low or high byte, in every kind of block position of a clean run
    // long enough for the widest kernels: each width must decide as the plain
    // loops do.
    Basico::InitBase64Tables();
    std::mt19937 rng(26);
    std::string raw;
    for (int i = 0; i < 144; ++i) raw.push_back(static_cast<char>(rng()));
    const std::string clean = Basico::EncodeBase64Ascii(BStrView(widen(raw)));  // 192 characters
    const size_t positions[] = {0, 15, 16, 31, 32, 47, 63, 64, 100, 127, 128, 191};
    std::vector<char16_t> units;
    for (int c = 0; c < 0x200; ++c) units.push_back(static_cast<char16_t>(c));
    for (int hi = 1; hi < 256; ++hi)
        for (int lo : {0x00, 0x2B, 0x2F, 0x30, 0x41, 0x61, 0x7A, 0x80, 0xFF}) units.push_back(static_cast<char16_t>(hi << 8 | lo));
    std::vector<std::pair<std::string, Decoded>> bytesWant;
    std::vector<std::pair<BStr, Decoded>> textWant;
    kernels::forcePlainLoops(true);
    for (size_t at : positions) {
        for (int b = 0; b < 256; ++b) {
            std::string s = clean;
            s[at] = static_cast<char>(b);
            bytesWant.emplace_back(s, outcome([&] { return Basico::DecodeBase64Utf8(std::string_view(s)); }));
        }
        for (char16_t c : units) {
            BStr t = widen(clean);
            t[at] = c;
            textWant.emplace_back(t, outcome([&] { return Basico::DecodeBase64Text(BStrView(t)); }));
        }
    }
    kernels::forcePlainLoops(false);
    bothWays([&](const char* how) {
        for (const auto& [s, want] : bytesWant)
            ASSERT_EQ(outcome([&] { return Basico::DecodeBase64Utf8(std::string_view(s)); }), want) << how;
        for (const auto& [t, want] : textWant)
            ASSERT_EQ(outcome([&] { return Basico::DecodeBase64Text(BStrView(t)); }), want) << how;
    });
}

TEST(Base64ByteEntryPoints, EncodeLengthsAroundBlocksAndChunks) {
    Basico::InitBase64Tables();
    std::mt19937 rng(25);
    const Page page = tableOf(windows1252());
    bothWays([&](const char* how) {
        for (size_t n : {0, 1, 2, 3, 4, 5, 11, 12, 13, 15, 16, 17, 23, 24, 25, 3071, 3072, 3073, 3075, 6144, 6145}) {
            const BStr text = randomText(rng, page, n);
            EXPECT_EQ(widen(Basico::EncodeBase64Ascii(BStrView(text))), Basico::EncodeBase64Text(BStrView(text)))
                << how << ", " << n << " characters";
        }
    });
}

TEST(Base64ByteEntryPoints, DecodeTheUtf16FormNotTheBytes) {
    // Where the bytes and the characters group differently, the characters
    // decide: a two-byte sequence is one leftover character, ignored; invalid
    // bytes are one U+FFFD each.
    Basico::InitBase64Tables();
    const std::pair<std::string, Decoded> cases[] = {
        {"", BStr()},
        {"\r\n\t", BStr()},
        {"=", errnum::kInvalidArgument},
        {"==\r\n=", errnum::kInvalidArgument},
        {"YW\r\nJj", BStr(u"abc")},
        {"YWJjZ", BStr(u"abc")},
        {"YWJj\xC3\xA9", BStr(u"abc")},                 // "é" left over alone
        {"YWJj\xC3", BStr(u"abc")},                     // cut short: one U+FFFD
        {"YWJjZ\xC3\xA9", errnum::kSubscript},         // "é" looked up
        {"YWJj\xFF\xFF", BStr(u"abc\0", 4)},          // two U+FFFD, "?" in the code page
        {"6XTp", BStr(u"\u00e9t\u00e9")},
        {"YW=j", BStr(u"a`#")},
    };
    bothWays([&](const char* how) {
        for (const auto& [bytes, want] : cases) {
            EXPECT_EQ(outcome([&] { return Basico::DecodeBase64Utf8(std::string_view(bytes)); }), want)
                << how << ": " << shown(bytes);
            std::string given = "00|" + bytes;
            EXPECT_EQ(outcome([&] { return Basico::DecodeBase64Utf8(std::move(given), 3); }), want)
                << how << ": " << shown(bytes);
        }
    });
}


// A text decoded in the pass that checks it: with every character plain
// (ASCII from the space on but "&" and "<", tab and LF) it gives what the
// whole decoder gives; one character that is not, at the head, inside the
// vector loops or at the tail (among the pads), and it gives up, under every
// set of kernels the processor has.
TEST(Base64PlainDecoding, GivesUpAtTheFirstCharacterThatIsNotPlain) {
    std::mt19937 rng(7);
    std::string bytes(3000, '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    const std::string b64 = Basico::EncodeBase64Ascii(BStrView(widen(bytes))) + "=";  // one pad too many
    const std::vector<size_t> places = {0,   1,   2,   3,   15,  16,  17,  31,  32,  33,  63,  64,  65,
                                        100, 777, 2048, 3001, b64.size() - 3, b64.size() - 2, b64.size() - 1,
                                        b64.size()};
    const std::vector<std::string> plainOnes = {"\n", "\t", " ", "=", "\x7F", "!", "~", ">", "|"};
    const std::vector<std::string> others = {"&", "<", "\r", "\x01", "\x1F", std::string("\0", 1), "\xC3\xA9",
                                             "\x80", "\xFF", "\xEF\xBF\xBF"};
    bothWays([&](const char* kernels) {
        SCOPED_TRACE(kernels);
        for (size_t at : places) {
            SCOPED_TRACE("at " + std::to_string(at));
            for (const std::string& c : plainOnes) {
                SCOPED_TRACE(::testing::PrintToString(c));
                std::string text = b64;
                text.insert(at, c);
                BStrRoom room;
                ASSERT_TRUE(base64::decodePlainUtf8(text, room));
                EXPECT_TRUE(Decoded(room.take()) == outcome([&] { return Basico::DecodeBase64Utf8(text); }));
            }
            for (const std::string& c : others) {
                SCOPED_TRACE(::testing::PrintToString(c));
                std::string text = b64;
                text.insert(at, c);
                BStrRoom room;
                EXPECT_FALSE(base64::decodePlainUtf8(text, room));
            }
        }
    });
    // A plain text the decoder refuses is left to the whole decoding too.
    BStrRoom room;
    EXPECT_FALSE(base64::decodePlainUtf8("====", room));
    EXPECT_TRUE(base64::decodePlainUtf8("", room));
    EXPECT_TRUE(room.take().empty());
}

}  // namespace
}  // namespace tarvik::test
