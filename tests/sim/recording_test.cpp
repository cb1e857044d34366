// Record and replay: the simulator as a proxy in front of a platform (here
// a small HTTP server of the test's own, which can misbehave), what it
// writes, and how it answers from a recording.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/socket.h>
#include <zlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim/envelope.hpp"
#include "sim/http_server.hpp"
#include "sim/recording.hpp"
#include "sim/simulator.hpp"
#include "tests/sim/loopback.hpp"

using namespace tarvik::sim;

namespace {

std::string roundTrip(int port, const std::string& request) {
    int fd = tarvik::sim::test::connectLoopback(port);
    if (fd < 0) return "(no connection)";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string in;
    char buf[8192];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return in;
}

std::string statusOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string bodyOf(const std::string& answer) {
    auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

std::string envelope(const std::string& operation, const std::vector<std::pair<std::string, std::string>>& args) {
    std::string out =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><m:" +
        operation + " xmlns:m=\"urn:TarvikWS\">";
    for (const auto& [name, value] : args) out += "<" + name + ">" + value + "</" + name + ">";
    return out + "</m:" + operation + "></s:Body></s:Envelope>";
}

std::string soapPost(int port, const std::string& body, const std::string& extraHeaders = "") {
    return roundTrip(port, "POST /rpcrouter HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: text/xml; charset=utf-8\r\nSOAPAction: \"\"\r\n" + extraHeaders +
                              "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body);
}

std::string escala(const std::string& token, const std::string& port) {
    return envelope("GetEscala", {{"token", token}, {"esnif", "A12345674"}, {"portOfCall", port}});
}

std::string gzip(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        path = std::filesystem::temp_directory_path() /
               ("tarvik-sim-rec-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return (path / name).string(); }
    static std::atomic<int>& counter() {
        static std::atomic<int> n{0};
        return n;
    }
};

// A platform of the test's own: every POST goes to handler.
struct FakePlatform {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<int> posts{0};
    explicit FakePlatform(std::function<void(const httplib::Request&, httplib::Response&)> handler) {
        server.Post("/rpcrouter", [this, handler](const httplib::Request& req, httplib::Response& res) {
            ++posts;
            handler(req, res);
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakePlatform() {
        server.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/rpcrouter"; }
};

Config recorderConfig(const std::string& upstream, const std::string& file) {
    Config c = sampleConfig();
    c.upstreamUrl = upstream;
    c.recordPath = file;
    return c;
}

TEST(Recorder, ThePlatformsReplyGoesBackUnchangedAndIsRecordedWhateverItIs) {
    struct Case {
        const char* name;
        int status;
        const char* type;
        std::string body;
        const char* result;  // the recorded result, or nullptr for null
    } cases[] = {
        {"a reply", 200, "text/xml; charset=utf-8", responseEnvelope("GetEscala", "00|ESCALA <1> & 2"),
         "00|ESCALA <1> & 2"},
        {"a fault", 500, "text/xml", faultEnvelope("Server", "down for maintenance"), nullptr},
        {"an error page", 503, "text/html", "<html><body>Service Unavailable</body></html>", nullptr},
        {"not UTF-8", 200, "text/xml; charset=iso-8859-1",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><s:Envelope "
         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><r><return>00|Mar\xEDtima</return></r>"
         "</s:Body></s:Envelope>",
         "00|Mar\xC3\xADtima"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatform platform([&](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            res.set_content(c.body, c.type);
        });
        TempDir dir;
        const std::string file = dir.file("r.jsonl");
        {
            Simulator recorder(recorderConfig(platform.url(), file));
            recorder.start();
            const std::string answer = soapPost(recorder.port(), escala("t0k3n", "ESVLC26001"));
            EXPECT_EQ(statusOf(answer), "HTTP/1.1 " + std::to_string(c.status) + " " + http::reasonPhrase(c.status));
            EXPECT_NE(answer.find(std::string("Content-Type: ") + c.type + "\r\n"), std::string::npos) << answer;
            EXPECT_EQ(bodyOf(answer), c.body);
        }
        // The replay gives the same status, type and bytes.
        Config rc = sampleConfig();
        rc.replayPath = file;
        Simulator replayer(rc);
        replayer.start();
        const std::string answer = soapPost(replayer.port(), escala("another-token", "ESVLC26001"));
        EXPECT_EQ(statusOf(answer), "HTTP/1.1 " + std::to_string(c.status) + " " + http::reasonPhrase(c.status));
        EXPECT_NE(answer.find(std::string("Content-Type: ") + c.type + "\r\n"), std::string::npos) << answer;
        EXPECT_EQ(bodyOf(answer), c.body);
        Replayer read(file);
        ASSERT_EQ(read.size(), 1u);
        const RecordedExchange* e = read.answer("GetEscala", {"x", "A12345674", "ESVLC26001"});
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->result.has_value(), c.result != nullptr);
        if (c.result) {
            EXPECT_EQ(*e->result, c.result);
        }
    }
}

TEST(Recorder, APlatformThatFailsIsBoundedAndTheFailureRecorded) {
    const std::string big(300000, 'x');
    struct Case {
        const char* name;
        std::function<void(const httplib::Request&, httplib::Response&)> handler;
        const char* says;
    } cases[] = {
        {"too slow",
         [](const httplib::Request&, httplib::Response& res) {
             std::this_thread::sleep_for(std::chrono::milliseconds(2500));
             res.set_content("late", "text/plain");
         },
         "no reply within 1"},
        {"too large",
         [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); },
         "larger than 100000 bytes"},
        {"too large once inflated",
         [&](const httplib::Request&, httplib::Response& res) {
             res.set_header("Content-Encoding", "gzip");
             res.set_content(gzip(big), "text/xml");
         },
         "larger than 100000 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatform platform(c.handler);
        TempDir dir;
        Config config = recorderConfig(platform.url(), dir.file("r.jsonl"));
        config.upstreamTimeoutSeconds = 1;
        config.upstreamMaxReplyBytes = 100000;
        Simulator recorder(config);
        recorder.start();
        const auto t0 = std::chrono::steady_clock::now();
        const std::string answer = soapPost(recorder.port(), escala("tok", "ESVLC26001"));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        EXPECT_EQ(statusOf(answer), "HTTP/1.1 502 Bad Gateway");
        EXPECT_NE(answer.find("faultcode>SOAP-ENV:Server<"), std::string::npos) << answer;
        if (c.says) {
            EXPECT_NE(answer.find(c.says), std::string::npos) << answer;
        }
        const std::string text = readFile(dir.file("r.jsonl"));
        EXPECT_NE(text.find("\"http\": 502"), std::string::npos) << text;
        EXPECT_NE(text.find("\"error\": \"the platform"), std::string::npos) << text;
    }
    // Nothing listening at all: a port bound and never listening, held
    // for the test so that no other program can take it meanwhile.
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int unused = ntohs(a.sin_port);
    TempDir dir;
    Simulator recorder(recorderConfig("http://127.0.0.1:" + std::to_string(unused) + "/rpcrouter", dir.file("r")));
    recorder.start();
    const std::string answer = soapPost(recorder.port(), escala("tok", "ESVLC26001"));
    EXPECT_EQ(statusOf(answer), "HTTP/1.1 502 Bad Gateway");
    EXPECT_NE(answer.find("gave no reply"), std::string::npos) << answer;
    ::close(held);
}

TEST(Recorder, NoSecretIsWrittenWhereverThePlatformPutsIt) {
    // A careless platform: it echoes the caller's credentials and password,
    // spells the token with character references, and gives it again in a
    // later reply.
    std::string lastToken = "5ec2e7t0ken0f48hexd1g1ts0000000000000000000000aa";
    FakePlatform platform([&](const httplib::Request& req, httplib::Response& res) {
        if (req.body.find("Authenticate") != std::string::npos) {
            std::string spelled;
            for (char ch : lastToken) spelled += "&#" + std::to_string(static_cast<int>(ch)) + ";";
            res.set_content(
                "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                "<r><return>00|" + spelled + "</return></r><!-- seen " + req.get_header_value("Authorization") +
                    " for pass clave-de-ana-41 --></s:Body></s:Envelope>",
                "text/xml");
        } else {
            res.set_content(responseEnvelope("GetEscala", "00|token was " + lastToken), "text/xml");
        }
    });
    TempDir dir;
    const std::string file = dir.file("r.jsonl");
    {
        std::string url = platform.url();
        url.replace(url.find("://") + 3, 0, "gw:url%3Aclave-9@");
        Simulator recorder(recorderConfig(url, file));
        recorder.start();
        const std::string login = soapPost(
            recorder.port(),
            envelope("Authenticate", {{"user", "ana"}, {"pass", "clave-de-ana-41"}, {"esnif", "A12345674"}}),
            "Authorization: Basic Y2FsbGVyOmNhbGxlci1jbGF2ZS0z\r\n");  // caller:caller-clave-3
        // The caller gets the platform's reply as it came, token and all.
        EXPECT_NE(login.find("&#53;&#101;"), std::string::npos) << login;
        EXPECT_NE(soapPost(recorder.port(), escala(lastToken, "ESVLC26001")).find("token was " + lastToken),
                  std::string::npos);
    }
    const std::string text = readFile(file);
    for (const char* secret : {"clave-de-ana-41", "url:clave-9", "url%3Aclave-9", "Z3c6dXJsOmNsYXZlLTk=",
                               "5ec2e7t0ken", "&#53;&#101;&#99;", "caller-clave-3", "Y2FsbGVyOmNhbGxlci1jbGF2ZS0z"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    // The masked recording still answers both calls.
    Replayer replay(file);
    EXPECT_NE(replay.answer("Authenticate", {"ana", "any", "A12345674"}), nullptr);
    const RecordedExchange* e = replay.answer("GetEscala", {"any", "A12345674", "ESVLC26001"});
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->result, std::optional<std::string>("00|token was ********"));
}

TEST(Recorder, EveryExchangesOwnSecretsAreMaskedPastTheBoundOfRememberedOnes) {
    TempDir dir;
    const std::string file = dir.file("many.jsonl");
    {
        Recorder recorder(file, "http://platform.test/rpcrouter", {});
        for (int i = 0; i < 1100; ++i) {
            const std::string n = std::to_string(100000 + i);
            UpstreamReply reply{200, "text/xml", responseEnvelope("Authenticate", "00|token-" + n), ""};
            recorder.record("Authenticate", {"ana", "password-" + n, "A12345674"}, reply, 1.0, "",
                            "Basic " + n + "-credential");
        }
    }
    const std::string text = readFile(file);
    for (const char* secret : {"token-1", "password-1", "-credential"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(Replayer(file).size(), 1100u);
}

// A recording written by hand, as a developer may trim or edit one.
const char* kRecording =
    "{\"recording\": \"tarvikws-sim recording\", \"version\": 1, \"upstream\": \"https://platform.test/rpcrouter\"}\n"
    "{\"entry\": 1, \"operation\": \"Authenticate\", \"arguments\": {\"user\": \"ana\", \"pass\": \"********\", "
    "\"esnif\": \"A12345674\"}, \"http\": 200, \"contentType\": \"text/xml\", \"result\": \"00|********\", "
    "\"reply\": \"<login 1/>\"}\n"
    "\n"
    "{\"entry\": 2, \"operation\": \"GetEscala\", \"arguments\": {\"token\": \"********\", \"esnif\": "
    "\"A12345674\", \"portOfCall\": \"ESVLC26001\"}, \"http\": 200, \"contentType\": \"text/xml\", \"result\": "
    "\"00|first\", \"reply\": \"<first/>\"}\n"
    "{\"entry\": 3, \"operation\": \"GetEscala\", \"arguments\": {\"token\": \"********\", \"esnif\": "
    "\"A12345674\", \"portOfCall\": \"ESVLC26002\"}, \"http\": 200, \"contentType\": \"text/xml\", \"result\": "
    "\"00|other\", \"reply\": \"<other/>\"}\n"
    "{\"entry\": 4, \"operation\": \"GetEscala\", \"arguments\": {\"token\": \"********\", \"esnif\": "
    "\"A12345674\", \"portOfCall\": \"ESVLC26001\"}, \"http\": 500, \"contentType\": \"text/xml\", \"result\": "
    "null, \"reply\": \"<second \\u00e9\\ud83d\\ude00/>\"}\n";

TEST(Replayer, AnswersInRecordedOrderAndTheLastOneAgainAfter) {
    TempDir dir;
    const std::string file = dir.file("hand.jsonl");
    std::ofstream(file) << kRecording;
    Config c = sampleConfig();
    c.replayPath = file;
    Simulator sim(c);
    sim.start();
    struct Step {
        std::string request;
        const char* status;
        const char* body;  // nullptr: a fault, checked below
    } steps[] = {
        {envelope("Authenticate", {{"user", "ana"}, {"pass", "whatever"}, {"esnif", "A12345674"}}), "HTTP/1.1 200 OK",
         "<login 1/>"},
        {escala("t1", "ESVLC26001"), "HTTP/1.1 200 OK", "<first/>"},
        {escala("t2", "ESVLC26001"), "HTTP/1.1 500 Internal Server Error", "<second \xC3\xA9\xF0\x9F\x98\x80/>"},
        {escala("t3", "ESVLC26001"), "HTTP/1.1 500 Internal Server Error", "<second \xC3\xA9\xF0\x9F\x98\x80/>"},
        {escala("t3", "ESVLC26002"), "HTTP/1.1 200 OK", "<other/>"},
        {envelope("Authenticate", {{"user", "ana"}, {"pass", "other"}, {"esnif", "A12345674"}}), "HTTP/1.1 200 OK",
         "<login 1/>"},
        // Unrecorded: another user, another port call.
        {envelope("Authenticate", {{"user", "bruno"}, {"pass", "p"}, {"esnif", "A12345674"}}),
         "HTTP/1.1 500 Internal Server Error", nullptr},
        {escala("t3", "ESVLC26009"), "HTTP/1.1 500 Internal Server Error", nullptr},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.request);
        const std::string answer = soapPost(sim.port(), s.request);
        EXPECT_EQ(statusOf(answer), s.status);
        if (s.body) {
            EXPECT_EQ(bodyOf(answer), s.body);
        } else {
            EXPECT_NE(bodyOf(answer).find("faultcode>SOAP-ENV:Client<"), std::string::npos) << answer;
        }
    }
    // The fault names the call, its secret argument masked.
    const std::string fault = bodyOf(soapPost(
        sim.port(), envelope("Authenticate", {{"user", "bruno"}, {"pass", "clave-7"}, {"esnif", "B87654321"}})));
    EXPECT_NE(fault.find("no recorded reply for Authenticate(user=\"bruno\", pass=********, esnif=\"B87654321\") in " +
                         file),
              std::string::npos)
        << fault;
    EXPECT_EQ(fault.find("clave-7"), std::string::npos);

    // The console's log says which entry answered.
    const std::string log =
        roundTrip(sim.port(), "GET /control/log HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    for (const char* entry : {"#1", "#2", "#4", "#3"})
        EXPECT_NE(log.find("\"recording\": \"" + file + " " + std::string(entry) + "\""), std::string::npos) << entry << log;
    EXPECT_NE(log.find("\"recording\": \"not recorded\""), std::string::npos) << log;
}

TEST(Replayer, AFileThatIsNoRecordingIsRefusedWithItsLine) {
    const std::string head = "{\"recording\": \"tarvikws-sim recording\", \"version\": 1}\n";
    const std::string escalaArgs = "\"arguments\": {\"token\": \"\", \"esnif\": \"A\", \"portOfCall\": \"P\"}";
    struct Case {
        std::string text;
        const char* says;
    } cases[] = {
        {"", "empty, not a recording"},
        {"{\"recording\": \"something else\", \"version\": 1}\n", "line 1: not a recording of tarvikws-sim"},
        {"{\"recording\": \"tarvikws-sim recording\", \"version\": 2}\n", "line 1: a recording of another version"},
        {head + "{\"operation\": \"GetEscala\", " + escalaArgs + ", \"http\": 200, \"reply\": \"x\"\n",
         "line 2: not JSON"},
        {head + "{\"operation\": \"Nope\", " + escalaArgs + ", \"http\": 200, \"reply\": \"x\"}\n",
         "line 2: unknown operation Nope"},
        {head + "\n{\"operation\": \"GetEscala\", \"arguments\": {\"token\": \"\"}, \"http\": 200, \"reply\": \"x\"}\n",
         "line 3: GetEscala has no text argument esnif"},
        {head + "{\"operation\": \"GetEscala\", " + escalaArgs + ", \"http\": 99, \"reply\": \"x\"}\n",
         "line 2: http is no HTTP status"},
        {head + "{\"operation\": \"GetEscala\", " + escalaArgs + ", \"http\": 200}\n", "line 2: no reply"},
        {head + "{\"operation\": \"GetEscala\", " + escalaArgs + ", \"http\": 200, \"reply\": \"\\ud800\"}\n",
         "line 2: not JSON: a lone surrogate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        const std::string file = dir.file("bad.jsonl");
        std::ofstream(file) << c.text;
        try {
            Replayer r(file);
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        }
    }
}

TEST(Recorder, AProxyKeepsItsOwnChecksAndNeverOverwritesARecording) {
    // A proxy the environment names is not used for a platform on loopback.
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    struct Unset {
        ~Unset() { ::unsetenv("http_proxy"); }
    } unset;
    FakePlatform platform([](const httplib::Request&, httplib::Response& res) {
        res.set_content(responseEnvelope("GetEscala", "00|x"), "text/xml");
    });
    TempDir dir;
    const std::string file = dir.file("r.jsonl");
    Simulator recorder(recorderConfig(platform.url(), file));
    recorder.start();
    const std::string body = escala("tok", "ESVLC26001");
    auto post = [&](const std::string& headers) {
        return roundTrip(recorder.port(), "POST /rpcrouter HTTP/1.1\r\n" + headers +
                                             "Content-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    const std::string host = "Host: 127.0.0.1:" + std::to_string(recorder.port()) + "\r\n";
    EXPECT_EQ(statusOf(post("Host: attacker.test\r\n")).substr(9, 3), "421");
    EXPECT_EQ(statusOf(post(host + "Origin: http://attacker.test\r\n")).substr(9, 3), "403");
    EXPECT_EQ(statusOf(post(host + "Sec-Fetch-Site: cross-site\r\n")).substr(9, 3), "403");
    EXPECT_EQ(platform.posts.load(), 0);
    EXPECT_EQ(statusOf(post(host)).substr(9, 3), "200");
    EXPECT_EQ(platform.posts.load(), 1);
    EXPECT_EQ(statusOf(roundTrip(recorder.port(), "POST /control/reset HTTP/1.1\r\n" + host +
                                                     "Connection: close\r\nContent-Length: 0\r\n\r\n"))
                  .substr(9, 3),
              "403");
    const std::string log =
        roundTrip(recorder.port(), "GET /control/log HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_NE(log.find("\"recording\": \"recorded: " + file + " #1\""), std::string::npos) << log;

    // A second recorder on the same file is refused; the file is intact.
    const std::string before = readFile(file);
    try {
        Simulator again(recorderConfig(platform.url(), file));
        ADD_FAILURE() << "a recording was opened twice";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("already exists"), std::string::npos) << e.what();
    }
    EXPECT_EQ(readFile(file), before);
}

TEST(Recorder, AnUpstreamUrlItCannotUseIsRefusedWithoutItsPassword) {
    for (const char* url : {"ftp://user:pw-zz@host/x", "file:///etc/passwd", "http://", "http://:pw-zz@host/",
                            "platform.test/rpcrouter", "http://host/a b"}) {
        SCOPED_TRACE(url);
        try {
            Upstream u(url, 1000, 1000);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).find("pw-zz"), std::string::npos) << e.what();
        }
    }
    Upstream u("https://gw:p%40ss@platform.test:8443/rpcrouter?x=1", 1000, 1000);
    EXPECT_EQ(u.url(), "https://platform.test:8443/rpcrouter?x=1");
}

}  // namespace
