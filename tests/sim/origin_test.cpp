// Who the simulator answers: requests by a Host name that is not its own get
// 421 (a page of a name that resolves to this machine reads nothing), and no
// change is taken from a page of another origin.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "sim/platform.hpp"
#include "sim/simulator.hpp"
#include "tests/sim/loopback.hpp"

using namespace tarvik::sim;

namespace {

// A login the sample configuration accepts, so an answer without "00|" does not come from a wrong
// password.
const std::string kLogin =
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
    "<m:Authenticate xmlns:m=\"urn:TarvikWS\"><user>ana</user><pass>ana-sim-1</pass><esnif>A12345674</esnif>"
    "</m:Authenticate></s:Body></s:Envelope>";

// Sends one request on a connection of its own and returns the whole answer
// (every request here closes its connection).
std::string exchange(int port, const std::string& request) {
    int fd = tarvik::sim::test::connectLoopback(port);
    // This text has no line break, so statusOf() hands it back whole and a failed comparison
    // prints it in place of a status line.
    if (fd < 0) return "(no connection)";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string in;
    char buf[8192];
    // One recv may return only part of the answer, so the loop appends until it gets 0, when the
    // server has closed, or -1 on an error. A connection kept open would leave it waiting here.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return in;
}

std::string statusOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Each entry in headers must end with its own CRLF, since the fixed headers follow directly.
// Content-Length is counted from body, so an empty body sends 0.
std::string request(const std::string& line, const std::string& headers, const std::string& body = "") {
    return line + " HTTP/1.1\r\n" + headers + "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Starts a simulator with one message, number 1001, waiting for B87654321. The tests use it both
// as the content a refused reader must not see and as what a refused reset must not remove.
struct Origins : testing::Test {
    Simulator sim{sampleConfig()};
    std::string port;
    void SetUp() override {
        sim.start();
        port = std::to_string(sim.port());
        Platform& p = sim.platform();
        // A good reply is "00|" and the token, so substr(3) leaves the token. The calls here go
        // straight to the platform, not over HTTP, and leave the simulator's callCount() at 0,
        // which NoChangeIsTakenFromAnotherOrigin relies on.
        std::string t = p.call("Authenticate", {"ana", "ana-sim-1", "A12345674"}).substr(3);
        ASSERT_EQ(p.call("SendMessage", {t, "A12345674", "SECRET-TYPE", "A12345674", "B87654321", "EDI",
                                         "SG9sYQ==", ""}),
                  "00|1001");
    }
};

// Runs each Host value through five reads and a login, then tries a reset with the refused ones.
// console.localhost passes because it lies under localhost, while xlocalhost only ends in the same
// letters and is refused.
TEST_F(Origins, AForeignHostNameReadsNothingAndChangesNothing) {
    struct Case {
        std::string host;  // the Host header's value; "-" for none at all
        const char* status;
    } cases[] = {
        {"127.0.0.1:" + port, "HTTP/1.1 200 OK"},
        {"127.0.0.1", "HTTP/1.1 200 OK"},
        {"127.8.9.10:" + port, "HTTP/1.1 200 OK"},
        {"localhost:" + port, "HTTP/1.1 200 OK"},
        {"LocalHost", "HTTP/1.1 200 OK"},
        {"console.localhost:" + port, "HTTP/1.1 200 OK"},
        {"[::1]:" + port, "HTTP/1.1 200 OK"},
        {"[0:0:0:0:0:0:0:1]", "HTTP/1.1 200 OK"},
        {"[::ffff:127.0.0.1]:" + port, "HTTP/1.1 200 OK"},
        {"-", "HTTP/1.1 200 OK"},  // HTTP/1.0 callers may leave it out; browsers never do
        {"attacker.example", "HTTP/1.1 421 Misdirected Request"},
        {"attacker.example:" + port, "HTTP/1.1 421 Misdirected Request"},
        {"127.0.0.1.attacker.example", "HTTP/1.1 421 Misdirected Request"},
        {"localhost.attacker.example:" + port, "HTTP/1.1 421 Misdirected Request"},
        {"xlocalhost", "HTTP/1.1 421 Misdirected Request"},
        {"128.0.0.1", "HTTP/1.1 421 Misdirected Request"},
        {"127.0.0.1.", "HTTP/1.1 421 Misdirected Request"},
        {"[::2]", "HTTP/1.1 421 Misdirected Request"},
        {"::1", "HTTP/1.1 421 Misdirected Request"},
        {"127.0.0.1:x", "HTTP/1.1 421 Misdirected Request"},
        {"127.0.0.1:", "HTTP/1.1 421 Misdirected Request"},
        {"", "HTTP/1.1 421 Misdirected Request"},
        {"127.0.0.1@attacker.example", "HTTP/1.1 421 Misdirected Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // "-" leaves the header out and is answered, while the empty host sends a Host line with
        // no value and is refused, so the two must stay distinct.
        const std::string host = c.host == "-" ? "" : "Host: " + c.host + "\r\n";
        const bool ours = std::string(c.status) == "HTTP/1.1 200 OK";
        struct Ask {
            std::string line, body;
            const char* shows;  // what the answer holds when it is given
        } asks[] = {
            {"GET /TarvikWS.wsdl", "", "/rpcrouter\""},
            {"GET /rpcrouter?wsdl", "", "/rpcrouter\""},
            {"GET /control/messages?company=B87654321", "", "SECRET-TYPE"},
            {"GET /control/message?company=B87654321&number=1001&download=1", "", "Hola"},
            {"GET /", "", "<script"},
            {"POST /rpcrouter", kLogin, "00|"},
        };
        for (const auto& a : asks) {
            SCOPED_TRACE(a.line);
            // Read anew for each ask, because the logins of accepted hosts raise the count.
            const int logins = sim.callCount("Authenticate");
            std::string answer = exchange(sim.port(), request(a.line, host, a.body));
            EXPECT_EQ(statusOf(answer), c.status);
            // Comparing with ours checks both ways: an accepted host must get the content and a
            // refused one must not.
            EXPECT_EQ(answer.find(a.shows) != std::string::npos, ours) << answer;
            if (!ours) {
                EXPECT_EQ(answer.find("attacker"), std::string::npos) << answer;
                EXPECT_EQ(sim.callCount("Authenticate"), logins);
            }
        }
        // Neither a change.
        const std::string reset = request("POST /control/reset?messages=1", host + "X-Tarvik-Control: 1\r\n");
        // Sent for refused hosts only: an accepted reset would empty the queue, and the later
        // cases still need message 1001 in it.
        if (!ours) {
            EXPECT_EQ(statusOf(exchange(sim.port(), reset)), c.status);
            EXPECT_EQ(sim.platform().queue("B87654321").size(), 1u);
        }
    }
    // The WSDL names the host it was asked by.
    std::string wsdl = exchange(sim.port(), request("GET /TarvikWS.wsdl", "Host: localhost:" + port + "\r\n"));
    EXPECT_NE(wsdl.find("location=\"http://localhost:" + port + "/rpcrouter\""), std::string::npos) << wsdl;
}

TEST(SimOrigins, TheOperatorMayAllowMoreNames) {
    Config c = sampleConfig();
    c.allowedHosts = {"Sim.Test", "[fd00::5]", "192.0.2.7"};
    Simulator sim(c);
    sim.start();
    struct Case {
        const char* host;
        const char* status;
    } cases[] = {
        {"sim.test:8080", "HTTP/1.1 200 OK"}, {"SIM.TEST", "HTTP/1.1 200 OK"},
        {"[fd00::5]:1", "HTTP/1.1 200 OK"},   {"[fd00:0::5]", "HTTP/1.1 200 OK"},
        {"192.0.2.7", "HTTP/1.1 200 OK"},     {"127.0.0.1", "HTTP/1.1 200 OK"},
        {"other.test", "HTTP/1.1 421 Misdirected Request"},
        {"www.sim.test", "HTTP/1.1 421 Misdirected Request"},
        {"192.0.2.8", "HTTP/1.1 421 Misdirected Request"},
    };
    for (const auto& k : cases) {
        std::string answer = exchange(sim.port(), request("GET /TarvikWS.wsdl", std::string("Host: ") + k.host + "\r\n"));
        EXPECT_EQ(statusOf(answer), k.status) << k.host;
    }
    std::string wsdl = exchange(sim.port(), request("GET /TarvikWS.wsdl", "Host: sim.test:8080\r\n"));
    EXPECT_NE(wsdl.find("location=\"http://sim.test:8080/rpcrouter\""), std::string::npos) << wsdl;

    // The address it listens on is its own name too.
    Simulator any(sampleConfig());
    any.start("0.0.0.0", 0);
    EXPECT_EQ(statusOf(exchange(any.port(), request("GET /TarvikWS.wsdl", "Host: 0.0.0.0\r\n"))), "HTTP/1.1 200 OK");
    EXPECT_EQ(statusOf(exchange(any.port(), request("GET /TarvikWS.wsdl", "Host: 10.1.2.3\r\n"))),
              "HTTP/1.1 421 Misdirected Request");

    // A bad entry fails in the constructor, before anything listens. "h:80" is among them because
    // an entry is a name without a port.
    for (const char* bad : {"", "a b", "x/y", "[::1", "[zz::1]", "h:80"}) {
        Config wrong = sampleConfig();
        wrong.allowedHosts = {bad};
        EXPECT_THROW(Simulator{wrong}, std::invalid_argument) << bad;
    }
}

// Two runs over one simulator, in an order that matters. The refused requests must leave the
// message, the counters and the fault list as they were; then the accepted ones add logins and
// faults, and the last of them resets everything.
TEST_F(Origins, NoChangeIsTakenFromAnotherOrigin) {
    const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
    const std::string self = "Origin: http://127.0.0.1:" + port + "\r\n";
    // Same scheme and address with only the port changed, for example 40000 to 39999. Port 1 goes
    // up to 2, since 0 is no usable port.
    const std::string other = "Origin: http://127.0.0.1:" + std::to_string(sim.port() == 1 ? 2 : sim.port() - 1) + "\r\n";
    const std::string control = "X-Tarvik-Control: 1\r\n";
    struct Case {
        const char* what;
        std::string line, headers, body;
        const char* status;
    } cases[] = {
        // What a form or a no-cors fetch of another page sends: no custom header.
        {"reset without the control header", "POST /control/reset?messages=1", host, "", "HTTP/1.1 403 Forbidden"},
        {"a form's reset", "POST /control/reset", host + other + "Content-Type: application/x-www-form-urlencoded\r\n",
         "messages=1", "HTTP/1.1 403 Forbidden"},
        {"a fault without the control header", "POST /control/fail?mode=drop&count=9", host, "",
         "HTTP/1.1 403 Forbidden"},
        // The header with a browser's word that the page is elsewhere.
        {"another origin", "POST /control/reset?messages=1", host + control + other, "", "HTTP/1.1 403 Forbidden"},
        {"an opaque origin", "POST /control/reset?messages=1", host + control + "Origin: null\r\n", "",
         "HTTP/1.1 403 Forbidden"},
        {"same site, another port", "POST /control/reset?messages=1", host + control + "Sec-Fetch-Site: same-site\r\n",
         "", "HTTP/1.1 403 Forbidden"},
        {"cross-site", "POST /control/fail?mode=drop", host + control + "Sec-Fetch-Site: cross-site\r\n", "",
         "HTTP/1.1 403 Forbidden"},
        {"the origin of another scheme", "POST /control/fail?mode=drop",
         host + control + "Origin: https://127.0.0.1:" + port + "\r\n", "", "HTTP/1.1 403 Forbidden"},
        // A login from another page would make a session (and count a call).
        {"a login from another origin", "POST /rpcrouter", host + other + "Content-Type: text/plain\r\n", kLogin,
         "HTTP/1.1 403 Forbidden"},
        {"a login from another site", "POST /rpcrouter", host + "Sec-Fetch-Site: cross-site\r\n", kLogin,
         "HTTP/1.1 403 Forbidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer = exchange(sim.port(), request(c.line, c.headers, c.body));
        EXPECT_EQ(statusOf(answer), c.status) << answer;
        // Checked after each case, so a request that is refused in its status line but still takes
        // effect is caught under its own trace.
        EXPECT_EQ(sim.platform().queue("B87654321").size(), 1u);
        EXPECT_EQ(sim.callCount(), 0);
        std::string faults = exchange(sim.port(), request("GET /control/faults", host));
        EXPECT_NE(faults.find("{\"faults\": []}"), std::string::npos) << faults;
    }
    // The console's own requests, and those of tools that send the header.
    struct Good {
        // The two calls to /rpcrouter pass without the control header, one with no Origin and one
        // with its own. The last entry has LOCALHOST in Origin and localhost in Host, so the two
        // must be compared without regard to case.
        const char* what;
        std::string line, headers, body;
    } good[] = {
        {"a SOAP client", "POST /rpcrouter", host + "Content-Type: text/xml\r\n", kLogin},
        {"a SOAP call from a page of its own origin", "POST /rpcrouter", host + self, kLogin},
        {"a tool's fault", "POST /control/fail?mode=drop&operation=GetEscala", host + control, ""},
        {"the console's fault", "POST /control/fail?mode=drop&operation=GetEscala",
         host + control + self + "Sec-Fetch-Site: same-origin\r\n", ""},
        {"the console's reset", "POST /control/reset?messages=1",
         "Host: localhost:" + port + "\r\n" + control + "Origin: http://LOCALHOST:" + port + "\r\n" +
             "Sec-Fetch-Site: same-origin\r\n", ""},
    };
    for (const auto& g : good) {
        std::string answer = exchange(sim.port(), request(g.line, g.headers, g.body));
        EXPECT_EQ(statusOf(answer), "HTTP/1.1 200 OK") << g.what << ": " << answer;
        EXPECT_EQ(answer.find("Fault"), std::string::npos) << g.what << ": " << answer;
        // Runs after the fourth request, before the reset in the fifth wipes what it looks at. By
        // then two logins were counted and two faults queued, each with count 1 because the
        // requests gave none. They name GetEscala, which is not called here, so neither is used
        // up. Reordering good would break this index.
        if (&g == &good[3]) {
            EXPECT_EQ(sim.callCount("Authenticate"), 2);
            std::string faults = exchange(sim.port(), request("GET /control/faults", host));
            const std::string drop = "{\"mode\": \"drop\", \"count\": 1, \"ms\": 0, \"status\": \"\", \"operation\": \"GetEscala\"}";
            EXPECT_NE(faults.find("[" + drop + ", " + drop + "]"), std::string::npos) << faults;
        }
    }
    // The reset went through: queues, faults and counters emptied.
    EXPECT_TRUE(sim.platform().queue("B87654321").empty());
    EXPECT_EQ(sim.callCount(), 0);
}

}  // namespace
