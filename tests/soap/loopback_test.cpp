// The client and its libcurl transport against servers in this process, on
// loopback ports: keep-alive, time-outs, refused and reset connections, HTTP
// errors, basic authentication, a forward proxy and HTTPS with a test CA.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "fixtures.hpp"
#include "soap/client.hpp"

namespace tarvik::soap {
namespace {

using namespace std::chrono_literals;
using test::describe;
using test::errorOf;

std::string rpcReply(const std::string& text) {
    return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><m:R xmlns:m=\"urn:tarvik\">"
           "<return>" + text + "</return></m:R></s:Body></s:Envelope>";
}

const char* kFault = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
                     "<faultcode>s:Server</faultcode><faultstring>Base de datos caida</faultstring></s:Fault></s:Body></s:Envelope>";

// Runs an httplib server on a loopback port until destroyed.
class Running {
public:
    explicit Running(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
        // Bounds how long stopping waits for a client that keeps its connection.
        server_->set_keep_alive_timeout(1);
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(2ms);
    }
    ~Running() {
        server_->stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::string url(const std::string& scheme, const std::string& path) const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

// The service: GET /wsdl gives the description (address /soap on the same
// server), POST /soap answers "00|" + the last argument's text; /fault and
// /error answer HTTP 500 with and without a fault; /auth wants basic
// authentication.
struct Service {
    std::mutex m;
    std::set<int> clientPorts;  // one per connection
    int posts = 0;
    std::string lastAuthorization;

    void install(httplib::Server& s, const std::string& scheme, std::function<int()> port) {
        s.Get("/wsdl", [=](const httplib::Request&, httplib::Response& res) {
            res.set_content(test::rpcEncodedWsdl(scheme + "://127.0.0.1:" + std::to_string(port()) + "/soap"), "text/xml");
        });
        auto note = [this](const httplib::Request& req) {
            std::lock_guard<std::mutex> l(m);
            clientPorts.insert(req.remote_port);
            ++posts;
            lastAuthorization = req.get_header_value("Authorization");
        };
        s.Get("/count", [=](const httplib::Request& req, httplib::Response& res) {
            note(req);
            res.set_content("", "text/plain");
        });
        s.Post("/soap", [=](const httplib::Request& req, httplib::Response& res) {
            note(req);
            const size_t end = req.body.rfind("</trkId>");
            const size_t start = req.body.rfind('>', end) + 1;
            res.set_content(rpcReply("00|" + req.body.substr(start, end - start)), "text/xml; charset=utf-8");
        });
        s.Post("/fault", [=](const httplib::Request& req, httplib::Response& res) {
            note(req);
            res.status = 500;
            res.set_content(kFault, "text/xml");
        });
        s.Post("/error", [=](const httplib::Request& req, httplib::Response& res) {
            note(req);
            res.status = 500;
            res.set_content("<html><body>Internal Server Error</body></html>", "text/html");
        });
        s.Post("/auth", [=](const httplib::Request& req, httplib::Response& res) {
            note(req);
            // "au:p@ss w0rd" in Base64.
            if (req.get_header_value("Authorization") != "Basic YXU6cEBzcyB3MHJk") {
                res.status = 401;
                res.set_header("WWW-Authenticate", "Basic realm=\"tarvik\"");
                return;
            }
            res.set_content(rpcReply("00|authorised"), "text/xml");
        });
    }
};

struct Loopback : ::testing::Test {
    Service service;
    std::unique_ptr<Running> http;
    std::shared_ptr<SoapClient> holder = makeClient();
    Client& client = *static_cast<Client*>(holder.get());

    void SetUp() override {
        auto s = std::make_unique<httplib::Server>();
        service.install(*s, "http", [this] { return http->port(); });
        http = std::make_unique<Running>(std::move(s));
        client.init(fromUtf8(http->url("http", "/wsdl")), u"", u"rpcrouter", u"");
    }
    BStr call(const BStr& arg = u"x") { return client.invoke(u"GetMessage", {u"t", u"e", arg}); }
    void endpoint(const std::string& url) { client.setProperty(u"EndPointURL", Value(fromUtf8(url))); }
    // Ends the client, and with it its open connections, before a server
    // local to the test stops.
    void closeClient() { holder.reset(); }
};

TEST_F(Loopback, OneConnectionServesAllCalls) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(call(fromUtf8(std::to_string(i))), fromUtf8("00|" + std::to_string(i)));
    std::lock_guard<std::mutex> l(service.m);
    EXPECT_EQ(service.posts, 4);
    EXPECT_EQ(service.clientPorts.size(), 1u);
}

TEST_F(Loopback, TextsRoundTripThroughTheService) {
    const BStr text = u"línea 1\r\nlínea 2 & <tag> €";
    // The service echoes the escaped text as it received it, so what comes
    // back is what the service read.
    EXPECT_EQ(call(text), u"00|" + text);
}

// A listening socket on a free loopback port.
int listenOnLoopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A listening socket: accepts nothing (so connections hang) or, with a
// behaviour, accepts one connection and acts on it.
class RawServer {
public:
    explicit RawServer(std::function<void(int fd)> behaviour = {}) {
        fd_ = listenOnLoopback(port_);
        if (behaviour) {
            thread_ = std::thread([this, behaviour] {
                timeval tv{5, 0};
                ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                char buf[4096];
                std::string got;
                while (got.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    got.append(buf, static_cast<size_t>(n));
                }
                behaviour(c);
                ::close(c);
            });
        }
    }
    ~RawServer() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/soap"; }

private:
    int fd_ = -1, port_ = 0;
    std::thread thread_;
};

TEST_F(Loopback, TransportFailuresSayWhichAndWhere) {
    struct Case {
        const char* what;
        std::function<void(int)> behaviour;  // null: never answer
        Err err;
    };
    const Case cases[] = {
        {"stalls", nullptr, Err::Timeout},
        {"closes at once", [](int) {}, Err::ConnectionReset},
        {"closes mid-reply",
         [](int fd) {
             const char part[] = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 500\r\n\r\n<s:Envelope";
             ::send(fd, part, sizeof part - 1, MSG_NOSIGNAL);
         },
         Err::ConnectionReset},
    };
    client.setProperty(u"Timeout", Value(int32_t{400}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawServer raw(c.behaviour);
        endpoint(raw.url());
        AutomationError e = errorOf([&] { call(); });
        EXPECT_EQ(e.number(), errorNumber(c.err)) << describe(e);
        EXPECT_NE(describe(e).find(raw.url()), std::string::npos) << describe(e);
    }
}

TEST_F(Loopback, RefusedOnAClosedPort) {
    std::string url;
    { RawServer closed; url = closed.url(); }
    endpoint(url);
    AutomationError e = errorOf([&] { call(); });
    EXPECT_EQ(e.number(), errorNumber(Err::ConnectionRefused)) << describe(e);
    EXPECT_NE(describe(e).find(url), std::string::npos);
}

TEST_F(Loopback, HttpErrors) {
    endpoint(http->url("http", "/fault"));
    AutomationError fault = errorOf([&] { call(); });
    EXPECT_EQ(fault.number(), errorNumber(Err::SoapFault));
    EXPECT_NE(describe(fault).find("Base de datos caida"), std::string::npos);
    endpoint(http->url("http", "/error"));
    AutomationError status = errorOf([&] { call(); });
    EXPECT_EQ(status.number(), errorNumber(Err::HttpStatus));
    EXPECT_NE(describe(status).find("HTTP 500"), std::string::npos);
    EXPECT_NE(describe(status).find(http->url("http", "/error")), std::string::npos);
}

TEST_F(Loopback, BasicAuthentication) {
    std::string traced;
    client.setTrace([&](TraceKind, std::string_view t) { traced += t; }, {});
    endpoint(http->url("http", "/auth"));
    AutomationError none = errorOf([&] { call(); });
    EXPECT_EQ(none.number(), errorNumber(Err::HttpStatus));
    EXPECT_NE(describe(none).find("401"), std::string::npos);

    client.setProperty(u"AuthUser", Value(BStr(u"au")));
    client.setProperty(u"AuthPassword", Value(BStr(u"wrong")));
    EXPECT_EQ(errorOf([&] { call(); }).number(), errorNumber(Err::HttpStatus));

    client.setProperty(u"AuthPassword", Value(BStr(u"p@ss w0rd")));
    EXPECT_EQ(call(), u"00|authorised");
    EXPECT_EQ(traced.find("Authorization"), std::string::npos);
    EXPECT_EQ(traced.find("p@ss w0rd"), std::string::npos);
    EXPECT_EQ(traced.find("YXU6cEBzcyB3MHJk"), std::string::npos);
    // The URL may carry no credentials of its own into descriptions.
    endpoint("http://au:p%40ss@127.0.0.1:" + std::to_string(http->port()) + "/error");
    AutomationError e = errorOf([&] { call(); });
    EXPECT_EQ(describe(e).find("p%40ss"), std::string::npos) << describe(e);
}

// A plain HTTP forward proxy that wants "pu:pp" and forwards to the target.
struct Proxy {
    std::atomic<int> forwarded{0};
    std::unique_ptr<Running> running;
    Proxy() {
        auto s = std::make_unique<httplib::Server>();
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            if (req.get_header_value("Proxy-Authorization") != "Basic cHU6cHA=") {
                res.status = 407;
                res.set_header("Proxy-Authenticate", "Basic realm=\"proxy\"");
                return;
            }
            // The target comes in absolute form: http://host:port/path.
            const std::string& target = req.target;
            const size_t hostStart = target.find("://") + 3, pathStart = target.find('/', hostStart);
            const std::string hostPort = target.substr(hostStart, pathStart - hostStart);
            const size_t colon = hostPort.rfind(':');
            httplib::Client up(hostPort.substr(0, colon), std::stoi(hostPort.substr(colon + 1)));
            httplib::Headers h;
            for (const auto& [k, v] : req.headers)
                if (k == "SOAPAction" || k == "Authorization") h.emplace(k, v);
            auto r = req.method == "GET" ? up.Get(target.substr(pathStart), h)
                                         : up.Post(target.substr(pathStart), h, req.body, req.get_header_value("Content-Type"));
            if (!r) {
                res.status = 502;
                return;
            }
            ++forwarded;
            res.status = r->status;
            res.set_content(r->body, r->get_header_value("Content-Type"));
        };
        s->Get(".*", handler);
        s->Post(".*", handler);
        running = std::make_unique<Running>(std::move(s));
    }
    BStr address() const { return fromUtf8("127.0.0.1:" + std::to_string(running->port())); }
};

TEST_F(Loopback, ForwardProxyWithItsOwnCredentials) {
    Proxy proxy;
    std::string traced;
    client.setTrace([&](TraceKind, std::string_view t) { traced += t; }, {});
    client.setProperty(u"ProxyServer", Value(proxy.address()));
    AutomationError refused = errorOf([&] { call(); });
    EXPECT_EQ(refused.number(), errorNumber(Err::ProxyFailure)) << describe(refused);
    EXPECT_EQ(proxy.forwarded, 0);

    client.setProperty(u"ProxyUser", Value(BStr(u"pu")));
    client.setProperty(u"ProxyPassword", Value(BStr(u"pp")));
    EXPECT_EQ(call(u"via"), u"00|via");
    // The description is fetched through the proxy as well.
    client.init(fromUtf8(http->url("http", "/wsdl")), u"", u"rpcrouter", u"");
    EXPECT_EQ(proxy.forwarded, 2);
    EXPECT_EQ(traced.find("Proxy-Authorization"), std::string::npos);

    // ":" means no proxy.
    client.setProperty(u"ProxyServer", Value(BStr(u":")));
    EXPECT_EQ(call(u"direct"), u"00|direct");
    EXPECT_EQ(proxy.forwarded, 2);
    closeClient();
}

TEST_F(Loopback, ProxyRefusingATunnel) {
    // Without credentials the proxy answers the CONNECT for an https address
    // with 407.
    Proxy proxy;
    client.setProperty(u"ProxyServer", Value(proxy.address()));
    endpoint("https://127.0.0.1:9/soap");
    AutomationError e = errorOf([&] { call(); });
    EXPECT_EQ(e.number(), errorNumber(Err::ProxyFailure)) << describe(e);
    EXPECT_NE(describe(e).find("(HTTP 4"), std::string::npos) << describe(e);
    closeClient();
}

TEST_F(Loopback, UnreachableProxy) {
    std::string closedPort;
    { RawServer closed; closedPort = closed.url().substr(17, closed.url().find('/', 17) - 17); }
    client.setProperty(u"ProxyServer", Value(fromUtf8("127.0.0.1:" + closedPort)));
    EXPECT_EQ(errorOf([&] { call(); }).number(), errorNumber(Err::ProxyFailure));
}

// HTTPS -----------------------------------------------------------------

struct Pki {
    std::filesystem::path dir;
    bool ok = false;
    std::string ca, cert, key, otherCert, otherKey;

    Pki() {
        dir = std::filesystem::temp_directory_path() / ("tarvik-soap-pki-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const std::string d = dir.string();
        auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        std::ofstream(dir / "good.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                           "extendedKeyUsage=serverAuth\n";
        std::ofstream(dir / "other.ext") << "subjectAltName=DNS:other.example\nbasicConstraints=CA:FALSE\n"
                                            "extendedKeyUsage=serverAuth\n";
        ok = run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
                 "/ca.pem -days 2 -subj /CN=Tarvik-Test-CA -addext basicConstraints=critical,CA:TRUE"
                 " -addext keyUsage=critical,keyCertSign,cRLSign");
        for (const char* name : {"good", "other"}) {
            const std::string n = d + "/" + name;
            ok = ok && run("openssl req" + ec + " -keyout " + n + ".key -out " + n + ".csr -subj /CN=" + name) &&
                 run("openssl x509 -req -in " + n + ".csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
                     n + ".pem -days 2 -extfile " + n + ".ext");
        }
        ca = d + "/ca.pem";
        cert = d + "/good.pem";
        key = d + "/good.key";
        otherCert = d + "/other.pem";
        otherKey = d + "/other.key";
    }
    ~Pki() { std::filesystem::remove_all(dir); }
};

struct Https : Loopback {
    static inline std::unique_ptr<Pki> pki;
    static void SetUpTestSuite() { pki = std::make_unique<Pki>(); }
    static void TearDownTestSuite() { pki.reset(); }

    std::unique_ptr<Running> tls(const std::string& cert, const std::string& key) {
        auto s = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        EXPECT_TRUE(s->is_valid());
        auto port = std::make_shared<int>(0);
        service.install(*s, "https", [port] { return *port; });
        auto r = std::make_unique<Running>(std::move(s));
        *port = r->port();
        return r;
    }
};

TEST_F(Https, TrustedThroughTheCaFileOnly) {
    ASSERT_TRUE(pki->ok) << "openssl could not make the test certificates";
    auto server = tls(pki->cert, pki->key);
    const BStr wsdl = fromUtf8(server->url("https", "/wsdl"));

    // Not in the system's store: refused, for the description and for calls.
    AutomationError untrusted = errorOf([&] { client.init(wsdl, u"", u"rpcrouter", u""); });
    EXPECT_EQ(untrusted.number(), errorNumber(Err::TlsFailure)) << describe(untrusted);
    EXPECT_NE(describe(untrusted).find(server->url("https", "/wsdl")), std::string::npos);

    client.setProperty(u"CAFile", Value(fromUtf8(pki->ca)));
    client.init(wsdl, u"", u"rpcrouter", u"");
    EXPECT_EQ(call(u"tls"), u"00|tls");
    EXPECT_EQ(call(u"again"), u"00|again");
    // localhost is in the certificate too.
    endpoint("https://localhost:" + std::to_string(server->port()) + "/soap");
    EXPECT_EQ(call(u"named"), u"00|named");

    client.setProperty(u"CAFile", Value(BStr()));
    EXPECT_EQ(errorOf([&] { call(); }).number(), errorNumber(Err::TlsFailure));
    closeClient();
}

TEST_F(Https, CertificateForAnotherHostIsRefused) {
    ASSERT_TRUE(pki->ok) << "openssl could not make the test certificates";
    auto server = tls(pki->otherCert, pki->otherKey);
    client.setProperty(u"CAFile", Value(fromUtf8(pki->ca)));
    endpoint(server->url("https", "/soap"));
    AutomationError e = errorOf([&] { call(); });
    EXPECT_EQ(e.number(), errorNumber(Err::TlsFailure)) << describe(e);
}

TEST_F(Https, UnreadableCaFile) {
    client.setProperty(u"CAFile", Value(BStr(u"/nonexistent/ca.pem")));
    endpoint("https://127.0.0.1:9/soap");
    AutomationError e = errorOf([&] { call(); });
    EXPECT_EQ(e.number(), errorNumber(Err::TlsFailure));
    EXPECT_NE(describe(e).find("/nonexistent/ca.pem"), std::string::npos);
}

TEST_F(Loopback, RedirectToAnotherSchemeIsNotFollowed) {
    // An https description that redirects to http would downgrade the
    // connection; the same-scheme rule refuses it. Here: http to https.
    auto s = std::make_unique<httplib::Server>();
    s->Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("https://127.0.0.1:9/x.wsdl"); });
    s->Get("/samescheme", [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(http->url("http", "/wsdl")); });
    Running r(std::move(s));
    AutomationError e = errorOf([&] { client.init(fromUtf8(r.url("http", "/moved")), u"", u"rpcrouter", u""); });
    EXPECT_EQ(e.number(), errorNumber(Err::TransportFailure)) << describe(e);
    EXPECT_NO_THROW(client.init(fromUtf8(r.url("http", "/samescheme")), u"", u"rpcrouter", u""));
    closeClient();
}

// Answers the first request on each connection and keeps the connection
// open; the next request on it is read and the connection closed without a
// reply, as a server does that dies or drops a kept-alive socket mid-call.
class ClosesKeptAliveConnections {
public:
    ClosesKeptAliveConnections() {
        fd_ = listenOnLoopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~ClosesKeptAliveConnections() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/soap"; }
    int requests() const { return requests_; }

private:
    // Reads one request (head and Content-Length body); empty when the peer
    // closed or went quiet.
    static std::string readRequest(int c) {
        std::string got;
        char buf[4096];
        size_t head = std::string::npos, need = 0;
        for (;;) {
            if (head == std::string::npos && (head = got.find("\r\n\r\n")) != std::string::npos) {
                head += 4;
                const size_t cl = got.find("Content-Length:");
                need = head + (cl < head ? std::stoul(got.substr(cl + 15)) : 0);
            }
            if (head != std::string::npos && got.size() >= need) return got;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return {};
            got.append(buf, static_cast<size_t>(n));
        }
    }

    void serve() {
        timeval tv{5, 0};
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            for (int onThisConnection = 0;; ++onThisConnection) {
                const std::string req = readRequest(c);
                if (req.empty()) break;
                ++requests_;
                if (onThisConnection > 0) break;  // read, never answered
                const size_t end = req.rfind("</trkId>");
                const size_t start = req.rfind('>', end) + 1;
                const std::string body = rpcReply("00|" + req.substr(start, end - start));
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body;
                ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }

    int fd_ = -1, port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

TEST_F(Loopback, ACallOnAKeptAliveConnectionThatClosesIsNotSentAgain) {
    // The transport must not resend a SOAP call by itself: the server may have
    // acted on it. The caller sees the failure and decides.
    ClosesKeptAliveConnections server;
    endpoint(server.url());
    EXPECT_EQ(call(u"one"), u"00|one");
    AutomationError e = errorOf([&] { call(u"two"); });
    EXPECT_EQ(e.number(), errorNumber(Err::ConnectionReset)) << describe(e);
    EXPECT_NE(describe(e).find(server.url()), std::string::npos) << describe(e);
    EXPECT_EQ(server.requests(), 2);
    // The next call goes out on a fresh connection.
    EXPECT_EQ(call(u"three"), u"00|three");
    EXPECT_EQ(server.requests(), 3);
    closeClient();
}

TEST_F(Loopback, PostRedirectKeepsMethodAndBody) {
    // Following a redirect sends the body again, to the new address: that is
    // a resend the server asked for.
    auto s = std::make_unique<httplib::Server>();
    s->Post("/moved", [this](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", http->url("http", "/soap"));
    });
    Running r(std::move(s));
    endpoint(r.url("http", "/moved"));
    EXPECT_EQ(call(u"redirected"), u"00|redirected");
    std::lock_guard<std::mutex> l(service.m);
    EXPECT_EQ(service.posts, 1);
}

}  // namespace
}  // namespace tarvik::soap
