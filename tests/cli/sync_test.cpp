// tarvikws sync in-process against the scripted client: the outbox's naming
// convention and the files it leaves alone, durations and the back-off, the
// usage it refuses, and how one round treats what the platform answers. The
// program killed at each step, against the simulator, is sync_test.sh.
#include <filesystem>
#include <fstream>
#include <set>

#include "cli/sync.hpp"
#include "cli/sync_journal.hpp"
#include "soap/errors.hpp"
#include "tests/cli/cli_harness.hpp"

namespace tarvik::cli {
namespace {

using namespace std::chrono_literals;
using testing::CliTest;
using testing::Result;

TEST(SyncNames, OutboxNamesSayRecipientTypeAndFormat) {
    struct Case {
        const char* name;
        bool valid;
        const char* recipient;
        const char* type;
        const char* format;
    };
    // Anything after the third part is free text, even when empty, so "B1.T.F." is valid. In
    // "B87654321.IFTMIN." the empty part is the format itself, and the name is refused like any
    // other with an empty or missing part among the first three.
    const Case cases[] = {
        {"B87654321.IFTMIN.EDIFACT", true, "B87654321", "IFTMIN", "EDIFACT"},
        {"B87654321.IFTMIN.EDIFACT.0042.txt", true, "B87654321", "IFTMIN", "EDIFACT"},
        {"B1.T.F.", true, "B1", "T", "F"},
        {"B87654321.IFTMIN", false, "", "", ""},
        {"B87654321..EDIFACT", false, "", "", ""},
        {".IFTMIN.EDIFACT", false, "", "", ""},
        {"B87654321.IFTMIN.", false, "", "", ""},
        {"B87654321", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parts = parseOutboxName(c.name);
        // Fatal on purpose: if a name expected to be invalid were parsed, the comparisons below
        // would only add noise, and the next name would be judged on its own only in a new run.
        ASSERT_EQ(parts.has_value(), c.valid);
        if (!parts) continue;
        EXPECT_EQ(parts->recipient, c.recipient);
        EXPECT_EQ(parts->type, c.type);
        EXPECT_EQ(parts->format, c.format);
    }
    // A leading dot or a temporary ending, in either case of letters for .tmp, marks a file that
    // another program may still be writing. Such a file is left in place, not judged by its name.
    for (const char* skipped : {".B.T.F", "B.T.F.tmp", "B.T.F.TMP", ".part"}) {
        SCOPED_TRACE(skipped);
        EXPECT_TRUE(skippedOutboxName(skipped));
    }
    // Only the last extension counts: "tmp" has no dot before it, and in "B.T.tmp.x" it stands in
    // the format's place.
    for (const char* taken : {"B.T.F", "B.T.F.txt", "tmp", "B.T.tmp.x"}) {
        SCOPED_TRACE(taken);
        EXPECT_FALSE(skippedOutboxName(taken));
    }
}

TEST(SyncNames, DurationsAndTheBackOff) {
    // A bare number means seconds. The range runs from one second to 24 hours, both included: 24h
    // is 86400 s and accepted, 25h is not. Zero, signs, fractions, unknown units and a number far
    // too long are refused, not rounded or clipped.
    const std::pair<const char*, std::optional<std::chrono::seconds>> durations[] = {
        {"90", 90s}, {"30s", 30s}, {"5m", 300s}, {"1h", 3600s}, {"24h", 86400s}, {"1", 1s},
        {"0", std::nullopt}, {"25h", std::nullopt}, {"1x", std::nullopt}, {"m", std::nullopt},
        {"", std::nullopt}, {"-5", std::nullopt}, {"1.5m", std::nullopt}, {"99999999999999", std::nullopt},
    };
    for (const auto& [text, want] : durations) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseDuration(text), want);
    }
    // Doubling from the round's own pause up to 15 minutes, or the round's
    // pause when that is longer.
    const std::tuple<std::chrono::seconds, int, std::chrono::seconds> pauses[] = {
        {60s, 0, 60s}, {60s, 1, 120s}, {60s, 3, 480s}, {60s, 4, 900s}, {60s, 40, 900s},
        {1s, 2, 4s},   {3600s, 0, 3600s}, {3600s, 5, 3600s},
    };
    for (const auto& [every, failures, want] : pauses) {
        SCOPED_TRACE(std::to_string(every.count()) + " s after " + std::to_string(failures));
        EXPECT_EQ(retryPause(every, failures), want);
    }
}

// Each test gets a fresh folder tree and journal, with the platform's answers scripted in state.
// Calling sync() twice within a test plays two rounds, the second knowing what the first wrote in
// the journal.
class SyncTest : public CliTest {
protected:
    std::filesystem::path root, inbox, outbox;
    std::string journal;

    void SetUp() override {
        // The base class goes first, before env and state are changed here for the sync tests.
        CliTest::SetUp();
        env["TARVIK_PASSWORD"] = "s3cret";
        root = tempDir("sync");
        inbox = root / "in";
        outbox = root / "out";
        // The inbox is not created here; tests that need a file in it beforehand make it
        // themselves.
        std::filesystem::create_directories(outbox);
        journal = (root / "journal").string();
        // By default nothing waits: after the status come the entries, separated by commas, and
        // the sync date is last. Here the date is alone.
        state->replies["GetPendingMessages"] = [](const auto&) { return std::string("00|20260101000000"); };
    }

    // The extra arguments follow the command, so they can be its own options or general ones such
    // as --json.
    Result sync(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--user", "alice", "--esnif", "A1", "sync", "--once", "--inbox",
                                         inbox.string(), "--outbox", outbox.string(), "--journal", journal};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    }

    // A file of the outbox, written some time ago unless fresh.
    void drop(const std::string& name, const std::string& content, bool fresh = false) {
        const auto path = outbox / name;
        std::ofstream(path, std::ios::binary) << content;
        // sync leaves a file alone until it has gone unchanged for a while, so a file just written
        // would be passed over. Setting its time back by 60 s makes it count as settled without
        // the test having to wait.
        if (!fresh) std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - 60s);
    }

    // The arguments of each send in call order. The list grows over all rounds of a test unless
    // the test clears state->invocations.
    std::vector<std::vector<std::string>> sends() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& i : state->invocations)
            if (i.name() == "SendMessage") out.push_back(i.utf8Arguments());
        return out;
    }

    // Folders are not counted, so sent and failed inside the outbox do not show in its listing. A
    // folder that does not exist gives an empty set, because the error code form does not throw.
    static std::set<std::string> filesIn(const std::filesystem::path& dir) {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.is_regular_file()) names.insert(e.path().filename().string());
        return names;
    }

    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(SyncTest, RefusesWhatCannotWorkBeforeAnyCall) {
    const std::string in = (root / "in").string();
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Each case breaks one rule, and the message must name the option concerned. The last one
    // gives the same folder as inbox and outbox, where received messages would be picked up and
    // sent.
    const Case cases[] = {
        {{"sync", "--once", "--inbox", in, "--journal", journal}, "sync needs --user"},
        {{"--user", "alice", "sync", "--once", "--journal", journal}, "sync needs --inbox"},
        {{"--user", "alice", "sync", "--once", "--every", "5m", "--inbox", in}, "exclude each other"},
        {{"--user", "alice", "sync", "--every", "0", "--inbox", in}, "--every takes a duration"},
        {{"--user", "alice", "sync", "--every", "soon", "--inbox", in}, "--every takes a duration"},
        {{"--user", "alice", "sync", "--once", "--settle", "x", "--inbox", in}, "--settle takes seconds"},
        {{"--user", "alice", "sync", "--once", "--inbox", in, "--outbox", in, "--journal", journal},
         "different folders"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Result r = run(c.args);
        EXPECT_EQ(r.code, kExitUsage) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // No state folder to keep the journal in, and none named.
    const Result r = run({"--user", "alice", "sync", "--once", "--inbox", in});
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_NE(r.err.find("--journal FILE"), std::string::npos) << r.err;
    // All refusals so far came before the first call, not even a login.
    EXPECT_TRUE(state->invocations.empty());

    // A file that is not a journal is never taken for one, nor changed.
    const std::string other = tempFile("not-a-journal", "a list of things\n");
    const Result notJournal = run({"--user", "alice", "sync", "--once", "--inbox", in, "--journal", other});
    EXPECT_EQ(notJournal.code, kExitUsage) << notJournal.err;
    EXPECT_NE(notJournal.err.find("is not a journal of tarvikws sync"), std::string::npos) << notJournal.err;
    EXPECT_EQ(read(other), "a list of things\n");
}

TEST_F(SyncTest, SendsSettledFilesOnceAndLeavesTheOthers) {
    int number = 40;
    // The counter is raised before use, so the first message is 41 and the numbers show the order
    // of the sends.
    state->replies["SendMessage"] = [&](const auto&) { return "00|" + std::to_string(++number); };
    drop("B87654321.IFTMIN.EDIFACT.0001.txt", "first");
    drop("B87654321.IFTMIN.EDIFACT.tmp", "still being written");
    drop(".B87654321.IFTMIN.EDIFACT", "hidden");
    drop("B87654321.IFTMIN.XML", "just dropped", true);
    drop("no-convention", "what to do?");

    Result r = sync();
    // One file was sent and one could not be, which makes the round partial. The skipped and fresh
    // files count as neither.
    EXPECT_EQ(r.code, kExitPartial) << r.err;
    ASSERT_EQ(sends().size(), 1u);
    // Token, company, type, sender, recipient, format, body (Base64).
    const auto a = sends()[0];
    EXPECT_EQ(a[1], "A1");
    EXPECT_EQ(a[2], "IFTMIN");
    EXPECT_EQ(a[3], "A1");
    EXPECT_EQ(a[4], "B87654321");
    EXPECT_EQ(a[5], "EDIFACT");
    // This is "first" in Base64.
    EXPECT_EQ(a[6], "Zmlyc3Q=");
    // The message number goes in front of the name, so a later file with the same name does not
    // overwrite this one.
    EXPECT_EQ(filesIn(outbox / "sent"), std::set<std::string>{"41-B87654321.IFTMIN.EDIFACT.0001.txt"});
    EXPECT_EQ(read(outbox / "sent" / "41-B87654321.IFTMIN.EDIFACT.0001.txt"), "first");
    // A name without the convention cannot become valid by waiting, so the file is moved aside
    // with its reason in a file next to it, and the following round is clean again.
    EXPECT_EQ(filesIn(outbox / "failed"), (std::set<std::string>{"no-convention", "no-convention.reason"}));
    EXPECT_NE(read(outbox / "failed" / "no-convention.reason").find("RECIPIENT.TYPE.FORMAT"), std::string::npos);
    EXPECT_EQ(filesIn(outbox), (std::set<std::string>{"B87654321.IFTMIN.EDIFACT.tmp", ".B87654321.IFTMIN.EDIFACT",
                                                      "B87654321.IFTMIN.XML"}));
    EXPECT_NE(r.out.find("sent " + (outbox / "B87654321.IFTMIN.EDIFACT.0001.txt").string() + " -> 41"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find(": 0 received, 1 sent, 1 failed"), std::string::npos) << r.err;

    // The next round: the fresh file has settled; the renamed .tmp is sent;
    // nothing goes twice, and a name used again is a new message.
    std::filesystem::rename(outbox / "B87654321.IFTMIN.EDIFACT.tmp", outbox / "B87654321.IFTMIN.EDIFACT");
    std::filesystem::last_write_time(outbox / "B87654321.IFTMIN.XML",
                                     std::filesystem::file_time_type::clock::now() - 60s);
    std::filesystem::last_write_time(outbox / "B87654321.IFTMIN.EDIFACT",
                                     std::filesystem::file_time_type::clock::now() - 60s);
    r = sync();
    EXPECT_EQ(r.code, kExitOk) << r.err;
    // One send from the first round and two from this one.
    EXPECT_EQ(sends().size(), 3u);
    drop("B87654321.IFTMIN.EDIFACT.0001.txt", "again");
    r = sync({"--quiet"});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sends().size(), 4u);
    // The reused name is there twice, as 41 and as 44. The journal must therefore tell a new file
    // from one it has already sent by more than its name.
    EXPECT_EQ(filesIn(outbox / "sent").size(), 4u);
}

TEST_F(SyncTest, SortsWhatThePlatformAnswersToASend) {
    // A refusal is final; no answer leaves the fate unknown; nothing
    // listening means nothing was sent, and the file waits for a later round.
    struct Case {
        const char* name;
        fakes::Answer answer;
        const char* folder;  // where the file goes; nullptr: it stays
        int status;
    };
    // The script gives the client's own error numbers, since these decide whether the message may
    // have left the machine.
    const int32_t refused = soap::errorNumber(soap::Err::ConnectionRefused);
    const int32_t timeout = soap::errorNumber(soap::Err::Timeout);
    const int32_t http = soap::errorNumber(soap::Err::HttpStatus);
    const int32_t xml = soap::errorNumber(soap::Err::InvalidXmlCharacter);
    // A timeout, an HTTP error and an empty reply all come after the request may have been
    // accepted, so sending again could deliver twice. An unsendable character stops the request
    // before it leaves, which makes it as final as a refusal. An expired token and a refused
    // connection say nothing about the file itself.
    const Case cases[] = {
        {"refused", BStr(u"22|Unknown recipient"), "failed", kExitFailure},
        {"timeout", fakes::fail(timeout, u"the platform did not answer in time"), "uncertain", kExitFailure},
        {"http500", fakes::fail(http, u"HTTP 500"), "uncertain", kExitFailure},
        {"empty", BStr(), "uncertain", kExitFailure},
        {"unsendable", fakes::fail(xml, u"an argument holds a character XML cannot carry"), "failed", kExitFailure},
        {"nobody", fakes::fail(refused, u"connection refused"), nullptr, kExitFailure},
        {"expired", BStr(u"11|Invalid or expired token"), nullptr, kExitReplyStatus},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(outbox);
        std::filesystem::create_directories(outbox);
        // All cases share one journal, although the outbox is emptied each time. The case's name
        // in the file name and in the content keeps them apart.
        const std::string name = std::string("B1.T.F.") + c.name;
        drop(name, c.name);
        state->invocations.clear();
        // Authenticate, GetPendingMessages and then the send.
        state->answers = {BStr(u"00|TOKEN-1"), BStr(u"00|20260101000000"), c.answer};
        const Result r = sync();
        EXPECT_EQ(r.code, c.status) << r.err;
        // One attempt, whatever --retries says.
        EXPECT_EQ(sends().size(), 1u);
        // Nothing is known against the file, so it keeps its place and the round as a whole is
        // reported as failed.
        if (!c.folder) {
            EXPECT_EQ(filesIn(outbox), std::set<std::string>{name});
            EXPECT_NE(r.err.find("the round failed"), std::string::npos) << r.err;
            continue;
        }
        // A refused file has a .reason beside it, an uncertain one a .note.
        const std::string note = name + (std::string(c.folder) == "failed" ? ".reason" : ".note");
        EXPECT_EQ(filesIn(outbox / c.folder), (std::set<std::string>{name, note}));
        EXPECT_TRUE(filesIn(outbox).empty());
        // Never sent again.
        state->answers.clear();
        // The platform would now accept the message, so if nothing is sent, it is because sync
        // holds back and not because of another error.
        state->replies["SendMessage"] = [](const auto&) { return std::string("00|1"); };
        state->invocations.clear();
        EXPECT_EQ(sync().code, kExitOk);
        EXPECT_TRUE(sends().empty());
    }
}

TEST_F(SyncTest, WritesEachWaitingMessageOnce) {
    // Three messages wait. The second has a slash in its id, as a hostile or careless platform
    // might send, and the third is refused when asked for.
    state->replies["GetPendingMessages"] = [](const auto&) {
        return std::string("00|7_1.IFTMIN.EDIFACT.B1,a/8_1.T.F.B1,9_1.T.F.B1,20260101000000");
    };
    state->replies["GetMessage"] = [](const std::vector<std::string>& a) {
        // The third argument is the tracking id, after token and company. The two bodies are "one"
        // and "two" in Base64.
        if (a[2] == "9_1") return std::string("20|Unknown message");
        return a[2] == "7_1" ? std::string("00|b25l") : std::string("00|dHdv");
    };
    std::filesystem::create_directories(inbox);
    // This file is not in the journal, so sync has to treat its name as taken and pick 7_1.1 for
    // the message.
    std::ofstream(inbox / "7_1") << "a file of the operator's";
    Result r = sync({"--json"});
    EXPECT_EQ(r.code, kExitPartial) << r.err;
    // A name taken stays as it is; a tracking id cannot leave the folder.
    EXPECT_EQ(filesIn(inbox), (std::set<std::string>{"7_1", "7_1.1", "a_8_1"}));
    EXPECT_EQ(read(inbox / "7_1.1"), "one");
    // The slash has become an underscore, so the body lands in the inbox itself and not in a
    // folder a.
    EXPECT_EQ(read(inbox / "a_8_1"), "two");
    EXPECT_NE(r.out.find("\"failed\":[{\"item\":\"9_1\",\"reason\":\"error 1 (ReplyStatus): 20|Unknown message\"}]"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"status\":5"), std::string::npos) << r.out;

    // Listed again (the platform's list may lag): written once all the same.
    state->invocations.clear();
    r = sync();
    // Still three files: the two messages already written have not come back under new names such
    // as 7_1.2.
    EXPECT_EQ(filesIn(inbox).size(), 3u);
    int gets = 0;
    for (const auto& i : state->invocations) gets += i.name() == "GetMessage";
    EXPECT_EQ(gets, 1) << "only the refused one is asked for again";
}

TEST_F(SyncTest, AMessageKeptInTheStateFolderReachesTheInboxLater) {
    // What an earlier round could not write into the inbox (a full disk)
    // and kept in the state folder.
    const auto keptDir = root / "state" / "rescued";
    std::filesystem::create_directories(keptDir);
    // Four situations: 5_1 has only its kept copy, 6_1 is already in the inbox as well, 7_1 is
    // known to the journal but has no copy, and 8_1 lies in the inbox under a numbered name.
    std::ofstream(keptDir / "5_1") << "kept body";
    std::ofstream(keptDir / "6_1") << "already there";
    std::filesystem::create_directories(inbox);
    std::ofstream(inbox / "6_1") << "already there";
    // Written as 8_1.2, and 8_1 and 8_1.1 taken away since.
    std::ofstream(keptDir / "8_1") << "beyond a gap";
    std::ofstream(inbox / "8_1.2") << "beyond a gap";
    {
        // The block closes the journal before sync opens the same file, so the two do not hold it
        // at once.
        SyncJournal j(journal);
        for (const char* id : {"5_1", "6_1", "7_1", "8_1"}) {
            j.beginIncoming(id, inbox.string(), id);
            // The entry records where the copy is and why it was needed. The later round starts
            // from this record, as the platform lists nothing here.
            j.finishIncoming(id, "rescued", (keptDir / id).string(), "No space left on device");
        }
    }
    const Result r = sync({"--json"});
    EXPECT_EQ(r.code, kExitPartial) << r.err << r.out;
    // Written once, the copy gone; one written before the journal knew is
    // not written again; one whose copy is gone is reported.
    EXPECT_EQ(filesIn(inbox), (std::set<std::string>{"5_1", "6_1", "8_1.2"}));
    EXPECT_EQ(read(inbox / "5_1"), "kept body");
    // A copy goes once its message is known to be in the inbox, also when this round did not have
    // to write it.
    EXPECT_TRUE(filesIn(keptDir).empty());
    EXPECT_NE(r.out.find("{\"item\":\"7_1\",\"reason\":\"it was kept in "), std::string::npos) << r.out;
    // Opened anew, so these states come from the file and not from memory.
    SyncJournal j(journal);
    EXPECT_EQ(j.incoming("5_1")->state, "written");
    EXPECT_EQ(j.incoming("7_1")->state, "failed");
    // A failed message counts as finished too, so 7_1 is reported once and not again in every
    // round.
    EXPECT_TRUE(j.unfinishedIncoming().empty());
}

TEST_F(SyncTest, ALoginRefusedEndsSync) {
    env["TARVIK_PASSWORD"] = "wrong";
    drop("B1.T.F", "x");
    // With --every instead of --once, sync would go on after an ordinary failure. A refused login
    // has to end the loop, since trying the same password again cannot help; otherwise this call
    // would not return.
    const Result r = run({"--user", "alice", "sync", "--every", "1", "--inbox", inbox.string(), "--outbox",
                          outbox.string(), "--journal", journal});
    EXPECT_EQ(r.code, kExitLoginRefused) << r.err;
    EXPECT_TRUE(sends().empty());
    // The file waits unchanged in the outbox, ready for a run with the right password.
    EXPECT_EQ(filesIn(outbox), std::set<std::string>{"B1.T.F"});
}

}  // namespace
}  // namespace tarvik::cli
