// Connection settings end to end: HTTP basic authentication through the
// SOAP client's connector properties, and a forward proxy set with SetProxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <thread>

#include "fixture.hpp"
#include "soap/errors.hpp"

namespace e2e {
namespace {

using tarvik::soap::Err;
using tarvik::soap::errorNumber;

// Runs the real client against a simulator in the same process and judges each setting from both
// ends: the error or result the caller gets, and the number of calls the simulator counted.
// BasicAuth starts the simulator with a user and a password hash, while Proxy uses the fixture as
// it is and puts a small forwarding server, or a dead port, in between. Settings are changed on a
// client that already exists and must apply from its next call.
tarvik::sim::Config withBasicAuth() {
    tarvik::sim::Config c = tarvik::sim::sampleConfig();
    c.basicAuthUser = "pasarela";
    c.basicAuthPasswordSha256 = tarvik::sim::sha256Hex("clave-de-prueba");
    return c;
}

class BasicAuth : public SimFixture {
protected:
    BasicAuth() : SimFixture(withBasicAuth()) {}
};

TEST_F(BasicAuth, RequiredCredentialsThroughConnectorProperties) {
    auto ws = client();
    // One attempt per call, so that each refused login is exactly one request in the counts at the
    // end.
    ws->SetReintentos(1);
    tarvik::AutomationError e = errorOf([&] { ws->Authenticate(kAna, kAnaPass, kA); });
    EXPECT_EQ(e.number(), errorNumber(Err::HttpStatus)) << u8(e.description());
    EXPECT_NE(u8(e.description()).find("401"), std::string::npos) << u8(e.description());

    ws->GetSOAP()->setProperty(u"AuthUser", tarvik::Value(BStr(u"pasarela")));
    // The user is right and the password wrong, so the refusal comes from the password alone.
    ws->GetSOAP()->setProperty(u"AuthPassword", tarvik::Value(BStr(u"otra-clave")));
    e = errorOf([&] { ws->Authenticate(kAna, kAnaPass, kA); });
    EXPECT_EQ(e.number(), errorNumber(Err::HttpStatus));
    // Neither password shows in what the caller is told.
    EXPECT_EQ(u8(e.description()).find("otra-clave"), std::string::npos);
    EXPECT_EQ(u8(e.description()).find(u8(kAnaPass)), std::string::npos);

    ws->GetSOAP()->setProperty(u"AuthPassword", tarvik::Value(BStr(u"clave-de-prueba")));
    EXPECT_TRUE(ws->Authenticate(kAna, kAnaPass, kA));
    EXPECT_NO_THROW(ws->GetEscala(u"ESVLC26001"));
    // The two refused requests never reached the operation and are counted under a name of their
    // own, which leaves one Authenticate.
    EXPECT_EQ(sim.callCount("Authenticate"), 1);
    EXPECT_EQ(sim.callCount("(unauthorised)"), 2);
}

// A loopback HTTP forward proxy: takes requests in absolute form, forwards
// them to the origin and relays the answer. Counts what passed through it.
class ForwardProxy {
public:
    // The handlers are in place and the port is bound before the thread starts, so port is final
    // once the constructor returns.
    ForwardProxy() {
        auto relay = [this](const httplib::Request& req, httplib::Response& res) {
            const std::string prefix = "http://";
            if (req.target.compare(0, prefix.size(), prefix) != 0) {
                res.status = 400;
                res.set_content("not a proxy request\n", "text/plain");
                return;
            }
            ++forwarded;
            std::string rest = req.target.substr(prefix.size());
            std::string authority = rest.substr(0, rest.find('/'));
            std::string path = rest.substr(authority.size());
            auto colon = authority.rfind(':');
            httplib::Client origin(authority.substr(0, colon), std::stoi(authority.substr(colon + 1)));
            origin.set_read_timeout(30, 0);
            httplib::Headers h;
            // Only these two headers are carried over, with the content type passed separately; a
            // test that needs another header at the origin must add it here.
            for (const char* name : {"SOAPAction", "Authorization"})
                if (req.has_header(name)) h.emplace(name, req.get_header_value(name));
            auto r = req.method == "POST"
                         ? origin.Post(path.c_str(), h, req.body, req.get_header_value("Content-Type").c_str())
                         : origin.Get(path.c_str(), h);
            // No answer from the origin at all, as opposed to an error status, which is relayed as
            // it is.
            if (!r) {
                res.status = 502;
                return;
            }
            res.status = r->status;
            res.set_content(r->body, r->get_header_value("Content-Type").c_str());
        };
        server.Get(".*", relay);
        server.Post(".*", relay);
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~ForwardProxy() {
        // Stopping makes the listening call return, so the join can finish. A thread destroyed
        // while still joinable would end the program.
        server.stop();
        thread.join();
    }

    httplib::Server server;
    std::thread thread;
    int port = 0;
    // Raised on the server's threads and read by the test, hence atomic.
    std::atomic<int> forwarded{0};
};

// A loopback port that nothing listens on: bound, never listening, and held
// for the life of the program, so that no other socket can be given it
// meanwhile (a server of a test running beside this one, the local end of a
// connection).
int freePort() {
    static const int port = [] {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            return static_cast<int>(ntohs(a.sin_port));
        return 0;
    }();
    return port;
}

class Proxy : public SimFixture {};

TEST_F(Proxy, CallsGoThroughTheProxySet) {
    ForwardProxy proxy;
    ASSERT_GT(proxy.port, 0);
    auto ws = client();
    ws->SetProxy(u"127.0.0.1", tarvik::fromUtf8(std::to_string(proxy.port)));
    EXPECT_EQ(ws->GetSOAP()->getProperty(u"ProxyServer").toText(),
              tarvik::fromUtf8("127.0.0.1:" + std::to_string(proxy.port)));
    ASSERT_TRUE(ws->Authenticate(kAna, kAnaPass, kA));
    EXPECT_NE(ws->GetEscala(u"ESVLC26001").find(u"ESCALA"), BStr::npos);
    // The login and GetEscala, each passed on once; the simulator's count of 2 shows that neither
    // also went there directly.
    EXPECT_EQ(proxy.forwarded.load(), 2);
    EXPECT_EQ(sim.callCount(), 2);
}

TEST_F(Proxy, AProxyThatIsNotThereFailsEveryAttempt) {
    auto ws = client();
    ws->SetTimeout(10);  // bounds the test should the port be taken meanwhile
    ws->SetReintentos(2);
    ws->SetSleepReintentos(1);
    ws->SetProxy(u"127.0.0.1", tarvik::fromUtf8(std::to_string(freePort())));
    tarvik::AutomationError e = errorOf([&] { ws->Authenticate(kAna, kAnaPass, kA); });
    EXPECT_EQ(e.number(), errorNumber(Err::ProxyFailure)) << u8(e.description());
    // A dead proxy must not make the client fall back on a direct connection.
    EXPECT_EQ(sim.callCount(), 0);
    // Two attempts have one pause between them and none after the last: 1 second, recorded in
    // milliseconds.
    EXPECT_EQ(pauses->taken(), std::vector<int32_t>{1000});
    // Two empty texts mean no proxy: straight to the simulator again.
    ws->SetProxy(u"", u"");
    EXPECT_TRUE(ws->Authenticate(kAna, kAnaPass, kA));
}

TEST_F(Proxy, TimeOutsReachTheSoapClient) {
    auto ws = client();
    EXPECT_EQ(ws->GetSOAP()->getProperty(u"Timeout").toInt32(), 120000);
    EXPECT_EQ(ws->GetSOAP()->getProperty(u"ConnectTimeout").toInt32(), 120000);
    // Counted in 32 bits: a minute is a minute.
    for (int16_t s : {int16_t(1), int16_t(32), int16_t(33), int16_t(60)}) {
        // Both properties are in milliseconds. 32 seconds give 32000, which still fits in 16 bits,
        // but 33 give 33000, above the limit of 32767, so these two values stand on either side of
        // an overflow.
        ws->SetTimeout(s);
        EXPECT_EQ(ws->GetSOAP()->getProperty(u"Timeout").toInt32(), s * 1000);
        EXPECT_EQ(ws->GetSOAP()->getProperty(u"ConnectTimeout").toInt32(), s * 1000);
    }
    EXPECT_TRUE(ws->Authenticate(kAna, kAnaPass, kA));
}

}  // namespace
}  // namespace e2e
