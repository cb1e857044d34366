#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <future>

#include "sim/envelope.hpp"
#include "sim/simulator.hpp"

using namespace tarvik::sim;

namespace {

// What every POST to /control carries (the console's script adds it).
const httplib::Headers kControl{{"X-Tarvik-Control", "1"}};

// The credentials are valid in the sample config, so a reply other than "00|" to this request
// comes from a fault or from the HTTP layer.
const std::string kLogin =
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
    "<m:Authenticate xmlns:m=\"urn:TarvikWS\"><user>ana</user><pass>ana-sim-1</pass><esnif>A12345674</esnif>"
    "</m:Authenticate></s:Body></s:Envelope>";

std::string resultOf(const std::string& xml) {
    // The reply text between <return ...> and </return>.
    auto b = xml.find('>', xml.find("<return"));
    // Without "<return" both searches end in npos, and the whole body is returned behind a marker
    // so that a failed comparison shows what arrived. The text between the tags is handed back as
    // it stands, with XML escapes left in place.
    auto e = xml.find("</return>");
    if (b == std::string::npos || e == std::string::npos) return "(no result) " + xml;
    return xml.substr(b + 1, e - b - 1);
}

// sim is declared before http, so the client is destroyed first and the simulator last.
struct ServerFixture : testing::Test {
    Simulator sim{sampleConfig()};
    std::unique_ptr<httplib::Client> http;
    void SetUp() override {
        // Must come before the client is built, since the client needs the port of the running
        // simulator.
        sim.start();
        http = std::make_unique<httplib::Client>("127.0.0.1", sim.port());
        http->set_read_timeout(20, 0);
    }
    httplib::Result login() { return http->Post("/rpcrouter", kLogin, "text/xml; charset=utf-8"); }
};

TEST_F(ServerFixture, WsdlAddressFollowsTheHostReached) {
    EXPECT_EQ(sim.wsdlUrl(), "http://127.0.0.1:" + std::to_string(sim.port()) + "/TarvikWS.wsdl");
    auto r = http->Get("/TarvikWS.wsdl");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("location=\"http://127.0.0.1:" + std::to_string(sim.port()) + "/rpcrouter\""),
              std::string::npos);
    r = http->Get("/TarvikWS.wsdl", {{"Host", "localhost:8080"}});
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("location=\"http://localhost:8080/rpcrouter\""), std::string::npos);
    r = http->Get("/TarvikWS.wsdl", {{"Host", "[::1]:8080"}});
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("location=\"http://[::1]:8080/rpcrouter\""), std::string::npos);
    // A Host that is no host and port does not reach the document.
    for (const char* bad : {"a\"><x y=\"", "h:80:81", "localhost:", "localhost:123456", "[zz]:1", "h/x",
                            "localhost/x"}) {
        r = http->Get("/TarvikWS.wsdl", {{"Host", bad}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 421) << bad;
        EXPECT_EQ(r->body.find("location="), std::string::npos) << bad;
    }
    r = http->Get("/rpcrouter?wsdl");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("<definitions"), std::string::npos);
}

TEST_F(ServerFixture, FaultsApplyInOrderAndCountCalls) {
    sim.injectFault({FaultMode::Status, 2, 0, "99|Busy", ""});
    sim.injectFault({FaultMode::Empty, 1, 0, "", ""});
    sim.injectFault({FaultMode::Http500, 1, 0, "", ""});
    // The expected outcome of five logins: the first fault serves two calls, the next two serve
    // one each, and the fifth login reaches the platform. Text entries are compared as prefixes,
    // because the token after "00|" is not known beforehand; nullptr marks the HTTP 500.
    const char* want[] = {"99|Busy", "99|Busy", "", nullptr, "00|"};
    for (const char* w : want) {
        auto r = login();
        ASSERT_TRUE(r);
        if (w == nullptr) {
            EXPECT_EQ(r->status, 500);
            EXPECT_NE(r->body.find("injected failure"), std::string::npos);
        } else {
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(resultOf(r->body).substr(0, std::string(w).size()), w);
        }
    }
    // Calls answered by a fault are counted like the others.
    EXPECT_EQ(sim.callCount("Authenticate"), 5);
    EXPECT_EQ(sim.callCount(), 5);
    sim.resetCalls();
    EXPECT_EQ(sim.callCount(), 0);
}

TEST_F(ServerFixture, FaultForOneOperationLeavesOthersAlone) {
    // The last field names the operation the fault waits for. The login below neither triggers it
    // nor uses it up; the first GetEscala gets "98|No" and the second a real reply.
    sim.injectFault({FaultMode::Status, 1, 0, "98|No", "GetEscala"});
    auto r = login();
    ASSERT_TRUE(r);
    EXPECT_EQ(resultOf(r->body).substr(0, 3), "00|");
    std::string token = resultOf(r->body).substr(3);
    std::string esc = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                      "<m:GetEscala xmlns:m=\"urn:TarvikWS\"><token>" + token +
                      "</token><esnif>A12345674</esnif><portOfCall>ESVLC26001</portOfCall></m:GetEscala></s:Body></s:Envelope>";
    r = http->Post("/rpcrouter", esc, "text/xml");
    ASSERT_TRUE(r);
    EXPECT_EQ(resultOf(r->body), "98|No");
    r = http->Post("/rpcrouter", esc, "text/xml");
    ASSERT_TRUE(r);
    EXPECT_NE(resultOf(r->body).find("ESCALA ESVLC26001\n"), std::string::npos);
}

TEST_F(ServerFixture, DropClosesWithoutAReply) {
    sim.injectFault({FaultMode::Drop, 1, 0, "", ""});
    auto r = login();
    // The client's result is empty when no HTTP response arrives, so there is no status or body to
    // look at.
    EXPECT_FALSE(r);
    r = login();
    ASSERT_TRUE(r);
    EXPECT_EQ(resultOf(r->body).substr(0, 3), "00|");
    // The dropped call is counted too, although it got no reply.
    EXPECT_EQ(sim.callCount("Authenticate"), 2);
}

TEST_F(ServerFixture, StallDelaysAndStopCutsItShort) {
    // The third field is the delay in milliseconds. Once it has passed, the call gets its normal
    // reply.
    sim.injectFault({FaultMode::Stall, 1, 300, "", ""});
    auto t0 = std::chrono::steady_clock::now();
    auto r = login();
    ASSERT_TRUE(r);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    EXPECT_EQ(resultOf(r->body).substr(0, 3), "00|");

    // A stall of two minutes does not hold up stop().
    sim.injectFault({FaultMode::Stall, 1, 120000, "", ""});
    // The login blocks, so it runs on its own thread. The first login made the count 1, and a call
    // is counted before its stall ends; a count of 2 therefore means the second login has reached
    // the simulator and stop() may be called.
    auto pending = std::async(std::launch::async, [this] { return login(); });
    while (sim.callCount() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sim.stop();
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(ServerFixture, ControlEndpoint) {
    auto r = http->Post("/control/fail", kControl, "mode=status&status=97%7CDown&count=1", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    r = login();
    ASSERT_TRUE(r);
    EXPECT_EQ(resultOf(r->body), "97|Down");
    r = http->Get("/control/calls");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"total\": 1, \"Authenticate\": 1}\n");
    for (const char* bad : {"mode=explode", "mode=stall&ms=999999", "mode=drop&count=0", "mode=status",
                            "mode=drop&count=x"}) {
        r = http->Post("/control/fail", kControl, bad, "application/x-www-form-urlencoded");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << bad;
    }
    r = http->Post("/control/reset", kControl, "", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(sim.callCount(), 0);
}

TEST_F(ServerFixture, MalformedRequests) {
    auto r = http->Post("/rpcrouter", "<nope/>", "text/xml");
    ASSERT_TRUE(r);
    // SOAP 1.1 sends faults with HTTP 500 even when the request is to blame; the Client fault code
    // tells whose error it was.
    EXPECT_EQ(r->status, 500);
    EXPECT_NE(r->body.find("SOAP-ENV:Client"), std::string::npos);
}

// A client that names the input message in a foreign namespace and sends
// the operation in its SOAPAction, with the password typed as Base64.
TEST_F(ServerFixture, TheSoapActionNamesTheOperationOfAMessageElement) {
    const std::string request =
        "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body>"
        "<AuthenticateRequest xmlns=\"http://www.w3.org/2001/XMLSchema\"><user>ana</user>"
        "<pass xsi:type=\"xsd:base64Binary\">YW5hLXNpbS0x</pass><esnif>A12345674</esnif></AuthenticateRequest>"
        "</soap:Body></soap:Envelope>";
    auto r = http->Post("/rpcrouter", {{"SOAPAction", "\"urn:TarvikWS#Authenticate\""}}, request, "text/xml");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(resultOf(r->body).substr(0, 3), "00|") << r->body;
    EXPECT_NE(r->body.find("AuthenticateResponse"), std::string::npos) << r->body;
    EXPECT_EQ(sim.callCount("Authenticate"), 1);
    r = http->Post("/rpcrouter", request, "text/xml");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_NE(r->body.find("unknown operation AuthenticateRequest; no SOAPAction names one"), std::string::npos) << r->body;
}

TEST(SimServer, BasicAuthenticationAndNoControl) {
    Config c = sampleConfig();
    c.basicAuthUser = "gw";
    // The config holds the SHA-256 of the password in hexadecimal, while the client below sends
    // the password itself.
    c.basicAuthPasswordSha256 = sha256Hex("gw-pass");
    c.controlEndpoint = false;
    Simulator sim(c);
    sim.start();
    httplib::Client http("127.0.0.1", sim.port());
    auto r = http.Post("/rpcrouter", kLogin, "text/xml");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Basic realm=\"TarvikWS\"");
    http.set_basic_auth("gw", "wrong");
    r = http.Post("/rpcrouter", kLogin, "text/xml");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    // The refused password must not be repeated in the error page.
    EXPECT_EQ(r->body.find("wrong"), std::string::npos);
    http.set_basic_auth("gw", "gw-pass");
    r = http.Post("/rpcrouter", kLogin, "text/xml");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(resultOf(r->body).substr(0, 3), "00|");
    r = http.Get("/TarvikWS.wsdl");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The client still sends the accepted credentials, so 404 means the endpoint is switched off
    // and not that the login failed.
    r = http.Get("/control/calls");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
}

}  // namespace
