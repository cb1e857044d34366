// tarvikws::Client through whole sessions against the simulator, and each
// error a caller can meet through it, by name.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tarvikws/client.hpp>

#include "sim/platform.hpp"
#include "sim/simulator.hpp"

namespace {

using namespace std::chrono_literals;
using tarvikws::Client;
using tarvikws::DateTime;
using tarvikws::Error;

// The id ana logs in with, so it comes back as the last piece of each entry and as the sender in
// bruno's pending list. kB is the receiver of the messages and the id bruno logs in with.
constexpr const char* kA = "A12345674";
constexpr const char* kB = "B87654321";

// GoogleTest builds a new fixture for each test, so each has its own simulator: messages sent,
// faults injected and calls counted in one test are not seen by the next.
class Facade : public testing::Test {
protected:
    // The simulator is started here because client() fetches the service description from it at
    // once.
    Facade() : sim(tarvik::sim::sampleConfig()) { sim.start(); }

    Client client() {
        Client c;
        c.init(sim.wsdlUrl());
        return c;
    }
    // A refused login is recorded by EXPECT_TRUE but does not stop the test: ASSERT_TRUE needs a
    // function returning void, and this one returns the client.
    Client loggedIn(const char* user, const char* password, const char* esnif) {
        Client c = client();
        EXPECT_TRUE(c.login(user, password, esnif));
        return c;
    }

    // Clients are locals of the test bodies, so they are gone before the fixture destroys the
    // simulator they talk to.
    tarvik::sim::Simulator sim;
};

// A fault for the next call of operation.
tarvik::sim::Fault faultFor(const char* operation, tarvik::sim::FaultMode mode, std::string status = "",
                            int stallMs = 0) {
    // Only builds the fault; it takes effect once passed to sim.injectFault. The callers give
    // status, the reply text, with FaultMode::Status, and stallMs with FaultMode::Stall.
    tarvik::sim::Fault f;
    f.mode = mode;
    f.operation = operation;
    f.status = std::move(status);
    f.stallMs = stallMs;
    return f;
}

// The Error a call throws; a test failure when it throws none.
Error errorOf(const std::function<void()>& f) {
    // Another type of exception is not caught here and reaches GoogleTest, which fails the test.
    try {
        f();
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "expected a tarvikws::Error";
    // A placeholder, so that the caller's expectations on name and number still run and fail
    // beside the failure recorded above.
    return Error("none", 0, "", "");
}

// A local time with no time zone attached. Nothing here limits the year, so at(99, ...) and
// at(10000, ...) are ordinary time points and their refusal in DateTexts comes from dateText
// itself.
DateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return std::chrono::local_days{std::chrono::year(y) / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(s);
}

TEST_F(Facade, WholeSession) {
    Client ana = client();
    // The defaults: 10 attempts with 3 seconds between them. Tests that provoke failures lower
    // both, or a failure would take many attempts and pauses to become final.
    EXPECT_EQ(ana.retries(), 10);
    EXPECT_EQ(ana.retryPause(), 3s);
    EXPECT_EQ(ana.token(), "");
    ASSERT_TRUE(ana.login("ana", "ana-sim-1", kA));
    EXPECT_EQ(ana.token().size(), 48u);

    // Every byte value, and a body in a string; both come back byte for byte.
    std::vector<std::byte> every;
    // The counter is an int because a byte would wrap from 255 to 0 and never end the loop. The
    // zero byte is among the values, so a body cut at a terminator would show.
    for (int b = 0; b < 256; ++b) every.push_back(static_cast<std::byte>(b));
    const std::string since = tarvikws::dateText(at(2000, 1, 1, 0, 0, 0));
    const int32_t n1 = ana.send(kB, "IFTMIN", every, "BIN");
    // The bytes ED and 80 do not form valid UTF-8 here, and XML parsing would turn a bare CR LF
    // into LF. A body is bytes, not text, so it must pass through neither check nor conversion.
    const int32_t n2 = ana.send(kB, "AVISO", std::string_view("L\xEDnea\r\n\x80"), "TXT");
    // An empty body is still a message: it gets a number and an entry of its own, and fetching it
    // gives an empty string.
    const int32_t n3 = ana.send(kB, "VACIO", std::string_view(), "XML");
    EXPECT_GT(n2, n1);
    EXPECT_GT(n3, n2);

    Client bruno = loggedIn("bruno", "bruno-sim-2", kB);
    const tarvikws::PendingList list = bruno.pending(since);
    // An ASSERT, since the loop below indexes three messages and a shorter list would be read past
    // its end.
    ASSERT_EQ(list.messages.size(), 3u);
    const struct {
        int32_t number;
        const char *type, *format;
    } expected[] = {{n1, "IFTMIN", "BIN"}, {n2, "AVISO", "TXT"}, {n3, "VACIO", "XML"}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const tarvikws::PendingMessage& m = list.messages[i];
        // The tracking id is the message number with _1 added. If n1 were 7, the id would be 7_1
        // and the whole entry 7_1.IFTMIN.BIN.A12345674.
        const std::string id = std::to_string(expected[i].number) + "_1";
        EXPECT_EQ(m.entry, id + "." + expected[i].type + "." + expected[i].format + "." + kA);
        EXPECT_EQ(m.trackingId, id);
        EXPECT_EQ(m.type, expected[i].type);
        EXPECT_EQ(m.format, expected[i].format);
        EXPECT_EQ(m.sender, kA);
    }
    // The last synchronisation: the platform's text, and the same as a date.
    ASSERT_EQ(list.lastSyncText.size(), 14u) << list.lastSyncText;
    EXPECT_EQ(tarvikws::dateText(list.lastSync), list.lastSyncText);
    // Comparing as strings gives the order in time, because both are 14 digits with the year first
    // and the seconds last.
    EXPECT_GE(list.lastSyncText, since);

    const std::string body = bruno.message(list.messages[0].trackingId);
    // The size must hold before memcmp reads 256 bytes of the body.
    ASSERT_EQ(body.size(), 256u);
    EXPECT_EQ(std::memcmp(body.data(), every.data(), 256), 0);
    // Fetches by the bare number, where message() takes the tracking id.
    EXPECT_EQ(bruno.messageByNumber(n2), "L\xEDnea\r\n\x80");
    EXPECT_EQ(bruno.message(list.messages[2].trackingId), "");
    // From 30 December 1899: what is not fetched yet.
    const tarvikws::PendingList rest = bruno.pending(at(1899, 12, 30, 0, 0, 0));
    // So early a date excludes nothing, so the empty list shows that fetching, by tracking id or
    // by number, takes a message off the pending list.
    EXPECT_TRUE(rest.messages.empty());

    // The documents and the generic call, UTF-8 out.
    EXPECT_EQ(bruno.portCall("ESVLC26002").substr(0, 30), "ESCALA ESVLC26002\nBuque: NI\xC3\x91" "A");
    // Lengths count bytes: the accented letter takes two, so 28 characters are 29 bytes. The
    // literal in the check above is split before its A because A is a hex digit and would join the
    // escape; N is not, so this one needs no split.
    EXPECT_EQ(bruno.importManifest("ESVLC26001").substr(0, 29), "MANIFIESTO DE IMPORTACI\xC3\x93N ES");
    EXPECT_EQ(bruno.deliveryOrder("A", kB, "2026000456", "").substr(0, 19), "ADMITASE 2026000456");
    EXPECT_EQ(bruno.generic("ECHO", "a;b \xE2\x82\xAC"), "a;b \xE2\x82\xAC");
    EXPECT_EQ(bruno.generic("TARIFAS").substr(0, 15), "CONCEPTO;IMPORT");

    // Settings reach the engine and its SOAP client.
    bruno.setTimeout(60s);
    // One setter changes both properties, which hold milliseconds as text: 60s reads back as
    // 60000.
    EXPECT_EQ(bruno.property("Timeout"), "60000");
    EXPECT_EQ(bruno.property("ConnectTimeout"), "60000");
    bruno.setConnectTimeout(2500ms);
    // Also shows that property names are matched without regard to case.
    EXPECT_EQ(bruno.property("connecttimeout"), "2500");
    bruno.setRetries(4);
    bruno.setRetryPause(0s);
    EXPECT_EQ(bruno.retries(), 4);
    EXPECT_EQ(bruno.retryPause(), 0s);
    bruno.setProperty("AuthPassword", "secret");
    EXPECT_EQ(bruno.property("AuthPassword"), "");  // passwords read back empty
    bruno.setProxy("", "");
    // The property joins host and port with a colon, so two empty parts leave the colon alone.
    EXPECT_EQ(bruno.property("ProxyServer"), ":");
}

TEST_F(Facade, PendingEntriesAsThePlatformWritesThem) {
    // The platform's reply is taken as it comes: odd entries keep every
    // character, and a missing piece is empty.
    Client c = loggedIn("ana", "ana-sim-1", kA);
    // After the status and the bar, the reply is split at commas and its last piece is the
    // synchronisation date. The seven pieces here therefore give six messages, the second of them
    // empty.
    sim.injectFault(faultFor("GetPendingMessages", tarvik::sim::FaultMode::Status, "00|1_1.T.F.S.EXTRA,,NODOT,.LEAD,2_1, 3_1.X ,20110314163045"));
    const tarvikws::PendingList list = c.pending("20110101000000");
    EXPECT_EQ(list.lastSyncText, "20110314163045");
    EXPECT_EQ(list.lastSync, at(2011, 3, 14, 16, 30, 45));
    const struct {
        const char *entry, *id, *type, *format, *sender;
    } cases[] = {
        {"1_1.T.F.S.EXTRA", "1_1", "T", "F", "S"}, {"", "", "", "", ""},        {"NODOT", "", "", "", ""},
        {".LEAD", "", "LEAD", "", ""},             {"2_1", "", "", "", ""},     {" 3_1.X ", " 3_1", "X ", "", ""},
    };
    // The table shows how an entry splits at its dots: id, type, format, sender, with a fifth
    // piece ignored. Without a dot there is no id either, so 2_1 gives four empty fields, and the
    // spaces in the last entry are kept.
    ASSERT_EQ(list.messages.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].entry);
        const tarvikws::PendingMessage& m = list.messages[i];
        EXPECT_EQ(m.entry, cases[i].entry);
        EXPECT_EQ(m.trackingId, cases[i].id);
        EXPECT_EQ(m.type, cases[i].type);
        EXPECT_EQ(m.format, cases[i].format);
        EXPECT_EQ(m.sender, cases[i].sender);
    }

    // A reply without a last piece keeps the previous synchronisation; a
    // refused one changes nothing and fails.
    sim.injectFault(faultFor("GetPendingMessages", tarvik::sim::FaultMode::Status, "00|,,"));
    const tarvikws::PendingList empty = c.pending("20110101000000");
    // Two commas make three empty pieces. The last stands in the date's place, which leaves two
    // empty messages, and the date text remembered by the client from the call before is returned
    // again.
    EXPECT_EQ(empty.messages.size(), 2u);
    EXPECT_EQ(empty.lastSyncText, "20110314163045");
}

// No fixture, since these conversions need neither a simulator nor a session.
TEST(FacadeOffline, DateTexts) {
    EXPECT_EQ(tarvikws::dateText(at(2011, 3, 14, 16, 30, 45)), "20110314163045");
    EXPECT_EQ(tarvikws::parseDateText("20110314163045"), at(2011, 3, 14, 16, 30, 45));
    EXPECT_EQ(tarvikws::parseDateText("18991230000000"), at(1899, 12, 30, 0, 0, 0));
    // Year 100 is the earliest accepted, padded to four digits so that the text stays 14 long.
    EXPECT_EQ(tarvikws::dateText(at(100, 1, 1, 0, 0, 0)), "01000101000000");
    // In turn: no text at all, 30 February, a letter in the last place, and hour 24 with minute
    // 60. A text of the right length must still name a real date and time.
    for (const char* bad : {"", "20110230000000", "2011031416304x", "20110314246045"}) {
        SCOPED_TRACE(bad);
        const Error e = errorOf([&] { tarvikws::parseDateText(bad); });
        EXPECT_EQ(e.name(), "TypeMismatch");
        EXPECT_EQ(e.number(), 13);
    }
    // One second before year 100, the first year accepted. The next check takes the other end:
    // year 10000 would need a fifth digit.
    EXPECT_EQ(errorOf([] { tarvikws::dateText(at(99, 12, 31, 23, 59, 59)); }).name(), "TypeMismatch");
    EXPECT_EQ(errorOf([] { tarvikws::dateText(at(10000, 1, 1, 0, 0, 0)); }).name(), "TypeMismatch");
    EXPECT_FALSE(tarvikws::version().empty());
}

// A loopback port on which nothing listens: bound, never listening, and held
// for the life of the program, so that no other socket is given it meanwhile.
int closedPort() {
    // A static initialiser runs once, so the callers share one port. The socket is deliberately
    // left open, which keeps the port taken.
    static const int port = [] {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        // The port in the address is still 0, which asks the system to pick a free one;
        // getsockname then reads back which it was. The result is 0 if either call fails.
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            return static_cast<int>(ntohs(a.sin_port));
        return 0;
    }();
    return port;
}

// A server on loopback that answers every POST with 200 and a body that is
// no SOAP envelope.
struct NotSoap {
    NotSoap() {
        server.Post(".*", [](const httplib::Request&, httplib::Response& res) {
            // Well-formed XML with an XML content type, so that what is left to object to is the
            // missing envelope.
            res.set_content("<html><body>not a service</body></html>", "text/xml");
        });
        // The port is known before the thread starts, so it can be read as soon as the constructor
        // returns.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~NotSoap() {
        // Stopping comes first: join waits for listen_after_bind to return, and destroying a
        // thread that is still joinable would end the program.
        server.stop();
        thread.join();
    }
    httplib::Server server;
    std::thread thread;
    int port = 0;
};

std::string tempFile(const std::string& name, const std::string& content) {
    const std::string path = testing::TempDir() + name;
    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before anyone gets its path.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// Each error through the facade: its name, number and description, with one
// attempt and no pause so that a failure is final at once.
TEST_F(Facade, EachErrorByName) {
    using tarvik::sim::Fault;
    using tarvik::sim::FaultMode;
    const std::string base = "http://127.0.0.1:" + std::to_string(sim.port());
    const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/rpcrouter";
    const std::string noService =
        tempFile("no-service.wsdl", "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\"/>");
    // An element cut off before its end, so parsing fails. The file above parses but describes no
    // service, which must give a different error.
    const std::string notXml = tempFile("not-xml.wsdl", "<definitions");
    NotSoap notSoap;

    // One row of the table: call provokes the error on a client that is already logged in, and the
    // rest is what the Error must say.
    struct Case {
        const char* what;
        const char* name;
        int32_t number;
        std::function<void(Client&)> call;
        const char* description = "";  // a part of the description, when it matters
    };
    // Called from inside the rows, so a fault is set only when its row runs, after that row's
    // login.
    auto fault = [&](Fault f) { sim.injectFault(f); };
    const Case cases[] = {
        {"a refused login", "ReplyStatus", 1,
         [](Client& c) { (void)c.login("ana", "wrong-password-9", kA); }, "10|Invalid user or password"},
        {"an unknown message", "ReplyStatus", 1, [](Client& c) { c.message("999999_1"); }, "20|Unknown message"},
        {"the bare 00 for the pending list", "InvalidArgument", 5,
         [&](Client& c) {
             fault(faultFor("GetPendingMessages", tarvik::sim::FaultMode::Status, "00"));
             c.pending("20110101000000");
         }},
        {"a text that is not UTF-8", "InvalidArgument", 5,
         [](Client& c) { (void)c.login("ana", "pass\xE9", kA); }, "the password is not UTF-8"},
        {"a message number beyond 32 bits", "Overflow", 6,
         [&](Client& c) {
             // 4294967296 is 2 to the power 32. Cut down to 32 bits it would read as message 0, so
             // it must be refused, not truncated.
             fault(faultFor("SendMessage", tarvik::sim::FaultMode::Status, "00|4294967296"));
             c.send(kB, "T", std::string_view("x"), "F");
         }},
        {"an attempt limit beyond 16 bits", "Overflow", 6, [](Client& c) { c.setRetries(40000); }},
        {"a time-out beyond 16 bits of seconds", "Overflow", 6, [](Client& c) { c.setTimeout(32768s); }},
        {"a message number that is no number", "TypeMismatch", 13,
         [&](Client& c) {
             fault(faultFor("SendMessage", tarvik::sim::FaultMode::Status, "00|abc"));
             c.send(kB, "T", std::string_view("x"), "F");
         }},
        {"a last synchronisation that is no date", "TypeMismatch", 13,
         [&](Client& c) {
             // The last piece, 2011, stands where the date belongs and is too short to be one.
             fault(faultFor("GetPendingMessages", tarvik::sim::FaultMode::Status, "00|1_1.A,2011"));
             c.pending("20110101000000");
         }},
        {"a missing description", "WsdlUnreadable", -2147217407,
         [](Client& c) { c.init("/nonexistent/TarvikWS.wsdl"); }},
        {"a description that is no XML", "WsdlMalformed", -2147217406, [&](Client& c) { c.init(notXml); }},
        {"a description without a service", "ServiceNotFound", -2147217405, [&](Client& c) { c.init(noService); }},
        {"an unknown port", "PortNotFound", -2147217404, [&](Client& c) { c.init(sim.wsdlUrl(), "nope"); }},
        {"a call before init", "NotInitialised", -2147217398,
         [](Client& c) {
             Client fresh;
             // The new client has its own settings, with 10 attempts by default. The limit of one
             // matters: in RetriesAsTheEngineDoes the same call with the default limit returns
             // false instead of throwing.
             fresh.setRetries(1);
             (void)fresh.login("ana", "ana-sim-1", kA);
             (void)c;
         }},
        {"a character XML cannot carry", "InvalidXmlCharacter", -2147217395,
         [](Client& c) { c.send(kB, "T\x01", std::string_view("x"), "F"); }},
        {"an unknown property", "UnknownProperty", -2147217388, [](Client& c) { c.setProperty("Colour", "blue"); }},
        {"a time-out that is no number", "InvalidPropertyValue", -2147217387,
         [](Client& c) { c.setProperty("Timeout", "soon"); }},
        {"a SOAP fault", "SoapFault", -2147217378,
         [&](Client& c) {
             fault(faultFor("GetEscala", tarvik::sim::FaultMode::Http500));
             c.portCall("ESVLC26001");
         },
         "injected failure"},
        {"an HTTP error", "HttpStatus", -2147217377,
         [&](Client& c) {
             // Replaces the address taken from the description, without another init. The
             // simulator answers this path with 404, which the description must mention.
             c.setProperty("EndPointURL", base + "/nothing-here");
             c.portCall("ESVLC26001");
         },
         "404"},
        {"a reply that is no envelope", "NotSoapEnvelope", -2147217376,
         [&](Client& c) {
             c.setProperty("EndPointURL", "http://127.0.0.1:" + std::to_string(notSoap.port) + "/rpcrouter");
             c.portCall("ESVLC26001");
         }},
        {"a reply past the limit", "ReplyTooLarge", -2147217374,
         [](Client& c) {
             // Set after the login, so the limit of 64 bytes applies to the reply of portCall and
             // not to the login's.
             c.setProperty("MaxReplyBytes", 64);
             c.portCall("ESVLC26001");
         }},
        {"nothing listening", "ConnectionRefused", -2147217368,
         [&](Client& c) {
             c.setProperty("EndPointURL", refused);
             c.portCall("ESVLC26001");
         }},
        {"a dropped connection", "ConnectionReset", -2147217367,
         [&](Client& c) {
             fault(faultFor("GetEscala", tarvik::sim::FaultMode::Drop));
             c.portCall("ESVLC26001");
         }},
        {"a TLS handshake with a plain server", "TlsFailure", -2147217365,
         [&](Client& c) {
             // The simulator's own port, which speaks plain HTTP, so the connection opens and the
             // handshake is what fails.
             c.setProperty("EndPointURL", "https://127.0.0.1:" + std::to_string(sim.port()) + "/rpcrouter");
             c.portCall("ESVLC26001");
         }},
        {"a stalled reply", "Timeout", -2147217364,
         [&](Client& c) {
             // The stall of 3000 ms outlasts the time-out of 1 second set next, so the client
             // gives up first.
             fault(faultFor("GetEscala", tarvik::sim::FaultMode::Stall, "", 3000));
             c.setTimeout(1s);
             c.portCall("ESVLC26001");
         }},
        {"a proxy that is not there", "ProxyFailure", -2147217363,
         [&](Client& c) {
             // The same kind of closed port as in the refused connection above, but as a proxy it
             // must be reported under its own name.
             c.setProxy("127.0.0.1", std::to_string(closedPort()));
             c.portCall("ESVLC26001");
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A new client for each row, because rows change settings such as EndPointURL and
        // MaxReplyBytes that would spoil the next one.
        Client c = loggedIn("ana", "ana-sim-1", kA);
        c.setRetries(1);
        c.setRetryPause(0s);
        const Error e = errorOf([&] { k.call(c); });
        EXPECT_EQ(e.name(), k.name);
        EXPECT_EQ(e.number(), k.number);
        EXPECT_EQ(tarvikws::errorName(k.number), k.name);
        // An empty description is found at position 0, so rows that give none pass here.
        EXPECT_NE(e.description().find(k.description), std::string::npos) << e.description();
        // Searching backwards from position 0 tests for a prefix, for example: Timeout
        // (-2147217364).
        EXPECT_EQ(std::string(e.what()).rfind(std::string(k.name) + " (" + std::to_string(k.number) + ")", 0), 0u)
            << e.what();
        // No password in any of it.
        for (const std::string& text : {e.description(), e.source(), std::string(e.what())}) {
            EXPECT_EQ(text.find("ana-sim-1"), std::string::npos) << text;
            EXPECT_EQ(text.find("wrong-password-9"), std::string::npos) << text;
        }
        // A fault that its row did not use up would otherwise strike in a later row.
        sim.clearFaults();
    }
}

TEST_F(Facade, RefusedReplyCarriesTheWholeReply) {
    Client c = client();
    const Error e = errorOf([&] { (void)c.login("ana", "nope", kA); });
    EXPECT_EQ(e.source(), "10|Invalid user or password");
    EXPECT_EQ(e.description(), "10|Invalid user or password");
    // Nothing reached the platform for a text the facade refused.
    const int before = sim.callCount();
    // C0 80 is an overlong form of the zero character, which UTF-8 forbids. The refusal must come
    // before sending, as the unchanged call count shows below.
    EXPECT_EQ(errorOf([&] { c.message("\xC0\x80"); }).name(), "InvalidArgument");
    EXPECT_EQ(errorOf([&] { (void)c.login("ana", "\xED\xA0\x80", kA); }).name(), "InvalidArgument");  // a surrogate
    EXPECT_EQ(sim.callCount(), before);
}

// A service that answers every call with a SOAP fault whose text is the
// request it received, as a careless service might.
struct EchoingFault {
    EchoingFault() {
        server.Post(".*", [](const httplib::Request& req, httplib::Response& res) {
            std::string echoed;
            // Escaping < and & keeps the fault well-formed, so the client decodes the fault string
            // back into the request it sent, password included. Working character by character
            // avoids escaping the & of an entity just added.
            for (char ch : req.body) echoed += ch == '<' ? std::string("&lt;") : ch == '&' ? std::string("&amp;") : std::string(1, ch);
            res.status = 500;
            res.set_content(
                "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                "<soap:Body><soap:Fault><faultcode>soap:Server</faultcode><faultstring>" +
                    echoed + "</faultstring></soap:Fault></soap:Body></soap:Envelope>",
                "text/xml");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~EchoingFault() {
        server.stop();
        thread.join();
    }
    httplib::Server server;
    std::thread thread;
    int port = 0;
};

TEST_F(Facade, TraceShowsEachExchangeWithoutSecrets) {
    std::vector<std::pair<tarvikws::TraceKind, std::string>> events;
    Client c;
    // Set before init, so that fetching the description is traced too. The text arrives as a view,
    // which owns nothing, so each event keeps a copy.
    c.setTrace([&](tarvikws::TraceKind kind, std::string_view text) { events.emplace_back(kind, std::string(text)); });
    c.init(sim.wsdlUrl());
    ASSERT_TRUE(c.login("ana", "ana-sim-1", kA));
    const std::string token = c.token();
    c.setRetries(2);
    c.setRetryPause(0s);
    // With two attempts allowed, the first is dropped and the second answered. That gives the two
    // requests, one failure and one reply counted below.
    sim.injectFault(faultFor("GetEscala", tarvik::sim::FaultMode::Drop));
    EXPECT_EQ(c.portCall("ESVLC26001").substr(0, 6), "ESCALA");

    auto count = [&](tarvikws::TraceKind kind, const std::string& holding) {
        int n = 0;
        // The comparison adds 0 or 1. An empty holding is found in every text, so the Failure
        // count below takes all events of that kind.
        for (const auto& [k, text] : events) n += k == kind && text.find(holding) != std::string::npos;
        return n;
    };
    using K = tarvikws::TraceKind;
    EXPECT_EQ(count(K::DescriptionRequest, "GET "), 1);
    EXPECT_EQ(count(K::DescriptionReply, "definitions"), 1);
    EXPECT_EQ(count(K::Request, "Authenticate"), 1);
    EXPECT_EQ(count(K::Reply, "00|********"), 1);  // the login's reply, its token masked
    EXPECT_EQ(count(K::Request, "GetEscala"), 2);   // the dropped attempt and the next
    EXPECT_EQ(count(K::Failure, ""), 1);
    EXPECT_EQ(count(K::Reply, "ESCALA ESVLC26001"), 1);
    // Goes through all events, since the token could also show in requests made after the login.
    for (const auto& [kind, text] : events) {
        EXPECT_EQ(text.find("ana-sim-1"), std::string::npos) << text;
        EXPECT_EQ(text.find(token), std::string::npos) << text;
    }

    // No trace any more.
    const size_t before = events.size();
    c.setTrace(nullptr);
    c.portCall("ESVLC26001");
    EXPECT_EQ(events.size(), before);
}

TEST_F(Facade, PasswordNotInAFaultThatEchoesIt) {
    EchoingFault service;
    // Both ways, because the password must be kept out of the error whether or not a trace is set.
    for (const bool traced : {false, true}) {
        SCOPED_TRACE(traced ? "traced" : "not traced");
        std::string trace;
        Client c = client();
        if (traced) c.setTrace([&](tarvikws::TraceKind, std::string_view text) { trace += text; });
        c.setRetries(1);
        // The description came from the simulator; from here on calls go to the echoing service.
        c.setProperty("EndPointURL", "http://127.0.0.1:" + std::to_string(service.port) + "/rpcrouter");
        const Error e = errorOf([&] { (void)c.login("ana", "pw-echoed-back-7", kA); });
        EXPECT_EQ(e.name(), "SoapFault");
        // Proves that the request really was echoed into the description. Without this, the
        // missing password below could just mean that there was no echo.
        EXPECT_NE(e.description().find("Authenticate"), std::string::npos) << e.description();
        EXPECT_EQ(e.description().find("pw-echoed-back-7"), std::string::npos) << e.description();
        EXPECT_EQ(std::string(e.what()).find("pw-echoed-back-7"), std::string::npos);
        EXPECT_EQ(trace.find("pw-echoed-back-7"), std::string::npos) << trace;
        if (traced) {
            EXPECT_NE(trace.find("Authenticate"), std::string::npos);
        }
    }
}

TEST_F(Facade, RetriesAsTheEngineDoes) {
    // An empty reply is tried again at once, a failure after the pause, up to
    // the attempt limit; the reply that ends the loop is the one used.
    Client c = loggedIn("ana", "ana-sim-1", kA);
    c.setRetryPause(0s);
    c.setRetries(3);
    sim.injectFault(faultFor("GetEscala", tarvik::sim::FaultMode::Empty));
    sim.injectFault(faultFor("GetEscala", tarvik::sim::FaultMode::Http500));
    // Clears the login made by loggedIn, so that the Authenticate count at the end covers only the
    // client without init.
    sim.resetCalls();
    EXPECT_EQ(c.portCall("ESVLC26002").substr(0, 17), "ESCALA ESVLC26002");
    // The empty reply, the HTTP 500 and the good reply make three attempts, just what the limit
    // allows.
    EXPECT_EQ(sim.callCount("GetEscala"), 3);
    // Before init no call reaches the platform: an empty outcome.
    Client fresh;
    EXPECT_FALSE(fresh.login("ana", "ana-sim-1", kA));
    EXPECT_EQ(sim.callCount("Authenticate"), 0);
}

TEST_F(Facade, NonThrowingForm) {
    Client c = loggedIn("ana", "ana-sim-1", kA);
    c.setRetries(1);
    const tarvikws::Result<std::string> bad = tarvikws::attempt([&] { return c.message("999999_1"); });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().name(), "ReplyStatus");
    EXPECT_EQ(bad.valueOr("fallback"), "fallback");
    // Asking a failed result for its value throws the stored error, with its description intact.
    EXPECT_EQ(errorOf([&] { (void)bad.value(); }).description(), "20|Unknown message");

    const auto good = tarvikws::attempt([&] { return c.portCall("ESVLC26002"); });
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good.value().substr(0, 6), "ESCALA");

    const tarvikws::Result<void> none = tarvikws::attempt([&] { c.setRetries(100000); });
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().name(), "Overflow");
    EXPECT_TRUE(tarvikws::attempt([&] { c.setRetries(2); }).ok());
    // Only tarvikws::Error is caught.
    EXPECT_THROW((void)tarvikws::attempt([]() -> int { throw std::logic_error("other"); }), std::logic_error);
}

// The names agree with the error table of the README, number for number.
TEST(FacadeOffline, NamesMatchTheDocumentedTable) {
    std::ifstream in(std::string(TARVIK_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    // A match ends at the last bar and leaves the line break unread, because the next row's match
    // has to begin with it.
    const std::regex row(R"(\n\| ([A-Za-z]+) \| 0x([0-9A-F]{8}) \| (-[0-9]+) \|)");
    int rows = 0;
    for (auto it = std::sregex_iterator(readme.begin(), readme.end(), row); it != std::sregex_iterator(); ++it) {
        SCOPED_TRACE((*it)[1].str());
        // Codes with the top bit set do not fit a signed 32-bit parse, so they are read as
        // unsigned and then cast: 0x8004102C becomes -2147217364.
        const auto number = static_cast<int32_t>(std::stoul((*it)[2].str(), nullptr, 16));
        EXPECT_EQ(number, std::stoi((*it)[3].str()));
        EXPECT_EQ(tarvikws::errorName(number), (*it)[1].str());
        ++rows;
    }
    // If the table's layout changed and no row matched, the loop would check nothing and the test
    // would pass.
    EXPECT_GT(rows, 0) << "no error table in the README";
    const struct {
        int32_t number;
        const char* name;
    } own[] = {{1, "ReplyStatus"},        {2, "ItemOutOfRange"}, {5, "InvalidArgument"},  {6, "Overflow"},
               {9, "SubscriptOutOfRange"}, {13, "TypeMismatch"},  {94, "InvalidUseOfNull"}, {7, "AutomationError"}};
    // The pattern above accepts only negative numbers, so these small positive ones are checked
    // from a list of their own.
    for (const auto& o : own) EXPECT_EQ(tarvikws::errorName(o.number), o.name) << o.number;
}

}  // namespace
