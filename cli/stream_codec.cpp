#include "cli/stream_codec.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "util/ansi.hpp"
#include "util/automation.hpp"

namespace tarvik::cli {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a code-page byte below 128 in the alphabet; 0 outside it
// ("=" inside the text, a blank).
struct DecodeTable {
    uint8_t value[128] = {};
    DecodeTable() {
        for (int v = 0; v < 64; ++v) value[static_cast<unsigned char>(kAlphabet[v])] = static_cast<uint8_t>(v);
    }
};
const DecodeTable& decodeTable() {
    static const DecodeTable t;
    return t;
}

// UTF-8 to UTF-16 units exactly as fromUtf8 converts a whole text: a
// sequence that is invalid yields U+FFFD and the next byte starts afresh.
// Stops before a sequence that may still be completed by the next block
// (unless final) and returns how many bytes it used.
template <class Emit>
size_t decodeUtf8(const unsigned char* p, size_t n, bool final, Emit&& emit) {
    size_t i = 0;
    while (i < n) {
        uint32_t c = p[i];
        if (c < 0x80) {
            emit(static_cast<char16_t>(c));
            ++i;
            continue;
        }
        int extra;
        uint32_t min;
        if ((c & 0xE0) == 0xC0) extra = 1, c &= 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0) extra = 2, c &= 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0) extra = 3, c &= 0x07, min = 0x10000;
        else {
            emit(u'\uFFFD');
            ++i;
            continue;
        }
        if (i + static_cast<size_t>(extra) >= n && !final) break;  // wait for the rest
        bool ok = i + static_cast<size_t>(extra) < n;
        size_t j = i + 1;
        for (int k = 0; ok && k < extra; ++k, ++j) {
            if ((p[j] & 0xC0) != 0x80) ok = false;
            else c = (c << 6) | (p[j] & 0x3F);
        }
        if (!ok || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            emit(u'\uFFFD');
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            emit(static_cast<char16_t>(0xD800 + (c >> 10)));
            emit(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            emit(static_cast<char16_t>(c));
        }
        i = j;
    }
    return i;
}

// Feeds a block after the bytes carried from the last one (at most three,
// the start of a sequence the last block cut short).
template <class Emit>
void decodeBlock(std::string& carry, std::string_view input, bool final, Emit&& emit) {
    std::string joined;
    if (!carry.empty()) {
        joined = carry;
        joined.append(input);
        input = joined;
    }
    const size_t used = decodeUtf8(reinterpret_cast<const unsigned char*>(input.data()), input.size(), final, emit);
    carry.assign(input.substr(used));
}

}  // namespace

// ---------------------------------------------------------------- encoder

namespace {

// The two characters of every 12-bit value.
const char* pairTable() {
    static const std::array<char, 8192> t = [] {
        std::array<char, 8192> a{};
        for (int v = 0; v < 4096; ++v) {
            a[2 * v] = kAlphabet[v >> 6];
            a[2 * v + 1] = kAlphabet[v & 63];
        }
        return a;
    }();
    return t.data();
}

bool isAscii(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ull) return false;
    }
    for (; i < n; ++i)
        if (p[i] & 0x80) return false;
    return true;
}

// Each byte's value in the alphabet (0 to 63), kZero for another ASCII
// character that counts as 0, kSpecial for those the general path handles:
// control characters, "=" and everything from 128 up.
constexpr uint8_t kZero = 64, kSpecial = 255;
struct FastTable {
    uint8_t v[256];
    FastTable() {
        for (int b = 0; b < 256; ++b) v[b] = b < 32 || b >= 128 || b == '=' ? kSpecial : kZero;
        for (int k = 0; k < 64; ++k) v[static_cast<unsigned char>(kAlphabet[k])] = static_cast<uint8_t>(k);
    }
};
const FastTable& fastTable() {
    static const FastTable t;
    return t;
}

// The 12 bits of every pair of characters that the fast path takes, or
// kPairSpecial when either of them is not one.
constexpr uint16_t kPairSpecial = 0x8000;
const uint16_t* pairValues() {
    static const std::vector<uint16_t> t = [] {
        std::vector<uint16_t> v(65536);
        const FastTable& f = fastTable();
        for (int a = 0; a < 256; ++a)
            for (int b = 0; b < 256; ++b) {
                const uint8_t x = f.v[a], y = f.v[b];
                v[static_cast<size_t>(a | (b << 8))] =
                    (x | y) & 0x80 ? kPairSpecial : static_cast<uint16_t>(((x & 63) << 6) | (y & 63));
            }
        return v;
    }();
    return t.data();
}

}  // namespace

void Base64StreamEncoder::encodeBytes(const uint8_t* p, size_t n, std::string& out) {
    size_t i = 0;
    // Complete a group carried from before.
    while (byteCount_ > 0 && byteCount_ < 3 && i < n) {
        if (byteCount_ == 2) {
            const uint8_t b0 = bytes_[0], b1 = bytes_[1], b2 = p[i++];
            out += kAlphabet[b0 >> 2];
            out += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
            out += kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
            out += kAlphabet[b2 & 63];
            byteCount_ = 0;
        } else {
            bytes_[byteCount_++] = p[i++];
        }
    }
    const size_t full = i + (n - i) / 3 * 3;
    const size_t start = out.size();
    out.resize(start + (full - i) / 3 * 4);
    char* o = out.data() + start;
    const char* pairs = pairTable();
    for (; i < full; i += 3) {
        const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
        std::memcpy(o, pairs + 2 * (v >> 12), 2);
        std::memcpy(o + 2, pairs + 2 * (v & 0xFFF), 2);
        o += 4;
    }
    while (i < n) bytes_[byteCount_++] = p[i++];
}

void Base64StreamEncoder::feed(std::string_view input, std::string& out) {
    if (raw_) {
        encodeBytes(reinterpret_cast<const uint8_t*>(input.data()), input.size(), out);
        return;
    }
    // ASCII is its own code-page byte: a block of it is encoded as it is.
    if (utf8Carry_.empty() && isAscii(input)) {
        encodeBytes(reinterpret_cast<const uint8_t*>(input.data()), input.size(), out);
        return;
    }
    scratch_.clear();
    scratch_.reserve(input.size() + utf8Carry_.size());
    const AnsiCodePage& cp = ansiCodePage();
    decodeBlock(utf8Carry_, input, false, [&](char16_t c) { scratch_.push_back(static_cast<char>(cp.toByte(c))); });
    encodeBytes(reinterpret_cast<const uint8_t*>(scratch_.data()), scratch_.size(), out);
}

void Base64StreamEncoder::finish(std::string& out) {
    if (!raw_ && !utf8Carry_.empty()) {
        scratch_.clear();
        const AnsiCodePage& cp = ansiCodePage();
        std::string carry;
        carry.swap(utf8Carry_);
        decodeBlock(utf8Carry_, carry, true, [&](char16_t c) { scratch_.push_back(static_cast<char>(cp.toByte(c))); });
        encodeBytes(reinterpret_cast<const uint8_t*>(scratch_.data()), scratch_.size(), out);
    }
    if (byteCount_ == 1) {
        out += kAlphabet[bytes_[0] >> 2];
        out += kAlphabet[(bytes_[0] & 3) << 4];
        out += "==";
    } else if (byteCount_ == 2) {
        out += kAlphabet[bytes_[0] >> 2];
        out += kAlphabet[((bytes_[0] & 3) << 4) | (bytes_[1] >> 4)];
        out += kAlphabet[(bytes_[1] & 15) << 2];
        out += '=';
    }
    byteCount_ = 0;
}

// ---------------------------------------------------------------- decoder

void Base64StreamDecoder::push(uint8_t code, std::string& out) {
    group_[groupCount_++] = code;
    if (groupCount_ < 4) return;
    groupCount_ = 0;
    const DecodeTable& t = decodeTable();
    for (uint8_t g : group_)
        if (g >= 128) throwError(errnum::kSubscript);
    const uint32_t d1 = t.value[group_[0]], d2 = t.value[group_[1]], d3 = t.value[group_[2]], d4 = t.value[group_[3]];
    out += static_cast<char>(((d1 << 2) | (d2 >> 4)) & 0xFF);
    out += static_cast<char>(((d2 << 4) | (d3 >> 2)) & 0xFF);
    out += static_cast<char>(((d3 << 6) | d4) & 0xFF);
}

void Base64StreamDecoder::character(char16_t c, std::string& out) {
    if (c < 32) return;  // control characters are dropped wherever they stand
    sawAny_ = true;
    if (c == u'=') {
        ++equals_;
        return;
    }
    sawOther_ = true;
    // The "=" before this character were inner ones: each counts as 0.
    for (; equals_ > 0; --equals_) push('=', out);
    push(ansiCodePage().toByte(c), out);
}

void Base64StreamDecoder::feed(std::string_view input, std::string& out) {
    auto emit = [&](char16_t c) { character(c, out); };
    const auto* p = reinterpret_cast<const unsigned char*>(input.data());
    const size_t n = input.size();
    size_t i = 0;
    if (!utf8Carry_.empty()) {
        // The sequence the last block cut short, with enough of this one.
        const size_t take = std::min<size_t>(n, 4);
        std::string joined = utf8Carry_ + std::string(input.substr(0, take));
        const size_t used =
            decodeUtf8(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), false, emit);
        if (take == n) {
            utf8Carry_ = joined.substr(used);
            return;
        }
        i = used - utf8Carry_.size();
        utf8Carry_.clear();
    }
    const uint16_t* pairs = pairValues();
    while (i < n) {
        // The common case, clean ASCII Base64, four characters at a time.
        if (groupCount_ == 0 && equals_ == 0 && i + 4 <= n) {
            char buffer[3 * 1024];
            size_t filled = 0;
            const size_t from = i;
            for (; i + 4 <= n; i += 4) {
                const uint32_t hi = pairs[p[i] | (p[i + 1] << 8)], lo = pairs[p[i + 2] | (p[i + 3] << 8)];
                if ((hi | lo) & kPairSpecial) break;
                const uint32_t w = (hi << 12) | lo;
                buffer[filled] = static_cast<char>(w >> 16);
                buffer[filled + 1] = static_cast<char>((w >> 8) & 0xFF);
                buffer[filled + 2] = static_cast<char>(w & 0xFF);
                filled += 3;
                if (filled == sizeof buffer) {
                    out.append(buffer, filled);
                    filled = 0;
                }
            }
            out.append(buffer, filled);
            if (i > from) sawAny_ = sawOther_ = true;
            if (i >= n) break;
        }
        if (p[i] < 0x80) {
            character(p[i++], out);
            continue;
        }
        // A character beyond ASCII: its whole sequence, or the rest of the
        // block when the next one may complete it.
        const size_t used = decodeUtf8(p + i, std::min<size_t>(n - i, 4), false, emit);
        if (used == 0) {
            utf8Carry_.assign(input.substr(i));
            return;
        }
        i += used;
    }
}

void Base64StreamDecoder::finish(std::string& out) {
    if (!utf8Carry_.empty()) {
        std::string carry;
        carry.swap(utf8Carry_);
        decodeBlock(utf8Carry_, carry, true, [&](char16_t c) { character(c, out); });
    }
    // The "=" at the very end are dropped; a text of nothing else fails.
    equals_ = 0;
    if (sawAny_ && !sawOther_) throwError(errnum::kInvalidArgument);
    const DecodeTable& t = decodeTable();
    if (groupCount_ >= 2) {
        for (int k = 0; k < groupCount_; ++k)
            if (group_[k] >= 128) throwError(errnum::kSubscript);
        const uint32_t d1 = t.value[group_[0]], d2 = t.value[group_[1]];
        out += static_cast<char>(((d1 << 2) | (d2 >> 4)) & 0xFF);
        if (groupCount_ == 3) {
            const uint32_t d3 = t.value[group_[2]];
            out += static_cast<char>(((d2 << 4) | (d3 >> 2)) & 0xFF);
        }
    }
    groupCount_ = 0;
}

}  // namespace tarvik::cli
