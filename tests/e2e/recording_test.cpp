// A whole session recorded through a simulator that forwards to a second one
// (the "platform"), then replayed from the file: TarvikWS sees the same
// results both times, and the file holds none of the session's secrets.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "fixture.hpp"
#include "sim/recording.hpp"

namespace e2e {
namespace {

// Runs one scripted session three times: live through a simulator that records while forwarding to
// a second one, then twice against a simulator that replays the file. The fixture owns the
// platform and a temporary directory, and session() turns the outcome of each call, errors
// included, into a line of text, so that whole runs can be compared. Tokens are collected apart
// because the recording masks them. The recorder has to be gone before the file is read, and the
// platform stopped before the replay, or the answers might not come from the file.
constexpr const char* kGatewayUser = "pasarela";
constexpr const char* kGatewayPassword = "clave-de-pasarela-93";
// Sent in the login that is refused, then searched for in the file: a rejected password must not
// be recorded either.
constexpr const char16_t* kWrongPass = u"no-es-la-clave-55";

// Builds the text that HTTP basic authentication puts in its header, so the file can be searched
// for it. Three bytes become four characters: Man is 0x4D616E, which splits into 19, 22, 5 and 46
// and gives TWFu. A lone M gives 19 and 16, then padding: TQ==.
std::string base64(const std::string& bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size() is unsigned: size() - 2 would wrap round for inputs
    // shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts keep bytes above 127 from being sign-extended, which would set high bits and
        // push v >> 18 beyond the 64 entries of the table.
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
    }
    // One or two bytes may be left over. The missing low bits stay zero and padding brings the
    // group to four characters; with nothing left, neither branch adds anything.
    if (bytes.size() - i == 1) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
    }
    return out;
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened yields an empty string, in which no secret would be found. The
    // later ASSERT on stat is what catches a missing recording.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

tarvik::sim::Config platformConfig() {
    tarvik::sim::Config c = tarvik::sim::sampleConfig();
    c.basicAuthUser = kGatewayUser;
    c.basicAuthPasswordSha256 = tarvik::sim::sha256Hex(kGatewayPassword);
    return c;
}

struct Client {
    std::unique_ptr<tarvik::TarvikWS> ws;
};

// Where the HTTP credentials come from: the URL the recorder forwards to,
// or the caller (its Authorization header goes through).
enum class Credentials { InUpstreamUrl, FromCaller };

class Recording : public testing::TestWithParam<Credentials> {
protected:
    Recording() : platform(platformConfig()) {
        platform.start();
        // The process id and the address of the fixture keep the directories of tests running side
        // by side apart.
        dir = std::filesystem::temp_directory_path() /
              ("tarvik-recording-" + std::to_string(::getpid()) + "-" +
               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(dir);
        file = (dir / "session.jsonl").string();
    }
    ~Recording() override { std::filesystem::remove_all(dir); }

    std::unique_ptr<tarvik::TarvikWS> client(const std::string& wsdl) {
        // The sleeper does nothing, so no call can hold up the test.
        auto ws = std::make_unique<tarvik::TarvikWS>(tarvik::soap::clientFactory(), [](int32_t) {});
        ws->Init(tarvik::fromUtf8(wsdl), u"");
        // After Init, which would set the limit back to 10. With a single attempt each call sends
        // one request, so a failure cannot add repeats to the recorded sequence.
        ws->SetReintentos(1);
        if (GetParam() == Credentials::FromCaller) {
            ws->GetSOAP()->setProperty(u"AuthUser", tarvik::Value(tarvik::fromUtf8(kGatewayUser)));
            ws->GetSOAP()->setProperty(u"AuthPassword", tarvik::Value(tarvik::fromUtf8(kGatewayPassword)));
        }
        return ws;
    }

    // The whole session against one simulator: what each call gave, as
    // text (the tokens aside, which a recording masks), and the tokens.
    std::vector<std::string> session(const std::string& wsdl, std::vector<std::string>& tokens) {
        std::vector<std::string> out;
        // An AutomationError becomes a line too, so the session goes on and each call adds one
        // entry, at the same index in every run. If call() throws, the first push_back has not
        // happened yet.
        auto run = [&](const std::string& what, auto&& call) {
            try {
                out.push_back(what + " -> " + call());
            } catch (const tarvik::AutomationError& e) {
                out.push_back(what + " -> error " + std::to_string(e.number()) + ": " + u8(e.description()));
            }
        };
        auto ana = client(wsdl);
        run("bad login", [&] { return std::string(ana->Authenticate(kAna, kWrongPass, kA) ? "true" : "false"); });
        run("login ana", [&] { return std::string(ana->Authenticate(kAna, kAnaPass, kA) ? "true" : "false"); });
        tokens.push_back(u8(ana->getTokenSeguridad()));
        // Accented letters, a euro sign and a line break have to come back unchanged in "get
        // first", both from the platform and from the file.
        run("send 1", [&] { return std::to_string(ana->SendMessage(kB, u"IFTSTA", u"Línea 1\r\nEÑE €", u"EDI")); });
        run("send 2", [&] { return std::to_string(ana->SendMessage(kB, u"COPARN", u"<b>&amp;</b>", u"XML")); });
        auto bruno = client(wsdl);
        run("login bruno", [&] { return std::string(bruno->Authenticate(kBruno, kBrunoPass, kB) ? "true" : "false"); });
        tokens.push_back(u8(bruno->getTokenSeguridad()));
        auto pending = [&] {
            // The start date lies far enough back to take in both messages just sent.
            std::string list = std::to_string(bruno->GetPendingMessagesStringDate(u"20000101000000"));
            // Items are counted from 1, so the loop runs up to and including the count.
            for (int16_t i = 1; i <= bruno->ListPendingCount(); ++i) list += " " + u8(bruno->ListPendingFullItem(i));
            return list + " last " + u8(bruno->LastSyncString());
        };
        run("pending", pending);
        // Fetching the first message takes it off the pending list, so the next listing drops from
        // 2 to 1.
        run("get first", [&] { return u8(bruno->GetMessage(bruno->ListPendingTrkIdItem(1))); });
        // The same request again: the platform's answer has changed (one
        // message fetched), and the replay gives the second answer second.
        run("pending again", pending);
        run("get unknown", [&] { return u8(bruno->GetMessage(u"999_1")); });
        run("delivery order", [&] {
            return u8(ana->GetEntregueseAdmitase(u"E", u"A12345674", u"2026000123", u"MSKU1234565"));
        });
        run("manifest", [&] { return u8(ana->GetImportManifest(u"ESVLC26001")); });
        run("port call", [&] { return u8(ana->GetEscala(u"ESVLC26002")); });
        run("unknown port call", [&] { return u8(ana->GetEscala(u"XXNOPE")); });
        run("generic", [&] { return u8(ana->GetGenericWS(u"TARIFAS", u"", u"", u"")); });
        run("echo", [&] { return u8(ana->GetGenericWS(u"ECHO", u"uno;dos", u"", u"")); });
        run("unknown function", [&] { return u8(ana->GetGenericWS(u"NOPE", u"", u"", u"")); });
        return out;
    }

    tarvik::sim::Simulator platform;
    std::filesystem::path dir;
    std::string file;
};

TEST_P(Recording, SessionRecordedThenReplayedGivesTheSameResults) {
    std::string upstream = platform.endpointUrl();
    if (GetParam() == Credentials::InUpstreamUrl)
        upstream.replace(upstream.find("://") + 3, 0, std::string(kGatewayUser) + ":" + kGatewayPassword + "@");

    std::vector<std::string> live, tokens;
    {
        // The inner scope destroys the recorder before the file is examined and replayed.
        tarvik::sim::Config c = tarvik::sim::sampleConfig();
        c.upstreamUrl = upstream;
        c.recordPath = file;
        tarvik::sim::Simulator recorder(c);
        recorder.start();
        live = session(recorder.wsdlUrl(), tokens);
    }
    // The platform really answered: logins worked, messages went to bruno.
    ASSERT_EQ(live.size(), 16u);
    EXPECT_EQ(live[0], "bad login -> error 1: 10|Invalid user or password");
    EXPECT_EQ(live[1], "login ana -> true");
    // The last 14 characters are the synchronisation date, which differs from run to run. They are
    // taken from the line itself, so just the part before them is really checked.
    EXPECT_EQ(live[5], "pending -> 2 1001_1.IFTSTA.EDI.A12345674 1002_1.COPARN.XML.A12345674 last " +
                           live[5].substr(live[5].size() - 14));
    EXPECT_EQ(live[6], "get first -> Línea 1\r\nEÑE €");
    EXPECT_EQ(live[7].substr(0, 47), "pending again -> 1 1002_1.COPARN.XML.A12345674 ");
    EXPECT_EQ(live[8], "get unknown -> error 1: 20|Unknown message");
    // The refused login counts as well: one bad, then ana and bruno.
    EXPECT_EQ(platform.callCount("Authenticate"), 3);
    // Shows that the gateway credentials reached the platform with every forwarded request, in
    // both modes.
    EXPECT_EQ(platform.callCount("(unauthorised)"), 0);

    // Nothing secret in the file: the passwords, the tokens, the gateway's
    // credentials in the clear or as they go in the header.
    const std::string text = readFile(file);
    ASSERT_EQ(tokens.size(), 2u);
    for (const std::string& secret : {std::string("ana-sim-1"), std::string("bruno-sim-2"),
                                      tarvik::toUtf8(kWrongPass), std::string(kGatewayPassword),
                                      base64(std::string(kGatewayUser) + ":" + kGatewayPassword), tokens[0],
                                      tokens[1]}) {
        SCOPED_TRACE(secret);
        // An empty text is found at position 0 of any string, so a missing token would otherwise
        // look like a leaked one.
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(text.find(secret), std::string::npos);
    }
    // Catches token-like text beyond the two tokens the session collected.
    EXPECT_FALSE(std::regex_search(text, std::regex("[0-9a-f]{48}"))) << "a token-like text in the recording";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Replayed, with the platform gone: the same results.
    platform.stop();
    tarvik::sim::Config c = tarvik::sim::sampleConfig();
    c.replayPath = file;
    tarvik::sim::Simulator replayer(c);
    replayer.start();
    std::vector<std::string> replayTokens;
    std::vector<std::string> replayed = session(replayer.wsdlUrl(), replayTokens);
    // Includes the synchronisation dates, which match because the replay returns the recorded
    // ones.
    EXPECT_EQ(replayed, live);
    // TarvikWS received the mask as its token and sent it back in later calls, and the replayer
    // still found their answers.
    EXPECT_EQ(replayTokens, (std::vector<std::string>{tarvik::sim::kMasked, tarvik::sim::kMasked}));

    // Once more: every call now gets the last reply recorded for it, so
    // the pending list stays the second one.
    replayTokens.clear();
    std::vector<std::string> again = session(replayer.wsdlUrl(), replayTokens);
    // The first replay used up both recorded listings, 2 messages and then 1, so even the first
    // listing of this pass shows 1. The 41 characters compared end before the date.
    EXPECT_EQ(again[5].substr(0, 41), "pending -> 1 1002_1.COPARN.XML.A12345674 ");
}

INSTANTIATE_TEST_SUITE_P(Credentials, Recording,
                         testing::Values(Credentials::InUpstreamUrl, Credentials::FromCaller),
                         [](const testing::TestParamInfo<Credentials>& info) {
                             // The names must be valid in a test name, so letters only; without
                             // this function the two runs would be numbered 0 and 1.
                             return info.param == Credentials::InUpstreamUrl ? "InUpstreamUrl" : "FromCaller";
                         });

}  // namespace
}  // namespace e2e
