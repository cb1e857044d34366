// The platform simulator: a local stand-in for the port community platform's
// SOAP service, so that whole sessions run offline. It serves its own WSDL of
// the eight remote operations (rpc style, SOAP encoding, string parts) and
// answers under the platform's reply convention ("00|payload", or a failure
// status and a readable text).
//
// Tests steer it through fault injection: the next calls can be dropped,
// stalled, answered with HTTP 500 and a SOAP fault, with a failure status of
// the test's choice or with an empty result; and the calls that arrived can be
// counted per operation.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::sim {

struct Company {
    std::string esnif;  // the company's identifier on the platform
    std::string name;
};

struct User {
    std::string name;
    std::string passwordSha256;       // lower-case hex SHA-256 of the password
    std::vector<std::string> esnifs;  // the companies the user may act for

    // A user whose password is given in the clear; only its digest is kept.
    static User withPassword(std::string name, const std::string& password,
                             std::vector<std::string> esnifs);
};

struct DeliveryOrder {
    std::string tipoDoc, nif, number, reference;
    std::string text;  // the payload returned for it
};

struct Config {
    std::vector<Company> companies;
    std::vector<User> users;
    std::vector<DeliveryOrder> deliveryOrders;
    std::map<std::string, std::string> importManifests;  // port-of-call code -> text
    std::map<std::string, std::string> portCalls;        // port-of-call code -> text
    std::map<std::string, std::string> genericTexts;     // function name -> fixed text

    // HTTP basic authentication required of SOAP callers; empty user: none.
    std::string basicAuthUser;
    std::string basicAuthPasswordSha256;

    int tokenLifetimeSeconds = 3600;  // 0: tokens never expire
    int64_t firstMessageNumber = 1;
    std::size_t maxMessagesPerCompany = 10000;
    // Live sessions a user may hold; a login past it ends that user's
    // oldest session (and no one else's).
    std::size_t maxSessionsPerUser = 1000;
    std::size_t maxRequestBytes = 64u << 20;  // a request's body, however it is framed
    int readDeadlineSeconds = 5;  // a request arrives whole within it, or gets 408
    bool gzip = false;            // compress replies for callers that accept gzip
    std::string statePath;        // SQLite file of the queues; empty: memory only
    bool controlEndpoint = true;  // /control/... for tests
    // Off: every answer closes its connection, so each call comes on a
    // connection of its own (a dropped call is then never resent by an HTTP
    // client that retries on a stale kept-alive connection).
    bool keepAlive = true;
    // Host names (or addresses) callers may reach the simulator by, besides
    // the loopback ones and the address it listens on. Any other Host header
    // gets 421, so that a page of a name that resolves to this machine (DNS
    // rebinding) reads nothing and changes nothing.
    std::vector<std::string> allowedHosts;
    // Recording: with upstreamUrl, every SOAP call is forwarded to the
    // platform's endpoint there and its reply returned as it came; with
    // recordPath as well, each exchange is written to that new file, its
    // secrets masked (sim/recording.hpp).
    std::string upstreamUrl;
    std::string recordPath;
    int upstreamTimeoutSeconds = 60;
    std::size_t upstreamMaxReplyBytes = 64u << 20;
    // Replaying: every SOAP call is answered from this recording.
    std::string replayPath;
    // Where the simulator reports, while it runs, what its operator must
    // know (the state file removed or replaced under it); unset: standard
    // error.
    std::function<void(const std::string&)> warning;
};

// A config that cannot be used: the text names the file and the line.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Three companies, three users and a few documents (sim/sample.conf); the
// passwords are the simulator's own samples (see sim/README.md).
Config sampleConfig();
// The text of sim/sample.conf, built in.
const char* sampleConfigText();
// Reads the config file format of sim/README.md; the companies, the users or
// the documents a file leaves out are the sample's. Throws ConfigError
// naming the file and line of the first problem.
Config loadConfig(const std::string& path);
Config parseConfig(const std::string& text, const std::string& origin = "config");

// A host name or address as Config::allowedHosts takes it (an IPv6 address
// with or without brackets, no port), in lower case and without brackets; ""
// when it is none.
std::string hostName(std::string_view text);

// Lower-case hex SHA-256 of a text.
std::string sha256Hex(const std::string& text);

// What the next SOAP calls meet instead of a normal answer.
enum class FaultMode {
    Drop,     // the connection is closed without a reply
    Stall,    // the answer comes after stallMs milliseconds
    Http500,  // HTTP 500 with a SOAP fault
    Status,   // the result text is `status` (e.g. "99|Service unavailable")
    Empty,    // the result text is empty
};

struct Fault {
    FaultMode mode = FaultMode::Drop;
    int count = 1;          // how many calls it applies to
    int stallMs = 0;        // Stall only; at most 120000
    std::string status;     // Status only
    std::string operation;  // only calls of this operation; empty: any
};

// Parses "drop", "stall", "http500", "status", "empty"; throws
// std::invalid_argument otherwise.
FaultMode parseFaultMode(const std::string& text);

class Platform;

class Simulator {
public:
    using Clock = std::function<std::time_t()>;

    explicit Simulator(Config config);
    Simulator(Config config, Clock clock);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Binds and serves; returns once it listens. Port 0 picks a free port.
    // Throws std::runtime_error when it cannot bind, "address already in
    // use" when another socket has the port (it is never shared).
    void start(const std::string& host = "127.0.0.1", int port = 0);
    int port() const;
    std::string host() const { return host_; }
    std::string wsdlUrl() const;      // http://HOST:PORT/TarvikWS.wsdl
    std::string endpointUrl() const;  // http://HOST:PORT/rpcrouter
    std::string consoleUrl() const;   // http://HOST:PORT/, or "" with the console off
    // Stops serving: stalled answers are cut short, and it returns when the
    // serving threads have ended. Safe to call more than once.
    void stop();
    // Blocks until the server has stopped (by stop() from another thread).
    void wait();

    // Fault injection. Faults queue up; each applies to its count of calls
    // (of its operation, if it names one) and then gives way to the next.
    void injectFault(const Fault& fault);
    void clearFaults();
    // SOAP calls that arrived, per operation name ("" for requests that named
    // none we know, "(unauthorised)" for those refused for want of the basic
    // credentials), and in all.
    std::map<std::string, int> calls() const;
    int callCount(const std::string& operation = "") const;
    void resetCalls();

    // The platform behind the SOAP layer, for tests that look at its state.
    Platform& platform();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string host_;
};

}  // namespace tarvik::sim
