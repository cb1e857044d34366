// The transport scenarios, one table for both transports: the same cases run
// against libcurl natively and against WinHTTP under Wine, on loopback ports:
// helper_server.py (started by with-helper.sh, which exports
// TARVIK_HELPER_*) and the platform simulator (started by with-sim.sh,
// which exports TARVIK_SIM_URL).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "soap/client.hpp"
#include "soap/errors.hpp"
#include "soap/transport.hpp"

using tarvik::AutomationError;
using tarvik::BStr;
using tarvik::Value;
using tarvik::soap::Err;
using tarvik::soap::errorNumber;
using tarvik::soap::HttpRequest;
using tarvik::soap::HttpResponse;
using tarvik::soap::makeDefaultTransport;
using tarvik::soap::Redirects;
using tarvik::soap::TransportSettings;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string need(const char* name) {
    std::string v = env(name);
    if (v.empty()) ADD_FAILURE() << name << " is not set: run under with-helper.sh";
    return v;
}

std::string origin(const std::string& path) { return "http://127.0.0.1:" + need("TARVIK_HELPER_PORT") + path; }
std::string otherOrigin(const std::string& path) {
    return "http://127.0.0.1:" + need("TARVIK_HELPER_OTHER_PORT") + path;
}

std::map<std::string, std::string> info(const std::string& body) {
    std::map<std::string, std::string> out;
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// A tag no other request of this run carries, for the helper's counters.
std::string uniqueTag() {
    static std::atomic<int> n{0};
    return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" + std::to_string(++n);
}

// A loopback port on which nothing listens: bound, never listening, and held
// for the life of the program, so that no other socket on the machine (a
// server of a test running beside this one, the local end of a connection)
// can be given it meanwhile. A connection to it is refused.
int closedPort() {
    static const int port = [] {
#ifdef _WIN32
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        int len = sizeof(sockaddr_in);
#else
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        socklen_t len = sizeof(sockaddr_in);
#endif
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            return static_cast<int>(ntohs(addr.sin_port));
        return 0;
    }();
    return port;
}

// Wine's WinHTTP lacks a few things Windows' has; the cases that need them
// say so and are skipped there.
bool underWine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

struct Failure {
    bool thrown = false;
    int32_t number = 0;
    std::string description;
};

Failure failureOf(const std::function<void()>& call) {
    Failure f;
    try {
        call();
    } catch (const AutomationError& e) {
        f.thrown = true;
        f.number = e.number();
        f.description = tarvik::toUtf8(e.description());
    }
    return f;
}

HttpRequest postTo(const std::string& url, const std::string& body = "") {
    HttpRequest request;
    request.url = url;
    request.body = body;
    request.headers = {{"Content-Type", "text/xml; charset=utf-8"}};
    return request;
}

HttpResponse post(const std::string& url, const std::string& body = "", TransportSettings settings = {}) {
    return makeDefaultTransport()->send(postTo(url, body), settings);
}

HttpResponse get(const std::string& url, TransportSettings settings = {}) {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.redirects = Redirects::SameScheme;
    return makeDefaultTransport()->send(request, settings);
}

// What /big sends: lines "%08d tarvik\n", cut to size.
std::string pattern(size_t size) {
    std::string out;
    out.reserve(size + 16);
    char line[32];
    for (int i = 0; out.size() < size; ++i) {
        std::snprintf(line, sizeof line, "%08d tarvik\n", i);
        out += line;
    }
    out.resize(size);
    return out;
}

}  // namespace

TEST(Transport, BodyTravelsAsBytesAndContentTypeComesBack) {
    std::string body;
    for (int round = 0; round < 4096; ++round)  // 1 MiB
        for (int b = 0; b < 256; ++b) body += static_cast<char>(b);
    auto transport = makeDefaultTransport();
    HttpRequest request;
    request.url = origin("/echo");
    request.headers = {{"Content-Type", "application/x-tarvik; charset=binary"}};
    request.body = body;
    const HttpResponse r = transport->send(request, {});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "application/x-tarvik; charset=binary");
    ASSERT_EQ(r.body.size(), body.size());
    EXPECT_TRUE(r.body == body) << "the echoed body differs";
}

TEST(Transport, SendsMethodPathQueryAndHeadersButNoFragment) {
    auto transport = makeDefaultTransport();
    HttpRequest request;
    request.url = origin("/info?op=Get%20Message&n=1#fragment");
    request.headers = {{"SOAPAction", "\"urn:tarvik#GetMessage\""}, {"Content-Type", "text/xml"}};
    request.body = "<a/>";
    auto i = info(transport->send(request, {}).body);
    EXPECT_EQ(i["method"], "POST");
    EXPECT_EQ(i["path"], "/info?op=Get%20Message&n=1");
    EXPECT_EQ(i["soapaction"], "\"urn:tarvik#GetMessage\"");
    EXPECT_EQ(i["length"], "4");
    EXPECT_EQ(i["proxied"], "no");
    EXPECT_EQ(i["auth"], "none");

    request.method = "GET";
    request.body.clear();
    request.url = origin("/info");
    i = info(transport->send(request, {}).body);
    EXPECT_EQ(i["method"], "GET");
    EXPECT_EQ(i["length"], "0");

    // The length a HEAD reply announces is not a body that went missing.
    request.method = "HEAD";
    const HttpResponse head = transport->send(request, {});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.contentType, "text/plain; charset=utf-8");
}

// One transport, requests that differ one after another: each goes out as
// its own method, headers, credentials and progress say, nothing left over
// from the one before, on the connection kept alive.
TEST(Transport, NothingCarriesOverFromOneRequestToTheNext) {
    auto transport = makeDefaultTransport();
    TransportSettings withCredentials;
    withCredentials.authUser = need("TARVIK_HELPER_USER");
    withCredentials.authPassword = need("TARVIK_HELPER_PASSWORD");
    int reports = 0;
    const auto counting = [&](const tarvik::TransferProgress&) { ++reports; };
    struct Step {
        const char* method;
        std::string soapAction;
        bool credentials;
        bool progress;
    };
    const Step steps[] = {
        {"PUT", "\"urn:a\"", true, true},
        {"GET", "\"urn:b\"", false, false},
        {"POST", "\"urn:b\"", true, false},
        {"POST", "", false, true},
        {"POST", "\"urn:c\"", false, false},
        {"HEAD", "", true, false},
    };
    std::string peer;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.method) + " " + step.soapAction);
        HttpRequest request;
        request.method = step.method;
        request.url = origin("/info");
        if (!step.soapAction.empty()) request.headers = {{"SOAPAction", step.soapAction}};
        if (request.method == "POST") request.body = "<a/>";
        if (step.progress) request.progress = counting;
        const int before = reports;
        const HttpResponse r = transport->send(request, step.credentials ? withCredentials : TransportSettings{});
        ASSERT_EQ(r.status, 200);
        if (step.progress) {
            EXPECT_GT(reports, before);
        } else {
            EXPECT_EQ(reports, before) << "a progress callback of an earlier request was called";
        }
        if (request.method == "HEAD") continue;
        auto i = info(r.body);
        EXPECT_EQ(i["method"], step.method);
        EXPECT_EQ(i["length"], request.body.empty() ? "0" : "4");
        EXPECT_EQ(i["soapaction"], step.soapAction);
        EXPECT_EQ(i["auth"], step.credentials ? "right" : "none");
        EXPECT_EQ(i["agent"], "TarvikWS");
        if (peer.empty()) peer = i["peer"];
        EXPECT_EQ(i["peer"], peer) << "a new connection";
    }
}

TEST(Transport, ErrorStatusesAreRepliesNotFailures) {
    for (int status : {200, 202, 400, 404, 500, 503}) {
        SCOPED_TRACE(status);
        const HttpResponse r = post(origin("/status/" + std::to_string(status)), "<x/>");
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.contentType, "text/xml; charset=utf-8");
        EXPECT_EQ(r.body, "status " + std::to_string(status));
    }
}

TEST(Transport, KeepsTheConnectionAliveBetweenCalls) {
    auto transport = makeDefaultTransport();
    HttpRequest request;
    request.url = origin("/info");
    request.body = "one";
    const std::string first = info(transport->send(request, {}).body)["peer"];
    // A reply with an error status keeps the connection too.
    request.url = origin("/status/500");
    EXPECT_EQ(transport->send(request, {}).status, 500);
    request.url = origin("/info");
    const std::string second = info(transport->send(request, {}).body)["peer"];
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, second) << "the second call came on a new connection";
}

// Without keep-alive every request comes on a connection of its own and says
// it closes; with it again, the next ones share one.
TEST(Transport, ClosesTheConnectionAfterEachRequestWithoutKeepAlive) {
    auto transport = makeDefaultTransport();
    HttpRequest request;
    request.url = origin("/info");
    request.body = "one";
    TransportSettings closing;
    closing.keepAlive = false;
    std::vector<std::string> peers;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto lines = info(transport->send(request, closing).body);
        std::string connection = lines["connection"];
        for (char& c : connection) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(connection, "close");
        ASSERT_FALSE(lines["peer"].empty());
        for (const std::string& p : peers) EXPECT_NE(p, lines["peer"]) << "a connection was used twice";
        peers.push_back(lines["peer"]);
    }
    auto first = info(transport->send(request, {}).body);
    auto second = info(transport->send(request, {}).body);
    EXPECT_EQ(first["peer"], second["peer"]) << "kept alive again, the second call came on a new connection";
    EXPECT_EQ(second["connection"].find("lose"), std::string::npos) << second["connection"];
}

TEST(Transport, ACallWhoseKeptAliveConnectionClosesIsNotSentAgain) {
    // The server may have acted on a request it read and then closed on: the
    // transport reports the failure and leaves resending to the caller.
    auto transport = makeDefaultTransport();
    const std::string tag = uniqueTag();
    HttpRequest request = postTo(origin("/info"), "opens the connection the next call reuses");
    ASSERT_EQ(transport->send(request, {}).status, 200);
    request.url = origin("/close?tag=" + tag);
    const Failure f = failureOf([&] { transport->send(request, {}); });
    ASSERT_TRUE(f.thrown);
    EXPECT_EQ(f.number, errorNumber(Err::ConnectionReset)) << f.description;
    EXPECT_NE(f.description.find("/close"), std::string::npos) << f.description;
    EXPECT_EQ(get(origin("/count?tag=" + tag)).body, "1");
    // The next call goes out on a fresh connection.
    request.url = origin("/info");
    EXPECT_EQ(transport->send(request, {}).status, 200);
}

TEST(Transport, TimeOutsEndTheRequest) {
    struct Case {
        const char* what;
        const char* path;
        int32_t timeoutMs;
    };
    const Case cases[] = {
        {"reply that never starts", "/stall?ms=8000", 1500},
        // every byte comes within the time-out, the whole reply does not
        {"reply that drips", "/drip?ms=250&count=40", 2000},
        // its first byte comes late in the time-out, the next after it
        {"reply that stops after a byte", "/drip?ms=2000&count=2", 2500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TransportSettings settings;
        settings.timeoutMs = c.timeoutMs;
        settings.connectTimeoutMs = c.timeoutMs;
        auto transport = makeDefaultTransport();
        HttpRequest request;
        request.url = origin(c.path);
        const auto start = std::chrono::steady_clock::now();
        const Failure f = failureOf([&] { transport->send(request, settings); });
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(f.thrown);
        EXPECT_EQ(f.number, errorNumber(Err::Timeout)) << f.description;
        // Ended by the time-out, not by the next byte (a second of leeway
        // for a loaded machine).
        EXPECT_LT(took, std::chrono::milliseconds(c.timeoutMs + 1000));
        // Worded alike by both transports.
        EXPECT_EQ(f.description, "The request to " + origin(c.path) + " timed out after " +
                                     std::to_string(c.timeoutMs) + " ms");
        // The transport goes on working after a time-out.
        request.url = origin("/info");
        EXPECT_EQ(transport->send(request, settings).status, 200);
    }
}

TEST(Transport, ZeroOrNegativeTimeOutsMeanTheDefault) {
    for (int32_t t : {0, -1, -120000}) {
        SCOPED_TRACE(t);
        TransportSettings settings;
        settings.timeoutMs = t;
        settings.connectTimeoutMs = t;
        const HttpResponse r = post(origin("/stall?ms=1200"), "", settings);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "late");
    }
}

TEST(Transport, ConnectionFailuresSayWhichAndWhere) {
    const std::string closed = std::to_string(closedPort());
    ASSERT_NE(closed, "0");
    struct Case {
        const char* what;
        std::string url;
        Err expected;
        std::string starts;  // how the description begins, the same on both transports
    };
    const Case cases[] = {
        {"nothing listens", "http://127.0.0.1:" + closed + "/rpcrouter", Err::ConnectionRefused,
         "The connection to http://127.0.0.1:" + closed + "/rpcrouter was refused"},
        {"closed without a reply", origin("/close"), Err::ConnectionReset,
         "The connection to " + origin("/close") + " was closed before the whole reply arrived"},
        {"closed inside the body", origin("/short"), Err::ConnectionReset,
         "The connection to " + origin("/short") + " was closed before the whole reply arrived"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Failure f = failureOf([&] { post(c.url, "<x/>"); });
        ASSERT_TRUE(f.thrown);
        EXPECT_EQ(f.number, errorNumber(c.expected)) << f.description;
        EXPECT_EQ(f.description.substr(0, c.starts.size()), c.starts) << f.description;
    }
}

TEST(Transport, AReplyThatIsNotHttpIsNamedSo) {
    const Failure f = failureOf([&] { post(origin("/garbage"), "<x/>"); });
    ASSERT_TRUE(f.thrown);
    EXPECT_EQ(f.number, errorNumber(Err::TransportFailure)) << f.description;
    EXPECT_EQ(f.description, "The server at " + origin("/garbage") + " answered with something that is not HTTP");
}

// A Content-Length that is no length frames nothing: the reply is malformed
// (not read as a body that ends when the connection closes), whatever its
// status, through GET and POST alike.
TEST(Transport, ALengthThatIsNoLengthIsAMalformedReply) {
    struct Case {
        const char* what;
        std::string value;
        int code;
        bool good;
    };
    const Case cases[] = {
        {"plain", "5", 200, true},
        {"a list of the same length", "5, 5", 200, true},
        {"2^64", "18446744073709551616", 200, false},
        {"10^26", "100000000000000000000000000", 200, false},
        {"2^63, one past 63 bits", "9223372036854775808", 200, false},
        {"negative", "-5", 200, false},
        {"signed", "+5", 200, false},
        {"not a number", "5x", 200, false},
        {"a list of differing lengths", "5, 6", 200, false},
        {"2^64 on an error status", "18446744073709551616", 500, false},
        {"2^64 on a redirect", "18446744073709551616", 302, false},
    };
    for (const Case& c : cases) {
        for (bool viaGet : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (viaGet ? ", GET" : ", POST"));
            std::string value;
            for (const char ch : c.value) value += ch == ' ' ? "%20" : ch == '+' ? "%2B" : std::string(1, ch);
            const std::string url = origin("/length?code=" + std::to_string(c.code) + "&value=" + value);
            HttpResponse r;
            const Failure f = failureOf([&] { r = viaGet ? get(url) : post(url, "<x/>"); });
            if (c.good) {
                EXPECT_FALSE(f.thrown) << f.description;
                EXPECT_EQ(r.status, c.code);
                EXPECT_EQ(r.body, "hello");
                continue;
            }
            ASSERT_TRUE(f.thrown) << "status " << r.status << ", body " << r.body;
            EXPECT_EQ(f.number, errorNumber(Err::TransportFailure)) << f.description;
            EXPECT_EQ(f.description, "The server at " + url +
                                         " answered with a malformed reply: its Content-Length is no length");
        }
    }
}

// A server may answer before it has read the body (a request too large, a
// refusal by its headers alone) and stop reading: its answer is the reply,
// whether it then closes at once, reads on for a while or holds the
// connection, even past the time-out, and however much of the body was still
// to go.
TEST(Transport, AnAnswerBeforeTheWholeBodyIsTheReply) {
    struct Case {
        const char* what;
        std::string path;
        size_t bodySize;
        int32_t timeoutMs;
        int status;
        bool progress;
    };
    const size_t large = size_t{70} << 20;
    const Case cases[] = {
        {"closed at once", "/refuse?after=close", large, 60000, 413, false},
        {"read on a while, then closed, as the simulator does", "/refuse", large, 60000, 413, false},
        {"held open unread for a while", "/refuse?after=stall&ms=1000", large, 60000, 413, false},
        {"held open unread past the time-out", "/refuse?after=stall&ms=4000", large, 1500, 413, false},
        {"another status, a smaller body, progress followed", "/refuse?status=400", size_t{32} << 20, 60000, 400,
         true},
    };
    const std::string body(large, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TransportSettings settings;
        settings.timeoutMs = c.timeoutMs;
        auto transport = makeDefaultTransport();
        HttpRequest request = postTo(origin(c.path), body.substr(0, c.bodySize));
        int64_t sent = 0;
        if (c.progress) request.progress = [&](const tarvik::TransferProgress& p) { sent = std::max(sent, p.sent); };
        HttpResponse r;
        const Failure f = failureOf([&] { r = transport->send(request, settings); });
        ASSERT_FALSE(f.thrown) << f.description;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, "the request is too large\n");
        if (c.progress) {
            EXPECT_LT(sent, static_cast<int64_t>(c.bodySize)) << "the whole body went out";
        }
        // The transport goes on working, on a fresh connection.
        request = postTo(origin("/info"), "after");
        EXPECT_EQ(info(transport->send(request, settings).body)["length"], "5");
    }
}

TEST(Transport, BasicAuthentication) {
    const std::string user = need("TARVIK_HELPER_USER"), password = need("TARVIK_HELPER_PASSWORD");
    struct Case {
        const char* what;
        std::string url;
        std::string user, password;
        int status;
    };
    const std::string port = env("TARVIK_HELPER_PORT");
    const Case cases[] = {
        {"right credentials", origin("/auth"), user, password, 200},
        {"wrong password", origin("/auth"), user, password + "x", 401},
        {"no credentials", origin("/auth"), "", "", 401},
        {"credentials in the URL", "http://" + user + ":" + password + "@127.0.0.1:" + port + "/auth", "", "", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TransportSettings settings;
        settings.authUser = c.user;
        settings.authPassword = c.password;
        const HttpResponse r = post(c.url, "<x/>", settings);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(info(r.body)["auth"], "right");
        }
    }
}

TEST(Transport, Proxy) {
    const std::string open = "127.0.0.1:" + need("TARVIK_HELPER_PORT");
    const std::string guarded = "127.0.0.1:" + need("TARVIK_HELPER_PROXY_AUTH_PORT");
    const std::string puser = need("TARVIK_HELPER_PROXY_USER"), ppass = need("TARVIK_HELPER_PROXY_PASSWORD");
    const std::string closed = "127.0.0.1:" + std::to_string(closedPort());
    // Nothing listens on port 1: only a proxy can answer for it. (The target
    // is named otherwise than the proxy: Wine's WinHTTP sends a relative path
    // to a proxy of the same host name.)
    const std::string target = "http://localhost:1/info";
    struct Case {
        const char* what;
        std::string proxy, user, password;
        bool ok;
    };
    const Case cases[] = {
        {"open proxy", open, "", "", true},
        {"open proxy given with its scheme", "http://" + open + "/", "", "", true},
        {"proxy with right credentials", guarded, puser, ppass, true},
        {"proxy without credentials", guarded, "", "", false},
        {"proxy with a wrong password", guarded, puser, ppass + "x", false},
        {"proxy that does not listen", closed, "", "", false},
        {"not host:port", "127.0.0.1:1;other:2", "", "", false},
        {"credentials in the setting", "bob:pw@" + open, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TransportSettings settings;
        settings.proxy = c.proxy;
        settings.proxyUser = c.user;
        settings.proxyPassword = c.password;
        if (c.ok) {
            const HttpResponse r = post(target, "<x/>", settings);
            EXPECT_EQ(r.status, 200);
            auto i = info(r.body);
            EXPECT_EQ(i["proxied"], "yes");
            EXPECT_EQ(i["target"], "localhost:1");
            EXPECT_EQ(i["length"], "4");
        } else {
            const Failure f = failureOf([&] { post(target, "<x/>", settings); });
            ASSERT_TRUE(f.thrown);
            EXPECT_EQ(f.number, errorNumber(Err::ProxyFailure)) << f.description;
            EXPECT_EQ(f.description.find("pw@"), std::string::npos) << f.description;
        }
    }
    // Empty and ":" mean no proxy.
    for (const char* none : {"", ":", " "}) {
        SCOPED_TRACE(std::string("proxy '") + none + "'");
        TransportSettings settings;
        settings.proxy = none;
        EXPECT_EQ(info(post(origin("/info"), "", settings).body)["proxied"], "no");
    }
}

TEST(Transport, ProxyChangeTakesEffectOnTheSameTransport) {
    auto transport = makeDefaultTransport();
    HttpRequest request;
    request.url = origin("/info");
    TransportSettings settings;
    EXPECT_EQ(info(transport->send(request, settings).body)["proxied"], "no");
    settings.proxy = "127.0.0.1:" + env("TARVIK_HELPER_PORT");
    request.url = "http://localhost:1/info";  // only the proxy answers for it
    EXPECT_EQ(info(transport->send(request, settings).body)["proxied"], "yes");
    settings.proxy = ":";
    request.url = origin("/info");
    EXPECT_EQ(info(transport->send(request, settings).body)["proxied"], "no");
}

TEST(Transport, HttpsVerifiesThePeer) {
    const std::string url = "https://127.0.0.1:" + need("TARVIK_HELPER_TLS_PORT") + "/echo";
    const std::string named = "https://localhost:" + need("TARVIK_HELPER_TLS_PORT") + "/echo";
    const std::string wrongName = "https://127.0.0.1:" + need("TARVIK_HELPER_TLS_WRONG_NAME_PORT") + "/echo";
    const std::string ca = need("TARVIK_HELPER_CA_FILE");
#ifdef _WIN32
    // Basic credentials leave with the headers, before WinHTTP lets the
    // transport check a peer against a CA file of its own: refused there.
    const bool credentialsWithCaFile = false;
#else
    const bool credentialsWithCaFile = true;
#endif
    struct Case {
        const char* what;
        std::string url, caFile, user;
        bool ok;
        std::string starts;  // how a failure's description begins, on both transports
    };
    const std::string refused = "The secure connection to ";
    const std::string unusable = "The CA file for " + url + " cannot be used: ";
    const Case cases[] = {
        // The helper's CA is its own: no system store trusts it.
        {"no CA file", url, "", "", false, refused + url + " failed"},
        {"the server's CA", url, ca, "", true, ""},
        {"the server's CA, the host by name", named, ca, "", true, ""},
        {"an unrelated CA", url, need("TARVIK_HELPER_UNRELATED_CA_FILE"), "", false, refused + url + " failed"},
        {"the CA, but a certificate for another name", wrongName, ca, "", false, refused + wrongName + " failed"},
        {"a CA file that does not exist", url, ca + ".missing", "", false, unusable + ca + ".missing cannot be read"},
        {"a CA file without certificates", url, need("TARVIK_HELPER_NOT_PEM_FILE"), "", false,
         unusable + need("TARVIK_HELPER_NOT_PEM_FILE") + " holds no PEM certificate"},
        {"a CA file larger than any bundle", url, need("TARVIK_HELPER_HUGE_FILE"), "", false,
         unusable + need("TARVIK_HELPER_HUGE_FILE") + " is too large"},
        {"the CA, with basic credentials", url, ca, "alice", credentialsWithCaFile, refused + url + " failed"},
        {"a CA file for plain HTTP is not needed", origin("/echo"), ca + ".missing", "", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TransportSettings settings;
        settings.caFile = c.caFile;
        settings.authUser = c.user;
        settings.authPassword = c.user.empty() ? "" : "pw";
        auto transport = makeDefaultTransport();
        HttpRequest request;
        request.url = c.url;
        request.body = "<secure/>";
        request.headers = {{"Content-Type", "text/xml"}};
        if (c.ok) {
            // Twice: the second call goes on the kept connection, checked again.
            for (int call = 0; call < 2; ++call) {
                const HttpResponse r = transport->send(request, settings);
                EXPECT_EQ(r.status, 200);
                EXPECT_EQ(r.body, "<secure/>");
            }
        } else {
            const Failure f = failureOf([&] { transport->send(request, settings); });
            ASSERT_TRUE(f.thrown);
            EXPECT_EQ(f.number, errorNumber(Err::TlsFailure)) << f.description;
            EXPECT_EQ(f.description.substr(0, c.starts.size()), c.starts) << f.description;
        }
    }
}

TEST(Transport, HttpsThroughAProxyTunnel) {
    // "localhost", not the proxy's 127.0.0.1: see the Proxy test.
    const std::string url = "https://localhost:" + need("TARVIK_HELPER_TLS_PORT") + "/echo";
    TransportSettings settings;
    settings.proxy = "127.0.0.1:" + need("TARVIK_HELPER_TUNNEL_PORT");
    settings.caFile = need("TARVIK_HELPER_CA_FILE");
    auto transport = makeDefaultTransport();
    HttpRequest request;
    request.url = url;
    request.body = "<tunnel/>";
    for (int call = 0; call < 2; ++call) {
        const HttpResponse r = transport->send(request, settings);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "<tunnel/>");
    }
    // The peer at the end of the tunnel is verified like any other.
    settings.caFile = need("TARVIK_HELPER_UNRELATED_CA_FILE");
    const Failure f = failureOf([&] { makeDefaultTransport()->send(request, settings); });
    ASSERT_TRUE(f.thrown);
    EXPECT_EQ(f.number, errorNumber(Err::TlsFailure)) << f.description;
}

TEST(Transport, AProxyThatRefusesTheTunnel) {
    // Wine's WinHTTP neither sends proxy credentials with CONNECT nor stops at
    // a 407 answer to it.
    if (underWine()) GTEST_SKIP() << "Wine's WinHTTP goes on past a 407 to CONNECT";
    TransportSettings settings;
    settings.proxy = "127.0.0.1:" + need("TARVIK_HELPER_PROXY_AUTH_PORT");
    settings.caFile = need("TARVIK_HELPER_CA_FILE");
    const Failure f = failureOf([&] { post("https://localhost:" + need("TARVIK_HELPER_TLS_PORT") + "/echo", "<x/>", settings); });
    ASSERT_TRUE(f.thrown);
    EXPECT_EQ(f.number, errorNumber(Err::ProxyFailure)) << f.description;
    EXPECT_NE(f.description.find("407"), std::string::npos) << f.description;
}

TEST(Transport, BadRequestsAreRefusedBeforeSending) {
    struct Case {
        const char* what;
        std::string url, method, headerName, headerValue;
    };
    const Case cases[] = {
        {"empty URL", "", "POST", "A", "b"},
        {"not a URL", "rpcrouter", "POST", "A", "b"},
        {"another scheme", "ftp://127.0.0.1/x", "POST", "A", "b"},
        {"no host", "http:///x", "POST", "A", "b"},
        {"line break in a header value", origin("/info"), "POST", "A", "b\r\nX-Injected: 1"},
        {"colon in a header name", origin("/info"), "POST", "A:B", "c"},
        {"space in the method", origin("/info"), "GET /other", "A", "b"},
        {"line break in the URL", origin("/info\r\nX-Injected: 1"), "POST", "A", "b"},
    };
    // One transport, each bad request after a good one that differs from it
    // in one part only.
    auto transport = makeDefaultTransport();
    HttpRequest good;
    good.url = origin("/info");
    good.headers = {{"A", "b"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(transport->send(good, {}).status, 200);
        HttpRequest request;
        request.url = c.url;
        request.method = c.method;
        request.headers = {{c.headerName, c.headerValue}};
        const Failure f = failureOf([&] { transport->send(request, {}); });
        ASSERT_TRUE(f.thrown);
        EXPECT_EQ(f.number, errorNumber(Err::TransportFailure)) << f.description;
        EXPECT_NE(f.description.find("cannot be sent"), std::string::npos) << f.description;
    }
}

TEST(Transport, NoPasswordInAnyDescription) {
    const std::string closed = std::to_string(closedPort());
    const std::string secret = "Sesame-" + uniqueTag();
    struct Case {
        const char* what;
        std::string url;
        TransportSettings settings;
    };
    TransportSettings server;
    server.authUser = "alice";
    server.authPassword = secret;
    TransportSettings proxy;
    proxy.proxy = "127.0.0.1:" + closed;
    proxy.proxyUser = "bob";
    proxy.proxyPassword = secret;
    TransportSettings guarded;
    guarded.proxy = "127.0.0.1:" + env("TARVIK_HELPER_PROXY_AUTH_PORT");
    guarded.proxyUser = "bob";
    guarded.proxyPassword = secret;
    TransportSettings timing = server;
    timing.timeoutMs = 500;
    const Case cases[] = {
        {"refused, server credentials", "http://127.0.0.1:" + closed + "/x", server},
        {"refused, password in the URL", "http://alice:" + secret + "@127.0.0.1:" + closed + "/x", {}},
        {"bad scheme, password in the URL", "ftp://alice:" + secret + "@127.0.0.1/x", {}},
        {"proxy down, proxy credentials", origin("/info"), proxy},
        {"proxy refuses the credentials", "http://localhost:1/info", guarded},
        {"time-out, server credentials", origin("/stall?ms=3000"), timing},
        {"redirect away, password in the URL",
         "http://alice:" + secret + "@127.0.0.1:" + env("TARVIK_HELPER_PORT") + "/redirect?code=307&to=" +
             otherOrigin("/info"),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Failure f = failureOf([&] { post(c.url, "<x/>", c.settings); });
        ASSERT_TRUE(f.thrown);
        EXPECT_EQ(f.description.find(secret), std::string::npos) << "the password shows";
        EXPECT_FALSE(f.description.empty());
    }
}

TEST(Transport, ASoapCallIsRedirectedOnlyWithinItsOrigin) {
    // A call carries the login and the message: it goes to no other scheme,
    // host or port. On its own origin it follows 307 and 308, which repeat
    // the request as it was.
    const std::string user = need("TARVIK_HELPER_USER"), password = need("TARVIK_HELPER_PASSWORD");
    const std::string tls = "https://127.0.0.1:" + need("TARVIK_HELPER_TLS_PORT");
    struct Case {
        const char* what;
        std::string code, to;  // to: where the Location points; a tag is added to it
        bool followed;
        bool otherOrigin;
    };
    const Case cases[] = {
        {"307 on the same origin", "307", origin("/auth"), true, false},
        {"308 on the same origin, relative", "308", "/auth", true, false},
        {"302 on the same origin", "302", "/auth", false, false},
        {"301 on the same origin", "301", origin("/auth"), false, false},
        {"303 on the same origin", "303", "/auth", false, false},
        {"307 to another port", "307", otherOrigin("/auth"), false, true},
        {"302 to another port", "302", otherOrigin("/auth"), false, true},
        {"308 to another host name", "308", "http://localhost:" + env("TARVIK_HELPER_PORT") + "/auth", false, true},
        {"307 to https", "307", tls + "/auth", false, true},
        {"307 with user information of its own",
         "307", "http://mallory:stolen@127.0.0.1:" + env("TARVIK_HELPER_OTHER_PORT") + "/auth", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tag = uniqueTag();
        const std::string to = c.to + "?tag=" + tag;
        TransportSettings settings;
        settings.authUser = user;
        settings.authPassword = password;
        std::string location;
        for (char ch : to) {  // the Location as a query parameter
            if (ch == '?' || ch == '&' || ch == '=' || ch == ':' || ch == '/' || ch == '@') {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(ch));
                location += hex;
            } else {
                location += ch;
            }
        }
        const std::string from = origin("/redirect?code=" + c.code + "&to=" + location);
        if (c.followed) {
            const HttpResponse r = post(from, "<body/>", settings);
            ASSERT_EQ(r.status, 200) << r.body;
            auto i = info(r.body);
            EXPECT_EQ(i["method"], "POST");
            EXPECT_EQ(i["length"], "7");
            EXPECT_EQ(i["auth"], "right");
            continue;
        }
        const Failure f = failureOf([&] { post(from, "<body/>", settings); });
        ASSERT_TRUE(f.thrown);
        EXPECT_EQ(f.number, errorNumber(Err::HttpStatus)) << f.description;
        EXPECT_NE(f.description.find("HTTP " + c.code), std::string::npos) << f.description;
        // The target, without user information.
        const std::string shown = tarvik::soap::shownUrl(c.to);
        EXPECT_NE(f.description.find(shown.substr(shown.find("://") == std::string::npos ? 0 : shown.find("://"))),
                  std::string::npos)
            << f.description;
        // (The redirecting URL carries the target in its query; what follows
        // "a redirect to" is the transport's own rendering of it.)
        const std::string target = f.description.substr(std::min(f.description.find("a redirect to"), f.description.size()));
        EXPECT_FALSE(target.empty()) << f.description;
        EXPECT_EQ(target.find("stolen"), std::string::npos) << f.description;
        EXPECT_EQ(f.description.find(password), std::string::npos) << f.description;
        // Nothing reached the other origin.
        if (c.otherOrigin && c.to.find(env("TARVIK_HELPER_OTHER_PORT")) != std::string::npos) {
            EXPECT_EQ(get(otherOrigin("/count?tag=" + tag)).body, "0");
        }
    }
    // A redirect to itself ends.
    const Failure loop = failureOf([&] { post(origin("/loop?code=307"), "<body/>"); });
    ASSERT_TRUE(loop.thrown);
    EXPECT_EQ(loop.number, errorNumber(Err::TransportFailure)) << loop.description;
    EXPECT_NE(loop.description.find("redirected too many times"), std::string::npos) << loop.description;
}

TEST(Transport, TheDescriptionsFetchFollowsRedirectsOnItsScheme) {
    const std::string user = need("TARVIK_HELPER_USER"), password = need("TARVIK_HELPER_PASSWORD");
    struct Case {
        const char* what;
        std::string path;
        std::string auth;  // what the final server saw
    };
    const Case cases[] = {
        {"301", "/redirect?code=301&to=/info", "right"},
        {"302", "/redirect?code=302&to=/info", "right"},
        {"303", "/redirect?code=303&to=/info", "right"},
        {"307", "/redirect?code=307&to=/info", "right"},
        {"308", "/redirect?code=308&to=/info", "right"},
        {"relative location", "/redirect?to=info", "right"},
        {"location with a URL in its query", "/redirect?to=/info%3Fnext%3Dhttp://elsewhere/", "right"},
        {"same origin keeps the credentials, even where asked for", "/redirect?to=/auth", "right"},
        {"another port gets no credentials", "/redirect?to=" + otherOrigin("/info"), "none"},
        {"away and back: their own origin gets them again",
         "/redirect?to=" + otherOrigin("/redirect%3Fto%3D" + origin("/info")), "right"},
        // A Location's own user information is never used.
        {"a target with user information of its own",
         "/redirect?to=http://mallory:stolen@127.0.0.1:" + env("TARVIK_HELPER_PORT") + "/auth", "right"},
        {"another port with user information of its own",
         "/redirect?to=http://mallory:stolen@127.0.0.1:" + env("TARVIK_HELPER_OTHER_PORT") + "/info", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TransportSettings settings;
        settings.authUser = user;
        settings.authPassword = password;
        const HttpResponse r = get(origin(c.path), settings);
        ASSERT_EQ(r.status, 200) << r.body;
        auto i = info(r.body);
        EXPECT_EQ(i["method"], "GET");
        EXPECT_EQ(i["auth"], c.auth);
    }
    // Credentials given in the URL go with a redirect on its origin, and
    // stay on it.
    const std::string own = "http://" + user + ":" + password + "@127.0.0.1:" + env("TARVIK_HELPER_PORT");
    const HttpResponse onItsOrigin = get(own + "/redirect?to=/auth");
    ASSERT_EQ(onItsOrigin.status, 200);
    EXPECT_EQ(info(onItsOrigin.body)["auth"], "right");
    const HttpResponse away = get(own + "/redirect?to=" + otherOrigin("/info"));
    ASSERT_EQ(away.status, 200);
    EXPECT_EQ(info(away.body)["auth"], "none");

    struct Refused {
        const char* what;
        std::string path;
        const char* says;
    };
    const Refused refused[] = {
        {"from http to https", "/redirect?to=https://127.0.0.1:" + need("TARVIK_HELPER_TLS_PORT") + "/echo",
         "another scheme"},
        {"for ever", "/loop", "too many times"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.what);
        const Failure f = failureOf([&] { get(origin(c.path)); });
        ASSERT_TRUE(f.thrown);
        EXPECT_EQ(f.number, errorNumber(Err::TransportFailure)) << f.description;
        EXPECT_NE(f.description.find(c.says), std::string::npos) << f.description;
    }
}

TEST(Transport, RepliesStopAtTheLimitHoweverTheyArrive) {
    // Counted after inflating: a small compressed reply that inflates past
    // the limit is stopped as well.
    constexpr int64_t kLimit = 64 * 1024;
    struct Case {
        const char* what;
        std::string query;
        bool fits;
    };
    const Case cases[] = {
        {"plain, at the limit", "bytes=65536", true},
        {"plain, one byte more", "bytes=65537", false},
        {"plain, far more", "bytes=8388608", false},
        {"chunked, far more", "bytes=8388608&chunked=1", false},
        {"gzip, at the limit", "bytes=65536&encoding=auto", true},
        {"gzip that inflates past it", "bytes=8388608&encoding=auto", false},
        // (deflate is sent whatever the transport offers)
        {"deflate, at the limit", "bytes=65536&encoding=deflate", true},
        {"raw deflate that inflates past it", "bytes=8388608&encoding=deflate-raw", false},
        {"gzip, chunked, that inflates past it", "bytes=8388608&encoding=auto&chunked=1", false},
    };
    auto transport = makeDefaultTransport();
    TransportSettings settings;
    settings.maxReplyBytes = kLimit;
    // A transport that offers no compression refuses a compressed reply (see
    // CompressedRepliesArriveAsSent).
    const bool compressing = !info(post(origin("/info")).body)["accept-encoding"].empty();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!compressing && c.query.find("encoding=deflate") != std::string::npos) continue;
        const std::string url = origin("/big?" + c.query);
        if (c.fits) {
            const HttpResponse r = transport->send(postTo(url), settings);
            EXPECT_EQ(r.status, 200);
            EXPECT_TRUE(r.body == pattern(kLimit)) << "the body differs";
        } else {
            const Failure f = failureOf([&] { transport->send(postTo(url), settings); });
            ASSERT_TRUE(f.thrown);
            EXPECT_EQ(f.number, errorNumber(Err::ReplyTooLarge)) << f.description;
            EXPECT_EQ(f.description, "The reply of " + url +
                                         " is larger than MaxReplyBytes allows (65536 bytes); reading stopped there");
        }
        // The transport goes on working after a reply it stopped reading.
        EXPECT_EQ(transport->send(postTo(origin("/info")), settings).status, 200);
    }
    // Zero or negative: the default limit, far above these.
    for (int64_t limit : {int64_t{0}, int64_t{-1}}) {
        SCOPED_TRACE(limit);
        settings.maxReplyBytes = limit;
        EXPECT_EQ(transport->send(postTo(origin("/big?bytes=1048576")), settings).body.size(), 1048576u);
    }
}

TEST(Transport, CompressedRepliesArriveAsSent) {
    // Only gzip and deflate are offered: the encodings every server has, and
    // cheap to inflate.
    const HttpResponse i = post(origin("/info"));
    const std::string offered = info(i.body)["accept-encoding"];
    // WinHTTP inflates only where the system has the option for it (not
    // Wine's); without it nothing is offered, and a compressed reply sent
    // anyway is refused rather than handed over compressed.
    const bool compressing = !offered.empty();
    if (compressing) {
        EXPECT_EQ(offered, "gzip, deflate");
    } else {
        EXPECT_TRUE(underWine()) << "the transport offers no compression";
    }

    struct Case {
        const char* what;
        std::string encoding;
        size_t bytes;
    };
    const Case cases[] = {
        {"gzip, 10 MB", "auto", 10u << 20},
        // Servers send deflate either way: zlib-wrapped, as it should be, or raw.
        {"deflate, 10 MB", "deflate", 10u << 20},
        {"raw deflate, 10 MB", "deflate-raw", 10u << 20},
        {"gzip in two members, 1 MB", "gzip-members", 1u << 20},
        {"gzip, empty", "gzip", 0},
        {"raw deflate, one byte", "deflate-raw", 1},
    };
    auto transport = makeDefaultTransport();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tag = uniqueTag();
        const std::string url =
            origin("/big?bytes=" + std::to_string(c.bytes) + "&encoding=" + c.encoding + "&tag=" + tag);
        if (!compressing && c.encoding != "auto") {
            const Failure f = failureOf([&] { transport->send(postTo(url), {}); });
            EXPECT_EQ(f.number, errorNumber(Err::TransportFailure)) << f.description;
            EXPECT_NE(f.description.find("compressed in a form that cannot be read"), std::string::npos)
                << f.description;
            continue;
        }
        const HttpResponse r = transport->send(postTo(url), {});
        EXPECT_EQ(r.status, 200);
        ASSERT_EQ(r.body.size(), c.bytes);
        EXPECT_TRUE(r.body == pattern(c.bytes)) << "the inflated body differs";
        const std::string used = get(origin("/encoding?tag=" + tag)).body;
        EXPECT_EQ(used, !compressing ? "none" : c.encoding == "auto" ? "gzip" : c.encoding);
    }
}

TEST(Transport, ACompressedReplyThatCannotBeReadIsAnError) {
    // Never handed over damaged or still encoded, and never cut short as if
    // whole.
    struct Case {
        const char* what;
        std::string query;
    };
    const Case cases[] = {
        {"gzip, altered in the middle", "encoding=gzip&damage=corrupt"},
        {"deflate, altered in the middle", "encoding=deflate&damage=corrupt"},
        {"gzip, cut short", "encoding=gzip&damage=cut"},
        {"gzip, chunked, cut short", "encoding=gzip&damage=cut&chunked=1"},
        {"raw deflate, cut short", "encoding=deflate-raw&damage=cut"},
        {"an encoding not offered", "encoding=br"},
    };
    auto transport = makeDefaultTransport();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string url = origin("/big?bytes=1048576&" + c.query);
        const Failure f = failureOf([&] { transport->send(postTo(url), {}); });
        ASSERT_TRUE(f.thrown);
        EXPECT_EQ(f.number, errorNumber(Err::TransportFailure)) << f.description;
        const std::string says = "The reply of " + url + " is compressed in a form that cannot be read";
        EXPECT_EQ(f.description.substr(0, says.size()), says) << f.description;
        // The transport goes on working.
        EXPECT_EQ(transport->send(postTo(origin("/big?bytes=1000&encoding=auto")), {}).body, pattern(1000));
    }
}

// Our SOAP client over the platform's transport, against the helper's rpc
// service, its description fetched from the helper as well.
struct ClientOverTheTransport : ::testing::Test {
    tarvik::SoapClientPtr holder = tarvik::soap::makeClient();
    tarvik::soap::Client& client = *static_cast<tarvik::soap::Client*>(holder.get());

    void SetUp() override { init(origin("/wsdl")); }
    void init(const std::string& url) { client.init(tarvik::fromUtf8(url), u"", u"rpcrouter", u""); }
    void endpoint(const std::string& url) { client.setProperty(u"EndPointURL", Value(tarvik::fromUtf8(url))); }
    BStr call(const BStr& arg = u"x") { return client.invoke(u"GetMessage", {u"t", u"e", arg}); }
};

TEST_F(ClientOverTheTransport, TextsRoundTripWithBasicAuthenticationAndNoSecretInTheTrace) {
    const std::string user = need("TARVIK_HELPER_USER"), password = need("TARVIK_HELPER_PASSWORD");
    std::string traced;
    client.setTrace([&](tarvik::TraceKind, std::string_view t) { traced += t; }, {});
    endpoint(origin("/soap?auth=1"));
    const Failure none = failureOf([&] { call(); });
    EXPECT_EQ(none.number, errorNumber(Err::HttpStatus)) << none.description;
    EXPECT_NE(none.description.find("401"), std::string::npos) << none.description;

    client.setProperty(u"AuthUser", Value(tarvik::fromUtf8(user)));
    client.setProperty(u"AuthPassword", Value(tarvik::fromUtf8(password + "x")));
    EXPECT_EQ(failureOf([&] { call(); }).number, errorNumber(Err::HttpStatus));

    client.setProperty(u"AuthPassword", Value(tarvik::fromUtf8(password)));
    // The service echoes the escaped text as it received it, so what comes
    // back is what the service read.
    const BStr text = u"línea 1\r\nlínea 2 & <tag> €";
    EXPECT_EQ(call(text), u"00|" + text);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call(tarvik::fromUtf8(std::to_string(i))), tarvik::fromUtf8("00|" + std::to_string(i)));
    EXPECT_EQ(traced.find("Authorization"), std::string::npos);
    EXPECT_EQ(traced.find(password), std::string::npos);

    // The URL may carry no credentials of its own into descriptions.
    endpoint("http://" + user + ":" + password + "@127.0.0.1:" + env("TARVIK_HELPER_PORT") + "/status/500");
    const Failure status = failureOf([&] { call(); });
    EXPECT_EQ(status.number, errorNumber(Err::HttpStatus)) << status.description;
    EXPECT_EQ(status.description.find(password), std::string::npos) << status.description;
}

TEST_F(ClientOverTheTransport, FaultsAndErrorStatusesNameTheAddress) {
    endpoint(origin("/fault"));
    const Failure fault = failureOf([&] { call(); });
    EXPECT_EQ(fault.number, errorNumber(Err::SoapFault)) << fault.description;
    EXPECT_NE(fault.description.find("Base de datos caida"), std::string::npos) << fault.description;
    endpoint(origin("/status/500"));
    const Failure status = failureOf([&] { call(); });
    EXPECT_EQ(status.number, errorNumber(Err::HttpStatus)) << status.description;
    EXPECT_NE(status.description.find("HTTP 500"), std::string::npos) << status.description;
    EXPECT_NE(status.description.find(origin("/status/500")), std::string::npos) << status.description;
}

TEST_F(ClientOverTheTransport, TheDescriptionAndTheCallsGoThroughTheProxy) {
    // Named otherwise than the proxy (see the Proxy test); nothing listens
    // on port 1, so only the proxy answers.
    const std::string ppass = need("TARVIK_HELPER_PROXY_PASSWORD");
    std::string traced;
    client.setTrace([&](tarvik::TraceKind, std::string_view t) { traced += t; }, {});
    client.setProperty(u"ProxyServer", Value(tarvik::fromUtf8("127.0.0.1:" + need("TARVIK_HELPER_PROXY_AUTH_PORT"))));
    const Failure refused = failureOf([&] { init("http://localhost:1/wsdl"); });
    EXPECT_EQ(refused.number, errorNumber(Err::ProxyFailure)) << refused.description;

    client.setProperty(u"ProxyUser", Value(tarvik::fromUtf8(need("TARVIK_HELPER_PROXY_USER"))));
    client.setProperty(u"ProxyPassword", Value(tarvik::fromUtf8(ppass)));
    init("http://localhost:1/wsdl");
    EXPECT_EQ(client.getProperty(u"EndPointURL"), Value(BStr(u"http://localhost:1/soap")));
    EXPECT_EQ(call(u"via"), u"00|via");
    EXPECT_EQ(traced.find("Proxy-Authorization"), std::string::npos);
    EXPECT_EQ(traced.find(ppass), std::string::npos);

    // ":" means no proxy.
    client.setProperty(u"ProxyServer", Value(BStr(u":")));
    endpoint(origin("/soap"));
    EXPECT_EQ(call(u"direct"), u"00|direct");
}

TEST_F(ClientOverTheTransport, HttpsTrustedThroughTheCaFile) {
    const std::string wsdl = "https://127.0.0.1:" + need("TARVIK_HELPER_TLS_PORT") + "/wsdl";
    // Not in the system's store: refused, for the description and for calls.
    const Failure untrusted = failureOf([&] { init(wsdl); });
    EXPECT_EQ(untrusted.number, errorNumber(Err::TlsFailure)) << untrusted.description;
    EXPECT_NE(untrusted.description.find(wsdl), std::string::npos) << untrusted.description;

    client.setProperty(u"CAFile", Value(tarvik::fromUtf8(need("TARVIK_HELPER_CA_FILE"))));
    init(wsdl);
    EXPECT_EQ(call(u"tls"), u"00|tls");
    EXPECT_EQ(call(u"again"), u"00|again");

    client.setProperty(u"CAFile", Value(tarvik::fromUtf8(need("TARVIK_HELPER_CA_FILE") + ".missing")));
    const Failure missing = failureOf([&] { call(); });
    EXPECT_EQ(missing.number, errorNumber(Err::TlsFailure)) << missing.description;
    EXPECT_NE(missing.description.find(".missing"), std::string::npos) << missing.description;
    // With the CA withdrawn, a connection verified against it is not used
    // again. (Wine's WinHTTP keeps its connections beyond the session that
    // opened them, so there the kept one goes on serving.)
    client.setProperty(u"CAFile", Value(BStr()));
    if (!underWine()) {
        EXPECT_EQ(failureOf([&] { call(); }).number, errorNumber(Err::TlsFailure));
    }
}

TEST_F(ClientOverTheTransport, ConnectorPropertiesReachTheTransport) {
    client.setProperty(u"EndPointURL", Value(tarvik::fromUtf8(origin("/big?bytes=100000"))));
    client.setProperty(u"MaxReplyBytes", Value(int32_t{50000}));
    const Failure big = failureOf([&] { call(u"x"); });
    EXPECT_EQ(big.number, errorNumber(Err::ReplyTooLarge)) << big.description;

    client.setProperty(u"EndPointURL", Value(tarvik::fromUtf8(origin("/stall?ms=3000"))));
    client.setProperty(u"Timeout", Value(int32_t{500}));
    const Failure slow = failureOf([&] { call(u"x"); });
    EXPECT_EQ(slow.number, errorNumber(Err::Timeout)) << slow.description;

    client.setProperty(u"Timeout", Value(int32_t{20000}));
    // Named otherwise than the proxy: see the Proxy test.
    client.setProperty(u"EndPointURL", Value(BStr(u"http://localhost:1/soap")));
    client.setProperty(u"ProxyServer", Value(tarvik::fromUtf8("127.0.0.1:" + need("TARVIK_HELPER_PROXY_AUTH_PORT"))));
    const Failure proxy = failureOf([&] { call(u"x"); });
    EXPECT_EQ(proxy.number, errorNumber(Err::ProxyFailure)) << proxy.description;
}

// Bodies given back to the transport: a later reply may take their room, and
// holds exactly its own bytes whatever came before it, larger or smaller,
// announced, chunked or compressed.
TEST(Transport, ARecycledBodyServesTheNextReplyWithNothingOfTheLast) {
#if defined(_WIN32)
    constexpr bool kWindows = true;
#else
    constexpr bool kWindows = false;
#endif
    auto transport = makeDefaultTransport();
    const size_t mib = size_t{1} << 20;
    struct Step {
        const char* what;
        std::string path;
        std::string sent;  // echoed back when the path is /echo
        size_t size;
        bool sameRoom;  // the reply is expected in the room of the one before
    };
    const Step steps[] = {
        {"a large echo", "/echo", std::string(40 * mib, 'a'), 40 * mib, false},
        {"a smaller one in its room", "/echo", std::string(36 * mib, 'b'), 36 * mib, true},
        {"a chunked one of unknown length", "/big?chunked=1&bytes=" + std::to_string(38 * mib), "", 38 * mib, true},
        {"a compressed one, where the transport offers it", "/big?encoding=auto&bytes=" + std::to_string(37 * mib), "",
         37 * mib, false},
        {"a small chunked one", "/big?chunked=1&bytes=5000", "", 5000, false},
        {"a small one", "/echo", std::string(3000, 'c'), 3000, false},
        // Rooms far smaller are kept on Windows, whose heap maps every block
        // from about half a MiB on afresh.
        {"a mid-sized echo", "/echo", std::string(2 * mib, 'd'), 2 * mib, false},
        {"a smaller mid-sized one, in its room on Windows", "/echo", std::string(3 * mib / 2, 'e'), 3 * mib / 2,
         kWindows},
    };
    const char* lastRoom = nullptr;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        HttpResponse r = transport->send(postTo(origin(step.path), step.sent), {});
        ASSERT_EQ(r.status, 200);
        ASSERT_EQ(r.body.size(), step.size);
        if (step.path == "/echo") {
            EXPECT_TRUE(r.body == step.sent) << "the reply holds bytes it was not sent";
        } else {
            EXPECT_TRUE(r.body == pattern(step.size)) << "the reply holds bytes it was not sent";
        }
        // Both transports keep the room.
        if (step.sameRoom) {
            EXPECT_EQ(r.body.data(), lastRoom) << "a fresh room, where the kept one would do";
        }
        if (step.size < 1000000) {
            EXPECT_LT(r.body.capacity(), 4 * step.size + 65536) << "a small reply holds on to a large room";
        }
        lastRoom = r.body.data();
        transport->recycle(std::move(r.body));
        EXPECT_TRUE(r.body.empty());
    }
}

// The progress figures of large bodies, as the transport reports them: they
// only grow, the totals are the bodies' sizes where known, and some arrive
// while each body is on its way, not only at its end.
TEST(Transport, ProgressFollowsLargeBodiesBothWays) {
    struct Case {
        const char* name;
        std::string path;
        size_t sendSize;
        size_t replySize;
        bool replyAnnounced;
    };
    const size_t size = 3000000;
    for (const Case& c : {Case{"echo", "/echo", size, size, true},
                          Case{"chunked reply", "/big?chunked=1&bytes=" + std::to_string(size), 0, size, false}}) {
        SCOPED_TRACE(c.name);
        std::vector<tarvik::TransferProgress> seen;
        HttpRequest request = postTo(origin(c.path), pattern(c.sendSize));
        request.progress = [&](const tarvik::TransferProgress& p) { seen.push_back(p); };
        const HttpResponse r = makeDefaultTransport()->send(request, {});
        ASSERT_EQ(r.status, 200);
        ASSERT_EQ(r.body.size(), c.replySize);
        ASSERT_FALSE(seen.empty());
        bool whileSending = false, whileReceiving = false;
        for (size_t i = 0; i < seen.size(); ++i) {
            const tarvik::TransferProgress& p = seen[i];
            if (i > 0) {
                EXPECT_GE(p.sent, seen[i - 1].sent) << "report " << i;
                EXPECT_GE(p.received, seen[i - 1].received) << "report " << i;
            }
            EXPECT_LE(p.sent, static_cast<int64_t>(c.sendSize));
            EXPECT_LE(p.received, static_cast<int64_t>(c.replySize));
            if (p.sendTotal != 0) {
                EXPECT_EQ(p.sendTotal, static_cast<int64_t>(c.sendSize));
            }
            if (c.replyAnnounced && p.receiveTotal != 0) {
                EXPECT_EQ(p.receiveTotal, static_cast<int64_t>(c.replySize));
            }
            if (!c.replyAnnounced) {
                EXPECT_EQ(p.receiveTotal, 0);
            }
            whileSending |= p.sent > 0 && p.sent < static_cast<int64_t>(c.sendSize);
            whileReceiving |= p.received > 0 && p.received < static_cast<int64_t>(c.replySize);
        }
        if (c.sendSize > 0) {
            EXPECT_TRUE(whileSending) << "no figure while the body went out";
        }
        EXPECT_TRUE(whileReceiving) << "no figure while the reply came in";
        EXPECT_EQ(seen.back().sent, static_cast<int64_t>(c.sendSize));
    }

    // What the callback throws ends the request and comes out of send.
    HttpRequest request = postTo(origin("/echo"), pattern(size));
    request.progress = [](const tarvik::TransferProgress& p) {
        if (p.received > 0) throw std::runtime_error("stopped by the caller");
    };
    EXPECT_THROW(makeDefaultTransport()->send(request, {}), std::runtime_error);
}

// The client's progress: paced, and ending at the sizes of both bodies.
// What a description pulls in (wsdl:import and xsd:import, chains of them)
// is fetched as one request of the caller's: the service's credentials go
// only to the description's own origin, the whole ends within the time-out
// and holds at most MaxReplyBytes, whatever the documents say.
struct HostileDescription : ClientOverTheTransport {
    void SetUp() override {}
    const std::string tag = uniqueTag();
    std::string port = env("TARVIK_HELPER_PORT"), other = env("TARVIK_HELPER_OTHER_PORT");
    std::string desc(const std::string& query) { return origin("/desc?top=1&tag=" + tag + "&" + query); }
    std::string seen(const std::string& url) { return get(url + "?tag=" + tag).body; }
};

TEST_F(HostileDescription, TheServicesCredentialsStayWithItsOrigin) {
    const std::string user = need("TARVIK_HELPER_USER"), password = need("TARVIK_HELPER_PASSWORD");
    client.setProperty(u"AuthUser", Value(tarvik::fromUtf8(user)));
    client.setProperty(u"AuthPassword", Value(tarvik::fromUtf8(password)));
    // Imports to the other origin and to its own, by both kinds of import.
    init(desc("to=" + other + "," + other + "," + port + "," + port));
    EXPECT_EQ(seen(origin("/auths")), "right,right,right");
    EXPECT_EQ(seen(otherOrigin("/auths")), "none,none");
    // Another port of the same host is another origin, and so is a chain
    // that starts there.
    init(desc("to=" + other + "&also=" + "/redirect%3Fto%3D" + otherOrigin("/desc%3Ftag%3D" + tag)));
    EXPECT_EQ(seen(otherOrigin("/auths")), "none,none,none,none");
    // The calls still carry them.
    endpoint(origin("/soap?auth=1"));
    EXPECT_EQ(call(), u"00|x");
}

TEST_F(HostileDescription, OneTimeOutForTheWhole) {
    client.setProperty(u"Timeout", Value(int32_t{2000}));
    client.setProperty(u"ConnectTimeout", Value(int32_t{2000}));
    struct Case {
        const char* what;
        std::string query;  // each document 700 ms late: each within 2 s, all of them not
    };
    const std::string eight = port + "," + port + "," + port + "," + port + "," + port + "," + port + "," + port + "," + port;
    const Case cases[] = {
        {"eight slow imports", "stall=700&to=" + eight},
        {"a chain of eight", "stall=700&chain=8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string url = desc(c.query);
        const Failure f = failureOf([&] { init(url); });
        ASSERT_TRUE(f.thrown);
        EXPECT_EQ(f.number, errorNumber(Err::Timeout)) << f.description;
        EXPECT_EQ(f.description.rfind("The service description " + url + " and the documents it imports could not "
                                      "be read within the time-out of 2000 ms (reading stopped at http://127.0.0.1:" +
                                          port + "/desc?tag=" + tag, 0),
                  0u)
            << f.description;
        EXPECT_FALSE(client.isInitialised());
    }
    // Nine documents were asked for at most twice over (once per case), never all.
    EXPECT_LT(std::stoi(get(origin("/count?tag=" + tag)).body), 18);
}

TEST_F(HostileDescription, MaxReplyBytesBoundsItWithItsImports) {
    client.setProperty(u"MaxReplyBytes", Value(int32_t{1000000}));
    // Four documents of 200 kB fit; six do, each of them alone.
    init(desc("pad=200000&to=" + port + "," + port + "," + port));
    EXPECT_TRUE(client.isInitialised());
    const std::string url = desc("pad=200000&to=" + port + "," + port + "," + port + "," + port + "," + port);
    const Failure f = failureOf([&] { init(url); });
    EXPECT_EQ(f.number, errorNumber(Err::ReplyTooLarge)) << f.description;
    EXPECT_EQ(f.description.rfind("The service description " + url + " and the documents it imports are larger than "
                                  "MaxReplyBytes allows (1000000 bytes in all); reading stopped at ", 0),
              0u)
        << f.description;
    // The limit is the property's: a description alone past it.
    client.setProperty(u"MaxReplyBytes", Value(int32_t{100000}));
    const std::string alone = desc("pad=200000");
    EXPECT_EQ(failureOf([&] { init(alone); }).description,
              "The service description " + alone + " is larger than MaxReplyBytes allows (100000 bytes); reading "
              "stopped there");
}

TEST_F(HostileDescription, AnImportWithALengthThatIsNoLength) {
    const Failure f = failureOf([&] { init(desc("also=/length%3Fvalue%3D18446744073709551616")); });
    EXPECT_EQ(f.number, errorNumber(Err::TransportFailure)) << f.description;
    EXPECT_NE(f.description.find("answered with a malformed reply: its Content-Length is no length"), std::string::npos)
        << f.description;
}

TEST_F(ClientOverTheTransport, ProgressEndsAtTheBodiesSizes) {
    std::vector<tarvik::TransferProgress> seen;
    ASSERT_TRUE(client.setProgress([&](const tarvik::TransferProgress& p) { seen.push_back(p); }));
    endpoint(origin("/soap"));
    const BStr text = tarvik::fromUtf8(pattern(1500000));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(call(text), u"00|" + text);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(seen.empty());
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seen[i].sent, seen[i - 1].sent) << "report " << i;
        EXPECT_GE(seen[i].received, seen[i - 1].received) << "report " << i;
    }
    const tarvik::TransferProgress& last = seen.back();
    EXPECT_GT(last.sent, 1500000);
    EXPECT_EQ(last.sent, last.sendTotal);
    EXPECT_GT(last.received, 1500000);
    EXPECT_EQ(last.received, last.receiveTotal);
    // One at first, at most one per interval after it, and the final one.
    const auto intervals = took / tarvik::soap::Client::kProgressInterval;
    EXPECT_LE(seen.size(), static_cast<size_t>(intervals) + 2);

    // No sink, no figures.
    client.setProgress(nullptr);
    seen.clear();
    call(u"small");
    EXPECT_TRUE(seen.empty());
}

// Against the platform simulator (run under with-sim.sh).
TEST(Simulator, FetchesTheServiceDescription) {
    const std::string wsdl = env("TARVIK_SIM_URL");
    ASSERT_FALSE(wsdl.empty()) << "TARVIK_SIM_URL is not set: run under with-sim.sh";
    auto transport = makeDefaultTransport();
    HttpRequest request;
    request.method = "GET";
    request.url = wsdl;
    const HttpResponse first = transport->send(request, {});
    EXPECT_EQ(first.status, 200);
    EXPECT_NE(first.body.find("definitions"), std::string::npos);
    EXPECT_NE(first.body.find("location="), std::string::npos) << first.body.substr(0, 400);
    // And again on the same transport.
    EXPECT_EQ(transport->send(request, {}).body, first.body);
}

// A whole SOAP session through our client over the platform's transport.
TEST(Simulator, SoapClientSession) {
    const std::string wsdl = env("TARVIK_SIM_URL");
    ASSERT_FALSE(wsdl.empty()) << "TARVIK_SIM_URL is not set: run under with-sim.sh";
    tarvik::SoapClientPtr client = tarvik::soap::makeClient();
    client->init(tarvik::fromUtf8(wsdl), u"", u"rpcrouter", u"");
    client->setProperty(u"Timeout", tarvik::Value(int32_t{20000}));
    client->setProperty(u"ConnectTimeout", tarvik::Value(int16_t{20000}));

    // The simulator's published sample login.
    const tarvik::BStr company = u"A12345674";
    EXPECT_EQ(client->invoke(u"Authenticate", {u"ana", u"wrong", company}).substr(0, 3), u"10|");
    const tarvik::BStr login = client->invoke(u"Authenticate", {u"ana", u"ana-sim-1", company});
    ASSERT_EQ(login.substr(0, 3), u"00|") << tarvik::toUtf8(login);
    const tarvik::BStr token = login.substr(3);
    EXPECT_EQ(token.size(), 48u);

    // Text beyond ASCII and XML's own characters travel both ways unchanged.
    const tarvik::BStr text = u"Ña<ndú> & \"€\" 'x'";
    EXPECT_EQ(client->invoke(u"GenericWS", {token, company, u"ECHO", text, u"", u""}), u"00|" + text);
    EXPECT_EQ(client->invoke(u"GetEscala", {token, company, u"ESVLC26001"}).substr(0, 3), u"00|");
    EXPECT_EQ(client->invoke(u"GetEscala", {u"0000", company, u"ESVLC26001"}).substr(0, 3), u"11|");
}

// A request past the simulator's size limit is refused as soon as its headers
// are in; the client reports that answer rather than waiting out its time-out.
TEST(Simulator, ARequestPastTheSizeLimitIsRefusedAtOnce) {
    const std::string wsdl = env("TARVIK_SIM_URL");
    ASSERT_FALSE(wsdl.empty()) << "TARVIK_SIM_URL is not set: run under with-sim.sh";
    tarvik::SoapClientPtr client = tarvik::soap::makeClient();
    client->init(tarvik::fromUtf8(wsdl), u"", u"rpcrouter", u"");
    client->setProperty(u"Timeout", tarvik::Value(int32_t{60000}));
    const tarvik::BStr company = u"A12345674";
    const tarvik::BStr login = client->invoke(u"Authenticate", {u"ana", u"ana-sim-1", company});
    ASSERT_EQ(login.substr(0, 3), u"00|") << tarvik::toUtf8(login);
    const tarvik::BStr huge(size_t{70} << 20, u'A');
    const Failure f = failureOf([&] {
        client->invoke(u"GenericWS", {login.substr(3), company, u"ECHO", huge, u"", u""});
    });
    ASSERT_TRUE(f.thrown);
    EXPECT_EQ(f.number, errorNumber(Err::HttpStatus)) << f.description;
    EXPECT_NE(f.description.find("HTTP 413"), std::string::npos) << f.description;
    // The client goes on working.
    EXPECT_EQ(client->invoke(u"GenericWS", {login.substr(3), company, u"ECHO", u"x", u"", u""}), u"00|x");
}
