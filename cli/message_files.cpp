/*
 * Turns an id into a plain file name and puts data on disk under a name that was free.
 * writeNewFile fills a temporary file in the target folder, then offers it to renameNoReplace
 * under one candidate name after another until one is accepted. While it does so, a PendingFile
 * keeps the temporary path in a file-wide buffer that the signal handler reads, so one write at a
 * time is all this state can serve. Failed writes leave as CommandError with the system's error
 * text.
 */
#include "cli/message_files.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "cli/context.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tarvik::cli {

namespace {

// Only the part before the first dot counts, in capitals, because Windows takes a device name with
// an extension for the device too: "nul.tar.gz" is compared as "NUL" and matches.
bool isDeviceName(std::string_view name) {
    std::string base(name.substr(0, name.find('.')));
    for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* d : devices)
        if (base == d) return true;
    // Exactly four characters, so "COM1" and "LPT0" match, while "COM10" and "COMA" do not.
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '0' && base[3] <= '9';
}

// The temporary file being written, for the signal handler: it removes it
// and ends the program as the signal would have.
char pendingPath[4096];
// Tells the handler whether pendingPath holds a complete path; the type is one that a handler may
// read while the main program writes it.
volatile std::sig_atomic_t havePending = 0;

// Calls nothing but unlink, signal and raise, which POSIX allows inside a handler. The path lies
// in a fixed array because allocating memory here could deadlock or corrupt the heap.
extern "C" void removePendingAndRaise(int sig) {
    if (havePending) {
#ifdef _WIN32
        _unlink(pendingPath);
#else
        ::unlink(pendingPath);
#endif
    }
    // The default action comes back first; otherwise raise would lead into this handler again
    // instead of ending the program.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Takes over SIGINT and SIGTERM while a temporary file exists.
class PendingFile {
public:
    explicit PendingFile(const std::string& path) {
        const size_t n = std::min(path.size(), sizeof pendingPath - 1);
        std::memcpy(pendingPath, path.data(), n);
        pendingPath[n] = '\0';
        // A path of 4096 bytes or more was cut above and might name some other file, so it is not
        // marked for removal; nor is an empty one. The handler is still installed and then just
        // ends the program.
        havePending = n > 0 && n == path.size();
        oldInt_ = std::signal(SIGINT, removePendingAndRaise);
        oldTerm_ = std::signal(SIGTERM, removePendingAndRaise);
    }
    // Puts back the handlers found at construction, which need not be the default ones.
    ~PendingFile() {
        std::signal(SIGINT, oldInt_);
        std::signal(SIGTERM, oldTerm_);
        havePending = 0;
    }
    // A copy would restore the handlers twice and clear havePending while the other object still
    // needs it.
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

private:
    void (*oldInt_)(int);
    void (*oldTerm_)(int);
};

// Goes through char8_t because a path built from plain char is read in the active code page on
// Windows, which would garble names outside ASCII.
std::filesystem::path pathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8Of(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// Moves from to to unless to exists: false when it does.
bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef _WIN32
    // The C runtime's rename never replaces an existing file.
    if (_wrename(from.c_str(), to.c_str()) == 0) return true;
    std::error_code ec;
    if (std::filesystem::exists(to, ec)) return false;
    throw CommandError{kFileNotFound, "cannot write " + utf8Of(to) + ": " + std::strerror(errno)};
#else
    // A hard link fails when the name is taken; where the file system has
    // none, a check before the rename is the best there is.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    // Kept at once, since the calls below may change errno.
    const int err = errno;
    // The name is taken: false makes writeNewFile try the next number.
    if (err == EEXIST) return false;
    if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK) {
        std::error_code ec;
        if (std::filesystem::exists(to, ec)) return false;
        if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    }
    throw CommandError{kFileNotFound, "cannot write " + utf8Of(to) + ": " + std::strerror(err)};
#endif
}

}  // namespace

// Works on bytes, not characters: "a:b/c" becomes "a_b_c", and a two-byte UTF-8 letter becomes
// "__".
std::string safeFileName(std::string_view id) {
    std::string name;
    for (char ch : id) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        name.push_back(keep ? ch : '_');
        if (name.size() == 120) break;
    }
    // Windows drops trailing dots from a name.
    while (!name.empty() && name.back() == '.') name.back() = '_';
    // The empty test must come first, as name[0] needs a character. Trailing dots are replaced by
    // now, so ".." arrives as "__" and gets no prefix, while ".rc" becomes "_.rc" and "con.txt"
    // becomes "_con.txt".
    if (name.empty() || name[0] == '.' || isDeviceName(name)) name.insert(name.begin(), '_');
    return name;
}

std::string writeNewFile(const std::string& folder, const std::string& name, std::string_view data) {
    const std::filesystem::path dir = pathOf(folder);
#ifdef _WIN32
    const long pid = static_cast<long>(_getpid());
#else
    const long pid = static_cast<long>(::getpid());
#endif
    // In the target folder itself, because neither a hard link nor a plain rename can cross file
    // systems. The process id keeps programs writing the same name apart, as in ".ID1.4711.part".
    const std::filesystem::path temp = dir / pathOf("." + name + "." + std::to_string(pid) + ".part");
    {
        // The handler needs the name in the system's narrow form; a name
        // that has none is left to the normal clean-up.
        std::string narrow;
        try {
            narrow = temp.string();
        } catch (const std::exception&) {
        }
        // Set up before the file is created and kept until after the rename, so a signal at any
        // point between finds the path.
        PendingFile pending(narrow);
        std::FILE* f = nullptr;
#ifdef _WIN32
        const int fd = _wopen(temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd >= 0) f = _fdopen(fd, "wb");
#else
        // O_EXCL makes the open fail when the temporary name exists, even as a symbolic link,
        // rather than write into it.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) f = ::fdopen(fd, "wb");
#endif
        if (!f) throw CommandError{kFileNotFound, "cannot write in " + folder + ": " + std::strerror(errno)};
        const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
        // Closing flushes the buffer, so a full disk may show only here. It also runs after a
        // short write, because Windows cannot remove a file that is still open.
        const bool closed = std::fclose(f) == 0;
        if (!written || !closed) {
            const int err = errno;
            std::error_code ec;
            std::filesystem::remove(temp, ec);
            throw CommandError{kFileNotFound, "cannot write " + name + " in " + folder + ": " + std::strerror(err)};
        }
        try {
            // For "A" the candidates are "A", "A.1", "A.2" and so on; an error other than a taken
            // name leaves the loop as an exception.
            for (int n = 0;; ++n) {
                const std::filesystem::path target = dir / pathOf(n == 0 ? name : name + "." + std::to_string(n));
                if (renameNoReplace(temp, target)) return utf8Of(target);
            }
        } catch (...) {
            std::error_code ec;
            std::filesystem::remove(temp, ec);
            throw;
        }
    }
}

}  // namespace tarvik::cli
