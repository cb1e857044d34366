// The reply inflater fed in every way libcurl may hand a body over: all at
// once, or a byte at a time (a deflate body's first byte alone, before its
// form shows), with the limit counted on the inflated bytes.
#include "soap/reply_inflater.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

using tarvik::soap::ReplyInflater;
using Format = ReplyInflater::Format;
using Result = ReplyInflater::Result;

namespace {

std::string compress(const std::string& data, int windowBits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Text that compresses well, with random bytes among it so that the ratio
// changes along the way.
std::string sample(size_t size) {
    std::mt19937 random(7);
    std::string out;
    while (out.size() < size) {
        out += "<item n=\"" + std::to_string(out.size()) + "\">tarvik</item>\n";
        if (random() % 8 == 0)
            for (int i = 0; i < 200; ++i) out += static_cast<char>(random());
    }
    out.resize(size);
    return out;
}

struct Form {
    const char* what;
    Format format;
    int windowBits;
};
const Form kForms[] = {
    {"gzip", Format::Gzip, 16 + MAX_WBITS},
    {"zlib-wrapped deflate", Format::Deflate, MAX_WBITS},
    {"raw deflate", Format::Deflate, -MAX_WBITS},
};

Result inflateAll(const Form& form, const std::string& packed, size_t piece, std::string& body, int64_t limit,
                  int64_t announced) {
    ReplyInflater inflater(form.format, body, limit, announced);
    for (size_t at = 0; at < packed.size(); at += piece) {
        const Result r = inflater.feed(packed.data() + at, std::min(piece, packed.size() - at));
        if (r != Result::Ok) return r;
    }
    return inflater.finish();
}

}  // namespace

TEST(ReplyInflater, EveryFormInAnyPiecesGivesTheBytesBack) {
    const std::string plain = sample(1 << 20);
    for (const Form& form : kForms) {
        const std::string packed = compress(plain, form.windowBits);
        for (size_t piece : {size_t{1}, size_t{7}, size_t{16384}, packed.size()}) {
            for (int64_t announced : {int64_t{-1}, static_cast<int64_t>(packed.size())}) {
                SCOPED_TRACE(std::string(form.what) + ", pieces of " + std::to_string(piece) +
                             (announced < 0 ? ", no length" : ", length announced"));
                if (piece == 1 && announced > 0) continue;  // the slowest pass once is enough
                std::string body;
                ASSERT_EQ(inflateAll(form, packed, piece, body, int64_t{1} << 30, announced), Result::Ok);
                ASSERT_EQ(body.size(), plain.size());
                EXPECT_TRUE(body == plain) << "the inflated bytes differ";
            }
        }
    }
}

TEST(ReplyInflater, TheLimitCountsInflatedBytes) {
    const std::string plain = sample(100000);
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.what);
        const std::string packed = compress(plain, form.windowBits);
        const auto size = static_cast<int64_t>(plain.size());
        std::string body;
        EXPECT_EQ(inflateAll(form, packed, 4096, body, size, -1), Result::Ok);
        EXPECT_EQ(body.size(), plain.size());
        EXPECT_EQ(inflateAll(form, packed, 4096, body, size - 1, -1), Result::TooLarge);
        // The inflated bytes never grow past one over the limit.
        EXPECT_LE(body.size(), plain.size());
    }
}

TEST(ReplyInflater, DamageIsCorruptNotABody) {
    const std::string plain = sample(200000);
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.what);
        const std::string packed = compress(plain, form.windowBits);
        std::string body;
        // Cut anywhere before its end: the stream did not end.
        for (size_t keep : {size_t{1}, size_t{2}, packed.size() / 2, packed.size() - 1}) {
            SCOPED_TRACE("cut to " + std::to_string(keep));
            EXPECT_EQ(inflateAll(form, packed.substr(0, keep), 4096, body, int64_t{1} << 30, -1), Result::Corrupt);
        }
        // Bytes after the end of the stream.
        EXPECT_EQ(inflateAll(form, packed + "x", 4096, body, int64_t{1} << 30, -1), Result::Corrupt);
    }
    // The check of a gzip or zlib stream catches bytes altered anywhere.
    for (const Form& form : {kForms[0], kForms[1]}) {
        SCOPED_TRACE(form.what);
        std::string packed = compress(plain, form.windowBits);
        packed[packed.size() / 2] = static_cast<char>(packed[packed.size() / 2] ^ 0x10);
        std::string body;
        ReplyInflater inflater(form.format, body, int64_t{1} << 30, -1);
        Result r = inflater.feed(packed.data(), packed.size());
        if (r == Result::Ok) r = inflater.finish();
        EXPECT_EQ(r, Result::Corrupt);
        EXPECT_FALSE(inflater.why().empty());
    }
    // Not a gzip stream at all.
    std::string body;
    EXPECT_EQ(inflateAll(kForms[0], "plain text, not gzip", 4096, body, 1000, -1), Result::Corrupt);
}

TEST(ReplyInflater, GzipMembersFollowEachOtherAndNothingIsEmpty) {
    const std::string a = sample(50000), b = "second member";
    const std::string packed = compress(a, 16 + MAX_WBITS) + compress(b, 16 + MAX_WBITS);
    std::string body;
    ASSERT_EQ(inflateAll(kForms[0], packed, 333, body, int64_t{1} << 30, -1), Result::Ok);
    EXPECT_TRUE(body == a + b);
    // No compressed bytes at all (a reply that announces an encoding and
    // sends no body): an empty body, not a damaged one.
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.what);
        std::string none = "left over";
        ReplyInflater inflater(form.format, none, 1000, 0);
        EXPECT_EQ(inflater.finish(), Result::Ok);
        EXPECT_EQ(none, "");
    }
}

TEST(ReplyInflater, Crc32OfIsZlibsCrc32) {
    std::mt19937 random(11);
    std::string bytes(1 << 20, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // Every length around the folded blocks' edges, at every alignment,
    // from any running value; then long runs, and a run taken in pieces.
    for (size_t size = 0; size < 300; ++size) {
        for (size_t offset = 0; offset < 16; ++offset) {
            const uint32_t seed = random();
            ASSERT_EQ(tarvik::soap::crc32Of(seed, data + offset, size), crc32_z(seed, data + offset, size))
                << size << " bytes at " << offset;
        }
    }
    for (size_t size : {size_t{4096}, size_t{65537}, bytes.size() - 3})
        EXPECT_EQ(tarvik::soap::crc32Of(0, data + 3, size - 3), crc32_z(0, data + 3, size - 3)) << size;
    uint32_t pieces = 0;
    for (size_t at = 0; at < bytes.size(); at += 1000)
        pieces = tarvik::soap::crc32Of(pieces, data + at, std::min<size_t>(1000, bytes.size() - at));
    EXPECT_EQ(pieces, crc32_z(0, data, bytes.size()));
}

// A body long enough that its compressed bytes are gathered into rounds
// before zlib sees them: the limit, a cut and damage still show.
TEST(ReplyInflater, ALongBodyKeepsEveryCheck) {
    const std::string plain = sample(3 << 20);
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.what);
        const std::string packed = compress(plain, form.windowBits);
        ASSERT_GT(packed.size(), size_t{1} << 20);
        const auto size = static_cast<int64_t>(plain.size());
        std::string body;
        ASSERT_EQ(inflateAll(form, packed, 16384, body, size, static_cast<int64_t>(packed.size())), Result::Ok);
        EXPECT_TRUE(body == plain);
        EXPECT_EQ(inflateAll(form, packed, 16384, body, size - 1, -1), Result::TooLarge);
        EXPECT_LE(body.size(), plain.size());
        EXPECT_EQ(inflateAll(form, packed.substr(0, packed.size() * 3 / 4), 16384, body, size, -1), Result::Corrupt);
        if (form.windowBits != -MAX_WBITS) {
            std::string damaged = packed;
            damaged[damaged.size() * 3 / 4] = static_cast<char>(damaged[damaged.size() * 3 / 4] ^ 0x01);
            EXPECT_EQ(inflateAll(form, damaged, 16384, body, int64_t{1} << 30, -1), Result::Corrupt);
        }
    }
}

// The CRC-32 and length of the trailer, in every member; and a header that
// carries its own CRC.
TEST(ReplyInflater, EveryGzipMemberIsChecked) {
    const std::string a = sample(600000), b = sample(70000);
    const std::string first = compress(a, 16 + MAX_WBITS), second = compress(b, 16 + MAX_WBITS);
    for (size_t piece : {size_t{16384}, first.size() + second.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        std::string body;
        ASSERT_EQ(inflateAll(kForms[0], first + second, piece, body, int64_t{1} << 30, -1), Result::Ok);
        EXPECT_TRUE(body == a + b);
        // A byte of each member's CRC, then of its length.
        for (size_t back : {size_t{8}, size_t{2}}) {
            for (bool inFirst : {true, false}) {
                std::string packed = first + second;
                const size_t at = (inFirst ? first.size() : packed.size()) - back;
                packed[at] = static_cast<char>(packed[at] ^ 0x40);
                ReplyInflater inflater(Format::Gzip, body, int64_t{1} << 30, -1);
                Result r = Result::Ok;
                for (size_t p = 0; p < packed.size() && r == Result::Ok; p += piece)
                    r = inflater.feed(packed.data() + p, std::min(piece, packed.size() - p));
                if (r == Result::Ok) r = inflater.finish();
                EXPECT_EQ(r, Result::Corrupt) << (inFirst ? "first" : "second") << " member, " << back;
                EXPECT_EQ(inflater.why(), back == 8 ? "gzip: incorrect data check" : "gzip: incorrect length check");
            }
        }
    }

    // A header with a name and its own CRC: read when whole, refused when
    // the name was altered.
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    char name[] = "reply.xml";
    gz_header header{};
    header.name = reinterpret_cast<Bytef*>(name);
    header.hcrc = 1;
    ASSERT_EQ(deflateSetHeader(&z, &header), Z_OK);
    std::string packed(deflateBound(&z, b.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data()));
    z.avail_in = static_cast<uInt>(b.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    packed.resize(z.total_out);
    deflateEnd(&z);
    std::string body;
    for (size_t piece : {size_t{1}, size_t{5}, packed.size()}) {
        ASSERT_EQ(inflateAll(kForms[0], packed, piece, body, int64_t{1} << 30, -1), Result::Ok) << piece;
        EXPECT_TRUE(body == b);
    }
    ASSERT_EQ(packed.compare(10, 9, "reply.xml"), 0);
    packed[12] = 'P';
    EXPECT_EQ(inflateAll(kForms[0], packed, 4096, body, int64_t{1} << 30, -1), Result::Corrupt);
}
