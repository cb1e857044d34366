#include "soap/reply_inflater.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "util/huge_pages.hpp"

namespace tarvik::soap {

namespace {

constexpr size_t kMinRoom = 64 * 1024;
// The most room taken in one step beyond doubling what is already there, so
// that a stream that promises much (a high ratio over a long announced
// length) commits memory only as it delivers.
constexpr uint64_t kMaxStep = uint64_t{64} << 20;
// Compressed bytes go to zlib as they come until this many have come; past
// that they are gathered into rounds of this size (a small reply never takes
// the room for them).
constexpr size_t kRound = 256 * 1024;

// The two bytes of a zlib header: deflate, a window of at most 32 KiB, and a
// check that makes the pair a multiple of 31. A raw deflate stream may start
// otherwise.
bool zlibHeader(unsigned char cmf, unsigned char flg) {
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

#if defined(__x86_64__) || defined(__i386__)
#define TARVIK_CLMUL_CRC 1
// CRC-32 folded 64 bytes at a time with carry-less multiplication, after
// Intel's "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ"
// (the constants of the bit-reflected gzip polynomial). size: at least 64, a
// multiple of 16; crc: the running value, inverted.
#define TARVIK_CLMUL __attribute__((target("pclmul,sse4.1")))
TARVIK_CLMUL inline __m128i load(const unsigned char* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}
// x times x^n, x^(n-64) (the two halves of k) modulo the polynomial, plus next.
TARVIK_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

TARVIK_CLMUL uint32_t foldCrc(const unsigned char* p, size_t size, uint32_t crc) {
    alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    p += 64;
    size -= 64;
    for (; size >= 64; p += 64, size -= 64) {
        x1 = fold(x1, k, load(p));
        x2 = fold(x2, k, load(p + 16));
        x3 = fold(x3, k, load(p + 32));
        x4 = fold(x4, k, load(p + 48));
    }
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    x1 = fold(fold(fold(x1, k, x2), k, x3), k, x4);
    for (; size >= 16; p += 16, size -= 16) x1 = fold(x1, k, load(p));
    // 128 bits to 64, then Barrett's reduction to 32.
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), _mm_srli_si128(x1, 4));
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    __m128i x2r = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10);
    x2r = _mm_clmulepi64_si128(_mm_and_si128(x2r, low32), k, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, x2r), 1));
}

bool canFold() {
    static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return can;
}
#endif

}  // namespace

uint32_t crc32Of(uint32_t crc, const unsigned char* data, size_t size) {
#if defined(TARVIK_CLMUL_CRC)
    if (size >= 64 && canFold()) {
        const size_t folded = size & ~size_t{15};
        crc = ~foldCrc(data, folded, ~crc);
        data += folded;
        size -= folded;
    }
#endif
    return size ? static_cast<uint32_t>(crc32_z(crc, data, size)) : crc;
}

ReplyInflater::ReplyInflater(Format format, std::string& body, int64_t limit, int64_t announced)
    : format_(format), body_(body), limit_(limit > 0 ? static_cast<uint64_t>(limit) : 0), announced_(announced) {
    body_.clear();
}

ReplyInflater::~ReplyInflater() {
    if (started_) inflateEnd(&z_);
}

ReplyInflater::Result ReplyInflater::corrupt(const char* what) {
    why_ = (format_ == Format::Gzip ? "gzip: " : "deflate: ") + std::string(what ? what : "the stream is corrupt");
    return Result::Corrupt;
}

ReplyInflater::Result ReplyInflater::feed(const char* data, size_t size) {
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    if (size == 0) return Result::Ok;
    const bool early = fed_ < kRound;
    fed_ += size;
    if (early) return inflateNow(in, size);
    if (!stage_) {
        stage_.reset(new (std::nothrow) unsigned char[kRound]);
        if (!stage_) return inflateNow(in, size);
    }
    while (size > 0) {
        const size_t n = std::min(size, kRound - staged_);
        std::memcpy(stage_.get() + staged_, in, n);
        staged_ += n;
        in += n;
        size -= n;
        if (staged_ == kRound) {
            staged_ = 0;
            const Result r = inflateNow(stage_.get(), kRound);
            if (r != Result::Ok) return r;
        }
    }
    return Result::Ok;
}

ReplyInflater::Result ReplyInflater::inflateNow(const unsigned char* in, size_t size) {
    if (!started_) {
        int windowBits = 16 + MAX_WBITS;  // gzip
        if (format_ == Format::Deflate) {
            // Its first two bytes tell a zlib stream from a raw one.
            if (!haveFirst_ && size == 1) {
                first_ = in[0];
                haveFirst_ = true;
                return Result::Ok;
            }
            const unsigned char cmf = haveFirst_ ? first_ : in[0];
            const unsigned char flg = haveFirst_ ? in[0] : in[1];
            windowBits = zlibHeader(cmf, flg) ? MAX_WBITS : -MAX_WBITS;
        }
        const int rc = inflateInit2(&z_, windowBits);
        if (rc == Z_MEM_ERROR) return Result::NoMemory;
        if (rc != Z_OK) return corrupt(z_.msg);
        started_ = true;
        beginMember();
        if (haveFirst_) {
            haveFirst_ = false;
            const Result r = run(&first_, 1);
            if (r != Result::Ok) return r;
        }
    }
    return run(in, size);
}

// A gzip member is inflated in two steps. Its header first, with zlib's
// checks on (the header's own CRC, when it has one) and no room to write to;
// then its data with zlib's check off: the data's CRC-32 is computed here, on
// each round's output while it is still in the cache, with the processor's
// carry-less multiply (over three times zlib's speed), and compared with the
// member's trailer, the last 8 bytes zlib took.
void ReplyInflater::beginMember() {
    if (format_ != Format::Gzip) return;
    header_ = gz_header{};
    inflateGetHeader(&z_, &header_);
    inflateValidate(&z_, 1);
    inHeader_ = true;
}

void ReplyInflater::keepTail(const unsigned char* taken, size_t n) {
    if (n >= sizeof tail_) {
        std::memcpy(tail_, taken + n - sizeof tail_, sizeof tail_);
    } else if (n > 0) {
        std::memmove(tail_, tail_ + n, sizeof tail_ - n);
        std::memcpy(tail_ + sizeof tail_ - n, taken, n);
    }
}

ReplyInflater::Result ReplyInflater::checkTrailer() {
    const auto le32 = [](const unsigned char* p) {
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    };
    if (le32(tail_) != crc_) return corrupt("incorrect data check");
    if (le32(tail_ + 4) != static_cast<uint32_t>(filled_ - memberStart_)) return corrupt("incorrect length check");
    return Result::Ok;
}

ReplyInflater::Result ReplyInflater::run(const unsigned char* data, size_t size) {
    while (size > 0) {
        if (ended_) {
            // Another gzip member may follow one that ended; a deflate
            // stream is one stream.
            if (format_ != Format::Gzip) return corrupt("data follows the end of the stream");
            if (inflateReset(&z_) != Z_OK) return corrupt(z_.msg);
            beginMember();
            ended_ = false;
        }
        const bool header = inHeader_;
        if (!header && filled_ == body_.size() && !grow())
            return filled_ > limit_ ? Result::TooLarge : Result::NoMemory;
        const uInt in = static_cast<uInt>(std::min<size_t>(size, UINT_MAX));
        const uInt room = header ? 0 : static_cast<uInt>(std::min<size_t>(body_.size() - filled_, UINT_MAX));
        z_.next_in = const_cast<Bytef*>(data);
        z_.avail_in = in;
        z_.next_out = reinterpret_cast<Bytef*>(body_.data() + filled_);
        z_.avail_out = room;
        const int rc = inflate(&z_, Z_NO_FLUSH);
        const size_t took = in - z_.avail_in;
        keepTail(data, took);
        data += took;
        size -= took;
        consumed_ += took;
        const size_t wrote = room - z_.avail_out;
        if (!header && format_ == Format::Gzip)
            crc_ = crc32Of(crc_, reinterpret_cast<const unsigned char*>(body_.data() + filled_), wrote);
        filled_ += wrote;
        if (filled_ > limit_) return Result::TooLarge;
        if (rc == Z_STREAM_END) {
            // (A member that ends in its header's step has no data, and
            // zlib has checked it.)
            if (!header && format_ == Format::Gzip) {
                const Result r = checkTrailer();
                if (r != Result::Ok) return r;
            }
            ended_ = true;
            inHeader_ = false;
            continue;
        }
        if (rc == Z_MEM_ERROR) return Result::NoMemory;
        if (header && (rc == Z_OK || rc == Z_BUF_ERROR)) {
            if (header_.done == 1) {
                inflateValidate(&z_, 0);
                inHeader_ = false;
                crc_ = 0;
                memberStart_ = filled_;
            } else if (took == 0) {
                return corrupt(z_.msg);
            }
            continue;
        }
        if (rc != Z_OK) {
            // Z_DATA_ERROR, Z_NEED_DICT (a preset dictionary no reply can
            // carry), or Z_BUF_ERROR: no progress with input and room.
            return corrupt(rc == Z_NEED_DICT ? "the stream needs a preset dictionary" : z_.msg);
        }
    }
    return Result::Ok;
}

// Room for the rest of the inflated body: estimated from the ratio so far and
// the compressed bytes still to come, else twice what is there. Never past
// one byte over the limit, which is how a body over the limit shows.
bool ReplyInflater::grow() {
    const uint64_t have = body_.size();
    if (have > limit_) return false;
    uint64_t want = std::max<uint64_t>(have * 2, kMinRoom);
    if (announced_ > 0 && consumed_ > 0 && filled_ > 0 && static_cast<uint64_t>(announced_) > consumed_) {
        const double ratio = static_cast<double>(filled_) / static_cast<double>(consumed_);
        const double rest = static_cast<double>(static_cast<uint64_t>(announced_) - consumed_) * ratio * 1.125;
        want = filled_ + kMinRoom + static_cast<uint64_t>(std::min(rest, 1e18));
    }
    want = std::max<uint64_t>(want, have + kMinRoom);
    want = std::min<uint64_t>(want, std::max<uint64_t>(have * 2, kMaxStep));
    want = std::min<uint64_t>(want, limit_ + 1);
    if (want > body_.max_size()) want = body_.max_size();
    if (want <= have) return false;
    try {
        body_.reserve(static_cast<size_t>(want));
        adviseHugePages(body_.data(), static_cast<size_t>(want));
        // The room is taken without being written: zlib writes it, once,
        // rather than after a pass of zeros over memory as large as the
        // body. finish() cuts what zlib did not write.
#if defined(__cpp_lib_string_resize_and_overwrite)
        body_.resize_and_overwrite(static_cast<size_t>(want), [](char*, size_t n) { return n; });
#else
        body_.resize(static_cast<size_t>(want));
#endif
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

ReplyInflater::Result ReplyInflater::finish() {
    if (staged_ > 0) {
        const size_t n = staged_;
        staged_ = 0;
        const Result r = inflateNow(stage_.get(), n);
        if (r != Result::Ok) return r;
    }
    if (!started_ && !haveFirst_) {
        body_.clear();  // no compressed bytes at all: an empty body
        return Result::Ok;
    }
    if (!ended_) return corrupt("the stream ends early");
    body_.resize(filled_);
    return Result::Ok;
}

}  // namespace tarvik::soap
