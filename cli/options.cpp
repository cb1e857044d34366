#include "cli/options.hpp"

#include <cctype>
#include <map>

namespace tarvik::cli {

namespace {

int16_t parseInt16(std::string_view text, std::string_view option) {
    const std::string t(text);
    bool ok = !t.empty();
    long v = 0;
    if (ok) {
        size_t used = 0;
        try {
            v = std::stol(t, &used, 10);
        } catch (...) {
            ok = false;
        }
        ok = ok && used == t.size() && v >= -32768 && v <= 32767 && !std::isspace(static_cast<unsigned char>(t[0]));
    }
    if (!ok) throw UsageError{std::string(option) + " takes a whole number from -32768 to 32767", {}};
    return static_cast<int16_t>(v);
}

std::pair<std::string, std::string> splitHostPort(std::string_view text, std::string_view option) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
        throw UsageError{std::string(option) + " takes HOST:PORT", {}};
    return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// The option's name without any "=value", so that a mistyped option never
// repeats its value.
std::string optionName(std::string_view arg) { return std::string(arg.substr(0, arg.find('='))); }

bool looksLikeOption(std::string_view arg) {
    if (arg.size() > 2 && arg.substr(0, 2) == "--") return true;
    return arg.size() == 2 && arg[0] == '-' && std::isalpha(static_cast<unsigned char>(arg[1]));
}

// The global options given on the command line, by name.
using Given = std::map<std::string, std::string>;

void applyGlobals(const Given& given, Options& o) {
    auto get = [&](const char* name) -> const std::string* {
        auto it = given.find(name);
        return it == given.end() ? nullptr : &it->second;
    };
    if (auto v = get("--wsdl")) o.wsdl = *v;
    if (auto v = get("--port")) o.port = *v;
    if (auto v = get("--user")) o.user = *v;
    if (auto v = get("--esnif")) o.esnif = *v;
    if (auto v = get("--password-file")) o.passwordFile = *v;
    if (auto v = get("--timeout")) o.timeout = parseInt16(*v, "--timeout");
    if (auto v = get("--retries")) o.retries = parseInt16(*v, "--retries");
    if (auto v = get("--pause")) o.pause = parseInt16(*v, "--pause");
    if (auto v = get("--proxy")) o.proxy = splitHostPort(*v, "--proxy");
    o.json = get("--json") != nullptr;
    o.trace = get("--trace") != nullptr;
}

void checkSimOptions(Options& o) {
    if (auto listen = o.value("--listen")) {
        auto [host, port] = splitHostPort(*listen, "--listen");
        long p = -1;
        try {
            size_t used = 0;
            p = std::stol(port, &used, 10);
            if (used != port.size()) p = -1;
        } catch (...) {
            p = -1;
        }
        if (p < 0 || p > 65535) throw UsageError{"--listen takes ADDR:PORT, PORT 0 to 65535", "sim"};
    }
}

}  // namespace

bool wantsJson(const std::vector<std::string>& argv) {
    for (const auto& a : argv) {
        if (a == "--") break;
        if (a == "--json") return true;
    }
    return false;
}

Parsed parseArguments(const std::vector<std::string>& argv, const Services&) {
    Parsed parsed;
    Options& o = parsed.options;
    Given given;
    bool helpWord = false;
    bool optionsEnded = false;
    const CommandSpec*& command = o.command;

    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (optionsEnded || !looksLikeOption(a)) {
            if (a == "--" && !optionsEnded && command) {
                optionsEnded = true;
                continue;
            }
            if (helpWord) {
                if (!parsed.helpFor) {
                    parsed.helpFor = findCommand(a);
                    if (!parsed.helpFor) throw UsageError{"unknown command", {}};
                }
                continue;
            }
            if (!command) {
                if (a == "help") {
                    helpWord = true;
                    parsed.action = Action::Help;
                    continue;
                }
                command = findCommand(a);
                // The word is not repeated: a password typed in the wrong
                // place must not reach the screen.
                if (!command) throw UsageError{"unknown command (the commands are listed by tarvikws --help)", {}};
                continue;
            }
            o.args.push_back(a);
            continue;
        }
        const std::string name = optionName(a);
        const bool hasValue = name.size() != a.size();
        const OptionSpec* spec = command ? findCommandOption(*command, name) : nullptr;
        const bool own = spec != nullptr;
        if (!spec) spec = findGlobalOption(name);
        if (spec && !spec->value && hasValue) spec = nullptr;  // a flag given a value
        if (!spec) {
            if (name == "--password" || name == "--pass")
                throw UsageError{"the password is never taken from the command line: use --password-file "
                                 "FILE or TARVIK_PASSWORD",
                                 {}};
            throw UsageError{"unknown option " + name + (command ? " for " + std::string(command->name) : ""),
                             command ? command->name : ""};
        }
        if (std::string_view(spec->name) == "--help") {
            parsed.action = Action::Help;
            if (!parsed.helpFor) parsed.helpFor = command;
            return parsed;
        }
        if (std::string_view(spec->name) == "--version") {
            parsed.action = Action::Version;
            return parsed;
        }
        std::string value;
        if (spec->value) {
            if (hasValue) {
                value = a.substr(name.size() + 1);
            } else {
                if (i + 1 >= argv.size())
                    throw UsageError{std::string(spec->name) + " needs a value", own ? command->name : ""};
                value = argv[++i];
            }
        }
        if (own) o.own[spec->name] = value;
        else given[spec->name] = value;
    }
    if (parsed.action == Action::Help) return parsed;

    applyGlobals(given, o);
    if (!command) throw UsageError{"no command given", {}};
    const std::string cmd = command->name;
    const int n = static_cast<int>(o.args.size());
    if (n < command->minArgs) throw UsageError{"missing arguments for " + cmd, cmd};
    if (command->maxArgs >= 0 && n > command->maxArgs) throw UsageError{"too many arguments for " + cmd, cmd};
    if (cmd == "login" && !o.user) throw UsageError{"login needs --user", cmd};
    if (o.json && o.has("--raw") && (cmd == "get" || cmd == "decode"))
        throw UsageError{"--raw writes bytes and cannot be combined with --json", cmd};
    if (command->kind == Kind::Simulator) checkSimOptions(o);
    return parsed;
}

}  // namespace tarvik::cli
