// The codec in blocks against the whole-text conversions of Util, over
// adversarial and random inputs cut into blocks of every size.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "util/ansi.hpp"
#include "util/base64.hpp"
#include "util/util.hpp"
#include "util/value.hpp"

namespace tarvik::base64 {
namespace {

// The text a file stands for: its UTF-8, or (raw) its code-page bytes.
BStr textOf(std::string_view bytes, bool raw) {
    if (!raw) return fromUtf8(bytes);
    BStr out;
    for (char c : bytes) out.push_back(ansiCodePage().toChar(static_cast<uint8_t>(c)));
    return out;
}

// The whole input at once.
std::string wholeEncode(const std::string& input, bool raw) {
    return toUtf8(Util().Encode64(Value(textOf(input, raw))).toText());
}

struct Decoded {
    std::string bytes;
    std::optional<int32_t> error;
    bool operator==(const Decoded&) const = default;
};

Decoded wholeDecode(const std::string& input) {
    try {
        const BStr text = Util().Base64Decode(Value(fromUtf8(input))).toText();
        std::string bytes;
        for (char16_t c : text) bytes.push_back(static_cast<char>(ansiCodePage().toByte(c)));
        return {bytes, std::nullopt};
    } catch (const AutomationError& e) {
        return {{}, e.number()};
    }
}

// The input cut at the given block sizes, cycling through them.
std::vector<std::string_view> blocks(const std::string& input, const std::vector<size_t>& sizes) {
    std::vector<std::string_view> out;
    size_t at = 0;
    for (size_t k = 0; at < input.size(); ++k) {
        const size_t n = std::min(sizes[k % sizes.size()], input.size() - at);
        out.emplace_back(input.data() + at, n);
        at += n;
    }
    return out;
}

std::string streamEncode(const std::string& input, bool raw, const std::vector<size_t>& sizes) {
    StreamEncoder e(raw);
    std::string out;
    for (auto b : blocks(input, sizes)) e.feed(b, out);
    e.finish(out);
    return out;
}

Decoded streamDecode(const std::string& input, const std::vector<size_t>& sizes) {
    StreamDecoder d;
    std::string out;
    try {
        for (auto b : blocks(input, sizes)) d.feed(b, out);
        d.finish(out);
        return {out, std::nullopt};
    } catch (const AutomationError& e) {
        return {{}, e.number()};
    }
}

void expectSame(const std::string& input) {
    const std::vector<std::vector<size_t>> cuts = {{1}, {2}, {3}, {5}, {1, 2, 7}, {4096}, {1 << 20}};
    for (bool raw : {false, true}) {
        const std::string want = wholeEncode(input, raw);
        for (const auto& sizes : cuts) ASSERT_EQ(streamEncode(input, raw, sizes), want) << "raw " << raw;
    }
    const Decoded want = wholeDecode(input);
    for (const auto& sizes : cuts) {
        const Decoded got = streamDecode(input, sizes);
        ASSERT_EQ(got.error, want.error) << "block " << sizes[0];
        ASSERT_EQ(got.bytes, want.bytes) << "block " << sizes[0];
    }
}

TEST(Base64InBlocks, AdversarialInputsGiveWhatTheWholeTextGave) {
    const std::string cases[] = {
        "", "a", "ab", "abc", "Hi!", "hello world", "YWJj", "YW\r\nJj", "YQ", "YWI", "YWJjZ", "YW=j", "YQ==YQ==",
        "=", "====", "\r\n=\r\n", "==A", "==A=", "A===", "A=B=C", " Y W J j ", "\x01\x1f YWJj\x7f",
        "\xc3\xa9t\xc3\xa9",                       // é t é
        "YW\xc3\xa9j",                             // a character of code 233 in the Base64 text
        "YWJj\xc3\xa9",                            // ... as a single leftover, never looked up
        "YWJjZ\xc3\xa9",                           // ... as the second of two leftovers
        "\xe2\x82\xac\xe2\x82\xac",                // euro signs: code page byte 0x80
        "\xf0\x9f\x98\x80 emoji",                  // outside the BMP: two "?"
        "\xe2\x82",                                // a sequence cut short at the end
        "\xe2\x82YWJj", "\xc3YWJj", "\xff\xfeYWJj", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80",
        "YWJj\xe2\x82", "\x80\x80\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd",
        std::string("YW\0Jj", 5), std::string(5000, '='), std::string(4001, 'A') + "==",
        "Y2Fm\r\n6Q==\n",
    };
    for (const std::string& input : cases) {
        SCOPED_TRACE(::testing::PrintToString(input.substr(0, 40)));
        expectSame(input);
    }
}

TEST(Base64InBlocks, RandomInputsGiveWhatTheWholeTextGave) {
    std::mt19937 rng(20261220);
    // Pieces the decoder treats specially, mixed with random bytes.
    const std::vector<std::string> pieces = {"A", "Q", "z", "+", "/", "0", "=", "==", "\r\n", "\t", " ", "\x01",
                                             "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x82", "\xc3",
                                             "\x80", "\xff", "-", "_", "\x7f"};
    for (int round = 0; round < 1500; ++round) {
        std::string input;
        const int length = static_cast<int>(rng() % 40);
        for (int k = 0; k < length; ++k) {
            if (rng() % 4 == 0) input.push_back(static_cast<char>(rng() % 256));
            else input += pieces[rng() % pieces.size()];
        }
        SCOPED_TRACE(::testing::PrintToString(input));
        expectSame(input);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // Clean Base64 of random bytes, long enough for the fast path.
    for (int round = 0; round < 50; ++round) {
        std::string bytes(rng() % 3000, '\0');
        for (char& c : bytes) c = static_cast<char>(rng() % 256);
        const std::string text = wholeEncode(bytes, true);
        expectSame(text);
        expectSame(text.substr(0, text.size() / 2) + "\r\n" + text.substr(text.size() / 2));
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace tarvik::base64
