// Recordings of a real platform: the simulator as a proxy in front of the
// platform's endpoint (Upstream forwards each call, Recorder writes each
// exchange to a file with its secrets masked), and the simulator answering
// from such a file (Replayer).
//
// A recording is JSON Lines: a first line that says what it is and where it
// was recorded from, then one line per exchange, in the order they happened
// (sim/README.md, Recordings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarvik::sim {

// What the platform answered: status, content type and body as they came
// (a compressed body decompressed).
struct UpstreamReply {
    int status = 0;
    std::string contentType;
    std::string body;
    std::string wwwAuthenticate;  // the challenge of a 401, which the caller needs
};

// A request as it goes to the platform.
struct UpstreamRequest {
    std::string body;
    std::string contentType;    // empty: text/xml; charset=utf-8
    std::string soapAction;     // sent when the caller sent one
    std::string authorization;  // the caller's Authorization header, if any
    std::string userAgent;
};

// Forwards requests to one endpoint with libcurl, loaded at run time (a
// simulator that records nothing never loads it). Plain HTTP and HTTPS,
// certificates checked; redirects are returned, not followed; every call is
// bounded by a time-out and by the size of the reply.
class Upstream {
public:
    // url: http:// or https://, optionally with user:password@, which then
    // is sent as HTTP basic authentication in place of the caller's own.
    // Throws std::invalid_argument for a URL it cannot use (the text never
    // holds the password).
    Upstream(const std::string& url, int timeoutMs, std::size_t maxReplyBytes);
    ~Upstream();
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;

    // The URL without its credentials.
    const std::string& url() const { return shownUrl_; }
    // The URL's own password, and its basic credentials as they go out
    // (Base64 of user:password): never written anywhere.
    const std::vector<std::string>& secrets() const { return secrets_; }

    // One exchange. Throws std::runtime_error saying why no reply came (the
    // platform unreachable, the time-out, a reply larger than the bound);
    // the text holds no credential.
    UpstreamReply forward(const UpstreamRequest& request) const;

private:
    std::string curlUrl_, shownUrl_, user_, password_;
    std::vector<std::string> secrets_;
    int timeoutMs_;
    std::size_t maxReplyBytes_;
    bool loopback_ = false;  // the platform is on this machine: no proxy
};

// The value a secret argument has in a recording and in what is shown.
inline constexpr const char* kMasked = "********";

// Whether an argument of the operation is a secret (the password of
// Authenticate, the token of every other call): masked when recorded, not
// compared when replayed.
bool secretArgument(const std::string& operation, std::size_t index);

// One exchange as it is written: the arguments and texts already masked.
struct RecordedExchange {
    int64_t entry = 0;      // its number in the file, from 1
    std::string time;       // UTC, ISO 8601 with milliseconds
    double ms = 0;          // how long the platform took
    std::string operation;
    std::vector<std::string> arguments;  // in the operation's part order
    int status = 0;         // the HTTP status returned to the caller
    std::string contentType;
    std::string wwwAuthenticate;
    std::string body;       // the reply's body
    std::optional<std::string> result;  // the reply text, when the body holds one
    std::string error;      // why the platform gave no reply (then status is 502)
};

// Appends exchanges to a new file, one JSON line each, flushed as it is
// written (a simulator killed loses no exchange it answered).
class Recorder {
public:
    // Creates the file (never overwrites one: throws std::runtime_error
    // naming it) readable by its owner only, and writes the first line.
    Recorder(const std::string& path, const std::string& upstreamUrl, std::vector<std::string> secrets);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    const std::string& path() const { return path_; }

    // Masks the exchange's secrets, writes it and returns it as written
    // (its entry number set). The secrets of the call (its password or
    // token, the token an Authenticate reply carries, the caller's basic
    // credentials; a secret argument also as the envelope wrote it, from
    // written, as SoapRequest gives it) are remembered, and masked wherever they appear in this
    // exchange and in every later one.
    RecordedExchange record(const std::string& operation, const std::vector<std::string>& arguments,
                            const UpstreamReply& reply, double ms, const std::string& error,
                            const std::string& authorization, const std::vector<std::string>& written = {});

private:
    std::string path_;
    std::mutex mutex_;
    int fd_ = -1;
    int64_t entries_ = 0;
    std::vector<std::string> secrets_;  // longest first, so a longer one is masked whole
    std::set<std::string> known_;
};

// Answers from a recording: the recorded reply of the same operation and
// arguments (secret arguments not compared), the first recorded one first
// when the same call was recorded several times, and the last of them again
// once every one was given.
class Replayer {
public:
    // Reads the whole file. Throws std::runtime_error naming the file and
    // line of a problem.
    explicit Replayer(const std::string& path);

    const std::string& path() const { return path_; }
    std::size_t size() const { return exchanges_.size(); }

    // The exchange that answers this call, or null when none was recorded.
    const RecordedExchange* answer(const std::string& operation, const std::vector<std::string>& arguments);

private:
    struct Queue {
        std::vector<std::size_t> exchanges;  // indexes into exchanges_, in file order
        std::size_t next = 0;
    };
    std::string path_;
    std::vector<RecordedExchange> exchanges_;
    std::mutex mutex_;
    std::map<std::string, Queue> queues_;  // by the call's key
};

// The call as a fault names it: Operation(part="value", ...), the secret
// arguments masked and long values cut short.
std::string describeCall(const std::string& operation, const std::vector<std::string>& arguments);

}  // namespace tarvik::sim
