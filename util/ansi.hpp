// The system's single-byte ANSI code page: the one place where characters
// become bytes and bytes characters for the Base64 codec.
//
// Linux builds use Windows-1252, the code page of the Western-European
// desktops this platform's users run. The COM server installs the real system
// code page, before its first object is made, through setAnsiCodePage.
#pragma once

#include <array>
#include <cstdint>

namespace tarvik {

class AnsiCodePage {
public:
    // Byte -> character, 256 entries.
    explicit AnsiCodePage(const std::array<char16_t, 256>& toChar);

    // The single-byte code of a character, or 63 ("?") when it has none.
    uint8_t toByte(char16_t c) const noexcept {
        return c < 0x100 && direct_[c] >= 0 ? static_cast<uint8_t>(direct_[c]) : lookupHigh(c);
    }
    char16_t toChar(uint8_t b) const noexcept { return toChar_[b]; }

private:
    uint8_t lookupHigh(char16_t c) const noexcept;

    std::array<char16_t, 256> toChar_;
    std::array<int16_t, 256> direct_;                 // characters below U+0100
    std::array<std::pair<char16_t, uint8_t>, 256> high_{};  // sorted, characters from U+0100
    int highCount_ = 0;
};

// Windows-1252; the five unassigned bytes map to the C1 control of the same value,
// as Windows' own conversion does.
const AnsiCodePage& windows1252();

// The code page the codec uses: Windows-1252 unless another one was installed.
const AnsiCodePage& ansiCodePage();
// Installs a code page for the whole process; the object must outlive its use.
void setAnsiCodePage(const AnsiCodePage* page);

}  // namespace tarvik
