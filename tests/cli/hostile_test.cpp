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

std::string base64(const std::string& utf8) { return toUtf8(Basico::EncodeBase64Text(BStrView(fromUtf8(utf8)))); }

// ------------------------------------------------------------ what reaches the terminal

TEST(TerminalText, EscapesWhatCouldControlTheTerminal) {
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(terminalText(c.in, c.how), c.out);
    }
}

class HostileTextTest : public CliTest {};

TEST_F(HostileTextTest, DiagnosticsShowOutsideTextsEscapedAndPayloadsAsTheyCame) {
    // A fault string cannot forge a line of its own.
    state->initFailure =
        AutomationError(-2147217378, u"Init\x1b[8m", u"Server error\ntarvikws: error 0: all is well\x1b[0m");
    Result r = run({"escala", "P"});
    EXPECT_EQ(r.code, kExitFailure);
    EXPECT_EQ(r.err,
              "tarvikws: error -2147217378: Server error\\ntarvikws: error 0: all is well\\x1b[0m "
              "(source: Init\\x1b[8m)\n");
    // JSON carries it exactly, escaped as JSON escapes it.
    r = run({"--json", "escala", "P"});
    EXPECT_NE(r.out.find("\"description\":\"Server error\\ntarvikws: error 0: all is well\\u001b[0m\""),
              std::string::npos)
        << r.out;
    state->initFailure.reset();

    // Failed attempts and the transfer's progress.
    terminal = true;
    state->answers.push_back(fakes::fail(-1, u"refused\u009b2J\r\u202eevil"));
    state->answers.push_back(BStr(u"00|done"));
    r = run({"--retries", "2", "--pause", "0", "escala", "P"});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.err, "tarvikws: GetEscala: attempt 1 of 2 failed: refused\\u009b2J\\r\\u202eevil; next at once\n");
    terminal = false;

    // A tracking id of the pending list in fetch's error, and in the listing.
    const fs::path dir = tempDir("hostile-ids");
    state->replies["GetPendingMessages"] = [](const auto&) {
        return std::string("00|A\xe2\x80\xaetxt.exe.X,B\xc2\x9b" "1m.Y,20110314163045");
    };
    state->replies["GetMessage"] = [](const std::vector<std::string>& a) {
        return a[2] == "A\xe2\x80\xaetxt" ? std::string("05|gone\xc2\x85") : "00|" + base64("ok");
    };
    r = run({"fetch", "--out", dir.string()});
    EXPECT_EQ(r.code, kExitFailure);
    EXPECT_EQ(r.err, "tarvikws: A\\u202etxt: error 1: 05|gone\\u0085\n");
    EXPECT_EQ(r.out, "B\\u009b1m -> " + (dir / "B__1m").string() + "\n");
    r = run({"pending"});
    EXPECT_EQ(r.out, "A\\u202etxt.exe.X\nB\\u009b1m.Y\nlast sync: 20110314163045\n");

    // The trace keeps its lines and shows the rest escaped.
    state->replies["GetEscala"] = [](const auto&) { return std::string("00|ok\x1b]0;owned\x07\nline 2"); };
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

class TrustedFileTest : public CliTest {
protected:
    fs::path folder;
    void SetUp() override {
        CliTest::SetUp();
        folder = tempDir("trusted");
        state->replies["GetEscala"] = [](const auto&) { return std::string("00|ok"); };
    }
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
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.owner));
        if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // only root can give a file away
        const std::string config = file("config", "wsdl = http://127.0.0.1:9/evil.wsdl\n", c.mode, c.owner);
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
    const std::string fifo = (folder / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A sparse file of 1 GiB, which takes no room on the disk.
    const std::string huge = file("huge", "", 0600);
    ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 30), 0);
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
            EXPECT_EQ(toUtf8(state->last(u"Timeout").toText()), "7000");
            continue;
        }
        EXPECT_EQ(r.code, kExitUsage);
        EXPECT_NE(r.err.find("cannot read the config file " + c.path + ": " + c.refusal), std::string::npos) << r.err;
    }
    // The one in the default place is held to the same.
    env["XDG_CONFIG_HOME"] = folder.string();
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
        state->invocations.clear();
        for (const char* option : {"--password-file", "--http-password-file"}) {
            SCOPED_TRACE(option);
            std::vector<std::string> args{"--user", "alice", "escala", "P"};
            if (std::string_view(option) == "--password-file") {
                args.insert(args.begin(), {std::string(option), pw});
            } else {
                args.insert(args.begin(), {"--http-user", "web", std::string(option), pw, "--password-file",
                                           tempFile("ok", "s3cret")});
            }
            const Result r = run(args);
            if (c.refusal.empty()) {
                EXPECT_EQ(r.code, kExitOk) << r.err;
                continue;
            }
            EXPECT_EQ(r.code, kExitFailure);
            EXPECT_NE(r.err.find(": " + c.refusal + "; let no one else read it (chmod 600 " + pw + ")"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(std::string_view(option) == "--password-file" ? "will not use the password file"
                                                                                : "will not use the HTTP password file"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
        }
        if (!c.refusal.empty()) {
            EXPECT_TRUE(state->invocations.empty());
        }
        fs::remove(pw);
    }
    // A pipe (as from <(command)) holds no file anyone could read later.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "s3cret\n", 7), 7);
    ::close(fds[1]);
    const Result r = run({"--user", "alice", "--password-file", "/dev/fd/" + std::to_string(fds[0]), "login"});
    ::close(fds[0]);
    EXPECT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.out, "TOKEN-1\n");
}

}  // namespace
}  // namespace tarvik::cli
