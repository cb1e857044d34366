// Reading a small file whole: regular files only, never past the limit.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "util/bounded_file.hpp"

namespace tarvik {
namespace {

using Status = BoundedFile::Status;

// Owns a fresh directory for one test. The destructor removes it with whatever the test left
// inside, and a symlink there is deleted itself, not followed to its target.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp overwrites the six X's in place, so the template has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/tarvik-bounded-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name, const std::string& content) const {
        const std::string at = (path / name).string();
        // The temporary stream is flushed and closed at the end of this statement, so the content
        // can be read once the path is returned. An existing file of that name is truncated.
        std::ofstream(at, std::ios::binary) << content;
        return at;
    }
};

TEST(BoundedFile, ReadsRegularFilesUpToTheLimit) {
    TempDir dir;
    std::string big(200 * 1024 + 7, 'x');  // several of the reader's chunks
    // Marks every 997th byte with the low byte of its offset (997 gives 229, 1994 gives 202), so a
    // chunk lost, repeated or out of order shows in the comparison.
    for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>(i);
    struct Case {
        const char* what;
        std::string content;
        uint64_t limit;
        Status status;
    };
    const Case cases[] = {
        {"empty", "", 0, Status::Read},
        {"small", "<a/>", 100, Status::Read},
        {"exactly the limit", "<a/>", 4, Status::Read},
        {"one byte past it", "<a/>", 3, Status::TooLarge},
        {"nothing allowed", "x", 0, Status::TooLarge},
        {"large, all allowed", big, big.size(), Status::Read},
        {"large, one byte short", big, big.size() - 1, Status::TooLarge},
        {"no limit to speak of", big, UINT64_MAX, Status::Read},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the same file "f", so nothing of a longer earlier case may remain.
        const BoundedFile f = readBoundedFile(dir.file("f", c.content), c.limit);
        EXPECT_EQ(f.status, c.status);
        if (c.status == Status::Read) EXPECT_TRUE(f.bytes == c.content);
        else EXPECT_TRUE(f.bytes.empty());
    }
}

TEST(BoundedFile, RefusesWhatIsNoRegularFileAtOnce) {
    TempDir dir;
    const std::string fifo = (dir.path / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = (dir.path / "sock").string();
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    // Binding is enough to create the socket's node in the file system; nobody has to listen on
    // it.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::filesystem::create_symlink("/dev/zero", dir.path / "zero-link");
    struct Case {
        std::string path;
        Status status;
    };
    // The last path has a NUL after its 13th character: cut there, it would name /etc/hostname,
    // yet CannotOpen is expected for the whole 15.
    const Case cases[] = {
        {"/dev/zero", Status::NotRegular},          // endless
        {"/dev/null", Status::NotRegular},
        {(dir.path / "zero-link").string(), Status::NotRegular},
        {fifo, Status::NotRegular},                 // no writer: must not wait for one
        {dir.path.string(), Status::NotRegular},
        {(dir.path / "missing").string(), Status::CannotOpen},
        {"", Status::CannotOpen},
        {std::string("/etc/hostname\0x", 15), Status::CannotOpen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto start = std::chrono::steady_clock::now();
        // With a limit of 1 TiB, size is no reason to refuse these paths; their kind or a failed
        // open must decide.
        const BoundedFile f = readBoundedFile(c.path, uint64_t{1} << 40);
        EXPECT_EQ(f.status, c.status);
        EXPECT_TRUE(f.bytes.empty());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    ::close(s);
}

TEST(BoundedFile, AFileLargerThanTheLimitIsRefusedBeforeItIsRead) {
    TempDir dir;
    // A sparse file of 4 GiB: refused by its size, nothing of it read.
    const std::string huge = (dir.path / "huge").string();
    { std::ofstream(huge, std::ios::binary); }
    std::filesystem::resize_file(huge, uint64_t{4} << 30);
    const BoundedFile f = readBoundedFile(huge, 256u << 20);
    EXPECT_EQ(f.status, Status::TooLarge);
    // Capacity is checked because a string that was filled and then cleared would be empty too,
    // but would normally keep its large buffer.
    EXPECT_LT(f.bytes.capacity(), 4096u);
}

}  // namespace
}  // namespace tarvik
