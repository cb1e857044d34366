// Base64 tables and codec, the variant text form, and Util.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "util_test_support.hpp"
#include "util/ansi.hpp"
#include "util/basico.hpp"
#include "util/util.hpp"
#include "util/value.hpp"

namespace tarvik::test {
namespace {

using namespace Basico;

// Characters standing for bytes, as the Windows-1252 code page maps them.
BStr fromBytes(const std::vector<uint8_t>& bytes) {
    // One character comes out per byte, so the text has the byte vector's length, and encoding it
    // must give back exactly those bytes.
    BStr out;
    for (uint8_t b : bytes) out.push_back(windows1252().toChar(b));
    return out;
}

// A plain reference encoder over bytes: 24 bits at a time, written without
// the codec's tables.
std::string referenceBase64(const std::vector<uint8_t>& in) {
    // The index into this string is the 6-bit value itself, so the order of the characters is what
    // defines the encoding.
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Adding to i, instead of subtracting 3 from the unsigned size, keeps inputs of fewer than
    // three bytes from wrapping around.
    for (; i + 3 <= in.size(); i += 3) {
        // The first byte takes the highest place. For "abc" the bits are 0x616263, which the loop
        // below cuts from the top into 24, 22, 9 and 35, giving YWJj.
        uint32_t bits = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        for (int k = 3; k >= 0; --k) out.push_back(alphabet[(bits >> (6 * k)) & 63]);
    }
    const size_t rest = in.size() - i;
    if (rest) {
        // The absent bytes stay zero bits. A lone "a" becomes 0x610000, so its first two values
        // are 24 and 16 and the result is YQ==.
        uint32_t bits = uint32_t{in[i]} << 16;
        if (rest == 2) bits |= uint32_t{in[i + 1]} << 8;
        out.push_back(alphabet[(bits >> 18) & 63]);
        out.push_back(alphabet[(bits >> 12) & 63]);
        out.push_back(rest == 2 ? alphabet[(bits >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

TEST(Base64Tables, HoldTheAlphabetAfterInit) {
    InitBase64Tables();
    const std::pair<int, BStr> encode[] = {{0, u"A"}, {25, u"Z"}, {26, u"a"},
                                           {52, u"0"}, {62, u"+"}, {63, u"/"}};
    for (const auto& [v, c] : encode) EXPECT_EQ(EncodeTableEntry(v), c) << v;
    EXPECT_EQ(DecodeTableEntry('A'), 0);
    EXPECT_EQ(DecodeTableEntry('/'), 63);
    EXPECT_EQ(DecodeTableEntry('+'), 62);
    EXPECT_EQ(DecodeTableEntry('z'), 51);
    // The pad has no entry of its own, so a decoder has to treat "=" apart from the 64 letters,
    // digits and signs.
    for (int code : {int('='), int(' '), 0, 10, 13, 31, 127})
        EXPECT_FALSE(DecodeTableEntry(code).has_value()) << code;
    // Each code with an entry adds 1. A total of 64 shows that no code beyond the alphabet's own
    // was filled, which the single lookups above could miss.
    int filled = 0;
    for (int code = 0; code < 128; ++code) filled += DecodeTableEntry(code).has_value();
    EXPECT_EQ(filled, 64);
    InitBase64Tables();  // a second build changes nothing
    EXPECT_EQ(EncodeTableEntry(63), u"/");
    EXPECT_EQ(DecodeTableEntry('/'), 63);
}

TEST(Base64Tables, BelongToTheirThread) {
    InitBase64Tables();
    // The other thread writes these and this thread reads them after join, so they need no lock.
    BStr before, after, encoded;
    std::optional<int> decodeBefore;
    std::thread other([&] {
        // This thread has called nothing yet, so an empty string and an empty optional show that
        // the tables filled above on the main thread are not visible here.
        before = EncodeTableEntry(0);
        decodeBefore = DecodeTableEntry('A');
        Util util;  // creating an object fills this thread's tables
        after = EncodeTableEntry(0);
        encoded = util.Encode64(Value(BStr(u"abc"))).text();
    });
    other.join();
    EXPECT_EQ(before, u"");
    EXPECT_FALSE(decodeBefore.has_value());
    EXPECT_EQ(after, u"A");
    EXPECT_EQ(encoded, u"YWJj");
    EXPECT_EQ(EncodeTableEntry(0), u"A");  // this thread's tables untouched
}

// Neither InitBase64Tables nor a Util object comes first on the new thread: the codec functions
// must give right results without the caller preparing anything.
TEST(Base64Tables, CodecOnAFreshThreadStillEncodesCorrectly) {
    BStr encoded, decoded;
    std::thread other([&] {
        encoded = EncodeBase64Text(BStrView(u"hello world"));
        decoded = DecodeBase64Text(BStrView(u"aGVsbG8gd29ybGQ="));
    });
    other.join();
    EXPECT_EQ(encoded, u"aGVsbG8gd29ybGQ=");
    EXPECT_EQ(decoded, u"hello world");
}

// Each pair is checked in both directions, so a text whose encoding loses information does not
// belong in this table.
struct CodecCase {
    BStr plain;
    BStr encoded;
};

TEST(Base64Codec, KnownTextsBothWays) {
    InitBase64Tables();
    const CodecCase cases[] = {
        {u"", u""},
        {u"a", u"YQ=="},
        {u"ab", u"YWI="},
        {u"abc", u"YWJj"},
        {u"Hi!", u"SGkh"},
        {u"hello world", u"aGVsbG8gd29ybGQ="},
        {u"\u00e9t\u00e9", u"6XTp"},               // codes 233, 116, 233
        {u"\u20ac", u"gA=="},                      // euro sign: byte 0x80 in Windows-1252
        {BStr(u"\0\0\0", 3), u"AAAA"},
        {u"\u00ff\u00ff\u00ff", u"////"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeBase64Text(BStrView(c.plain)), c.encoded) << show(c.plain);
        EXPECT_EQ(DecodeBase64Text(BStrView(c.encoded)), c.plain) << show(c.encoded);
    }
}

// This holds one way: decoding the result gives "?", not the character that went in, which is why
// it stands apart from the two-way cases.
TEST(Base64Codec, CharacterWithoutSingleByteCodeEncodesAsQuestionMark) {
    InitBase64Tables();
    EXPECT_EQ(EncodeBase64Text(BStrView(u"\u4e00")), EncodeBase64Text(BStrView(u"?")));
}

TEST(Base64Codec, MatchesReferenceEncoderOnRandomBytes) {
    InitBase64Tables();
    // With a fixed seed the generator yields the same sequence on every run, so a failing round
    // can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 400; ++round) {
        // Lengths run from 0 to 199, which covers empty input and each of the three possible
        // remainders after whole groups of three.
        std::vector<uint8_t> bytes(rng() % 200);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        const BStr plain = fromBytes(bytes);
        const BStr encoded = EncodeBase64Text(BStrView(plain));
        ASSERT_EQ(show(encoded), referenceBase64(bytes)) << "length " << bytes.size();
        ASSERT_EQ(DecodeBase64Text(BStrView(encoded)), plain) << "length " << bytes.size();
    }
}

struct DecodeCase {
    const char* name;
    BStr input;
    BStr expected;
};

// Lenient cases rest on a few rules: control characters go first, trailing pads are dropped, and
// what is left is read in groups of four. An unknown character inside a group counts as 0 but
// keeps its place. So "YW=j" is 24, 22, 0, 35, which makes the bytes 0x61, 0x60, 0x23, the text
// a`#. A single leftover character carries 6 bits, too few for a byte, and yields nothing.
TEST(Base64Codec, LenientDecoding) {
    InitBase64Tables();
    const DecodeCase cases[] = {
        {"line breaks dropped", u"YW\r\nJj", u"abc"},
        {"tab and other controls", u"\tY\x01W\x1fJj\n", u"abc"},
        {"missing pad, one byte", u"YQ", u"a"},
        {"missing pad, two bytes", u"YWI", u"ab"},
        {"single leftover ignored", u"YWJjZ", u"abc"},
        {"leftover of code 128 or more ignored", u"YWJj\u00e9", u"abc"},
        {"inner = counts as zero", u"YW=j", u"a`#"},
        {"two padded groups", u"YQ==YQ==", BStr(u"a\0\0a", 4)},
        {"blank counts as zero", u"YW j", u"a`#"},
        {"character without code counts as zero", u"YW\u4e00j", u"a`#"},
        // Characters from U+8000 up are kept like any other without a code:
        // each counts as 0 and takes its place in the group.
        {"ideograph from U+8000 counts as zero", u"YW\u9000j", u"a`#"},
        {"hangul syllable counts as zero", u"YW\uac00j", u"a`#"},
        {"private use characters count as zero", u"YQ\ue000\ue000", BStr(u"a\0\0", 3)},
        {"only control characters", u"\r\n\t", u""},
        {"empty", u"", u""},
        {"many trailing pads", u"YQ=====", u"a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeBase64Text(BStrView(c.input)), c.expected) << c.name;
}

struct DecodeErrorCase {
    const char* name;
    BStr input;
    int32_t number;
};

// Pads with nothing else give error 5, although empty input and input of control characters alone
// decode to an empty text. A code of 128 or more gives error 9 once it is looked up, so it fails
// in a leftover pair, while the same kind of character left over alone is ignored.
TEST(Base64Codec, DecodingErrors) {
    InitBase64Tables();
    const DecodeErrorCase cases[] = {
        {"only =", u"=", 5},
        {"only = and controls", u"==\r\n=", 5},
        {"code 233 in a group", u"YW\u00e9j", 9},
        {"euro sign is byte 0x80", u"\u20acWJj", 9},
        {"code 128 or more in a leftover pair", u"YWJjY\u00ff", 9},
        {"code 255 at the start", u"\u00ffQ==", 9},
    };
    for (const auto& c : cases) {
        AutomationError e = errorOf([&] { DecodeBase64Text(BStrView(c.input)); });
        EXPECT_EQ(e.number(), c.number) << c.name;
    }
}

TEST(Base64Codec, DecodesTextsOfAnyLength) {
    InitBase64Tables();
    // The encoded lengths are 32,764, 32,768 and 200,000, so the first two lie on either side of
    // 32,767.
    for (size_t groups : {size_t{8191}, size_t{8192}, size_t{50000}}) {
        BStr plain;
        // Three characters per group leave no remainder, so the encoded text has no pads and its
        // length is exactly four times the number of groups.
        for (size_t i = 0; i < groups * 3; ++i) plain.push_back(static_cast<char16_t>(u'a' + i % 26));
        BStr encoded = EncodeBase64Text(BStrView(plain));
        ASSERT_EQ(encoded.size(), groups * 4);
        EXPECT_EQ(DecodeBase64Text(BStrView(encoded)), plain) << encoded.size();
        // Line breaks every 76 characters, as mail-style Base64 has them.
        BStr wrapped;
        for (size_t i = 0; i < encoded.size(); ++i) {
            // The test on i keeps a break from coming before the first character. Counting in the
            // unwrapped text keeps the inserted characters from shifting later breaks.
            if (i && i % 76 == 0) wrapped += u"\r\n";
            wrapped.push_back(encoded[i]);
        }
        EXPECT_EQ(DecodeBase64Text(BStrView(wrapped)), plain) << wrapped.size();
    }
    // Exactly 32,767 characters, before control characters are removed.
    BStr edge(32764, u'Q');
    edge += u"\r\n\n";
    EXPECT_EQ(edge.size(), 32767u);
    // Once the three control characters are gone, 32,764 characters make 8,191 groups, hence
    // 24,573 decoded characters.
    EXPECT_EQ(DecodeBase64Text(BStrView(edge)).size(), 32764u / 4 * 3);
}

TEST(Base64Codec, StripControlCharsKeepsEverythingElse) {
    // The blank and code 127 stay: the characters removed here are those below code 32.
    EXPECT_EQ(StripControlChars(u"a\r\nb c\x7f\u00ff\u00e9\t"), u"ab c\x7f\u00ff\u00e9");
    // Text in any script passes whole, whatever half of the 16-bit range its
    // characters lie in.
    EXPECT_EQ(StripControlChars(u"\u4e2d\u6587\n\u9053\ud55c\uae00\uffe5\r"),
              u"\u4e2d\u6587\u9053\ud55c\uae00\uffe5");
    EXPECT_EQ(StripControlChars(u"\U0001F600"), u"\U0001F600");  // a surrogate pair stays a pair
    // The explicit length is needed because a plain literal would end at its first zero character.
    EXPECT_EQ(StripControlChars(BStr(u"\0x\0", 3)), u"x");
    BStr longText(70000, u'x');
    longText[12345] = u'\n';
    // The text is longer than 65,535 characters, so a 16-bit length or index would show up as a
    // wrong size.
    EXPECT_EQ(StripControlChars(longText).size(), 69999u);
}

TEST(Base64Codec, VariantForms) {
    InitBase64Tables();
    // Null is treated differently in the two directions: encoding gives Empty, not an empty
    // string, while decoding raises error 94. A default Value gives an empty string both ways.
    EXPECT_TRUE(EncodeBase64Text(Value::null()).isEmpty());
    EXPECT_EQ(EncodeBase64Text(Value()), Value(BStr()));
    // Values that are not strings are encoded through their text form: 123 as the characters
    // "123", and true as "True".
    EXPECT_EQ(EncodeBase64Text(Value(int16_t{123})), Value(BStr(u"MTIz")));
    EXPECT_EQ(EncodeBase64Text(Value(true)), Value(BStr(u"VHJ1ZQ==")));
    EXPECT_EQ(DecodeBase64Text(Value(BStr(u"YWJj"))), Value(BStr(u"abc")));
    EXPECT_EQ(DecodeBase64Text(Value()), Value(BStr()));
    EXPECT_EQ(errorOf([] { DecodeBase64Text(Value::null()); }).number(), 94);
}

struct TextFormCase {
    Value value;
    BStr text;
};

// Doubles keep 15 significant digits and floats 7, and the exponent form starts where the whole
// part needs more digits than that, or below 0.0001. A date counts days from 12/30/1899, and its
// fraction is a time of day even when the number is negative: -1.25 is one day back, at 6:00 AM.
// Day 0 shows the time alone, and a whole day other than 0 shows the date alone.
TEST(ValueText, AutomationTextForms) {
    const TextFormCase cases[] = {
        {Value(), u""},
        {Value(BStr(u"x y")), u"x y"},
        {Value(true), u"True"},
        {Value(false), u"False"},
        {Value(uint8_t{255}), u"255"},
        {Value(int16_t{-32768}), u"-32768"},
        {Value(int32_t{2147483647}), u"2147483647"},
        {Value(int64_t{-9000000000}), u"-9000000000"},
        {Value(1.5), u"1.5"},
        {Value(-0.0), u"0"},
        {Value(0.1), u"0.1"},
        {Value(100.0), u"100"},
        {Value(1e20), u"1E+20"},
        {Value(123456789012345678.0), u"1.23456789012346E+17"},
        {Value(1.0 / 3.0), u"0.333333333333333"},
        {Value(0.1f), u"0.1"},
        // Where the general form turns to an exponent, on both sides.
        {Value(0.0001), u"0.0001"},
        {Value(0.00001), u"1E-05"},
        {Value(2.5e-5), u"2.5E-05"},
        {Value(1e14), u"100000000000000"},
        {Value(1e15), u"1E+15"},
        {Value(1234567.0f), u"1234567"},
        {Value(16777216.0f), u"1.677722E+07"},
        {Value(-657434.0), u"-657434"},
        {Value(Date{-0.5}), u"12:00:00 PM"},  // day 0 counted back: the time alone
        {Value(Date{2958465.99999}), u"12/31/9999 11:59:59 PM"},
        {Value(Date{40616.6880208333}), u"3/14/2011 4:30:45 PM"},
        {Value(Date{40909.0}), u"1/1/2012"},
        {Value(Date{0.25}), u"6:00:00 AM"},
        {Value(Date{0.5}), u"12:00:00 PM"},
        {Value(Date{0.0}), u"12:00:00 AM"},
        {Value(Date{-1.25}), u"12/29/1899 6:00:00 AM"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.toText(), c.text) << show(c.text);
    EXPECT_EQ(errorOf([] { Value::null().toText(); }).number(), 94);
}

// Switches the C library's number formatting to a locale whose decimal
// separator is "," for the life of the object, when one can be had: an
// installed one, or one built into a scratch directory with localedef.
class CommaLocale {
public:
    // Any early return before a locale is accepted leaves active_ false, which the test must check
    // before relying on the comma.
    CommaLocale() {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "es_ES.UTF-8"})
            if (use(name)) return;
        // This has to be a writable array, since mkdtemp replaces the X characters in place.
        char dir[] = "/tmp/tarvik-locale-XXXXXX";
        if (!mkdtemp(dir)) return;
        // Kept before localedef runs, so the destructor removes the directory even when the build
        // fails.
        dir_ = dir;
        const std::string command = "localedef -i de_DE -f UTF-8 " + dir_ + "/de_DE.UTF-8 >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return;
        // The C library looks for locales under LOCPATH, so it must be set before use() asks for
        // the new one.
        setenv("LOCPATH", dir_.c_str(), 1);
        use("de_DE.UTF-8");
    }
    ~CommaLocale() {
        // The setting belongs to the whole process, so without this reset later tests would print
        // numbers with a comma.
        std::setlocale(LC_NUMERIC, "C");
        if (!dir_.empty()) {
            unsetenv("LOCPATH");
            std::system(("rm -rf " + dir_).c_str());
        }
    }
    bool active() const { return active_; }

private:
    bool use(const char* name) {
        if (!std::setlocale(LC_NUMERIC, name)) return false;
        // A locale that can be set need not have a decimal comma, so a number is printed and the
        // result compared.
        char buf[8];
        std::snprintf(buf, sizeof buf, "%.1f", 1.5);
        active_ = std::string(buf) == "1,5";
        return active_;
    }
    std::string dir_;
    bool active_ = false;
};

TEST(ValueText, NumbersIgnoreTheCLibraryLocale) {
    // The object must live until the last check, because its destructor restores the "C"
    // formatting.
    CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma can be had here";
    EXPECT_EQ(Value(1.5).toText(), u"1.5");
    EXPECT_EQ(Value(2.5e-5).toText(), u"2.5E-05");
    EXPECT_EQ(Value(0.1f).toText(), u"0.1");
    // A comma slipping in would change the third character and give MSw1 instead.
    EXPECT_EQ(EncodeBase64Text(Value(1.5)).text(), u"MS41");  // the text 1.5
}

TEST(UtilClass, ForwardsToTheModule) {
    Util util;
    EXPECT_EQ(util.Encode64(Value(BStr(u"abc"))), Value(BStr(u"YWJj")));
    EXPECT_EQ(util.Base64Decode(Value(BStr(u"YWJj"))), Value(BStr(u"abc")));
    EXPECT_EQ(util.Base64Decode(Value(BStr(u"YW\r\nJj"))), Value(BStr(u"abc")));
    EXPECT_EQ(util.Encode64(Value(int32_t{123})), Value(BStr(u"MTIz")));
    // The object must pass on the module's treatment of Null, Empty and errors unchanged, so these
    // checks repeat the numbers 94, 5 and 9 expected of the codec itself.
    EXPECT_TRUE(util.Encode64(Value::null()).isEmpty());
    EXPECT_EQ(util.Encode64(Value()), Value(BStr()));
    EXPECT_EQ(errorOf([&] { util.Base64Decode(Value::null()); }).number(), 94);
    EXPECT_EQ(errorOf([&] { util.Base64Decode(Value(BStr(u"=="))); }).number(), 5);
    EXPECT_EQ(errorOf([&] { util.Base64Decode(Value(BStr(u"\u00e9AAA"))); }).number(), 9);
    // The text is year, month, day, hour, minute and second run together. The number in between
    // must keep the time to the second for the round trip to hold.
    const double d = util.StrToDate(u"20110314163045");
    EXPECT_EQ(util.DateToString(d), u"20110314163045");
    // Month 13 and day 32 must raise error 13, not roll over into a later date.
    EXPECT_EQ(errorOf([&] { util.StrToDate(u"20111332000000"); }).number(), 13);
    // Decoding of a long text, 32,767 characters or more.
    BStr big(40000, u'A');
    // 40,000 characters are 10,000 groups of three bytes. "A" has the value 0, so the result is
    // 30,000 zero characters, which the length must still count.
    EXPECT_EQ(util.Base64Decode(Value(big)).text().size(), 30000u);
}

}  // namespace
}  // namespace tarvik::test
