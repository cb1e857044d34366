// A pending entry's fields: in pending --json, in fetch's file names
// (--name) and in its type filter (--type).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cli/context.hpp"
#include "cli/message_files.hpp"
#include "cli/pending_fields.hpp"
#include "cli_harness.hpp"
#include "util/basico.hpp"

namespace tarvik::cli {
namespace {

namespace fs = std::filesystem;
using testing::CliTest;
using testing::Result;

// All in one expression, so that what fromUtf8 returns is still alive while the view on it is
// encoded and the result is turned back to UTF-8.
std::string base64(const std::string& utf8) { return toUtf8(Basico::EncodeBase64Text(BStrView(fromUtf8(utf8)))); }

// "-" for a field the entry lacks.
std::string shown(const std::optional<std::string>& v) { return v ? "[" + *v + "]" : "-"; }

// The first "." decides whether there are fields at all: "NODOT" has none, not even a tracking id.
// After it each "." opens a further piece, even with nothing behind it, so "1_1..F." gives "1_1",
// an empty type, "F" and an empty sender.
TEST(EntryFields, ThePiecesBetweenDotsAsThePlatformWroteThem) {
    // The expected values are in the form shown() gives, which keeps an empty field "[]" apart
    // from an absent one "-".
    const struct {
        std::string entry;
        const char *trkId, *type, *format, *sender;
    } cases[] = {
        {"1001_1.IFTMIN.EDIFACT.A12345674", "[1001_1]", "[IFTMIN]", "[EDIFACT]", "[A12345674]"},
        // What follows a fourth "." is in the entry only.
        {"1_1.T.F.S.EXTRA.MORE", "[1_1]", "[T]", "[F]", "[S]"},
        // Too few pieces: the missing ones are absent, an empty one is empty.
        {"1_1.T.F", "[1_1]", "[T]", "[F]", "-"},
        {"1_1.T", "[1_1]", "[T]", "-", "-"},
        {"1_1.", "[1_1]", "[]", "-", "-"},
        {"1_1..F.", "[1_1]", "[]", "[F]", "[]"},
        {"NODOT", "-", "-", "-", "-"},
        {"", "-", "-", "-", "-"},
        {".LEAD", "[]", "[LEAD]", "-", "-"},
        {"...", "[]", "[]", "[]", "[]"},
        // Nothing is trimmed or interpreted.
        {" 3_1 . X .\tF\n.S ", "[ 3_1 ]", "[ X ]", "[\tF\n]", "[S ]"},
        {"caf\xc3\xa9.T\xe2\x82\xac.\\x", "[caf\xc3\xa9]", "[T\xe2\x82\xac]", "[\\x]", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const EntryFields f = entryFields(c.entry);
        EXPECT_EQ(shown(f.trkId), c.trkId);
        EXPECT_EQ(shown(f.type), c.type);
        EXPECT_EQ(shown(f.format), c.format);
        EXPECT_EQ(shown(f.sender), c.sender);
    }
}

// Two steps are checked together: the fields are put into the template, then the whole result is
// made safe. "{trkId}.{format}" of "7_1.AVISO" first gives "7_1.", and its trailing dot becomes
// "_". Replacement goes by byte, so the two bytes of an accented letter give "__". The long case
// keeps 116 of 300 letters after "1_1.", 120 bytes in all.
TEST(NameTemplate, NamesStayOneFileOfTheFolderWhateverTheFields) {
    const struct {
        std::string templ, entry, name;
    } cases[] = {
        {"{trkId}", "1001_1.IFTMIN.EDIFACT.A12345674", "1001_1"},
        {"{trkId}.{type}", "1001_1.IFTMIN.EDIFACT.A12345674", "1001_1.IFTMIN"},
        {"{sender}-{trkId}.{format}", "1001_1.IFTMIN.EDIFACT.A12345674", "A12345674-1001_1.EDIFACT"},
        {"in_{type}_{type}", "7_1.AVISO", "in_AVISO_AVISO"},
        // A missing field is empty; the name is still made safe (no
        // trailing dot, no leading one, never empty).
        {"{trkId}.{format}", "7_1.AVISO", "7_1_"},
        {"{sender}", "7_1.AVISO", "_"},
        {"{type}", "7_1...", "_"},
        {"{type}.{format}", "1_1...", "_"},
        {"{sender}..", "1_1.T.F.", "_._"},
        {".{trkId}", "1_1.T", "_.1_1"},
        // Hostile fields: separators, drives, devices, control characters,
        // length. (A field holds no ".": those split the entry.)
        {"{trkId}.{type}", "1_1./etc/passwd", "1_1._etc_passwd"},
        {"{type}", "1_1./", "_"},
        {"{type}", "1_1.C:\\Windows\\win.ini", "C__Windows_win"},
        {"{trkId}.{type}", "COM1.X", "_COM1.X"},
        {"{sender}", "1_1.T.F.CON", "_CON"},
        {"{sender}.txt", "1_1.T.F.nul", "_nul.txt"},
        {"{type}-{sender}", "1_1.a\nb.F.c\x1b[2J", "a_b-c__2J"},
        {"{type}", "1_1.caf\xc3\xa9", "caf__"},
        {"{trkId}.{type}", "1_1." + std::string(300, 'x'), "1_1." + std::string(116, 'x')},
        {"{type}.edi", "1_1.", "_.edi"},
    };
    // The folder need not exist: the checks below work on the path's text and never touch the
    // disk.
    const fs::path folder("/srv/in");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.templ + " of " + c.entry);
        const std::string name = NameTemplate(c.templ).name(entryFields(c.entry));
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(name.find_first_of("/\\"), std::string::npos);
        // This catches what the search for separators cannot: a name of ".." holds none, yet
        // "/srv/in/.." normalises to a path whose parent is "/srv".
        EXPECT_EQ((folder / name).lexically_normal().parent_path(), folder);
    }
    // The default is the name fetch has always given: the tracking id's.
    for (const std::string entry : {"1001_1.T.F.S", "a/b.T", ".X"}) {
        // The three ids are a plain one, one with a separator and an empty one. The default
        // template must treat each as safeFileName does by itself, so the expected name is
        // computed here and not written out.
        SCOPED_TRACE(entry);
        EXPECT_EQ(NameTemplate().name(entryFields(entry)), safeFileName(entry.substr(0, entry.find('.'))));
    }
}

// The constructor does the checking, before there is an entry to name. Each pair holds a template
// and the reason expected in the error, which sits between "--name " and the list of what a
// template takes.
TEST(NameTemplate, ATemplateThatCouldNameAnotherPlaceIsRefused) {
    const std::pair<std::string, std::string> cases[] = {
        {"{trkId", "has a \"{\" without its \"}\""},
        {"trkId}", "has a \"}\" without its \"{\""},
        {"{bogus}", "has no field {bogus}"},
        {"{trkid}.edi", "has no field {trkid} (did you mean {trkId}?)"},
        {"{}", "has no field {}"},
        {"../{trkId}", "cannot hold \"/\" (the files go into --out itself)"},
        {"sub\\{trkId}", "cannot hold \"\\\" (the files go into --out itself)"},
        {"{trkId} copy", "cannot hold the byte 0x20"},
        {"{trkId}\x01", "cannot hold the byte 0x01"},
        {"caf\xc3\xa9-{trkId}", "cannot hold the byte 0xC3"},
        {"{trkId}:x", "cannot hold \":\""},
        {"$HOME-{trkId}", "cannot hold \"$\""},
        {"fixed.edi", "names no field"},
        {"", "names no field"},
    };
    for (const auto& [templ, why] : cases) {
        SCOPED_TRACE(templ);
        try {
            NameTemplate t(templ);
            // Reached only when the constructor accepted the template. The failure is not fatal,
            // so the remaining templates are still tried.
            ADD_FAILURE() << "taken";
        } catch (const UsageError& e) {
            // rfind from position 0 tests for a prefix: the reason must match word for word, while
            // the help after "it takes letters" may change freely.
            EXPECT_EQ(e.message.rfind("--name " + why + "; it takes letters", 0), 0u) << e.message;
            // The error carries the command's name, as the usage line printed for a refused
            // template is that of fetch.
            EXPECT_EQ(e.command, "fetch");
        }
    }
}

// Repeated options and commas end in one flat list, in the order given. An empty piece is an error
// wherever it stands, but no option at all is an empty list.
TEST(TypeFilter, RepeatedOrCommaSeparated) {
    EXPECT_EQ(typeFilter({}), std::vector<std::string>{});
    EXPECT_EQ(typeFilter({"AVISO"}), std::vector<std::string>{"AVISO"});
    EXPECT_EQ(typeFilter({"IFTMIN,COPARN", "AVISO"}), (std::vector<std::string>{"IFTMIN", "COPARN", "AVISO"}));
    // Only the first element spells out its type: the loop needs one to deduce the list's element
    // type from, and the bare braces after it are then converted to that type.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{""}, {"A,"}, {",A"}, {"A,,B"}, {"A", ""}}) {
        SCOPED_TRACE(bad.back());
        EXPECT_THROW(typeFilter(bad), UsageError);
    }
}

// ------------------------------------------------------------ the command

TEST_F(CliTest, PendingJsonGivesEachEntryWholeAndInFields) {
    state->replies["GetPendingMessages"] = [](const auto&) {
        // After the status come pieces between commas, and the last is the time of the sync, not
        // an entry. Eight pieces therefore give a count of 7, with the empty one between two
        // commas counted as an entry.
        return std::string("00|1001_1.IFTMIN.EDIFACT.A12345674,NODOT,,.LEAD,2_1.T,3_1.T.F.S.X,"
                           "4_1.line\nbreak.\x1b[2J.s\"q,20110314163045");
    };
    const Result r = run({"--json", "pending"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    // The line is compared whole, which fixes the order of the members too. An absent field is
    // null and an empty one "": "NODOT" has a null trkId, ".LEAD" an empty one.
    EXPECT_EQ(r.out,
              "{\"count\":7,\"entries\":["
              "{\"entry\":\"1001_1.IFTMIN.EDIFACT.A12345674\",\"trkId\":\"1001_1\",\"type\":\"IFTMIN\","
              "\"format\":\"EDIFACT\",\"sender\":\"A12345674\"},"
              "{\"entry\":\"NODOT\",\"trkId\":null,\"type\":null,\"format\":null,\"sender\":null},"
              "{\"entry\":\"\",\"trkId\":null,\"type\":null,\"format\":null,\"sender\":null},"
              "{\"entry\":\".LEAD\",\"trkId\":\"\",\"type\":\"LEAD\",\"format\":null,\"sender\":null},"
              "{\"entry\":\"2_1.T\",\"trkId\":\"2_1\",\"type\":\"T\",\"format\":null,\"sender\":null},"
              "{\"entry\":\"3_1.T.F.S.X\",\"trkId\":\"3_1\",\"type\":\"T\",\"format\":\"F\",\"sender\":\"S\"},"
              "{\"entry\":\"4_1.line\\nbreak.\\u001b[2J.s\\\"q\",\"trkId\":\"4_1\",\"type\":\"line\\nbreak\","
              "\"format\":\"\\u001b[2J\",\"sender\":\"s\\\"q\"}],"
              "\"lastSync\":\"20110314163045\",\"lastSyncDate\":\"2011-03-14T16:30:45\"}\n");
}

TEST_F(CliTest, PendingJsonFieldsAreMaskedLikeTheEntry) {
    // A platform that echoes the password: masked in every field, and the
    // fields still split where the platform's "." are.
    state->replies["GetPendingMessages"] = [](const auto&) {
        // The password is once a whole field and once inside a longer one, so masking that
        // compared entire fields would miss the second.
        return std::string("00|9_1.s3cret.F.xs3cretx,20110314163045");
    };
    // The line break that ends the file is not part of the password; if it were, the text in the
    // reply would not match and would go unmasked.
    const std::string pw = tempFile("fields.pw", "s3cret\n");
    const Result r = run({"--json", "--user", "ana", "--password-file", pw, "pending"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"trkId\":\"9_1\",\"type\":\"********\",\"format\":\"F\",\"sender\":\"x********x\""),
              std::string::npos)
        << r.out;
}

// Gives the fetch tests one scripted backlog and an output folder. A test runs the command, then
// compares what asked() finds among the recorded calls with what files() finds on disk.
class FetchFieldsTest : public CliTest {
protected:
    fs::path dir;
    void SetUp() override {
        CliTest::SetUp();
        dir = tempDir("fetch-fields");
        state->replies["GetPendingMessages"] = [](const auto&) {
            // Eight entries. NODOT and 5_1 have no "." and so no tracking id to ask for. The type
            // of 7_1 differs from AVISO in case alone, and 6_1 has a separator in its type and in
            // its format and a device name as sender.
            return std::string(
                "00|1_1.AVISO.TXT.A1,2_1.IFTMIN.EDI.B2,3_1.AVISO.TXT.A1,4_1.COPARN.XML.C3,NODOT,5_1,"
                "6_1./etc.\\x.CON,7_1.aviso.TXT.A1,20200102000000");
        };
        state->replies["GetMessage"] = [](const std::vector<std::string>& a) {
            // The third argument is the message's id. 1_1 and 3_1 get bodies of their own, so that
            // a test can tell whether two files were swapped; the other ids share one body.
            return "00|" + std::string(a[2] == "1_1" ? "b25l" : a[2] == "3_1" ? "dGhyZWU=" : "eA==");
        };
    }
    // The ids in the order they were asked for, over every call recorded since the list was last
    // cleared. Calls of other operations are passed over.
    std::vector<std::string> asked() const {
        std::vector<std::string> ids;
        for (const auto& c : state->invocations)
            if (c.name() == "GetMessage") ids.push_back(c.utf8Arguments()[2]);
        return ids;
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        // A directory is read in no particular order. Sorting is by byte, so the expected lists
        // must be too: "_CON" comes after "C3".
        std::sort(names.begin(), names.end());
        return names;
    }
};

// With "{sender}" the messages 1_1, 3_1 and 7_1 all come from A1 and become "A1", "A1.1" and
// "A1.2". A type that no entry has is no error: nothing is asked for, nothing is written and the
// exit code is still kExitOk.
TEST_F(FetchFieldsTest, TypesChooseWhatIsAskedForAndTheTemplateNamesTheFiles) {
    const struct {
        std::vector<std::string> options;
        std::vector<std::string> asked, files;
    } cases[] = {
        // Exactly the types given, case and all; the rest is not asked for.
        {{"--type", "AVISO"}, {"1_1", "3_1"}, {"1_1", "3_1"}},
        {{"--type", "AVISO", "--type", "COPARN"}, {"1_1", "3_1", "4_1"}, {"1_1", "3_1", "4_1"}},
        {{"--type", "IFTMIN,COPARN"}, {"2_1", "4_1"}, {"2_1", "4_1"}},
        {{"--type", "NONE"}, {}, {}},
        // Names from the fields; two messages of one name never share a file.
        {{"--type", "AVISO", "--name", "{sender}-{trkId}.{format}"}, {"1_1", "3_1"}, {"A1-1_1.TXT", "A1-3_1.TXT"}},
        {{"--type", "AVISO", "--name", "{type}"}, {"1_1", "3_1"}, {"AVISO", "AVISO.1"}},
        // A hostile entry's fields stay inside the folder.
        {{"--type", "/etc", "--name", "{format}.{sender}"}, {"6_1"}, {"_x.CON"}},
        {{"--name", "{sender}"}, {"1_1", "2_1", "3_1", "4_1", "6_1", "7_1"}, {"A1", "A1.1", "A1.2", "B2", "C3", "_CON"}},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& o : c.options) joined += o + " ";
        SCOPED_TRACE(joined);
        // Each case needs an empty folder: a "1_1" left by the case before would push the next one
        // to a suffix and change the expected names.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // asked() reads all recorded calls, so those of the previous case must go first.
        state->invocations.clear();
        std::vector<std::string> args{"fetch", "--out", dir.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = run(args);
        // Without --type the entries without a tracking id fail.
        EXPECT_EQ(r.code, c.options[0] == "--type" ? kExitOk : kExitPartial) << r.err;
        EXPECT_EQ(asked(), c.asked);
        EXPECT_EQ(files(), c.files);
    }
    // The last case left its files here, and the run below is to start without them.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The body went to the file of its own message.
    run({"fetch", "--out", dir.string(), "--type", "AVISO", "--name", "{trkId}.{type}"});
    std::ifstream one(dir / "1_1.AVISO"), three(dir / "3_1.AVISO");
    // The stream iterators take every byte, blanks included. A file that is missing reads as
    // empty, so this check fails for a wrong name as well as for a wrong body.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(one), {}), "one");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(three), {}), "three");
}

TEST_F(FetchFieldsTest, JsonCountsTheEntriesOfOtherTypes) {
    Result r = run({"--json", "fetch", "--out", dir.string(), "--type", "IFTMIN", "--name", "{trkId}.{format}"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    // Of eight entries one is IFTMIN, which leaves 7 skipped. NODOT and 5_1 are among them: with a
    // type filter they count as skipped, and "failed" stays empty.
    EXPECT_EQ(r.out, "{\"written\":[{\"id\":\"2_1\",\"file\":\"" + (dir / "2_1.EDI").string() +
                         "\",\"bytes\":1}],\"failed\":[],\"skipped\":7,\"lastSync\":\"20200102000000\"}\n");
    // Without --type there is no such member.
    r = run({"--json", "fetch", "--out", (dir / "all").string()});
    EXPECT_EQ(r.out.find("skipped"), std::string::npos) << r.out;
}

// The options are checked before the first request, the login's included, so a mistyped one costs
// no call and leaves no file.
TEST_F(FetchFieldsTest, ABadTemplateOrTypeIsRefusedBeforeAnyCall) {
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--name", "../{trkId}"}, {"--name", "{trackingId}"}, {"--name", "inbox.txt"},
          {"--type", ""}, {"--type", "A,,B"}}) {
        SCOPED_TRACE(options[1]);
        // Must be emptied for each case, or the check that nothing was called would see earlier
        // calls.
        state->invocations.clear();
        std::vector<std::string> args{"fetch", "--out", dir.string()};
        args.insert(args.end(), options.begin(), options.end());
        const Result r = run(args);
        EXPECT_EQ(r.code, kExitUsage);
        EXPECT_NE(r.err.find("usage: tarvikws [OPTIONS] fetch"), std::string::npos) << r.err;
        EXPECT_TRUE(state->invocations.empty());
    }
    EXPECT_TRUE(files().empty());
}

TEST_F(CliTest, ManyMessagesOfOneNameEachGetAFileOfTheirOwn) {
    // A template that gives a backlog one name: each message takes the next
    // suffix after the last one this run took, never a file that was there.
    const fs::path dir = tempDir("fetch-one-name");
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before fetch runs.
    std::ofstream(dir / "AVISO.2") << "there before";
    constexpr int kMessages = 300;
    std::string list = "00|";
    // Each entry ends with a comma, so the time appended after the loop is the last piece of the
    // list.
    for (int i = 0; i < kMessages; ++i) list += std::to_string(i) + "_1.AVISO.TXT.A1,";
    list += "20200102000000";
    // Holds a reference to the list, which must therefore stay alive and unchanged until the run
    // is over.
    state->replies["GetPendingMessages"] = [&](const auto&) { return list; };
    // The body of each message is its own id, so a file's content tells which message went into
    // it.
    state->replies["GetMessage"] = [](const std::vector<std::string>& a) { return "00|" + base64(a[2]); };
    const Result r = run({"fetch", "--out", dir.string(), "--name", "{type}"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    auto body = [&](const std::string& name) {
        std::ifstream f(dir / name);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    EXPECT_EQ(body("AVISO.2"), "there before");
    EXPECT_EQ(body("AVISO"), "0_1");
    EXPECT_EQ(body("AVISO.1"), "1_1");
    // "AVISO.2" was there before, so from message 2 on the suffix is one more than the message's
    // number: message 2 is in "AVISO.3" and message 299 in "AVISO.300".
    for (int i = 2; i < kMessages; ++i) EXPECT_EQ(body("AVISO." + std::to_string(i + 1)), std::to_string(i) + "_1");
    // 300 messages and the file that was there make 301. One more would be a temporary file left
    // behind, one fewer a message that lost its file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), kMessages + 1);
}

TEST(NewFileSuffix, TheSearchStartsWhereTheCallerSaysAndReportsTheOneTaken) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    const fs::path dir = fs::path(::testing::TempDir()) / (std::to_string(::getpid()) + "-new-file-suffix");
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "m") << "0";
    std::ofstream(dir / "m.1") << "1";
    // The order matters, as each case leaves its file for the next. From 0 both "m" and "m.1" are
    // taken, which gives 2. The second 5 finds "m.5" taken and moves to 6. A negative start
    // searches from the beginning and finds 3; from 1 the suffixes 1 to 3 are taken, which gives
    // 4.
    const struct {
        int start, taken;
        const char* file;
    } cases[] = {{0, 2, "m.2"}, {5, 5, "m.5"}, {5, 6, "m.6"}, {-3, 3, "m.3"}, {1, 4, "m.4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        NewFile f(dir.string(), "m");
        // Goes in as the suffix to try first and comes back as the one taken, so a caller with
        // many files of one name need not search from the start each time.
        int suffix = c.start;
        // The first argument is the content, not the name: the expected file name is written as
        // the body, for the check of all files below. The name itself comes from "m" and the
        // suffix.
        EXPECT_EQ(f.finish(c.file, &suffix), (dir / c.file).string());
        EXPECT_EQ(suffix, c.taken);
    }
    // Each file holds what was written to it, the two there before included.
    const std::pair<const char*, const char*> files[] = {{"m", "0"},     {"m.1", "1"},   {"m.2", "m.2"}, {"m.3", "m.3"},
                                                         {"m.4", "m.4"}, {"m.5", "m.5"}, {"m.6", "m.6"}};
    for (const auto& [name, content] : files) {
        std::ifstream f(dir / name);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), content) << name;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvik::cli
