/*
 * Turns the text of a config file into a map from option name to value and origin, and replaces
 * the file's content when a command changes it. Loading goes from readConfigFile, which checks the
 * file and reads it within the size limit, through scanConfig, which splits the text into sections
 * with their line numbers, to parseProfile, which lays the chosen profile over the shared
 * settings. A change is meant to run under a ConfigEditLock: take the lock, read the text, then
 * hand the new text to replaceConfigText, which takes no lock itself. Failures in reading and
 * parsing are thrown as UsageError, those in locking and writing as CommandError.
 */
#include "cli/config.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "cli/commands.hpp"
#include "cli/context.hpp"
#include "cli/files.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarvik::cli {

namespace {

// Carriage return is in the set because std::getline leaves it at the end of a line from a CRLF
// file. Text of nothing but these characters gives an empty string.
std::string trim(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

// A value's comment starts at a "#" after a blank.
std::string withoutComment(std::string_view s) {
    // Starts at 1 because a "#" counts only with a blank or tab before it: "a#b # c" gives "a#b",
    // and a "#" as the very first character stays part of the value.
    for (size_t i = 1; i < s.size(); ++i)
        if (s[i] == '#' && (s[i - 1] == ' ' || s[i - 1] == '\t')) return trim(s.substr(0, i));
    return trim(s);
}

// Settings whose value is a file name; scanConfig takes these relative to the config file's
// folder.
bool isPathKey(const OptionSpec& o) { return o.secretPath || std::string_view(o.name) == "--ca-file"; }

}  // namespace

namespace {

// The config file's text, or nothing when there is none. It must be a
// regular file of at most kMaxConfigBytes that no one else can change;
// anything else is refused before a byte of it is read.
std::optional<std::string> readConfigFile(const std::string& path) {
    const std::string cannot = "cannot read the config file " + path;
    std::string text;
#ifdef _WIN32
    const std::filesystem::path file(path);
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    // Tested before ec, since a missing file may set ec too and must give nullopt, not an error.
    if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
    if (ec) throw UsageError{cannot, {}};
    if (!std::filesystem::is_regular_file(status)) throw UsageError{cannot + ": it is not a regular file", {}};
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) throw UsageError{cannot, {}};
    if (size > kMaxConfigBytes) throw UsageError{cannot + ": it is larger than a config file can be (1 MiB)", {}};
    std::ifstream in(file, std::ios::binary);
    if (!in) throw UsageError{cannot, {}};
    // One byte more than the limit, so that a file that grew after file_size shows up as too long
    // in the check at the end instead of being cut off silently.
    text.resize(kMaxConfigBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Only bad() counts as failure: a file shorter than the buffer ends the read with eofbit and
    // failbit set, which is the usual case.
    if (in.bad()) throw UsageError{cannot, {}};
    text.resize(static_cast<size_t>(in.gcount()));
#else
    // Not blocking: a pipe or a device named by mistake must not hold the
    // command at the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR means that a part of the path is not a folder, so there can be no file either.
        // Other errors, such as a refused permission, are reported, so that settings that exist
        // are not passed over in silence.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw UsageError{cannot + ": " + std::strerror(errno), {}};
    }
    // Closes the descriptor on every way out, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asks about the open descriptor, not the path, so the type, size, owner and mode checked
    // belong to the very file that is read, even if the path is given to another file meanwhile.
    if (::fstat(fd, &st) != 0) throw UsageError{cannot, {}};
    if (!S_ISREG(st.st_mode)) throw UsageError{cannot + ": it is not a regular file", {}};
    if (static_cast<unsigned long long>(st.st_size) > kMaxConfigBytes)
        throw UsageError{cannot + ": it is larger than a config file can be (1 MiB)", {}};
    const std::string why = untrustedBecause(static_cast<unsigned>(st.st_mode), static_cast<long>(st.st_uid),
                                             static_cast<long>(::geteuid()), Trust::Settings);
    // An empty reason means the owner and mode are acceptable; any other text becomes part of the
    // message.
    if (!why.empty())
        throw UsageError{"will not use the config file " + path + ": " + why +
                             "; whoever can change it can send the password to a server of theirs "
                             "(chmod go-w " + path + ")",
                         {}};
    text.resize(kMaxConfigBytes + 1);
    size_t got = 0;
    // read may return less than was asked for, so it repeats until the end of the file (0) or a
    // full buffer. A full buffer holds kMaxConfigBytes + 1 bytes and is refused below.
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw UsageError{cannot + ": " + std::strerror(errno), {}};
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
#endif
    // It may have grown since it was measured.
    if (text.size() > kMaxConfigBytes)
        throw UsageError{cannot + ": it is larger than a config file can be (1 MiB)", {}};
    return text;
}

}  // namespace

std::map<std::string, ConfigValue> loadProfile(const std::string& path, bool required,
                                               const std::optional<std::string>& profile) {
    const std::optional<std::string> text = readConfigFile(path);
    // A missing file is an error only when the caller requires it or a profile was asked for;
    // otherwise it counts as a file without settings.
    if (!text) {
        if (required) throw UsageError{"cannot read the config file " + path, {}};
        if (profile) throw UsageError{"no profile " + *profile + ": there is no config file " + path, {}};
        return {};
    }
    return parseProfile(*text, path, profile);
}

// Keeps every entry in file order, duplicates included; which one wins is decided in parseProfile.
// The first line that breaks the format ends the scan with a UsageError that gives the file and
// the line, counted from 1 there but from 0 in the sections.
std::vector<ConfigSection> scanConfig(std::string_view text, const std::string& path) {
    // The section for settings before any header exists from the start, so sections.back() and the
    // caller's sections.front() are valid even for an empty text.
    std::vector<ConfigSection> sections(1);
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::istringstream in{std::string(text)};

    std::string line;
    size_t number = 0;
    for (; std::getline(in, line); ++number) {
        // A UTF-8 byte order mark would otherwise become part of the first key or hide a "["
        // there.
        if (number == 0 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        const std::string where = path + ":" + std::to_string(number + 1) + ": ";
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        if (t[0] == '[') {
            const std::string head = withoutComment(t);
            // head is never empty, as t starts with "[". A lone "[" fails this test, and "[]"
            // passes it but is refused below for its empty name.
            if (head.back() != ']') throw UsageError{where + "a profile's name goes in brackets, as [name]", {}};
            std::string name = trim(head.substr(1, head.size() - 2));
            // "[profile ana]" and "[ana]" name the same profile.
            if (name.compare(0, 8, "profile ") == 0) name = trim(name.substr(8));
            if (name.empty()) throw UsageError{where + "a profile needs a name", {}};
            ConfigSection section;
            section.name = name;
            section.header = section.last = number;
            sections.push_back(std::move(section));
            continue;
        }
        const size_t eq = t.find('=');
        if (eq == std::string::npos) throw UsageError{where + "expected key = value", {}};
        const std::string key = trim(t.substr(0, eq));
        std::string value = withoutComment(t.substr(eq + 1));
        // Quotes keep blanks at the ends of a value, which trimming would remove. The size test
        // stops a single quote mark from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // Tested before the lookup so that the message can point to the "-file" key. The message
        // names the key but leaves out the value.
        if (key == "password" || key == "proxy-password" || key == "http-password")
            throw UsageError{where + "a password is never read from the config file; name the file that holds it "
                                     "with " + key + "-file",
                             {}};
        const OptionSpec* optSpec = nullptr;
        std::vector<std::string> keys;
        for (const auto& o : globalOptions()) {
            // Options without a config key cannot be set from the file, and comparing key with a
            // null pointer would be undefined.
            if (!o.configKey) continue;
            keys.push_back(o.configKey);
            if (key == o.configKey) optSpec = &o;
        }
        if (!optSpec) {
            std::string message = where + "unknown setting '" + key + "'";
            const std::string near = nearestWord(key, keys);
            if (!near.empty()) message += " (did you mean " + near + "?)";
            throw UsageError{message, {}};
        }
        // An empty value stays empty; joined to the folder it would turn into the folder's own
        // path. With path "/home/ana/tarvik.conf", "ana.pw" becomes "/home/ana/ana.pw".
        if (isPathKey(*optSpec) && !value.empty()) {
            const std::filesystem::path p(value);
            if (p.is_relative()) value = (folder / p).string();
        }
        ConfigSection& section = sections.back();
        section.entries.push_back(ConfigEntry{key, optSpec->name, ConfigValue{value, where + key}, number});
        section.last = number;
    }
    return sections;
}

std::map<std::string, ConfigValue> parseProfile(std::string_view text, const std::string& path,
                                                const std::optional<std::string>& profile) {
    const std::vector<ConfigSection> sections = scanConfig(text, path);
    std::map<std::string, ConfigValue> shared;
    // Assignment lets the later of two equal keys win.
    for (const auto& e : sections.front().entries) shared[e.option] = e.value;
    const std::string chosen = profile.value_or("default");
    bool found = false;
    std::map<std::string, ConfigValue> own;
    // Starts at 1 to pass over the shared section. There is no stop at the first match because a
    // profile may be spread over several sections.
    for (size_t i = 1; i < sections.size(); ++i) {
        if (sections[i].name != chosen) continue;
        found = true;
        for (const auto& e : sections[i].entries) own[e.option] = e.value;
    }
    if (!found) {
        // Without a requested profile, a missing [default] is fine and the shared settings apply
        // alone. Asking for "default" by name, however, requires it to exist.
        if (!profile) return shared;
        std::vector<std::string> names;
        for (size_t i = 1; i < sections.size(); ++i) names.push_back(sections[i].name);
        std::string message = "no profile " + *profile + " in the config file " + path;
        const std::string near = nearestWord(*profile, names);
        if (!near.empty()) message += " (did you mean " + near + "?)";
        throw UsageError{message, {}};
    }
    // The profile wins over the shared settings wherever it stands in the file: with "retries = 3"
    // at the top and "retries = 5" under [ana], ana gets 5 and other profiles keep 3.
    for (auto& [name, value] : own) shared[name] = value;
    return shared;
}

std::optional<std::string> readConfigText(const std::string& path) { return readConfigFile(path); }

#ifndef _WIN32
namespace {

// Call it before any other system call, which could overwrite errno.
std::string errnoText() { return std::strerror(errno); }

}  // namespace
#endif

namespace {

// The file that changes: the one a link names, when the path is a link (to a
// file kept elsewhere), which stays a link.
std::filesystem::path fileToChange(const std::string& path, const std::string& cannot) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target(path);
    // symlink_status looks at the link itself, where status would follow it. A path that is not a
    // link, or does not exist yet, is returned as given.
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        const fs::path resolved = fs::weakly_canonical(target, ec);
        if (ec) throw CommandError{kFileNotFound, cannot + ": " + ec.message()};
        target = resolved;
    }
    return target;
}

// A bare file name has an empty parent path, which cannot be opened or created as a folder; "."
// stands for it.
std::filesystem::path folderOf(const std::filesystem::path& file) {
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

#ifndef _WIN32
// The folders that are missing, made for the user alone.
void makeFolders(const std::filesystem::path& folder, const std::string& cannot) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> missing;
    // Climbs from the wanted folder to the first one that exists. An empty path ends the climb for
    // relative paths, and a path that is its own parent ends it at the root.
    for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    // Goes backwards because the deepest folder was collected first and a parent must exist before
    // its child. EEXIST is accepted, as another process may have made the folder since the check.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            throw CommandError{kFileNotFound,
                               cannot + ": cannot make the folder " + it->string() + ": " + std::strerror(errno)};
}
#endif

}  // namespace

// Locks the folder rather than the file because replaceConfigText puts a new file in place of the
// old one: a lock on the old file would not hold back a command that opens the new one. Waits for
// as long as another holder keeps the lock.
ConfigEditLock::ConfigEditLock(const std::string& path, bool create) {
#ifdef _WIN32
    (void)path;
    (void)create;
#else
    const std::string cannot = "cannot change the config file " + path;
    const std::filesystem::path folder = folderOf(fileToChange(path, cannot));
    if (create) makeFolders(folder, cannot);
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // No folder: no file to change either, which the change then finds.
    if (fd_ < 0) return;
    // A file system without locks changes the file unlocked, as before.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
#endif
}

ConfigEditLock::~ConfigEditLock() {
#ifndef _WIN32
    // fd_ is still -1 when the folder could not be opened, and on Windows.
    if (fd_ >= 0) ::close(fd_);  // which ends the lock
#endif
}

void replaceConfigText(const std::string& path, std::string_view text) {
    namespace fs = std::filesystem;
    const std::string cannot = "cannot write the config file " + path;
    std::error_code ec;
    const fs::path target = fileToChange(path, cannot);
    const fs::path folder = folderOf(target);
#ifdef _WIN32
    fs::create_directories(folder, ec);
    if (ec) throw CommandError{kFileNotFound, cannot + ": " + ec.message()};
    // In the target's own folder, so that the rename stays within one file system.
    const fs::path temporary = folder / (target.filename().string() + ".new");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closed before the test so that an error in flushing the last bytes is seen too, and
        // before the rename, which Windows can refuse for an open file.
        out.close();
        if (!out) {
            fs::remove(temporary, ec);
            throw CommandError{kFileNotFound, cannot};
        }
    }
    fs::rename(temporary, target, ec);
    if (ec) {
        // A second error code, so that removing the temporary file does not overwrite the reason
        // the rename failed.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw CommandError{kFileNotFound, cannot + ": " + ec.message()};
    }
#else
    makeFolders(folder, cannot);
    struct stat old {};
    // When false, the new file keeps the 0600 it is created with.
    const bool existed = ::stat(target.c_str(), &old) == 0;
    if (existed && !S_ISREG(old.st_mode)) throw CommandError{kFileNotFound, cannot + ": it is not a regular file"};
    // Written under a name of its own beside it, then renamed over it: a
    // reader sees the old file or the new one, never a part.
    std::string temporary;
    int fd = -1;
    // O_EXCL refuses a name already taken, for example by a file left from a stopped run with the
    // same process number; the next attempt then changes the last number, from "-0" to "-1" and so
    // on up to "-99".
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = (folder / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                               std::to_string(attempt)))
                        .string();
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) throw CommandError{kFileNotFound, cannot + ": " + errnoText()};
    }
    if (fd < 0) throw CommandError{kFileNotFound, cannot + ": no temporary name is free in " + folder.string()};
    // Always throws, so the code after a call to it does not run. The caller's errnoText() is
    // evaluated before close and unlink can change errno.
    auto fail = [&](const std::string& why) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw CommandError{kFileNotFound, cannot + ": " + why};
    };
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from where it stopped.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errnoText());
        done += static_cast<size_t>(n);
    }
    // Set on the descriptor after creation, so the umask does not reduce it. The mask 07777 keeps
    // the permission bits and drops the file type that st_mode also holds.
    if (existed && ::fchmod(fd, old.st_mode & 07777) != 0) fail(errnoText());
    // Before the rename, so that after a crash the config file's name does not point to content
    // that never reached the disk.
    if (::fsync(fd) != 0) fail(errnoText());
    // Does not go through fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        ::unlink(temporary.c_str());
        throw CommandError{kFileNotFound, cannot + ": " + errnoText()};
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        // Saved first because unlink may change errno.
        const std::string why = errnoText();
        ::unlink(temporary.c_str());
        throw CommandError{kFileNotFound, cannot + ": " + why};
    }
    // The rename itself lasts once the folder is written.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new content is already in place here, so a folder that cannot be opened is not reported
    // as a failure.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
#endif
}

}  // namespace tarvik::cli
