// The trace a TarvikWS object writes when it is switched on: which switch
// wins, the lines of a session, what they never show, the file's rotation,
// a file that cannot be written, and several writers at once.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "client/call_trace.hpp"
#include "client_test_support.hpp"

namespace tarvik::test {
namespace {

namespace fs = std::filesystem;

// A folder of the test's own, removed at its end.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the final name over the six X, so this must be an array of its own and
        // not a pointer to a literal.
        char name[] = "/tmp/tarvik-trace-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempDir() {
        // The owner's permissions come back first, or a folder that a test had closed could not be
        // emptied. Both calls take an error code because a destructor must not throw.
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, ec);
        fs::remove_all(path, ec);
    }
    std::string file(const char* name) const { return (path / name).string(); }
};

// A file that cannot be opened gives no lines. Binary mode keeps a stray carriage return visible
// to the tests.
std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The raw bytes, for searches that must cover the whole file and not only the fields a test names.
std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<TraceRecord> recordsOf(const std::string& path) {
    std::vector<TraceRecord> out;
    for (const std::string& line : linesOf(path)) {
        std::optional<TraceRecord> r = readTraceLine(line);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns
        // one. A bad line fails the test and is left out, so the records after it move up by one.
        EXPECT_TRUE(r) << "not a JSON object: " << line;
        if (r) out.push_back(std::move(*r));
    }
    return out;
}

// An absent field gets a text of its own, so absence is compared like any value and differs from
// an empty field. Fields of nested objects are named with a dot, as in "error.number".
std::string field(const TraceRecord& r, const std::string& name) {
    auto it = r.find(name);
    return it == r.end() ? std::string("<absent>") : it->second;
}

// A scripted client that also reports each exchange's final figures, as our
// SOAP client does: the request's size in UTF-8, the reply's, and status 200
// (500 when the answer is a failure).
class ReportingClient : public FakeSoapClient {
public:
    ProgressSink progress;
    bool setExchangeReport(ProgressSink sink) override {
        progress = std::move(sink);
        return true;
    }
    BStr invoke(const BStr& operation, const std::vector<BStr>& arguments) override {
        // Only the arguments count towards the size, without the operation's name or any markup,
        // so a test can add it up by hand.
        int64_t sent = 0;
        for (const BStr& a : arguments) sent += static_cast<int64_t>(toUtf8(a).size());
        // The figures go out before the reply is returned or the error thrown on, so they are
        // known by the time the attempt ends. A failure reports a fixed 17 bytes received.
        try {
            BStr reply = FakeSoapClient::invoke(operation, arguments);
            if (progress) progress(TransferProgress{sent, sent, static_cast<int64_t>(toUtf8(reply).size()), 0, 200});
            return reply;
        } catch (const AutomationError&) {
            if (progress) progress(TransferProgress{sent, sent, 17, 17, 500});
            throw;
        }
    }
};

// The client is shared with the object under test, so a test can script answers after construction
// and between calls.
struct TracedRig {
    std::shared_ptr<ReportingClient> client = std::make_shared<ReportingClient>();
    std::unique_ptr<TarvikWS> ws;

    TracedRig(const std::string& path, TraceLevel level) {
        ws = std::make_unique<TarvikWS>([c = client]() -> SoapClientPtr { return c; }, [](int32_t) {});
        TraceSettings s;
        s.path = path;
        s.level = level;
        // Only 101 has a name here; any other error number gets an empty one.
        ws->setTrace(CallTrace::make(s, [](int32_t n) -> std::string_view { return n == 101 ? "Boom" : ""; }));
    }
};

TEST(TraceSwitch, TheFirstPlaceWithAFileWins) {
    // The places stand in order: environment, user, machine. An empty or blank path passes the
    // search on to the next place and its level is ignored with it, while "off" ends the search
    // with no trace at all.
    const struct {
        const char* name;
        std::vector<TraceSwitch> places;
        std::optional<std::string> path;
        // Cases that name no level expect Calls, which covers both an empty level and an unknown
        // one.
        TraceLevel level = TraceLevel::Calls;
    } cases[] = {
        {"nothing anywhere", {{}, {}, {}}, std::nullopt},
        {"the environment alone", {{"/t/a.log", ""}, {}, {}}, "/t/a.log"},
        {"the environment before the user's", {{"/t/env.log", "calls"}, {"/t/user.log", "envelopes"}, {}},
         "/t/env.log"},
        {"the user's before the machine's", {{}, {"/t/user.log", "Envelopes"}, {"/t/m.log", ""}}, "/t/user.log",
         TraceLevel::Envelopes},
        {"the machine's when the others are empty", {{"  ", "envelopes"}, {"", ""}, {"/t/m.log", "ENVELOPES"}},
         "/t/m.log", TraceLevel::Envelopes},
        {"the level comes from the place of the file", {{"", "envelopes"}, {"/t/user.log", ""}, {}}, "/t/user.log"},
        {"an unknown level is calls", {{"/t/a.log", "everything"}}, "/t/a.log"},
        {"off in the environment silences the registry", {{"Off", ""}, {"/t/user.log", ""}, {"/t/m.log", ""}},
         std::nullopt},
        {"off in the user's key silences the machine's", {{}, {"off", ""}, {"/t/m.log", ""}}, std::nullopt},
        {"spaces around the values go", {{" /t/a b.log \r\n", " envelopes "}}, "/t/a b.log", TraceLevel::Envelopes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<TraceSettings> s = chooseTraceSettings(c.places);
        // ASSERT, because the lines below dereference both optionals once this one has a value.
        ASSERT_EQ(s.has_value(), c.path.has_value());
        if (!s) continue;
        EXPECT_EQ(s->path, *c.path);
        EXPECT_EQ(s->level, c.level);
        // These are the defaults when only a path is given: 10485760 bytes and three files.
        EXPECT_EQ(s->maxBytes, 10u * 1024 * 1024);
        EXPECT_EQ(s->files, 3);
    }
}

TEST(CallTraceLines, ASessionAtTheCallsLevel) {
    TempDir dir;
    const std::string path = dir.file("trace.log");
    TracedRig rig(path, TraceLevel::Calls);
    TarvikWS& ws = *rig.ws;
    ws.Init(u"http://host/TarvikWS.wsdl", u"");
    ws.SetSleepReintentos(0);
    // The answers are used up in order: Authenticate takes the first, GetEscala the failure and
    // then "escala", GetImportManifest the empty reply and then the "99".
    rig.client->answers = {BStr(u"00|TOKEN-42"), fail(101, u"the line is down"), BStr(u"00|escala"), BStr(),
                           BStr(u"99|no such manifest")};
    ASSERT_TRUE(ws.Authenticate(u"ana", u"s3cret", u"A12345674"));
    EXPECT_EQ(show(ws.GetEscala(u"ESVLC")), "escala");
    EXPECT_THROW(ws.GetImportManifest(u"X"), AutomationError);
    // The number is read now because the object is gone after the reset, which is also what writes
    // the release line.
    const uint64_t object = ws.trace()->object();
    rig.ws.reset();

    const std::vector<TraceRecord> r = recordsOf(path);
    // An attempt has a line of its own when it failed; the call's line tells
    // the last one.
    const std::vector<std::string> expected{"create",         "call Init",         "call Authenticate",
                                            "attempt GetEscala", "call GetEscala", "attempt GetImportManifest",
                                            "call GetImportManifest", "release"};
    std::vector<std::string> seen;
    for (const TraceRecord& line : r)
        seen.push_back(field(line, "event") + (line.count("method") ? " " + field(line, "method") : ""));
    // ASSERT, because the checks below pick records by their position. Authenticate went through
    // at once and so has no attempt line; GetEscala has one for its failure and none for the
    // attempt that worked.
    ASSERT_EQ(seen, expected);
    for (const TraceRecord& line : r) {
        SCOPED_TRACE(field(line, "event"));
        EXPECT_EQ(field(line, "pid"), std::to_string(::getpid()));
        EXPECT_EQ(field(line, "tid"), std::to_string(::gettid()));
        EXPECT_EQ(field(line, "object"), std::to_string(object));
        const std::string t = field(line, "time");
        // A time such as 2027-01-02T23:59:59.999Z has 24 characters, with the T at index 10.
        ASSERT_EQ(t.size(), 24u) << t;
        EXPECT_EQ(t[10], 'T');
        EXPECT_EQ(t.back(), 'Z');
    }
    EXPECT_EQ(field(r[0], "level"), "calls");
    // The failed attempt: its error, its status and sizes; the call: two
    // attempts, the last one's figures, and success.
    const TraceRecord& failed = r[3];
    EXPECT_EQ(field(failed, "operation"), "GetEscala");
    EXPECT_EQ(field(failed, "attempt"), "1");
    EXPECT_EQ(field(failed, "status"), "500");
    // The token and the third argument of the login travel with each later request: 8 + 9 + 5 = 22
    // bytes.
    EXPECT_EQ(field(failed, "sent"), std::to_string(std::string("TOKEN-42A12345674ESVLC").size()));
    EXPECT_EQ(field(failed, "error.number"), "101");
    EXPECT_EQ(field(failed, "error.name"), "Boom");
    EXPECT_EQ(field(failed, "error.description"), "the line is down");
    EXPECT_NE(field(failed, "ms"), "<absent>");
    const TraceRecord& escala = r[4];
    EXPECT_EQ(field(escala, "attempts"), "2");
    EXPECT_EQ(field(escala, "status"), "200");
    // The reply counts with its status: "00|escala" is 9 bytes.
    EXPECT_EQ(field(escala, "received"), "9");
    EXPECT_NE(field(escala, "attemptMs"), "<absent>");
    // The last attempt lies inside the call, so it cannot take longer than the call.
    EXPECT_LE(std::stod(field(escala, "attemptMs")), std::stod(field(escala, "ms")));
    EXPECT_EQ(field(escala, "result"), "ok");
    EXPECT_EQ(field(escala, "error.number"), "<absent>");
    // An empty reply, tried again at once; then a reply whose status is not
    // "00", the call's failure (error 1) while its attempt went through.
    EXPECT_EQ(field(r[5], "empty"), "true");
    // An empty reply is marked as empty and not as an error, yet it is tried again.
    EXPECT_EQ(field(r[5], "error.number"), "<absent>");
    EXPECT_EQ(field(r[6], "attempts"), "2");
    EXPECT_EQ(field(r[6], "result"), "error");
    EXPECT_EQ(field(r[6], "error.number"), "1");
    EXPECT_EQ(field(r[6], "error.description"), "99|no such manifest");
    // Init makes no exchange, so it counts no attempts and has no time for a last one.
    EXPECT_EQ(field(r[1], "attempts"), "0");
    EXPECT_EQ(field(r[1], "attemptMs"), "<absent>");
    // No envelope at this level, and the token nowhere.
    const std::string all = contentOf(path);
    // The searches run over the raw file, so a secret would be found in whatever field it stood.
    EXPECT_EQ(all.find("\"request\""), std::string::npos);
    EXPECT_EQ(all.find("TOKEN-42"), std::string::npos);
    EXPECT_EQ(all.find("s3cret"), std::string::npos);
}

TEST(CallTraceLines, EachObjectHasItsNumberAndACallInsideAnotherIsPartOfIt) {
    TempDir dir;
    const std::string path = dir.file("trace.log");
    // Two objects on one path write to the same file; the object number is what tells their lines
    // apart.
    TracedRig a(path, TraceLevel::Calls), b(path, TraceLevel::Calls);
    a.ws->Init(u"", u"");
    b.ws->Init(u"", u"");
    a.client->answers = {BStr(u"00|" + fromUtf8("SGVsbG8="))};
    EXPECT_EQ(show(a.ws->GetMessageByLong(7)), "Hello");
    EXPECT_NE(a.ws->trace()->object(), b.ws->trace()->object());
    const std::vector<TraceRecord> r = recordsOf(path);
    // Only the call lines are collected. GetMessageByLong must appear once, with no second call
    // line for the work it does inside.
    std::vector<std::string> calls;
    for (const TraceRecord& line : r)
        if (field(line, "event") == "call") calls.push_back(field(line, "object") + " " + field(line, "method"));
    // The numbers are asked of the objects and not written here as constants, since they may
    // depend on the objects made before.
    const std::string oa = std::to_string(a.ws->trace()->object()), ob = std::to_string(b.ws->trace()->object());
    EXPECT_EQ(calls, (std::vector<std::string>{oa + " Init", ob + " Init", oa + " GetMessageByLong"}));
}

TEST(CallTraceLines, EnvelopesShowNoPasswordAndNoToken) {
    // Passwords with characters that XML and JSON escape, and one that a
    // fault echoes back.
    const char* const passwords[] = {"s3cret", "p&<\"w'd>", "back\\slash\ttab", "contrase\xC3\xB1" "a"};
    for (const char* password : passwords) {
        SCOPED_TRACE(password);
        // Each password gets a folder of its own, so the searches below see only this round's
        // lines.
        TempDir dir;
        const std::string path = dir.file("trace.log");
        TracedRig rig(path, TraceLevel::Envelopes);
        TarvikWS& ws = *rig.ws;
        ws.Init(u"", u"");
        ws.SetSleepReintentos(0);
        ws.SetReintentos(2);
        const std::string echoed = std::string("wrong password ") + password;
        // The fault repeats the password in its description, so the error text has to be masked as
        // well as the request.
        rig.client->answers = {fail(101, fromUtf8(echoed).c_str()), BStr(u"00|TKN-9f8e7d")};
        ASSERT_TRUE(ws.Authenticate(u"ana", fromUtf8(password), u"A12345674"));
        // The two answers before are used up by the login, whose first attempt fails and whose
        // second works.
        rig.client->answers = {BStr(u"00|fine")};
        EXPECT_EQ(show(ws.GetEscala(u"ESVLC")), "fine");

        const std::string all = contentOf(path);
        const std::vector<TraceRecord> r = recordsOf(path);
        // The login's request and reply were there, masked.
        std::vector<std::string> events;
        for (const TraceRecord& line : r) events.push_back(field(line, "event"));
        // Three requests: two attempts of the login and one of GetEscala. There are two replies,
        // since the failed attempt brought an error instead.
        EXPECT_EQ(std::count(events.begin(), events.end(), "request"), 3);
        EXPECT_EQ(std::count(events.begin(), events.end(), "reply"), 2);
        EXPECT_EQ(field(r[0], "level"), "envelopes");
        std::string texts;
        // The fields are searched after parsing: in the raw file a quote or backslash is escaped,
        // and a plain search would miss a password that holds one.
        for (const TraceRecord& line : r) texts += field(line, "text") + field(line, "error.description") + "\n";
        EXPECT_EQ(texts.find(password), std::string::npos) << texts;
        EXPECT_EQ(texts.find("TKN-9f8e7d"), std::string::npos) << texts;
        // The whole masked element is compared, which also rules out a password left there in its
        // XML-escaped form.
        EXPECT_NE(texts.find("<arg>ana</arg> <arg>********</arg>"), std::string::npos) << texts;
        // Only the token is masked; the status before the bar stays readable.
        EXPECT_NE(texts.find("<return>00|********</return>"), std::string::npos) << texts;
        EXPECT_NE(texts.find("wrong password ********"), std::string::npos) << texts;
        // The next call's request carries the token masked.
        EXPECT_NE(texts.find("GetEscala <arg>********</arg>"), std::string::npos) << texts;
        // The token has no character that JSON escapes, so searching the raw file is enough for
        // it.
        EXPECT_EQ(all.find("TKN-9f8e7d"), std::string::npos);
    }
}

TEST(CallTraceLines, EveryLineIsJsonWhateverTheTextsHold) {
    TempDir dir;
    const std::string path = dir.file("trace.log");
    TracedRig rig(path, TraceLevel::Envelopes);
    rig.ws->Init(u"", u"");
    // This holds a quote, a backslash, control characters, bytes that are not valid UTF-8 (0xff
    // alone, and 0xc3 with no second byte after it), a direction mark and a four-byte character.
    const std::string hostile = "a\"b\\c\n\r\x1b[31m\x7f\xff\xc3(\xe2\x80\xae end \xf0\x9f\x9a\xa2";
    rig.client->answers = {BStr(u"99|" + fromUtf8(hostile))};
    // The text goes out as an argument and comes back in a reply that fails, so it reaches the
    // request, the reply and the error.
    EXPECT_THROW(rig.ws->GetImportManifest(fromUtf8(hostile)), AutomationError);
    const std::vector<std::string> lines = linesOf(path);
    for (const std::string& line : lines) {
        // getline has already taken the newlines, so any control byte left was written unescaped.
        // A raw newline would show as a broken line in the parse below.
        for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
        EXPECT_TRUE(readTraceLine(line)) << line;
    }
    std::string out;
    appendJsonString(out, "q\"\\\n\x01\xff\xe2\x82\xac");
    EXPECT_EQ(out, "\"q\\\"\\\\\\n\\u0001\\ufffd\xe2\x82\xac\"");
    // Reading back gives the same text except for the stray byte, which stays U+FFFD. Numbers and
    // booleans come back as their text, and a member of a nested object under "o.b".
    const std::optional<TraceRecord> back = readTraceLine("{\"t\":" + out + ",\"n\":-1.5,\"o\":{\"b\":true}}");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at("t"), "q\"\\\n\x01\xef\xbf\xbd\xe2\x82\xac");
    EXPECT_EQ(back->at("n"), "-1.5");
    EXPECT_EQ(back->at("o.b"), "true");
    // In turn: empty, cut short twice, a missing value, an array at the top, text after the
    // object, and an escape that JSON does not have.
    for (const char* bad : {"", "{", "{\"a\":1", "{\"a\":}", "[1]", "{\"a\":1} x", "{\"a\":\"\\x\"}"})
        EXPECT_FALSE(readTraceLine(bad)) << bad;
}

TEST(CallTraceLines, TimesAndDurations) {
    // The rows cover the epoch, the leap day of 2000, and last milliseconds of a day and of a
    // year, where rounding .999 up would show the next date.
    const struct {
        int64_t ms;
        const char* text;
    } times[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951782400123, "2000-02-29T00:00:00.123Z"},
        {1798934399999, "2027-01-02T23:59:59.999Z"},
        {4102444799999, "2099-12-31T23:59:59.999Z"},
    };
    for (const auto& t : times)
        EXPECT_EQ(isoTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(t.ms))), t.text);
    // Durations in milliseconds to the microsecond, whatever their size.
    TempDir dir;
    const std::string path = dir.file("trace.log");
    TracedRig rig(path, TraceLevel::Calls);
    rig.ws->Init(u"", u"");
    rig.client->answers = {fail(101, u"slow"), BStr(u"00|x")};
    // Each exchange takes at least 3 ms, so both the failed attempt and the one that works have a
    // known lower bound.
    rig.client->onInvoke = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3)); };
    rig.ws->SetSleepReintentos(0);
    EXPECT_EQ(show(rig.ws->GetEscala(u"E")), "x");
    // Exactly three decimals, as in "3.042"; regex_match has to cover the whole text, so an
    // exponent or a fourth decimal fails.
    const std::regex ms("[0-9]+\\.[0-9]{3}");
    for (const TraceRecord& r : recordsOf(path)) {
        for (const char* key : {"ms", "attemptMs"}) {
            if (!r.count(key)) continue;
            SCOPED_TRACE(field(r, "event") + " " + key + " " + field(r, key));
            EXPECT_TRUE(std::regex_match(field(r, key), ms));
            // Only GetEscala makes exchanges here, so only its lines are sure to last 3 ms; Init
            // may take next to nothing.
            if (field(r, "method") == "GetEscala") {
                EXPECT_GE(std::stod(field(r, key)), 3.0);
            }
        }
    }
}

TEST(CallTraceLines, ALargeEnvelopeIsCut) {
    TempDir dir;
    const std::string path = dir.file("trace.log");
    TracedRig rig(path, TraceLevel::Envelopes);
    rig.ws->Init(u"", u"");
    const std::string large(3 * 1024 * 1024, 'x');
    rig.client->answers = {BStr(u"00|" + fromUtf8(large))};
    // The cut is for the trace alone: the caller still gets all 3145728 characters.
    EXPECT_EQ(rig.ws->GetEscala(u"E").size(), large.size());
    for (const TraceRecord& line : recordsOf(path)) {
        if (field(line, "event") != "reply") continue;
        EXPECT_EQ(field(line, "truncated"), "true");
        // The size is that of the whole envelope before the cut: 3145728 + 20 = 3145748 bytes.
        EXPECT_EQ(field(line, "bytes"), std::to_string(large.size() + std::string("<return>00|</return>").size()));
        EXPECT_EQ(field(line, "text").size(), 1024u * 1024u);
    }
    // With the text cut at 1 MiB and no character in it that needs escaping, all the lines
    // together stay below 2 MiB.
    EXPECT_LT(fs::file_size(path), 2u * 1024 * 1024);
}

TEST(TraceFileRotation, KeepsThreeFilesWithinTheirSize) {
    TempDir dir;
    const std::string path = dir.file("trace.log");
    TraceSettings s;
    s.path = path;
    s.maxBytes = 1000;
    auto file = std::make_shared<TraceFile>(s);
    const int count = 100;
    for (int i = 0; i < count; ++i) {
        // A line with a two-digit number is 77 characters and a newline, 78 bytes, so 12 lines fit
        // in 1000 bytes and 100 lines rotate the file several times.
        ASSERT_TRUE(file->write("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(60, 'p') + "\"}"));
    }
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(fs::exists(path + ".1"));
    EXPECT_TRUE(fs::exists(path + ".2"));
    EXPECT_FALSE(fs::exists(path + ".3"));
    // Oldest first: .2, .1, the file; every line whole, the numbers
    // consecutive and ending with the last.
    std::vector<int> numbers;
    for (const std::string& p : {path + ".2", path + ".1", path}) {
        SCOPED_TRACE(p);
        // The limit holds for each file, not for the three together.
        EXPECT_LE(fs::file_size(p), 1000u);
        for (const std::string& line : linesOf(p)) {
            std::optional<TraceRecord> r = readTraceLine(line);
            ASSERT_TRUE(r) << line;
            numbers.push_back(std::stoi(r->at("n")));
        }
    }
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), count - 1);
    // A step of exactly one shows that no line is lost, doubled or moved where one file ends and
    // the next begins.
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    // The two older files are full: as many lines as fit in each.
    const size_t lineBytes = linesOf(path).front().size() + 1;
    // With 78 bytes a line this asks for at least 2 * 12 + 1 = 25 lines: two full files and one
    // line in the current one.
    EXPECT_GE(numbers.size(), 2 * (1000 / lineBytes) + 1);

    // One file kept: the file begins again.
    TraceSettings one = s;
    one.path = dir.file("one.log");
    one.files = 1;
    TraceFile single(one);
    // 50 lines of 91 bytes are 4550 bytes, more than four times the limit, so the file has to
    // start over several times.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(single.write(std::string(90, 'a' + i % 26)));
    EXPECT_LE(fs::file_size(one.path), 1000u);
    EXPECT_FALSE(fs::exists(one.path + ".1"));
}

TEST(TraceFileFailures, ACallNeverFailsForItsTrace) {
    TempDir dir;
    // None of these paths can serve as a trace file. The length 8 is given because a string made
    // from the literal alone would end at the NUL.
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"a folder that does not exist", dir.file("missing/trace.log")},
        {"a folder", dir.path.string()},
        {"a device", "/dev/null"},
        {"a name with a NUL", std::string("bad\0name", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The envelopes level writes the most lines, so the trace is tried at each step of the
        // calls below.
        TracedRig rig(c.path, TraceLevel::Envelopes);
        rig.ws->Init(u"", u"");
        rig.client->answers = {BStr(u"00|TOKEN"), BStr(u"00|ok")};
        EXPECT_TRUE(rig.ws->Authenticate(u"ana", u"pw", u"E"));
        EXPECT_EQ(show(rig.ws->GetEscala(u"X")), "ok");
    }
    // The trace does not create missing folders on its way to the file.
    EXPECT_FALSE(fs::exists(dir.file("missing")));
}

TEST(TraceFileFailures, AFailedOpenIsTriedAgainOnlyAfterAWhile) {
    TempDir dir;
    TraceSettings s;
    s.path = dir.file("later/trace.log");
    // The failed open is remembered for an hour, so the second write fails although the folder
    // exists by then, and no file appears.
    s.retryAfter = std::chrono::hours(1);
    TraceFile rare(s);
    EXPECT_FALSE(rare.write("{\"n\":1}"));
    fs::create_directory(dir.file("later"));
    EXPECT_FALSE(rare.write("{\"n\":2}"));  // not tried again yet
    EXPECT_FALSE(fs::exists(s.path));

    s.path = dir.file("soon/trace.log");
    // With no wait the very next write opens the file again.
    s.retryAfter = std::chrono::milliseconds(0);
    TraceFile soon(s);
    EXPECT_FALSE(soon.write("{\"n\":1}"));
    fs::create_directory(dir.file("soon"));
    EXPECT_TRUE(soon.write("{\"n\":2}"));
    // The line that could not be written is dropped and not kept for later, so the file begins
    // with the second.
    EXPECT_EQ(linesOf(s.path), std::vector<std::string>{"{\"n\":2}"});
}

TEST(TraceFileFailures, AWriteThatFailsIsDroppedAndTheFileOpenedAgainLater) {
    TempDir dir;
    TraceSettings s;
    s.path = dir.file("trace.log");
    s.retryAfter = std::chrono::milliseconds(0);
    TraceFile file(s);
    // This line takes 8 bytes with its newline, which the limit below builds on.
    ASSERT_TRUE(file.write("{\"n\":1}"));
    // A file size limit makes the next write fail (EFBIG), as a full disk would.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process; ignored, it lets the write return an error
    // instead.
    auto* const oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // With 8 bytes in the file, 12 of the next line still fit before the write fails, so a piece
    // of it does reach the file. Only the soft limit is lowered, so it can be raised again
    // afterwards.
    small.rlim_cur = 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked later, because the limit holds for the whole process and must
    // be lifted before the test goes on.
    const bool written = file.write("{\"n\":2,\"pad\":\"" + std::string(100, 'x') + "\"}");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(written);
    // The wait of zero lets this write open the file again at once.
    EXPECT_TRUE(file.write("{\"n\":3}"));
    // The piece of the second line that went out is taken back.
    EXPECT_EQ(linesOf(s.path), (std::vector<std::string>{"{\"n\":1}", "{\"n\":3}"}));
}

TEST(TraceFileConcurrency, LinesOfManyThreadsNeverInterleave) {
    TempDir dir;
    const std::string path = dir.file("trace.log");
    constexpr int kThreads = 8, kCalls = 60;
    // Each thread its own object, all on one file, with large envelopes and
    // a small file, so that writes and rotations meet.
    TraceSettings s;
    s.path = path;
    s.level = TraceLevel::Envelopes;
    // The replies come to about 11 MB, so a limit of 4 MiB forces rotations while the threads
    // write, and 40 files are enough that no line is dropped and the count at the end can be
    // exact.
    s.maxBytes = 4u * 1024 * 1024;
    s.files = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // t is captured by value because the loop changes it; the settings are shared and only
            // read, and the threads are joined before they go.
            auto client = std::make_shared<ReportingClient>();
            TarvikWS ws([client]() -> SoapClientPtr { return client; }, [](int32_t) {});
            ws.setTrace(CallTrace::make(s));
            ws.Init(u"", u"");
            // Each thread has its own letter and length, from 20000 times 'a' to 27000 times 'h',
            // all below the size at which an envelope is cut.
            const std::string body(20000 + t * 1000, static_cast<char>('a' + t));
            client->replies["GetEscala"] = [body](const std::vector<std::string>&) { return "00|" + body; };
            for (int i = 0; i < kCalls; ++i) ws.GetEscala(fromUtf8(std::to_string(t)));
        });
    for (std::thread& t : threads) t.join();
    std::map<std::string, int> calls;
    size_t lines = 0;
    for (int n = 0; n < 40; ++n) {
        // The current file has no number; the older ones are .1 to .39.
        const std::string p = n == 0 ? path : path + "." + std::to_string(n);
        if (!fs::exists(p)) continue;
        for (const TraceRecord& r : recordsOf(p)) {
            ++lines;
            if (field(r, "event") == "call" && field(r, "method") == "GetEscala") ++calls[field(r, "tid")];
            if (field(r, "event") == "reply") {
                const std::string text = field(r, "text");
                ASSERT_GT(text.size(), 20000u);
                // The tags are 20 bytes around at least 20000, so the middle character is the
                // writer's own letter. Apart from the characters of the tags, no other may occur
                // in the text.
                const char c = text[text.size() / 2];
                EXPECT_EQ(text.find_first_not_of(std::string("<return>00|/") + c), std::string::npos);
            }
        }
    }
    EXPECT_EQ(calls.size(), static_cast<size_t>(kThreads));
    for (const auto& [tid, n] : calls) EXPECT_EQ(n, kCalls) << tid;
    // Each object writes create, Init's call and release, and for each GetEscala a request, a
    // reply and a call: 8 * (3 + 3 * 60) = 1464 lines.
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * (3 + 3 * kCalls)));
}

}  // namespace
}  // namespace tarvik::test
