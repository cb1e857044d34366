// The codec's fast paths (vector kernels, the run of clean Base64, the
// one-to-one characters of the code page) against a plain reference written
// straight from the codec's rules, over random and adversarial texts, under
// more than one code page, with the vector kernels on and off.
#include <array>
#include <optional>
#include <random>
#include <string>
#include <variant>

#include "codec_test_support.hpp"
#include "util_test_support.hpp"
#include "util/ansi.hpp"
#include "util/basico.hpp"
#include "util/codec_kernels.hpp"

namespace tarvik::test {
namespace {


constexpr char16_t kAlphabet[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";


// ---- the reference: one character at a time, no tables of its own ----

uint8_t refByte(const Page& page, char16_t c) {
    for (int b = 0; b < 256; ++b)
        if (page[static_cast<size_t>(b)] == c) return static_cast<uint8_t>(b);
    return '?';
}

BStr refEncode(const Page& page, BStrView text) {
    BStr out;
    const size_t n = text.size(), full = n - n % 3;
    auto put = [&out](uint32_t v) { out.push_back(kAlphabet[v & 63]); };
    for (size_t i = 0; i < full; i += 3) {
        const uint32_t c1 = refByte(page, text[i]), c2 = refByte(page, text[i + 1]),
                       c3 = refByte(page, text[i + 2]);
        put(c1 / 4);
        put(((c1 * 16) & 48) + ((c2 / 16) & 15));
        put(((c2 * 4) & 60) + ((c3 / 64) & 3));
        put(c3);
    }
    if (full < n) {
        const uint32_t c1 = refByte(page, text[full]);
        put(c1 / 4);
        if (n % 3 == 2) {
            const uint32_t c2 = refByte(page, text[full + 1]);
            put(((c1 * 16) & 48) + ((c2 / 16) & 15));
            put((c2 * 4) & 60);
            out += u"=";
        } else {
            put((c1 * 16) & 48);
            out += u"==";
        }
    }
    return out;
}

// The decoded text, or the number of the error the decoder must raise.
using Decoded = std::variant<BStr, int32_t>;

Decoded refDecode(const Page& page, BStrView text, const Page* filledUnder = nullptr) {
    // The decode table as the tables were filled, under this page unless
    // another one was in force then.
    std::array<int, 128> table{};
    table.fill(-1);
    for (int v = 0; v < 64; ++v) table[refByte(filledUnder ? *filledUnder : page, kAlphabet[v]) & 0x7F] = v;
    BStr t;
    for (char16_t c : text)
        if (c >= 32) t.push_back(c);
    if (t.empty()) return BStr();
    size_t n = t.size();
    while (n > 0 && t[n - 1] == u'=') --n;
    if (n == 0) return errnum::kInvalidArgument;
    bool bad = false;
    auto d = [&](size_t i) -> uint32_t {
        const uint8_t code = refByte(page, t[i]);
        if (code >= 128) {
            bad = true;
            return 0;
        }
        return table[code] < 0 ? 0u : static_cast<uint32_t>(table[code]);
    };
    BStr out;
    const size_t full = n - n % 4;
    for (size_t i = 0; i < full; i += 4) {
        const uint32_t d1 = d(i), d2 = d(i + 1), d3 = d(i + 2), d4 = d(i + 3);
        out.push_back(page[((d1 * 4) & 255) + ((d2 / 16) & 3)]);
        out.push_back(page[((d2 * 16) & 255) + ((d3 / 4) & 15)]);
        out.push_back(page[((d3 * 64) & 255) + (d4 & 63)]);
    }
    if (full + 1 < n) {
        const uint32_t d1 = d(full), d2 = d(full + 1);
        out.push_back(page[((d1 * 4) & 255) + ((d2 / 16) & 3)]);
        if (n % 4 == 3) {
            const uint32_t d3 = d(full + 2);
            out.push_back(page[((d2 * 16) & 255) + ((d3 / 4) & 15)]);
        }
    }
    if (bad) return errnum::kSubscript;
    return out;
}

Decoded decodeOrError(BStrView text) {
    try {
        return Basico::DecodeBase64Text(text);
    } catch (const AutomationError& e) {
        return e.number();
    }
}

std::string describe(const Decoded& d) {
    if (std::holds_alternative<int32_t>(d)) return "error " + std::to_string(std::get<int32_t>(d));
    return "text of " + std::to_string(std::get<BStr>(d).size()) + " characters";
}

// ---- inputs ----

// Characters that exercise every branch of the conversions: ASCII, the upper
// Latin-1 half, the column 0x80..0x9F and the characters that stand for it,
// characters without a code, surrogates and the top of the range.
char16_t trickyChar(std::mt19937& rng, const Page& page) {
    switch (rng() % 8) {
        case 0: case 1: return static_cast<char16_t>(rng() % 0x80);
        case 2: return static_cast<char16_t>(0xA0 + rng() % 0x60);
        case 3: return static_cast<char16_t>(0x80 + rng() % 0x20);
        case 4: case 5: return page[0x80 + rng() % 0x80];
        case 6: return static_cast<char16_t>(rng() % 0x10000);
        default: {
            static constexpr char16_t edge[] = {0x0100, 0x017F, 0x2000, 0x20FF, 0x2100, 0xD800,
                                                0xDFFF, 0xFFFE, 0xFFFF, 0x8000, 0x7FFF, 0x00FF};
            return edge[rng() % std::size(edge)];
        }
    }
}

BStr randomText(std::mt19937& rng, const Page& page, size_t n, int mix) {
    BStr s;
    s.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (mix == 0) s.push_back(page[rng() % 256]);                       // bytes as text
        else if (mix == 1) s.push_back(static_cast<char16_t>(rng() % 0x80));  // plain ASCII
        else s.push_back(trickyChar(rng, page));
    }
    return s;
}

// Base64 spoilt in every way the decoder forgives or refuses.
BStr spoil(std::mt19937& rng, const Page& page, BStr s, int level) {
    static constexpr char16_t noise[] = {u'\r', u'\n', u'\t', 0, 31, u' ', u'=', u'-', u'*', 127,
                                         u'\u4e00', u'\u9000', u'\uffff'};
    const size_t edits = level == 0 ? 0 : 1 + rng() % (level * 3);
    for (size_t e = 0; e < edits && !s.empty(); ++e) {
        const size_t at = rng() % (s.size() + 1);
        switch (rng() % 6) {
            case 0: s.insert(at, 1, u'\r'); s.insert(at + 1, 1, u'\n'); break;
            case 1: s.insert(at, 1, noise[rng() % std::size(noise)]); break;
            case 2: if (at < s.size()) s[at] = noise[rng() % std::size(noise)]; break;
            case 3: if (at < s.size()) s[at] = page[0x80 + rng() % 0x80]; break;  // code of 128 or more
            case 4: s.append(rng() % 3, u'='); break;
            default: if (at < s.size()) s.erase(at, 1); break;
        }
    }
    return s;
}



void compareOnPage(const Page& page, uint32_t seed, int rounds) {
    std::mt19937 rng(seed);
    bothWays([&](const char* how) {
        for (int round = 0; round < rounds; ++round) {
            // Mostly short texts, where the groups meet the ends of the
            // vector blocks in every way; now and then a long one.
            const size_t n = round % 50 == 49 ? 20000 + rng() % 5000 : rng() % 200;
            const BStr text = randomText(rng, page, n, round % 3);
            const BStr encoded = Basico::EncodeBase64Text(BStrView(text));
            ASSERT_EQ(encoded, refEncode(page, text)) << how << ", round " << round;
            for (int level = 0; level < 4; ++level) {
                const BStr input = spoil(rng, page, encoded, level);
                const Decoded want = refDecode(page, input), got = decodeOrError(input);
                ASSERT_EQ(got, want) << how << ", round " << round << ", level " << level << ": "
                                     << describe(got) << " instead of " << describe(want);
            }
        }
    });
}

TEST(Base64FastPaths, MatchTheReferenceUnderWindows1252) {
    Basico::InitBase64Tables();
    compareOnPage(tableOf(windows1252()), 1, 600);
}

TEST(Base64FastPaths, MatchTheReferenceUnderACyrillicPage) {
    // The upper half wholly outside Latin-1, as the Cyrillic Windows page has it.
    Page page = tableOf(windows1252());
    for (int b = 0x80; b < 0x100; ++b) page[static_cast<size_t>(b)] = static_cast<char16_t>(0x0400 + b - 0x80);
    WithCodePage installed(page);
    compareOnPage(page, 2, 300);
}

TEST(Base64FastPaths, MatchTheReferenceWhereAsciiDoesNotMapToItself) {
    // A page that moves letters and digits and gives two bytes one character:
    // nothing may be taken as mapping one to one, and the DecodeTable follows
    // the page it was filled under.
    Page page = tableOf(windows1252());
    std::swap(page['A'], page['z']);
    std::swap(page['0'], page[0xE9]);
    page[0x9D] = u'\u20ac';  // a second byte for the euro sign; the lower one wins
    WithCodePage installed(page);
    compareOnPage(page, 3, 300);
}

TEST(Base64FastPaths, ColumnCharactersOfEveryKindInOneBlock) {
    // Every character that stands for a byte of 0x80..0x9F, and their
    // neighbours that stand for none, side by side in blocks of 16.
    Basico::InitBase64Tables();
    const Page page = tableOf(windows1252());
    BStr text;
    for (int b = 0x80; b < 0xA0; ++b) {
        const char16_t c = page[static_cast<size_t>(b)];
        text += {c, static_cast<char16_t>(c + 1), static_cast<char16_t>(c - 1), static_cast<char16_t>(b), u'x'};
    }
    bothWays([&](const char* how) {
        for (size_t shift = 0; shift < 16; ++shift) {
            const BStr t = text.substr(shift);
            ASSERT_EQ(Basico::EncodeBase64Text(BStrView(t)), refEncode(page, t)) << how << ", shift " << shift;
        }
        // Every byte value decoded, in every position of a block.
        std::string bytes;
        for (int rep = 0; rep < 3; ++rep)
            for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
        BStr asText;
        for (char b : bytes) asText.push_back(page[static_cast<uint8_t>(b)]);
        const BStr encoded = Basico::EncodeBase64Text(BStrView(asText));
        ASSERT_EQ(Basico::DecodeBase64Text(BStrView(encoded)), asText) << how;
    });
}

TEST(Base64FastPaths, CleanRunsBrokenAtEveryPosition) {
    // One odd character at each position of a long clean text: the vector run
    // stops before its block, the general loop takes it, and the run goes on.
    Basico::InitBase64Tables();
    const Page page = tableOf(windows1252());
    std::mt19937 rng(7);
    const BStr clean = Basico::EncodeBase64Text(BStrView(randomText(rng, page, 150, 0)));
    const char16_t odd[] = {u'\n', u'=', u' ', u'\u00e9', u'\u4e00', 0};
    bothWays([&](const char* how) {
        for (char16_t c : odd) {
            for (size_t at = 0; at <= clean.size(); ++at) {
                BStr input = clean;
                input.insert(at, 1, c);
                ASSERT_EQ(decodeOrError(input), refDecode(page, input))
                    << how << ", U+" << std::hex << int(c) << " at " << std::dec << at;
            }
        }
    });
}

}  // namespace
}  // namespace tarvik::test

namespace tarvik::test {
namespace {

// UTF-16 to UTF-8 and back one code point at a time, without the runs.
std::string refUtf8(BStrView t) {
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
        uint32_t cp = t[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < t.size() && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (t[++i] - 0xDC00);
        else if (cp >= 0xD800 && cp <= 0xDFFF)
            cp = 0xFFFD;
        const int len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        static constexpr unsigned char lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
        char b[4];
        for (int k = len - 1; k > 0; --k, cp >>= 6) b[k] = static_cast<char>(0x80 | (cp & 0x3F));
        b[0] = static_cast<char>(lead[len] | cp);
        out.append(b, static_cast<size_t>(len));
    }
    return out;
}

BStr refUtf16(std::string_view s) {
    BStr out;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) {
        const uint32_t b = p[i];
        const int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
        uint32_t c = extra == 1 ? b & 0x1F : extra == 2 ? b & 0x0F : b & 0x07;
        if (extra == 0) c = b;
        bool ok = extra >= 0 && i + static_cast<size_t>(extra) < s.size() + (extra == 0 ? 1 : 0);
        for (int k = 1; ok && k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            else c = (c << 6) | (p[i + k] & 0x3F);
        }
        static constexpr uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (ok && (c < least[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
        if (!ok) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

TEST(Utf8FastPaths, MatchTheReference) {
    // Long runs of ASCII broken by every kind of unit and byte sequence, at
    // every position of the vector blocks and the conversion's chunks.
    std::mt19937 rng(11);
    const char16_t odd16[] = {0x80, 0x7FF, 0x800, 0xFFFF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE9, 0x20AC};
    bothWays([&](const char* how) {
        for (int round = 0; round < 400; ++round) {
            const size_t n = round % 40 == 39 ? 9000 + rng() % 2000 : rng() % 100;
            BStr t;
            for (size_t i = 0; i < n; ++i) {
                const unsigned pick = rng() % 40;
                t.push_back(pick == 0 ? odd16[rng() % std::size(odd16)]
                            : pick == 1 ? static_cast<char16_t>(rng())
                                        : static_cast<char16_t>(0x20 + rng() % 0x5F));
            }
            if (round % 7 == 0 && !t.empty()) t.back() = 0xD800;  // a lone high surrogate at the end
            const std::string u8 = toUtf8(t);
            ASSERT_EQ(u8, refUtf8(t)) << how << ", round " << round;
            ASSERT_EQ(fromUtf8(u8), refUtf16(u8)) << how << ", round " << round;
            // Bytes that are not UTF-8 at all, among ASCII.
            std::string bytes = u8;
            for (size_t k = 0; k < 1 + bytes.size() / 50; ++k)
                if (!bytes.empty()) bytes[rng() % bytes.size()] = static_cast<char>(0x80 + rng() % 0x80);
            if (round % 5 == 0 && !bytes.empty()) bytes.back() = static_cast<char>(0xE2);  // cut short
            ASSERT_EQ(fromUtf8(bytes), refUtf16(bytes)) << how << ", round " << round;
        }
    });
}

}  // namespace
}  // namespace tarvik::test

namespace tarvik::test {
namespace {

TEST(ScanKernels, MatchPlainLoops) {
    std::mt19937 rng(13);
    for (int round = 0; round < 2000; ++round) {
        const size_t n = rng() % 80;
        BStr units(n, u'a');
        std::string bytes(n, 'a');
        for (size_t k = 0; k < n; ++k) {
            if (rng() % 20 == 0) units[k] = rng() % 2 ? u',' : static_cast<char16_t>(rng());
            if (rng() % 20 == 0) bytes[k] = static_cast<char>(rng());
        }
        const size_t comma = units.find(u',');
        EXPECT_EQ(kernels::findUnit(units.data(), n, u','), comma == BStr::npos ? n : comma) << round;
        size_t plain = 0;
        for (; plain < n; ++plain) {
            const auto b = static_cast<unsigned char>(bytes[plain]);
            const bool ok = (b >= 0x20 || b == '\t' || b == '\n' || b == '\r') && b != '<' && b != '&' &&
                            b != 0xED && b != 0xEF;
            if (!ok) break;
        }
        const size_t run = kernels::plainXmlBytes(bytes.data(), n);
        EXPECT_EQ(run, plain) << round;
    }
}

TEST(ScanKernels, StopAtEachByteTheyMustAtEveryWidth) {
    // Every byte value at every place of a block of each width and of the
    // tail after them: XML's plain bytes, and ASCII.
    bothWays([](const char* how) {
        SCOPED_TRACE(how);
        for (int b = 0; b < 256; ++b) {
            const bool stops = (b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == '<' || b == '&' ||
                               b == 0xED || b == 0xEF;
            for (size_t at = 0; at < 80; ++at) {
                std::string bytes(80, 'Q');
                bytes[at] = static_cast<char>(b);
                ASSERT_EQ(kernels::plainXmlBytes(bytes.data(), bytes.size()), stops ? at : bytes.size())
                    << "byte " << b << " at " << at;
                ASSERT_EQ(kernels::asciiPrefix(bytes.data(), bytes.size()), b >= 0x80 ? at : bytes.size())
                    << "byte " << b << " at " << at;
            }
        }
    });
}

TEST(ScanKernels, FindByteFindsTheFirstAtEveryPlaceAndAlignment) {
    // Every byte value sought in a block that holds its neighbours, at every
    // place of blocks of each width and their tails, from every alignment; the
    // first of two is found, and none gives the length.
    bothWays([](const char* how) {
        SCOPED_TRACE(how);
        std::string store(200, '\0');
        for (int c = 0; c < 256; ++c) {
            const char want = static_cast<char>(c), other = static_cast<char>(c ^ 1);
            for (size_t shift : {0, 1, 7, 15, 31}) {
                char* block = store.data() + shift;
                const size_t n = 100;
                std::fill(block, block + n, other);
                ASSERT_EQ(kernels::findByteBlocks(block, n, want), n) << "byte " << c << " absent";
                ASSERT_EQ(kernels::findByte(block, n, want), n) << "byte " << c << " absent";
                for (size_t at = 0; at < n; at += (c % 16 == 0 ? 1 : 13)) {
                    std::fill(block, block + n, other);
                    block[at] = want;
                    if (at + 33 < n) block[at + 33] = want;
                    ASSERT_EQ(kernels::findByteBlocks(block, n, want), at) << "byte " << c << " at " << at;
                    ASSERT_EQ(kernels::findByte(block, n, want), at) << "byte " << c << " at " << at;
                    ASSERT_EQ(kernels::findByteBlocks(block, at, want), at) << "byte " << c << " just past " << at;
                }
            }
        }
        EXPECT_EQ(kernels::findByteBlocks(nullptr, 0, 'x'), 0u);
        EXPECT_EQ(kernels::findByte(nullptr, 0, 'x'), 0u);
    });
}

}  // namespace
}  // namespace tarvik::test

namespace tarvik::test {
namespace {

TEST(Utf8FastPaths, ConsumingConversionMatchesAcrossSlices) {
    // Several megabytes, with sequences of every length placed so that some
    // straddle the slices the conversion reads its buffer in.
    std::string text;
    std::mt19937 rng(17);
    const char* pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82"};
    while (text.size() < (3u << 20) + 12345) {
        text.append(200 + rng() % 3000, 'x');
        text += pieces[rng() % std::size(pieces)];
    }
    // A four-byte sequence across each slice boundary, one, two and three
    // bytes before it.
    for (size_t k = 1; k <= 3; ++k) text.replace((k << 20) - k, 4, "\xF0\x9F\x98\x80");
    const BStr want = fromUtf8(text);
    std::string buffer = text;
    EXPECT_EQ(fromUtf8Consuming(buffer.data(), buffer.size()), want);
}

}  // namespace
}  // namespace tarvik::test

namespace tarvik::test {
namespace {

TEST(Base64FastPaths, FollowACodePageInstalledInTheSamePlace) {
    // A second code page built where the first one stood, installed without
    // the tables being filled again: the characters map through the page in
    // force, the values come from the tables as they were filled.
    const Page first = tableOf(windows1252());
    Page second = first;
    std::swap(second['Q'], second['q']);
    std::optional<AnsiCodePage> page;
    page.emplace(first);
    setAnsiCodePage(&*page);
    Basico::InitBase64Tables();
    const BStr text = u"UXVpY2sgUXVhbGl0eQ==";
    EXPECT_EQ(decodeOrError(text), refDecode(first, text));
    page.emplace(second);
    setAnsiCodePage(&*page);
    bothWays([&](const char* how) { EXPECT_EQ(decodeOrError(text), refDecode(second, text, &first)) << how; });
    setAnsiCodePage(nullptr);
    Basico::InitBase64Tables();
}

}  // namespace
}  // namespace tarvik::test
