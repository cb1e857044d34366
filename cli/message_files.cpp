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
#include <sys/stat.h>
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
// and ends the program as the signal would have, unless a SignalHold holds
// the signal back.
char pendingPath[4096];
volatile std::sig_atomic_t havePending = 0;
volatile std::sig_atomic_t holding = 0;
volatile std::sig_atomic_t heldSignal = 0;

void removePending() {
    if (havePending) {
#ifdef _WIN32
        _unlink(pendingPath);
#else
        ::unlink(pendingPath);
#endif
        havePending = 0;
    }
}

extern "C" void removePendingAndRaise(int sig) {
    if (holding) {
        heldSignal = sig;
        return;
    }
    removePending();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Takes a signal over while a temporary file exists, unless the program was
// started with it ignored (as nohup does for SIGHUP): that stays so.
using Handler = void (*)(int);
Handler takeOver(int sig) {
    const Handler old = std::signal(sig, removePendingAndRaise);
    if (old == SIG_IGN) std::signal(sig, SIG_IGN);
    return old;
}

// The SignalsTaken alive, and the handlers the first of them found.
int signalsTaken = 0;
Handler oldInt = SIG_DFL, oldTerm = SIG_DFL;
#ifdef SIGHUP
Handler oldHup = SIG_DFL;
#endif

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

NewFile::NewFile(const std::string& folder, const std::string& name, bool privateFile)
    : folder_(folder), name_(name) {
    const std::filesystem::path dir = pathOf(folder);
#ifdef _WIN32
    const long pid = static_cast<long>(_getpid());
    const int mode = _S_IREAD | _S_IWRITE;
    (void)privateFile;
#else
    const long pid = static_cast<long>(::getpid());
    const mode_t mode = privateFile ? 0600 : 0666;
#endif
    // A name already taken (a file an earlier run left, or one put there on
    // purpose) is never opened: the next one is tried.
    int err = 0;
    for (int n = 0; n < 100 && fd_ < 0; ++n) {
        std::string temp = ".";
        temp.append(name).append(".").append(std::to_string(pid));
        if (n > 0) temp.append("-").append(std::to_string(n));
        temp.append(".part");
        const std::filesystem::path path = dir / pathOf(temp);
        // The handler needs the name in the system's narrow form; a name
        // that has none is left to the normal clean-up.
        std::string narrow;
        try {
            narrow = path.string();
        } catch (const std::exception&) {
        }
        const size_t length = std::min(narrow.size(), sizeof pendingPath - 1);
        havePending = 0;
        std::memcpy(pendingPath, narrow.data(), length);
        pendingPath[length] = '\0';
#ifdef _WIN32
        fd_ = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, mode);
#else
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
#endif
        if (fd_ >= 0) {
            havePending = length > 0 && length == narrow.size();
            temp_ = utf8Of(path);
        } else {
            err = errno;
            if (err != EEXIST) break;
        }
    }
    if (fd_ < 0) {
        release();
        throw CommandError{kFileNotFound, "cannot write in " + folder + ": " + std::strerror(err)};
    }
}

NewFile::~NewFile() { release(); }

void NewFile::release() {
    if (fd_ >= 0) {
#ifdef _WIN32
        _close(fd_);
#else
        ::close(fd_);
#endif
        fd_ = -1;
    }
    if (!temp_.empty()) {
        havePending = 0;
        std::error_code ec;
        std::filesystem::remove(pathOf(temp_), ec);
        temp_.clear();
    }
}

std::string NewFile::finish(std::string_view data, int* suffix) {
    // Whatever fails from here removes the temporary file.
    auto failed = [&](int err) -> CommandError {
        if (fd_ >= 0) {
#ifdef _WIN32
            _close(fd_);
#else
            ::close(fd_);
#endif
            fd_ = -1;
        }
        havePending = 0;
        std::error_code ec;
        std::filesystem::remove(pathOf(temp_), ec);
        temp_.clear();
        return CommandError{kFileNotFound, "cannot write " + name_ + " in " + folder_ + ": " + std::strerror(err)};
    };
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        const unsigned chunk = static_cast<unsigned>(std::min<size_t>(left, 1u << 20));
#ifdef _WIN32
        const int n = _write(fd_, p, chunk);
#else
        const ssize_t n = ::write(fd_, p, chunk);
#endif
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing without saying why is a full disk.
        if (n <= 0) throw failed(n < 0 ? errno : ENOSPC);
        p += n;
        left -= static_cast<size_t>(n);
    }
#ifdef _WIN32
    const int closed = _close(fd_);
#else
    const int closed = ::close(fd_);
#endif
    fd_ = -1;
    if (closed != 0) throw failed(errno);
    const std::filesystem::path dir = pathOf(folder_);
    try {
        for (int n = suffix && *suffix > 0 ? *suffix : 0;; ++n) {
            const std::filesystem::path target = dir / pathOf(n == 0 ? name_ : name_ + "." + std::to_string(n));
            if (renameNoReplace(pathOf(temp_), target)) {
                havePending = 0;
                temp_.clear();
                if (suffix) *suffix = n;
                return utf8Of(target);
            }
        }
    } catch (const CommandError&) {
        (void)failed(0);
        throw;
    }
}

SignalsTaken::SignalsTaken() {
    if (signalsTaken++ > 0) return;
    oldInt = takeOver(SIGINT);
    oldTerm = takeOver(SIGTERM);
#ifdef SIGHUP
    oldHup = takeOver(SIGHUP);
#endif
}

SignalsTaken::~SignalsTaken() {
    if (--signalsTaken > 0) return;
    std::signal(SIGINT, oldInt);
    std::signal(SIGTERM, oldTerm);
#ifdef SIGHUP
    std::signal(SIGHUP, oldHup);
#endif
}

SignalHold::SignalHold() { holding = holding + 1; }

SignalHold::~SignalHold() {
    holding = holding - 1;
    if (holding == 0 && heldSignal != 0) {
        const int sig = heldSignal;
        heldSignal = 0;
        removePendingAndRaise(sig);
    }
}

std::string writeNewFile(const std::string& folder, const std::string& name, std::string_view data,
                         bool privateFile) {
    NewFile file(folder, name, privateFile);
    return file.finish(data);
}

std::optional<std::string> stateFolder(const std::function<std::optional<std::string>(const char*)>& getenv) {
    auto env = [&](const char* name) -> std::optional<std::string> {
        if (!getenv) return std::nullopt;
        auto v = getenv(name);
        if (v && v->empty()) return std::nullopt;
        return v;
    };
#ifdef _WIN32
    if (auto local = env("LOCALAPPDATA")) return *local + "\\tarvikws";
    if (auto appdata = env("APPDATA")) return *appdata + "\\tarvikws";
#else
    // Only an absolute path counts, as for the other XDG folders.
    if (auto xdg = env("XDG_STATE_HOME"); xdg && (*xdg)[0] == '/') return *xdg + "/tarvikws";
    if (auto home = env("HOME")) return *home + "/.local/state/tarvikws";
#endif
    return std::nullopt;
}

std::string keepInStateFolder(const std::function<std::optional<std::string>(const char*)>& getenv,
                              const std::string& name, std::string_view data) {
    const std::optional<std::string> state = stateFolder(getenv);
    if (!state)
        throw CommandError{kFileNotFound, "there is no state folder to keep it in (set XDG_STATE_HOME or HOME)"};
    const std::filesystem::path folder = pathOf(*state) / "rescued";
    std::error_code ec;
    std::filesystem::create_directories(pathOf(*state).parent_path(), ec);
#ifndef _WIN32
    // Only its owner may look into it: it keeps other people's messages.
    ::mkdir(pathOf(*state).c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
#else
    std::filesystem::create_directories(folder, ec);
#endif
    return writeNewFile(utf8Of(folder), name, data, true);
}

}  // namespace tarvik::cli
