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

}  // namespace
}  // namespace tarvik::cli
