// What the codec's tests share: a code page as its 256 characters, a code
// page installed for one test, and a check run under every set of kernels
// the processor has.
#pragma once

#include <array>

#include "util/ansi.hpp"
#include "util/basico.hpp"
#include "util/codec_kernels.hpp"

namespace tarvik::test {

using Page = std::array<char16_t, 256>;

inline Page tableOf(const AnsiCodePage& cp) {
    Page p{};
    for (int b = 0; b < 256; ++b) p[static_cast<size_t>(b)] = cp.toChar(static_cast<uint8_t>(b));
    return p;
}

// Runs check(name) with the widest vector kernels the processor has, each
// narrower set, and the plain loops.
template <typename Check>
void bothWays(Check&& check) {
    const int widest = kernels::vectorBits();
    check("vector kernels");
    for (int bits : {256, 128}) {
        if (bits >= widest) continue;
        kernels::capVectorBits(bits);
        check(bits == 256 ? "256-bit kernels" : "128-bit kernels");
    }
    kernels::capVectorBits(0);
    kernels::forcePlainLoops(true);
    check("plain loops");
    kernels::forcePlainLoops(false);
}

// A code page installed for one test, the tables refilled under it.
class WithCodePage {
public:
    explicit WithCodePage(const Page& page) : page_(page) {
        setAnsiCodePage(&page_);
        Basico::InitBase64Tables();
    }
    ~WithCodePage() {
        setAnsiCodePage(nullptr);
        Basico::InitBase64Tables();
    }

private:
    AnsiCodePage page_;
};

}  // namespace tarvik::test
