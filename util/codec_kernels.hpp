// The inner loops of the Base64 codec and of the code-page conversions:
// vector code where the processor has it, plain loops everywhere else. Each
// kernel gives exactly the result of its plain loop; the codec in basico.cpp
// keeps the rules (control characters, pads, leftovers, errors) and calls
// these for the runs that need none of them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik::kernels {

// The Base64 alphabet, the characters of the values 0 to 63 in order.
inline constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes n bytes, n a multiple of 3, into n / 3 * 4 characters of the
// standard alphabet.
void encodeGroups(const uint8_t* in, size_t n, char16_t* out) noexcept;
// The same characters as ASCII bytes, one per character.
void encodeGroupsAscii(const uint8_t* in, size_t n, char* out) noexcept;

// Decodes characters of the standard alphabet, 16 at a time (12 bytes), and
// stops before the first block of 16 that holds any other character or when
// fewer than 16 are left. Returns the characters consumed, a multiple of 16;
// writes up to 8 bytes past the decoded ones.
size_t decodeAlphabetRun(const char16_t* in, size_t n, uint8_t* out) noexcept;
// The same over bytes, one character each; a byte from 0x80 is outside the
// alphabet.
size_t decodeAlphabetRunAscii(const char* in, size_t n, uint8_t* out) noexcept;

// How a code page maps, for the conversions below. The characters and bytes
// below 0x80, and those from 0xA0 to 0xFF, may map one to one; when both do,
// the column 0x80..0x9F is all that is left, and the vector code handles it
// through small tables: the column's characters, and a hash of the
// characters that stand for its bytes (the character's low byte plus one
// offset picked by its high byte's low nibble and one by its low byte's high
// nibble, modulo 64) with the character and byte each bucket holds.
struct CodePageShape {
    bool ascii = false;
    bool upperLatin1 = false;
    // Filled when ascii and upperLatin1 are both set.
    uint8_t columnLo[32], columnHi[32];  // the characters of bytes 0x80..0x9F
    bool hashed = false;                 // the hash below has no collision
    uint8_t mixHigh[16], mixLow[16];
    uint8_t bucketLo[64], bucketHi[64], bucketByte[64];
};

// out[i] = byteOf[in[i]]; byteOf has 65536 entries.
void charsToBytes(const char16_t* in, size_t n, uint8_t* out, const uint8_t* byteOf,
                  const CodePageShape& shape) noexcept;
// out[i] = charOf[in[i]]; charOf has 256 entries.
void bytesToChars(const uint8_t* in, size_t n, char16_t* out, const char16_t* charOf,
                  const CodePageShape& shape) noexcept;

// Runs of ASCII between UTF-16 and bytes, 16 characters at a time. Each
// stops before the first block of 16 that holds anything else and returns the
// characters it took (a multiple of 16). narrowAscii with xmlPlain also stops
// at the characters XML text escapes: & < > " ' and CR.
size_t narrowAscii(const char16_t* in, size_t n, char* out, bool xmlPlain) noexcept;
size_t widenAscii(const char* in, size_t n, char16_t* out) noexcept;
// The length of the leading run of characters from U+0020 to U+D7FF, in
// blocks of 16 (a multiple of 16): characters XML carries as they are.
size_t xmlSafeRun(const char16_t* in, size_t n) noexcept;

// The position of the first c in in[0..n), or n: 16 units at a time.
size_t findUnit(const char16_t* in, size_t n, char16_t c) noexcept;
// The position of the first byte c in in[0..n), or n. Where the C library's
// memchr is vector code itself (glibc) it is that; elsewhere findByteBlocks
// (the C runtime of Windows builds, msvcrt, whose memchr under Wine looks at
// one byte at a time).
size_t findByte(const char* in, size_t n, char c) noexcept;
// The same, 32 bytes at a time where the processor has vectors.
size_t findByteBlocks(const char* in, size_t n, char c) noexcept;
// The length of the leading run of bytes that XML text takes as they are:
// from 0x20 up but "<", "&", 0xED and 0xEF, and tab, LF and CR; 16 bytes at a
// time where the processor has vectors, the rest one by one.
size_t plainXmlBytes(const char* in, size_t n) noexcept;

// The length of the leading run of ASCII bytes (below 0x80).
size_t asciiPrefix(const char* in, size_t n) noexcept;

// Whether the vector kernels run on this processor; tests and benchmarks can
// turn them off to run the plain loops.
bool vectorised() noexcept;
void forcePlainLoops(bool plain) noexcept;
// The width of the widest kernels that run: 512 (AVX-512 with byte
// permutations), 256 (AVX2), 128 (SSSE3), or 0 for the plain loops. Tests can
// keep the kernels to 256 or 128 bits; 0 lifts the cap.
int vectorBits() noexcept;
void capVectorBits(int bits) noexcept;

}  // namespace tarvik::kernels
