// The WinHTTP transport against loopback servers: helper_server.py (started by
// with-helper.sh, which exports TARVIK_HELPER_*) and the platform simulator
// (started by with-sim.sh, which exports TARVIK_SIM_URL).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "soap/client.hpp"
#include "soap/errors.hpp"
#include "soap/transport.hpp"

using tarvik::AutomationError;
using tarvik::soap::Err;
using tarvik::soap::errorNumber;
using tarvik::soap::HttpRequest;
using tarvik::soap::HttpResponse;
using tarvik::soap::makeDefaultTransport;
using tarvik::soap::TransportSettings;

namespace {

// An unset variable gives a null pointer, which std::string must not be built from, so unset and
// set-but-empty both come back as "".
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// ADD_FAILURE marks the test as failed but does not stop it: the caller gets "" and runs on, so a
// missing variable is usually followed by further failures.
std::string need(const char* name) {
    std::string v = env(name);
    if (v.empty()) ADD_FAILURE() << name << " is not set: run under with-helper.sh";
    return v;
}

std::string origin(const std::string& path) { return "http://127.0.0.1:" + need("TARVIK_HELPER_PORT") + path; }

// Reads the helper's "name=value" lines. Only the first '=' splits, so
// "path=/info?op=Get%20Message&n=1" gives the name "path" and keeps the rest whole. Lines without
// '=' are skipped and a repeated name keeps its last value. Callers look names up with [], so a
// name that was not reported reads as "".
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

// A loopback port on which nothing listens: bound, read back and closed.
int closedPort() {
    WSADATA data;
    // Returns 0 when no port could be found, here and below; a test that depends on the port can
    // check for that.
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port at bind; getsockname then tells which one it was.
    addr.sin_port = 0;
    int len = sizeof(addr);
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    closesocket(s);
    // Balances the WSAStartup above, since Winsock counts the two against each other.
    WSACleanup();
    return port;
}

// What a call left behind. The defaults stand for a call that returned normally, so number and
// description mean something only when thrown is true.
struct Failure {
    bool thrown = false;
    int32_t number = 0;
    std::string description;
};

// Turns an AutomationError into values that can be checked one by one. Another type of exception
// is not caught and fails the test through the framework. The text is copied because the exception
// is gone once the handler ends.
Failure failureOf(const std::function<void()>& call) {
    Failure f;
    try {
        call();
    } catch (const AutomationError& e) {
        f.thrown = true;
        f.number = e.number();
        f.description = e.what();
    }
    return f;
}

// Each call gets its own transport, so no kept connection passes from one post to the next; tests
// about reuse hold a transport themselves. The method is left at the request's default, which the
// tests expect to be POST.
HttpResponse post(const std::string& url, const std::string& body = "", TransportSettings settings = {}) {
    auto transport = makeDefaultTransport();
    HttpRequest request;
    request.url = url;
    request.body = body;
    request.headers = {{"Content-Type", "text/xml; charset=utf-8"}};
    return transport->send(request, settings);
}

}  // namespace

TEST(WinHttpTransport, BodyTravelsAsBytesAndContentTypeComesBack) {
    std::string body;
    // 4096 rounds of 256 bytes make 1,048,576. Each byte value occurs, zero and line breaks
    // included, so a cut at a zero byte or a text conversion on the way would show.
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
    // The sizes are compared first, and the contents with EXPECT_TRUE, because EXPECT_EQ would
    // print both binary bodies when they differ.
    ASSERT_EQ(r.body.size(), body.size());
    EXPECT_TRUE(r.body == body) << "the echoed body differs";
}

TEST(WinHttpTransport, SendsMethodPathQueryAndHeadersButNoFragment) {
    auto transport = makeDefaultTransport();
    HttpRequest request;
    // The escaped space must reach the server as written, neither decoded nor escaped twice. The
    // fragment is for the client alone and has to be cut off.
    request.url = origin("/info?op=Get%20Message&n=1#fragment");
    request.headers = {{"SOAPAction", "\"urn:tarvik#GetMessage\""}, {"Content-Type", "text/xml"}};
    request.body = "<a/>";
    auto i = info(transport->send(request, {}).body);
    EXPECT_EQ(i["method"], "POST");
    EXPECT_EQ(i["path"], "/info?op=Get%20Message&n=1");
    EXPECT_EQ(i["soapaction"], "\"urn:tarvik#GetMessage\"");
    // "<a/>" is four bytes long.
    EXPECT_EQ(i["length"], "4");
    EXPECT_EQ(i["proxied"], "no");
    EXPECT_EQ(i["auth"], "none");

    // The same request object goes on with its headers, so the body has to be emptied for the
    // length to come out as 0.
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

// SOAP 1.1 sends its faults with status 500, so a transport that threw on error statuses would
// hide the fault's body from the client. Status, content type and body must arrive alike for good
// and bad statuses.
TEST(WinHttpTransport, ErrorStatusesAreRepliesNotFailures) {
    for (int status : {200, 202, 400, 404, 500, 503}) {
        SCOPED_TRACE(status);
        const HttpResponse r = post(origin("/status/" + std::to_string(status)), "<x/>");
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.contentType, "text/xml; charset=utf-8");
        EXPECT_EQ(r.body, "status " + std::to_string(status));
    }
}

// The helper reports the peer it sees for a connection; the same value in both replies means that
// both requests came over one connection. This needs one transport for the whole test, which
// post() would not give.
TEST(WinHttpTransport, KeepsTheConnectionAliveBetweenCalls) {
    auto transport = makeDefaultTransport();
    HttpRequest request;
    request.url = origin("/info");
    request.body = "one";
    // The value is copied into a string here because the map is a temporary that ends with the
    // statement.
    const std::string first = info(transport->send(request, {}).body)["peer"];
    // A reply with an error status keeps the connection too.
    request.url = origin("/status/500");
    EXPECT_EQ(transport->send(request, {}).status, 500);
    request.url = origin("/info");
    const std::string second = info(transport->send(request, {}).body)["peer"];
    // Two missing entries would both read as "" and compare equal, so an empty value has to stop
    // the test before the comparison.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, second) << "the second call came on a new connection";
}

TEST(WinHttpTransport, ACallWhoseKeptAliveConnectionClosesIsNotSentAgain) {
    // The server may have acted on a request it read and then closed on: the
    // transport reports the failure and leaves resending to the caller.
    auto transport = makeDefaultTransport();
    // Process number and tick count set this run's tag apart, so that requests of an earlier run
    // against the same helper are not counted in.
    const std::string tag = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64());
    HttpRequest request;
    request.url = origin("/info");
    request.body = "opens the connection the next call reuses";
    // Has to succeed first: only then is there an open connection for the next call to go out on.
    ASSERT_EQ(transport->send(request, {}).status, 200);
    request.url = origin("/close?tag=" + tag);
    const Failure f = failureOf([&] { transport->send(request, {}); });
    ASSERT_TRUE(f.thrown);
    EXPECT_EQ(f.number, errorNumber(Err::ConnectionReset)) << f.description;
    // Asks the helper how many requests carried the tag. "1" means that the failed call was read
    // once; a silent resend would make it 2. The query uses the same transport, so it also shows
    // that a reset does not spoil it.
    request.method = "GET";
    request.body.clear();
    request.url = origin("/count?tag=" + tag);
    EXPECT_EQ(transport->send(request, {}).body, "1");
}

// The time-out must limit the whole exchange and not just each wait for data. The dripping reply
// shows the difference: its gaps of 250 ms are far below the limit of 2000 ms, yet 40 of them take
// about 10 seconds.
TEST(WinHttpTransport, TimeOutsEndTheRequest) {
    struct Case {
        const char* what;
        const char* path;
        int32_t timeoutMs;
    };
    const Case cases[] = {
        {"reply that never starts", "/stall?ms=8000", 1500},
        // every byte comes within the time-out, the whole reply does not
        {"reply that drips", "/drip?ms=250&count=40", 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TransportSettings settings;
        settings.timeoutMs = c.timeoutMs;
        // Both limits get the same short value, so the case ends early whichever of them applies.
        settings.connectTimeoutMs = c.timeoutMs;
        auto transport = makeDefaultTransport();
        HttpRequest request;
        request.url = origin(c.path);
        const Failure f = failureOf([&] { transport->send(request, settings); });
        ASSERT_TRUE(f.thrown);
        EXPECT_EQ(f.number, errorNumber(Err::Timeout)) << f.description;
        // The description has to name host and port, so that a logged time-out tells which server
        // was slow. env() is enough here, since origin() has already reported a missing port.
        EXPECT_NE(f.description.find("127.0.0.1:" + env("TARVIK_HELPER_PORT")), std::string::npos)
            << f.description;
        // The transport goes on working after a time-out.
        request.url = origin("/info");
        EXPECT_EQ(transport->send(request, settings).status, 200);
    }
}

// The reply starts only after 1200 ms. If 0 or a negative number were taken as a real limit, the
// call would end before "late" arrives; the default must therefore be longer than that.
TEST(WinHttpTransport, ZeroOrNegativeTimeOutsMeanTheDefault) {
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

TEST(WinHttpTransport, ConnectionFailuresSayWhichAndWhere) {
    const std::string closed = std::to_string(closedPort());
    // closedPort() gives 0 when it fails, and the first case would then not test a refused
    // connection.
    ASSERT_NE(closed, "0");
    struct Case {
        const char* what;
        std::string url;
        Err expected;
        std::string where;
    };
    // The first case is told by its host and port. The other two share the helper's port, so their
    // descriptions are checked for the path. A body that ends early must be reported as a reset
    // and not handed over as a shorter reply.
    const Case cases[] = {
        {"nothing listens", "http://127.0.0.1:" + closed + "/rpcrouter", Err::ConnectionRefused,
         "127.0.0.1:" + closed},
        {"closed without a reply", origin("/close"), Err::ConnectionReset, "/close"},
        {"closed inside the body", origin("/short"), Err::ConnectionReset, "/short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Failure f = failureOf([&] { post(c.url, "<x/>"); });
        ASSERT_TRUE(f.thrown);
        EXPECT_EQ(f.number, errorNumber(c.expected)) << f.description;
        EXPECT_NE(f.description.find(c.where), std::string::npos) << f.description;
    }
}

// Rejected credentials are the server's answer, so 401 comes back as a status and nothing is
// thrown. A rejection by a proxy is treated differently: see the Proxy test.
TEST(WinHttpTransport, BasicAuthentication) {
    const std::string user = need("TARVIK_HELPER_USER"), password = need("TARVIK_HELPER_PASSWORD");
    struct Case {
        const char* what;
        std::string url;
        std::string user, password;
        int status;
    };
    const std::string port = env("TARVIK_HELPER_PORT");
    // The URL in the last case is put together without escaping, so the helper's user and password
    // must not contain characters that have a meaning in a URL, such as ':', '@' or '/'.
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
        // Only an accepted request is answered with the "auth" line that is checked here.
        if (c.status == 200) {
            EXPECT_EQ(info(r.body)["auth"], "right");
        }
    }
}

// Failures of the proxy are thrown as ProxyFailure, bad proxy credentials included, because what
// the proxy answers is not a reply of the server the caller asked for.
TEST(WinHttpTransport, Proxy) {
    const std::string open = "127.0.0.1:" + need("TARVIK_HELPER_PORT");
    const std::string guarded = "127.0.0.1:" + need("TARVIK_HELPER_PROXY_AUTH_PORT");
    const std::string puser = need("TARVIK_HELPER_PROXY_USER"), ppass = need("TARVIK_HELPER_PROXY_PASSWORD");
    const std::string closed = "127.0.0.1:" + std::to_string(closedPort());
    // Nothing listens on port 1: only a proxy can answer for it. (The target
    // is named otherwise than the proxy: Wine's WinHTTP sends a relative path
    // to a proxy of the same host name.)
    const std::string target = "http://localhost:1/info";
    // error counts only when ok is false; the successful cases carry a value there just to fill
    // the row.
    struct Case {
        const char* what;
        std::string proxy, user, password;
        bool ok;
        Err error;
    };
    // In the last case the semicolon matters: WinHTTP itself reads it as a separator in a list of
    // proxies, while the transport takes a single host:port and refuses the rest.
    const Case cases[] = {
        {"open proxy", open, "", "", true, Err::ProxyFailure},
        {"proxy with right credentials", guarded, puser, ppass, true, Err::ProxyFailure},
        {"proxy without credentials", guarded, "", "", false, Err::ProxyFailure},
        {"proxy with a wrong password", guarded, puser, ppass + "x", false, Err::ProxyFailure},
        {"proxy that does not listen", closed, "", "", false, Err::ProxyFailure},
        {"not host:port", "127.0.0.1:1;other:2", "", "", false, Err::ProxyFailure},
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
            // "proxied" and "target" show the request as the proxy received it: with the full
            // address of the real target, not just a path.
            EXPECT_EQ(i["proxied"], "yes");
            EXPECT_EQ(i["target"], "localhost:1");
            EXPECT_EQ(i["length"], "4");
        } else {
            const Failure f = failureOf([&] { post(target, "<x/>", settings); });
            ASSERT_TRUE(f.thrown);
            EXPECT_EQ(f.number, errorNumber(c.error)) << f.description;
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

// Goes direct, through the proxy and direct again on one transport. Proxy and direct server are
// the same host and port here, so a connection or session kept from the previous setting would
// show as the wrong "proxied" value.
TEST(WinHttpTransport, ProxyChangeTakesEffectOnTheSameTransport) {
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

// A connection counts as verified only when the certificate leads to the given CA and also carries
// the host's name. The failures have different causes but share one number, TlsFailure.
TEST(WinHttpTransport, HttpsVerifiesThePeer) {
    const std::string url = "https://127.0.0.1:" + need("TARVIK_HELPER_TLS_PORT") + "/echo";
    const std::string wrongName = "https://127.0.0.1:" + need("TARVIK_HELPER_TLS_WRONG_NAME_PORT") + "/echo";
    const std::string ca = need("TARVIK_HELPER_CA_FILE");
    struct Case {
        const char* what;
        std::string url, caFile, user;
        bool ok;
    };
    // The case with "alice" uses the URL and CA that succeed two rows after the first, yet must
    // fail: basic credentials together with a CA file are refused. The last case shows that a
    // missing CA file matters only for https.
    const Case cases[] = {
        // The helper's CA is its own: no system store trusts it.
        {"no CA file", url, "", "", false},
        {"the server's CA", url, ca, "", true},
        {"an unrelated CA", url, need("TARVIK_HELPER_UNRELATED_CA_FILE"), "", false},
        {"the CA, but a certificate for another name", wrongName, ca, "", false},
        {"a CA file that does not exist", url, ca + ".missing", "", false},
        {"a CA file without certificates", url, need("TARVIK_HELPER_NOT_PEM_FILE"), "", false},
        {"the CA, with basic credentials", url, ca, "alice", false},
        {"a CA file for plain HTTP is not needed", origin("/echo"), ca + ".missing", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TransportSettings settings;
        settings.caFile = c.caFile;
        settings.authUser = c.user;
        // A password is set only along with a user, so the other cases run without credentials.
        settings.authPassword = c.user.empty() ? "" : "pw";
        // A new transport for each case, so that a connection verified in one case cannot serve
        // the next, which may have to fail.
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
            // The description must keep the scheme, host and start of the port, to tell which
            // server was not accepted.
            EXPECT_NE(f.description.find("https://127.0.0.1:"), std::string::npos) << f.description;
        }
    }
}

TEST(WinHttpTransport, HttpsThroughAProxyTunnel) {
    // "localhost", not the proxy's 127.0.0.1: see the Proxy test. (Wine's
    // WinHTTP neither sends proxy credentials with CONNECT nor stops at a 407
    // answer to it, so a proxy that asks for credentials is not shown here.)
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
    // Needs a transport of its own: the one above already holds a verified connection, which could
    // hide the effect of the other CA.
    const Failure f = failureOf([&] { makeDefaultTransport()->send(request, settings); });
    ASSERT_TRUE(f.thrown);
    EXPECT_EQ(f.number, errorNumber(Err::TlsFailure)) << f.description;
}

// Text that would change the shape of the request must be refused, not passed on. The number is
// TransportFailure for each case, so a caller can tell a malformed request from a network failure.
TEST(WinHttpTransport, BadRequestsAreRefusedBeforeSending) {
    struct Case {
        const char* what;
        std::string url, method, headerName, headerValue;
    };
    // Sent as they are, "A:B" with "c" would be read as header A with the value "B: c", the line
    // breaks would start a header of their own, and "GET /other" would put a second target into
    // the request line. Each row has one such fault; its other fields are valid.
    const Case cases[] = {
        {"empty URL", "", "POST", "A", "b"},
        {"not a URL", "rpcrouter", "POST", "A", "b"},
        {"another scheme", "ftp://127.0.0.1/x", "POST", "A", "b"},
        {"line break in a header value", origin("/info"), "POST", "A", "b\r\nX-Injected: 1"},
        {"colon in a header name", origin("/info"), "POST", "A:B", "c"},
        {"space in the method", origin("/info"), "GET /other", "A", "b"},
        {"line break in the URL", origin("/info\r\nX-Injected: 1"), "POST", "A", "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto transport = makeDefaultTransport();
        HttpRequest request;
        request.url = c.url;
        request.method = c.method;
        request.headers = {{c.headerName, c.headerValue}};
        const Failure f = failureOf([&] { transport->send(request, {}); });
        ASSERT_TRUE(f.thrown);
        EXPECT_EQ(f.number, errorNumber(Err::TransportFailure)) << f.description;
    }
}

TEST(WinHttpTransport, NoPasswordInAnyDescription) {
    const std::string closed = std::to_string(closedPort());
    // The prefix keeps the password apart from port numbers, which a description may well show.
    const std::string secret = "Sesame-" + std::to_string(closedPort());
    struct Case {
        const char* what;
        std::string url;
        TransportSettings settings;
    };
    // Four sets of settings put the password in different places: with the server's credentials,
    // with a proxy that is down, with a proxy that rejects it, and with a call that times out.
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
    // Copied from server, so the credentials stay and only the limit changes: 500 ms against a
    // stall of 3000 ms.
    TransportSettings timing = server;
    timing.timeoutMs = 500;
    // Each row fails at another stage, since each stage may build its description differently. The
    // two rows with empty settings carry the password in the URL alone, so a description that
    // quotes the URL unchanged would give it away.
    const Case cases[] = {
        {"refused, server credentials", "http://127.0.0.1:" + closed + "/x", server},
        {"refused, password in the URL", "http://alice:" + secret + "@127.0.0.1:" + closed + "/x", {}},
        {"bad scheme, password in the URL", "ftp://alice:" + secret + "@127.0.0.1/x", {}},
        {"proxy down, proxy credentials", origin("/info"), proxy},
        {"proxy refuses the credentials", "http://localhost:1/info", guarded},
        {"time-out, server credentials", origin("/stall?ms=3000"), timing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Failure f = failureOf([&] { post(c.url, "<x/>", c.settings); });
        ASSERT_TRUE(f.thrown);
        // The description is not printed on failure, unlike in the other tests, because it would
        // then contain the password.
        EXPECT_EQ(f.description.find(secret), std::string::npos) << "the password shows";
        // An empty description would pass the check above without proving anything.
        EXPECT_FALSE(f.description.empty());
    }
}

// HTTP clients commonly turn a POST into a GET on 301, 302 or 303. A SOAP call is nothing without
// its body, so method and body have to survive each of these codes.
TEST(WinHttpTransport, FollowsRedirectsKeepingMethodAndBody) {
    const std::string other = "http://127.0.0.1:" + need("TARVIK_HELPER_OTHER_PORT");
    const std::string user = need("TARVIK_HELPER_USER"), password = need("TARVIK_HELPER_PASSWORD");
    struct Case {
        const char* what;
        std::string path;
        bool withCredentials;
        std::string auth;  // what the final server saw
    };
    const Case cases[] = {
        {"301", "/redirect?code=301&to=/info", false, "none"},
        {"302", "/redirect?code=302&to=/info", false, "none"},
        {"303", "/redirect?code=303&to=/info", false, "none"},
        {"307", "/redirect?code=307&to=/info", false, "none"},
        {"308", "/redirect?code=308&to=/info", false, "none"},
        {"relative location", "/redirect?to=info", false, "none"},
        {"location with a URL in its query", "/redirect?to=/info%3Fnext%3Dhttp://elsewhere/", false, "none"},
        {"same origin keeps the credentials", "/redirect?to=/auth", true, "right"},
        {"another port gets no credentials", "/redirect?to=" + other + "/info", true, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TransportSettings settings;
        if (c.withCredentials) {
            settings.authUser = user;
            settings.authPassword = password;
        }
        const HttpResponse r = post(origin(c.path), "<body/>", settings);
        ASSERT_EQ(r.status, 200) << r.body;
        auto i = info(r.body);
        EXPECT_EQ(i["method"], "POST");
        // "<body/>" is seven bytes long; 0 would mean that the body was lost on the second
        // request.
        EXPECT_EQ(i["length"], "7");
        EXPECT_EQ(i["auth"], c.auth);
    }

    struct Refused {
        const char* what;
        std::string path;
    };
    // A change from http to https is not followed, and a chain without an end has to be cut off by
    // a limit. Both are thrown, so the caller never gets the redirect itself as a reply.
    const Refused refused[] = {
        {"from http to https", "/redirect?to=https://127.0.0.1:" + need("TARVIK_HELPER_TLS_PORT") + "/echo"},
        {"for ever", "/loop"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.what);
        const Failure f = failureOf([&] { post(origin(c.path), "<body/>"); });
        ASSERT_TRUE(f.thrown);
        EXPECT_EQ(f.number, errorNumber(Err::TransportFailure)) << f.description;
    }
}

// Against the platform simulator (run under with-sim.sh).
TEST(Simulator, FetchesTheServiceDescription) {
    const std::string wsdl = env("TARVIK_SIM_URL");
    // Stops the test at once, unlike need(), whose message names the other script.
    ASSERT_FALSE(wsdl.empty()) << "TARVIK_SIM_URL is not set: run under with-sim.sh";
    auto transport = makeDefaultTransport();
    HttpRequest request;
    request.method = "GET";
    request.url = wsdl;
    const HttpResponse first = transport->send(request, {});
    EXPECT_EQ(first.status, 200);
    // Looks for the bare element name, so the namespace prefix the simulator writes does not
    // matter.
    EXPECT_NE(first.body.find("definitions"), std::string::npos);
    EXPECT_NE(first.body.find("location="), std::string::npos) << first.body.substr(0, 400);
    // And again on the same transport.
    EXPECT_EQ(transport->send(request, {}).body, first.body);
}

// A whole SOAP session through our client over WinHTTP.
TEST(Simulator, SoapClientSessionOverWinHttp) {
    const std::string wsdl = env("TARVIK_SIM_URL");
    ASSERT_FALSE(wsdl.empty()) << "TARVIK_SIM_URL is not set: run under with-sim.sh";
    tarvik::SoapClientPtr client = tarvik::soap::makeClient();
    client->init(tarvik::fromUtf8(wsdl), u"", u"rpcrouter", u"");
    // The two properties are given as integers of different width, and both must be accepted;
    // 20000 fits into 16 bits, whose limit is 32767.
    client->setProperty(u"Timeout", tarvik::Value(int32_t{20000}));
    client->setProperty(u"ConnectTimeout", tarvik::Value(int16_t{20000}));

    // The simulator's published sample login.
    const tarvik::BStr company = u"A12345674";
    // Replies start with a two-digit code and '|': "00|" for success, "10|" for this wrong
    // password. A refusal is an ordinary result, so invoke returns it and does not throw.
    EXPECT_EQ(client->invoke(u"Authenticate", {u"ana", u"wrong", company}).substr(0, 3), u"10|");
    const tarvik::BStr login = client->invoke(u"Authenticate", {u"ana", u"ana-sim-1", company});
    ASSERT_EQ(login.substr(0, 3), u"00|") << tarvik::toUtf8(login);
    // The token is what follows the three characters of "00|"; the later calls pass it first.
    const tarvik::BStr token = login.substr(3);
    EXPECT_EQ(token.size(), 48u);

    // Text beyond ASCII and XML's own characters travel both ways unchanged.
    const tarvik::BStr text = u"Ña<ndú> & \"€\" 'x'";
    // The whole reply is compared, so text escaped twice or decoded with the wrong character set
    // would show.
    EXPECT_EQ(client->invoke(u"GenericWS", {token, company, u"ECHO", text, u"", u""}), u"00|" + text);
    EXPECT_EQ(client->invoke(u"GetEscala", {token, company, u"ESVLC26001"}).substr(0, 3), u"00|");
    // "0000" was never handed out as a token here, and the same call that just succeeded now gives
    // "11|".
    EXPECT_EQ(client->invoke(u"GetEscala", {u"0000", company, u"ESVLC26001"}).substr(0, 3), u"11|");
}
