#include "util/utf8.hpp"

#include <cstring>

namespace tarvik::utf8 {

bool isAscii(std::string_view s) noexcept {
    const char* p = s.data();
    const size_t n = s.size();
    uint64_t high = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        high |= w;
    }
    for (; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
    return (high & 0x8080808080808080ull) == 0;
}

size_t validPrefix(std::string_view s) noexcept {
    const char* p = s.data();
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        // ASCII eight bytes at a time, the usual case.
        while (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, p + i, sizeof w);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        if (static_cast<unsigned char>(p[i]) < 0x80) {
            ++i;
            continue;
        }
        const size_t len = decode(p + i, n - i).length;
        if (len == 0) return i;
        i += len;
    }
    return n;
}

}  // namespace tarvik::utf8
