// What a command runs with: the settings it was given, resolved from the
// command line, the environment and the profile; its arguments; where it
// writes; and, for remote commands, the TarvikWS object.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/app.hpp"
#include "cli/commands.hpp"
#include "util/automation.hpp"

namespace tarvik {
class TarvikWS;
}

namespace tarvik::cli {

class Output;
class PendingListClient;
class Redactor;

// Error numbers of the command's own failures, from the standard automation
// set: a file that cannot be read or written, and an unexpected failure.
inline constexpr int32_t kFileNotFound = 53;
inline constexpr int32_t kInternalError = 51;

// A usage error: wrong options or arguments. Its text never repeats an
// argument that could be a secret.
struct UsageError {
    std::string message;
    std::string command;  // the command whose usage to show, or empty
};

// The names of the command's own numbers beside the component's.
inline constexpr const char* kFileNotFoundName = "FileNotFound";
inline constexpr const char* kInternalErrorName = "InternalError";

// A failure of the command itself (not of the component), reported like an
// automation error; status is the exit status it ends the command with.
struct CommandError {
    int32_t number;
    std::string description;
    int status = kExitFailure;
};

// The platform refused the login: the Authenticate reply's error 1, ended
// with its own exit status.
struct LoginRefused {
    AutomationError error;
};

struct Options {
    std::string wsdl = "TarvikWS.wsdl";
    std::string wsdlOrigin;  // "--wsdl", "TARVIK_WSDL", "FILE:LINE: wsdl"; empty: not given
    std::string port = "rpcrouter";
    std::optional<std::string> user;
    std::string esnif;
    std::optional<std::string> passwordFile;
    std::optional<int16_t> timeout, retries, pause;
    std::optional<int32_t> connectTimeoutMs;
    std::optional<std::pair<std::string, std::string>> proxy;
    std::optional<std::string> proxyUser, proxyPasswordFile;
    std::optional<std::string> httpUser, httpPasswordFile;
    std::optional<std::string> caFile, endpoint;
    std::optional<bool> keepAlive;  // --keep-alive on|off: the connector's KeepAlive
    bool json = false;
    bool trace = false;
    bool traceBodies = false;
    bool verbose = false;
    bool quiet = false;  // --quiet: nothing on standard error but errors

    // The config file: the one --config names, else the default place
    // (none without a home); configGiven: --config named it. profile: the
    // one --profile or TARVIK_PROFILE names.
    std::optional<std::string> configPath;
    bool configGiven = false;
    std::optional<std::string> profile;
    // The global options given on the command line itself: name -> value
    // ("" for a flag), for the profile command to write.
    std::map<std::string, std::string> given;

    const CommandSpec* command = nullptr;
    std::vector<std::string> args;
    // The command's own options as given: name -> value ("" for a flag);
    // an option given more than once has its last value here and every
    // value, in order, in ownValues.
    std::map<std::string, std::string> own;
    std::map<std::string, std::vector<std::string>> ownValues;

    bool has(const char* option) const { return own.count(option) != 0; }
    std::optional<std::string> value(const char* option) const {
        auto it = own.find(option);
        if (it == own.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::string> values(const char* option) const {
        auto it = ownValues.find(option);
        return it == ownValues.end() ? std::vector<std::string>() : it->second;
    }
};

struct Context {
    const Options& o;
    std::istream& in;
    Output& output;
    const Services& services;
    Redactor& redactor;
    TarvikWS* ws = nullptr;  // remote commands only
    // Between ws and its SOAP client: reads the pending list past the
    // engine's 16-bit count (remote commands only).
    PendingListClient* pendingList = nullptr;
    std::string body;        // what prepare read for the command, if anything
    int status = kExitOk;    // the exit status when the command returns
    // What to do about the failure the command ends with, when the command
    // knows: the error's second line, "remedy" in JSON.
    std::string remedy;
};

// The command's own attempts per remote call and pause between them; the
// component's (10 attempts, 3 s apart) stay those of its COM callers.
inline constexpr int16_t kDefaultRetries = 3;
inline constexpr int16_t kDefaultPause = 2;

}  // namespace tarvik::cli
