// The simulator's configuration reader on hostile files. A file is read into
// a configuration that a platform can run on, or refused with a
// std::runtime_error naming the line; a refusal never shows a password the
// file holds (it reads the same whatever the passwords).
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

// The file with the value of every password given in the clear ("password ="
// and "basic-auth-password =" lines) changed: each ASCII letter and digit
// moved to the next of its kind. Nothing the reader checks changes with it,
// so a refusal that differs between the two files shows a password. The
// values go to passwords.
std::string otherPasswords(std::string_view text, std::vector<std::string>& passwords) {
    std::string out;
    for (size_t at = 0; at <= text.size();) {
        const size_t nl = std::min(text.find('\n', at), text.size());
        std::string line(text.substr(at, nl - at));
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            const std::string key = trim(std::string_view(line).substr(0, eq));
            const std::string value = trim(std::string_view(line).substr(eq + 1));
            if ((key == "password" || key == "basic-auth-password") && !value.empty()) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz::expand(std::string_view(reinterpret_cast<const char*>(data), size));
    Config config;
    try {
        config = parseConfig(text, "fuzz.conf");
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        fuzz::check(message.rfind("fuzz.conf:", 0) == 0, "a refusal does not name the file and line", fuzz::shown(message));
        std::vector<std::string> passwords;
        const std::string other = otherPasswords(text, passwords);
        bool holds = false;
        for (const std::string& pw : passwords) holds = holds || message.find(pw) != std::string::npos;
        if (holds) {
            std::string otherMessage;
            try {
                (void)parseConfig(other, "fuzz.conf");
            } catch (const std::runtime_error& e2) {
                otherMessage = e2.what();
            }
            fuzz::check(otherMessage == message, "a refusal shows a password", fuzz::shown(message));
        }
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
