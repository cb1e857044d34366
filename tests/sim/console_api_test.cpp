// The console's JSON API and what it may show: masked envelopes, bodies
// decoded through Windows-1252, hostile texts as data.
#include <gtest/gtest.h>

#include <httplib.h>

#include "sim/console.hpp"
#include "sim/envelope.hpp"
#include "sim/platform.hpp"
#include "sim/simulator.hpp"

using namespace tarvik::sim;

namespace {

// What every POST to /control carries (the console's script adds it).
const httplib::Headers kControl{{"X-Tarvik-Control", "1"}};

std::string soap(const std::string& op, const std::string& parts) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<m:" + op + " xmlns:m=\"urn:TarvikWS\">" + parts + "</m:" + op + "></s:Body></s:Envelope>";
}

TEST(SimConsole, MaskedEnvelopesHideSecretsHoweverWritten) {
    const std::vector<std::string> secrets{"ana-sim-1", "tok123"};
    struct Case {
        const char* what;
        std::string xml;
    } cases[] = {
        {"plain", soap("Authenticate", "<user>ana</user><pass>ana-sim-1</pass>")},
        {"character references", soap("Authenticate", "<user>ana</user><pass>ana&#45;sim&#x2D;1</pass>")},
        {"CDATA", soap("Authenticate", "<pass><![CDATA[ana-sim-1]]></pass>")},
        {"attribute", soap("GetEscala", "<token t=\"x tok123 y\">tok123</token>")},
        {"comment", soap("GetEscala", "<!-- tok123 --><token>a</token>")},
        {"inside a longer text", soap("GenericWS", "<params>pw=ana-sim-1;x</params>")},
    };
    for (const auto& c : cases) {
        std::string shown = maskedEnvelope(c.xml, secrets);
        EXPECT_EQ(shown.find("ana-sim-1"), std::string::npos) << c.what << ": " << shown;
        EXPECT_EQ(shown.find("ana&#45;sim"), std::string::npos) << c.what << ": " << shown;
        EXPECT_EQ(shown.find("tok123"), std::string::npos) << c.what << ": " << shown;
        EXPECT_NE(shown.find("********"), std::string::npos) << c.what << ": " << shown;
    }
    // A secret with blanks, where attribute values and line ends are
    // normalised once read.
    const std::vector<std::string> spaced{"pass word", "two\nlines"};
    for (const std::string& xml : {soap("A", "<p a=\"pass\tword\">x</p>"), soap("A", "<p>two\r\nlines</p>"),
                                   soap("A", "<p>pass word</p>")}) {
        std::string shown = maskedEnvelope(xml, spaced);
        EXPECT_NE(shown.find("********"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("word"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("lines"), std::string::npos) << shown;
    }
    // A document in UTF-16 hides them as well; so does the variant for
    // envelopes known to be XML, on every case above.
    for (const auto& c : cases) {
        std::string wide = "\xFF\xFE";
        for (char ch : c.xml) wide += std::string{ch, '\0'};
        for (const std::string& shown : {maskedEnvelope(wide, secrets), maskedXmlEnvelope(wide, secrets)}) {
            EXPECT_EQ(shown.find("ana-sim-1"), std::string::npos) << c.what << " in UTF-16: " << shown;
            EXPECT_EQ(shown.find("tok123"), std::string::npos) << c.what << " in UTF-16: " << shown;
            EXPECT_NE(shown.find("********"), std::string::npos) << c.what << " in UTF-16: " << shown;
        }
        EXPECT_EQ(maskedXmlEnvelope(c.xml, secrets), maskedEnvelope(c.xml, secrets)) << c.what;
    }
    // What cannot be read is not shown at all.
    EXPECT_EQ(maskedEnvelope("<pass>ana-sim-1</pas>", secrets).find("ana-sim-1"), std::string::npos);
    std::string large = maskedEnvelope(soap("X", "<p>ana-sim-1</p>"), secrets, 64);
    EXPECT_NE(large.find("too large to show"), std::string::npos) << large;
    EXPECT_EQ(large.find("ana-sim-1"), std::string::npos) << large;
    EXPECT_EQ(maskedEnvelope("", secrets), "");
}

TEST(SimConsole, BodiesAreWindows1252TextOrBytes) {
    struct Case {
        std::string bytes;
        bool text;
        const char* utf8;
    } cases[] = {
        {"plain\r\n\ttext", true, "plain\r\n\ttext"},
        {"\x80 \x9f \xe9 \xff", true, "€ Ÿ é ÿ"},
        {"", true, ""},
        {std::string("a\0b", 3), false, ""},
        {"bell\x07", false, ""},
        {"del\x7f", false, ""},
        {"undefined \x81", false, ""},
        {"undefined \x8d", false, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(console::windows1252Text(c.bytes, out), c.text) << console::hex(c.bytes);
        EXPECT_EQ(out, c.utf8) << console::hex(c.bytes);
    }
    EXPECT_EQ(console::hex(std::string("\x00\xff\x10", 3)), "00 ff 10");
    // JSON: control characters escaped, "<" too, broken UTF-8 replaced.
    EXPECT_EQ(console::json("a\"\\\n\x01<\xc3\xa9\xff"), "\"a\\\"\\\\\\n\\u0001\\u003c\xc3\xa9\xef\xbf\xbd\"");
}

struct ConsoleFixture : testing::Test {
    Simulator sim{sampleConfig()};
    std::unique_ptr<httplib::Client> http;
    std::string token;
    void SetUp() override {
        sim.start();
        http = std::make_unique<httplib::Client>("127.0.0.1", sim.port());
        auto r = post(soap("Authenticate", "<user>ana</user><pass>ana&#45;sim-1</pass><esnif>A12345674</esnif>"));
        auto b = r.find("00|");
        token = r.substr(b + 3, 48);
    }
    std::string post(const std::string& envelope) {
        auto r = http->Post("/rpcrouter", envelope, "text/xml");
        return r ? r->body : "";
    }
    std::string send(const std::string& type, const std::string& base64) {
        return post(soap("SendMessage", "<token>" + token + "</token><esnif>A12345674</esnif><typeMessage>" + type +
                                            "</typeMessage><esnifSender>A12345674</esnifSender><esnifRecipient>"
                                            "B87654321</esnifRecipient><format>F</format><message>" + base64 +
                                            "</message><reserved/>"));
    }
    std::string get(const std::string& path, int status = 200) {
        auto r = http->Get(path);
        EXPECT_TRUE(r) << path;
        if (!r) return "";
        EXPECT_EQ(r->status, status) << path;
        return r->body;
    }
};

TEST_F(ConsoleFixture, TheLogShowsCallsWithSecretsMasked) {
    send("T", "SGk=");
    post("<not xml with ana-sim-1");
    std::string log = get("/control/log?since=0");
    EXPECT_EQ(log.find("ana-sim-1"), std::string::npos) << log;
    EXPECT_EQ(log.find("ana&#45;sim-1"), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos) << "the token is shown: " << log;
    EXPECT_NE(log.find("\"operation\": \"Authenticate\", \"company\": \"A12345674\", \"status\": \"00\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\"operation\": \"SendMessage\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"operation\": \"\", \"company\": \"\", \"status\": \"HTTP 500\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"last\": 3}"), std::string::npos) << log;
    // Only what came since.
    std::string later = get("/control/log?since=2");
    EXPECT_EQ(later.find("\"id\": 2,"), std::string::npos) << later;
    EXPECT_NE(later.find("\"id\": 3,"), std::string::npos) << later;
    get("/control/log?since=x", 400);
    // A large envelope is logged by its start, after masking.
    send("BIG", std::string(40000, 'A'));
    std::string big = get("/control/log?since=3");
    EXPECT_NE(big.find(" bytes in all)"), std::string::npos);
    EXPECT_LT(big.size(), 40000u);
    EXPECT_EQ(big.find(token), std::string::npos);
    // A dropped call is logged as such.
    sim.injectFault({FaultMode::Drop, 1, 0, "", "GetEscala"});
    post(soap("GetEscala", "<token>" + token + "</token><esnif>A12345674</esnif><portOfCall>P</portOfCall>"));
    EXPECT_NE(get("/control/log?since=4").find("\"status\": \"dropped\", \"http\": 0"), std::string::npos);
}

// A secret argument sent as Base64 (typed base64Binary) is masked as it was
// written, not only as it reads.
TEST_F(ConsoleFixture, TheLogMasksSecretsSentAsBase64) {
    const std::string types = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                              "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";
    auto typed = [&](const std::string& name, const std::string& base64) {
        return "<" + name + types + " xsi:type=\"xsd:base64Binary\">" + base64 + "</" + name + ">";
    };
    const std::string login = post(soap("Authenticate", "<user>ana</user>" + typed("pass", "YW5hLXNp\nbS0x") +
                                                            "<esnif>A12345674</esnif>"));
    ASSERT_NE(login.find("00|"), std::string::npos) << login;
    const std::string second = login.substr(login.find("00|") + 3, 48);
    // The token as Base64, for a call that is not a login.
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string token64;
    for (size_t i = 0; i < second.size(); i += 3) {
        const uint32_t g = (uint32_t(uint8_t(second[i])) << 16) | (uint32_t(uint8_t(second[i + 1])) << 8) |
                           uint8_t(second[i + 2]);
        for (int k = 18; k >= 0; k -= 6) token64 += alphabet[(g >> k) & 63];
    }
    const std::string escala =
        post(soap("GetEscala", typed("token", token64) + "<esnif>A12345674</esnif><portOfCall>ESVLC26001</portOfCall>"));
    EXPECT_NE(escala.find("00|"), std::string::npos) << escala;
    const std::string log = get("/control/log?since=1");
    for (const std::string& secret : {std::string("YW5hLXNp\nbS0x"), std::string("YW5hLXNp"), std::string("ana-sim-1"),
                                      token64, second}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " is shown: " << log;
    }
    EXPECT_NE(log.find("\"operation\": \"GetEscala\", \"company\": \"A12345674\", \"status\": \"00\""), std::string::npos)
        << log;
}

TEST_F(ConsoleFixture, CompaniesQueuesAndBodies) {
    send("&lt;b&gt;x", "gAkK");    // "\x80\t\n": text, with the euro sign
    send("BIN", "AAEC/w==");          // 00 01 02 ff: bytes
    std::string companies = get("/control/companies");
    EXPECT_NE(companies.find("{\"esnif\": \"B87654321\", \"name\": \"Transitarios del Puerto S.A.\", \"pending\": 2, "
                             "\"fetched\": 0}"),
              std::string::npos)
        << companies;
    EXPECT_NE(companies.find("{\"name\": \"carmen\", \"companies\": [\"A12345674\", \"C11223344\"]}"), std::string::npos);
    EXPECT_EQ(companies.find("sha"), std::string::npos);  // no digest leaves

    std::string queue = get("/control/messages?company=B87654321");
    EXPECT_NE(queue.find("\"number\": 1001, \"trkId\": \"1001_1\", \"type\": \"\\u003cb>x\""), std::string::npos)
        << queue;
    EXPECT_NE(queue.find("\"size\": 3, \"text\": \"€\\t\\n\", \"hex\": null"), std::string::npos) << queue;
    EXPECT_NE(queue.find("\"size\": 4, \"text\": null, \"hex\": \"00 01 02 ff\""), std::string::npos) << queue;
    get("/control/messages?company=Z", 404);
    get("/control/messages", 404);

    auto r = http->Get("/control/message?company=B87654321&number=1002&download=1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::string("\x00\x01\x02\xff", 4));
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r->get_header_value("Content-Disposition"), "attachment; filename=\"1002_1.bin\"");
    EXPECT_NE(get("/control/message?company=B87654321&number=1001").find("\"text\": \"€\\t\\n\""), std::string::npos);
    get("/control/message?company=B87654321&number=999", 404);
    get("/control/message?company=A12345674&number=1001", 404);  // another company's
}

TEST_F(ConsoleFixture, ThePageAndItsFaultQueue) {
    auto page = http->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
    EXPECT_NE(page->body.find("<script src=\"/console.js\""), std::string::npos);
    EXPECT_EQ(page->body.find("http://"), std::string::npos);  // nothing from elsewhere
    EXPECT_EQ(page->body.find("https://"), std::string::npos);
    EXPECT_NE(get("/console.js").find("textContent"), std::string::npos);
    EXPECT_NE(get("/console.css").find("table"), std::string::npos);

    sim.injectFault({FaultMode::Status, 2, 0, "97|<x>", "GetEscala"});
    EXPECT_EQ(get("/control/faults"),
              "{\"faults\": [{\"mode\": \"status\", \"count\": 2, \"ms\": 0, \"status\": \"97|\\u003cx>\", "
              "\"operation\": \"GetEscala\"}]}\n");
    http->Post("/control/reset", kControl, "", "text/plain");
    EXPECT_EQ(get("/control/faults"), "{\"faults\": []}\n");
}

TEST(SimConsoleOff, NoControlMeansNoConsoleEither) {
    Config c = sampleConfig();
    c.controlEndpoint = false;
    Simulator sim(c);
    sim.start();
    EXPECT_EQ(sim.consoleUrl(), "");
    httplib::Client http("127.0.0.1", sim.port());
    for (const char* path : {"/", "/console.js", "/control/companies", "/control/messages?company=A12345674",
                             "/control/log", "/control/faults"}) {
        auto r = http.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
    }
}

}  // namespace
