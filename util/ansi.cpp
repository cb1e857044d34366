#include "util/ansi.hpp"

#include <algorithm>
#include <atomic>

namespace tarvik {

AnsiCodePage::AnsiCodePage(const std::array<char16_t, 256>& toChar) : toChar_(toChar) {
    direct_.fill(-1);
    for (int b = 255; b >= 0; --b) {
        char16_t c = toChar_[static_cast<size_t>(b)];
        if (c < 0x100) {
            direct_[c] = static_cast<int16_t>(b);
        } else {
            high_[static_cast<size_t>(highCount_++)] = {c, static_cast<uint8_t>(b)};
        }
    }
    std::sort(high_.begin(), high_.begin() + highCount_);
}

uint8_t AnsiCodePage::lookupHigh(char16_t c) const noexcept {
    auto end = high_.begin() + highCount_;
    auto it = std::lower_bound(high_.begin(), end, std::pair<char16_t, uint8_t>{c, 0},
                               [](const auto& a, const auto& b) { return a.first < b.first; });
    return it != end && it->first == c ? it->second : uint8_t{'?'};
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
}

const AnsiCodePage& ansiCodePage() {
    const AnsiCodePage* p = g_page.load(std::memory_order_acquire);
    return p ? *p : windows1252();
}

void setAnsiCodePage(const AnsiCodePage* page) { g_page.store(page, std::memory_order_release); }

}  // namespace tarvik
