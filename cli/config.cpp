/*
 * Reads the settings of one profile from a config file of bracketed sections and key = value
 * lines. Settings before the first section are shared, and those of the chosen profile are laid
 * over them. The result is keyed by the option's name, and each value carries the file, line and
 * key it came from. Lines that cannot be understood are refused with a UsageError that names their
 * place.
 */
#include "cli/config.hpp"

#include <filesystem>
#include <fstream>
#include <set>

#include "cli/commands.hpp"
#include "cli/context.hpp"

namespace tarvik::cli {

namespace {

// The "\r" is trimmed too, so files with Windows line ends read the same.
std::string trim(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

// A value's comment starts at a "#" after a blank.
std::string withoutComment(std::string_view s) {
    // A "#" inside a word stays part of the value: "a#b # note" gives "a#b".
    for (size_t i = 1; i < s.size(); ++i)
        if (s[i] == '#' && (s[i - 1] == ' ' || s[i - 1] == '\t')) return trim(s.substr(0, i));
    return trim(s);
}

// --wsdl is not included, so its value is kept as written, be it a path or a URL.
bool isPathKey(const OptionSpec& o) { return o.secretPath || std::string_view(o.name) == "--ca-file"; }

}  // namespace

std::map<std::string, ConfigValue> loadProfile(const std::string& path, bool required,
                                               const std::optional<std::string>& profile) {
    std::map<std::string, ConfigValue> shared;
    std::map<std::string, std::map<std::string, ConfigValue>> profiles;
    const std::filesystem::path file(path);
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        // A missing file is an error only if it was required or a profile was asked for by name;
        // otherwise there are simply no settings.
        if (required) throw UsageError{"cannot read the config file " + path, {}};
        if (profile) throw UsageError{"no profile " + *profile + ": there is no config file " + path, {}};
        return {};
    }
    std::ifstream in(file, std::ios::binary);
    if (!in || std::filesystem::is_directory(file, ec)) throw UsageError{"cannot read the config file " + path, {}};
    const std::filesystem::path folder = file.parent_path();

    std::string line;
    int number = 0;
    // Adding further profiles does not move the elements of a std::map, so this pointer stays
    // valid.
    std::map<std::string, ConfigValue>* section = &shared;
    while (std::getline(in, line)) {
        ++number;
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        const std::string where = path + ":" + std::to_string(number) + ": ";
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        if (t[0] == '[') {
            const std::string head = withoutComment(t);
            if (head.back() != ']') throw UsageError{where + "a profile's name goes in brackets, as [name]", {}};
            std::string name = trim(head.substr(1, head.size() - 2));
            // "[profile work]" and "[work]" name the same profile.
            if (name.compare(0, 8, "profile ") == 0) name = trim(name.substr(8));
            if (name.empty()) throw UsageError{where + "a profile needs a name", {}};
            // A repeated header continues its section, and an empty section still counts as an
            // existing profile.
            section = &profiles[name];
            continue;
        }
        // Only the first "=" separates, so a value may contain others.
        const size_t eq = t.find('=');
        if (eq == std::string::npos) throw UsageError{where + "expected key = value", {}};
        const std::string key = trim(t.substr(0, eq));
        std::string value = withoutComment(t.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (key == "password" || key == "proxy-password" || key == "http-password")
            throw UsageError{where + "a password is never read from the config file; name the file that holds it "
                                     "with " + key + "-file",
                             {}};
        const OptionSpec* optSpec = nullptr;
        for (const auto& o : globalOptions())
            if (o.configKey && key == o.configKey) optSpec = &o;
        if (!optSpec) throw UsageError{where + "unknown setting '" + key + "'", {}};
        // An empty value is left alone, since joining it to the folder would turn it into the
        // folder's path.
        if (isPathKey(*optSpec) && !value.empty()) {
            const std::filesystem::path p(value);
            if (p.is_relative()) value = (folder / p).string();
        }
        (*section)[optSpec->name] = ConfigValue{value, where + key};
    }
    // The loop also ends on a read error, and a file read halfway must not pass for a whole one.
    if (in.bad()) throw UsageError{"cannot read the config file " + path, {}};

    const std::string chosen = profile.value_or("default");
    auto it = profiles.find(chosen);
    // Only a profile asked for by name has to exist; without a "default" section the shared
    // settings stand alone.
    if (it == profiles.end()) {
        if (profile) throw UsageError{"no profile " + *profile + " in the config file " + path, {}};
        return shared;
    }
    for (auto& [name, value] : it->second) shared[name] = value;
    return shared;
}

}  // namespace tarvik::cli
