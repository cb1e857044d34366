// The console's JSON API and what it may show: masked envelopes, bodies
// decoded through Windows-1252, hostile texts as data.
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "sim/console.hpp"
#include "sim/envelope.hpp"
#include "sim/platform.hpp"
#include "sim/simulator.hpp"

using namespace tarvik::sim;

namespace {

// What every POST to /control carries (the console's script adds it).
const httplib::Headers kControl{{"X-Tarvik-Control", "1"}};

// Builds the request by plain concatenation. The parts go in unescaped, so a case can pass CDATA,
// comments or character references and have them reach the code under test as written.
std::string soap(const std::string& op, const std::string& parts) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<m:" + op + " xmlns:m=\"urn:TarvikWS\">" + parts + "</m:" + op + "></s:Body></s:Envelope>";
}

// Hides the same secret under several XML spellings and demands three things of each: no literal
// secret, no half-encoded secret, and a visible mask. Each case holds at least one of the two
// secrets, so the mask must appear in all of them.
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
        // "ana&#45;sim&#x2D;1" never contains the literal "ana-sim-1", so the check above would
        // pass even if this spelling were shown untouched. This one catches it.
        EXPECT_EQ(shown.find("ana&#45;sim"), std::string::npos) << c.what << ": " << shown;
        EXPECT_EQ(shown.find("tok123"), std::string::npos) << c.what << ": " << shown;
        // Without this, an empty result or a refusal to show the text would pass the three absence
        // checks.
        EXPECT_NE(shown.find("********"), std::string::npos) << c.what << ": " << shown;
    }
    // A secret with blanks, where attribute values and line ends are
    // normalised once read.
    const std::vector<std::string> spaced{"pass word", "two\nlines"};
    // A parser turns the tab in the attribute into a blank, so "pass\tword" reads as the secret
    // "pass word", and "\r\n" in text becomes "\n", giving "two\nlines". Comparing raw bytes would
    // miss both.
    for (const std::string& xml : {soap("A", "<p a=\"pass\tword\">x</p>"), soap("A", "<p>two\r\nlines</p>"),
                                   soap("A", "<p>pass word</p>")}) {
        std::string shown = maskedEnvelope(xml, spaced);
        EXPECT_NE(shown.find("********"), std::string::npos) << shown;
        // Looks for the second half of each secret, so a mask that covers just "pass" or "two"
        // fails too.
        EXPECT_EQ(shown.find("word"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("lines"), std::string::npos) << shown;
    }
    // A document in UTF-16 hides them as well; so does the variant for
    // envelopes known to be XML, on every case above.
    for (const auto& c : cases) {
        // FF FE is the little-endian byte order mark. Each ASCII character is then followed by a
        // zero byte, so "a" becomes 61 00; this holds because the cases are pure ASCII.
        std::string wide = "\xFF\xFE";
        // The braces make a two-character string. With parentheses ch would be taken as a count of
        // zero bytes.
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
    // The third argument caps the size of what is processed. The envelope is longer than 64 bytes,
    // so a notice comes back in place of the content.
    std::string large = maskedEnvelope(soap("X", "<p>ana-sim-1</p>"), secrets, 64);
    EXPECT_NE(large.find("too large to show"), std::string::npos) << large;
    EXPECT_EQ(large.find("ana-sim-1"), std::string::npos) << large;
    // Empty input gives empty output, not a mask or a notice.
    EXPECT_EQ(maskedEnvelope("", secrets), "");
}

// Masking a text: each secret in turn over what the ones before it left,
// every occurrence, the search going on after each mask; what a plain
// replace loop gives.
TEST(SimConsole, SecretsAreMaskedInTurnEveryOccurrence) {
    auto replaced = [](std::string text, const std::vector<std::string>& secrets) {
        for (const std::string& secret : secrets) {
            if (secret.empty()) continue;
            for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 8))
                text.replace(at, secret.size(), "********");
        }
        return text;
    };
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> secrets;
        std::string shown;
    } cases[] = {
        {"none there", "a b c", {"pw"}, "a b c"},
        {"no secrets", "a pw c", {}, "a pw c"},
        {"an empty secret", "a pw c", {"", "pw"}, "a ******** c"},
        {"every occurrence", "pw-pw pw", {"pw"}, "********-******** ********"},
        {"back to back", "pwpwpw", {"pw"}, "************************"},
        {"overlapping occurrences", "aaaa", {"aa"}, "****************"},
        {"at both ends", "pwxpw", {"pw"}, "********x********"},
        {"a secret longer than the mask", "<t>0123456789abcdef</t>", {"0123456789abcdef"}, "<t>********</t>"},
        {"the second in what the first left", "token and tok", {"token", "tok"}, "******** and ********"},
        {"a secret that the mask makes", "p*q", {"p", "**q"}, std::string(15, '*')},
        {"a secret of asterisks", "pw **", {"pw", "**"}, std::string(32, '*') + " " + std::string(8, '*')},
        {"the whole text", "pw", {"pw"}, "********"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = "room left from before";
        maskSecrets(out, c.text, c.secrets);
        EXPECT_EQ(out, c.shown);
        EXPECT_EQ(out, replaced(c.text, c.secrets));
        // The variant that writes into a text of its own says the same.
        std::string xml = soap("GetEscala", "<token>" + c.text + "</token>");
        std::string into = "room left from before";
        maskedXmlEnvelopeInto(into, xml, c.secrets);
        EXPECT_EQ(into, maskedXmlEnvelope(xml, c.secrets));
    }
}

TEST(SimConsole, BodiesAreWindows1252TextOrBytes) {
    struct Case {
        // A std::string, because one case holds a zero byte: it is built with an explicit length
        // of 3, where a C string would end after "a".
        std::string bytes;
        bool text;
        // The expected output also for refused input, where it is empty: a refusal at the last
        // byte, as in "bell\x07", must not leave "bell" behind in out.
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
    // Two lower-case digits a byte with single blanks between them and none at the end.
    EXPECT_EQ(console::hex(std::string("\x00\xff\x10", 3)), "00 ff 10");
    // JSON: control characters escaped, "<" too, broken UTF-8 replaced.
    EXPECT_EQ(console::json("a\"\\\n\x01<\xc3\xa9\xff"), "\"a\\\"\\\\\\n\\u0001\\u003c\xc3\xa9\xef\xbf\xbd\"");
}

// Gives each test its own simulator with one login already made. That login is the first entry in
// the log, so a test's own calls are numbered from 2.
struct ConsoleFixture : testing::Test {
    Simulator sim{sampleConfig()};
    std::unique_ptr<httplib::Client> http;
    std::string token;
    // The simulator starts first because the client is built from its port. The password is sent
    // with a character reference for one hyphen, which lets the log test look for that spelling as
    // well as the plain one.
    void SetUp() override {
        sim.start();
        http = std::make_unique<httplib::Client>("127.0.0.1", sim.port());
        auto r = post(soap("Authenticate", "<user>ana</user><pass>ana&#45;sim-1</pass><esnif>A12345674</esnif>"));
        // A successful login replies "00|" followed by the token, so the token begins three
        // characters on and its 48 characters are cut from the surrounding XML.
        auto b = r.find("00|");
        token = r.substr(b + 3, 48);
    }
    // Returns the body whatever the HTTP status, and an empty string when no response came, so
    // malformed and dropped calls can go through here as well.
    std::string post(const std::string& envelope) {
        auto r = http->Post("/rpcrouter", envelope, "text/xml");
        return r ? r->body : "";
    }
    // The sender is the company that logged in and the recipient is fixed, so all messages land in
    // the queue of B87654321. Type and message go in as XML, so markup characters must come
    // already escaped.
    std::string send(const std::string& type, const std::string& base64) {
        return post(soap("SendMessage", "<token>" + token + "</token><esnif>A12345674</esnif><typeMessage>" + type +
                                            "</typeMessage><esnifSender>A12345674</esnifSender><esnifRecipient>"
                                            "B87654321</esnifRecipient><format>F</format><message>" + base64 +
                                            "</message><reserved/>"));
    }
    // A missing response is recorded as a failure and returns an empty string. ASSERT_TRUE cannot
    // be used in a function that returns a value, and r must not be dereferenced when empty.
    std::string get(const std::string& path, int status = 200) {
        auto r = http->Get(path);
        EXPECT_TRUE(r) << path;
        if (!r) return "";
        EXPECT_EQ(r->status, status) << path;
        return r->body;
    }
};

// Entry 1 is the login from SetUp, entry 2 the message and entry 3 the text that is not XML. The
// since values below depend on this order.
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
    // No operation or company could be read from this request, so both are blank, and the status
    // tells the HTTP code instead of a reply code.
    EXPECT_NE(log.find("\"operation\": \"\", \"company\": \"\", \"status\": \"HTTP 500\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"last\": 3}"), std::string::npos) << log;
    // Only what came since.
    std::string later = get("/control/log?since=2");
    // since is exclusive: 2 leaves out entry 2 and begins with 3.
    EXPECT_EQ(later.find("\"id\": 2,"), std::string::npos) << later;
    EXPECT_NE(later.find("\"id\": 3,"), std::string::npos) << later;
    get("/control/log?since=x", 400);
    // A large envelope is logged by its start, after masking.
    send("BIG", std::string(40000, 'A'));
    // The large message is entry 4, the one entry after 3.
    std::string big = get("/control/log?since=3");
    EXPECT_NE(big.find(" bytes in all)"), std::string::npos);
    EXPECT_LT(big.size(), 40000u);
    // The token stands near the start of the envelope, in the part that is kept, so its absence
    // comes from the masking and not from the cut.
    EXPECT_EQ(big.find(token), std::string::npos);
    // A dropped call is logged as such.
    sim.injectFault({FaultMode::Drop, 1, 0, "", "GetEscala"});
    post(soap("GetEscala", "<token>" + token + "</token><esnif>A12345674</esnif><portOfCall>P</portOfCall>"));
    // The client got no HTTP response at all, hence 0 in place of a code.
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

// Sends one message that decodes to text and one that does not, then follows both through the
// company list, the queue, the single message and the download. They get the numbers 1001 and
// 1002.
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
    // The XML parser turns "&lt;b&gt;x" into "<b>x", and the JSON writer then escapes the "<",
    // leaving ">" alone.
    EXPECT_NE(queue.find("\"number\": 1001, \"trkId\": \"1001_1\", \"type\": \"\\u003cb>x\""), std::string::npos)
        << queue;
    // The size counts stored bytes, 80 09 0a, not the five bytes the text takes in UTF-8. Text and
    // hex exclude each other: one of them is null.
    EXPECT_NE(queue.find("\"size\": 3, \"text\": \"€\\t\\n\", \"hex\": null"), std::string::npos) << queue;
    EXPECT_NE(queue.find("\"size\": 4, \"text\": null, \"hex\": \"00 01 02 ff\""), std::string::npos) << queue;
    get("/control/messages?company=Z", 404);
    get("/control/messages", 404);

    // Calls the client directly because get() returns the body alone and the headers matter here.
    auto r = http->Get("/control/message?company=B87654321&number=1002&download=1");
    ASSERT_TRUE(r);
    // The length is explicit because the body starts with a zero byte.
    EXPECT_EQ(r->body, std::string("\x00\x01\x02\xff", 4));
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r->get_header_value("Content-Disposition"), "attachment; filename=\"1002_1.bin\"");
    EXPECT_NE(get("/control/message?company=B87654321&number=1001").find("\"text\": \"€\\t\\n\""), std::string::npos);
    get("/control/message?company=B87654321&number=999", 404);
    get("/control/message?company=A12345674&number=1001", 404);  // another company's
}

// The console asks for one page of a queue or of the log at a time, with
// the total; a filter narrows both.
TEST_F(ConsoleFixture, QueuesAndTheLogComeInPages) {
    for (int i = 0; i < 7; ++i) send(i % 3 == 0 ? "CUSCAR" : "IFTMIN", "SGk=");
    struct Case {
        const char* query;
        const char* total;
        std::vector<const char*> numbers;  // the page's, in order
    } cases[] = {
        {"", "\"total\": 7, \"offset\": 0", {"1001", "1002", "1003", "1004", "1005", "1006", "1007"}},
        {"&offset=0&limit=3", "\"total\": 7, \"offset\": 0", {"1001", "1002", "1003"}},
        {"&offset=6&limit=3", "\"total\": 7, \"offset\": 6", {"1007"}},
        {"&offset=9&limit=3", "\"total\": 7, \"offset\": 9", {}},
        {"&q=cuscar", "\"total\": 3", {"1001", "1004", "1007"}},
        {"&q=CUSCAR&offset=1&limit=1", "\"total\": 3, \"offset\": 1", {"1004"}},
        {"&q=1005_1", "\"total\": 1", {"1005"}},
        {"&q=pending&limit=2", "\"total\": 7", {"1001", "1002"}},
        {"&q=fetched", "\"total\": 0", {}},
        {"&q=%3Cnone%3E", "\"total\": 0", {}},
    };
    for (const auto& c : cases) {
        std::string page = get(std::string("/control/messages?company=B87654321") + c.query);
        EXPECT_NE(page.find(c.total), std::string::npos) << c.query << ": " << page;
        std::string numbers;
        for (std::size_t at = page.find("\"number\": "); at != std::string::npos; at = page.find("\"number\": ", at + 1))
            numbers += page.substr(at + 10, 4) + " ";
        std::string expected;
        for (const char* n : c.numbers) expected += std::string(n) + " ";
        EXPECT_EQ(numbers, expected) << c.query;
    }
    for (const std::string& bad : {std::string("&limit=0"), std::string("&limit=1001"), std::string("&limit=x"),
                                   std::string("&offset=-1"), "&q=" + std::string(201, 'a')})
        get("/control/messages?company=B87654321" + bad, 400);

    // The log: newest first, a page without the envelopes, the user who made
    // each call (the login's, or the one the token was given to).
    std::string log = get("/control/log?offset=0&limit=2");
    EXPECT_NE(log.find("\"total\": 8, \"offset\": 0, \"last\": 8}"), std::string::npos) << log;
    EXPECT_LT(log.find("\"id\": 8,"), log.find("\"id\": 7,")) << log;
    EXPECT_EQ(log.find("\"id\": 6,"), std::string::npos) << log;
    EXPECT_EQ(log.find("\"request\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"user\": \"ana\"}"), std::string::npos) << log;
    std::string logins = get("/control/log?offset=0&limit=50&q=authenticate");
    EXPECT_NE(logins.find("\"total\": 1,"), std::string::npos) << logins;
    EXPECT_NE(logins.find("\"id\": 1, "), std::string::npos) << logins;
    EXPECT_NE(get("/control/log?limit=50&q=ANA").find("\"total\": 8,"), std::string::npos);
    EXPECT_NE(get("/control/log?limit=50&q=bruno").find("\"total\": 0,"), std::string::npos);
    get("/control/log?limit=5000", 400);
    // One call with its envelopes, masked as the rest of the log.
    std::string call = get("/control/call?id=1");
    EXPECT_NE(call.find("\"operation\": \"Authenticate\""), std::string::npos) << call;
    EXPECT_NE(call.find("********"), std::string::npos) << call;
    EXPECT_EQ(call.find("ana-sim-1"), std::string::npos) << call;
    EXPECT_EQ(call.find(token), std::string::npos) << call;
    get("/control/call?id=99", 404);
    get("/control/call?id=x", 400);
    // A call with a token nobody was given has no user.
    post(soap("GetEscala", "<token>nobody</token><esnif>A12345674</esnif><portOfCall>P</portOfCall>"));
    EXPECT_NE(get("/control/call?id=9").find("\"user\": \"\"}"), std::string::npos);
}

// Calls made at once each get their entry, numbered in turn: a reader
// following "last" meets every one once and in order, however the calls
// interleave; past 1,000 calls the oldest have left the log.
TEST_F(ConsoleFixture, TheLogKeepsEveryCallOfManyAtOnce) {
    const std::string escala =
        soap("GetEscala", "<token>" + token + "</token><esnif>A12345674</esnif><portOfCall>ESVLC26001</portOfCall>");
    auto calls = [&](int threads, int each) {
        std::vector<std::thread> callers;
        for (int t = 0; t < threads; ++t)
            callers.emplace_back([this, &escala, each] {
                httplib::Client c("127.0.0.1", sim.port());
                for (int i = 0; i < each; ++i) {
                    auto r = c.Post("/rpcrouter", escala, "text/xml");
                    EXPECT_TRUE(r && r->body.find("00|ESCALA") != std::string::npos);
                }
            });
        return callers;
    };
    // The numbers a reader following "last" meets, up to the last call.
    std::vector<int64_t> seen;
    int64_t last = 0;
    auto follow = [&] {
        const std::string log = get("/control/log?since=" + std::to_string(last));
        for (std::size_t at = log.find("{\"id\": "); at != std::string::npos; at = log.find("{\"id\": ", at + 1))
            seen.push_back(std::stoll(log.substr(at + 7)));
        const std::size_t l = log.rfind("\"last\": ");
        EXPECT_NE(l, std::string::npos) << log;
        if (l != std::string::npos) last = std::stoll(log.substr(l + 8));
    };
    std::vector<std::thread> callers = calls(8, 100);
    for (int i = 0; i < 30; ++i) follow();
    for (auto& t : callers) t.join();
    while (last < 801) {
        const int64_t before = last;
        follow();
        ASSERT_GT(last, before) << "the reader is stuck at " << last;
    }
    ASSERT_EQ(seen.size(), 801u);
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int64_t>(i) + 1) << "at " << i;
    EXPECT_NE(get("/control/calls").find("\"total\": 801, \"Authenticate\": 1, \"GetEscala\": 800}"),
              std::string::npos);

    // 300 more: the log holds the last 1,000, calls 302 to 1,101.
    callers = calls(4, 75);
    for (auto& t : callers) t.join();
    const std::string page = get("/control/log?offset=0&limit=1");
    EXPECT_NE(page.find("{\"entries\": [{\"id\": 1101, "), std::string::npos) << page;
    EXPECT_NE(page.find("\"total\": 1000, \"offset\": 0, \"last\": 1101}"), std::string::npos) << page;
    EXPECT_NE(get("/control/log?since=0").find("{\"entries\": [{\"id\": 102, "), std::string::npos);
    get("/control/call?id=101", 404);
    EXPECT_NE(get("/control/call?id=102").find("\"operation\": \"GetEscala\""), std::string::npos);
    get("/control/call?id=1102", 404);
    get("/control/call?id=0", 404);
}

// A call shows its request line and headers and the reply's status line and
// headers, with credentials masked however they came.
TEST_F(ConsoleFixture, ACallShowsItsHttpHeadsMasked) {
    httplib::Headers headers{{"Authorization", "Basic YW5hOmFuYS1zaW0tMQ=="},
                             {"Cookie", "session=ana-sim-1"},
                             {"X-Echo", "pw ana-sim-1 again"},
                             {"SOAPAction", "\"urn:TarvikWS#Authenticate\""}};
    auto r = http->Post("/rpcrouter?pass=ana-sim-1", headers,
                        soap("Authenticate", "<user>ana</user><pass>ana-sim-1</pass><esnif>A12345674</esnif>"),
                        "text/xml; charset=utf-8");
    ASSERT_TRUE(r);
    const std::string call = get("/control/call?id=2");
    EXPECT_NE(call.find("\"requestHead\": \"POST /rpcrouter?pass=******** HTTP/1.1\\n"), std::string::npos) << call;
    EXPECT_NE(call.find("\\nAuthorization: Basic ********"), std::string::npos) << call;
    EXPECT_NE(call.find("\\nCookie: ********"), std::string::npos) << call;
    EXPECT_NE(call.find("\\nX-Echo: pw ******** again"), std::string::npos) << call;
    EXPECT_NE(call.find("\\nSOAPAction: \\\"urn:TarvikWS#Authenticate\\\""), std::string::npos) << call;
    EXPECT_NE(call.find("\\nContent-Type: text/xml; charset=utf-8"), std::string::npos) << call;
    EXPECT_NE(call.find("\"replyHead\": \"HTTP/1.1 200 OK\\nContent-Type: text/xml; charset=utf-8\\nContent-Length: "),
              std::string::npos)
        << call;
    for (const char* secret : {"ana-sim-1", "YW5hOmFuYS1zaW0tMQ"})
        EXPECT_EQ(call.find(secret), std::string::npos) << secret << ": " << call;
    const std::string newToken = r->body.substr(r->body.find("00|") + 3, 48);
    EXPECT_EQ(call.find(newToken), std::string::npos) << call;
    // A dropped call says it had no reply.
    sim.injectFault({FaultMode::Drop, 1, 0, "", ""});
    post(soap("GetEscala", "<token>" + token + "</token><esnif>A12345674</esnif><portOfCall>P</portOfCall>"));
    EXPECT_NE(get("/control/call?id=3").find("\"replyHead\": \"(the connection was closed without a reply)\""),
              std::string::npos);
}

// Deleting one message: a control request like the others, refused without
// the header or from another origin.
TEST_F(ConsoleFixture, OneMessageIsDeleted) {
    send("A", "SGk=");
    send("B", "SGk=");
    auto del = [&](const std::string& form, const httplib::Headers& headers) {
        auto r = http->Post("/control/delete", headers, form, "application/x-www-form-urlencoded");
        return r ? r->status : -1;
    };
    EXPECT_EQ(del("company=B87654321&number=1001", {}), 403);
    EXPECT_EQ(del("company=B87654321&number=1001", {{"X-Tarvik-Control", "1"}, {"Origin", "http://evil.test"}}), 403);
    EXPECT_EQ(del("company=B87654321&number=1001", {{"X-Tarvik-Control", "1"}, {"Sec-Fetch-Site", "cross-site"}}), 403);
    EXPECT_EQ(sim.platform().queue("B87654321").size(), 2u);
    EXPECT_EQ(del("company=A12345674&number=1001", kControl), 404);  // another company's
    EXPECT_EQ(del("company=Z&number=1001", kControl), 404);
    EXPECT_EQ(del("company=B87654321&number=x", kControl), 400);
    EXPECT_EQ(del("company=B87654321&number=1001", kControl), 200);
    EXPECT_EQ(del("company=B87654321&number=1001", kControl), 404);
    auto left = sim.platform().queue("B87654321");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].number, 1002);
    EXPECT_EQ(http->Get("/control/delete?company=B87654321&number=1002")->status, 405);
    // The next message gets a number of its own.
    EXPECT_NE(send("C", "SGk=").find("00|1003"), std::string::npos);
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

// The setting must be off before the simulator is built from the config. Both the console's own
// pages and the JSON paths must then be absent.
TEST(SimConsoleOff, NoControlMeansNoConsoleEither) {
    Config c = sampleConfig();
    c.controlEndpoint = false;
    Simulator sim(c);
    sim.start();
    EXPECT_EQ(sim.consoleUrl(), "");
    httplib::Client http("127.0.0.1", sim.port());
    // The company in the messages path is one from the sample config, so its 404 cannot be the one
    // an unknown company gets.
    for (const char* path : {"/", "/console.js", "/control/companies", "/control/messages?company=A12345674",
                             "/control/log", "/control/faults"}) {
        auto r = http.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
    }
}

}  // namespace
