/*
 * Turns the argument vector into a Parsed. One pass over the words sorts them into global options,
 * the command's own options, the command itself and its operands; checks that need the whole set
 * come after it. Global options are gathered as Settings, so that the profile, the environment and
 * the command line can be laid over one another in one map before applySettings converts the
 * result into typed fields. The origin travels with each value, which lets a bad number be
 * reported under the variable or line it came from. Bad input ends in a UsageError, while help and
 * version return before the later checks.
 */
#include "cli/options.hpp"

#include <cctype>
#include <map>

#include "cli/config.hpp"

namespace tarvik::cli {

namespace {

// Converts with stol, then refuses what stol lets through: trailing characters, as in "12x", where
// used is 2 of 3; a leading space, which stol skips; and numbers beyond 16 bits, such as 40000.
// t[0] is read only while ok still holds, so the text is not empty there.
int16_t parseInt16(std::string_view text, std::string_view option) {
    const std::string t(text);
    bool ok = !t.empty();
    long v = 0;
    if (ok) {
        size_t used = 0;
        try {
            // stol throws when it finds no digits and when the number does not fit a long; both
            // end in the one UsageError below.
            v = std::stol(t, &used, 10);
        } catch (...) {
            ok = false;
        }
        ok = ok && used == t.size() && v >= -32768 && v <= 32767 && !std::isspace(static_cast<unsigned char>(t[0]));
    }
    if (!ok) throw UsageError{std::string(option) + " takes a whole number from -32768 to 32767", {}};
    return static_cast<int16_t>(v);
}

// Splits at the last colon, so a host with colons of its own stays whole: "[::1]:8080" gives
// "[::1]" and "8080". An empty host or port is refused; the port is kept as text and not read as a
// number here.
std::pair<std::string, std::string> splitHostPort(std::string_view text, std::string_view option) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
        throw UsageError{std::string(option) + " takes HOST:PORT", {}};
    return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// The option's name without any "=value", so that a mistyped option never
// repeats its value.
std::string optionName(std::string_view arg) { return std::string(arg.substr(0, arg.find('='))); }

// A lone "-" and a lone "--" are no options: the first can be an operand, the second is handled by
// parseArguments. The single-dash form needs exactly one letter, so "-5" passes as an operand.
bool looksLikeOption(std::string_view arg) {
    if (arg.size() > 2 && arg.substr(0, 2) == "--") return true;
    return arg.size() == 2 && arg[0] == '-' && std::isalpha(static_cast<unsigned char>(arg[1]));
}

// The global options' values by name, each with where it came from: the
// option itself, an environment variable, or a line of the config file.
struct Setting {
    std::string value;
    std::string origin;
};
using Settings = std::map<std::string, Setting>;

// Seconds as a 16-bit number, as SetTimeout takes them.
int16_t seconds(const Setting& s) { return parseInt16(s.value, s.origin); }

// Expects the layers already merged. A name that is not in the map leaves its field in o as it
// was, so the defaults of Options stand.
void applySettings(const Settings& settings, Options& o) {
    auto get = [&](const char* name) -> const Setting* {
        auto it = settings.find(name);
        return it == settings.end() ? nullptr : &it->second;
    };
    if (auto v = get("--wsdl")) o.wsdl = v->value, o.wsdlOrigin = v->origin;
    if (auto v = get("--port")) o.port = v->value;
    if (auto v = get("--user")) o.user = v->value;
    if (auto v = get("--esnif")) o.esnif = v->value;
    if (auto v = get("--password-file")) o.passwordFile = v->value;
    if (auto v = get("--timeout")) o.timeout = seconds(*v);
    // The 16-bit range of seconds keeps the product within 32 bits: 32767 seconds become 32767000
    // milliseconds.
    if (auto v = get("--connect-timeout")) o.connectTimeoutMs = int32_t{seconds(*v)} * 1000;
    if (auto v = get("--retries")) o.retries = parseInt16(v->value, v->origin);
    if (auto v = get("--pause")) o.pause = parseInt16(v->value, v->origin);
    if (auto v = get("--proxy")) o.proxy = splitHostPort(v->value, v->origin);
    if (auto v = get("--proxy-user")) o.proxyUser = v->value;
    if (auto v = get("--proxy-password-file")) o.proxyPasswordFile = v->value;
    if (auto v = get("--http-user")) o.httpUser = v->value;
    if (auto v = get("--http-password-file")) o.httpPasswordFile = v->value;
    if (auto v = get("--ca-file")) o.caFile = v->value;
    if (auto v = get("--endpoint")) o.endpoint = v->value;
    if (auto v = get("--keep-alive")) {
        if (v->value != "on" && v->value != "off") throw UsageError{v->origin + " takes on or off", {}};
        o.keepAlive = v->value == "on";
    }
    // Flags count by being in the map; their stored value, empty when they come from the command
    // line, is not looked at.
    o.json = get("--json") != nullptr;
    o.trace = get("--trace") != nullptr || get("--trace-bodies") != nullptr;
    o.traceBodies = get("--trace-bodies") != nullptr;
    o.verbose = get("--verbose") != nullptr;
    o.quiet = get("--quiet") != nullptr;
    if (o.quiet && o.verbose) throw UsageError{"--quiet and --verbose cannot go together", {}};
    // These checks see the merged layers, so a --proxy-user from the profile can satisfy a
    // --proxy-password-file from the command line.
    if (o.proxyPasswordFile && !o.proxyUser)
        throw UsageError{"--proxy-password-file needs --proxy-user", {}};
    if (o.httpPasswordFile && !o.httpUser) throw UsageError{"--http-password-file needs --http-user", {}};
}

// Where the config file is looked for when --config does not say.
std::optional<std::string> defaultConfigPath(const Services& services) {
    auto env = [&](const char* name) -> std::optional<std::string> {
        if (!services.getenv) return std::nullopt;
        auto v = services.getenv(name);
        // An empty variable counts as unset, so an empty XDG_CONFIG_HOME falls through to the next
        // candidate instead of giving a path at the root.
        if (v && v->empty()) return std::nullopt;
        return v;
    };
    if (auto xdg = env("XDG_CONFIG_HOME")) return *xdg + "/tarvikws/config";
#ifdef _WIN32
    if (auto appdata = env("APPDATA")) return *appdata + "\\tarvikws\\config";
#endif
    if (auto home = env("HOME")) return *home + "/.config/tarvikws/config";
    return std::nullopt;
}

// The layers under the command line: the profile of the config file, then
// the environment over it.
Settings settingsBelowCommandLine(const Settings& given, const Services& services) {
    Settings settings;
    std::optional<std::string> profile;
    // A --profile on the command line wins even when it is empty: TARVIK_PROFILE is then not
    // consulted, and the reset below leaves no profile chosen.
    if (auto it = given.find("--profile"); it != given.end()) profile = it->second.value;
    else if (services.getenv) profile = services.getenv("TARVIK_PROFILE");
    if (profile && profile->empty()) profile.reset();
    std::optional<std::string> path;
    const bool explicitPath = given.count("--config") != 0;
    if (explicitPath) path = given.at("--config").value;
    else path = defaultConfigPath(services);
    if (path) {
        for (auto& [name, value] : loadProfile(*path, explicitPath, profile))
            settings[name] = Setting{value.value, value.origin};
    } else if (profile) {
        // Asking for a profile with no file to find it in is an error; with neither a path nor a
        // profile this layer just stays empty.
        throw UsageError{"no profile " + *profile + ": no config file (set --config or XDG_CONFIG_HOME)", {}};
    }
    if (services.getenv) {
        for (const auto& o : globalOptions()) {
            // Only options with both a variable and a config key are read here. This loop must run
            // after the profile is loaded, because the assignment replaces the profile's value,
            // even with an empty one.
            if (!o.env || !o.configKey) continue;
            if (auto v = services.getenv(o.env)) settings[o.name] = Setting{*v, o.env};
        }
    }
    return settings;
}

// Only validates; nothing is stored in o. A port that cannot be converted, or has characters left
// over, becomes -1, so one range test refuses "80x" as well as 70000.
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

// A word that is no command is named only when it is near one: anything
// else may be a password typed in the wrong place.
std::string unknownCommand(std::string_view word) {
    const std::string near = nearestCommand(word);
    if (near.empty()) return "unknown command (the commands are listed by tarvikws --help)";
    return "unknown command '" + std::string(word) + "' (did you mean " + near + "?)";
}

}  // namespace

// Compares whole words and stops at "--", since what follows that is operands for parseArguments
// too.
bool wantsJson(const std::vector<std::string>& argv) {
    for (const auto& a : argv) {
        if (a == "--") break;
        if (a == "--json") return true;
    }
    return false;
}

Parsed parseArguments(const std::vector<std::string>& argv, const Services& services) {
    Parsed parsed;
    Options& o = parsed.options;
    Settings given;
    bool helpWord = false;
    bool optionsEnded = false;
    // An alias for the field in the result: setting command in the loop sets o.command.
    const CommandSpec*& command = o.command;

    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (optionsEnded || !looksLikeOption(a)) {
            if (a == "--" && !optionsEnded) {
                optionsEnded = true;
                continue;
            }
            // The first word after "help" is the topic and has to be a known command; further
            // words are skipped.
            if (helpWord) {
                if (!parsed.helpFor) {
                    parsed.helpFor = findCommand(a);
                    if (!parsed.helpFor) throw UsageError{unknownCommand(a), {}};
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
                if (!command) throw UsageError{unknownCommand(a), {}};
                // A "--" before the command protects only the command word. In "-- get --raw" the
                // last word is still read as an option; operands need a "--" of their own after
                // the command.
                optionsEnded = false;
                continue;
            }
            o.args.push_back(a);
            continue;
        }
        const std::string name = optionName(a);
        // The name is shorter than the word exactly when there is an "=", so "--port=" has a
        // value, an empty one, and does not take the next word.
        const bool hasValue = name.size() != a.size();
        // The command's own options hide global ones of the same name. Before the command word
        // only global options are known.
        const OptionSpec* optSpec = command ? findCommandOption(*command, name) : nullptr;
        const bool own = optSpec != nullptr;
        if (!optSpec) optSpec = findGlobalOption(name);
        if (optSpec && !optSpec->value && hasValue) {
            throw UsageError{std::string(optSpec->name) + " takes no value", command ? command->name : ""};
        }
        if (!optSpec) {
            // Builds the name of the file option from what was typed: "--pass" gains "word" and
            // "-file", the others just "-file". The value typed after "=" is not in name, so it is
            // not echoed.
            if (name == "--password" || name == "--pass" || name == "--proxy-password" || name == "--http-password")
                throw UsageError{"a password is never taken from the command line: use " + name +
                                     (name == "--pass" ? "word" : "") + "-file FILE or the environment",
                                 {}};
            std::string message = "unknown option " + name;
            if (command && !findGlobalOption(name)) message += " for " + std::string(command->name);
            const std::string near = nearestOption(name, command);
            if (!near.empty()) message += " (did you mean " + near + "?)";
            throw UsageError{message, command ? command->name : ""};
        }
        // Returns at once, so later words are not even looked at. A topic already set by the word
        // "help" is kept.
        if (std::string_view(optSpec->name) == "--help") {
            parsed.action = Action::Help;
            if (!parsed.helpFor) parsed.helpFor = command;
            return parsed;
        }
        if (std::string_view(optSpec->name) == "--version") {
            parsed.action = Action::Version;
            return parsed;
        }
        std::string value;
        if (optSpec->value) {
            if (hasValue) {
                value = a.substr(name.size() + 1);
            } else {
                if (i + 1 >= argv.size())
                    throw UsageError{std::string(optSpec->name) + " needs a value", command ? command->name : ""};
                // The next word is taken whatever it looks like, which is what lets "--pause -5"
                // and "--password-file -" work.
                value = argv[++i];
            }
        }
        // Keyed by the name in the option table. For a repeated option own and given keep the last
        // value, while ownValues keeps them all in order.
        if (own) {
            o.own[optSpec->name] = value;
            o.ownValues[optSpec->name].push_back(value);
        }
        else given[optSpec->name] = Setting{value, optSpec->name};
    }
    if (parsed.action == Action::Help) return parsed;
    if (!command) throw UsageError{"no command given", {}};

    // Recorded for every kind of command, by the same precedence that settingsBelowCommandLine
    // applies; the two must change together.
    o.configGiven = given.count("--config") != 0;
    o.configPath = o.configGiven ? std::optional<std::string>(given.at("--config").value) : defaultConfigPath(services);
    if (auto it = given.find("--profile"); it != given.end()) o.profile = it->second.value;
    else if (services.getenv) o.profile = services.getenv("TARVIK_PROFILE");
    if (o.profile && o.profile->empty()) o.profile.reset();
    for (const auto& [name, setting] : given) o.given[name] = setting.value;

    // The command line over the environment over the profile. Local commands
    // read no profile: they need none of its settings.
    Settings settings;
    if (command->kind == Kind::Remote || command->kind == Kind::Description || command->kind == Kind::Gateway)
        settings = settingsBelowCommandLine(given, services);
    // Written last so that the command line wins; the origin is replaced along with the value.
    for (auto& [name, value] : given) settings[name] = value;
    applySettings(settings, o);

    const std::string cmd = command->name;
    const int n = static_cast<int>(o.args.size());
    if (n < command->minArgs) throw UsageError{"missing arguments for " + cmd, cmd};
    // A negative maxArgs means there is no upper limit.
    if (command->maxArgs >= 0 && n > command->maxArgs) throw UsageError{"too many arguments for " + cmd, cmd};
    if (cmd == "login" && !o.user) throw UsageError{"login needs --user", cmd};
    if (o.json && o.has("--raw") && (cmd == "get" || cmd == "decode"))
        throw UsageError{"--raw writes bytes and cannot be combined with --json", cmd};
    if (command->kind == Kind::Simulator) checkSimOptions(o);
    // Comparing an unset optional with "-" gives false, so the sum counts the passwords to be read
    // from standard input.
    const int fromInput = (o.passwordFile == "-") + (o.proxyPasswordFile == "-") + (o.httpPasswordFile == "-");
    if (fromInput > 1) throw UsageError{"only one password can come from standard input (-)", cmd};
    // For send, fewer than four operands, or "-" as the fourth, means that the message is read
    // from standard input, which the password would already use up.
    if (fromInput && cmd == "send" && (n < 4 || o.args[3] == "-"))
        throw UsageError{"the password and the message both read standard input: name the message's file", cmd};
    return parsed;
}

}  // namespace tarvik::cli
