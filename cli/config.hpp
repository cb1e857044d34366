// The config file: settings shared by every profile, and named profiles.
//
//     # comment                      (also after a value, following a blank)
//     retries = 3                    settings for every profile
//     [ana]                          a profile, chosen with --profile ana
//     wsdl = http://127.0.0.1:8080/TarvikWS.wsdl
//     user = ana
//     password-file = ana.pw         relative to the config file's folder
//
// Without --profile (or TARVIK_PROFILE) the profile [default] applies when
// there is one. The keys are the long options' names without "--"; a
// password itself is never read from here, only the file that holds it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::cli {

struct ConfigValue {
    std::string value;
    std::string origin;  // "FILE:LINE: key", for messages
};

// The largest config file read: settings for a few profiles take a few
// kilobytes. A larger file is refused unread.
inline constexpr size_t kMaxConfigBytes = 1 << 20;

// The settings of one profile by option name ("--timeout"), top-level ones
// included. profile: the one asked for, or nullopt for [default] when there
// is one. Throws UsageError for a file that cannot be read (when required),
// a line that is not a setting, a key that is not one, a password, and a
// profile asked for that the file lacks.
// The file must be a regular file of at most kMaxConfigBytes that no one
// but its user (or root) can change (on Windows the first two only).
std::map<std::string, ConfigValue> loadProfile(const std::string& path, bool required,
                                               const std::optional<std::string>& profile);

// The same from the file's text; path names it in messages, and relative
// password and CA files are taken from its folder.
std::map<std::string, ConfigValue> parseProfile(std::string_view text, const std::string& path,
                                                const std::optional<std::string>& profile);

// One "key = value" line of the config file.
struct ConfigEntry {
    std::string key;     // "wsdl"
    std::string option;  // "--wsdl"
    ConfigValue value;   // a relative path made absolute
    size_t line;         // from 0
};

// The settings before the first profile (name empty, always first), or one
// "[name]" and the lines after it up to the next one. A profile may appear
// more than once; its sections add up, the later one winning.
struct ConfigSection {
    std::string name;
    size_t header = 0;  // the line of "[name]"; 0 for the settings before
    size_t last = 0;    // its last line that is a setting, else its header
    std::vector<ConfigEntry> entries;
};

// The file's text by sections; throws UsageError as parseProfile does.
std::vector<ConfigSection> scanConfig(std::string_view text, const std::string& path);

// The config file's text, or nothing when there is none, with the checks
// loadProfile makes (UsageError).
std::optional<std::string> readConfigText(const std::string& path);

// Held from reading the config file to change it until the change is in
// place, so that two commands that change the file at once each keep the
// other's change: a lock on the file's folder, which create makes (for the
// user alone) when it is missing. On Windows nothing is locked.
class ConfigEditLock {
public:
    ConfigEditLock(const std::string& path, bool create);
    ~ConfigEditLock();
    ConfigEditLock(const ConfigEditLock&) = delete;
    ConfigEditLock& operator=(const ConfigEditLock&) = delete;

private:
    int fd_ = -1;
};

// Replaces the config file's content with text, whole or not at all: a
// temporary file beside it, renamed over it. A new file (and a folder made
// for it) is its user's alone (0600, 0700); an existing one keeps its mode.
// A symbolic link is followed, so the file it names is what changes.
// Throws CommandError (FileNotFound) naming the file.
void replaceConfigText(const std::string& path, std::string_view text);

}  // namespace tarvik::cli
