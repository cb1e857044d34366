// What tarvikws-sim and `tarvikws sim` share: their options and the way
// they run the simulator in the foreground.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvik::sim {

struct Config;

struct ProgramOptions {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string configPath;   // empty: the built-in sample
    std::string statePath;    // empty: as the config says (memory when it says nothing)
    bool noControl = false;   // no /control/... paths and no console
    std::optional<bool> gzip;  // --compress; unset: as the config says
    bool printConfig = false;  // print the built-in sample and stop
    std::vector<std::string> allowedHosts;  // --allow-host, besides the config's
    std::string recordPath;    // --record: a proxy in front of upstreamUrl, writing this file
    std::string upstreamUrl;   // --upstream
    int upstreamTimeoutSeconds = 60;  // --upstream-timeout
    std::string replayPath;    // --replay: answers from this recording
};

struct ProgramArguments {
    ProgramOptions options;
    bool help = false;
    bool version = false;
};

// Parses the options of tarvikws-sim (after the program name). Throws
// std::invalid_argument naming the problem.
ProgramArguments parseProgramArguments(const std::vector<std::string>& args);
// Throws std::invalid_argument when --record, --upstream and --replay do
// not go together (--record with --upstream; --replay alone).
void checkRecordingOptions(const ProgramOptions& options);
// "ADDR:PORT" or "[V6ADDR]:PORT"; false when it is neither.
bool splitListenAddress(const std::string& text, std::string& host, int& port);
// The --help text of tarvikws-sim's options.
const char* programOptionsHelp();
// Whether an address to listen on keeps the simulator to this machine.
bool isLoopbackHost(const std::string& host);
// The names of an --allow-host value (NAME[,NAME...]); throws
// std::invalid_argument naming one that is no host name or address.
std::vector<std::string> parseAllowedHosts(const std::string& text);

struct ServeHooks {
    std::function<void(const std::string& wsdlUrl, const std::string& consoleUrl)> ready;
    std::function<void(const std::string& text)> warning;
    std::function<void(const std::string& text)> failed;
    // Called right after ready with what the simulator serves; may be null.
    std::function<void(const Config& config)> serving;
};

// What a simulator started on a terminal tells its operator besides its
// addresses: the companies and the users it serves, and where the users'
// passwords are written (never the passwords). configPath is empty for the
// built-in sample; printConfig names the command that prints the sample;
// prefix starts each heading line. Lines end with '\n'; control characters
// in the config's texts are shown as '?'.
std::string servingSummary(const Config& config, const std::string& configPath, const std::string& printConfig,
                           const std::string& prefix);

inline constexpr int kServeStopped = 0;      // stopped by a signal
inline constexpr int kServeCannotStart = 1;  // the address, the state file
inline constexpr int kServeBadConfig = 2;    // the config names the file and line

// Loads the config, starts the simulator, reports it ready (consoleUrl
// empty without the console) and serves until SIGINT, SIGTERM or SIGHUP.
// Returns one of the statuses above.
int serve(const ProgramOptions& options, const ServeHooks& hooks);

}  // namespace tarvik::sim
