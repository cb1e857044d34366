// The tarvikws command: parses its arguments, drives one TarvikWS object (or
// a Util object) and writes the result as text or JSON. Everything the
// command needs from the outside world comes through Services, so that the
// whole command runs in-process in tests.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/soap_client.hpp"
#include "soap/transport.hpp"

namespace tarvik::cli {

struct SimOptions {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string configFile;  // empty: the built-in sample configuration
    std::string stateFile;   // --state: the queues kept in this SQLite file
    std::string compress;    // --compress gzip|off; empty: as the config says
    bool noControl = false;  // --no-control
    std::string allowHosts;  // --allow-host NAME[,NAME...]
    bool printConfig = false;  // --print-config
    std::string recordFile;       // --record FILE, with --upstream URL
    std::string upstream;
    std::string upstreamTimeout;  // --upstream-timeout S; empty: the simulator's default
    std::string replayFile;       // --replay FILE
    // --background: the simulator goes on in a process of its own, and out
    // gets the shell lines that set TARVIK_WSDL and TARVIK_SIM_PID once it
    // listens.
    bool background = false;
    bool stderrTerminal = false;  // the summary of what it serves goes to a terminal only
    bool quiet = false;           // --quiet: no console address, no summary
    bool json = false;
};

struct Services {
    // Makes the SOAP client of the TarvikWS object (--trace goes through its
    // setTrace).
    SoapClientFactory makeClient;
    // An environment variable, or nullopt when unset.
    std::function<std::optional<std::string>(const char* name)> getenv;
    // Asks for the password on the terminal without echo; nullopt when there
    // is no terminal.
    std::function<std::optional<std::string>(const std::string& prompt)> promptPassword;
    // Whether standard error is a terminal (progress lines go there); null:
    // it is not.
    std::function<bool()> stderrIsTerminal;
    // Whether standard output is a terminal (a payload then ends with a line
    // break); null: it is not.
    std::function<bool()> stdoutIsTerminal;
    // Sends one request of a description's fetch over HTTP or HTTPS with the
    // connector's settings (for describe, on one transport for the whole
    // description); null where there is no transport.
    std::function<soap::HttpResponse(soap::HttpRequest& request, const soap::TransportSettings& settings)>
        sendDescriptionRequest;
    // Runs the platform simulator until it is stopped; writes its WSDL URL on
    // the first line of out. Throws when it cannot start. Null where the
    // simulator is not built.
    std::function<int(const SimOptions&, std::ostream& out, std::ostream& err)> runSim;
};

// Exit statuses, by cause, so that a script can tell a wrong password from
// a server that is down from a bad option.
inline constexpr int kExitOk = 0;
// A call failed: the network, HTTP, SOAP, the reply (or anything else).
inline constexpr int kExitFailure = 1;
// Wrong usage or configuration: an option, an argument, the config file or
// a password file the command cannot use.
inline constexpr int kExitUsage = 2;
// The platform answered with an error status (a reply whose status is not
// "00", error 1).
inline constexpr int kExitReplyStatus = 3;
// The platform refused the login.
inline constexpr int kExitLoginRefused = 4;
// fetch: some of the messages were written, others failed.
inline constexpr int kExitPartial = 5;

// Runs the command line args (without the program name). in is standard
// input; out and err take UTF-8 text and bytes.
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
        const Services& services);

// ISO 8601 local date-time ("2011-03-14T16:30:45", "2011-03-14 16:30:45",
// "2011-03-14", seconds optional) to an automation date; nullopt when the text
// is not one or names no valid date.
std::optional<double> parseIsoDateTime(std::string_view text);
// An automation date as ISO 8601 local time, "2011-03-14T16:30:45".
std::string formatIsoDateTime(double date);

// How bodies cross between files and the component's texts: UTF-8 text <->
// characters (the default), or each byte one character of the ANSI code page
// (raw).
BStr bodyFromBytes(std::string_view bytes, bool raw);
std::string bodyToBytes(BStrView body, bool raw);

}  // namespace tarvik::cli
