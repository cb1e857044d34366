/*
 * Answers SOAP calls over HTTP and, when the control endpoint is on, serves a console page with a
 * JSON API for watching and steering the simulation. route() takes each request, checks its host
 * and origin, and passes it to a WSDL, SOAP or control handler. A SOAP call runs through
 * serveSoap() and answerSoap(), which may apply an injected fault before the upstream, a recording
 * or the in-memory platform gives the reply; the result then goes into a ring of log entries.
 * Serving threads share the fault queue under one mutex, sharded atomic counters without a lock,
 * and the log under a lock per slot. The constructor settles the mode and builds the server,
 * start() binds and runs it on its own thread, and stop() wakes stalled calls before it joins that
 * thread.
 */
#include "sim/simulator.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <cctype>
#include <cstdio>
#include <string_view>
#include <stdexcept>
#include <mutex>
#include <thread>

#include "sim/console.hpp"
#include "sim/envelope.hpp"
#include "sim/http_server.hpp"
#include "sim/platform.hpp"
#include "sim/recording.hpp"

namespace tarvik::sim {

namespace {

constexpr const char* kWsdlPath = "/TarvikWS.wsdl";
constexpr const char* kEndpointPath = "/rpcrouter";
// Two minutes. controlFail() and injectFault() both hold stalls to this bound, and the message in
// injectFault() spells the number out, so the two must change together.
constexpr int kMaxStallMs = 120000;
// The header every POST to /control must carry (the console's script adds it).
constexpr const char* kControlHeader = "X-Tarvik-Control";

std::string urlHost(const std::string& host) {
    if (host == "0.0.0.0" || host.empty()) return "127.0.0.1";
    if (host == "::") return "[::1]";
    if (host.find(':') != std::string::npos) return "[" + host + "]";
    return host;
}

// The Host header names the address the caller reached us at; it goes into
// the WSDL only when it looks like a host and port.
bool plausibleHost(const std::string& h) {
    // Checks a piece of the header against a set of characters, with letters and digits added when
    // alnum is true. An empty piece passes, so the callers test for emptiness themselves.
    auto allOf = [](std::string_view s, std::string_view set, bool alnum) {
        for (char c : s) {
            // isalnum() is undefined for negative values, which bytes from 0x80 up are where char
            // is signed; hence the cast.
            bool ok = (alnum && std::isalnum(static_cast<unsigned char>(c))) ||
                      set.find(c) != std::string_view::npos;
            if (!ok) return false;
        }
        return true;
    };
    std::string_view rest(h), name;
    if (!rest.empty() && rest[0] == '[') {
        auto close = rest.find(']');
        // close is also the length of the address plus one. The shortest address, "::", puts the
        // bracket at 3, and the longest IPv6 text has 45 characters, which puts it at 46.
        if (close == std::string_view::npos || close < 3 || close > 46) return false;
        if (!allOf(rest.substr(1, close - 1), "0123456789abcdefABCDEF:.", false)) return false;
        rest = rest.substr(close + 1);
    } else {
        auto colon = rest.find(':');
        name = rest.substr(0, colon);
        if (name.empty() || name.size() > 253 || !allOf(name, ".-", true)) return false;
        // Keeps the colon in rest, so that both branches leave either nothing or ":port" for the
        // check below. For "sim.local:8080" the name is "sim.local" and rest is ":8080".
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
    }
    if (rest.empty()) return true;
    std::string_view port = rest.substr(1);
    return rest[0] == ':' && !port.empty() && port.size() <= 5 && allOf(port, "0123456789", false);
}

// The host of a Host header ("name", "name:port", "[v6]:port"), as
// hostName() gives it; "" when the header is none of these.
std::string hostOf(std::string_view header) {
    // Splits the header into name and port, checks that the port is at most five digits, and
    // leaves the name's spelling to hostName(). "[::1]:8080" gives the name "[::1]" and the port
    // "8080", and the result is "::1". The port itself is dropped, because ourHost() compares
    // names alone.
    std::string_view name = header, port;
    if (!header.empty() && header.front() == '[') {
        auto close = header.find(']');
        if (close == std::string_view::npos) return {};
        name = header.substr(0, close + 1);
        std::string_view rest = header.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return {};
            port = rest.substr(1);
        }
    } else if (auto colon = header.find(':'); colon != std::string_view::npos) {
        name = header.substr(0, colon);
        port = header.substr(colon + 1);
        if (port.empty()) return {};
    }
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return {};
    if (name.find(':') != std::string_view::npos && name.front() != '[') return {};
    return hostName(name);
}

// Whether two host names (or addresses, in any of their spellings) are the
// same.
bool sameHost(const std::string& a, const std::string& b) {
    // Equal text settles the usual case. The rest is for IPv6, where one address has many
    // spellings: "::1" and "0:0:0:0:0:0:0:1" differ as text but parse to the same 16 bytes. Names
    // and IPv4 addresses do not parse as IPv6, so for them the text decides.
    if (a == b) return true;
    in6_addr x{}, y{};
    if (inet_pton(AF_INET6, a.c_str(), &x) == 1 && inet_pton(AF_INET6, b.c_str(), &y) == 1)
        return IN6_ARE_ADDR_EQUAL(&x, &y);
    return false;
}

// localhost and its subdomains (which name this machine whatever a DNS
// server says), 127.0.0.0/8 and ::1 (also as ::ffff:127.x.x.x).
bool loopbackHost(const std::string& host) {
    // Expects the lower-case form that hostName() gives. ".localhost" is 10 characters long, so a
    // size above 10 asks for at least one character before the dot.
    if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    // In a mapped address the IPv4 part fills bytes 12 to 15, so byte 12 is its first octet.
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The origin a browser gives a page of this Host, default port left out as
// browsers leave it out.
std::string originOf(std::string_view host) {
    if (host.ends_with(":80")) host.remove_suffix(3);
    return "http://" + std::string(host);
}

// Decodes standard Base64 up to the first '='. A character outside the alphabet, line breaks
// included, makes the whole result empty, which callers cannot tell from an empty input.
// authorised() relies on this: an empty text has no colon and is refused.
std::string base64Decode(const std::string& in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    int buf = 0, bits = 0;
    for (char c : in) {
        if (c == '=') break;
        int v = val(c);
        if (v < 0) return {};
        // Six bits come in per character, and a byte goes out once eight have gathered. "TWFu"
        // gives 19, 22, 5 and 46; after two characters 12 bits are held, the top eight make 'M'
        // and four stay for the next byte. Bits already written remain higher up in buf, and the
        // 0xFF mask keeps them out of later bytes.
        buf = (buf << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buf >> bits) & 0xFF);
        }
    }
    return out;
}


}  // namespace

// Brings a host name or address to one plain form: brackets off, letters in lower case. The
// allowed hosts, the listening address and the Host header all go through here, so they can be
// compared as they are. An empty result means the text is not a host; "example:80" gives that,
// since a colon is accepted only in a valid IPv6 address.
std::string hostName(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    // A colon only in an IPv6 address (a port is not part of a name).
    in6_addr v6{};
    if (text.find(':') != std::string_view::npos && inet_pton(AF_INET6, std::string(text).c_str(), &v6) != 1)
        return {};
    // 253 characters is the longest a DNS name can be in text. An empty text, also from "[]", is
    // refused here.
    if (text.empty() || text.size() > 253) return {};
    std::string out;
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '_')
            return {};
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

struct Simulator::Impl {
    // The counter array has a fixed size, and count() indexes it with what counterOf() returns.
    // With two places taken by the special counters, 14 operations fit into 16; one more would be
    // counted past the end of the array, so the constructor refuses it.
    explicit Impl(Config cfg, Clock clock) : platform(std::move(cfg), std::move(clock)) {
        if (kFirstOperation + operations().size() > kCounters) throw std::logic_error("too few call counters");
    }

    Platform platform;
    std::string listenHost;                // as given to start(), without brackets
    std::vector<std::string> allowedHosts;  // the config's, in lower case
    std::unique_ptr<http::Server> server;
    std::thread thread;
    // The port bind() returned, which is the real one when start() was asked for port 0. It is set
    // before the server thread starts, so handlers read it without a lock.
    int port = 0;
    bool started = false;

    mutable std::mutex mutex;  // faults, stopping
    // Serves two conditions under mutex: stall() waits for stopping and wait() waits for finished.
    // stop() therefore notifies it twice, with notify_all() each time.
    std::condition_variable stopped;
    // stopping is set as a stop begins and ends the stalls; finished is set once the server thread
    // has been joined and releases wait().
    bool stopping = false;
    bool finished = false;
    std::mutex stopMutex;  // one stop() at a time
    // In the order they were injected. countAndTakeFault() takes the first that fits the call, so
    // an earlier fault for any operation goes before a later one for a named operation.
    std::deque<Fault> faults;
    // faults.size(), written under mutex: a call looks at the faults only
    // when some wait.
    std::atomic<std::size_t> faultsWaiting{0};
    // The calls of each operation (in operations()' order), of none we know
    // (""), and refused for want of the credentials; and in all. Counted
    // without a lock, in shards that each serving thread keeps to, so that
    // calls at once do not all write to one cache line.
    static constexpr std::size_t kNoOperation = 0, kUnauthorised = 1, kFirstOperation = 2, kCounters = 16;
    static constexpr std::size_t kAllCalls = kCounters;  // counted(): the total
    struct alignas(64) CallCounts {
        std::array<std::atomic<int>, kCounters> calls{};
        // Raised in a step of its own after the operation's counter, so a reader that comes
        // between the two may find the total one behind the sum.
        std::atomic<int> total{0};
    };
    static constexpr std::size_t kShards = 64;
    std::array<CallCounts, kShards> counts;

    // Each thread draws a number at its first call and keeps it for life: the first 64 threads get
    // shards 0 to 63, the 65th shares shard 0. Shards can thus have several writers, which is why
    // the counters are atomic. The number is shared by all simulators in the process, which works
    // because they have the same count of shards.
    CallCounts& ownCounts() {
        static std::atomic<std::size_t> threads{0};
        thread_local const std::size_t mine = threads++ % kShards;
        return counts[mine];
    }
    // Adds up the shards while calls may still be raising them, so under load the sum is not a
    // snapshot of one moment.
    int counted(std::size_t counter) const {
        int n = 0;
        for (const CallCounts& c : counts) n += counter == kAllCalls ? c.total.load() : c.calls[counter].load();
        return n;
    }

    static std::string counterName(std::size_t i) {
        if (i == kNoOperation) return "";
        if (i == kUnauthorised) return "(unauthorised)";
        return operations()[i - kFirstOperation].name;
    }
    // The reverse of counterName() for known names. An unknown operation gets the same counter as
    // the empty name, so the index returned always lies inside the calls array once the
    // constructor's check has passed.
    static std::size_t counterOf(std::string_view operation) {
        if (operation.empty()) return kNoOperation;
        if (operation == "(unauthorised)") return kUnauthorised;
        const auto& ops = operations();
        for (std::size_t i = 0; i < ops.size(); ++i)
            if (ops[i].name == operation) return kFirstOperation + i;
        return kNoOperation;
    }
    std::map<std::string, int> callCounts() const {
        std::map<std::string, int> out;
        // Counters at zero are left out of the map. The grand total is not in it either;
        // controlCalls() adds that itself.
        for (std::size_t i = 0; i < kFirstOperation + operations().size(); ++i)
            if (const int n = counted(i); n > 0) out[counterName(i)] = n;
        return out;
    }

    // Record and replay (one of them at most): the platform's endpoint
    // answers instead of ours, each exchange going to the recording; or a
    // recording answers.
    std::unique_ptr<Upstream> upstream;
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<Replayer> replayer;

    void warn(const std::string& text) const {
        if (platform.config().warning) platform.config().warning(text);
        else std::fprintf(stderr, "tarvikws-sim: %s\n", text.c_str());
    }

    // Counts a call of the operation, and gives the fault that applies to
    // it, used up by it: one lock a call for both.
    std::optional<Fault> countAndTakeFault(const std::string& operation) {
        count(operation);
        // The usual case, with no fault waiting, ends here without the lock. A fault injected at
        // the same moment may miss this call and then applies to a later one.
        if (faultsWaiting.load() == 0) return std::nullopt;
        std::lock_guard lock(mutex);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            // A fault with an empty operation fits any call.
            if (!it->operation.empty() && it->operation != operation) continue;
            // The fault is copied before its count goes down, because erasing it would leave
            // nothing to return. With a count of 2, the first call lowers it to 1 and the second
            // to 0, which removes it.
            Fault f = *it;
            if (--it->count <= 0) faults.erase(it);
            // Kept in step under the lock. Were it left too high, calls would take the lock for
            // nothing; too low, and waiting faults would be passed over.
            faultsWaiting = faults.size();
            return f;
        }
        return std::nullopt;
    }

    void count(std::string_view operation) {
        CallCounts& own = ownCounts();
        ++own.calls[counterOf(operation)];
        ++own.total;
    }

    // Waits up to ms milliseconds, less when the server stops.
    void stall(int ms) {
        std::unique_lock lock(mutex);
        // The wait gives the mutex up while it sleeps, so a stalled call does not hold up others
        // that look at the faults. The predicate covers spurious wake-ups and a stop that began
        // before the wait.
        stopped.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
    }

    bool authorised(const http::Request& req) const {
        const Config& c = platform.config();
        // Without a configured user, the check is off and every caller is let in.
        if (c.basicAuthUser.empty()) return true;
        std::string h = req.header("Authorization");
        if (h.size() < 6 || h.compare(0, 6, "Basic ") != 0) return false;
        std::string cred = base64Decode(h.substr(6));
        // Only the first colon separates the two, so a password may contain colons: "ann:a:b" is
        // the user "ann" with the password "a:b".
        auto colon = cred.find(':');
        if (colon == std::string::npos) return false;
        // The configuration holds the password as a SHA-256 digest, so the one received is hashed
        // before the comparison. Both comparisons run before either result is used; joined
        // directly with &&, a wrong user name would skip the second and answer sooner.
        bool userOk = sameInConstantTime(cred.substr(0, colon), c.basicAuthUser);
        bool passOk = sameInConstantTime(sha256Hex(cred.substr(colon + 1)), c.basicAuthPasswordSha256);
        return userOk && passOk;
    }

    std::string endpointFor(const http::Request& req) const {
        std::string host = req.header("Host");
        // A missing or odd Host header falls back on the address the connection came in on. The
        // caller reached the simulator there, so the WSDL still names an endpoint that works for
        // it.
        if (!plausibleHost(host)) host = urlHost(req.localAddress) + ":" + std::to_string(port);
        return "http://" + host + kEndpointPath;
    }

    void serveWsdl(const http::Request& req, http::Response& res) const {
        res.set(wsdlDocument(endpointFor(req)), "text/xml; charset=utf-8");
    }

    // SOAP 1.1 over HTTP sends a fault with status 500, whether the caller or the server is to
    // blame; the code in the envelope tells the two apart.
    void soapFault(http::Response& res, const std::string& code, const std::string& text) {
        res.status = 500;
        res.set(faultEnvelope(code, text), "text/xml; charset=utf-8");
    }

    struct LogEntry {
        int64_t id = 0;  // 0: none yet
        int64_t timeMs = 0;  // since the epoch
        std::string operation, company, user, status;
        int http = 0;  // 0: dropped
        double ms = 0;
        std::string request, reply;  // masked
        std::string requestHead, replyHead;  // request line and headers, status line and headers; masked
        std::string recording;  // the recording and its entry that answered, or the one written
    };
    static constexpr std::size_t kLogEntries = 1000;
    static constexpr std::size_t kLogTextBytes = 16 * 1024;
    // The log: the last kLogEntries calls, call n in slot n % kLogEntries,
    // each slot under a lock of its own, so that calls at once seldom wait
    // for one another. A call takes its number and then puts its entry in
    // place; one that finds a later call's entry there already has left the
    // log before it came.
    struct LogSlot {
        std::mutex mutex;
        LogEntry entry;
    };
    std::unique_ptr<LogSlot[]> log = std::make_unique<LogSlot[]>(kLogEntries);
    std::atomic<int64_t> nextLogId{1};

    // Neighbouring numbers fall into different slots, and a number meets its slot again 1000 calls
    // later: calls 7, 1007 and 2007 all use slot 7. Whoever reads the slot must compare the
    // entry's id with the one it wants.
    LogSlot& logSlot(int64_t id) const { return log[static_cast<std::size_t>(id) % kLogEntries]; }

    // The entry a serving thread fills for its next call: the one its last
    // call's took the place of, whose texts (masked as every entry's are)
    // lend their room to the next ones.
    static LogEntry& spareEntry() {
        thread_local LogEntry spare;
        return spare;
    }

    void publish(LogEntry& e) {
        // The number is taken before the slot is locked, so for a short time a number exists whose
        // entry is not in place. controlLog() allows for that.
        e.id = nextLogId.fetch_add(1);
        LogSlot& slot = logSlot(e.id);
        std::lock_guard lock(slot.mutex);
        // The swap puts the new entry in the log and gives the old one's buffers back to the
        // thread. If a slower thread arrives a full round late, the slot already has a higher id;
        // its entry then stays in the spare and is overwritten by the next call.
        if (slot.entry.id < e.id) std::swap(slot.entry, e);
    }

    // Appends a header's value with every secret in it masked, cut at 1 KiB.
    static void appendMaskedValue(std::string& out, std::string_view value, const std::vector<std::string>& secrets) {
        // Masking is done only when a secret is found, which spares most headers a copy. Empty
        // secrets are skipped, since an empty text is found in every value.
        const bool holdsSecret = std::any_of(secrets.begin(), secrets.end(), [&](const std::string& secret) {
            return !secret.empty() && value.find(secret) != std::string_view::npos;
        });
        std::string masked;
        if (holdsSecret) {
            // The value is masked before it is cut. The other way round, a secret lying across the
            // 1024-byte mark would lose its end, no longer match, and leave its start in the log.
            maskSecrets(masked, value, secrets);
            value = masked;
        }
        if (value.size() <= 1024) {
            out += value;
        } else {
            out += value.substr(0, 1024);
            out += "…";
        }
    }

    // Appends a header's name as it is usually written: Content-Type, SOAPAction.
    static void appendHeaderName(std::string& out, std::string_view lower) {
        if (lower == "soapaction") {
            out += "SOAPAction";
        } else if (lower == "www-authenticate") {
            out += "WWW-Authenticate";
        } else {
            const std::size_t at = out.size();
            out += lower;
            // Raises the first letter and the letter after each hyphen: "content-type" becomes
            // "Content-Type". The two names above are written out because this rule would give
            // "Soapaction" and "Www-Authenticate".
            bool start = true;
            for (std::size_t i = at; i < out.size(); ++i) {
                char& c = out[i];
                if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                start = c == '-';
            }
        }
    }

    static bool credentialHeader(std::string_view lower) {
        return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie";
    }

    // The request line and headers as they came, credentials masked (the
    // scheme kept: "Basic ********").
    static void requestHead(std::string& out, const http::Request& req, const std::vector<std::string>& secrets) {
        out.clear();
        // Works out the length so that the text is allocated once: two blanks for the request
        // line, and for each header a line break, a colon and a blank. Capped names and values
        // make the result shorter than this, so the reservation stops at 64 KiB.
        std::size_t size = req.method.size() + req.target.size() + req.version.size() + 2;
        for (const auto& [name, value] : req.headers) size += name.size() + value.size() + 3;
        out.reserve(std::min<std::size_t>(size, 64 * 1024));
        out += req.method;
        out += ' ';
        appendMaskedValue(out, req.target, secrets);
        out += ' ';
        out += req.version;
        for (const auto& [name, value] : req.headers) {
            out += '\n';
            appendHeaderName(out, name);
            out += ": ";
            if (credentialHeader(name)) {
                auto blank = value.find(' ');
                const std::string shown =
                    name == "cookie" || blank == std::string::npos ? "********" : value.substr(0, blank) + " ********";
                appendMaskedValue(out, shown, secrets);
            } else {
                appendMaskedValue(out, value, secrets);
            }
        }
    }

    // Reason phrases for the log's status line. For a status not listed here, replyHead() writes
    // the number alone.
    static const char* logReason(int status) {
        switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Content Too Large";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return nullptr;
        }
    }

    // Builds the head from the response as the handler left it, not from the bytes on the wire;
    // Content-Length is the size of the body at this point.
    static void replyHead(std::string& out, const http::Response& res, const std::vector<std::string>& secrets) {
        out = "HTTP/1.1 ";
        out += std::to_string(res.status);
        if (const char* reason = logReason(res.status)) {
            out += ' ';
            out += reason;
        }
        out += "\nContent-Type: ";
        out += res.contentType;
        out += "\nContent-Length: ";
        out += std::to_string(res.body.size());
        for (const auto& [name, value] : res.headers) {
            out += '\n';
            out += name;
            out += ": ";
            appendMaskedValue(out, value, secrets);
        }
    }

    // An envelope for the log: masked whole, then its start kept.
    static void logText(std::string& out, const std::string& xml, const std::vector<std::string>& secrets) {
        // Most envelopes are whole in the log: masked where they stay.
        if (xml.size() <= kLogTextBytes) {
            maskedXmlEnvelopeInto(out, xml, secrets);
            // Masks can be longer than what they replace, so a text that fitted before masking may
            // need cutting after it.
            cutForLog(out);
            return;
        }
        // The thread keeps this buffer between calls, so large envelopes do not allocate anew each
        // time. The release at the end of the function sets the limit at four times the log's text
        // size, 64 KiB.
        thread_local std::string whole;
        maskedXmlEnvelopeInto(whole, xml, secrets);
        if (whole.size() <= kLogTextBytes) {
            out.assign(whole);
        } else {
            out.assign(whole, 0, kLogTextBytes);
            out += "… (" + std::to_string(whole.size()) + " bytes in all)";
        }
        // A large envelope's masked copy is not kept for the next call.
        if (whole.capacity() > 4 * kLogTextBytes) std::string().swap(whole);
    }

    // Keeps a text of the log to its start.
    static void cutForLog(std::string& text) {
        if (text.size() <= kLogTextBytes) return;
        const std::size_t whole = text.size();
        text.resize(kLogTextBytes);
        text += "… (" + std::to_string(whole) + " bytes in all)";
        // The text may stay in the log for the next thousand calls, so the room beyond the cut is
        // offered back instead of being held with it.
        text.shrink_to_fit();
    }

    // Answers a SOAP call and, with the console on, logs it with its
    // secrets masked.
    void serveSoap(const http::Request& req, http::Response& res) {
        // The clock starts before parsing, so the logged time takes in the reading of the request
        // and any injected stall, but not the writing of the log entry.
        const auto t0 = std::chrono::steady_clock::now();
        const bool logged = platform.config().controlEndpoint;
        // A proxy leaves the caller's credentials to the platform.
        const bool allowed = upstream || authorised(req);
        std::optional<SoapRequest> call;
        std::string parseError, faultCode;
        // A caller without the basic credentials gets its request read only
        // to mask it in the log.
        if (allowed || logged) {
            try {
                parseRequestInto(call.emplace(), req.body, req.headerValue("SOAPAction"));
            } catch (const SoapFault& f) {
                // parseRequestInto() may have filled part of the request before it threw. An empty
                // call is what tells answerSoap() and the log that the request was unreadable.
                call.reset();
                parseError = f.what();
                faultCode = f.code;
            }
        } else {
            parseError = "not read";
        }
        std::optional<std::string> result;  // the reply text, when one was sent
        Answered answered;
        // The reply is settled before anything is logged. result, when set, holds the text inside
        // the envelope, and answered holds what the log should show in place of the reply.
        answerSoap(req, res, allowed, call, faultCode, parseError, result, answered);
        if (!logged) return;

        LogEntry& e = spareEntry();
        e.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        e.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // The log marks a dropped connection with 0, which is no HTTP status.
        e.http = res.drop ? 0 : res.status;
        e.operation.clear();
        e.company.clear();
        e.user.clear();
        // Collects what must not appear in the log before any text of this call is written to the
        // entry. The heads and the envelopes below are masked with this one list.
        std::vector<std::string> secrets;
        if (call) {
            e.operation = call->operation;
            // The arguments of Authenticate stand in another order: user, password, company. In
            // the other operations the session token comes first and the company second.
            const bool login = call->operation == "Authenticate";
            if (call->arguments.size() > 2) e.company = call->arguments[login ? 2 : 1];
            if (login) e.user = call->arguments[0];
            else if (answered.sessionUser) e.user = *answered.sessionUser;
            else if (!call->arguments.empty()) e.user = platform.userOfToken(call->arguments[0]);
            if (!call->arguments.empty()) {
                const size_t secret = login ? 1 : 0;
                secrets.reserve(3);
                secrets.push_back(call->arguments[secret]);
                // As the envelope wrote it too, when that was Base64.
                if (!call->written[secret].empty()) secrets.push_back(call->written[secret]);
            }
            // A successful login returns a new session token after "00|". It is a secret the
            // request did not contain, so it joins the list here, before the reply is written to
            // the log.
            if (login && result && result->rfind("00|", 0) == 0) secrets.push_back(result->substr(3));
            logText(e.request, req.body, secrets);
        } else {
            // Without parsed arguments there is no telling which parts of the body are secret, so
            // its size and the reason are logged instead of the text.
            e.request = "(" + std::to_string(req.body.size()) + " bytes not shown: " + parseError + ")";
            cutForLog(e.request);
        }
        requestHead(e.requestHead, req, secrets);
        if (res.drop) e.replyHead = "(the connection was closed without a reply)";
        else replyHead(e.replyHead, res, secrets);
        if (res.drop) e.status = "dropped";
        else if (result) e.status.assign(*result, 0, std::min<std::size_t>(2, result->size()));
        else e.status = "HTTP " + std::to_string(res.status);
        e.recording = std::move(answered.recording);
        if (answered.shownReply) {
            e.reply = std::move(*answered.shownReply);
            cutForLog(e.reply);
        } else if (res.drop) {
            e.reply.clear();
        } else if (res.contentType.rfind("text/xml", 0) == 0) {
            logText(e.reply, res.body, secrets);
        } else {
            e.reply.assign(res.body, 0, kLogTextBytes);
            if (res.body.size() > kLogTextBytes) e.reply += "… (" + std::to_string(res.body.size()) + " bytes in all)";
        }
        publish(e);
    }

    // What the log shows of a call answered by the platform or a recording.
    struct Answered {
        std::string recording;
        std::optional<std::string> shownReply;  // unset: the reply, masked as any
        // The user of the call's session, when the platform answered it.
        std::optional<std::string> sessionUser;
    };

    // Forwards the call to the platform and returns its reply as it came; a
    // call the simulator could read is recorded.
    void forward(const http::Request& req, http::Response& res, const SoapRequest* call,
                 std::optional<std::string>& result, Answered& answered) {
        UpstreamRequest u;
        u.body = req.body;
        u.contentType = req.header("Content-Type");
        u.soapAction = req.header("SOAPAction");
        u.authorization = req.header("Authorization");
        u.userAgent = req.header("User-Agent");
        const auto t0 = std::chrono::steady_clock::now();
        // Filled by the upstream or, when that throws, by hand: the caller then gets a 502 with a
        // SOAP fault, which it can read like any other reply. The failed exchange is recorded as
        // well, with its error text.
        UpstreamReply reply;
        std::string error;
        try {
            reply = upstream->forward(u);
        } catch (const std::exception& e) {
            error = e.what();
            reply.status = 502;
            reply.contentType = "text/xml; charset=utf-8";
            reply.body = faultEnvelope("Server", error);
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        res.status = reply.status;
        res.set(reply.body, reply.contentType);
        if (!reply.wwwAuthenticate.empty()) res.headers.emplace_back("WWW-Authenticate", reply.wwwAuthenticate);
        // An unreadable request has neither an operation nor arguments to record it under, and
        // names no secrets to mask the reply with. The log therefore gives the reply's size alone.
        if (!call) {
            warn("a request the simulator cannot read went to the platform and is not recorded");
            answered.shownReply = "(" + std::to_string(reply.body.size()) + " bytes from the platform, not shown)";
            return;
        }
        // After a failure the body is the simulator's own fault and holds no result, so the log
        // shows the HTTP status instead.
        if (error.empty()) result = replyResult(reply.body);
        if (!recorder) return;
        try {
            RecordedExchange e = recorder->record(call->operation, call->arguments, reply, ms, error, u.authorization,
                                                  call->written);
            answered.recording = "recorded: " + recorder->path() + " #" + std::to_string(e.entry);
            // The log takes over the body of the recorded exchange and shows it without masking it
            // again; serveSoap() merely shortens it.
            answered.shownReply = std::move(e.body);
        } catch (const std::exception& e) {
            // The caller has its reply; the operator must know the recording
            // misses it.
            warn(e.what());
            answered.recording = "not recorded";
            answered.shownReply = "(not shown: the recording failed)";
        }
    }

    // Answers the call from the recording.
    void replay(http::Response& res, const SoapRequest& call, std::optional<std::string>& result,
                Answered& answered) {
        const RecordedExchange* e = replayer->answer(call.operation, call.arguments);
        // A call the recording does not hold gets a fault that describes the call and names the
        // recording, rather than an answer from the in-memory platform.
        if (!e) {
            soapFault(res, "Client", "no recorded reply for " + describeCall(call.operation, call.arguments) +
                                         " in " + replayer->path());
            answered.recording = "not recorded";
            return;
        }
        res.status = e->status;
        res.set(e->body, e->contentType);
        if (!e->wwwAuthenticate.empty()) res.headers.emplace_back("WWW-Authenticate", e->wwwAuthenticate);
        result = e->result;
        answered.recording = replayer->path() + " #" + std::to_string(e->entry);
    }

    void answerSoap(const http::Request& req, http::Response& res, bool allowed,
                    const std::optional<SoapRequest>& parsed, const std::string& faultCode,
                    const std::string& parseError, std::optional<std::string>& result, Answered& answered) {
        // The order of the steps is deliberate. A refused or unreadable call is counted under its
        // own heading and uses up no fault, so an injected fault waits for a call that could have
        // succeeded. Faults come before the choice of who answers, so they work the same with an
        // upstream, a recording or the platform.
        if (!allowed) {
            count("(unauthorised)");
            res.status = 401;
            res.headers.emplace_back("WWW-Authenticate", "Basic realm=\"TarvikWS\"");
            res.set("Authorization required\n", "text/plain");
            return;
        }
        if (!parsed) {
            count("");
            if (upstream) forward(req, res, nullptr, result, answered);
            else soapFault(res, faultCode, parseError);
            return;
        }
        const SoapRequest& call = *parsed;
        if (std::optional<Fault> f = countAndTakeFault(call.operation)) {
            switch (f->mode) {
            case FaultMode::Drop:
                res.drop = true;
                return;
            case FaultMode::Http500:
                soapFault(res, "Server", "injected failure");
                return;
            case FaultMode::Status:
                // The injected text is also the call's result, so the log shows its first two
                // characters as the status, just as for a real reply.
                result = f->status;
                res.set(responseEnvelope(call.operation, f->status), "text/xml; charset=utf-8");
                return;
            case FaultMode::Empty:
                result = "";
                res.set(responseEnvelope(call.operation, ""), "text/xml; charset=utf-8");
                return;
            case FaultMode::Stall:
                stall(f->stallMs);
                // The mutex is free again by now, and the call goes on to the upstream, the
                // recording or the platform. When the server stops, the stall ends early and the
                // call is still answered.
                break;  // then answer as usual
            }
        }
        if (upstream) {
            forward(req, res, &call, result, answered);
            return;
        }
        if (replayer) {
            replay(res, call, result, answered);
            return;
        }
        std::string reply, user;
        try {
            reply = platform.call(call.operation, call.arguments, &user);
        } catch (const std::invalid_argument& e) {
            soapFault(res, "Client", e.what());
            return;
        } catch (const std::exception& e) {
            soapFault(res, "Server", e.what());
            return;
        }
        res.set(responseEnvelope(call.operation, reply), "text/xml; charset=utf-8");
        result = std::move(reply);
        answered.sessionUser = std::move(user);
    }

    // Reads the whole fault from the request before handing it to injectFault(), so a bad
    // parameter leaves the queue as it was. Errors from parsing and from injectFault() end alike,
    // as a 400 with the reason.
    void controlFail(const http::Request& req, http::Response& res, Simulator& sim) {
        try {
            Fault f;
            f.mode = parseFaultMode(req.param("mode"));
            auto number = [&](const char* name, int def, int lo, int hi) {
                if (!req.hasParam(name)) return def;
                std::string v = req.param(name);
                // At most nine digits, so the largest number is 999999999, which fits a 32-bit
                // int, and stoi() cannot overflow. A sign is not a digit, so negative numbers are
                // refused here.
                if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
                    throw std::invalid_argument(std::string(name) + " must be a whole number");
                int n = std::stoi(v);
                if (n < lo || n > hi) throw std::invalid_argument(std::string(name) + " out of range");
                return n;
            };
            f.count = number("count", 1, 1, 1000000);
            f.stallMs = number("ms", 0, 0, kMaxStallMs);
            f.status = req.param("status");
            f.operation = req.param("operation");
            sim.injectFault(f);
            res.set("ok\n", "text/plain");
        } catch (const std::exception& e) {
            res.status = 400;
            res.set(std::string(e.what()) + "\n", "text/plain");
        }
    }

    // Whether the Host header names this simulator: a loopback name or
    // address, the address it listens on, or a name the config allows. A
    // request without one (HTTP/1.0) cannot come from a browser.
    bool ourHost(const http::Request& req) const {
        const std::string* header = nullptr;
        for (const auto& [name, value] : req.headers)
            if (name == "host") {
                header = &value;
                break;
            }
        if (!header) return true;
        std::string host = hostOf(*header);
        // A Host header that is present but malformed or empty counts as foreign, unlike one that
        // is missing.
        if (host.empty()) return false;
        // A page whose own host name has been made to resolve to this machine still sends that
        // name in Host, and is turned away because the name is none of these.
        if (loopbackHost(host) || sameHost(host, listenHost)) return true;
        return std::any_of(allowedHosts.begin(), allowedHosts.end(),
                           [&](const std::string& a) { return sameHost(host, a); });
    }

    // A change asked for by a page of another origin: the browser says so in
    // Sec-Fetch-Site or Origin, and cannot leave out or change either.
    static std::string crossOrigin(const http::Request& req) {
        // Returns the reason for refusing, or an empty text to let the request through. Programs
        // that send neither header, as SOAP clients usually do, pass. "none" is what browsers send
        // when the user opened the address directly, not through a page.
        for (const auto& [name, value] : req.headers) {
            if (name == "sec-fetch-site" && value != "same-origin" && value != "none")
                return "a request from another site";
            if (name == "origin" && !equalsIgnoringCase(value, originOf(req.header("Host"))))
                return "a request from another origin";
        }
        return {};
    }

    void route(const http::Request& req, http::Response& res, Simulator& sim) {
        const std::string& path = req.path;
        // HEAD follows the same paths as GET.
        const bool get = req.method == "GET" || req.method == "HEAD";
        const bool post = req.method == "POST";
        if (!ourHost(req)) {
            // 421 is "Misdirected Request". The check comes before any path is looked at, so the
            // WSDL, the endpoint and the console are all covered by it.
            res.status = 421;
            res.set("this simulator does not answer for that host name (allow it with --allow-host)\n",
                    "text/plain; charset=utf-8");
            return;
        }
        // Every change is a POST; none is taken from a page of another
        // origin, and a control request must carry a header that only a page
        // of the console's own origin may add (another origin's needs the
        // simulator's consent first, which it never gives).
        if (post) {
            std::string foreign = crossOrigin(req);
            if (foreign.empty() && path.rfind("/control/", 0) == 0 && req.header(kControlHeader).empty())
                foreign = std::string("a control request without the header ") + kControlHeader;
            if (!foreign.empty()) {
                res.status = 403;
                res.set("refused: " + foreign + "\n", "text/plain; charset=utf-8");
                return;
            }
        }
        auto wrongMethod = [&](const char* allow) {
            res.status = 405;
            res.headers.emplace_back("Allow", allow);
            res.set(std::string("use ") + allow + "\n", "text/plain; charset=utf-8");
        };
        if (path == kWsdlPath) {
            if (get) serveWsdl(req, res);
            else wrongMethod("GET");
            return;
        }
        if (path == kEndpointPath) {
            if (post) {
                serveSoap(req, res);
            } else if (get && (req.hasParam("wsdl") || req.hasParam("WSDL"))) {
                serveWsdl(req, res);
            } else {
                res.status = 405;
                res.headers.emplace_back("Allow", "POST");
                res.set("SOAP calls are POSTed here; the WSDL is at ?wsdl\n", "text/plain; charset=utf-8");
            }
            return;
        }
        // With the control endpoint off, these paths fall through to the 404 below, the same
        // answer as for a path that does not exist.
        if (platform.config().controlEndpoint) {
            if (path == "/control/fail") {
                if (post) controlFail(req, res, sim);
                else wrongMethod("POST");
                return;
            }
            if (path == "/control/reset") {
                if (post) controlReset(req, res, sim);
                else wrongMethod("POST");
                return;
            }
            if (path == "/control/delete") {
                if (post) controlDelete(req, res);
                else wrongMethod("POST");
                return;
            }
            if (path == "/control/calls") {
                if (get) controlCalls(res);
                else wrongMethod("GET");
                return;
            }
            using Getter = void (Impl::*)(const http::Request&, http::Response&);
            static const std::pair<const char*, Getter> getters[] = {
                {"/control/companies", &Impl::controlCompanies}, {"/control/messages", &Impl::controlMessages},
                {"/control/message", &Impl::controlMessage},     {"/control/log", &Impl::controlLog},
                {"/control/faults", &Impl::controlFaults},       {"/control/call", &Impl::controlCall},
                {"/", &Impl::consolePage},
                {"/console.js", &Impl::consolePage},             {"/console.css", &Impl::consolePage},
            };
            // The table pairs exact paths with member functions that share one signature. A wrong
            // method is answered before the getter runs, so getters need not check it.
            for (const auto& [p, getter] : getters) {
                if (path != p) continue;
                if (!get) {
                    wrongMethod("GET");
                    return;
                }
                // These headers are set before the getter runs and stay on its error replies too.
                // no-store keeps the browser from showing an old state of the queues and the log.
                res.headers.emplace_back("X-Content-Type-Options", "nosniff");
                res.headers.emplace_back("Cache-Control", "no-store");
                try {
                    (this->*getter)(req, res);
                } catch (const std::invalid_argument& e) {
                    jsonError(res, 400, e.what());
                }
                return;
            }
        }
        res.status = 404;
        res.set("not found\n", "text/plain; charset=utf-8");
    }

    // Clears the faults and the counters; with messages=1 the queues too.
    void controlReset(const http::Request& req, http::Response& res, Simulator& sim) {
        std::string messages = req.param("messages");
        // The value is checked before anything is cleared, so a mistyped request changes nothing.
        if (!messages.empty() && messages != "0" && messages != "1") {
            res.status = 400;
            res.set("messages is 0 or 1\n", "text/plain");
            return;
        }
        sim.clearFaults();
        sim.resetCalls();
        if (messages == "1") platform.clearMessages();
        res.set("ok\n", "text/plain");
    }

    // --- the console and its JSON API ---

    static void jsonError(http::Response& res, int status, const std::string& what) {
        res.status = status;
        res.set("{\"error\": " + console::json(what) + "}\n", "application/json");
    }

    static int64_t numberParam(const http::Request& req, const char* name, int64_t def) {
        if (!req.hasParam(name)) return def;
        std::string v = req.param(name);
        // 18 digits at most: the largest such number is below the int64_t limit of about 9.22e18,
        // so stoll() cannot overflow and callers may add 1 to the result. Negative numbers are
        // refused, which lets callers use -1 as the default for "not given".
        if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
            throw std::invalid_argument(std::string(name) + " must be a whole number");
        return std::stoll(v);
    }

    // Serves the page, its script and its style sheet by path. Under this policy the browser
    // ignores inline scripts and styles, so the page must load both from here as separate files.
    void consolePage(const http::Request& req, http::Response& res) {
        // Everything the page uses comes from here; the policy says so to
        // the browser as well.
        res.headers.emplace_back("Content-Security-Policy",
                                 "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                                 "img-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
        res.headers.emplace_back("Referrer-Policy", "no-referrer");
        if (req.path == "/console.js") res.set(console::scriptJs(), "text/javascript; charset=utf-8");
        else if (req.path == "/console.css") res.set(console::styleCss(), "text/css; charset=utf-8");
        else res.set(console::pageHtml(), "text/html; charset=utf-8");
    }

    void controlCompanies(const http::Request&, http::Response& res) {
        const Config& c = platform.config();
        // The JSON is put together by hand; each text from the configuration goes through
        // console::json(), which supplies the quotes.
        std::string out = "{\"companies\": [";
        bool first = true;
        for (const auto& co : c.companies) {
            const auto [pending, fetched] = platform.counts(co.esnif);
            out += first ? "" : ", ";
            first = false;
            out += "{\"esnif\": " + console::json(co.esnif) + ", \"name\": " + console::json(co.name) +
                   ", \"pending\": " + std::to_string(pending) + ", \"fetched\": " + std::to_string(fetched) + "}";
        }
        out += "], \"users\": [";
        first = true;
        for (const auto& u : c.users) {
            out += first ? "" : ", ";
            first = false;
            out += "{\"name\": " + console::json(u.name) + ", \"companies\": [";
            for (std::size_t i = 0; i < u.esnifs.size(); ++i) out += (i ? ", " : "") + console::json(u.esnifs[i]);
            out += "]}";
        }
        out += "], \"wsdl\": " + console::json(kWsdlPath) + "}\n";
        res.set(std::move(out), "application/json");
    }

    // A message's body for the page: the first `limit` bytes as Windows-1252
    // text, or as hex when they are not text.
    static void appendBody(std::string& out, const std::string& bytes, std::size_t textLimit, std::size_t hexLimit) {
        std::string text;
        std::string_view head(bytes.data(), std::min(bytes.size(), textLimit));
        if (console::windows1252Text(head, text)) {
            out += ", \"text\": " + console::json(text) + ", \"hex\": null";
            out += std::string(", \"truncated\": ") + (bytes.size() > head.size() ? "true" : "false");
        } else {
            std::string_view h(bytes.data(), std::min(bytes.size(), hexLimit));
            out += ", \"text\": null, \"hex\": " + console::json(console::hex(h));
            out += std::string(", \"truncated\": ") + (bytes.size() > h.size() ? "true" : "false");
        }
    }

    // The company the request's "company" parameter names, or null after
    // answering 404.
    const Company* companyParam(const http::Request& req, http::Response& res) const {
        std::string esnif = req.param("company");
        for (const auto& co : platform.config().companies)
            if (co.esnif == esnif) return &co;
        jsonError(res, 404, "unknown company");
        return nullptr;
    }

    // Whether a text holds the filter, letters compared without case; the
    // filter is in lower case.
    static bool holds(std::string_view text, std::string_view filter) {
        // Tries the filter at each position of the text: "end" is found in "Pending" at position
        // 1. Only the text is lowered, so a filter with capitals would find nothing; filterParam()
        // sees to that.
        if (filter.empty()) return true;
        if (text.size() < filter.size()) return false;
        for (std::size_t i = 0; i + filter.size() <= text.size(); ++i) {
            std::size_t k = 0;
            while (k < filter.size() &&
                   std::tolower(static_cast<unsigned char>(text[i + k])) == static_cast<unsigned char>(filter[k]))
                ++k;
            if (k == filter.size()) return true;
        }
        return false;
    }

    static std::string filterParam(const http::Request& req) {
        std::string q = req.param("q");
        if (q.size() > 200) throw std::invalid_argument("the filter is at most 200 bytes");
        for (char& c : q) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return q;
    }

    // A page's offset and size: the whole list when no limit is given.
    static void pageParams(const http::Request& req, std::size_t& offset, std::size_t& limit) {
        offset = static_cast<std::size_t>(numberParam(req, "offset", 0));
        // SIZE_MAX stands for "no limit". A limit of 0 is refused rather than taken to mean the
        // same.
        limit = SIZE_MAX;
        if (req.hasParam("limit")) {
            int64_t n = numberParam(req, "limit", 0);
            if (n < 1 || n > 1000) throw std::invalid_argument("limit is 1 to 1000");
            limit = static_cast<std::size_t>(n);
        }
    }

    void controlMessages(const http::Request& req, http::Response& res) {
        const Company* co = companyParam(req, res);
        if (!co) return;
        std::size_t offset = 0, limit = 0, total = 0;
        pageParams(req, offset, limit);
        const std::string q = filterParam(req);
        std::function<bool(const StoredMessage&)> match;
        if (!q.empty())
            match = [&q](const StoredMessage& m) {
                // Searches the fields the console lists, with the number in its "12_1" form and
                // the state as a word, so "pend" finds the messages not yet fetched.
                return holds(std::to_string(m.number) + "_1", q) || holds(m.type, q) || holds(m.format, q) ||
                       holds(m.sender, q) || holds(m.fetched ? "fetched" : "pending", q);
            };
        const std::vector<StoredMessage> page = platform.queuePage(co->esnif, match, offset, limit, total);
        std::string out = "{\"company\": " + console::json(co->esnif) + ", \"total\": " + std::to_string(total) +
                          ", \"offset\": " + std::to_string(offset) + ", \"messages\": [";
        bool first = true;
        for (const auto& m : page) {
            // Bodies are stored as Base64. They are decoded here so that the size and the excerpt
            // refer to the real content.
            std::string bytes = base64Decode(m.body);
            out += first ? "{" : ", {";
            first = false;
            out += "\"number\": " + std::to_string(m.number) + ", \"trkId\": " +
                   console::json(std::to_string(m.number) + "_1") + ", \"type\": " + console::json(m.type) +
                   ", \"format\": " + console::json(m.format) + ", \"sender\": " + console::json(m.sender) +
                   ", \"received\": " + console::json(m.received) + ", \"fetched\": " +
                   (m.fetched ? "true" : "false") + ", \"size\": " + std::to_string(bytes.size());
            appendBody(out, bytes, 1024, 256);
            out += "}";
        }
        out += "]}\n";
        res.set(std::move(out), "application/json");
    }

    // Takes one message off a company's queue.
    void controlDelete(const http::Request& req, http::Response& res) {
        const Company* co = nullptr;
        for (const auto& c : platform.config().companies)
            if (c.esnif == req.param("company")) co = &c;
        std::string number = req.param("number");
        if (!co || number.empty() || number.size() > 18 || number.find_first_not_of("0123456789") != std::string::npos) {
            // An unknown company goes before a bad number when both are wrong. The length limit on
            // the number keeps stoll() below from overflowing.
            res.status = !co ? 404 : 400;
            res.set(!co ? "unknown company\n" : "number must be a whole number\n", "text/plain; charset=utf-8");
            return;
        }
        try {
            if (!platform.removeMessage(co->esnif, std::stoll(number))) {
                res.status = 404;
                res.set("unknown message\n", "text/plain; charset=utf-8");
                return;
            }
        } catch (const std::exception& e) {
            res.status = 500;
            res.set(std::string(e.what()) + "\n", "text/plain; charset=utf-8");
            return;
        }
        res.set("ok\n", "text/plain");
    }

    void controlMessage(const http::Request& req, http::Response& res) {
        const Company* co = companyParam(req, res);
        if (!co) return;
        // Without a number the search is for -1, a value no request can give, as numberParam()
        // refuses signs.
        const int64_t number = numberParam(req, "number", -1);
        for (const auto& m : platform.queue(co->esnif)) {
            if (m.number != number) continue;
            std::string bytes = base64Decode(m.body);
            if (req.param("download") == "1") {
                res.headers.emplace_back("Content-Disposition",
                                         "attachment; filename=\"" + std::to_string(m.number) + "_1.bin\"");
                res.set(std::move(bytes), "application/octet-stream");
                return;
            }
            std::string out = "{\"number\": " + std::to_string(m.number) + ", \"size\": " + std::to_string(bytes.size());
            // One message is shown at greater length than in the list: up to 1 MiB as text or 64
            // KiB as hex. The download above sends it whole.
            appendBody(out, bytes, 1u << 20, 64u << 10);
            out += "}\n";
            res.set(std::move(out), "application/json");
            return;
        }
        jsonError(res, 404, "unknown message");
    }

    // Reads the entry in place, so the caller must hold the lock of its slot. The envelopes and
    // heads make up most of an entry and are left out of paged lists.
    static void appendEntry(std::string& out, const LogEntry& e, bool envelopes) {
        char ms[32];
        std::snprintf(ms, sizeof ms, "%.3f", e.ms);
        out += "{\"id\": " + std::to_string(e.id) + ", \"time\": " + std::to_string(e.timeMs) +
               ", \"operation\": " + console::json(e.operation) + ", \"company\": " + console::json(e.company) +
               ", \"status\": " + console::json(e.status) +
               ", \"http\": " + std::to_string(e.http) + ", \"ms\": " + ms;
        if (envelopes)
            out += ", \"request\": " + console::json(e.request) + ", \"reply\": " + console::json(e.reply) +
                   ", \"requestHead\": " + console::json(e.requestHead) + ", \"replyHead\": " +
                   console::json(e.replyHead);
        out += ", \"recording\": " + (e.recording.empty() ? std::string("null") : console::json(e.recording));
        out += ", \"user\": " + console::json(e.user) + "}";
    }

    // With since: the calls after it, oldest first, 200 at most, with their
    // envelopes. With limit: a page of the calls (those that match q), newest
    // first, without them (/control/call has them).
    void controlLog(const http::Request& req, http::Response& res) {
        // Every number up to top has been taken; the oldest still in the log
        // is at most kLogEntries before it.
        const int64_t top = nextLogId.load() - 1;
        // With 2500 numbers taken, the log can hold 1501 to 2500. Before the log is full, the
        // lower bound is call 1, the first number given out.
        const int64_t oldest = std::max<int64_t>(1, top - static_cast<int64_t>(kLogEntries) + 1);
        if (req.hasParam("limit")) {
            std::size_t offset = 0, limit = 0, total = 0;
            pageParams(req, offset, limit);
            const std::string q = filterParam(req);
            std::string out = "{\"entries\": [";
            bool first = true;
            for (int64_t id = top; id >= oldest; --id) {
                LogSlot& slot = logSlot(id);
                // One slot is locked at a time, so calls can go on being logged while the list is
                // built. The id check below drops slots that changed hands in the meantime.
                std::lock_guard lock(slot.mutex);
                const LogEntry& e = slot.entry;
                if (e.id != id) continue;  // not in place yet, or gone
                if (!q.empty() && !holds(std::to_string(e.id), q) && !holds(e.operation, q) && !holds(e.company, q) &&
                    !holds(e.user, q) && !holds(e.status, q) && !holds(e.recording, q))
                    continue;
                // Counts each match before deciding whether to show it, so total covers the whole
                // log and not just the page. With offset 10 and limit 5, matches 1 to 10 are
                // skipped, 11 to 15 shown, and those from 16 on merely counted.
                if (total++ < offset || total > offset + limit) continue;
                out += first ? "" : ", ";
                first = false;
                appendEntry(out, e, false);
            }
            out += "], \"total\": " + std::to_string(total) + ", \"offset\": " + std::to_string(offset) +
                   ", \"last\": " + std::to_string(top) + "}\n";
            res.set(std::move(out), "application/json");
            return;
        }
        const int64_t since = numberParam(req, "since", 0);
        std::string out = "{\"entries\": [";
        // What the console passes as since the next time. It starts at top, so when there is
        // nothing to show, or since lies beyond the newest call, the answer leads back to the
        // current end of the log.
        int64_t last = top;
        std::size_t shown = 0;
        for (int64_t id = std::max(since + 1, oldest); id <= top; ++id) {
            LogSlot& slot = logSlot(id);
            std::lock_guard lock(slot.mutex);
            const LogEntry& e = slot.entry;
            // A call still putting its entry in place: the next question
            // starts from it.
            if (e.id < id) {
                // Stopping here keeps the entry from being lost: were later calls shown and last
                // moved past this one, the next question would not ask for it again.
                last = id - 1;
                break;
            }
            if (e.id > id) continue;  // it has left the log already
            // The 201st entry ends the loop without being added. last is still the 200th one's id,
            // so the next question goes on from there.
            if (++shown > 200) break;
            if (shown > 1) out += ", ";
            appendEntry(out, e, true);
            last = id;
        }
        out += "], \"last\": " + std::to_string(last) + "}\n";
        res.set(std::move(out), "application/json");
    }

    // One call of the log with its envelopes; 404 once it left the log.
    void controlCall(const http::Request& req, http::Response& res) {
        const int64_t id = numberParam(req, "id", -1);
        // Slots not yet used hold the id 0, so asking for call 0 would match an empty entry. The
        // default of -1 would not give a valid slot either.
        if (id >= 1) {
            LogSlot& slot = logSlot(id);
            std::lock_guard lock(slot.mutex);
            if (slot.entry.id == id) {
                std::string out;
                appendEntry(out, slot.entry, true);
                res.set(out + "\n", "application/json");
                return;
            }
        }
        jsonError(res, 404, "no such call in the log (the last 1,000 are kept)");
    }

    void controlFaults(const http::Request&, http::Response& res) {
        // The fault's mode is the index, so the names must stand in the order of FaultMode's
        // values, and a new mode needs its name here.
        static const char* names[] = {"drop", "stall", "http500", "status", "empty"};
        std::string out = "{\"faults\": [";
        // Held while the list is built, so the faults shown belong to one moment. Calls that need
        // a fault wait for it meanwhile.
        std::lock_guard lock(mutex);
        bool first = true;
        for (const auto& f : faults) {
            out += first ? "{" : ", {";
            first = false;
            out += "\"mode\": " + console::json(names[static_cast<int>(f.mode)]) + ", \"count\": " +
                   std::to_string(f.count) + ", \"ms\": " + std::to_string(f.stallMs) + ", \"status\": " +
                   console::json(f.status) + ", \"operation\": " + console::json(f.operation) + "}";
        }
        out += "]}\n";
        res.set(std::move(out), "application/json");
    }

    void controlCalls(http::Response& res) const {
        std::string json = "{\"total\": " + std::to_string(counted(kAllCalls));
        // The counters stand beside "total" in the same object. Calls without a known operation
        // appear under the empty name.
        for (const auto& [op, n] : callCounts())
            json += ", " + console::json(op) + ": " + std::to_string(n);
        json += "}\n";
        res.set(json, "application/json");
    }
};

Simulator::Simulator(Config config) : Simulator(std::move(config), nullptr) {}

// Checks the configuration and throws std::invalid_argument for a setting that cannot work, before
// any port is opened. What is built here depends on the mode: an upstream with or without a
// recorder, a replayer, or none of them, in which case the platform answers.
Simulator::Simulator(Config config, Clock clock)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(clock))) {
    Impl& s = *impl_;
    const Config& c = s.platform.config();
    for (const auto& h : c.allowedHosts) {
        // Brought to the same form as the Host header will be, so that ourHost() can compare them.
        // An entry with a port, such as "example:80", is refused here.
        std::string name = hostName(h);
        if (name.empty()) throw std::invalid_argument("not a host name or address: " + h);
        s.allowedHosts.push_back(name);
    }
    if (!c.replayPath.empty() && !c.upstreamUrl.empty())
        throw std::invalid_argument("a simulator either records or replays, not both");
    if (!c.recordPath.empty() && c.upstreamUrl.empty())
        throw std::invalid_argument("a recording needs the platform's URL to record from");
    if (!c.upstreamUrl.empty()) {
        if (c.upstreamTimeoutSeconds < 1 || c.upstreamTimeoutSeconds > 3600)
            throw std::invalid_argument("the upstream time-out is 1 to 3600 seconds");
        // The range checked above keeps the time-out at 3,600,000 ms or less, so the
        // multiplication stays within an int.
        s.upstream = std::make_unique<Upstream>(c.upstreamUrl, c.upstreamTimeoutSeconds * 1000, c.upstreamMaxReplyBytes);
        if (!c.recordPath.empty())
            s.recorder = std::make_unique<Recorder>(c.recordPath, s.upstream->url(), s.upstream->secrets());
    }
    if (!c.replayPath.empty()) s.replayer = std::make_unique<Replayer>(c.replayPath);
    http::Options o;
    o.maxRequestBytes = c.maxRequestBytes;
    o.requestDeadlineMs = c.readDeadlineSeconds * 1000;
    o.idleTimeoutMs = 15000;
    o.keepAlive = c.keepAlive;
    o.gzip = c.gzip;
    // The handler holds the address of this simulator, so the object must stay where it is as long
    // as the server exists.
    s.server = std::make_unique<http::Server>(o, [this](const http::Request& req, http::Response& res) {
        impl_->route(req, res, *this);
    });
}

// The thread must be joined before Impl goes, as destroying a running std::thread ends the
// program. After an earlier stop() this finds nothing left to join.
Simulator::~Simulator() { stop(); }

void Simulator::start(const std::string& host, int port) {
    Impl& s = *impl_;
    // stop() does not clear this flag, so a simulator runs once and a second start() is refused
    // even after a stop.
    if (s.started) throw std::logic_error("the simulator is already started");
    if (port < 0 || port > 65535) throw std::invalid_argument("port out of range");
    // If bind() throws, started is still false, so the caller may try again with another port. The
    // host and the port are stored before the thread is created, which makes them visible to it
    // without a lock.
    s.port = s.server->bind(host, port);
    host_ = host;
    s.listenHost = hostName(host);
    s.started = true;
    s.thread = std::thread([&s] { s.server->run(); });
}

int Simulator::port() const { return impl_->port; }

std::string Simulator::wsdlUrl() const {
    return "http://" + urlHost(host_) + ":" + std::to_string(impl_->port) + kWsdlPath;
}

std::string Simulator::endpointUrl() const {
    return "http://" + urlHost(host_) + ":" + std::to_string(impl_->port) + kEndpointPath;
}

std::string Simulator::consoleUrl() const {
    if (!impl_->platform.config().controlEndpoint) return {};
    return "http://" + urlHost(host_) + ":" + std::to_string(impl_->port) + "/";
}

void Simulator::stop() {
    Impl& s = *impl_;
    // A second caller waits here until the first is done, so whenever stop() returns the server
    // thread has ended.
    std::lock_guard serial(s.stopMutex);
    {
        // Calls stalled in stall() must be woken before the server is stopped, or their threads
        // could sleep on for up to two minutes. The lock is given up at once: those calls need it
        // to wake, and holding it through the join could block them for good.
        std::lock_guard lock(s.mutex);
        s.stopping = true;
    }
    s.stopped.notify_all();
    if (s.started) {
        s.server->stop();
        if (s.thread.joinable()) s.thread.join();
    }
    {
        std::lock_guard lock(s.mutex);
        // Set after the join, so wait() returns only when the server thread is done.
        s.finished = true;
    }
    s.stopped.notify_all();
}

// Blocks until a stop() has run to its end, and returns at once if that has already happened. On a
// simulator that was not started it waits for stop() just the same.
void Simulator::wait() {
    Impl& s = *impl_;
    std::unique_lock lock(s.mutex);
    s.stopped.wait(lock, [&] { return s.finished; });
}

void Simulator::injectFault(const Fault& fault) {
    // countAndTakeFault() hands a fault out before it lowers the count, so a count of 0 would
    // still strike one call.
    if (fault.count < 1) throw std::invalid_argument("a fault applies to at least one call");
    if (fault.mode == FaultMode::Stall && (fault.stallMs < 0 || fault.stallMs > kMaxStallMs))
        throw std::invalid_argument("a stall lasts 0 to 120000 ms");
    if (fault.mode == FaultMode::Status) {
        if (fault.status.empty()) throw std::invalid_argument("a status fault needs a status text");
        if (std::any_of(fault.status.begin(), fault.status.end(), [](char c) {
                // XML 1.0 allows no characters below 0x20 but tab, line feed and carriage return,
                // and this text goes into a reply envelope. The cast keeps the bytes of non-ASCII
                // letters from counting as negative and being refused.
                return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
            }))
            throw std::invalid_argument("the status text holds control characters");
    }
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back(fault);
    impl_->faultsWaiting = impl_->faults.size();
}

// Affects faults still waiting. A call already in a stall has its own copy of the fault and sleeps
// on to the end.
void Simulator::clearFaults() {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.clear();
    impl_->faultsWaiting = 0;
}

std::map<std::string, int> Simulator::calls() const { return impl_->callCounts(); }

int Simulator::callCount(const std::string& operation) const {
    if (operation.empty()) return impl_->counted(Impl::kAllCalls);
    const std::size_t i = Impl::counterOf(operation);
    // counterOf() gives an unknown name the counter of unreadable calls. Reporting that number
    // under the name asked for would mislead, so the answer is 0.
    return i == Impl::kNoOperation ? 0 : impl_->counted(i);
}

// Clears the counters one by one without holding calls up. A call counted meanwhile may survive in
// one counter and be wiped from another, so exact numbers need a moment without traffic.
void Simulator::resetCalls() {
    for (auto& c : impl_->counts) {
        for (auto& n : c.calls) n = 0;
        c.total = 0;
    }
}

// The reference is to the platform the serving threads use, and it is valid as long as the
// simulator lives.
Platform& Simulator::platform() { return impl_->platform; }

}  // namespace tarvik::sim
