// Shared pieces of the fuzz targets: a reader over the fuzzer's bytes, and the
// check that stops a run when an invariant fails (libFuzzer then keeps the
// input as a crash; the replay driver fails its test).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "util/automation.hpp"

namespace tarvik::fuzz {

[[noreturn]] inline void broken(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz check failed: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void check(bool ok, const char* what, const std::string& detail = {}) {
    if (!ok) broken(what, detail);
}

// Reads the fuzzer's bytes front to back; past the end every read gives 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}

    uint8_t byte() { return i_ < n_ ? p_[i_++] : 0; }
    size_t left() const { return n_ - i_; }
    // The rest as bytes.
    std::string_view rest() {
        std::string_view r(reinterpret_cast<const char*>(p_ + i_), n_ - i_);
        i_ = n_;
        return r;
    }
    // The rest as UTF-16 units, two bytes each, low byte first; an odd last byte is dropped.
    BStr restUnits() {
        BStr s;
        s.reserve(left() / 2);
        while (left() >= 2) {
            const uint8_t lo = byte(), hi = byte();
            s.push_back(static_cast<char16_t>(lo | (hi << 8)));
        }
        i_ = n_;
        return s;
    }
    // The rest as characters U+0000 to U+00FF, one byte each.
    BStr restLatin1() {
        BStr s;
        s.reserve(left());
        while (left() > 0) s.push_back(static_cast<char16_t>(byte()));
        return s;
    }

private:
    const uint8_t* p_;
    size_t n_;
    size_t i_ = 0;
};

// Shows a text in a failure message: printable ASCII as it is, the rest escaped.
inline std::string shown(std::string_view s, size_t max = 200) {
    std::string out;
    for (size_t i = 0; i < s.size() && i < max; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    if (s.size() > max) out += "...";
    return out;
}

// Small inputs that stand for large documents, so that the fuzzer reaches the
// sizes where a reader slower than linear shows. An input that starts with the
// line "#repeat N" (N up to 200000) is cut at the lines "--x--" into parts;
// the parts at odd places are written N times (each "@N@" in them replaced by
// the copy's number), the others once. The result is at most 4 MiB: past a
// million bytes a reader slower than linear takes seconds, while a linear one
// stays well inside the time limit even under the sanitizers. Any
// other input stands for itself.
inline std::string expand(std::string_view in) {
    constexpr std::string_view head = "#repeat ";
    if (in.substr(0, head.size()) != head) return std::string(in);
    size_t i = head.size();
    size_t n = 0;
    while (i < in.size() && in[i] >= '0' && in[i] <= '9' && n <= 200000) n = n * 10 + static_cast<size_t>(in[i++] - '0');
    if (n > 200000 || i >= in.size() || in[i] != '\n') return std::string(in);
    in.remove_prefix(i + 1);
    std::vector<std::string_view> parts;
    constexpr std::string_view cut = "\n--x--\n";
    for (;;) {
        const size_t at = in.find(cut);
        parts.push_back(in.substr(0, at));
        if (at == std::string_view::npos) break;
        in.remove_prefix(at + cut.size());
    }
    constexpr size_t kMax = 4u << 20;
    std::string out;
    for (size_t p = 0; p < parts.size(); ++p) {
        if (p % 2 == 0) {
            out += parts[p];
            continue;
        }
        for (size_t k = 0; k < n && out.size() < kMax; ++k) {
            std::string_view unit = parts[p];
            for (size_t at; (at = unit.find("@N@")) != std::string_view::npos;) {
                out += unit.substr(0, at);
                out += std::to_string(k);
                unit.remove_prefix(at + 3);
            }
            out += unit;
        }
    }
    if (out.size() > kMax) out.resize(kMax);
    return out;
}

inline std::string shown(BStrView s, size_t max = 200) { return shown(toUtf8(s), max); }

}  // namespace tarvik::fuzz
