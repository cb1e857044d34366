/*
 * Turns files, streams, environment variables and terminal input into strings for the command, and
 * reports failure by throwing. Bodies are read whole by readAll, through readFile or readInput.
 * Passwords go through obtainSecret, which picks one source, takes its first line when it is a
 * file or standard input, and passes the result through the UTF-8 check. For a regular file on
 * POSIX systems, untrustedBecause judges owner and mode before any byte is read.
 */
#include "cli/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <istream>
#include <iterator>

#include "cli/context.hpp"
#include "cli/json.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarvik::cli {

std::string readAll(std::istream& in) {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readFile(const std::string& path, const std::string& what) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw CommandError{kFileNotFound, "cannot read " + what};
    std::string data;
    try {
        data = readAll(f);
    } catch (const std::ios_base::failure&) {  // a read error (a directory, say)
        throw CommandError{kFileNotFound, "cannot read " + what};
    }
    if (f.bad()) throw CommandError{kFileNotFound, "cannot read " + what};
    return data;
}

std::string readInput(const std::vector<std::string>& args, size_t index, std::istream& in) {
    // An index past the end counts as standard input, so a caller can pass the position of an
    // optional operand without testing the argument count first.
    if (index >= args.size() || args[index] == "-") return readAll(in);
    return readFile(args[index], args[index]);
}

// An empty result means no objection. Settings of mode 0664 are refused for the bit 020. A secret
// of mode 0640 is refused when it is the user's own, but accepted when it is root's, because the
// group bits count only if owner equals me.
std::string untrustedBecause(unsigned mode, long owner, long me, Trust trust) {
    char octal[8];
    // The mask leaves at most four octal digits, so the text and its terminating zero fit the
    // eight bytes.
    std::snprintf(octal, sizeof octal, "%04o", mode & 07777u);
    const std::string bits = std::string(" (mode ") + octal + ")";
    if (trust == Trust::Settings) {
        if (owner != me && owner != 0) return "it belongs to another user (" + std::to_string(owner) + ")";
        if (mode & 022u) return "others can change it" + bits;
        return {};
    }
    // Write access is tested before read access, so a secret of mode 0666 is reported as one that
    // others can change.
    if ((owner == me && (mode & 020u)) || (mode & 002u)) return "others can change it" + bits;
    if ((owner == me && (mode & 040u)) || (mode & 004u)) return "others can read it" + bits;
    return {};
}

std::string readFirstLine(const std::string& path, const std::string& what) {
    constexpr size_t kLongest = 64 * 1024;
    std::string line;
#ifdef _WIN32
    std::ifstream f(path, std::ios::binary);
    if (!f) throw CommandError{kFileNotFound, "cannot read " + what};
    try {
        for (std::istreambuf_iterator<char> it(f), end; it != end && *it != '\n'; ++it) {
            if (line.size() == kLongest)
                throw CommandError{kFileNotFound, "cannot read " + what + ": its first line is too long"};
            line.push_back(*it);
        }
    } catch (const std::ios_base::failure&) {
        throw CommandError{kFileNotFound, "cannot read " + what};
    }
    if (f.bad()) throw CommandError{kFileNotFound, "cannot read " + what};
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw CommandError{kFileNotFound, "cannot read " + what};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read below even if the path is renamed meanwhile.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) throw CommandError{kFileNotFound, "cannot read " + what};
    if (S_ISREG(st.st_mode)) {
        const std::string why = untrustedBecause(static_cast<unsigned>(st.st_mode), static_cast<long>(st.st_uid),
                                                 static_cast<long>(::geteuid()), Trust::Secret);
        if (!why.empty())
            throw CommandError{kFileNotFound, "will not use " + what + ": " + why +
                                                  "; let no one else read it (chmod 600 " + path + ")"};
    }
    char block[4096];
    for (bool done = false; !done;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        // A signal interrupted the read before any data came; done is still false, so the loop
        // reads again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw CommandError{kFileNotFound, "cannot read " + what};
        if (n == 0) break;
        const char* end = static_cast<const char*>(std::memchr(block, '\n', static_cast<size_t>(n)));
        const size_t take = end ? static_cast<size_t>(end - block) : static_cast<size_t>(n);
        // The size is tested before the append, so line does not grow past kLongest: 61440 bytes
        // held plus a full block of 4096 makes exactly 65536 and passes, one byte more throws.
        if (line.size() + take > kLongest) {
            std::fill(line.begin(), line.end(), '\0');
            std::fill(block, block + sizeof block, '\0');
            throw CommandError{kFileNotFound, "cannot read " + what + ": its first line is too long"};
        }
        line.append(block, take);
        done = end != nullptr;
    }
    std::fill(block, block + sizeof block, '\0');
#endif
    // The mark goes first, then one CR, so a file that holds the mark, "pw" and CR LF gives "pw".
    // A line shorter than three bytes cannot match the mark.
    if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string readFirstLine(std::istream& in, const std::string& what) {
    constexpr size_t kLongest = 64 * 1024;
    std::string line;
    bool any = false;
    // c is an int so that the byte 0xFF stays distinct from the end of the stream.
    for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
        any = true;
        if (c == '\n') break;
        if (line.size() == kLongest) {
            std::fill(line.begin(), line.end(), '\0');
            throw CommandError{kFileNotFound, "cannot read " + what + ": its first line is too long"};
        }
        line.push_back(static_cast<char>(c));
    }
    // A lone line break sets any and returns an empty line; only a stream without a single byte
    // ends here.
    if (!any) throw CommandError{kFileNotFound, "cannot read " + what + ": it is empty"};
    if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

namespace {

// A password goes to the platform as UTF-16 text: bytes that are not UTF-8
// would reach it altered, so they are refused, naming where they came from.
std::string utf8Secret(std::string secret, const std::string& where) {
    if (!isValidUtf8(secret)) {
        std::fill(secret.begin(), secret.end(), '\0');
        throw CommandError{errnum::kInvalidArgument, where + " is not UTF-8 text; save or type it as UTF-8", kExitUsage};
    }
    return secret;
}

}  // namespace

// The first source that applies decides. If a file is named but cannot be read, the error goes to
// the caller, and neither the environment nor the terminal is tried.
std::string obtainSecret(const SecretSource& source, const Services& services) {
    if (source.file && *source.file == "-" && source.input) {
        const std::string where = "the " + source.what + " on standard input";
        return utf8Secret(readFirstLine(*source.input, where), where);
    }
    if (source.file) {
        const std::string where = "the " + source.what + " file " + *source.file;
        try {
            return utf8Secret(readFirstLine(*source.file, where), where);
        } catch (CommandError& e) {
            // A password file the command cannot use is a mistake of the
            // configuration.
            e.status = kExitUsage;
            // A bare throw passes on the same exception object, caught by reference, so the status
            // set above reaches the caller.
            throw;
        }
    }
    if (services.getenv && source.env) {
        if (auto v = services.getenv(source.env)) return utf8Secret(*v, source.env);
    }
    if (services.promptPassword && !source.prompt.empty()) {
        if (auto v = services.promptPassword(source.prompt))
            return utf8Secret(*v, "the " + source.what + " typed on the terminal");
    }
    throw UsageError{"no " + source.what + ": give " + source.fileOption + " FILE, set " + source.env +
                         ", or run on a terminal",
                     {}};
}

}  // namespace tarvik::cli
