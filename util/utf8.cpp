#include "util/utf8.hpp"

#include "util/codec_kernels.hpp"

namespace tarvik::utf8 {

bool isAscii(std::string_view s) noexcept { return kernels::asciiPrefix(s.data(), s.size()) == s.size(); }

size_t validPrefix(std::string_view s) noexcept {
    const char* p = s.data();
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        // Runs of ASCII a vector block at a time, the usual case.
        if (static_cast<unsigned char>(p[i]) < 0x80) {
            i += kernels::asciiPrefix(p + i, n - i);
            continue;
        }
        const size_t len = decode(p + i, n - i).length;
        if (len == 0) return i;
        i += len;
    }
    return n;
}

}  // namespace tarvik::utf8
