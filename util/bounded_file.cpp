#include "util/bounded_file.hpp"

#include <algorithm>

#ifdef _WIN32
#include <filesystem>
#include <fstream>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarvik {

namespace {

constexpr size_t kChunk = 64 * 1024;

// Appends what read(buffer, room) delivers (a count, or -1 for a failure)
// until it delivers nothing, never more than maxBytes in all. Reads within
// the room out has reserved while there is some, so that a file of the size
// expected is read into it without growing (and copying) it.
template <typename Read>
BoundedFile::Status readUpTo(std::string& out, uint64_t maxBytes, Read&& read) {
    for (;;) {
        const uint64_t room = maxBytes - out.size();
        // One byte past the limit tells a file that grew from one that ends there.
        size_t want = room >= kChunk ? kChunk : static_cast<size_t>(room) + 1;
        if (const size_t reserved = out.capacity() - out.size(); reserved > 0 && reserved < want) want = reserved;
        const size_t at = out.size();
        out.resize(at + want);
        const long long got = read(out.data() + at, want);
        if (got < 0) return BoundedFile::Status::ReadError;
        out.resize(at + static_cast<size_t>(got));
        if (got == 0) return BoundedFile::Status::Read;
        if (out.size() > maxBytes) return BoundedFile::Status::TooLarge;
    }
}

}  // namespace

BoundedFile readBoundedFile(const std::string& path, uint64_t maxBytes) {
    BoundedFile f;
    if (path.empty() || path.find('\0') != std::string::npos) return f;
#ifdef _WIN32
    const std::filesystem::path p(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(p, ec);
    if (ec || !std::filesystem::exists(st)) return f;
    if (!std::filesystem::is_regular_file(st)) {
        f.status = BoundedFile::Status::NotRegular;
        return f;
    }
    const uintmax_t size = std::filesystem::file_size(p, ec);
    if (!ec && size > maxBytes) {
        f.status = BoundedFile::Status::TooLarge;
        return f;
    }
    std::ifstream in(p, std::ios::binary);
    if (!in) return f;
    if (!ec) f.bytes.reserve(static_cast<size_t>(size) + 1);
    f.status = readUpTo(f.bytes, maxBytes, [&](char* to, size_t n) -> long long {
        in.read(to, static_cast<std::streamsize>(n));
        if (in.bad()) return -1;
        return static_cast<long long>(in.gcount());
    });
#else
    // Without O_NONBLOCK, opening a FIFO would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return f;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        f.status = BoundedFile::Status::ReadError;
        return f;
    }
    if (!S_ISREG(st.st_mode)) {
        f.status = BoundedFile::Status::NotRegular;
        return f;
    }
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxBytes) {
        f.status = BoundedFile::Status::TooLarge;
        return f;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Room for the file and the byte that finds its end.
    f.bytes.reserve(static_cast<size_t>(st.st_size) + 1);
    f.status = readUpTo(f.bytes, maxBytes, [&](char* to, size_t n) -> long long {
        for (;;) {
            const ssize_t got = ::read(fd, to, n);
            if (got >= 0) return got;
            if (errno != EINTR) return -1;
        }
    });
#endif
    if (f.status != BoundedFile::Status::Read) {
        f.bytes.clear();
        f.bytes.shrink_to_fit();
    }
    return f;
}

std::string boundedFileProblem(BoundedFile::Status status, uint64_t maxBytes) {
    switch (status) {
        case BoundedFile::Status::Read:
            return {};
        case BoundedFile::Status::CannotOpen:
            return "cannot be opened";
        case BoundedFile::Status::NotRegular:
            return "is not a regular file (a folder, a device or a pipe)";
        case BoundedFile::Status::TooLarge:
            return "is larger than " + std::to_string(maxBytes) + " bytes";
        case BoundedFile::Status::ReadError:
            return "cannot be read";
    }
    return "cannot be read";
}

}  // namespace tarvik
