#include "soap/reply_inflater.hpp"

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarvik::soap {

namespace {

constexpr size_t kMinRoom = 64 * 1024;
// The most room taken in one step beyond doubling what is already there, so
// that a stream that promises much (a high ratio over a long announced
// length) commits memory only as it delivers.
constexpr uint64_t kMaxStep = uint64_t{64} << 20;

// The two bytes of a zlib header: deflate, a window of at most 32 KiB, and a
// check that makes the pair a multiple of 31. A raw deflate stream may start
// otherwise.
bool zlibHeader(unsigned char cmf, unsigned char flg) {
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

// A large body is asked to come in huge pages where the system offers them,
// which spares thousands of page faults on its first writing.
void adviseHugePages([[maybe_unused]] char* data, [[maybe_unused]] size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    if (bytes < 4 * kHuge) return;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

}  // namespace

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
        if (haveFirst_) {
            haveFirst_ = false;
            const Result r = run(&first_, 1);
            if (r != Result::Ok) return r;
        }
    }
    return run(in, size);
}

ReplyInflater::Result ReplyInflater::run(const unsigned char* data, size_t size) {
    while (size > 0) {
        if (ended_) {
            // Another gzip member may follow one that ended; a deflate
            // stream is one stream.
            if (format_ != Format::Gzip) return corrupt("data follows the end of the stream");
            if (inflateReset(&z_) != Z_OK) return corrupt(z_.msg);
            ended_ = false;
        }
        if (filled_ == body_.size() && !grow()) return filled_ > limit_ ? Result::TooLarge : Result::NoMemory;
        const uInt in = static_cast<uInt>(std::min<size_t>(size, UINT_MAX));
        const uInt room = static_cast<uInt>(std::min<size_t>(body_.size() - filled_, UINT_MAX));
        z_.next_in = const_cast<Bytef*>(data);
        z_.avail_in = in;
        z_.next_out = reinterpret_cast<Bytef*>(body_.data() + filled_);
        z_.avail_out = room;
        const int rc = inflate(&z_, Z_NO_FLUSH);
        const size_t took = in - z_.avail_in;
        data += took;
        size -= took;
        consumed_ += took;
        filled_ += room - z_.avail_out;
        if (filled_ > limit_) return Result::TooLarge;
        if (rc == Z_STREAM_END) {
            ended_ = true;
        } else if (rc == Z_MEM_ERROR) {
            return Result::NoMemory;
        } else if (rc != Z_OK) {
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
        body_.resize(static_cast<size_t>(want));
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

ReplyInflater::Result ReplyInflater::finish() {
    if (!started_ && !haveFirst_) {
        body_.clear();  // no compressed bytes at all: an empty body
        return Result::Ok;
    }
    if (!ended_) return corrupt("the stream ends early");
    body_.resize(filled_);
    return Result::Ok;
}

}  // namespace tarvik::soap
