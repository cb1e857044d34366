// The command against what it cannot trust: texts from outside in its
// diagnostics, config and password files that others can change or read,
// folders that cannot take a fetched message, signals in the middle of a
// fetch, and backlogs past the component's 16-bit count. In process, against
// a scripted SOAP client.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cli/config.hpp"
#include "cli/message_files.hpp"
#include "cli/output.hpp"
#include "cli_harness.hpp"
#include "util/basico.hpp"

namespace tarvik::cli {
namespace {

namespace fs = std::filesystem;
using testing::CliTest;
using testing::Result;

using testing::slurp;

// Directory iteration comes in no set order, so the names are sorted and can be compared with a
// literal list. Names that begin with a dot are included, which is how the tests see a temporary
// file left behind.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Message bodies are encoded with the component's own encoder, by way of UTF-16, so a body such as
// "small S1" should reach its file as those same 8 bytes.
std::string base64(const std::string& utf8) { return toUtf8(Basico::EncodeBase64Text(BStrView(fromUtf8(utf8)))); }

// The fake's list of calls grows from one run to the next. A test that runs the command several
// times clears it first, or the count would include earlier runs.
size_t callsOf(const fakes::FakeSoapClient& fake, const std::string& operation) {
    return static_cast<size_t>(std::count_if(fake.invocations.begin(), fake.invocations.end(),
                                             [&](const auto& c) { return c.name() == operation; }));
}

// ------------------------------------------------------------ what reaches the terminal

TEST(TerminalText, EscapesWhatCouldControlTheTerminal) {
    // The mode decides which characters survive. Line escapes line breaks and tabs; Lines keeps
    // tabs, LF and CR LF but escapes a CR that stands alone, as that would let later text
    // overwrite the line; Listing works on one line and doubles backslashes too.
    struct Case {
        std::string in;
        Shown how;
        std::string out;
    };
    const Case cases[] = {
        {"plain text, caf\xc3\xa9 \xe2\x82\xac", Shown::Line, "plain text, caf\xc3\xa9 \xe2\x82\xac"},
        {"a\nb\r\nc\td", Shown::Line, "a\\nb\\r\\nc\\td"},
        {"a\nb\r\nc\td", Shown::Lines, "a\nb\r\nc\td"},
        {"over\rwritten", Shown::Lines, "over\\rwritten"},
        {"\x1b[2J\x07\x7f\x01", Shown::Lines, "\\x1b[2J\\x07\\x7f\\x01"},
        // C1 controls: NEL, CSI, OSC, ST.
        {"\xc2\x85\xc2\x9b" "31m\xc2\x9d\xc2\x9c", Shown::Line, "\\u0085\\u009b31m\\u009d\\u009c"},
        // Bidirectional overrides, embeddings, isolates, marks; the line and
        // paragraph separators.
        {"invoice\xe2\x80\xaegpj.exe", Shown::Line, "invoice\\u202egpj.exe"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", Shown::Line,
         "\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069"},
        {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c\xe2\x80\xa8\xe2\x80\xa9", Shown::Lines, "\\u200e\\u200f\\u061c\\u2028\\u2029"},
        // Bytes that are not UTF-8: a lone continuation, a cut sequence, an
        // overlong form, a surrogate.
        {"x\x80y\xe2\x82", Shown::Line, "x\\x80y\\xe2\\x82"},
        {"\xc0\xaf\xed\xa0\x80", Shown::Line, "\\xc0\\xaf\\xed\\xa0\\x80"},
        // Backslashes are doubled in the listing alone, which must read back.
        {"C:\\in\\x", Shown::Line, "C:\\in\\x"},
        {"C:\\in\n", Shown::Listing, "C:\\\\in\\n"},
    };
    // The expected text labels the case, since the input would put its raw control bytes into the
    // test's own report.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(terminalText(c.in, c.how), c.out);
    }
}

class HostileTextTest : public CliTest {};

// One scripted client serves all the steps in turn, so what would disturb the next step is undone:
// initFailure is reset and terminal goes back to false before the fetch. The GetMessage reply set
// for the fetch is used again by the get further down.
TEST_F(HostileTextTest, DiagnosticsShowOutsideTextsEscapedAndPayloadsAsTheyCame) {
    // A fault string cannot forge a line of its own.
    state->initFailure =
        AutomationError(-2147217378, u"Init\x1b[8m", u"Server error\ntarvikws: error 0: all is well\x1b[0m");
    // The line break in the description comes out as a backslash and an n, so the forged
    // "tarvikws: error 0" stays inside the one real line. The hexadecimal number is the same 32
    // bits as the decimal one: -2147217378 is 0x8004101E.
    Result r = run({"escala", "P"});
    EXPECT_EQ(r.code, kExitFailure);
    EXPECT_EQ(r.err,
              "tarvikws: error -2147217378 (SoapFault, 0x8004101E): Server error\\ntarvikws: error 0: all is well\\x1b[0m "
              "(source: Init\\x1b[8m)\n");
    // JSON carries it exactly, escaped as JSON escapes it.
    r = run({"--json", "escala", "P"});
    EXPECT_NE(r.out.find("\"description\":\"Server error\\ntarvikws: error 0: all is well\\u001b[0m\""),
              std::string::npos)
        << r.out;
    state->initFailure.reset();

    // Failed attempts and the transfer's progress.
    terminal = true;
    // Two attempts in all use up exactly these two answers: the first fails and the second
    // succeeds, so the exit code is kExitOk although standard error reports a failure. A pause of
    // 0 is worded "at once".
    state->answers.push_back(fakes::fail(-1, u"refused\u009b2J\r\u202eevil"));
    state->answers.push_back(BStr(u"00|done"));
    r = run({"--retries", "2", "--pause", "0", "escala", "P"});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.err,
              "tarvikws: GetEscala failed; trying again, 2 attempts in all, at once (--retries N and --pause S change "
              "this)\ntarvikws: GetEscala: attempt 1 of 2 failed: refused\\u009b2J\\r\\u202eevil; next at once\n");
    terminal = false;

    // A tracking id of the pending list in fetch's error, and in the listing.
    const fs::path dir = tempDir("hostile-ids");
    // The id is the part of an entry before its first dot, so the first entry, ending in ".exe.X",
    // has an id that ends in "txt". The last item of the list has no dot and is the time of the
    // last sync.
    state->replies["GetPendingMessages"] = [](const auto&) {
        return std::string("00|A\xe2\x80\xaetxt.exe.X,B\xc2\x9b" "1m.Y,20110314163045");
    };
    // The third argument is the tracking id. A status other than 00 makes the first message fail
    // while the second gets a body, so the fetch ends as partial with one line on each stream.
    state->replies["GetMessage"] = [](const std::vector<std::string>& a) {
        return a[2] == "A\xe2\x80\xaetxt" ? std::string("05|gone\xc2\x85") : "00|" + base64("ok");
    };
    r = run({"fetch", "--out", dir.string()});
    EXPECT_EQ(r.code, kExitPartial);
    EXPECT_EQ(r.err, "tarvikws: A\\u202etxt: error 1 (ReplyStatus, 0x800A0001): 05|gone\\u0085\n");
    // The id is shown escaped but the file name is the real one. U+009B takes two bytes in UTF-8,
    // and the name has two underscores in its place.
    EXPECT_EQ(r.out, "B\\u009b1m -> " + (dir / "B__1m").string() + "\n");
    r = run({"pending"});
    // The listing prints whole entries, not just ids, and escapes them in the same way.
    EXPECT_EQ(r.out, "A\\u202etxt.exe.X\nB\\u009b1m.Y\nlast sync: 20110314163045\n");

    // The trace keeps its lines and shows the rest escaped.
    state->replies["GetEscala"] = [](const auto&) { return std::string("00|ok\x1b]0;owned\x07\nline 2"); };
    // The reply holds a line break as well as control characters: the trace must keep the first as
    // it is and escape the second, and the payload on standard output must keep both.
    r = run({"--trace", "escala", "P"});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    EXPECT_NE(r.err.find("--- SOAP reply ---\n<return>00|ok\\x1b]0;owned\\x07\nline 2</return>\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    // A payload on standard output is the data as it came.
    EXPECT_EQ(r.out, "ok\x1b]0;owned\x07\nline 2");
    r = run({"get", "M1"});
    EXPECT_EQ(r.out, "ok");

    // A usage error repeats what was typed, escaped.
    r = run({"escala", "--x\x1b[31m", "P"});
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_NE(r.err.find("unknown option --x\\x1b[31m"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
}

// ------------------------------------------------------------ config and password files

// Running as root, the tests can give a file to another user.
constexpr uid_t kOtherUser = 65534;

// Gives each test a folder of its own and a GetEscala that succeeds, so that a run can fail only
// because of the file under test.
class TrustedFileTest : public CliTest {
protected:
    fs::path folder;
    void SetUp() override {
        CliTest::SetUp();
        folder = tempDir("trusted");
        state->replies["GetEscala"] = [](const auto&) { return std::string("00|ok"); };
    }
    // The order matters. An earlier file of the same name is removed first, as it may be read-only
    // or someone else's. The mode is set after writing, because the umask would cut a mode given
    // at creation and 0444 could not be opened for writing. The owner changes last, and a group of
    // -1 leaves the group alone.
    std::string file(const std::string& name, const std::string& content, mode_t mode, uid_t owner = ::geteuid()) {
        const fs::path p = folder / name;
        fs::remove(p);
        std::ofstream(p, std::ios::binary) << content;
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
        if (owner != ::geteuid()) {
            EXPECT_EQ(::chown(p.c_str(), owner, static_cast<gid_t>(-1)), 0);
        }
        return p.string();
    }
};

TEST_F(TrustedFileTest, AConfigOthersCanChangeIsRefused) {
    struct Case {
        mode_t mode;
        uid_t owner;
        std::string refusal;  // empty: used
    };
    // What counts for a config is who can write it, not who can read it: 0664 and 0620 let the
    // group write and 0646 lets everyone, while 0644 gives others only reading. Another user's
    // file is refused even with mode 0600, since its owner can change it.
    const Case cases[] = {
        {0600, ::geteuid(), ""},
        {0644, ::geteuid(), ""},
        {0444, ::geteuid(), ""},
        {0664, ::geteuid(), "others can change it (mode 0664)"},
        {0646, ::geteuid(), "others can change it (mode 0646)"},
        {0620, ::geteuid(), "others can change it (mode 0620)"},
        {0600, kOtherUser, "it belongs to another user (65534)"},
        {0644, 0, ""},  // root's own, as /etc keeps it
    };
    for (const auto& c : cases) {
        // The mode is printed in decimal here, so 0664 appears as 436.
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.owner));
        if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // only root can give a file away
        const std::string config = file("config", "wsdl = http://127.0.0.1:9/evil.wsdl\n", c.mode, c.owner);
        // Cleared for each case, so that an empty list after a refusal shows that no client was
        // set up with the WSDL from the file.
        state->inits.clear();
        const Result r = run({"--config", config, "escala", "P"});
        if (c.refusal.empty()) {
            EXPECT_EQ(r.code, kExitOk) << r.err;
            EXPECT_EQ(state->wsdl(), "http://127.0.0.1:9/evil.wsdl");
            continue;
        }
        EXPECT_EQ(r.code, kExitUsage);
        EXPECT_NE(r.err.find("will not use the config file " + config + ": " + c.refusal +
                             "; whoever can change it can send the password to a server of theirs"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(state->inits.empty());
        fs::remove(config);
    }
}

TEST_F(TrustedFileTest, AConfigThatIsNoFileOrTooLargeIsRefusedUnread) {
    // Opening a FIFO for reading normally waits until someone opens it for writing, and nobody
    // does here. A command that simply opened it would hang instead of reporting an error.
    const std::string fifo = (folder / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A sparse file of 1 GiB, which takes no room on the disk.
    const std::string huge = file("huge", "", 0600);
    ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 30), 0);
    // With a limit of 1 MiB, as the refusal words it, the sizes work out like this: 1023 lines of
    // 1024 bytes are 1,047,552 bytes, the timeout line adds 12, and 1012 line breaks fill up to
    // 1,048,576. That file must be used, and one more byte must be refused.
    const std::string line = "# " + std::string(1021, '-') + "\n";  // 1 KiB
    std::string mebibyte;
    for (int i = 0; i < 1023; ++i) mebibyte += line;
    mebibyte += "timeout = 7\n";
    mebibyte += std::string(kMaxConfigBytes - mebibyte.size(), '\n');
    const std::string exact = file("exact", mebibyte, 0600);
    const std::string over = file("over", mebibyte + "\n", 0600);
    struct Case {
        std::string path, refusal;
    };
    const Case cases[] = {
        {folder.string(), "it is not a regular file"},
        {fifo, "it is not a regular file"},
        {"/dev/zero", "it is not a regular file"},
        {huge, "it is larger than a config file can be (1 MiB)"},
        {over, "it is larger than a config file can be (1 MiB)"},
        {exact, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Result r = run({"--config", c.path, "escala", "P"});
        if (c.refusal.empty()) {
            EXPECT_EQ(r.code, kExitOk) << r.err;
            // The 7 seconds arrive as 7000 milliseconds. As the setting comes after more than a
            // million bytes of comment lines, this shows that the file was read that far and not
            // cut short.
            EXPECT_EQ(toUtf8(state->last(u"Timeout").toText()), "7000");
            continue;
        }
        EXPECT_EQ(r.code, kExitUsage);
        EXPECT_NE(r.err.find("cannot read the config file " + c.path + ": " + c.refusal), std::string::npos) << r.err;
    }
    // The one in the default place is held to the same.
    env["XDG_CONFIG_HOME"] = folder.string();
    // No --config is given below: the path is found through XDG_CONFIG_HOME, as tarvikws/config
    // under it.
    fs::create_directories(folder / "tarvikws");
    ASSERT_EQ(::mkfifo((folder / "tarvikws" / "config").c_str(), 0600), 0);
    const Result r = run({"escala", "P"});
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_NE(r.err.find("it is not a regular file"), std::string::npos) << r.err;
}

TEST_F(TrustedFileTest, APasswordFileOthersCanReadOrChangeIsRefused) {
    struct Case {
        mode_t mode;
        uid_t owner;
        std::string refusal;
    };
    // A password file is held to more than a config: for the user's own file, read access for the
    // group or others is enough to refuse it, so 0640 fails here though a config may be 0644.
    const Case cases[] = {
        {0600, ::geteuid(), ""},
        {0400, ::geteuid(), ""},
        {0640, ::geteuid(), "others can read it (mode 0640)"},
        {0604, ::geteuid(), "others can read it (mode 0604)"},
        {0644, ::geteuid(), "others can read it (mode 0644)"},
        {0620, ::geteuid(), "others can change it (mode 0620)"},
        {0602, ::geteuid(), "others can change it (mode 0602)"},
        // Another's file, shared through its group, is theirs to share; one
        // that every user can read is not.
        {0640, kOtherUser, ""},
        {0644, kOtherUser, "others can read it (mode 0644)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.owner));
        if (c.owner != ::geteuid() && ::geteuid() != 0) continue;
        const std::string pw = file("pw", "s3cret\n", c.mode, c.owner);
        // Cleared once before both options are tried, so the check after the inner loop covers the
        // two runs together.
        state->invocations.clear();
        for (const char* option : {"--password-file", "--http-password-file"}) {
            SCOPED_TRACE(option);
            std::vector<std::string> args{"--user", "alice", "escala", "P"};
            if (std::string_view(option) == "--password-file") {
                args.insert(args.begin(), {std::string(option), pw});
            } else {
                // The login password comes from a good file in this run, so a refusal can only be
                // about the HTTP password file.
                args.insert(args.begin(), {"--http-user", "web", std::string(option), pw, "--password-file",
                                           tempFile("ok", "s3cret")});
            }
            const Result r = run(args);
            if (c.refusal.empty()) {
                EXPECT_EQ(r.code, kExitOk) << r.err;
                continue;
            }
            EXPECT_EQ(r.code, kExitUsage);
            EXPECT_NE(r.err.find(": " + c.refusal + "; let no one else read it (chmod 600 " + pw + ")"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(std::string_view(option) == "--password-file" ? "will not use the password file"
                                                                                : "will not use the HTTP password file"),
                      std::string::npos)
                << r.err;
            // The error may name the path but must not repeat what the file holds.
            EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
        }
        if (!c.refusal.empty()) {
            EXPECT_TRUE(state->invocations.empty());
        }
        fs::remove(pw);
    }
    // A pipe (as from <(command)) holds no file anyone could read later.
    int fds[2];
    // The 7 bytes fit in the pipe's buffer, so the write does not wait for a reader. The writing
    // end is closed before the run, because the command would otherwise wait for an end of file
    // that never comes.
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "s3cret\n", 7), 7);
    ::close(fds[1]);
    // The command runs in this process, so /dev/fd/N names the test's own reading end, which must
    // stay open until the run is over.
    const Result r = run({"--user", "alice", "--password-file", "/dev/fd/" + std::to_string(fds[0]), "login"});
    ::close(fds[0]);
    EXPECT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.out, "TOKEN-1\n");
}

// ------------------------------------------------------------ fetch never loses a message

class FetchSafetyTest : public CliTest {
protected:
    fs::path dir, stateHome;
    // Larger than both limits the tests set, a 64 KiB file system and a file size of 4096 bytes,
    // while the other bodies, such as "small S1", fit within either.
    std::string big = std::string(200000, 'x');

    // The large message stands between two small ones, so a failure on it leaves one message
    // written, one failed and one not yet asked for. The state folder is a temporary one, which
    // keeps rescued messages out of the real user's.
    void SetUp() override {
        CliTest::SetUp();
        dir = tempDir("safe-fetch");
        stateHome = tempDir("safe-fetch-state");
        env["XDG_STATE_HOME"] = stateHome.string();
        state->replies["GetPendingMessages"] = [](const auto&) {
            return std::string("00|S1.a,BIG.b,S2.c,20200102000000");
        };
        state->replies["GetMessage"] = [this](const std::vector<std::string>& a) {
            return "00|" + base64(a[2] == "BIG" ? big : "small " + a[2]);
        };
    }
    // The tests only look here; the command itself has to create the folder.
    fs::path rescued() const { return stateHome / "tarvikws" / "rescued"; }
};

TEST_F(FetchSafetyTest, ATakenTemporaryNameCostsNoMessage) {
    // Names an earlier run left, or someone put there: a file, and a link to
    // a file elsewhere, which must not be written through.
    const std::string pid = std::to_string(::getpid());
    // The command runs in process, so its temporary names carry this same process id. With the
    // plain name and the "-1" name both taken, it has to move on to another one.
    std::ofstream(dir / (".S1." + pid + ".part")) << "left over";
    const fs::path target = tempDir("elsewhere") / "target";
    std::ofstream(target) << "untouched";
    fs::create_symlink(target, dir / (".S1." + pid + "-1.part"));
    const Result r = run({"fetch", "--out", dir.string()});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(slurp(dir / "S1"), "small S1");
    EXPECT_EQ(slurp(dir / (".S1." + pid + ".part")), "left over");
    EXPECT_EQ(slurp(target), "untouched");
    // Both old names are still there and no further temporary file is. The "-1" name sorts first
    // because '-' comes before '.' in ASCII.
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{".S1." + pid + "-1.part", ".S1." + pid + ".part", "BIG", "S1",
                                                      "S2"}));
}

// Runs the command as a user who may not write into folders of root's.
class AsAnotherUser {
public:
    // Root is not stopped by a folder's mode, so a read-only folder would prove nothing. Only the
    // effective user changes; the real one stays root, which is what lets the destructor change
    // back.
    AsAnotherUser() {
        if (::geteuid() == 0) changed_ = ::seteuid(kOtherUser) == 0;
    }
    // Without this, the rest of the test and the removal of its folders would run as the other
    // user.
    ~AsAnotherUser() {
        if (changed_) {
            EXPECT_EQ(::seteuid(0), 0);
        }
    }
    // Whether the command now runs as someone a read-only folder stops.
    bool works() const { return changed_ || ::geteuid() != 0; }

private:
    bool changed_ = false;
};

TEST_F(FetchSafetyTest, AFolderThatTakesNoFileFailsBeforeAnyMessageIsAskedFor) {
    // A read-only folder: refused before anything is asked for.
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
    {
        // The block ends this object's life before the folder's mode is changed again below, which
        // takes its owner or root.
        AsAnotherUser other;
        if (!other.works()) GTEST_SKIP() << "cannot run as another user here";
        const Result r = run({"fetch", "--out", dir.string()});
        EXPECT_EQ(r.code, kExitFailure);
        EXPECT_NE(r.err.find("tarvikws: error 53 (FileNotFound, 0x800A0035): cannot write in " + dir.string() + ": Permission denied"),
                  std::string::npos)
            << r.err;
        // Not even the list was asked for, so the folder is tried before the first call to the
        // service.
        EXPECT_TRUE(state->invocations.empty());
    }
    // A folder that stops taking files once the list has come: no message
    // is asked for, and the fetch stops there.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    // The reply below changes the folder's mode while the command runs as the other user, and only
    // a folder's owner or root may do that.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
    }
    const std::string list = "00|S1.a,BIG.b,S2.c,20200102000000";
    // The folder is still writable when the command first tries it and becomes read-only as the
    // list is answered. Mode 0555 stops its owner too.
    state->replies["GetPendingMessages"] = [&](const auto&) {
        ::chmod(dir.c_str(), 0555);
        return list;
    };
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        // The reply of the pass before left the folder read-only. This runs before the user is
        // switched, and the switch is undone at the end of each pass.
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        state->invocations.clear();
        AsAnotherUser other;
        std::vector<std::string> args{"fetch", "--out", dir.string()};
        if (json) args.insert(args.begin(), "--json");
        const Result r = run(args);
        EXPECT_EQ(r.code, kExitFailure);
        EXPECT_EQ(callsOf(*state, "GetMessage"), 0u);
        if (json) {
            // S1 counts as failed because its file could not be made, though it was never
            // requested; BIG and S2 are the 2 not fetched. With nothing written the exit code is
            // kExitFailure, not kExitPartial.
            EXPECT_EQ(r.out, "{\"written\":[],\"failed\":[{\"id\":\"S1\",\"error\":{\"number\":53,\"source\":"
                             "\"tarvikws\",\"description\":\"cannot write in " + dir.string() +
                                 ": Permission denied; the message still waits\",\"name\":\"FileNotFound\","
                                 "\"hresult\":\"0x800A0035\"}}],\"notFetched\":2,"
                                 "\"lastSync\":\"20200102000000\"}\n");
        } else {
            EXPECT_EQ(r.err, "tarvikws: S1: error 53 (FileNotFound, 0x800A0035): cannot write in " + dir.string() +
                                 ": Permission denied; the message still waits\n"
                                 "tarvikws: fetch stopped; 2 messages were not asked for and still wait\n");
        }
    }
    EXPECT_TRUE(namesIn(dir).empty());
}

TEST_F(FetchSafetyTest, AMessageThatCannotBeWrittenIsKeptInTheStateFolder) {
    // A small file system that fills up with the second message.
    if (::mount("tarvik-test", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    // Unmounts at the end of the test body, also when an ASSERT leaves early, and so before
    // TearDown removes the folder, which cannot be done while it is a mount point. MNT_DETACH lets
    // this work even if something still uses it.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{dir};
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        state->invocations.clear();
        // The copy the first pass rescued is removed, so the second has to make the folders and
        // the file again and the modes checked below are its own.
        fs::remove_all(stateHome / "tarvikws");
        for (const auto& name : namesIn(dir)) fs::remove(dir / name);
        std::vector<std::string> args{"fetch", "--out", dir.string()};
        if (json) args.insert(args.begin(), "--json");
        const Result r = run(args);
        EXPECT_EQ(r.code, kExitPartial);
        // The body is whole in the state folder, which only its owner can read.
        EXPECT_EQ(slurp(rescued() / "BIG"), big);
        struct stat st {};
        ASSERT_EQ(::stat((rescued() / "BIG").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(rescued().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat((stateHome / "tarvikws").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // No partial file is left, and the fetch stopped: the next message
        // still waits.
        EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"S1"}));
        // The calls are for S1 and BIG. Going on to S2 would take another message from the
        // platform with no room to store it.
        EXPECT_EQ(callsOf(*state, "GetMessage"), 2u);
        const std::string error = "cannot write BIG in " + dir.string() +
                                  ": No space left on device; the message is kept in " + (rescued() / "BIG").string();
        if (json) {
            EXPECT_NE(r.out.find("\"description\":\"" + error +
                                 "\",\"name\":\"FileNotFound\",\"hresult\":\"0x800A0035\"}}],\"notFetched\":1,"),
                      std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(r.out, "S1 -> " + (dir / "S1").string() + "\n");
            EXPECT_EQ(r.err, "tarvikws: BIG: error 53 (FileNotFound, 0x800A0035): " + error +
                                 "\ntarvikws: fetch stopped; 1 message was not asked for and still waits\n");
        }
    }
}

TEST_F(FetchSafetyTest, WhenNothingCanKeepAMessageTheErrorSaysSo) {
    // The file size limit cuts every file short as a full disk would, the
    // rescue too.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered, so the process may raise it again afterwards. "small S1" is
    // well below 4096 bytes, and BIG is cut off there.
    small.rlim_cur = 4096;
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with "File too large", an error the command can report.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const Result r = run({"fetch", "--out", dir.string()});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(r.code, kExitPartial);
    EXPECT_EQ(r.err, "tarvikws: BIG: error 53 (FileNotFound, 0x800A0035): cannot write BIG in " + dir.string() +
                         ": File too large; nor could it be kept (cannot write BIG in " + rescued().string() +
                         ": File too large): the platform no longer lists it as pending\n"
                         "tarvikws: fetch stopped; 1 message was not asked for and still waits\n");
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"S1"}));
    // The rescue was tried, as its folder exists, but the cut copy was removed and not left
    // looking like a message.
    EXPECT_TRUE(namesIn(rescued()).empty());
    EXPECT_EQ(callsOf(*state, "GetMessage"), 2u);
    // Without any state folder, the same is said.
    env.erase("XDG_STATE_HOME");
    // The command sees only this map through the services, so the HOME of whoever runs the tests
    // plays no part.
    env.erase("HOME");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::signal(SIGXFSZ, SIG_IGN);
    // A new folder, since the first one already holds S1.
    const Result none = run({"fetch", "--out", tempDir("safe-fetch-2").string()});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_NE(none.err.find("nor could it be kept (there is no state folder to keep it in (set XDG_STATE_HOME or "
                            "HOME)): the platform no longer lists it as pending"),
              std::string::npos)
        << none.err;
}

// EXPECT_EXIT runs its block in a child process, so the signal ends only the child, and the files
// it leaves are checked here in the parent. The child must die of the signal itself; an ordinary
// exit with some code would not match.
TEST_F(FetchSafetyTest, ASignalLeavesNoPartialFileAndWaitsWhileAMessageIsOnlyHere) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        // Before the message has come: the temporary file goes with the program.
        EXPECT_EXIT(
            {
                NewFile file(dir.string(), "M1");
                std::raise(sig);
            },
            ::testing::KilledBySignal(sig), "");
        // A process killed by a signal runs no destructors, so the file has to be removed while
        // the signal is being handled.
        EXPECT_TRUE(namesIn(dir).empty());
        // Once it has come, the program ends only when the file is whole.
        EXPECT_EXIT(
            {
                NewFile file(dir.string(), "M2");
                SignalHold hold;
                std::raise(sig);
                file.finish("whole body");
            },
            ::testing::KilledBySignal(sig), "");
        // The signal was raised before finish was called, yet the child dies of it with M2
        // complete: the hold puts the signal off and does not drop it.
        EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"M2"}));
        EXPECT_EQ(slurp(dir / "M2"), "whole body");
        // The next signal's first check expects an empty folder.
        fs::remove(dir / "M2");
    }
}

// ------------------------------------------------------------ backlogs past 32,767

TEST_F(CliTest, FetchDrainsABacklogPastTheComponentsCount) {
    // Far past what a signed 16-bit count can hold: cut down to 16 bits, 100,000 would come out as
    // -31,072.
    constexpr int kMessages = 100000;
    std::string list = "00|";
    for (int i = 0; i < kMessages; ++i) list += "M" + std::to_string(i) + ".AVISO,";
    list += "20200102000000";
    state->replies["GetPendingMessages"] = [&](const auto&) { return list; };
    state->replies["GetMessage"] = [](const std::vector<std::string>& a) { return "00|" + base64("body " + a[2]); };
    const fs::path dir = tempDir("backlog");

    Result r = run({"--json", "pending"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    // Searching backwards from position 0 can match only at the start, so this compares the
    // beginning of the output. The entry has no parts after its type, which gives null for format
    // and sender.
    EXPECT_EQ(r.out.rfind("{\"count\":100000,\"entries\":[{\"entry\":\"M0.AVISO\",\"trkId\":\"M0\",\"type\":\"AVISO\","
                          "\"format\":null,\"sender\":null}", 0), 0u);

    r = run({"--json", "fetch", "--out", dir.string()});
    // On failure the message shows up to 2000 characters from the list of failed messages on. The
    // minimum guards the case where that list is not found, as substr throws for a start past the
    // end.
    ASSERT_EQ(r.code, kExitOk) << r.err << r.out.substr(std::min(r.out.size(), r.out.find("\"failed\":")), 2000);
    EXPECT_EQ(callsOf(*state, "GetMessage"), static_cast<size_t>(kMessages));
    // The sizes are those of the decoded bodies: "body M0" has 7 bytes, and "body M99999" below
    // has 11.
    EXPECT_EQ(r.out.rfind("{\"written\":[{\"id\":\"M0\",\"file\":\"" + (dir / "M0").string() + "\",\"bytes\":7},", 0),
              0u);
    EXPECT_NE(r.out.find(",{\"id\":\"M99999\",\"file\":\"" + (dir / "M99999").string() +
                         "\",\"bytes\":11}],\"failed\":[],\"lastSync\":\"20200102000000\"}\n"),
              std::string::npos);
    // Counting the files on disk, besides the calls, shows that no two messages ended up in the
    // same file.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
    EXPECT_EQ(files, static_cast<size_t>(kMessages));
    // M32768 is the first id whose number no longer fits in a signed 16-bit integer, and M99999 is
    // the last of the list.
    EXPECT_EQ(slurp(dir / "M32768"), "body M32768");
    EXPECT_EQ(slurp(dir / "M99999"), "body M99999");
}

}  // namespace
}  // namespace tarvik::cli
