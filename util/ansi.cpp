/*
 * Converts between UTF-16 units and single bytes through two lookup tables, one for each
 * direction. The constructor fills both, notes which ranges map one to one and, if they allow it,
 * searches for a hash of the characters at bytes 0x80 to 0x9F; the run conversions pass tables and
 * shape to the kernels. Windows-1252 is built on first use and serves until another page is
 * installed. Installing one also raises a counter, by which users notice that data derived from
 * the old page is stale.
 */
#include "util/ansi.hpp"

#include <atomic>

#include "util/codec_kernels.hpp"

namespace tarvik {

// Every unit starts as '?', so a character without a byte needs no separate check.
AnsiCodePage::AnsiCodePage(const std::array<char16_t, 256>& toChar)
    : toChar_(toChar), byteOf_(65536, uint8_t{'?'}) {
    // From the top down, so that the lowest byte wins for a character that
    // several bytes stand for.
    for (int b = 255; b >= 0; --b) byteOf_[toChar_[static_cast<size_t>(b)]] = static_cast<uint8_t>(b);
    // Checks both directions: if byte 0x20 also stood for U+00A0, that character would go to 0x20,
    // and 0xA0 would not count as unchanged.
    auto same = [this](int from, int to) {
        for (int c = from; c < to; ++c)
            if (toChar_[static_cast<size_t>(c)] != c || byteOf_[static_cast<size_t>(c)] != c) return false;
        return true;
    };
    shape_.ascii = same(0, 0x80);
    shape_.upperLatin1 = same(0xA0, 0x100);
    if (shape_.ascii && shape_.upperLatin1) findColumnHash();
}

void AnsiCodePage::findColumnHash() {
    kernels::CodePageShape& s = shape_;
    struct Entry {
        char16_t c;
        uint8_t b;
    };
    Entry entries[32];
    int count = 0;
    for (int k = 0; k < 32; ++k) {
        const char16_t c = toChar_[static_cast<size_t>(0x80 + k)];
        s.columnLo[k] = static_cast<uint8_t>(c & 0xFF);
        s.columnHi[k] = static_cast<uint8_t>(c >> 8);
        // Of several bytes for one character only the lowest enters; equal characters would share
        // a bucket under any offsets.
        if (byteOf_[c] == 0x80 + k) entries[count++] = {c, static_cast<uint8_t>(0x80 + k)};
    }
    // Offsets drawn from a fixed sequence until no two of the column's
    // characters share a bucket; usually a few thousand draws.
    uint32_t state = 0x9E3779B9u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (int attempt = 0; attempt < (1 << 20); ++attempt) {
        for (int k = 0; k < 16; ++k) {
            s.mixHigh[k] = static_cast<uint8_t>(next() & 63);
            s.mixLow[k] = static_cast<uint8_t>(next() & 63);
        }
        uint64_t taken = 0;
        bool clash = false;
        for (int e = 0; e < count && !clash; ++e) {
            const unsigned lo = entries[e].c & 0xFF, hi = entries[e].c >> 8;
            // With both offsets 0, U+20AC gives 0xAC = 172, and 172 & 63 = 44.
            const unsigned h = (lo + s.mixHigh[hi & 15] + s.mixLow[lo >> 4]) & 63;
            clash = (taken >> h) & 1;
            taken |= uint64_t{1} << h;
        }
        if (clash) continue;
        // An empty bucket holds "A", which maps one to one and so never
        // reaches the buckets.
        for (int h = 0; h < 64; ++h) {
            s.bucketLo[h] = 'A';
            s.bucketHi[h] = 0;
            s.bucketByte[h] = '?';
        }
        for (int e = 0; e < count; ++e) {
            const unsigned lo = entries[e].c & 0xFF, hi = entries[e].c >> 8;
            const unsigned h = (lo + s.mixHigh[hi & 15] + s.mixLow[lo >> 4]) & 63;
            s.bucketLo[h] = static_cast<uint8_t>(lo);
            s.bucketHi[h] = static_cast<uint8_t>(hi);
            s.bucketByte[h] = entries[e].b;
        }
        // Set only once the buckets are complete; if no draw succeeds, the function ends without
        // setting it.
        s.hashed = true;
        return;
    }
}

void AnsiCodePage::toBytes(const char16_t* in, size_t n, uint8_t* out) const noexcept {
    kernels::charsToBytes(in, n, out, byteOf_.data(), shape_);
}

void AnsiCodePage::toChars(const uint8_t* in, size_t n, char16_t* out) const noexcept {
    kernels::bytesToChars(in, n, out, toChar_.data(), shape_);
}

const AnsiCodePage& windows1252() {
    static const AnsiCodePage page = [] {
        std::array<char16_t, 256> t{};
        for (int i = 0; i < 256; ++i) t[static_cast<size_t>(i)] = static_cast<char16_t>(i);
        static constexpr char16_t k80[32] = {
            0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
            0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
            0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
            0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
        for (int i = 0; i < 32; ++i) t[static_cast<size_t>(0x80 + i)] = k80[i];
        return AnsiCodePage(t);
    }();
    return page;
}

namespace {
std::atomic<const AnsiCodePage*> g_page{nullptr};
std::atomic<uint32_t> g_generation{0};
}

const AnsiCodePage& ansiCodePage() {
    const AnsiCodePage* p = g_page.load(std::memory_order_acquire);
    return p ? *p : windows1252();
}

void setAnsiCodePage(const AnsiCodePage* page) {
    // The pointer goes first, so whoever reads the new count also sees the new page. Null brings
    // Windows-1252 back.
    g_page.store(page, std::memory_order_release);
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}

uint32_t ansiCodePageGeneration() { return g_generation.load(std::memory_order_acquire); }

}  // namespace tarvik
