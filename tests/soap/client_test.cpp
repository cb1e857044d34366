#include "soap/client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <fstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "client/tarvik_ws.hpp"
#include "fixtures.hpp"
#include "soap/url_text.hpp"
#include "util/basico.hpp"

namespace tarvik::soap {
namespace {

using test::describe;
using test::errorOf;

// Answers GETs from a table of documents and POSTs with a canned reply,
// recording every request and the settings it came with.
class FakeTransport : public Transport {
public:
    struct State {
        std::map<std::string, std::string> documents;
        std::string reply;
        int status = 200;
        std::vector<HttpRequest> requests;
        std::vector<TransportSettings> settings;
    };
    explicit FakeTransport(std::shared_ptr<State> s) : s_(std::move(s)) {}
    HttpResponse send(const HttpRequest& r, const TransportSettings& settings) override {
        s_->requests.push_back(r);
        s_->settings.push_back(settings);
        if (r.method == "GET") {
            auto it = s_->documents.find(r.url);
            if (it == s_->documents.end()) return HttpResponse{404, "text/html", "<html>no</html>"};
            return HttpResponse{200, "text/xml", it->second};
        }
        return HttpResponse{s_->status, "text/xml", s_->reply};
    }

private:
    std::shared_ptr<State> s_;
};

std::string rpcReply(const std::string& text) {
    return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><m:R xmlns:m=\"urn:tarvik\">"
           "<return>" + text + "</return></m:R></s:Body></s:Envelope>";
}

struct ClientTest : ::testing::Test {
    std::shared_ptr<FakeTransport::State> state = std::make_shared<FakeTransport::State>();
    Client client{std::make_unique<FakeTransport>(state)};
    std::filesystem::path dir;

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = std::filesystem::temp_directory_path() /
              ("tarvik-soap-" + std::string(info->name()) + "-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
               "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
        std::filesystem::create_directories(dir);
        state->documents["http://svc.test/TarvikWS.wsdl"] = test::rpcEncodedWsdl("http://svc.test/soap/rpcrouter");
        state->reply = rpcReply("00|ok");
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string write(const std::string& name, const std::string& text) {
        std::filesystem::path p = dir / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    void initHttp() { client.init(u"http://svc.test/TarvikWS.wsdl", u"", u"rpcrouter", u""); }
};

TEST_F(ClientTest, InitFromFilePathFileUrlAndHttp) {
    const std::string path = write("d ir/TarvikWS.wsdl", test::rpcEncodedWsdl("http://a.test/x"));
    client.init(fromUtf8(path), u"", u"rpcrouter", u"");
    EXPECT_TRUE(client.isInitialised());
    EXPECT_EQ(client.getProperty(u"EndPointURL"), Value(BStr(u"http://a.test/x")));

    std::string slashed = test::replaced(test::replaced(path, "\\", "/"), " ", "%20");
    std::string url = (slashed[0] == '/' ? "file://" : "file:///") + slashed;
    client.init(fromUtf8(url), u"", u"rpcrouter", u"");
    EXPECT_EQ(client.operationNames(), (std::vector<BStr>{u"Authenticate", u"GetMessage"}));
    // An encoded NUL would cut the name short where the system opens the file,
    // so another file than the one named would be read.
    AutomationError nul = errorOf([&] { client.init(fromUtf8(url + "%00.txt"), u"", u"rpcrouter", u""); });
    EXPECT_EQ(nul.number(), errorNumber(Err::WsdlUnreadable)) << describe(nul);

    initHttp();
    EXPECT_EQ(client.getProperty(u"EndPointURL"), Value(BStr(u"http://svc.test/soap/rpcrouter")));
    ASSERT_FALSE(state->requests.empty());
    EXPECT_EQ(state->requests.back().method, "GET");
}

TEST_F(ClientTest, RelativePathIsReadFromTheWorkingDirectory) {
    write("here/rel.wsdl", test::rpcEncodedWsdl());
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir / "here");
    EXPECT_NO_THROW(client.init(u"rel.wsdl", u"", u"rpcrouter", u""));
    std::filesystem::current_path(old);
    EXPECT_TRUE(client.isInitialised());
}

TEST_F(ClientTest, InitFailures) {
    struct Case { const char* what; BStr location, wsml; Err err; const char* mentions; };
    const std::string missing = (dir / "missing.wsdl").string();
    const Case cases[] = {
        {"missing file", fromUtf8(missing), u"", Err::WsdlUnreadable, "missing.wsdl"},
        {"empty location", u"", u"", Err::WsdlUnreadable, "No service description"},
        {"a folder", fromUtf8(dir.string()), u"", Err::WsdlUnreadable, "folder"},
        {"HTTP 404", u"http://svc.test/none.wsdl", u"", Err::WsdlUnreadable, "404"},
        {"unsupported scheme", u"ftp://svc.test/x.wsdl", u"", Err::WsdlUnreadable, "ftp://svc.test/x.wsdl"},
        {"remote file URL", u"file://elsewhere/x.wsdl", u"", Err::WsdlUnreadable, "file://elsewhere/x.wsdl"},
        {"WSML given", u"http://svc.test/TarvikWS.wsdl", u"TarvikWS.wsml", Err::WsmlNotSupported, "TarvikWS.wsml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AutomationError e = errorOf([&] { client.init(c.location, u"", u"rpcrouter", c.wsml); });
        EXPECT_EQ(e.number(), errorNumber(c.err));
        EXPECT_NE(describe(e).find(c.mentions), std::string::npos) << describe(e);
        EXPECT_FALSE(client.isInitialised());
    }
}

// A local description is bounded as a fetched one: a regular file only, and
// MaxReplyBytes for it with everything it imports; a device, a pipe or a file
// of a gigabyte ends at once, before anything of it is read.
TEST_F(ClientTest, LocalDescriptionsAreBoundedAsFetchedOnes) {
    const std::string wsdl = test::rpcEncodedWsdl("http://a.test/x");
    const auto importing = [&](const std::string& location) {
        return test::replaced(wsdl, "<message name=\"AuthenticateIn\">",
                              "<import namespace=\"x\" location=\"" + location + "\"/><message name=\"AuthenticateIn\">");
    };
    const std::string huge = write("huge.wsdl", "");
    std::filesystem::resize_file(huge, uint64_t{1} << 30);  // sparse: nothing of it is written or read
    const std::string more = write("more.wsdl", "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\"><!--" +
                                                    std::string(2000, 'x') + "--></definitions>");
    const std::string importsMore = write("imports-more.wsdl", importing("more.wsdl"));
    const auto together = static_cast<int32_t>(std::filesystem::file_size(importsMore) + std::filesystem::file_size(more));
    struct Case {
        const char* what;
        std::string location;
        int32_t limit;  // MaxReplyBytes; 0: the default
        Err err;
        std::string says;
    };
    std::vector<Case> cases = {
        {"a gigabyte", huge, 0, Err::ReplyTooLarge,
         "The service description " + huge + " is larger than MaxReplyBytes allows (268435456 bytes)"},
        {"a gigabyte, imported", write("imports-huge.wsdl", importing("huge.wsdl")), 0, Err::ReplyTooLarge,
         "and the documents it imports are larger than MaxReplyBytes allows (268435456 bytes in all); reading "
         "stopped at " + huge},
        {"a description and its import one byte past the limit together", importsMore, together - 1,
         Err::ReplyTooLarge, "reading stopped at " + more},
        {"a folder", dir.string(), 0, Err::WsdlUnreadable, "is not a regular file (a folder, a device or a pipe)"},
#ifndef _WIN32
        {"an endless device", "/dev/zero", 0, Err::WsdlUnreadable,
         "The service description file /dev/zero is not a regular file"},
        {"an endless device, imported", write("imports-zero.wsdl", importing("/dev/zero")), 0, Err::WsdlUnreadable,
         "The service description file /dev/zero is not a regular file"},
        {"a file URL of a device", "file:///dev/zero", 0, Err::WsdlUnreadable, "/dev/zero is not a regular file"},
#endif
    };
#ifndef _WIN32
    const std::string fifo = (dir / "pipe.wsdl").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({"a pipe without a writer", fifo, 0, Err::WsdlUnreadable, fifo + " is not a regular file"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        client.setProperty(u"MaxReplyBytes", Value(c.limit));
        const AutomationError e = errorOf([&] { client.init(fromUtf8(c.location), u"", u"rpcrouter", u""); });
        EXPECT_EQ(e.number(), errorNumber(c.err)) << describe(e);
        EXPECT_NE(describe(e).find(c.says), std::string::npos) << describe(e);
        EXPECT_FALSE(client.isInitialised());
    }
    // Just within the limit, together.
    client.setProperty(u"MaxReplyBytes", Value(together));
    EXPECT_NO_THROW(client.init(fromUtf8(importsMore), u"", u"rpcrouter", u""));
}

// A local description gives no origin for the service's credentials: its
// imports from the network go without them; the calls still carry them.
TEST_F(ClientTest, ALocalDescriptionsNetworkImportsGoWithoutTheServicesCredentials) {
    client.setProperty(u"AuthUser", Value(BStr(u"au")));
    client.setProperty(u"AuthPassword", Value(BStr(u"auth-secret")));
    client.setProperty(u"ProxyServer", Value(BStr(u"proxy:8080")));
    client.setProperty(u"ProxyUser", Value(BStr(u"pu")));
    client.setProperty(u"ProxyPassword", Value(BStr(u"proxy-secret")));
    state->documents["http://svc.test/more.wsdl"] = "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\"/>";
    const std::string path = write("local.wsdl", test::replaced(test::rpcEncodedWsdl("http://svc.test/soap"),
                                                                "<message name=\"AuthenticateIn\">",
                                                                "<import namespace=\"x\" location=\"http://svc.test/"
                                                                "more.wsdl\"/><message name=\"AuthenticateIn\">"));
    client.init(fromUtf8(path), u"", u"rpcrouter", u"");
    ASSERT_EQ(state->settings.size(), 1u);
    EXPECT_EQ(state->settings[0].authUser, "");
    EXPECT_EQ(state->settings[0].authPassword, "");
    EXPECT_EQ(state->settings[0].proxyPassword, "proxy-secret");  // the proxy's go to the proxy
    client.invoke(u"GetMessage", {u"t", u"e", u"1"});
    EXPECT_EQ(state->settings.back().authPassword, "auth-secret");
}

// A transport that times out, at once or when its time is up: only the
// second is the description's time-out.
TEST(ClientInit, ATimeOutOfItsOwnIsNotTheDescriptionsOne) {
    class TimingOut : public Transport {
    public:
        explicit TimingOut(bool waits) : waits_(waits) {}
        HttpResponse send(const HttpRequest& r, const TransportSettings& s) override {
            if (waits_) std::this_thread::sleep_for(std::chrono::milliseconds(s.timeoutMs));
            failTransport(TransportFault::Timeout, Where{r.url, {}}, std::to_string(s.connectTimeoutMs));
        }

    private:
        bool waits_;
    };
    for (const bool waits : {false, true}) {
        SCOPED_TRACE(waits ? "at the end of the time-out" : "at once, as a connection set-up would");
        Client client(std::make_unique<TimingOut>(waits));
        client.setProperty(u"Timeout", Value(int32_t{waits ? 300 : 60000}));
        client.setProperty(u"ConnectTimeout", Value(int32_t{50}));
        const AutomationError e = errorOf([&] { client.init(u"http://svc.test/x.wsdl", u"", u"rpcrouter", u""); });
        EXPECT_EQ(e.number(), errorNumber(Err::Timeout));
        EXPECT_EQ(describe(e), waits ? "The service description http://svc.test/x.wsdl could not be read within the "
                                       "time-out of 300 ms"
                                     : "The request to http://svc.test/x.wsdl timed out after 50 ms");
    }
}

TEST_F(ClientTest, DescriptionsHideUserInformation) {
    state->documents["http://u:pw-secret@svc.test/bad.wsdl"] = "<definitions";
    state->documents["http://u:pw-secret@svc.test/nosvc.wsdl"] = test::rpcEncodedWsdl();
    for (const char16_t* where : {u"http://u:pw-secret@svc.test/bad.wsdl", u"http://u:pw-secret@svc.test/gone.wsdl",
                                  u"http://u:pw-secret@svc.test/nosvc.wsdl"}) {
        AutomationError e = errorOf([&] { client.init(where, u"Other", u"rpcrouter", u""); });
        EXPECT_EQ(describe(e).find("pw-secret"), std::string::npos) << describe(e);
        EXPECT_NE(describe(e).find("http://svc.test/"), std::string::npos) << describe(e);
    }
    struct Case { const char* url; const char* shown; };
    for (Case c : {Case{"https://a:b@h:1/p?q=x@y", "https://h:1/p?q=x@y"}, Case{"http://h/p@q", "http://h/p@q"},
                   Case{"dir/a@b.wsdl", "dir/a@b.wsdl"}, Case{"http://a@h", "http://h"}})
        EXPECT_EQ(shownUrl(c.url), c.shown);
}

TEST_F(ClientTest, ReinitReplacesTheDescription) {
    initHttp();
    EXPECT_EQ(client.invoke(u"GetMessage", {u"t", u"e", u"1"}), u"00|ok");
    const std::string path = write("doc.wsdl", test::documentWsdl(false, "http://doc.test/svc"));
    client.init(fromUtf8(path), u"", u"DocSoap", u"");
    EXPECT_EQ(client.operationNames(), (std::vector<BStr>{u"Echo", u"Shout"}));
    EXPECT_EQ(errorOf([&] { client.invoke(u"GetMessage", {u"t", u"e", u"1"}); }).number(),
              errorNumber(Err::UnknownOperation));
    // A failed re-init leaves no description behind.
    errorOf([&] { client.init(u"http://svc.test/none.wsdl", u"", u"rpcrouter", u""); });
    EXPECT_FALSE(client.isInitialised());
    EXPECT_EQ(client.operationNames(), std::vector<BStr>{});
}

TEST_F(ClientTest, InvokeSendsTheEnvelopeToTheEndPoint) {
    initHttp();
    EXPECT_EQ(client.invoke(u"Authenticate", {u"ana", u"pw", u"B1"}), u"00|ok");
    const HttpRequest& r = state->requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "http://svc.test/soap/rpcrouter");
    EXPECT_NE(r.body.find("<user xsi:type=\"xsd:string\">ana</user>"), std::string::npos) << r.body;
    EXPECT_NE(std::find(r.headers.begin(), r.headers.end(),
                        std::pair<std::string, std::string>{"SOAPAction", "\"urn:tarvik#Authenticate\""}),
              r.headers.end());

    client.setProperty(u"EndPointURL", Value(BStr(u"https://other.test/alt")));
    EXPECT_EQ(client.getProperty(u"endpointurl"), Value(BStr(u"https://other.test/alt")));
    client.invoke(u"GetMessage", {u"t", u"e", u"1"});
    EXPECT_EQ(state->requests.back().url, "https://other.test/alt");
    // The override outlives a re-init; the empty text gives the port's address back.
    initHttp();
    EXPECT_EQ(client.getProperty(u"EndPointURL"), Value(BStr(u"https://other.test/alt")));
    client.setProperty(u"EndPointURL", Value(BStr()));
    EXPECT_EQ(client.getProperty(u"EndPointURL"), Value(BStr(u"http://svc.test/soap/rpcrouter")));
}

TEST_F(ClientTest, CallErrorsComeBeforeAnythingIsSent) {
    EXPECT_EQ(errorOf([&] { client.invoke(u"GetMessage", {u"t", u"e", u"1"}); }).number(),
              errorNumber(Err::NotInitialised));
    initHttp();
    const size_t sent = state->requests.size();
    struct Case { BStr op; std::vector<BStr> args; Err err; };
    const Case cases[] = {
        {u"Nope", {}, Err::UnknownOperation},
        {u"GetMessage", {u"t", u"e"}, Err::WrongArgumentCount},
        {u"GetMessage", {u"t", u"e", u"a\x0B"}, Err::InvalidXmlCharacter},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf([&] { client.invoke(c.op, c.args); }).number(), errorNumber(c.err));
    EXPECT_EQ(state->requests.size(), sent);
}

TEST_F(ClientTest, FaultAndStatusErrorsNameTheAddress) {
    initHttp();
    state->status = 500;
    state->reply = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
                   "<faultcode>s:Server</faultcode><faultstring>Boom</faultstring></s:Fault></s:Body></s:Envelope>";
    AutomationError e = errorOf([&] { client.invoke(u"GetMessage", {u"t", u"e", u"1"}); });
    EXPECT_EQ(e.number(), errorNumber(Err::SoapFault));
    EXPECT_NE(describe(e).find("Boom"), std::string::npos);
    EXPECT_NE(describe(e).find("http://svc.test/soap/rpcrouter"), std::string::npos);
}

TEST_F(ClientTest, ALongFaultStringIsCutInTheDescription) {
    initHttp();
    state->status = 500;
    // Two-byte characters, so that the cut must find a character boundary.
    std::string reason;
    for (int i = 0; i < 100000; ++i) reason += "\xC3\xB1";
    state->reply = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
                   "<faultcode>s:Server</faultcode><faultstring>" + reason + "</faultstring></s:Fault></s:Body></s:Envelope>";
    AutomationError e = errorOf([&] { client.invoke(u"GetMessage", {u"t", u"e", u"1"}); });
    EXPECT_EQ(e.number(), errorNumber(Err::SoapFault));
    const std::string d = describe(e);
    EXPECT_LT(d.size(), 2000u);
    EXPECT_NE(d.find("\xC3\xB1\xC3\xB1... (200000 bytes in all)"), std::string::npos) << d.substr(0, 300);
    EXPECT_NE(d.find("[s:Server]"), std::string::npos);
    EXPECT_EQ(fromUtf8(d).find(u'\uFFFD'), BStr::npos) << "a character was cut in half";
    // A short one stays whole.
    EXPECT_EQ(readable("short"), "short");
}

TEST_F(ClientTest, ReplyLimitReachesTheTransport) {
    EXPECT_EQ(client.getProperty(u"MaxReplyBytes"), Value(int32_t{256 << 20}));
    initHttp();
    struct Case { Value given; int64_t sent; };
    const Case cases[] = {
        {Value(int32_t{65536}), 65536},
        {Value(BStr(u"1000")), 1000},
        {Value(int16_t{1}), 1},
        {Value(int32_t{0}), int64_t{256} << 20},  // zero or negative: the default
        {Value(int32_t{-5}), int64_t{256} << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.given.toText()));
        client.setProperty(u"maxreplybytes", c.given);
        EXPECT_EQ(client.getProperty(u"MaxReplyBytes"), Value(static_cast<int32_t>(c.sent)));
        client.invoke(u"GetMessage", {u"t", u"e", u"1"});
        EXPECT_EQ(state->settings.back().maxReplyBytes, c.sent);
    }
    EXPECT_EQ(errorOf([&] { client.setProperty(u"MaxReplyBytes", Value(BStr(u"lots"))); }).number(),
              errorNumber(Err::InvalidPropertyValue));
}

TEST_F(ClientTest, OnlyTheDescriptionsFetchMayLeaveItsOrigin) {
    initHttp();
    client.invoke(u"GetMessage", {u"t", u"e", u"1"});
    ASSERT_EQ(state->requests.size(), 2u);
    EXPECT_EQ(state->requests[0].method, "GET");
    EXPECT_EQ(state->requests[0].redirects, Redirects::SameScheme);
    EXPECT_EQ(state->requests[1].method, "POST");
    EXPECT_EQ(state->requests[1].redirects, Redirects::SameOrigin);
}

TEST_F(ClientTest, PropertiesDefaultsAndRoundTrip) {
    EXPECT_EQ(client.getProperty(u"Timeout"), Value(int32_t{120000}));
    EXPECT_EQ(client.getProperty(u"ConnectTimeout"), Value(int32_t{120000}));
    EXPECT_EQ(client.getProperty(u"ProxyServer"), Value(BStr()));
    EXPECT_EQ(client.getProperty(u"EndPointURL"), Value(BStr()));

    // Before init, with any case of the names and the engine's value types.
    client.setProperty(u"TIMEOUT", Value(int16_t{-32000}));
    client.setProperty(u"connecttimeout", Value(int32_t{0}));
    client.setProperty(u"ProxyServer", Value(BStr(u"proxy:8080")));
    client.setProperty(u"ProxyUser", Value(BStr(u"pu")));
    client.setProperty(u"ProxyPassword", Value(BStr(u"proxy-secret")));
    client.setProperty(u"AuthUser", Value(BStr(u"au")));
    client.setProperty(u"AuthPassword", Value(BStr(u"auth-secret")));
    client.setProperty(u"CAFile", Value(BStr(u"/etc/extra.pem")));
    initHttp();
    EXPECT_EQ(client.getProperty(u"timeout"), Value(int32_t{-32000}));
    EXPECT_EQ(client.getProperty(u"ConnectTimeout"), Value(int32_t{0}));
    EXPECT_EQ(client.getProperty(u"proxyserver"), Value(BStr(u"proxy:8080")));
    EXPECT_EQ(client.getProperty(u"ProxyUser"), Value(BStr(u"pu")));
    EXPECT_EQ(client.getProperty(u"AuthUser"), Value(BStr(u"au")));
    EXPECT_EQ(client.getProperty(u"CAFile"), Value(BStr(u"/etc/extra.pem")));
    // The passwords read back empty, yet reach the transport, with the
    // description's fetch (under what is left of the default time-out) and
    // with the calls.
    EXPECT_EQ(client.getProperty(u"ProxyPassword"), Value(BStr()));
    EXPECT_EQ(client.getProperty(u"AuthPassword"), Value(BStr()));
    const TransportSettings fetched = state->settings.back();
    EXPECT_GT(fetched.timeoutMs, 0);
    EXPECT_LE(fetched.timeoutMs, 120000);
    EXPECT_EQ(fetched.connectTimeoutMs, fetched.timeoutMs);
    EXPECT_EQ(fetched.authPassword, "auth-secret");
    EXPECT_EQ(fetched.proxyPassword, "proxy-secret");
    client.invoke(u"GetMessage", {u"t", u"e", u"1"});
    const TransportSettings& s = state->settings.back();
    EXPECT_EQ(s.timeoutMs, -32000);
    EXPECT_EQ(s.connectTimeoutMs, 0);
    EXPECT_EQ(s.proxy, "proxy:8080");
    EXPECT_EQ(s.proxyUser, "pu");
    EXPECT_EQ(s.proxyPassword, "proxy-secret");
    EXPECT_EQ(s.authUser, "au");
    EXPECT_EQ(s.authPassword, "auth-secret");
    EXPECT_EQ(s.caFile, "/etc/extra.pem");
    // Text holding a number is accepted for the time-outs.
    client.setProperty(u"Timeout", Value(BStr(u"5000")));
    EXPECT_EQ(client.getProperty(u"Timeout"), Value(int32_t{5000}));
    // Read by automation's rule, as any number from text; reals are rounded.
    client.setProperty(u"Timeout", Value(BStr(u" 1,500 ")));
    EXPECT_EQ(client.getProperty(u"Timeout"), Value(int32_t{1500}));
    client.setProperty(u"ConnectTimeout", Value(2500.5));
    EXPECT_EQ(client.getProperty(u"ConnectTimeout"), Value(int32_t{2500}));
    // The proxy reads back as given; the transport gets host:port, 80 when
    // no port is given, nothing for ":" or "".
    struct Proxy { const char16_t* given; const char* sent; };
    for (Proxy p : {Proxy{u":", ""}, Proxy{u"", ""}, Proxy{u"proxy:", "proxy:80"}, Proxy{u"proxy", "proxy:80"},
                    Proxy{u"[::1]:3128", "[::1]:3128"}, Proxy{u"[::1]", "[::1]:80"}}) {
        client.setProperty(u"ProxyServer", Value(BStr(p.given)));
        EXPECT_EQ(client.getProperty(u"ProxyServer"), Value(BStr(p.given)));
        client.invoke(u"GetMessage", {u"t", u"e", u"1"});
        EXPECT_EQ(state->settings.back().proxy, p.sent) << toUtf8(p.given);
    }
}

// KeepAlive reaches the transport, from any form automation gives a switch.
TEST_F(ClientTest, KeepAliveIsASwitch) {
    EXPECT_EQ(client.getProperty(u"KeepAlive"), Value(true));
    initHttp();
    EXPECT_TRUE(state->settings.back().keepAlive);
    struct Case { const char* what; Value value; bool keepAlive; };
    const Case cases[] = {
        {"False", Value(false), false},         {"True", Value(true), true},
        {"0", Value(int16_t{0}), false},        {"-1", Value(int32_t{-1}), true},
        {"0.0", Value(0.0), false},             {"0.4", Value(0.4), true},
        {"\"false\"", Value(BStr(u"false")), false}, {"\" TRUE\"", Value(BStr(u"TRUE")), true},
        {"\"0\"", Value(BStr(u"0")), false},     {"\"1\"", Value(BStr(u"1")), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        client.setProperty(u"keepalive", c.value);
        EXPECT_EQ(client.getProperty(u"KeepAlive"), Value(c.keepAlive));
        client.invoke(u"GetMessage", {u"t", u"e", u"1"});
        EXPECT_EQ(state->settings.back().keepAlive, c.keepAlive);
    }
    for (const Value& bad : {Value(), Value::null(), Value(BStr(u"yes")), Value(BStr(u""))}) {
        AutomationError e = errorOf([&] { client.setProperty(u"KeepAlive", bad); });
        EXPECT_EQ(e.number(), errorNumber(Err::InvalidPropertyValue));
        EXPECT_NE(describe(e).find("'KeepAlive' takes True or False"), std::string::npos) << describe(e);
    }
    EXPECT_EQ(client.getProperty(u"KeepAlive"), Value(true));  // the last good value stands
}

TEST_F(ClientTest, PropertyErrors) {
    struct Case { BStr name; Value value; Err err; const char* mentions; };
    const Case cases[] = {
        {u"Timeoutt", Value(int32_t{1}), Err::UnknownProperty, "Timeoutt"},
        {u"", Value(int32_t{1}), Err::UnknownProperty, "''"},
        {u"Timeout", Value(BStr(u"soon")), Err::InvalidPropertyValue, "Timeout"},
        {u"ConnectTimeout", Value(), Err::InvalidPropertyValue, "ConnectTimeout"},
        {u"ProxyServer", Value(BStr(u"proxy:http")), Err::InvalidPropertyValue, "proxy:http"},
        {u"ProxyServer", Value(BStr(u"proxy:70000")), Err::InvalidPropertyValue, "ProxyServer"},
        {u"ProxyServer", Value(BStr(u":8080")), Err::InvalidPropertyValue, "':8080'"},
        {u"ProxyServer", Value(BStr(u"user@proxy:8080")), Err::InvalidPropertyValue, "ProxyServer"},
        {u"EndPointURL", Value(BStr(u"ftp://x")), Err::InvalidPropertyValue, "EndPointURL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.name));
        AutomationError e = errorOf([&] { client.setProperty(c.name, c.value); });
        EXPECT_EQ(e.number(), errorNumber(c.err));
        EXPECT_NE(describe(e).find(c.mentions), std::string::npos) << describe(e);
    }
    // A proxy given with its credentials inside is refused without repeating them.
    for (const char16_t* given : {u"ana:hunter2@proxy:8080", u"http://ana:hunter2@proxy:8080", u"hunter2@proxy"}) {
        SCOPED_TRACE(toUtf8(given));
        AutomationError e = errorOf([&] { client.setProperty(u"ProxyServer", Value(BStr(given))); });
        EXPECT_EQ(e.number(), errorNumber(Err::InvalidPropertyValue));
        EXPECT_EQ(describe(e).find("hunter2"), std::string::npos) << describe(e);
        EXPECT_NE(describe(e).find("ProxyPassword"), std::string::npos) << describe(e);
    }
    EXPECT_EQ(errorOf([&] { client.getProperty(u"Verbose"); }).number(), errorNumber(Err::UnknownProperty));
    EXPECT_EQ(client.getProperty(u"Timeout"), Value(int32_t{120000}));  // failed sets change nothing
}

TEST_F(ClientTest, TraceShowsTrafficButNoSecret) {
    std::string traced;
    std::vector<std::string> kinds;
    EXPECT_TRUE(client.setTrace(
        [&](TraceKind kind, std::string_view text) {
            kinds.emplace_back(traceKindName(kind));
            traced += std::string(text) + "\n";
        },
        {"user&pass"}));
    client.setProperty(u"AuthUser", Value(BStr(u"au")));
    client.setProperty(u"AuthPassword", Value(BStr(u"auth<pw>")));
    client.setProperty(u"ProxyPassword", Value(BStr(u"proxypw")));
    initHttp();
    state->reply = rpcReply("user&amp;pass");  // the service echoes the password back
    client.invoke(u"Authenticate", {u"ana", u"user&pass", u"B1"});
    client.invoke(u"Authenticate", {u"ana", u"auth<pw>", u"proxypw"});
    state->status = 500;
    state->reply = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault><faultcode>s:Client"
                   "</faultcode><faultstring>wrong password user&amp;pass for ana</faultstring></s:Fault></s:Body></s:Envelope>";
    AutomationError fault = errorOf([&] { client.invoke(u"Authenticate", {u"ana", u"user&pass", u"B1"}); });
    EXPECT_EQ(describe(fault).find("user&pass"), std::string::npos) << describe(fault);
    for (const char* secret : {"user&pass", "user&amp;pass", "auth<pw>", "auth&lt;pw&gt;", "proxypw"})
        EXPECT_EQ(traced.find(secret), std::string::npos) << secret << " in\n" << traced;
    EXPECT_NE(traced.find("<pass xsi:type=\"xsd:string\">********</pass>"), std::string::npos) << traced;
    EXPECT_NE(traced.find("<user xsi:type=\"xsd:string\">ana</user>"), std::string::npos);
    EXPECT_NE(traced.find("GET http://svc.test/TarvikWS.wsdl"), std::string::npos);
    EXPECT_NE(traced.find("POST http://svc.test/soap/rpcrouter"), std::string::npos);
    EXPECT_NE(traced.find("SOAPAction: \"urn:tarvik#Authenticate\""), std::string::npos);
    EXPECT_NE(traced.find("wrong password ******** for ana"), std::string::npos) << traced;
    EXPECT_EQ(kinds, (std::vector<std::string>{"description request", "description reply", "request", "reply",
                                               "request", "reply", "request", "reply"}));
}

// The origin decides where a SOAP call may be redirected: two spellings of
// one origin must compare equal, and nothing else may.
TEST(UrlText, OriginsAndFilePaths) {
    struct Origin { const char* url; const char* origin; };
    for (Origin c : {Origin{"http://Host.Test/soap", "http://host.test:80"},
                     Origin{"HTTP://host.test:80/x?y#z", "http://host.test:80"},
                     Origin{"https://host.test/", "https://host.test:443"},
                     Origin{"https://host.test:0443", "https://host.test:443"},
                     Origin{"http://user:pw@host.test:8080/a@b", "http://host.test:8080"},
                     Origin{"http://[::1]:3128/x", "http://[::1]:3128"},
                     Origin{"http://[::1]/x", "http://[::1]:80"},
                     Origin{"http:///x", ""},
                     Origin{"ftp://host.test/x", ""},
                     Origin{"/relative", ""}}) {
        EXPECT_EQ(originOf(c.url), c.origin) << c.url;
    }
    struct Path { const char* url; std::optional<std::string> path; };
    for (const Path& c : {Path{"file:///srv/x%20y.wsdl", "/srv/x y.wsdl"}, Path{"FILE://LocalHost/srv/x", "/srv/x"},
                          Path{"file:/srv/x", "/srv/x"}, Path{"file:///C:/dir/x.wsdl", "C:/dir/x.wsdl"},
                          Path{"file://elsewhere/x", std::nullopt}, Path{"file:///a%2", "/a%2"}}) {
        EXPECT_EQ(filePathOfUrl(c.url), c.path) << c.url;
    }
}

#ifdef TARVIK_SOURCE_DIR
// The property table is what the documentation shows: its rows in
// docs/soap-client.md, its names in the README's summary.
TEST(ClientDocs, ThePropertyTablesAreTheClients) {
    auto section = [](const std::string& file, const std::string& heading) {
        std::ifstream in(std::string(TARVIK_SOURCE_DIR) + "/" + file);
        EXPECT_TRUE(in) << file;
        std::vector<std::string> rows;
        std::string line;
        bool inside = false;
        while (std::getline(in, line)) {
            if (line.rfind("## ", 0) == 0) inside = line == heading;
            else if (inside && line.rfind("| `", 0) == 0) rows.push_back(line);
        }
        return rows;
    };
    std::vector<std::string> expected;
    std::string table;
    std::set<std::string> names;
    for (const Client::Property& p : Client::properties()) {
        expected.push_back("| `" + std::string(p.name) + "` | " + std::string(p.takes) + " | " + std::string(p.byDefault) +
                           " | " + std::string(p.notes) + " |");
        table += expected.back() + "\n";
        names.insert(std::string(p.name));
    }
    EXPECT_EQ(section("docs/soap-client.md", "## Connector properties"), expected)
        << "docs/soap-client.md's table of connector properties should read:\n" << table;

    std::set<std::string> summarised;
    for (const std::string& row : section("README.md", "## Connector properties")) {
        const std::string first = row.substr(2, row.find(" |", 2) - 2);
        for (size_t at = first.find('`'); at != std::string::npos; at = first.find('`', first.find('`', at + 1) + 1))
            summarised.insert(first.substr(at + 1, first.find('`', at + 1) - at - 1));
    }
    EXPECT_EQ(summarised, names) << "the README's summary of the connector properties";
}
#endif

TEST(ClientFactory, MakesIndependentClients) {
    SoapClientFactory f = clientFactory();
    SoapClientPtr a = f(), b = f();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    a->setProperty(u"Timeout", Value(int32_t{1}));
    EXPECT_EQ(b->getProperty(u"Timeout"), Value(int32_t{120000}));
    EXPECT_NE(dynamic_cast<Client*>(a.get()), nullptr);
}


// Envelopes written one after another into the room a large one left: each
// holds exactly its own arguments, larger or smaller than the one before.
TEST_F(ClientTest, EnvelopesInAKeptRoomHoldOnlyTheirOwnArguments) {
    initHttp();
    const std::string wsdl = test::rpcEncodedWsdl("http://svc.test/soap/rpcrouter");
    const BoundPort port = resolvePort(parseWsdl("mem.wsdl", [&](const std::string&) { return wsdl; }), "",
                                       "rpcrouter", "mem.wsdl");
    auto body = [](size_t n, char16_t c) {
        BStr text(n, c);
        return text;
    };
    const std::vector<std::pair<const char*, BStr>> steps = {
        {"a large body", body(30u << 20, u'a')},
        {"a smaller large one, in its room", body(26u << 20, u'b')},
        {"a small one, which lets the room go", body(1000, u'c')},
        {"a large one again", body(28u << 20, u'd')},
    };
    for (const auto& [what, message] : steps) {
        SCOPED_TRACE(what);
        const std::vector<CallArgument> args{BStrView(u"t"), BStrView(u"e"), Base64Argument{BStrView(message)}};
        state->requests.clear();
        client.invokeUtf8(u"GetMessage", args);
        ASSERT_EQ(state->requests.size(), 1u);
        const std::string want = buildEnvelope(*port.find("GetMessage"),
                                               {u"t", u"e", Basico::EncodeBase64Text(BStrView(message))});
        EXPECT_EQ(state->requests[0].body.size(), want.size());
        EXPECT_TRUE(state->requests[0].body == want) << "the envelope holds what it was not given";
    }
}

// A GetMessage whose payload the parse leaves out is checked by the pass
// that decodes it: whatever the payload holds, and wherever, the caller sees
// what the whole reading gives (the message, or the error's number, source
// and description), after as many attempts.
TEST(LongResult, TheDecodingPassChecksThePayloadAsTheWholeReadingDoes) {
    // The client with its long results always checked first.
    class CheckedFirst : public ForwardingSoapClient {
    public:
        using ForwardingSoapClient::ForwardingSoapClient;
        Utf8Result invokeUtf8Result(const BStr& operation, const std::vector<CallArgument>& arguments) override {
            return SoapClient::invokeUtf8Result(operation, arguments);
        }
    };
    // The client as it is, noting how many results came unchecked.
    class Noting : public ForwardingSoapClient {
    public:
        Noting(SoapClientPtr inner, size_t& unchecked) : ForwardingSoapClient(std::move(inner)), unchecked_(unchecked) {}
        Utf8Result invokeUtf8Result(const BStr& operation, const std::vector<CallArgument>& arguments) override {
            Utf8Result r = ForwardingSoapClient::invokeUtf8Result(operation, arguments);
            unchecked_ += r.unchecked();
            return r;
        }

    private:
        size_t& unchecked_;
    };
    size_t unchecked = 0;
    std::string bytes;
    for (int i = 0; i < 60000; ++i) bytes += static_cast<char>((i * 7919 + i / 256) & 0xFF);
    BStr plain;
    for (unsigned char b : bytes) plain += static_cast<char16_t>(b);
    const std::string b64 = Basico::EncodeBase64Ascii(BStrView(plain));
    struct Insert {
        const char* what;
        std::string text;
    };
    const Insert inserts[] = {
        {"nothing", ""},
        {"a line break", "\n"},
        {"a tab and a blank", "\t "},
        {"a control character", "\x01"},
        {"a CR LF", "\r\n"},
        {"an escaped ampersand", "&amp;"},
        {"a character reference to NUL", "&#0;"},
        {"a letter outside ASCII", "\xC3\xA9"},
        {"a byte that is not UTF-8", "\xFF"},
        {"U+FFFF", "\xEF\xBF\xBF"},
        {"an encoded surrogate", "\xED\xA0\x80"},
        {"an element", "<b/>"},
        {"a pad inside", "="},
    };
    // Head (right after the status), inside the vector loops at several
    // alignments, and the tail (among the last characters and the pads).
    const std::vector<size_t> places = {0, 1, 2, 3, 4, 5, 100, 1001, 4097, 40000, b64.size() - 3, b64.size() - 1,
                                        b64.size()};
    struct Reply {
        std::string label, body;
    };
    std::vector<Reply> replies;
    for (const Insert& insert : inserts)
        for (size_t at : places) {
            std::string payload = "00|" + b64;
            payload.insert(at, insert.text);
            replies.push_back({std::string(insert.what) + " at " + std::to_string(at), rpcReply(payload)});
        }
    replies.push_back({"an error status", rpcReply("01|" + b64)});
    replies.push_back({"a control character in the status", rpcReply("0\x01|" + b64)});
    replies.push_back({"a fault", "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
                                  "<faultcode>s:Server</faultcode><faultstring>" + b64 + "</faultstring></s:Fault>"
                                  "</s:Body></s:Envelope>"});

    struct Outcome {
        std::string message;  // the message's UTF-8, or the error
        size_t posts = 0;
        bool operator==(const Outcome&) const = default;
    };
    auto run = [&](const std::string& reply, bool checkedFirst) {
        auto state = std::make_shared<FakeTransport::State>();
        state->documents["http://svc.test/TarvikWS.wsdl"] = test::rpcEncodedWsdl("http://svc.test/soap/rpcrouter");
        state->reply = reply;
        TarvikWS ws(
            [state, checkedFirst, &unchecked]() -> SoapClientPtr {
                SoapClientPtr c = makeClient(std::make_unique<FakeTransport>(state));
                if (checkedFirst) return std::make_shared<CheckedFirst>(c);
                return std::make_shared<Noting>(c, unchecked);
            },
            [](int32_t) {});
        ws.Init(u"http://svc.test/TarvikWS.wsdl", u"");
        ws.SetReintentos(3);
        ws.SetSleepReintentos(0);
        Outcome o;
        try {
            o.message = toUtf8(ws.GetMessage(u"1_1"));
        } catch (const AutomationError& e) {
            o.message = "error " + std::to_string(e.number()) + " from " + toUtf8(e.source()) + ": " + describe(e);
        }
        for (const HttpRequest& r : state->requests) o.posts += r.method == "POST";
        return o;
    };
    size_t failures = 0, retried = 0;
    for (const Reply& r : replies) {
        SCOPED_TRACE(r.label);
        const Outcome want = run(r.body, true);
        const Outcome got = run(r.body, false);
        EXPECT_EQ(got.message.substr(0, 300), want.message.substr(0, 300));
        EXPECT_TRUE(got.message == want.message);
        EXPECT_EQ(got.posts, want.posts);
        failures += want.message.rfind("error ", 0) == 0;
        retried += want.posts > 1;
    }
    // The cases reach both sides of each decision, and most come unchecked.
    EXPECT_GT(unchecked, replies.size() / 2);
    EXPECT_GT(failures, 0u);
    EXPECT_LT(failures, replies.size());
    EXPECT_GT(retried, 0u);
    EXPECT_TRUE(run(replies.front().body, false).message == toUtf8(Basico::DecodeBase64Utf8(std::string_view(b64))));
}

}  // namespace
}  // namespace tarvik::soap
