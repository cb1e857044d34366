// Base64 codec, pending-list splitting and date text, against plain
// references: OpenSSL's block codec and a memchr scan.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client/tarvik_ws.hpp"
#include "util/ansi.hpp"
#include "util/basico.hpp"

namespace {

using namespace tarvik;

// The generator starts from the fixed seed 42 on each call, so a given size yields the same bytes
// in every benchmark and on every run. Our codec and OpenSSL's therefore work on equal data.
std::vector<uint8_t> randomBytes(size_t n) {
    std::mt19937 rng(42);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// One UTF-16 character per byte, through the ANSI code page, so the text of n bytes has n
// characters. That is why the benchmarks can report state.range(0) as the bytes processed although
// the text takes 2n bytes in memory.
BStr asText(const std::vector<uint8_t>& bytes) {
    BStr out;
    out.reserve(bytes.size());
    for (uint8_t b : bytes) out.push_back(ansiCodePage().toChar(b));
    return out;
}

void EncodeBase64Text(benchmark::State& state) {
    // Called ahead of the timing loop, so that its cost stays out of the figure.
    Basico::InitBase64Tables();
    const BStr plain = asText(randomBytes(static_cast<size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(Basico::EncodeBase64Text(BStrView(plain)));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void OpenSSLEncodeBlock(benchmark::State& state) {
    const auto bytes = randomBytes(static_cast<size_t>(state.range(0)));
    // EVP_EncodeBlock writes four characters for each started group of three bytes, then a NUL.
    // For 1024 bytes that is 342 groups, 1368 characters and a buffer of 1369.
    std::vector<unsigned char> out((bytes.size() + 2) / 3 * 4 + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            EVP_EncodeBlock(out.data(), bytes.data(), static_cast<int>(bytes.size())));
        // Makes the compiler assume that the contents of out are read; DoNotOptimize above holds
        // on to the returned length alone.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void DecodeBase64Text(benchmark::State& state) {
    Basico::InitBase64Tables();
    const BStr encoded =
        Basico::EncodeBase64Text(BStrView(asText(randomBytes(static_cast<size_t>(state.range(0))))));
    for (auto _ : state) benchmark::DoNotOptimize(Basico::DecodeBase64Text(BStrView(encoded)));
    // The rate counts decoded bytes, not the longer Base64 text, so it compares directly with the
    // encoders' rates.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Base64 broken into lines of 76 characters, as mail-style encoders write it:
// the decoder's path through the filtered copy.
void DecodeWrappedBase64Text(benchmark::State& state) {
    Basico::InitBase64Tables();
    const BStr encoded =
        Basico::EncodeBase64Text(BStrView(asText(randomBytes(static_cast<size_t>(state.range(0))))));
    BStr wrapped;
    // Two characters of line break per 76 come to one per 38. 1368 encoded characters reserve 1368
    // + 36 + 2 = 1406, and 1402 are used: 17 breaks, none after the last line.
    wrapped.reserve(encoded.size() + encoded.size() / 38 + 2);
    for (size_t i = 0; i < encoded.size(); ++i) {
        // The break goes in before the character that would start a new line. Testing i first
        // keeps one from landing at the very start, since 0 % 76 is also 0.
        if (i && i % 76 == 0) wrapped += u"\r\n";
        wrapped.push_back(encoded[i]);
    }
    for (auto _ : state) benchmark::DoNotOptimize(Basico::DecodeBase64Text(BStrView(wrapped)));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The byte entry points that the messages' UTF-8 path takes.
void EncodeBase64Ascii(benchmark::State& state) {
    Basico::InitBase64Tables();
    const BStr plain = asText(randomBytes(static_cast<size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(Basico::EncodeBase64Ascii(BStrView(plain)));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void DecodeBase64Utf8(benchmark::State& state) {
    Basico::InitBase64Tables();
    const std::string encoded =
        Basico::EncodeBase64Ascii(BStrView(asText(randomBytes(static_cast<size_t>(state.range(0))))));
    for (auto _ : state) benchmark::DoNotOptimize(Basico::DecodeBase64Utf8(std::string_view(encoded)));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void OpenSSLDecodeBlock(benchmark::State& state) {
    const auto bytes = randomBytes(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> encoded((bytes.size() + 2) / 3 * 4 + 1);
    // n leaves out the terminating NUL, which must not be passed to the decoder as part of the
    // text.
    const int n = EVP_EncodeBlock(encoded.data(), bytes.data(), static_cast<int>(bytes.size()));
    // EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero
    // bytes. 1024 bytes encode to 1368 characters, which decode to 1026 bytes, so the buffer must
    // exceed the input's size by up to two.
    std::vector<unsigned char> out(bytes.size() + 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), encoded.data(), n));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A pending-messages payload of n entries and a date text.
std::string pendingPayload(int64_t n) {
    std::string s;
    // Each entry ends in a comma, so the date stands after the last one. For n = 2 the text is
    // 100000.EDIFACT.IFTMIN,100001.EDIFACT.IFTMIN,20110314163045.
    for (int64_t i = 0; i < n; ++i) s += std::to_string(100000 + i) + ".EDIFACT.IFTMIN,";
    s += "20110314163045";
    return s;
}

void SplitPendingPayload(benchmark::State& state) {
    const BStr payload = fromUtf8(pendingPayload(state.range(0)));
    std::vector<BStr> entries;
    entries.reserve(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Clearing destroys the strings but keeps the vector's capacity. With the reserve above,
        // the loop times splitting and copying, not growth of the vector.
        entries.clear();
        auto last = TarvikWS::SplitPendingPayload(
            payload, [&](BStrView e) { entries.emplace_back(e); });
        benchmark::DoNotOptimize(last);
        benchmark::DoNotOptimize(entries.data());
    }
    // Items are the entries; the date text at the end is not counted.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The reference: memchr over the narrow form, copying each piece.
void MemchrSplit(benchmark::State& state) {
    const std::string payload = pendingPayload(state.range(0));
    std::vector<std::string> entries;
    entries.reserve(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        entries.clear();
        const char* p = payload.data();
        const char* end = p + payload.size();
        // memchr returns null once no comma is left, which ends the loop with p at the date text.
        // As that text follows the last comma, p never passes end.
        while (const char* c = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)))) {
            entries.emplace_back(p, c);
            p = c + 1;
        }
        std::string last(p, end);
        benchmark::DoNotOptimize(last);
        benchmark::DoNotOptimize(entries.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void DateToText(benchmark::State& state) {
    double d = 40616.688020833;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Basico::DateToText(d));
        // The argument moves on each time, so no call repeats the one before it.
        d += 0.0001;
    }
}

void TextToDate(benchmark::State& state) {
    const BStr text = u"20110314163045";
    for (auto _ : state) benchmark::DoNotOptimize(Basico::TextToDate(text));
}

}  // namespace

// A multiplier of 4 from 1 KiB to 16 MiB gives eight sizes: 1, 4, 16, 64 and 256 KiB, then 1, 4
// and 16 MiB.
BENCHMARK(EncodeBase64Text)->RangeMultiplier(4)->Range(1 << 10, 1 << 24);
BENCHMARK(OpenSSLEncodeBlock)->RangeMultiplier(4)->Range(1 << 10, 1 << 24);
BENCHMARK(DecodeBase64Text)->RangeMultiplier(4)->Range(1 << 10, 1 << 24);
BENCHMARK(DecodeWrappedBase64Text)->RangeMultiplier(4)->Range(1 << 10, 1 << 20);
BENCHMARK(OpenSSLDecodeBlock)->RangeMultiplier(4)->Range(1 << 10, 1 << 24);
BENCHMARK(EncodeBase64Ascii)->RangeMultiplier(4)->Range(1 << 10, 1 << 24);
BENCHMARK(DecodeBase64Utf8)->RangeMultiplier(4)->Range(1 << 10, 1 << 24);
BENCHMARK(SplitPendingPayload)->Arg(100)->Arg(10000)->Arg(32767);
BENCHMARK(MemchrSplit)->Arg(100)->Arg(10000)->Arg(32767);
BENCHMARK(DateToText);
BENCHMARK(TextToDate);

BENCHMARK_MAIN();
namespace {
void EncodeAsciiText(benchmark::State& state) {
    Basico::InitBase64Tables();
    auto bytes = randomBytes(static_cast<size_t>(state.range(0)));
    // Clearing the top bit leaves values 0 to 127 (0xE9 becomes 0x69), so this run encodes ASCII
    // text alone, where EncodeBase64Text meets the upper half of the code page too.
    for (auto& b : bytes) b &= 0x7F;
    const BStr plain = asText(bytes);
    for (auto _ : state) benchmark::DoNotOptimize(Basico::EncodeBase64Text(BStrView(plain)));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
}
// Registration happens during static initialisation, before main runs, so this benchmark takes
// part although it stands after BENCHMARK_MAIN.
BENCHMARK(EncodeAsciiText)->RangeMultiplier(4)->Range(1 << 10, 1 << 20);
