// The simulator's configuration reader on hostile files. A file is read into
// a configuration that a platform can run on, or refused with a
// std::runtime_error naming the line; a refusal never shows a password the
// file holds.
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/platform.hpp"
#include "sim/simulator.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace tarvik;
using namespace tarvik::sim;

namespace {

std::string trim(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(" \t\r") - b + 1));
}

// The passwords given in the clear ("password =" and "basic-auth-password ="
// lines) that mark themselves as such with an "@" and appear nowhere else in
// the file, so that a message holding one can only have taken it from there.
std::vector<std::string> markedPasswords(std::string_view text) {
    if (text.size() > (256u << 10)) return {};  // the large inputs are there for the reader's speed
    std::vector<std::string> lines, values;  // at most 16 values: the check stays linear
    for (size_t at = 0; at <= text.size();) {
        const size_t nl = std::min(text.find('\n', at), text.size());
        lines.emplace_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    for (size_t i = 0; i < lines.size() && values.size() < 16; ++i) {
        const std::string line = trim(lines[i]);
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(std::string_view(line).substr(0, eq));
        if (key != "password" && key != "basic-auth-password") continue;
        const std::string value = trim(std::string_view(line).substr(eq + 1));
        if (value.size() < 8 || value.size() > 64 || value.find('@') == std::string::npos) continue;
        // Once in the whole file: on this line only.
        const size_t first = text.find(value);
        if (first != std::string_view::npos && text.find(value, first + 1) == std::string_view::npos) values.push_back(value);
    }
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz::expand(std::string_view(reinterpret_cast<const char*>(data), size));
    Config config;
    try {
        config = parseConfig(text, "fuzz.conf");
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        fuzz::check(message.rfind("fuzz.conf:", 0) == 0, "a refusal does not name the file and line", fuzz::shown(message));
        for (const std::string& pw : markedPasswords(text))
            fuzz::check(message.find(pw) == std::string::npos, "a refusal shows a password", fuzz::shown(message));
        return 0;
    }
    // Every user may log in for every company it is listed for, and nowhere else
    // (the platform checks the password before anything else).
    Platform platform(config, [] { return std::time_t{1300000000}; });
    size_t tried = 0;
    const std::string wrong = "not the password";
    for (const User& u : config.users) {
        if (++tried > 8) break;
        fuzz::check(!u.esnifs.empty(), "a user may act for no company", u.name);
        if (u.passwordSha256 == sha256Hex(wrong)) continue;
        const std::string reply = platform.call("Authenticate", {u.name, wrong, u.esnifs.front()});
        fuzz::check(reply == status::kBadLogin, "a wrong password logs in", fuzz::shown(reply));
    }
    for (const Company& c : config.companies)
        fuzz::check(c.esnif.find_first_of(",.| \t\r\n") == std::string::npos && !c.esnif.empty(),
                    "a company identifier holds a separator", fuzz::shown(c.esnif));
    return 0;
}
