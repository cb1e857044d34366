// The command's config reader on hostile files: of any text, any size (a
// sparse file of up to a terabyte takes no room), any permissions, and files
// that are no files. A file is read into a profile or refused with a usage
// error that names it; one larger than kMaxConfigBytes, one that others can
// change and one that is not a regular file are refused unread (a reader that
// reads first takes the time and the memory the limits of the run forbid); a
// file that is read gives what its text gives; a refusal never shows a
// password the file holds.
//
// The input: byte 1 chooses the kind of file (its text, grown sparse to a
// size, given a mode, a pipe); bytes 2 to 5 the size or the mode; byte 6 the
// profile asked for; the rest is the text ("#repeat" stands for large ones,
// see fuzz_support.hpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/config.hpp"
#include "cli/context.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace tarvik;
using namespace tarvik::cli;

namespace {

std::string folder;

std::string trim(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(" \t\r") - b + 1));
}

// The text with the value of every password line changed (each letter and
// digit moved to the next of its kind), and the values; nothing the reader
// checks changes with them.
std::string otherPasswords(std::string_view text, std::vector<std::string>& passwords) {
    std::string out;
    for (size_t at = 0; at <= text.size();) {
        const size_t nl = std::min(text.find('\n', at), text.size());
        std::string line(text.substr(at, nl - at));
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            const std::string key = trim(std::string_view(line).substr(0, eq));
            const std::string value = trim(std::string_view(line).substr(eq + 1));
            if ((key == "password" || key == "proxy-password" || key == "http-password") && value.size() >= 3) {
                passwords.push_back(value);
                for (size_t i = eq + 1; i < line.size(); ++i) {
                    char& c = line[i];
                    if (c >= 'a' && c <= 'z') c = c == 'z' ? 'a' : static_cast<char>(c + 1);
                    else if (c >= 'A' && c <= 'Z') c = c == 'Z' ? 'A' : static_cast<char>(c + 1);
                    else if (c >= '0' && c <= '9') c = c == '9' ? '0' : static_cast<char>(c + 1);
                }
            }
        }
        out += line;
        if (nl < text.size()) out += '\n';
        at = nl + 1;
    }
    return out;
}

using Profile = std::map<std::string, ConfigValue>;

// The profile, or the refusal's text.
struct Outcome {
    std::optional<Profile> profile;
    std::string refusal;
};

template <typename Read>
Outcome attempt(const Read& read) {
    try {
        return {read(), {}};
    } catch (const UsageError& e) {
        fuzz::check(e.command.empty(), "a config refusal names a command", e.command);
        return {std::nullopt, e.message};
    }
}

bool sameProfile(const Profile& a, const Profile& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, v] : a) {
        auto it = b.find(name);
        if (it == b.end() || it->second.value != v.value || it->second.origin != v.origin) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/tarvik-cli-config-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) fuzz::broken("cannot make a folder for the fuzzer's files");
    folder = made;
    std::atexit([] {
        ::unlink((folder + "/config").c_str());
        ::unlink((folder + "/fifo").c_str());
        ::rmdir(folder.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (folder.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    fuzz::Input in(data, size);
    const uint8_t kind = in.byte() % 4;
    uint32_t number = 0;
    for (int i = 0; i < 4; ++i) number = (number << 8) | in.byte();
    const uint8_t which = in.byte() % 3;
    const std::optional<std::string> profile =
        which == 0 ? std::nullopt : std::optional<std::string>(which == 1 ? "ana" : "work");
    const std::string text = fuzz::expand(in.rest());

    const std::string path = folder + (kind == 3 ? "/fifo" : "/config");
    uint64_t length = text.size();
    mode_t mode = 0600;
    if (kind == 3) {
        ::unlink(path.c_str());
        if (::mkfifo(path.c_str(), 0600) != 0) fuzz::broken("cannot make a pipe");
    } else {
        ::unlink(path.c_str());
        std::ofstream(path, std::ios::binary) << text;
        if (kind == 1) {
            // Grown to up to 2^40 bytes, as a hole: no room, no time.
            length = std::max<uint64_t>(length, uint64_t{number} << 8);
            if (::truncate(path.c_str(), static_cast<off_t>(length)) != 0) fuzz::broken("cannot grow the file");
        }
        if (kind == 2) mode = static_cast<mode_t>(number & 0777);
        if (::chmod(path.c_str(), mode) != 0) fuzz::broken("cannot set the mode");
    }

    const Outcome read = attempt([&] { return loadProfile(path, true, profile); });
    const bool untrusted = (mode & 022) != 0;
    if (kind == 3) {
        fuzz::check(read.refusal == "cannot read the config file " + path + ": it is not a regular file",
                    "a pipe is not refused as one", fuzz::shown(read.refusal));
        return 0;
    }
    if (length > kMaxConfigBytes) {
        fuzz::check(read.refusal == "cannot read the config file " + path +
                                        ": it is larger than a config file can be (1 MiB)",
                    "a file past the limit is not refused by its size", fuzz::shown(read.refusal));
        return 0;
    }
    if (untrusted) {
        fuzz::check(read.refusal.rfind("will not use the config file " + path + ": others can change it", 0) == 0,
                    "a config others can change is used", fuzz::shown(read.refusal));
        return 0;
    }
    if ((mode & 0400) == 0 && ::geteuid() != 0) return 0;  // unreadable to its own user

    // What is read is what the file holds (a hole reads as zeros), refusals
    // included.
    const std::string content = text + std::string(length - text.size(), '\0');
    const Outcome parsed = attempt([&] { return parseProfile(content, path, profile); });
    fuzz::check(read.profile.has_value() == parsed.profile.has_value(), "reading and parsing differ",
                fuzz::shown(read.refusal + " / " + parsed.refusal));
    if (read.profile) {
        fuzz::check(sameProfile(*read.profile, *parsed.profile), "reading and parsing give other profiles");
        for (const auto& [name, v] : *read.profile) {
            const bool option = name.rfind("--", 0) == 0;
            const bool password = name.find("password") != std::string::npos &&
                                  name.find("password-file") == std::string::npos;
            fuzz::check(option && !password, "a setting that is no option, or a password", name);
            fuzz::check(v.origin.rfind(path + ":", 0) == 0, "a setting that does not name its line", v.origin);
        }
        return 0;
    }
    fuzz::check(read.refusal == parsed.refusal, "reading and parsing refuse differently", fuzz::shown(read.refusal));
    const bool named = read.refusal.rfind(path + ":", 0) == 0 || read.refusal.rfind("no profile ", 0) == 0;
    fuzz::check(named, "a refusal does not name the file", fuzz::shown(read.refusal));

    // A refusal reads the same whatever the passwords in the file.
    std::vector<std::string> passwords;
    const std::string other = otherPasswords(content, passwords);
    bool holds = false;
    for (const std::string& pw : passwords) holds = holds || read.refusal.find(pw) != std::string::npos;
    if (holds) {
        const Outcome again = attempt([&] { return parseProfile(other, path, profile); });
        fuzz::check(again.refusal == read.refusal, "a refusal shows a password", fuzz::shown(read.refusal));
    }
    return 0;
}
