/*
 * Converts between bytes, Base64 characters and UTF-16 units, and scans text for characters that
 * need special care, with a plain loop or SSSE3, AVX2 and AVX-512 loops behind one set of entry
 * points. An entry point checks at run time what the processor offers, starts with the widest loop
 * it has and passes the remainder down, so each loop reports how far it came. The encoders and
 * code-page converters finish their input themselves, while the Base64 decoders and some scanners
 * may stop at a block boundary and leave the rest to the caller. Two atomic switches narrow the
 * choice of loops; the other shared data is constant tables.
 */
#include "util/codec_kernels.hpp"

#include <atomic>
#include <cstring>

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define TARVIK_X86_KERNELS 1
#include <immintrin.h>
// The attribute lets one function use an instruction set that the rest of the file is not built
// for. A function marked this way may run only after the matching processor check, or it ends in
// an illegal instruction.
#define TARVIK_SSSE3 __attribute__((target("ssse3")))
#define TARVIK_AVX2 __attribute__((target("avx2")))
#else
// Without these kernels the entry points fall back to plain loops, or return 0 where the caller is
// expected to do the work itself.
#define TARVIK_X86_KERNELS 0
#endif

// The 256- and 512-bit kernels keep values of 32 and 64 bytes on the stack.
// GCC for Windows cannot align its stack beyond 16 bytes, yet moves such
// values with aligned instructions; there the build assembles this file with
// every vector move unaligned (TARVIK_UNALIGNED_VECTOR_MOVES), and without
// that the wide kernels stay off.
#if TARVIK_X86_KERNELS && (!defined(_WIN32) || defined(TARVIK_UNALIGNED_VECTOR_MOVES))
#define TARVIK_WIDE_KERNELS 1
#else
#define TARVIK_WIDE_KERNELS 0
#endif

// The 512-bit kernels need byte permutations (AVX-512 VBMI).
#if TARVIK_WIDE_KERNELS
#define TARVIK_AVX512_KERNELS 1
// detectAvx512 has to test the AVX-512 features named here, and useAvx512 adds the AVX2 check
// through useAvx2. A feature added to this list needs a test there as well.
#define TARVIK_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx2")))
#else
#define TARVIK_AVX512_KERNELS 0
#endif

namespace tarvik::kernels {
namespace {

// ---- plain loops ----

template <typename Out>
void encodeGroupsPlain(const uint8_t* in, size_t n, Out* out) noexcept {
    // Takes whole groups of three; one or two bytes left at the end are not encoded, so the
    // padding is up to the caller. The bytes 1, 2, 3 make bits 0x010203, which split into the
    // values 0, 16, 8, 3 and give "AQID".
    for (size_t i = 0; i + 3 <= n; i += 3) {
        const uint32_t bits = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out[0] = static_cast<unsigned char>(kAlphabet[bits >> 18]);
        out[1] = static_cast<unsigned char>(kAlphabet[(bits >> 12) & 63]);
        out[2] = static_cast<unsigned char>(kAlphabet[(bits >> 6) & 63]);
        out[3] = static_cast<unsigned char>(kAlphabet[bits & 63]);
        out += 4;
    }
}

// The unit itself is the index, so byteOf needs an entry for each of the 65536 possible units,
// surrogates included.
void charsToBytesPlain(const char16_t* in, size_t n, uint8_t* out, const uint8_t* byteOf) noexcept {
    for (size_t i = 0; i < n; ++i) out[i] = byteOf[in[i]];
}

// charOf needs 256 entries, one for each byte value.
void bytesToCharsPlain(const uint8_t* in, size_t n, char16_t* out, const char16_t* charOf) noexcept {
    for (size_t i = 0; i < n; ++i) out[i] = charOf[in[i]];
}

#if TARVIK_X86_KERNELS

// ---- SSSE3 ----

// 12 bytes (of the 16 loaded) to 16 alphabet characters.
TARVIK_SSSE3 inline __m128i encode12(__m128i in) {
    in = _mm_shuffle_epi8(in, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    // Each 32-bit lane holds bytes b1 b0 b2 b1 of one group; pick the four
    // 6-bit fields into the four bytes of the lane.
    const __m128i t0 = _mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00));
    // A multiplication stands in for a shift that differs between the two 16-bit halves of a lane:
    // the high word of a product with 0x0040 is a shift right by 10, with 0x0400 one by 6. The
    // bytes 1, 2, 3 give the halves 0x0102 and 0x0203, from which the first and third values come
    // out as 0 and 8.
    const __m128i t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
    const __m128i t2 = _mm_and_si128(in, _mm_set1_epi32(0x003f03f0));
    // Here the products are shifts left by 4 and by 8, which put the second and fourth values into
    // the upper byte of each half. For the bytes 1, 2, 3 these are 16 and 3, so the lane reads 0,
    // 16, 8, 3 in memory order.
    const __m128i t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
    const __m128i idx = _mm_or_si128(t1, t3);
    // Value to character: an offset chosen by the value's range.
    __m128i r = _mm_subs_epu8(idx, _mm_set1_epi8(51));
    // The saturating subtraction has left 0 for the values 0 to 51, 1 to 10 for the digits, 11 for
    // "+" and 12 for "/". Values below 26 are now moved to 13, which tells capitals from small
    // letters. Value 16 thus picks the entry 'A' and becomes 'Q'.
    const __m128i less = _mm_cmpgt_epi8(_mm_set1_epi8(26), idx);
    r = _mm_or_si128(r, _mm_and_si128(less, _mm_set1_epi8(13)));
    const __m128i shift = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62,
                                        '/' - 63, 'A', 0, 0);
    r = _mm_shuffle_epi8(shift, r);
    return _mm_add_epi8(r, idx);
}

TARVIK_SSSE3 void encodeGroupsSsse3(const uint8_t* in, size_t n, char16_t* out) noexcept {
    size_t i = 0;
    const __m128i zero = _mm_setzero_si128();
    // The load reads 16 bytes although 12 are used, so the loop has to stop while 16 remain. The
    // last bytes, up to 15 of them, go to the plain loop.
    for (; i + 16 <= n; i += 12) {
        const __m128i r = encode12(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
        // Interleaving with zero bytes widens each character to a little-endian UTF-16 unit.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(r, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(r, zero));
        out += 16;
    }
    encodeGroupsPlain(in + i, n - i, out);
}

TARVIK_SSSE3 void encodeGroupsAsciiSsse3(const uint8_t* in, size_t n, char* out) noexcept {
    size_t i = 0;
    for (; i + 16 <= n; i += 12) {
        // Twelve bytes make exactly the 16 characters stored, so the store stays within the output
        // of the groups taken.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         encode12(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
        out += 16;
    }
    encodeGroupsPlain(in + i, n - i, out);
}

// 16 characters of the standard alphabet, one per byte lane, to their 12
// bytes at out (16 written); false, with nothing written, when any lane holds
// another character.
TARVIK_SSSE3 inline bool decode16(__m128i c, uint8_t* out) {
    // The comparisons are strict, hence the limits one below and one above each range.
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('A' - 1)),
                                        _mm_cmplt_epi8(c, _mm_set1_epi8('Z' + 1)));
    const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('a' - 1)),
                                        _mm_cmplt_epi8(c, _mm_set1_epi8('z' + 1)));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
    const __m128i plus = _mm_cmpeq_epi8(c, _mm_set1_epi8('+'));
    const __m128i slash = _mm_cmpeq_epi8(c, _mm_set1_epi8('/'));
    const __m128i valid =
        _mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(digit, _mm_or_si128(plus, slash)));
    // The test stands before the store because the callers rely on a refused block leaving out
    // untouched.
    if (_mm_movemask_epi8(valid) != 0xFFFF) return false;
    // The five classes do not overlap, so at most one term is non-zero in a lane and OR works as a
    // sum. 'Q' (81) gets -65 and becomes 16; '+' (43) gets 19 and becomes 62.
    __m128i offset = _mm_and_si128(upper, _mm_set1_epi8(-'A'));
    offset = _mm_or_si128(offset, _mm_and_si128(lower, _mm_set1_epi8(26 - 'a')));
    offset = _mm_or_si128(offset, _mm_and_si128(digit, _mm_set1_epi8(52 - '0')));
    offset = _mm_or_si128(offset, _mm_and_si128(plus, _mm_set1_epi8(62 - '+')));
    offset = _mm_or_si128(offset, _mm_and_si128(slash, _mm_set1_epi8(63 - '/')));
    const __m128i v = _mm_add_epi8(c, offset);
    // Four 6-bit values per 32-bit lane to 24 bits, then the three bytes of
    // each lane, most significant first.
    const __m128i pairs = _mm_maddubs_epi16(v, _mm_set1_epi32(0x01400140));
    // The first step joined two values as v0 * 64 + v1, this one joins two pairs as p0 * 4096 +
    // p1. The values 0, 16, 8, 3 make the pairs 16 and 515 and then 66051, which is 0x010203.
    // Little-endian storage puts its bytes in reverse, so the shuffle below picks 2, 1, 0.
    const __m128i lanes = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    const __m128i bytes =
        _mm_shuffle_epi8(lanes, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    // Sixteen bytes are stored but twelve count; the other four are zeros that the next block
    // overwrites.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
    return true;
}

// Returns the characters taken, a multiple of 16, and stops at the first block holding anything
// outside the alphabet, "=" included. Because of the 16-byte stores, out needs 4 bytes of room
// beyond the decoded ones.
TARVIK_SSSE3 size_t decodeAlphabetRunSsse3(const char16_t* in, size_t n, uint8_t* out) noexcept {
    size_t i = 0;
    for (; i + 16 <= n; i += 16, out += 12) {
        // Characters from U+0100 saturate to 0 or 0xFF, neither in the alphabet.
        const __m128i c = _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8)));
        // A refused block is left whole, even if its first characters are good; the caller decodes
        // from i on.
        if (!decode16(c, out)) break;
    }
    return i;
}

TARVIK_SSSE3 size_t decodeAlphabetRunAsciiSsse3(const char* in, size_t n, uint8_t* out) noexcept {
    size_t i = 0;
    // Bytes from 0x80 compare as negative numbers: outside every range.
    for (; i + 16 <= n; i += 16, out += 12)
        if (!decode16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), out)) break;
    // As in the UTF-16 form, the count is in characters; the bytes written are three quarters of
    // it.
    return i;
}

// A 64-entry byte table, in four registers, at indices 0..63.
TARVIK_SSSE3 inline __m128i lookup64(const uint8_t* table, __m128i index, const __m128i quarter[4]) {
    // The byte shuffle looks at the low four bits of an index, provided its top bit is clear,
    // which holds up to 63. Each quarter of the table therefore offers a candidate, and the masks
    // in quarter keep the one that bits 4 and 5 of the index ask for.
    __m128i r = _mm_setzero_si128();
    for (int q = 0; q < 4; ++q) {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * q));
        r = _mm_or_si128(r, _mm_and_si128(quarter[q], _mm_shuffle_epi8(t, index)));
    }
    return r;
}

TARVIK_SSSE3 inline __m128i select(__m128i mask, __m128i yes, __m128i no) {
    // The mask must be all ones or all zeros in each byte, as comparisons deliver it; other bits
    // would blend the two values.
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// 16 characters to bytes when everything outside the column 0x80..0x9F maps
// one to one and the column's characters hash without collision.
TARVIK_SSSE3 inline __m128i hashedBytes(__m128i lo, __m128i hi, __m128i same, const CodePageShape& s) {
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i mixH = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.mixHigh));
    const __m128i mixL = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.mixLow));
    // The bucket is lo + mixHigh[hi & 15] + mixLow[lo >> 4], cut to six bits. For U+20AC that is
    // 0xAC + mixHigh[0] + mixLow[10]. The tables must be built with this same formula, and the two
    // wider versions below repeat it.
    __m128i h = _mm_add_epi8(lo, _mm_shuffle_epi8(mixH, _mm_and_si128(hi, nibble)));
    // There is no byte-wise shift, so the 16-bit one drags in bits of the neighbouring byte; the
    // nibble mask removes them.
    h = _mm_add_epi8(h, _mm_shuffle_epi8(mixL, _mm_and_si128(_mm_srli_epi16(lo, 4), nibble)));
    h = _mm_and_si128(h, _mm_set1_epi8(63));
    const __m128i part = _mm_and_si128(h, _mm_set1_epi8(0x30));
    const __m128i quarter[4] = {_mm_cmpeq_epi8(part, _mm_setzero_si128()),
                                _mm_cmpeq_epi8(part, _mm_set1_epi8(0x10)),
                                _mm_cmpeq_epi8(part, _mm_set1_epi8(0x20)),
                                _mm_cmpeq_epi8(part, _mm_set1_epi8(0x30))};
    // Several characters can reach one bucket: U+30AC goes where U+20AC goes, since the hash sees
    // just the low nibble of the high byte. Comparing both stored halves tells them apart, and a
    // character that is not the stored one becomes '?'. The page's byteOf table must give '?'
    // there too, as it serves the characters after the last block.
    const __m128i match = _mm_and_si128(_mm_cmpeq_epi8(lookup64(s.bucketLo, h, quarter), lo),
                                        _mm_cmpeq_epi8(lookup64(s.bucketHi, h, quarter), hi));
    const __m128i other = select(match, lookup64(s.bucketByte, h, quarter), _mm_set1_epi8('?'));
    // Lanes that map one to one take lo whatever their bucket held, so the tables need to describe
    // the column's characters only.
    return select(same, lo, other);
}

TARVIK_AVX2 size_t charsToBytesAvx2(const char16_t* in, size_t n, uint8_t* out, const CodePageShape& s) noexcept;

TARVIK_SSSE3 void charsToBytesSsse3(const char16_t* in, size_t n, uint8_t* out, const uint8_t* byteOf,
                                    const CodePageShape& shape, bool avx2) noexcept {
    const __m128i low = _mm_set1_epi16(0xFF);
    const __m128i zero = _mm_setzero_si128();
    // The wide loop works by the hash alone, so a page without one starts here at 0. Otherwise i
    // is a multiple of 32, and the loop below sees at most one more full block.
    size_t i = avx2 && shape.hashed ? charsToBytesAvx2(in, n, out, shape) : 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8));
        // The pack saturates, so the units are cut to one byte first: without the mask U+0141
        // would become 0xFF instead of 0x41.
        const __m128i lo = _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low));
        const __m128i hi = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
        // The lanes that map one to one: below U+0080, or (with the upper
        // half) below U+0100 and outside U+0080..U+009F.
        __m128i same;
        // The top three bits of a byte read 0x80 just for 0x80 to 0x9F: 0x93 gives 0x80, while
        // 0xA3 gives 0xA0 and stays one to one.
        if (shape.upperLatin1) {
            same = _mm_andnot_si128(_mm_cmpeq_epi8(_mm_and_si128(lo, _mm_set1_epi8(static_cast<char>(0xE0))),
                                                   _mm_set1_epi8(static_cast<char>(0x80))),
                                    _mm_cmpeq_epi8(hi, zero));
        } else {
            // As a signed number a byte above -1 has its top bit clear, which is the test for
            // codes below 0x80.
            same = _mm_and_si128(_mm_cmpgt_epi8(lo, _mm_set1_epi8(-1)), _mm_cmpeq_epi8(hi, zero));
        }
        const int sameMask = _mm_movemask_epi8(same);
        // For a block that maps one to one the low bytes are already the answer, so no table is
        // touched.
        if (sameMask == 0xFFFF) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), lo);
        } else if (shape.hashed) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), hashedBytes(lo, hi, same, shape));
        } else {
            // The low bytes are stored first and the wrong lanes mended afterwards; the other way
            // round the store would undo the mending. A sameMask of 0xFFF6 leaves others at
            // 0x0009, so lanes 0 and 3 are looked up in byteOf.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), lo);
            unsigned others = ~static_cast<unsigned>(sameMask) & 0xFFFFu;
            while (others) {
                const unsigned j = static_cast<unsigned>(__builtin_ctz(others));
                out[i + j] = byteOf[in[i + j]];
                // Clears the lowest set bit, so the loop runs once per lane to mend.
                others &= others - 1;
            }
        }
    }
    // Fewer than 16 characters are left here.
    charsToBytesPlain(in + i, n - i, out + i, byteOf);
}

// The same 32 characters at a time, for the column's hash: twice the width
// halves its cost, which is what makes random bytes as text convert faster
// than they can be encoded.
struct Tables256 {
    // Each register holds the same 16 table bytes in both halves, because the AVX2 byte shuffle
    // cannot reach across halves. The arrays hold the 64 buckets in quarters of 16.
    __m256i mixHigh, mixLow, lo[4], hi[4], byte[4];
};

TARVIK_AVX2 inline __m256i broadcast16(const uint8_t* p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

TARVIK_AVX2 inline __m256i select256(__m256i mask, __m256i yes, __m256i no) {
    // The blend takes the value for a clear mask first, hence the swapped arguments. It reads just
    // the top bit of each mask byte, which lookup64 makes use of.
    return _mm256_blendv_epi8(no, yes, mask);
}

// A 64-entry table in four quarters at indices h (0..63): each quarter by
// the low nibble, then the quarter by bits 4 and 5 of h, which bit4 and bit5
// hold in each byte's top bit.
TARVIK_AVX2 inline __m256i lookup64(const __m256i quarter[4], __m256i h, __m256i bit4, __m256i bit5) {
    // Index 37 is 0x25: bit 5 is set and bit 4 clear, which leads to quarter 2, and the low nibble
    // picks entry 5 there, 2 * 16 + 5.
    const __m256i low = _mm256_blendv_epi8(_mm256_shuffle_epi8(quarter[0], h), _mm256_shuffle_epi8(quarter[1], h), bit4);
    const __m256i high = _mm256_blendv_epi8(_mm256_shuffle_epi8(quarter[2], h), _mm256_shuffle_epi8(quarter[3], h), bit4);
    return _mm256_blendv_epi8(low, high, bit5);
}

TARVIK_AVX2 inline __m256i hashedBytes256(__m256i lo, __m256i hi, __m256i same, const Tables256& t) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i h = _mm256_add_epi8(lo, _mm256_shuffle_epi8(t.mixHigh, _mm256_and_si256(hi, nibble)));
    h = _mm256_add_epi8(h, _mm256_shuffle_epi8(t.mixLow, _mm256_and_si256(_mm256_srli_epi16(lo, 4), nibble)));
    h = _mm256_and_si256(h, _mm256_set1_epi8(63));
    // Shifts by 3 and 2 bring bits 4 and 5 of each byte to its top. Bits that spill into the next
    // byte land at its low end, where the blends do not look.
    const __m256i bit4 = _mm256_slli_epi16(h, 3), bit5 = _mm256_slli_epi16(h, 2);
    const __m256i eLo = lookup64(t.lo, h, bit4, bit5), eHi = lookup64(t.hi, h, bit4, bit5),
                  byte = lookup64(t.byte, h, bit4, bit5);
    const __m256i match = _mm256_and_si256(_mm256_cmpeq_epi8(eLo, lo), _mm256_cmpeq_epi8(eHi, hi));
    return select256(same, lo, select256(match, byte, _mm256_set1_epi8('?')));
}

// Returns the characters taken, a multiple of 32. The upper half is taken as one to one without a
// look at shape.upperLatin1, so hashed may be set only for a page where that holds too.
TARVIK_AVX2 size_t charsToBytesAvx2(const char16_t* in, size_t n, uint8_t* out, const CodePageShape& s) noexcept {
    Tables256 t;
    t.mixHigh = broadcast16(s.mixHigh);
    t.mixLow = broadcast16(s.mixLow);
    for (int q = 0; q < 4; ++q) {
        t.lo[q] = broadcast16(s.bucketLo + 16 * q);
        t.hi[q] = broadcast16(s.bucketHi + 16 * q);
        t.byte[q] = broadcast16(s.bucketByte + 16 * q);
    }
    // Each 128-bit half of a unit pair's bytes: the low bytes first, then
    // the high ones.
    const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10,
                                           12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m256i zero = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i a = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)), split);
        const __m256i b = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 16)), split);
        // The unpacks work within each 128-bit half; the permutation puts
        // the four quarters back in order.
        const __m256i lo = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xD8);
        // 0xD8 names the quarters in the order 0, 2, 1, 3. The unpack left a's first, b's first,
        // a's second and b's second quarter.
        const __m256i hi = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(a, b), 0xD8);
        const __m256i same = _mm256_andnot_si256(
            _mm256_cmpeq_epi8(_mm256_and_si256(lo, _mm256_set1_epi8(static_cast<char>(0xE0))),
                              _mm256_set1_epi8(static_cast<char>(0x80))),
            _mm256_cmpeq_epi8(hi, zero));
        // The table lookups are skipped for a block without a column character or one from U+0100
        // on.
        const __m256i r = _mm256_movemask_epi8(same) == -1 ? lo : hashedBytes256(lo, hi, same, t);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), r);
    }
    return i;
}

[[maybe_unused]] bool detectAvx2() noexcept {
    // Prepares the data that __builtin_cpu_supports reads. The function has no caller when the
    // wide kernels are switched off.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// ---- AVX2: the codec's loops twice as wide ----

// 24 bytes, 12 in each 128-bit half of the value, to 32 alphabet characters.
TARVIK_AVX2 inline __m256i encode24(__m256i in) {
    in = _mm256_shuffle_epi8(in, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4,
                                                  3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    // From here on these are the steps of encode12 in both halves at once. Since the shuffle above
    // stays within its half, the input must come as load24 arranges it, not as 24 bytes in a row.
    const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    const __m256i idx = _mm256_or_si256(t1, t3);
    __m256i r = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    const __m256i less = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx);
    r = _mm256_or_si256(r, _mm256_and_si256(less, _mm256_set1_epi8(13)));
    const __m256i shift = _mm256_setr_epi8(
        'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    r = _mm256_shuffle_epi8(shift, r);
    return _mm256_add_epi8(r, idx);
}

TARVIK_AVX2 inline __m256i load24(const uint8_t* in) {
    // The second load starts at byte 12 and is 16 long, so 28 bytes are read for the 24 that are
    // used.
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12)), 1);
}

// Each returns the bytes it took, a multiple of 24; the caller goes on from there.
TARVIK_AVX2 size_t encodeGroupsAvx2(const uint8_t* in, size_t n, char16_t* out) noexcept {
    size_t i = 0;
    // The limit is 28, not 24, because of what load24 reads. With n = 52 the loop runs at 0 and at
    // 24 and returns 48, leaving 4 bytes to the next loop.
    for (; i + 28 <= n; i += 24, out += 32) {
        const __m256i r = encode24(load24(in + i));
        // This widening keeps the order across the whole register, so no permutation is needed
        // after it.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepu8_epi16(_mm256_castsi256_si128(r)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), _mm256_cvtepu8_epi16(_mm256_extracti128_si256(r, 1)));
    }
    return i;
}

TARVIK_AVX2 size_t encodeGroupsAsciiAvx2(const uint8_t* in, size_t n, char* out) noexcept {
    size_t i = 0;
    for (; i + 28 <= n; i += 24, out += 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), encode24(load24(in + i)));
    return i;
}

// 32 characters of the standard alphabet to their 24 bytes at out (32
// written); false, with nothing written, when any lane holds another one.
// A character is checked by its two nibbles: the low one picks the set of
// high nibbles that make alphabet characters with it, one bit each; the
// high one (with "/" apart) picks what is added to make the value.
TARVIK_AVX2 inline bool decode32(__m256i c, uint8_t* out) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    // The shift works on 32-bit lanes, and the mask drops what came in from the neighbouring byte.
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
    const __m256i low = _mm256_and_si256(c, nibble);
    // Bit h set: high nibble h with this low nibble is in the alphabet.
    const __m256i sets = _mm256_setr_epi8(
        static_cast<char>(0xA8), static_cast<char>(0xF8), static_cast<char>(0xF8), static_cast<char>(0xF8),
        static_cast<char>(0xF8), static_cast<char>(0xF8), static_cast<char>(0xF8), static_cast<char>(0xF8),
        static_cast<char>(0xF8), static_cast<char>(0xF8), static_cast<char>(0xF0), 0x54, 0x50, 0x50, 0x50, 0x54,
        static_cast<char>(0xA8), static_cast<char>(0xF8), static_cast<char>(0xF8), static_cast<char>(0xF8),
        static_cast<char>(0xF8), static_cast<char>(0xF8), static_cast<char>(0xF8), static_cast<char>(0xF8),
        static_cast<char>(0xF8), static_cast<char>(0xF8), static_cast<char>(0xF0), 0x54, 0x50, 0x50, 0x50, 0x54);
    // 1 << h for high nibbles 0 to 7; none for 8 to 15 (codes from 0x80).
    const __m256i bit = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 32,
                                         64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
    // 'Q' is 0x51: the set for low nibble 1 is 0xF8, the bit for high nibble 5 is 0x20, and they
    // meet. '=' is 0x3D: the set 0x50 and the bit 0x08 do not, so the lane is zero and the block
    // is refused.
    const __m256i hits = _mm256_and_si256(_mm256_shuffle_epi8(sets, low), _mm256_shuffle_epi8(bit, high));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(hits, _mm256_setzero_si256()))) return false;
    const __m256i shifts = _mm256_setr_epi8(0, 0, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 19, 4,
                                            -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    // "+" and "/" share the high nibble 2 but need different shifts: 43 + 19 = 62 and 47 + 16 =
    // 63. For the other characters the high nibble is enough, as in 'a', 97 - 71 = 26.
    const __m256i shift = _mm256_blendv_epi8(_mm256_shuffle_epi8(shifts, high), _mm256_set1_epi8(16),
                                             _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/')));
    const __m256i v = _mm256_add_epi8(c, shift);
    // The same two joining steps as in decode16, four values to one 24-bit number per lane.
    const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    const __m256i lanes = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_shuffle_epi8(
        lanes, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8,
                                14, 13, 12, -1, -1, -1, -1));
    // The 12 bytes of each half side by side.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7)));
    return true;
}

// Returns the characters taken, a multiple of 32. The last 8 of the 32 bytes stored for a block
// are surplus, so out needs that much room beyond the decoded bytes.
TARVIK_AVX2 size_t decodeAlphabetRunAvx2(const char16_t* in, size_t n, uint8_t* out) noexcept {
    size_t i = 0;
    for (; i + 32 <= n; i += 32, out += 24) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 16));
        // Characters from U+0100 saturate to 0 or 0xFF, neither in the
        // alphabet; the permutation puts the packed quarters back in order.
        const __m256i c = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
        // The refused block may still hold 16 good characters at its start; the SSSE3 loop that
        // follows gets to take them.
        if (!decode32(c, out)) break;
    }
    return i;
}

TARVIK_AVX2 size_t decodeAlphabetRunAsciiAvx2(const char* in, size_t n, uint8_t* out) noexcept {
    size_t i = 0;
    for (; i + 32 <= n; i += 32, out += 24)
        if (!decode32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)), out)) break;
    return i;
}

// Bytes to characters where everything maps one to one but the column
// 0x80..0x9F; returns the bytes it took, a multiple of 32.
TARVIK_AVX2 size_t bytesToCharsAvx2(const uint8_t* in, size_t n, char16_t* out, const CodePageShape& shape) noexcept {
    // The column's 32 entries are split at 16: the low nibble of a byte picks the entry and bit 4
    // the half. Byte 0x93 reads entry 3 of the second half, which is entry 19 of the column.
    const __m256i lo0 = broadcast16(shape.columnLo), lo1 = broadcast16(shape.columnLo + 16);
    const __m256i hi0 = broadcast16(shape.columnHi), hi1 = broadcast16(shape.columnHi + 16);
    const __m256i zero = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i column = _mm256_cmpeq_epi8(_mm256_and_si256(x, _mm256_set1_epi8(static_cast<char>(0xE0))),
                                                 _mm256_set1_epi8(static_cast<char>(0x80)));
        // These are right as they stand for bytes outside the column, whose characters have the
        // byte's own code.
        __m256i lowBytes = x, highBytes = zero;
        if (_mm256_movemask_epi8(column)) {
            const __m256i second = _mm256_slli_epi16(x, 3);  // bit 4 of each byte to its top bit
            const __m256i idx = _mm256_and_si256(x, _mm256_set1_epi8(0x0F));
            const __m256i cLo = _mm256_blendv_epi8(_mm256_shuffle_epi8(lo0, idx), _mm256_shuffle_epi8(lo1, idx), second);
            const __m256i cHi = _mm256_blendv_epi8(_mm256_shuffle_epi8(hi0, idx), _mm256_shuffle_epi8(hi1, idx), second);
            lowBytes = _mm256_blendv_epi8(x, cLo, column);
            // The mask keeps the high byte at zero outside the column, where the lookups returned
            // entries that mean nothing.
            highBytes = _mm256_and_si256(column, cHi);
        }
        // unpack works within each half: characters 0-7 and 16-23, then 8-15 and 24-31.
        const __m256i first = _mm256_unpacklo_epi8(lowBytes, highBytes);
        const __m256i next = _mm256_unpackhi_epi8(lowBytes, highBytes);
        // 0x20 joins the lower halves of both registers and 0x31 the upper ones, which restores
        // the order of the characters.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute2x128_si256(first, next, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 16), _mm256_permute2x128_si256(first, next, 0x31));
    }
    return i;
}

TARVIK_SSSE3 void bytesToCharsSsse3(const uint8_t* in, size_t n, char16_t* out, const char16_t* charOf,
                                    const CodePageShape& shape) noexcept {
    const __m128i zero = _mm_setzero_si128();
    const __m128i nibble = _mm_set1_epi8(0x0F);
    size_t i = 0;
    if (shape.upperLatin1) {
        // Everything maps one to one but the column 0x80..0x9F, whose
        // characters come from two 32-entry tables (low and high bytes).
        const __m128i lo0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shape.columnLo));
        const __m128i lo1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shape.columnLo + 16));
        const __m128i hi0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shape.columnHi));
        const __m128i hi1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shape.columnHi + 16));
        for (; i + 16 <= n; i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
            const __m128i column = _mm_cmpeq_epi8(_mm_and_si128(x, _mm_set1_epi8(static_cast<char>(0xE0))),
                                                  _mm_set1_epi8(static_cast<char>(0x80)));
            __m128i lowBytes = x, highBytes = zero;
            if (_mm_movemask_epi8(column)) {
                // SSSE3 has no blend by the top bit, so bit 4 is turned into a full mask by a
                // comparison.
                const __m128i second = _mm_cmpeq_epi8(_mm_and_si128(x, _mm_set1_epi8(0x10)), _mm_set1_epi8(0x10));
                const __m128i idx = _mm_and_si128(x, nibble);
                const __m128i cLo = select(second, _mm_shuffle_epi8(lo1, idx), _mm_shuffle_epi8(lo0, idx));
                const __m128i cHi = select(second, _mm_shuffle_epi8(hi1, idx), _mm_shuffle_epi8(hi0, idx));
                lowBytes = select(column, cLo, x);
                highBytes = _mm_and_si128(column, cHi);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(lowBytes, highBytes));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(lowBytes, highBytes));
        }
    } else {
        for (; i + 16 <= n; i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
            // Widens the whole block as if it were ASCII; the loop below then replaces the
            // characters of bytes from 0x80, so this store has to come first.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(x, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(x, zero));
            unsigned others = static_cast<unsigned>(_mm_movemask_epi8(x));  // bytes from 0x80
            while (others) {
                const unsigned j = static_cast<unsigned>(__builtin_ctz(others));
                out[i + j] = charOf[in[i + j]];
                others &= others - 1;
            }
        }
    }
    // Takes the last bytes, fewer than 16, through charOf in both cases.
    bytesToCharsPlain(in + i, n - i, out + i, charOf);
}

// Returns the units narrowed, a multiple of 16. It stops before the first block that holds a unit
// from U+0080 on or, with xmlPlain, one of the listed characters. The stop is by block, so good
// characters may come before the one at fault.
TARVIK_SSSE3 size_t narrowAsciiSsse3(const char16_t* in, size_t n, char* out, bool xmlPlain) noexcept {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8));
        // OR-ing the two registers tests 16 units at once: a bit from 0x80 up in either one
        // survives the mask.
        const __m128i high = _mm_and_si128(_mm_or_si128(a, b), _mm_set1_epi16(static_cast<short>(0xFF80)));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xFFFF) break;
        const __m128i c = _mm_packus_epi16(a, b);
        __m128i stop = _mm_setzero_si128();
        // CR is among them because an XML parser turns a bare one into LF. Other control
        // characters are not looked for here.
        if (xmlPlain) {
            stop = _mm_or_si128(stop, _mm_cmpeq_epi8(c, _mm_set1_epi8('&')));
            stop = _mm_or_si128(stop, _mm_cmpeq_epi8(c, _mm_set1_epi8('<')));
            stop = _mm_or_si128(stop, _mm_cmpeq_epi8(c, _mm_set1_epi8('>')));
            stop = _mm_or_si128(stop, _mm_cmpeq_epi8(c, _mm_set1_epi8('"')));
            stop = _mm_or_si128(stop, _mm_cmpeq_epi8(c, _mm_set1_epi8('\'')));
            stop = _mm_or_si128(stop, _mm_cmpeq_epi8(c, _mm_set1_epi8('\r')));
        }
        if (_mm_movemask_epi8(stop)) break;
        // Reached only by a block that passed the tests, so out holds nothing of the block that
        // stopped the loop.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), c);
    }
    return i;
}

TARVIK_SSSE3 size_t widenAsciiSsse3(const char* in, size_t n, char16_t* out) noexcept {
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        // The mask gathers the top bit of each byte, so it is zero just when the block is ASCII.
        if (_mm_movemask_epi8(x)) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(x, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(x, zero));
    }
    return i;
}

// Counts units from U+0020 to U+D7FF in blocks of 16. Tab, LF and CR, surrogates and everything
// from U+E000 on stop the run as well, though XML allows many of these; the caller has to judge
// them one by one.
TARVIK_SSSE3 size_t xmlSafeRunSsse3(const char16_t* in, size_t n) noexcept {
    // c - 0x20 below 0xD7E0, unsigned, through the signed comparison of the
    // values moved by 0x8000.
    const __m128i shift = _mm_set1_epi16(static_cast<short>(0x8000 - 0x20));
    // At the edges, U+0020 moves to 0x8000, the smallest signed value, and passes, while U+001F
    // moves to 0x7FFF, the largest, and fails. U+D7FF moves to 0x57DF, just below this limit of
    // 0x57E0, and U+D800 lands on it and fails.
    const __m128i limit = _mm_set1_epi16(static_cast<short>(0xD7E0 - 0x8000));
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), shift);
        const __m128i b = _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8)), shift);
        const __m128i ok = _mm_and_si128(_mm_cmplt_epi16(a, limit), _mm_cmplt_epi16(b, limit));
        if (_mm_movemask_epi8(ok) != 0xFFFF) break;
    }
    return i;
}

TARVIK_SSSE3 size_t findUnitSsse3(const char16_t* in, size_t n, char16_t c) noexcept {
    const __m128i want = _mm_set1_epi16(static_cast<short>(c));
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), want);
        const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8)), want);
        // The signed pack turns 0xFFFF into 0xFF and keeps 0, so the mask has one bit per unit and
        // its lowest set bit is the index of the first match.
        const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
        if (m) return i + static_cast<size_t>(__builtin_ctz(m));
    }
    // Unlike most of the loops here, this function finishes the input itself, and n means not
    // found.
    for (; i < n; ++i)
        if (in[i] == c) return i;
    return n;
}

// Returns the place of the first match or, without one, the number of bytes searched, a multiple
// of 32. The two need no telling apart: findByteBlocks goes on from there and finds a match at
// once.
TARVIK_SSSE3 size_t findByteSsse3(const char* in, size_t n, char c) noexcept {
    const __m128i want = _mm_set1_epi8(c);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), want);
        const __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16)), want);
        // The second mask goes into the upper half, so bit 16 stands for byte 16 and the lowest
        // set bit is the earliest match in the 32 bytes.
        const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(a)) |
                           (static_cast<unsigned>(_mm_movemask_epi8(b)) << 16);
        if (m) return i + static_cast<size_t>(__builtin_ctz(m));
    }
    return i;
}

// The bytes plainXmlBytes stops at, by nibbles: a byte stops when the
// entries of its low and of its high nibble share a bit. Bit 0: 0x00..0x0F
// but tab, LF and CR; bit 1: 0x10..0x1F; bit 2: "<"; bit 3: "&"; bit 4: 0xED
// and 0xEF.
struct StopNibbles {
    uint8_t low[16], high[16];
};

constexpr StopNibbles makeStopNibbles() {
    StopNibbles t{};
    for (int l = 0; l < 16; ++l) {
        // Bit 1 stands in each low entry because 0x10 to 0x1F stop whatever their low nibble is.
        uint8_t v = 0x02;
        if (l != 0x9 && l != 0xA && l != 0xD) v |= 0x01;
        if (l == 0xC) v |= 0x04;
        if (l == 0x6) v |= 0x08;
        if (l == 0xD || l == 0xF) v |= 0x10;
        t.low[l] = v;
    }
    // "<" is 0x3C: the low entry for 0xC is 0x07 and the high entry for 3 is 0x04, so they share a
    // bit. The comma, 0x2C, meets 0x08 instead and passes. High nibbles not set here stay 0 and
    // let their bytes through.
    t.high[0x0] = 0x01;
    t.high[0x1] = 0x02;
    t.high[0x3] = 0x04;
    t.high[0x2] = 0x08;
    // In UTF-8, 0xED starts U+D000 to U+DFFF, with the surrogates among them, and 0xEF starts
    // U+F000 to U+FFFF, with U+FFFE and U+FFFF. XML forbids some of these, so the scan hands both
    // lead bytes to the caller.
    t.high[0xE] = 0x10;
    return t;
}

// Built at compile time, so the loops need no setup and no lock.
constexpr StopNibbles kStopNibbles = makeStopNibbles();

TARVIK_SSSE3 size_t plainXmlBytesSsse3(const char* in, size_t n) noexcept {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kStopNibbles.low));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kStopNibbles.high));
    const __m128i nibble = _mm_set1_epi8(0x0F);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i kind = _mm_and_si128(_mm_shuffle_epi8(low, _mm_and_si128(x, nibble)),
                                           _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi16(x, 4), nibble)));
        // The comparison marks the bytes that pass, so the mask is inverted to mark those that
        // stop. The AND removes the upper 16 bits, which the inversion has set.
        if (const unsigned m = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(kind, _mm_setzero_si128()))) & 0xFFFFu)
            return i + static_cast<size_t>(__builtin_ctz(m));
    }
    return i;
}

TARVIK_SSSE3 size_t asciiPrefixSsse3(const char* in, size_t n) noexcept {
    size_t i = 0;
    // Leaves at the exact byte when it finds one from 0x80 on; otherwise the count is the largest
    // multiple of 16 within n.
    for (; i + 16 <= n; i += 16)
        if (const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)))))
            return i + static_cast<size_t>(__builtin_ctz(m));
    return i;
}

TARVIK_AVX2 size_t asciiPrefixAvx2(const char* in, size_t n) noexcept {
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 32));
        // This loop only notices that such a byte is among the 64; i stays put, and the loop below
        // goes over the same bytes again to find the place.
        if (_mm256_movemask_epi8(_mm256_or_si256(a, b))) break;
    }
    for (; i + 32 <= n; i += 32)
        if (const unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)))))
            return i + static_cast<size_t>(__builtin_ctz(m));
    return i;
}

TARVIK_AVX2 size_t plainXmlBytesAvx2(const char* in, size_t n) noexcept {
    const __m256i low = broadcast16(kStopNibbles.low);
    const __m256i high = broadcast16(kStopNibbles.high);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i kind = _mm256_and_si256(_mm256_shuffle_epi8(low, _mm256_and_si256(x, nibble)),
                                              _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble)));
        // The mask has 32 bits, one per byte, so the inversion leaves no stray bits and needs no
        // AND.
        if (const unsigned m = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(kind, _mm256_setzero_si256()))))
            return i + static_cast<size_t>(__builtin_ctz(m));
    }
    return i;
}

#if TARVIK_AVX512_KERNELS

// GCC 12's AVX-512 intrinsics start several forms from an undefined value,
// which its warnings take for an uninitialised one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

// ---- AVX-512: the same loops with 64-byte registers and byte permutations ----


[[maybe_unused]] bool detectAvx512() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
}

// 48 bytes to 64 alphabet characters: each 32-bit lane gets bytes b1 b0 b2 b1
// of one group, the multishift picks its four 6-bit fields, and a permutation
// through the alphabet gives the characters.
TARVIK_AVX512 inline __m512i encode48(const uint8_t* in) {
    // The masked load touches 48 bytes and no more, so the loops can run down to the last 48
    // bytes, without the surplus the narrower loads need.
    const __m512i v = _mm512_maskz_loadu_epi8((uint64_t{1} << 48) - 1, in);
    const __m512i spread = _mm512_permutexvar_epi8(
        _mm512_setr_epi32(0x01020001, 0x04050304, 0x07080607, 0x0a0b090a, 0x0d0e0c0d, 0x10110f10, 0x13141213,
                          0x16171516, 0x191a1819, 0x1c1d1b1c, 0x1f201e1f, 0x22232122, 0x25262425, 0x28292728,
                          0x2b2c2a2b, 0x2e2f2d2e),
        v);
    // The control bytes are bit positions in each 64-bit lane: 10, 4, 22 and 16 for the four
    // values of the first group, and 32 more for the second. Eight bits are taken at each, two too
    // many, which the permutation below ignores since it uses six bits of an index.
    const __m512i fields = _mm512_multishift_epi64_epi8(_mm512_set1_epi64(0x3036242a1016040aLL), spread);
    return _mm512_permutexvar_epi8(fields, _mm512_loadu_si512(kAlphabet));
}

TARVIK_AVX512 size_t encodeGroupsAvx512(const uint8_t* in, size_t n, char16_t* out) noexcept {
    size_t i = 0;
    for (; i + 48 <= n; i += 48, out += 64) {
        const __m512i r = encode48(in + i);
        // Each half of the characters is widened to 32 units in order, so the two stores together
        // hold the 64 characters.
        _mm512_storeu_si512(out, _mm512_cvtepu8_epi16(_mm512_castsi512_si256(r)));
        _mm512_storeu_si512(out + 32, _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(r, 1)));
    }
    return i;
}

TARVIK_AVX512 size_t encodeGroupsAsciiAvx512(const uint8_t* in, size_t n, char* out) noexcept {
    size_t i = 0;
    for (; i + 48 <= n; i += 48, out += 64) _mm512_storeu_si512(out, encode48(in + i));
    return i;
}

// The tables of the 512-bit decoder: the value of each character below 0x80
// (0x80 for the ones outside the alphabet), and the byte picked for each of
// the 48 decoded bytes: bytes 2, 1, 0 of each 32-bit lane, the lanes in order.
struct Decode512Tables {
    // The alignment is required: decode64 reads both tables with aligned loads, which fault on
    // another address.
    alignas(64) uint8_t value[128];
    alignas(64) uint8_t pick[64];
};

constexpr Decode512Tables makeDecode512Tables() {
    Decode512Tables t{};
    for (uint8_t& e : t.value) e = 0x80;
    for (int k = 0; k < 64; ++k) t.value[static_cast<unsigned char>(kAlphabet[k])] = static_cast<uint8_t>(k);
    // The entries run 2, 1, 0, 6, 5, 4, 10 and so on; k = 4 gives 4 * 1 + 2 - 1 = 5. Entries 48 to
    // 63 stay 0, and the masked store leaves their bytes out.
    for (int k = 0; k < 48; ++k) t.pick[k] = static_cast<uint8_t>(4 * (k / 3) + 2 - k % 3);
    return t;
}

constexpr Decode512Tables kDecode512 = makeDecode512Tables();

// 64 characters of the standard alphabet, one per byte, to their 48 bytes at
// out; false, with nothing written, when any byte is another character.
TARVIK_AVX512 inline bool decode64(__m512i c, uint8_t* out) {
    // The lookup uses seven bits of each character, so 0xC1 reads the entry of 'A'. That is why
    // the test below takes the character itself into account along with the value.
    const __m512i v =
        _mm512_permutex2var_epi8(_mm512_load_si512(kDecode512.value), c, _mm512_load_si512(kDecode512.value + 64));
    // A byte from 0x80, or one whose value is marked 0x80, has its top bit set.
    if (_mm512_movepi8_mask(_mm512_or_si512(v, c))) return false;
    const __m512i pairs = _mm512_maddubs_epi16(v, _mm512_set1_epi32(0x01400140));
    const __m512i lanes = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00011000));
    // Exactly 48 bytes are written, so this loop, unlike the narrower decoders, needs no extra
    // room in out.
    _mm512_mask_storeu_epi8(out, (uint64_t{1} << 48) - 1,
                            _mm512_permutexvar_epi8(_mm512_load_si512(kDecode512.pick), lanes));
    return true;
}

TARVIK_AVX512 size_t decodeAlphabetRunAvx512(const char16_t* in, size_t n, uint8_t* out) noexcept {
    const __m512i high = _mm512_set1_epi16(static_cast<short>(0xFF00));
    __m512i low;
    {
        alignas(64) uint8_t idx[64];
        // Gives the indices 0, 2, 4 up to 126: in the two-register permutation 0 to 63 address a
        // and 64 to 127 address b. That picks the low byte of each of the 64 units, already in
        // order.
        for (int j = 0; j < 64; ++j) idx[j] = static_cast<uint8_t>((2 * j) & 127);
        low = _mm512_loadu_si512(idx);
    }
    size_t i = 0;
    for (; i + 64 <= n; i += 64, out += 48) {
        const __m512i a = _mm512_loadu_si512(in + i);
        const __m512i b = _mm512_loadu_si512(in + i + 32);
        // A character from U+0100 is outside the alphabet.
        if (_mm512_test_epi16_mask(_mm512_or_si512(a, b), high)) break;
        // The permutation drops the high bytes, which is sound only after the test above has found
        // them zero.
        if (!decode64(_mm512_permutex2var_epi8(a, low, b), out)) break;
    }
    return i;
}

TARVIK_AVX512 size_t decodeAlphabetRunAsciiAvx512(const char* in, size_t n, uint8_t* out) noexcept {
    size_t i = 0;
    for (; i + 64 <= n; i += 64, out += 48)
        if (!decode64(_mm512_loadu_si512(in + i), out)) break;
    return i;
}

// Characters to bytes for a page whose column hashes without collision.
TARVIK_AVX512 size_t charsToBytesAvx512(const char16_t* in, size_t n, uint8_t* out, const CodePageShape& s) noexcept {
    alignas(64) uint8_t pick[64];
    for (int j = 0; j < 64; ++j) pick[j] = static_cast<uint8_t>((2 * j) & 127);
    const __m512i even = _mm512_loadu_si512(pick);
    // One more than the even indices: the high bytes of the units.
    const __m512i odd = _mm512_add_epi8(even, _mm512_set1_epi8(1));
    // The mix tables are repeated in each 128-bit part because the byte shuffle looks up within
    // its part. The 64 buckets fill one register whole and are read by a full permutation instead.
    const __m512i mixHigh = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.mixHigh)));
    const __m512i mixLow = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.mixLow)));
    const __m512i bucketLo = _mm512_loadu_si512(s.bucketLo);
    const __m512i bucketHi = _mm512_loadu_si512(s.bucketHi);
    const __m512i bucketByte = _mm512_loadu_si512(s.bucketByte);
    const __m512i nibble = _mm512_set1_epi8(0x0F);
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i a = _mm512_loadu_si512(in + i);
        const __m512i b = _mm512_loadu_si512(in + i + 32);
        const __m512i lo = _mm512_permutex2var_epi8(a, even, b);
        const __m512i hi = _mm512_permutex2var_epi8(a, odd, b);
        // One to one: below U+0100 and outside U+0080..U+009F.
        const __mmask64 same =
            _mm512_testn_epi8_mask(hi, hi) &
            ~_mm512_cmpeq_epi8_mask(_mm512_and_si512(lo, _mm512_set1_epi8(static_cast<char>(0xE0))),
                                    _mm512_set1_epi8(static_cast<char>(0x80)));
        __m512i r = lo;
        // As in the narrower loops, the hash is worked out only for a block that holds a character
        // not mapping one to one.
        if (same != ~uint64_t{0}) {
            __m512i h = _mm512_add_epi8(lo, _mm512_shuffle_epi8(mixHigh, _mm512_and_si512(hi, nibble)));
            h = _mm512_add_epi8(h, _mm512_shuffle_epi8(mixLow, _mm512_and_si512(_mm512_srli_epi16(lo, 4), nibble)));
            // The permutations read the low 6 bits of h: the bucket.
            const __mmask64 match = _mm512_cmpeq_epi8_mask(_mm512_permutexvar_epi8(h, bucketLo), lo) &
                                    _mm512_cmpeq_epi8_mask(_mm512_permutexvar_epi8(h, bucketHi), hi);
            // Starts from '?' and puts in the bucket's byte where both halves matched.
            const __m512i other =
                _mm512_mask_mov_epi8(_mm512_set1_epi8('?'), match, _mm512_permutexvar_epi8(h, bucketByte));
            r = _mm512_mask_mov_epi8(other, same, lo);
        }
        _mm512_storeu_si512(out + i, r);
    }
    return i;
}

// Bytes to characters where everything maps one to one but the column
// 0x80..0x9F.
TARVIK_AVX512 size_t bytesToCharsAvx512(const uint8_t* in, size_t n, char16_t* out, const CodePageShape& shape) noexcept {
    alignas(64) uint8_t lo64[64] = {}, hi64[64] = {}, first[64], second[64];
    for (int k = 0; k < 32; ++k) {
        lo64[k] = shape.columnLo[k];
        hi64[k] = shape.columnHi[k];
        // Builds the interleaving for two stores: even places take a low byte, odd ones the high
        // byte, found at 64 and up in the second register. The first store covers characters 0 to
        // 31, the second 32 to 63.
        first[2 * k] = static_cast<uint8_t>(k);
        first[2 * k + 1] = static_cast<uint8_t>(64 + k);
        second[2 * k] = static_cast<uint8_t>(32 + k);
        second[2 * k + 1] = static_cast<uint8_t>(96 + k);
    }
    const __m512i columnLo = _mm512_loadu_si512(lo64), columnHi = _mm512_loadu_si512(hi64);
    const __m512i interleave0 = _mm512_loadu_si512(first), interleave1 = _mm512_loadu_si512(second);
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i x = _mm512_loadu_si512(in + i);
        // The column's bytes index the tables by their low 6 bits, 0 to 31.
        const __mmask64 column = _mm512_cmpeq_epi8_mask(_mm512_and_si512(x, _mm512_set1_epi8(static_cast<char>(0xE0))),
                                                        _mm512_set1_epi8(static_cast<char>(0x80)));
        // Bytes outside the column keep their value from x here, and get a zero high byte from the
        // next line. Byte 0x93 has the low six bits 19 and reads entry 19.
        const __m512i lowBytes = _mm512_mask_permutexvar_epi8(x, column, x, columnLo);
        const __m512i highBytes = _mm512_maskz_permutexvar_epi8(column, x, columnHi);
        _mm512_storeu_si512(out + i, _mm512_permutex2var_epi8(lowBytes, interleave0, highBytes));
        _mm512_storeu_si512(out + i + 32, _mm512_permutex2var_epi8(lowBytes, interleave1, highBytes));
    }
    return i;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

bool detectSsse3() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}

#endif

// Relaxed order is enough for both switches, as they guard no other data. A change may arrive
// between two checks within one entry point; that does no harm, because each loop starts from the
// count already done.
std::atomic<bool> g_forcePlain{false};
// 0 means no cap. 128 switches off the AVX2 and AVX-512 loops, and another non-zero value just the
// AVX-512 ones.
std::atomic<int> g_capBits{0};

inline bool useVector() noexcept {
#if TARVIK_X86_KERNELS
    // The processor is asked once, at the first call, and the language makes that initialisation
    // thread-safe. The switch is read on each call so that it can be changed at run time.
    static const bool has = detectSsse3();
    return has && !g_forcePlain.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

inline bool useAvx2() noexcept {
#if TARVIK_WIDE_KERNELS
    static const bool has = detectAvx2();
    // Includes useVector, so forcing plain loops turns off the wide ones too.
    return has && useVector() && g_capBits.load(std::memory_order_relaxed) != 128;
#else
    return false;
#endif
}

inline bool useAvx512() noexcept {
#if TARVIK_AVX512_KERNELS
    static const bool has = detectAvx512();
    // Builds on useAvx2 in turn: a true answer here means the narrower loops may run as well,
    // which the entry points need for the remainder.
    return has && useAvx2() && g_capBits.load(std::memory_order_relaxed) == 0;
#else
    return false;
#endif
}

}  // namespace

// Each kernel runs its widest loop first; the narrower ones take what is
// left from where it stopped.
void encodeGroups(const uint8_t* in, size_t n, char16_t* out) noexcept {
#if TARVIK_X86_KERNELS
    if (useVector()) {
        size_t done = 0;
#if TARVIK_AVX512_KERNELS
        if (useAvx512()) done = encodeGroupsAvx512(in, n, out);
#endif
        // done is a multiple of 48 bytes here, so done / 3 * 4 is exact. With n = 100 the 512-bit
        // loop takes 96 bytes and writes 128 characters; the last 4 bytes give one more group, and
        // one byte stays for the caller to pad.
        if (useAvx2()) done += encodeGroupsAvx2(in + done, n - done, out + done / 3 * 4);
        // Runs even when nothing much is left, as its plain tail is what completes the last
        // groups.
        return encodeGroupsSsse3(in + done, n - done, out + done / 3 * 4);
    }
#endif
    encodeGroupsPlain(in, n, out);
}

void encodeGroupsAscii(const uint8_t* in, size_t n, char* out) noexcept {
#if TARVIK_X86_KERNELS
    if (useVector()) {
        size_t done = 0;
#if TARVIK_AVX512_KERNELS
        if (useAvx512()) done = encodeGroupsAsciiAvx512(in, n, out);
#endif
        if (useAvx2()) done += encodeGroupsAsciiAvx2(in + done, n - done, out + done / 3 * 4);
        return encodeGroupsAsciiSsse3(in + done, n - done, out + done / 3 * 4);
    }
#endif
    // The template writes char here and char16_t in encodeGroups, from the same table.
    encodeGroupsPlain(in, n, out);
}

size_t decodeAlphabetRun(const char16_t* in, size_t n, uint8_t* out) noexcept {
#if TARVIK_X86_KERNELS
    if (useVector()) {
        size_t done = 0;
#if TARVIK_AVX512_KERNELS
        if (useAvx512()) done = decodeAlphabetRunAvx512(in, n, out);
#endif
        // A narrower loop also retries the block a wider one refused. Of 64 characters with a "="
        // at index 50, the 512-bit loop takes none, the AVX2 loop 32 and the SSSE3 loop 16, so 48
        // are reported and 36 bytes are valid.
        if (useAvx2()) done += decodeAlphabetRunAvx2(in + done, n - done, out + done / 4 * 3);
        return done + decodeAlphabetRunSsse3(in + done, n - done, out + done / 4 * 3);
    }
#endif
    (void)in;
    (void)n;
    (void)out;
    // Zero is a regular answer: the caller must be able to decode the whole text by itself, one
    // group at a time.
    return 0;
}

size_t decodeAlphabetRunAscii(const char* in, size_t n, uint8_t* out) noexcept {
#if TARVIK_X86_KERNELS
    if (useVector()) {
        size_t done = 0;
#if TARVIK_AVX512_KERNELS
        if (useAvx512()) done = decodeAlphabetRunAsciiAvx512(in, n, out);
#endif
        // done counts characters, in multiples of 4, so done / 4 * 3 is the exact number of bytes
        // written so far.
        if (useAvx2()) done += decodeAlphabetRunAsciiAvx2(in + done, n - done, out + done / 4 * 3);
        return done + decodeAlphabetRunAsciiSsse3(in + done, n - done, out + done / 4 * 3);
    }
#endif
    (void)in, (void)n, (void)out;
    return 0;
}

void charsToBytes(const char16_t* in, size_t n, uint8_t* out, const uint8_t* byteOf,
                  const CodePageShape& shape) noexcept {
#if TARVIK_X86_KERNELS
    // The vector loops pass codes below 0x80 through unchanged, so a page for which that does not
    // hold goes through its table alone.
    if (shape.ascii && useVector()) {
        size_t done = 0;
#if TARVIK_AVX512_KERNELS
        if (shape.hashed && useAvx512()) done = charsToBytesAvx512(in, n, out, shape);
#endif
        // One character makes one byte, so the same count moves both pointers. The last argument
        // lets the SSSE3 function start with the AVX2 loop where the page has a hash.
        return charsToBytesSsse3(in + done, n - done, out + done, byteOf, shape, useAvx2());
    }
#endif
    (void)shape;
    charsToBytesPlain(in, n, out, byteOf);
}

void bytesToChars(const uint8_t* in, size_t n, char16_t* out, const char16_t* charOf,
                  const CodePageShape& shape) noexcept {
#if TARVIK_X86_KERNELS
    if (shape.ascii && useVector()) {
        size_t done = 0;
#if TARVIK_AVX512_KERNELS
        // The wide loops know one exception to the one-to-one mapping, the column 0x80 to 0x9F.
        // For a page whose upper half differs, the SSSE3 function does the whole text and looks
        // those bytes up in charOf.
        if (shape.upperLatin1 && useAvx512()) done = bytesToCharsAvx512(in, n, out, shape);
#endif
        if (shape.upperLatin1 && useAvx2()) done += bytesToCharsAvx2(in + done, n - done, out + done, shape);
        return bytesToCharsSsse3(in + done, n - done, out + done, charOf, shape);
    }
#endif
    (void)shape;
    bytesToCharsPlain(in, n, out, charOf);
}

size_t narrowAscii(const char16_t* in, size_t n, char* out, bool xmlPlain) noexcept {
#if TARVIK_X86_KERNELS
    // The count can fall short of n even for plain ASCII, since up to 15 units at the end are not
    // taken. The caller has to finish those itself.
    if (useVector()) return narrowAsciiSsse3(in, n, out, xmlPlain);
#endif
    (void)in, (void)n, (void)out, (void)xmlPlain;
    return 0;
}

size_t widenAscii(const char* in, size_t n, char16_t* out) noexcept {
#if TARVIK_X86_KERNELS
    // As with narrowAscii, the caller goes on from the count, be it at a byte from 0x80 on or at a
    // short tail.
    if (useVector()) return widenAsciiSsse3(in, n, out);
#endif
    (void)in, (void)n, (void)out;
    return 0;
}

size_t xmlSafeRun(const char16_t* in, size_t n) noexcept {
#if TARVIK_X86_KERNELS
    if (useVector()) return xmlSafeRunSsse3(in, n);
#endif
    (void)in, (void)n;
    // Says nothing about the text, only that no block was checked.
    return 0;
}

size_t findUnit(const char16_t* in, size_t n, char16_t c) noexcept {
#if TARVIK_X86_KERNELS
    if (useVector()) return findUnitSsse3(in, n, c);
#endif
    for (size_t i = 0; i < n; ++i)
        if (in[i] == c) return i;
    return n;
}

size_t findByteBlocks(const char* in, size_t n, char c) noexcept {
    size_t i = 0;
#if TARVIK_X86_KERNELS
    // Without vector loops i stays 0 and the loop below searches the whole text.
    if (useVector()) i = findByteSsse3(in, n, c);
#endif
    for (; i < n; ++i)
        if (in[i] == c) return i;
    return n;
}

size_t findByte(const char* in, size_t n, char c) noexcept {
#if defined(__GLIBC__)
    // An empty text may come with a null pointer, which memchr must not be given even for a length
    // of 0. glibc's memchr picks a vector version for the processor by itself, so the loops here
    // are left out.
    const void* at = n ? std::memchr(in, static_cast<unsigned char>(c), n) : nullptr;
    return at ? static_cast<size_t>(static_cast<const char*>(at) - in) : n;
#else
    return findByteBlocks(in, n, c);
#endif
}

size_t asciiPrefix(const char* in, size_t n) noexcept {
    size_t i = 0;
#if TARVIK_X86_KERNELS
    if (useAvx2()) i = asciiPrefixAvx2(in, n);
    // Adding the counts is right even if the AVX2 loop stopped at a byte from 0x80 on: the SSSE3
    // loop then starts at that very byte and adds 0.
    if (useVector()) i += asciiPrefixSsse3(in + i, n - i);
#endif
    while (i < n && static_cast<unsigned char>(in[i]) < 0x80) ++i;
    return i;
}

size_t plainXmlBytes(const char* in, size_t n) noexcept {
    size_t i = 0;
#if TARVIK_X86_KERNELS
    if (useAvx2()) i = plainXmlBytesAvx2(in, n);
    // Starts where the AVX2 loop ended; if that was a stopping byte, this adds 0 and the loop
    // below breaks at once.
    if (useVector()) i += plainXmlBytesSsse3(in + i, n - i);
#endif
    for (; i < n; ++i) {
        const auto b = static_cast<unsigned char>(in[i]);
        // This condition and kStopNibbles describe the same set of bytes and must be changed
        // together, or the result would depend on the processor and on where a byte falls in a
        // block. CR passes in both.
        if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == '<' || b == '&' || b == 0xED || b == 0xEF) break;
    }
    return i;
}

bool vectorised() noexcept { return useVector(); }

void forcePlainLoops(bool plain) noexcept { g_forcePlain.store(plain, std::memory_order_relaxed); }

// Reports the widest loops in use now, so the answer follows both switches as well as the
// processor.
int vectorBits() noexcept { return useAvx512() ? 512 : useAvx2() ? 256 : useVector() ? 128 : 0; }

// A cap can only narrow the choice: 512 does not bring in the AVX-512 loops but turns them off,
// and 0 lifts the cap.
void capVectorBits(int bits) noexcept { g_capBits.store(bits, std::memory_order_relaxed); }

}  // namespace tarvik::kernels
