// The system's single-byte ANSI code page: the one place where characters
// become bytes and bytes characters for the Base64 codec.
//
// Linux builds use Windows-1252, the code page of the Western-European
// desktops this platform's users run. The COM server installs the real system
// code page, before its first object is made, through setAnsiCodePage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/codec_kernels.hpp"

namespace tarvik {

class AnsiCodePage {
public:
    // Byte -> character, 256 entries.
    explicit AnsiCodePage(const std::array<char16_t, 256>& toChar);

    // The single-byte code of a character, or 63 ("?") when it has none. Where
    // several bytes stand for one character, the lowest one.
    uint8_t toByte(char16_t c) const noexcept { return byteOf_[c]; }
    char16_t toChar(uint8_t b) const noexcept { return toChar_[b]; }

    // The same over runs: out[i] = toByte(in[i]), out[i] = toChar(in[i]).
    void toBytes(const char16_t* in, size_t n, uint8_t* out) const noexcept;
    void toChars(const uint8_t* in, size_t n, char16_t* out) const noexcept;

    // Whether the characters and bytes 0 to 127 map to each other unchanged.
    bool asciiSame() const noexcept { return shape_.ascii; }

private:
    void findColumnHash();

    std::array<char16_t, 256> toChar_;
    std::vector<uint8_t> byteOf_;  // every UTF-16 unit, 65536 entries
    kernels::CodePageShape shape_;  // what the vector conversions need
};

// Windows-1252; the five unassigned bytes map to the C1 control of the same value,
// as Windows' own conversion does.
const AnsiCodePage& windows1252();

// The code page the codec uses: Windows-1252 unless another one was installed.
const AnsiCodePage& ansiCodePage();
// Installs a code page for the whole process; the object must outlive its use.
void setAnsiCodePage(const AnsiCodePage* page);
// Changes with every setAnsiCodePage: what was built from the code page in
// force before is then stale.
uint32_t ansiCodePageGeneration();

}  // namespace tarvik
