// The command table: every command and option of tarvikws, once. Parsing,
// --help, the shell completions, the man page and the dispatch all read it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvik::cli {

struct Context;

// What a command needs around it before it runs.
enum class Kind {
    Remote,     // a TarvikWS object, initialised and (with --user) logged in
    Local,      // nothing but its arguments and standard input
    Description,  // the service description and the connector settings
    Simulator,  // the platform simulator
    Gateway,    // sync: its own sessions, one a round, with the remote settings
};

// An option: a flag, or one that takes a value ("--name VALUE" or
// "--name=VALUE").
struct OptionSpec {
    const char* name;       // "--timeout"
    char shortName;         // 'V', or 0
    const char* value;      // the value's placeholder ("S"), or nullptr for a flag
    const char* help;       // one line or more, for --help and the man page
    const char* configKey;  // its key in a profile of the config file, or nullptr
    const char* env;        // its environment variable, or nullptr
    bool secretPath;        // names a file that holds a password
};

struct CommandSpec {
    const char* name;
    const char* operands;              // "RECIPIENT TYPE FORMAT [FILE]"
    std::vector<const char*> options;  // its own options, names from commandOptions()
    const char* summary;               // one line for the command list
    const char* details;               // the body of "tarvikws COMMAND --help"
    int minArgs;
    int maxArgs;  // -1: any number
    Kind kind;
    // Runs before anything reaches the platform, to refuse what can be
    // refused locally (a body that cannot be read, say); may be null.
    void (*prepare)(Context&);
    void (*run)(Context&);
};

// The options every command takes, before or after the command word.
const std::vector<OptionSpec>& globalOptions();
// The options that belong to one command or a few (named in CommandSpec).
const std::vector<OptionSpec>& commandOptions();
const std::vector<CommandSpec>& commands();

const CommandSpec* findCommand(std::string_view name);
// The global option of that name ("--json") or short name ("-V"), or null.
const OptionSpec* findGlobalOption(std::string_view name);
// The option of that name among the command's own, or null.
const OptionSpec* findCommandOption(const CommandSpec& command, std::string_view name);

// "send [--raw] RECIPIENT TYPE FORMAT [FILE]".
std::string synopsis(const CommandSpec& command);

// The command or option nearest to a mistyped word (at most two edits
// away, or a prefix of exactly one), or empty.
std::string nearestCommand(std::string_view word);
std::string nearestOption(std::string_view word, const CommandSpec* command);
std::string nearestWord(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace tarvik::cli
