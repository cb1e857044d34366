// Inflates a compressed reply body (Content-Encoding gzip or deflate) as it
// arrives, straight into the string that holds the body, so that the
// inflated bytes are written once and never copied. A long body's compressed
// bytes are gathered into rounds of a few hundred KiB before zlib sees them:
// zlib copies what each call of inflate wrote into its window, so the 16 KiB
// pieces libcurl hands over would have every inflated byte written twice.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tarvik::soap {

class ReplyInflater {
public:
    enum class Format {
        Gzip,     // one or more gzip members
        Deflate,  // a zlib stream, or a raw deflate one (servers send either)
    };
    enum class Result { Ok, TooLarge, Corrupt, NoMemory };

    // body receives the inflated bytes; it is longer than them until
    // finish() (its tail is room still to be written). limit: the most the
    // inflated body may hold. announced: the compressed length, or -1 when
    // the reply gives none (a guide to how much room to take at once).
    ReplyInflater(Format format, std::string& body, int64_t limit, int64_t announced);
    ~ReplyInflater();
    ReplyInflater(const ReplyInflater&) = delete;
    ReplyInflater& operator=(const ReplyInflater&) = delete;

    // The next compressed bytes. After a result other than Ok the stream is
    // unusable. Past the first rounds, bytes may wait in the inflater until
    // enough have come (or finish()): a fault in them shows then.
    Result feed(const char* data, size_t size);
    // The compressed body has ended: Ok when the stream ended with it (or
    // nothing arrived at all); the body is then cut to the inflated bytes.
    Result finish();

    // The inflated bytes so far (those waiting to be inflated aside).
    size_t inflated() const { return filled_; }
    // What was wrong with a corrupt stream.
    const std::string& why() const { return why_; }

private:
    void beginMember();
    void keepTail(const unsigned char* taken, size_t n);
    Result checkTrailer();
    Result inflateNow(const unsigned char* data, size_t size);
    Result run(const unsigned char* data, size_t size);
    bool grow();
    Result corrupt(const char* what);

    z_stream z_{};
    Format format_;
    std::string& body_;
    size_t filled_ = 0;
    uint64_t limit_;
    int64_t announced_;
    uint64_t consumed_ = 0;  // compressed bytes taken by earlier calls of run()
    bool started_ = false;
    bool ended_ = false;
    unsigned char first_ = 0;  // the first byte of a deflate body, until the second shows its form
    bool haveFirst_ = false;
    std::string why_;
    uint64_t fed_ = 0;  // compressed bytes handed to feed()
    std::unique_ptr<unsigned char[]> stage_;  // compressed bytes gathered for the next round
    size_t staged_ = 0;
    // The gzip member being read: its header (until zlib has read it), the
    // CRC-32 of its data so far, where its data starts in the body, and the
    // last 8 compressed bytes taken (its trailer, once it ends).
    gz_header header_{};
    bool inHeader_ = false;
    uint32_t crc_ = 0;
    size_t memberStart_ = 0;
    unsigned char tail_[8] = {};
};

// zlib's crc32 (the gzip check) of the bytes after those that gave crc, with
// the processor's carry-less multiply where it has one.
uint32_t crc32Of(uint32_t crc, const unsigned char* data, size_t size);

}  // namespace tarvik::soap
