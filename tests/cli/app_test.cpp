// The tarvikws command in-process, against a scripted SOAP client.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "cli/app.hpp"
#include "cli_harness.hpp"
#include "soap/errors.hpp"
#include "util/oadate.hpp"

namespace tarvik::cli {
namespace {

using testing::CliTest;
using testing::Result;
using testing::fakeServices;
using fakes::FakeSoapClient;

// ------------------------------------------------------------ usage errors

struct UsageCase {
    // The words after the program name, as cli::run receives them; an empty list stands for the
    // command typed alone.
    std::vector<std::string> args;
    // A part of the expected error text. The test searches for it rather than comparing the whole,
    // so the wording around it may change without breaking the row.
    std::string message;
};

// Each row runs twice, as written and with --json put in front, and must end before the SOAP
// client is called. An error found only after a call would show in the last check of the loop,
// even if its text and exit status were right.
TEST_F(CliTest, WrongUsageExitsTwoWithUsageAndCallsNothing) {
    // The rows cover the parser's separate checks: no command, unknown words with and without a
    // suggestion, too few or too many arguments, missing values and values out of range. Being
    // numeric is not enough: 40000 is refused for --retries, 99999 is no port, and 20111332000000
    // has fourteen digits but names month 13.
    const UsageCase cases[] = {
        {{}, "no command"},
        {{"frobnicate"}, "unknown command"},
        {{"--bogus", "pending"}, "unknown option --bogus"},
        {{"--user"}, "--user needs a value"},
        {{"login"}, "login needs --user"},
        {{"--user", "u", "login", "extra"}, "too many arguments for login"},
        {{"send", "A", "B"}, "missing arguments for send"},
        {{"send", "A", "B", "C", "D", "E"}, "too many arguments for send"},
        {{"pending", "1", "2"}, "too many arguments for pending"},
        {{"pending", "--long"}, "unknown option --long for pending"},
        {{"get"}, "missing arguments for get"},
        {{"--json", "get", "--raw", "X"}, "cannot be combined with --json"},
        {{"entregue", "a", "b", "c"}, "missing arguments for entregue"},
        {{"manifest"}, "missing arguments for manifest"},
        {{"escala", "a", "b"}, "too many arguments for escala"},
        {{"generic"}, "missing arguments for generic"},
        {{"generic", "f", "p", "f", "r", "x"}, "too many arguments for generic"},
        {{"pending", "yesterday"}, "pending takes FROM as a 14-digit date text"},
        {{"pending", "20111332000000"}, "pending takes FROM as a 14-digit date text"},
        {{"fetch", "--since", "2011-02-30"}, "fetch takes FROM as a 14-digit date text"},
        {{"lgoin"}, "unknown command 'lgoin' (did you mean login?)"},
        {{"--jsn", "pending"}, "unknown option --jsn (did you mean --json?)"},
        {{"pending", "--rwa"}, "unknown option --rwa for pending"},
        {{"completion", "tcsh"}, "completion takes bash, zsh or fish"},
        {{"--proxy-password-file", "f", "pending"}, "--proxy-password-file needs --proxy-user"},
        {{"date-text"}, "missing arguments for date-text"},
        {{"text-date", "1", "2"}, "too many arguments for text-date"},
        {{"encode", "a", "b"}, "too many arguments for encode"},
        {{"--timeout", "x", "pending"}, "--timeout takes a whole number"},
        {{"--retries", "40000", "pending"}, "--retries takes a whole number"},
        {{"--pause=", "pending"}, "--pause takes a whole number"},
        {{"--proxy", "nocolon", "pending"}, "--proxy takes HOST:PORT"},
        {{"--proxy", "host:", "pending"}, "--proxy takes HOST:PORT"},
        {{"sim", "--listen", "127.0.0.1:99999"}, "--listen takes ADDR:PORT"},
        {{"--json=1", "pending"}, "--json takes no value"},
    };
    for (const auto& c : cases) {
        for (bool json : {false, true}) {
            std::vector<std::string> args = c.args;
            // The option goes in front because options of the whole program stand before the
            // command; after the command it would be read as one of that command's own options.
            // Rows that hold --json already then carry it twice, which must give the same error.
            if (json) args.insert(args.begin(), "--json");
            std::string joined;
            for (const auto& a : args) joined += a + " ";
            SCOPED_TRACE(joined);
            const Result r = run(args);
            // EXPECT rather than ASSERT, so that one wrong row does not hide the results of the
            // rows after it.
            EXPECT_EQ(r.code, kExitUsage);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("usage: tarvikws"), std::string::npos) << r.err;
            // With --json the same error is an object on standard output.
            if (json || std::find(args.begin(), args.end(), "--json") != args.end()) {
                // A find with rfind at position 0 is a test for a prefix: the result is 0 only if
                // the output begins with this text. A row that names --json itself takes this
                // branch in both rounds, while --json=1 does not count as --json and takes the
                // other branch when nothing was put in front.
                EXPECT_EQ(r.out.rfind("{\"error\":{\"number\":5,\"source\":\"tarvikws\",\"description\":\"", 0), 0u)
                    << r.out;
                EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
                EXPECT_NE(r.out.find("\"usage\":\"tarvikws [OPTIONS] "), std::string::npos) << r.out;
            } else {
                // In text mode standard output stays empty on a usage error, so a script that
                // reads the output cannot take the message for data.
                EXPECT_EQ(r.out, "");
            }
            // The client is shared by all the rows and nothing clears its list here, so one stray
            // call would fail every later row too; the first failing trace is the one to look at.
            EXPECT_TRUE(state->invocations.empty());
        }
    }
}

// A password on the command line must be refused and must not come back in the message. The first
// three forms are the joined value, the value as a word of its own and a shortened option name,
// and each has to give the specific refusal and not just an unknown option.
TEST_F(CliTest, PasswordIsNeverTakenFromTheCommandLineNorRepeated) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--password=hunter22", "--user", "u", "login"},
                                          std::vector<std::string>{"--user", "u", "--password", "hunter22", "login"},
                                          std::vector<std::string>{"--pass=hunter22", "login"}}) {
        const Result r = run(args);
        EXPECT_EQ(r.code, kExitUsage);
        EXPECT_NE(r.err.find("never taken from the command line"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("hunter22"), std::string::npos) << r.err;
    }
    // An unknown option's value, or a password typed where the command goes,
    // is not echoed either.
    for (std::vector<std::string> args : {std::vector<std::string>{"--passwd=hunter22", "login"},
                                          std::vector<std::string>{"--user", "u", "hunter22", "login"}}) {
        const Result r = run(args);
        EXPECT_EQ(r.code, kExitUsage);
        // Only the absence of the value is checked here, not the wording, since these two inputs
        // fail for different reasons: one is an unknown option, the other an unknown command. The
        // unknown command is the harder one, because other unknown commands are quoted in the
        // message, as 'lgoin' is.
        EXPECT_EQ(r.err.find("hunter22"), std::string::npos) << r.err;
    }
}

// This test calls cli::run itself instead of the fixture's run, because it has to put its own
// prompt function into the services. Each call of that function is recorded, which shows both the
// prompt's text and whether the terminal was asked at all.
TEST_F(CliTest, TerminalPromptComesLast) {
    std::vector<std::string> prompts;
    Services services = fakeServices(state, env);
    services.promptPassword = [&prompts](const std::string& prompt) -> std::optional<std::string> {
        prompts.push_back(prompt);
        return std::string("s3cret");
    };
    std::istringstream in;
    std::ostringstream out, err;
    ASSERT_EQ(cli::run({"--user", "alice", "login"}, in, out, err, services), kExitOk) << err.str();
    EXPECT_EQ(prompts, std::vector<std::string>{"Password for alice: "});
    // Authenticate takes the user, the password and the sender in that order, so index 1 is the
    // password.
    EXPECT_EQ(state->invocations.back().utf8Arguments()[1], "s3cret");
    EXPECT_EQ(out.str(), "TOKEN-1\n");

    // The environment comes before the terminal.
    services = fakeServices(state, {{"TARVIK_PASSWORD", "from-env"}});
    // The services were built anew, so the prompt function must be set again. It is set so that a
    // wrong order would show: with the terminal asked first, the password would be s3cret and the
    // list of prompts would grow to two.
    services.promptPassword = [&prompts](const std::string& prompt) -> std::optional<std::string> {
        prompts.push_back(prompt);
        return std::string("s3cret");
    };
    // The exit status is left unchecked because the fixture's platform refuses this password. Only
    // where the password came from matters here.
    cli::run({"--user", "alice", "login"}, in, out, err, services);
    EXPECT_EQ(prompts.size(), 1u);
    EXPECT_EQ(state->invocations.back().utf8Arguments()[1], "from-env");
}

// With no file, variable or prompt to take it from, a missing password is the caller's mistake and
// not a failed login. It has to be found before Authenticate is called, so that the platform does
// not see an attempt with an empty password.
TEST_F(CliTest, NoPasswordSourceIsAUsageError) {
    const Result r = run({"--user", "alice", "login"});
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_NE(r.err.find("no password"), std::string::npos);
    EXPECT_TRUE(state->invocations.empty());
}

TEST_F(CliTest, HelpForTheProgramAndForEachCommand) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--help"}, {"help"}, {"-h"}, {"--json", "--help"}}) {
        // Help wins over whatever else is given: the bare word, the short and long options and the
        // form with --json all print the same plain text with exit status 0.
        const Result r = run(args);
        EXPECT_EQ(r.code, kExitOk);
        EXPECT_NE(r.out.find("usage: tarvikws [OPTIONS] COMMAND"), std::string::npos);
        EXPECT_NE(r.out.find("--password-file"), std::string::npos);
        // Without a simulator runner, the help says the command is absent.
        EXPECT_NE(r.out.find("not in this build"), std::string::npos);
    }
    for (const char* cmd : {"login", "send", "pending", "get", "fetch", "entregue", "manifest", "escala", "generic",
                            "call", "describe", "encode", "decode", "date-text", "text-date", "completion", "sim"}) {
        SCOPED_TRACE(cmd);
        // Both ways of asking are run before the loop starts, and the braced list keeps the two
        // results alive until it ends. Adding a command to the program means adding its name to
        // the list above, or its help goes untested.
        for (const Result& r : {run({cmd, "--help"}), run({"help", cmd})}) {
            EXPECT_EQ(r.code, kExitOk);
            EXPECT_NE(r.out.find(std::string("usage: tarvikws [OPTIONS] ") + cmd), std::string::npos) << r.out;
        }
    }
    // This one check covers all the help runs above, since the list of calls has not been cleared
    // in between.
    EXPECT_TRUE(state->invocations.empty());
    const Result v = run({"--version"});
    EXPECT_EQ(v.code, kExitOk);
    // Only the program's name and the blank are fixed, so the test does not have to change with
    // each version. The other spellings are then compared with this whole output, which makes them
    // agree with each other without naming the version.
    EXPECT_EQ(v.out.rfind("tarvikws ", 0), 0u);
    // -V, and either one after a command.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-V"}, {"pending", "--version"}}) {
        const Result r = run(args);
        EXPECT_EQ(r.code, kExitOk);
        EXPECT_EQ(r.out, v.out);
    }
}

// The command is known and correctly written, so this is a failure and not a usage error: a script
// can tell a build without the simulator from a mistyped command line.
TEST_F(CliTest, SimWithoutASimulatorFails) {
    const Result r = run({"sim"});
    EXPECT_EQ(r.code, kExitFailure);
    EXPECT_NE(r.err.find("not part of this build"), std::string::npos);
}

// ------------------------------------------------------------ settings and login

TEST_F(CliTest, OptionsReachTheComponent) {
    // The fixture's env is what run hands to the command as its environment, so it must be filled
    // before the call.
    env["TARVIK_PASSWORD"] = "s3cret";
    // The options are written in both accepted forms, with an equals sign as in --port=p2 and with
    // the value as the next word, so that both ways through the parser are seen to reach the
    // component.
    const Result r = run({"--wsdl", "http://127.0.0.1:9/x?wsdl", "--port=p2", "--user", "alice", "--esnif",
                          "ACME", "--timeout", "60", "--retries", "2", "--pause", "0", "--proxy",
                          "proxy.local:3128", "login"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.out, "TOKEN-1\n");
    EXPECT_EQ(state->wsdl(), "http://127.0.0.1:9/x?wsdl");
    EXPECT_EQ(state->port(), "p2");
    // 60 seconds as milliseconds, beyond the 16-bit range.
    EXPECT_EQ(state->last(u"Timeout").toInt32(), 60000);
    // The one option --timeout governs both time-outs; there is no separate option for the
    // connecting.
    EXPECT_EQ(state->last(u"ConnectTimeout").toInt32(), 60000);
    EXPECT_EQ(toUtf8(state->last(u"ProxyServer").toText()), "proxy.local:3128");
    // The login command consists of the Authenticate call alone, so a second entry would mean that
    // the login was done twice, once as the preparation of a remote command and once as the
    // command itself.
    ASSERT_EQ(state->invocations.size(), 1u);
    EXPECT_EQ(state->invocations[0].name(), "Authenticate");
    EXPECT_EQ(state->invocations[0].utf8Arguments(), (std::vector<std::string>{"alice", "s3cret", "ACME"}));
}

TEST_F(CliTest, DefaultsAreTheComponentsOwn) {
    // A scripted reply has the form the platform uses: a two-digit status, a bar and the payload.
    // Status 00 is success. The replies are looked up by the operation's name, and setting one
    // again replaces it for the calls that follow.
    state->replies["GetEscala"] = [](const auto&) { return std::string("00|x"); };
    ASSERT_EQ(run({"escala", "P1"}).code, kExitOk);
    EXPECT_EQ(state->wsdl(), "TarvikWS.wsdl");
    EXPECT_EQ(state->port(), "rpcrouter");
    // No --user: no login, and the query goes out with an empty token and sender.
    ASSERT_EQ(state->invocations.size(), 1u);
    EXPECT_EQ(state->invocations[0].utf8Arguments(), (std::vector<std::string>{"", "", "P1"}));
}

TEST_F(CliTest, PasswordSourcesInOrder) {
    // Every source in this test holds a different password, so the value that arrives in
    // Authenticate tells which source was read. The second line of the file must not arrive, nor
    // the CR before the line break.
    const std::string file = tempFile("pw", "s3cret\r\nsecond line\n");
    env["TARVIK_PASSWORD"] = "from-env";
    // The file wins over the environment; only its first line counts.
    Result r = run({"--user", "alice", "--password-file", file, "login"});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(state->invocations.back().utf8Arguments()[1], "s3cret");

    r = run({"--user", "alice", "login"});
    EXPECT_EQ(state->invocations.back().utf8Arguments()[1], "from-env");
    // The refusal is expected and is part of the proof: the fixture's platform accepts s3cret and
    // refuses from-env, so a login that succeeded here would mean that the file of the run before
    // was still in use.
    EXPECT_EQ(r.code, kExitLoginRefused);

    // The first line only, without CR, and without the byte order mark that
    // some Windows editors write.
    for (const std::string& content : {std::string("s3cret\r\n"), std::string("\xEF\xBB\xBFs3cret\r\nx"),
                                       std::string("\xEF\xBB\xBFs3cret"), std::string("s3cret\n\n")}) {
        SCOPED_TRACE(content);
        r = run({"--user", "alice", "--password-file", tempFile("pw2", content), "login"});
        EXPECT_EQ(r.code, kExitOk) << r.err;
        EXPECT_EQ(state->invocations.back().utf8Arguments()[1], "s3cret");
    }

    // A file that is no password file (a device, a large file without line
    // breaks) is refused rather than read without end.
    r = run({"--user", "alice", "--password-file", tempFile("pw3", std::string(100000, 'x')), "login"});
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_NE(r.err.find("first line is too long"), std::string::npos) << r.err;
    r = run({"--user", "alice", "--password-file", tempFile("pw4", std::string(65536, 'y') + "\nmore"), "login"});
    // Refused by the platform and not by the command: the long password was accepted, sent in full
    // and found wrong. The comparison below shows that nothing was cut off at the edge of a read
    // buffer.
    EXPECT_EQ(r.code, kExitLoginRefused);
    EXPECT_EQ(state->invocations.back().utf8Arguments()[1], std::string(65536, 'y'));

    // A directory can be named like a file and on some systems even opened like one, with the
    // error coming only at the first read. It must end in the same message as a missing file and
    // not as an empty password.
    r = run({"--user", "alice", "--password-file", ::testing::TempDir(), "login"});
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_NE(r.err.find("cannot read the password file"), std::string::npos) << r.err;

    r = run({"--user", "alice", "--password-file", file + ".missing", "login"});
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_NE(r.err.find("cannot read the password file"), std::string::npos);
}

TEST_F(CliTest, PasswordFileDashIsTheFirstLineOfStandardInput) {
    // The variable is set so that a wrong fallback would be noticed: if standard input were passed
    // over, from-env would arrive instead of s3cret.
    env["TARVIK_PASSWORD"] = "from-env";
    for (const std::string& input : {std::string("s3cret\r\nsecond line\n"), std::string("\xEF\xBB\xBFs3cret"),
                                     std::string("s3cret\n")}) {
        SCOPED_TRACE(input);
        const Result r = run({"--user", "alice", "--password-file", "-", "login"}, input);
        EXPECT_EQ(r.code, kExitOk) << r.err;
        EXPECT_EQ(state->invocations.back().utf8Arguments()[1], "s3cret");
        EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
    }
    // The message of send comes from a file then; standard input holds the
    // password only.
    const std::string body = tempFile("body", "hello");
    state->replies["SendMessage"] = [](const auto&) { return std::string("00|7"); };
    // Since the message body is named as a file, the password file option is the only reader of
    // standard input, and the combination is allowed. Leaving that file out, or giving a dash for
    // it, makes the clashes tested below.
    Result r = run({"--user", "alice", "--password-file", "-", "send", "B", "T", "F", body}, "s3cret\n");
    EXPECT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.out, "7\n");

    // Nothing on standard input: no password, and not the environment's.
    state->invocations.clear();
    r = run({"--user", "alice", "--password-file", "-", "login"}, "");
    // A failure and not a usage error: the command line was correct, and only what came through
    // the pipe was missing. A password file that cannot be opened is counted as a usage error
    // instead.
    EXPECT_EQ(r.code, kExitFailure);
    EXPECT_NE(r.err.find("the password on standard input: it is empty"), std::string::npos) << r.err;
    EXPECT_TRUE(state->invocations.empty());

    // Two readers of standard input are a usage error, before any call.
    const std::vector<std::vector<std::string>> clashes = {
        {"--user", "alice", "--password-file", "-", "send", "B", "T", "F"},
        {"--user", "alice", "--password-file", "-", "send", "B", "T", "F", "-"},
        {"--user", "alice", "--password-file", "-", "--http-user", "h", "--http-password-file", "-", "login"},
        {"--user", "alice", "--password-file", "-", "--proxy", "p:1", "--proxy-user", "h", "--proxy-password-file",
         "-", "login"},
    };
    for (const auto& args : clashes) {
        SCOPED_TRACE(args[args.size() - 1]);
        r = run(args, "s3cret\nbody");
        EXPECT_EQ(r.code, kExitUsage) << r.err;
        EXPECT_NE(r.err.find("standard input"), std::string::npos) << r.err;
        EXPECT_TRUE(state->invocations.empty());
    }
}

TEST_F(CliTest, PayloadsEndWithALineBreakOnATerminalOnly) {
    // Index 2 is the message ID, because the token and the sender come first in each call. Here A
    // gives a body without a line break at its end, N one with it, and any other ID the platform's
    // error status.
    state->replies["GetMessage"] = [](const std::vector<std::string>& a) {
        return a[2] == "A" ? std::string("00|b25l") : a[2] == "N" ? std::string("00|b25lCg==")
                                                                  : std::string("05|no such message");
    };
    state->replies["GetEscala"] = [](const auto&) { return std::string("00|ESCALA 1"); };
    struct Case {
        // Whether standard output is a terminal. A pipe must receive the payload byte for byte, so
        // nothing is added there.
        bool terminal;
        std::vector<std::string> args;
        // Both are compared whole, so an extra line break fails the row whichever stream it lands
        // on. In the row with A and X on a terminal, the break that ends "one" belongs to standard
        // output and not to the start of the error.
        std::string out, err;
    };
    const Case cases[] = {
        {true, {"get", "A"}, "one\n", ""},
        {false, {"get", "A"}, "one", ""},
        {true, {"get", "N"}, "one\n", ""},  // ends with one already
        {true, {"get", "A", "A"}, "oneone\n", ""},
        {true, {"escala", "P"}, "ESCALA 1\n", ""},
        {false, {"escala", "P"}, "ESCALA 1", ""},
        {true, {"--json", "get", "A"}, "{\"messages\":[{\"id\":\"A\",\"body\":\"one\"}]}\n", ""},
        // What was written ends its line before the error, on a terminal.
        {true, {"get", "A", "X"}, "one\n", "tarvikws: error 1 (ReplyStatus, 0x800A0001): 05|no such message\n"},
        {false, {"get", "A", "X"}, "one", "tarvikws: error 1 (ReplyStatus, 0x800A0001): 05|no such message\n"},
        {true, {"get", "X"}, "", "tarvikws: error 1 (ReplyStatus, 0x800A0001): 05|no such message\n"},
        {true, {"decode"}, "hi\n", ""},
        {false, {"decode"}, "hi", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.terminal ? "terminal: " : "pipe: ") + c.args.back());
        stdoutTerminal = c.terminal;
        // Every row gets the same standard input, but only decode reads it.
        const Result r = run(c.args, "aGk=");
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Three sources are crossed with four malformed byte sequences and both output forms. The check
// has to lie behind all the sources and before the login, because a password that is not UTF-8 has
// no faithful form in the request or in a JSON message.
TEST_F(CliTest, PasswordThatIsNotUtf8IsRefusedFromEverySource) {
    // Latin-1, an overlong form, a surrogate, a lone continuation byte.
    for (const std::string bad : {"caf\xe9", "\xc0\xaf", "\xed\xa0\x80x", "pw\x80"}) {
        struct Source {
            std::string name;
            // A function and not a ready object, so that the services are made fresh for each run,
            // after the loop has settled which bad password is in use.
            std::function<Services()> services;
            // The options this source needs on the command line. They are put before the command's
            // name; the variable and the terminal need none.
            std::vector<std::string> extra;
        };
        const std::string file = tempFile("pw-latin1", bad + "\n");
        const Source sources[] = {
            {"the password file", [&] { return fakeServices(state, env); }, {"--password-file", file}},
            {"TARVIK_PASSWORD", [&] { return fakeServices(state, {{"TARVIK_PASSWORD", bad}}); }, {}},
            {"the terminal",
             [&] {
                 Services s = fakeServices(state, env);
                 // The bad text is captured by copy, so the prompt function owns what it returns
                 // and does not depend on a variable of the enclosing loop.
                 s.promptPassword = [bad](const std::string&) { return std::optional<std::string>(bad); };
                 return s;
             },
             {}},
        };
        for (const auto& source : sources) {
            for (bool json : {false, true}) {
                SCOPED_TRACE(source.name + (json ? " json" : ""));
                state->invocations.clear();
                std::vector<std::string> args{"--user", "alice"};
                if (json) args.insert(args.begin(), "--json");
                args.insert(args.end(), source.extra.begin(), source.extra.end());
                args.push_back("login");
                std::istringstream in;
                std::ostringstream out, err;
                EXPECT_EQ(cli::run(args, in, out, err, source.services()), kExitUsage);
                // Errors go to standard output with --json and to standard error without it. The
                // message must name the source, so that the user knows which of the three to
                // correct.
                const std::string shown = json ? out.str() : err.str();
                EXPECT_NE(shown.find("not UTF-8"), std::string::npos) << shown;
                EXPECT_NE(shown.find(source.name), std::string::npos) << shown;
                // Both streams are joined for this search: the bytes must not appear in the
                // message, nor in the stream where no message was expected. Printed as they are,
                // they would also make the JSON invalid.
                EXPECT_EQ((out.str() + err.str()).find(bad), std::string::npos);
                EXPECT_TRUE(state->invocations.empty());
            }
        }
    }
}

TEST_F(CliTest, PasswordIsMaskedInTheFormTheClientSendsIt) {
    // Our SOAP client writes a carriage return as "&#13;"; a platform that
    // echoes the request's text repeats it in that form.
    const std::string pw = "ab\rc<d";
    env["TARVIK_PASSWORD"] = pw;
    // The fixture's own login would refuse this password, so the reply is replaced by one that
    // accepts any.
    state->replies["Authenticate"] = [](const auto&) { return std::string("00|TOKEN"); };
    // This reply has status 00, so the echo arrives as a payload on standard output; the manifest
    // reply below has status 03, so there the echo arrives in an error text. Both ways out have to
    // be masked, in text and in JSON.
    state->replies["GetEscala"] = [](const auto&) { return std::string("00|you sent ab&#13;c&lt;d"); };
    state->replies["GetImportManifest"] = [](const auto&) { return std::string("03|bad login ab&#13;c&lt;d"); };
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--user", "alice", "escala", "P"}, {"--json", "--user", "alice", "escala", "P"},
          {"--user", "alice", "manifest", "P"}, {"--json", "--user", "alice", "manifest", "P"}}) {
        SCOPED_TRACE(args[args.size() - 2]);
        const Result r = run(args);
        // A fragment is searched for and not the whole form, so a password masked only in part
        // fails too. The asterisks looked for next show that the text was printed and masked, and
        // not simply dropped.
        EXPECT_EQ((r.out + r.err).find("ab&#13;c"), std::string::npos) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("********"), std::string::npos) << r.out << r.err;
    }
}

// The service description is fetched during Init, so settings made only afterwards would leave
// that fetch without the proxy and with the wrong time-outs. Settings made only before would be
// lost to Init's own values. Hence they are made on both sides of it.
TEST_F(CliTest, ConnectorSettingsGovernTheDescriptionsFetchToo) {
    state->replies["GetEscala"] = [](const auto&) { return std::string("00|x"); };
    const Result r = run({"--timeout", "5", "--proxy", "proxy.local:3128", "escala", "P"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    // Before Init: the time-outs and the proxy; Init then sets its own
    // time-outs, which the command's replace again.
    const std::vector<std::string> expected{
        "Timeout=5000",        "ConnectTimeout=5000", "ProxyServer=proxy.local:3128",
        "init",                "Timeout=120000",      "ConnectTimeout=120000",
        "Timeout=5000",        "ConnectTimeout=5000", "invoke GetEscala"};
    // The whole list is compared, so the order is part of the rule and so is the absence of
    // anything else: there is no Authenticate, as no --user was given, and the proxy is not set a
    // second time.
    EXPECT_EQ(state->events, expected);
}

TEST_F(CliTest, EmptyReplySaysWhatHappened) {
    // Not even a status: this is what the caller is left with when no attempt brought a reply.
    // With --retries at 0 or below the client is not called at all, and the message must say so
    // rather than blame the platform.
    state->replies["GetEscala"] = [](const auto&) { return std::string(); };
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    const Case cases[] = {
        {{"--retries", "0", "escala", "P"}, "no request was sent for escala: --retries is 0"},
        {{"--retries", "-3", "escala", "P"}, "no request was sent for escala: --retries is -3"},
        {{"--retries", "2", "--pause", "0", "escala", "P"}, "the platform's reply to escala was empty, at each of 2 attempts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Result r = run(c.args);
        // The error has the same number and name as a refusal by the platform, but the exit status
        // differs from kExitReplyStatus because no status was ever received.
        EXPECT_EQ(r.code, kExitFailure);
        EXPECT_NE(r.err.find("tarvikws: error 1 (ReplyStatus, 0x800A0001): " + c.text), std::string::npos) << r.err;
        std::vector<std::string> json = c.args;
        json.insert(json.begin(), "--json");
        r = run(json);
        EXPECT_EQ(r.code, kExitFailure);
        EXPECT_NE(r.out.find("\"description\":\"" + c.text), std::string::npos) << r.out;
    }
    // The login too.
    env["TARVIK_PASSWORD"] = "s3cret";
    // The login is described by its operation's name, Authenticate, and not by the command's: it
    // also runs ahead of other commands, where the command's name would mislead.
    const Result r = run({"--user", "alice", "--retries", "0", "login"});
    EXPECT_EQ(r.err.rfind("tarvikws: error 1 (ReplyStatus, 0x800A0001): no request was sent for Authenticate: --retries is 0", 0), 0u) << r.err;
}

// The two calls are tied together by the token: TOKEN-1 comes back from Authenticate and is the
// first argument of the next call, followed by the sender from --esnif. Without --user both places
// are empty texts.
TEST_F(CliTest, EveryRemoteCommandLogsInFirstWithUser) {
    env["TARVIK_PASSWORD"] = "s3cret";
    state->replies["GetImportManifest"] = [](const auto&) { return std::string("00|M"); };
    const Result r = run({"--user", "alice", "--esnif", "ACME", "manifest", "P9"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    ASSERT_EQ(state->invocations.size(), 2u);
    EXPECT_EQ(state->invocations[0].name(), "Authenticate");
    EXPECT_EQ(state->invocations[1].utf8Arguments(), (std::vector<std::string>{"TOKEN-1", "ACME", "P9"}));
}

TEST_F(CliTest, EmptyLoginReplyIsAFailure) {
    env["TARVIK_PASSWORD"] = "s3cret";
    const Result r = run({"--user", "alice", "--retries", "0", "login"});
    // An empty reply is not a refusal, so the status is not kExitLoginRefused; a script must not
    // conclude from it that the password is wrong.
    EXPECT_EQ(r.code, kExitFailure);
    EXPECT_NE(r.err.find("tarvikws: error 1 (ReplyStatus, 0x800A0001): "), std::string::npos) << r.err;
    EXPECT_TRUE(state->invocations.empty());
}

// ------------------------------------------------------------ outputs

struct OutputCase {
    // The command with its own options only. The test puts --json in front for the second round.
    std::vector<std::string> args;
    // The operation the client must be asked for, and the raw reply it gives, status included.
    std::string operation, reply;
    // The complete standard output in each form, final line break included: the number of send
    // ends with one, a payload in text form does not.
    std::string text, json;
    std::vector<std::string> sent;  // the arguments after token and sender
};

TEST_F(CliTest, TextAndJsonOutputOfEachRemoteCommand) {
    // Some rows hold edge cases. The reply "00|20200102030405" has no comma, so its only field is
    // the sync date and there are no entries. "NODOT,," gives two entries, the second empty, and
    // no tracking ID for want of a dot. With --long, 507 and 000000000000507 both go out as 507_1,
    // because the digits are read as a number, while JSON keeps the ID as typed. 2147483647 is the
    // largest number that passes.
    const OutputCase cases[] = {
        {{"send", "BETA", "IFTMIN", "EDI"}, "SendMessage", "00|317", "317\n", "{\"number\":317}\n",
         {"IFTMIN", "", "BETA", "EDI", "aGVsbG8=", ""}},
        {{"send", "BETA", "T", "F"}, "SendMessage", "00| -5 ", "-5\n", "{\"number\":-5}\n",
         {"T", "", "BETA", "F", "aGVsbG8=", ""}},
        {{"pending"}, "GetPendingMessages", "00|T1.A,T2.B,20110314163045", "T1.A\nT2.B\nlast sync: 20110314163045\n",
         "{\"count\":2,\"entries\":[{\"entry\":\"T1.A\",\"trkId\":\"T1\",\"type\":\"A\",\"format\":null,\"sender\":null},"
         "{\"entry\":\"T2.B\",\"trkId\":\"T2\",\"type\":\"B\",\"format\":null,\"sender\":null}],"
         "\"lastSync\":\"20110314163045\",\"lastSyncDate\":\"2011-03-14T16:30:45\"}\n",
         {"18991230000000"}},
        {{"pending", "20200101000000"}, "GetPendingMessages", "00|NODOT,,20200102030405",
         "NODOT\n\nlast sync: 20200102030405\n",
         "{\"count\":2,\"entries\":[{\"entry\":\"NODOT\",\"trkId\":null,\"type\":null,\"format\":null,\"sender\":null},"
         "{\"entry\":\"\",\"trkId\":null,\"type\":null,\"format\":null,\"sender\":null}],"
         "\"lastSync\":\"20200102030405\",\"lastSyncDate\":\"2020-01-02T03:04:05\"}\n",
         {"20200101000000"}},
        {{"pending", "2020-01-01T08:30"}, "GetPendingMessages", "00|20200102030405", "last sync: 20200102030405\n",
         "{\"count\":0,\"entries\":[],\"lastSync\":\"20200102030405\",\"lastSyncDate\":\"2020-01-02T03:04:05\"}\n",
         {"20200101083000"}},
        {{"generic", "Fn"}, "GenericWS", "00|g", "g", "{\"payload\":\"g\"}\n", {"Fn", "", "", ""}},
        {{"generic", "Fn", "p=1"}, "GenericWS", "00|g", "g", "{\"payload\":\"g\"}\n", {"Fn", "p=1", "", ""}},
        {{"get", "T1"}, "GetMessage", "00|Y2Fm6SCA", "caf\xc3\xa9 \xe2\x82\xac",
         "{\"messages\":[{\"id\":\"T1\",\"body\":\"caf\xc3\xa9 \xe2\x82\xac\"}]}\n", {"T1"}},
        {{"get", "--long", "507"}, "GetMessage", "00|", "", "{\"messages\":[{\"id\":\"507\",\"body\":\"\"}]}\n",
         {"507_1"}},
        {{"get", "--long", "000000000000507"}, "GetMessage", "00|", "",
         "{\"messages\":[{\"id\":\"000000000000507\",\"body\":\"\"}]}\n", {"507_1"}},
        {{"get", "--long", "2147483647"}, "GetMessage", "00|", "",
         "{\"messages\":[{\"id\":\"2147483647\",\"body\":\"\"}]}\n", {"2147483647_1"}},
        {{"get", "--long", "000"}, "GetMessage", "00|", "", "{\"messages\":[{\"id\":\"000\",\"body\":\"\"}]}\n",
         {"0_1"}},
        {{"get", "507"}, "GetMessage", "00|YQ==", "a", "{\"messages\":[{\"id\":\"507\",\"body\":\"a\"}]}\n", {"507"}},
        {{"get", "--long", "--", "-7_1"}, "GetMessage", "00|YQ==", "a",
         "{\"messages\":[{\"id\":\"-7_1\",\"body\":\"a\"}]}\n", {"-7_1"}},
        {{"entregue", "E", "B123", "42", "REF 1"}, "GetEntregueseAdmitase", "00|line1\r\n \"q\" ",
         "line1\r\n \"q\" ", "{\"payload\":\"line1\\r\\n \\\"q\\\" \"}\n", {"E", "B123", "42", "REF 1"}},
        {{"manifest", "ESVLC001"}, "GetImportManifest", "00|<m a='1'>\\</m>", "<m a='1'>\\</m>",
         "{\"payload\":\"<m a='1'>\\\\</m>\"}\n", {"ESVLC001"}},
        {{"escala", "ESVLC001"}, "GetEscala", "00", "", "{\"payload\":\"\"}\n", {"ESVLC001"}},
        {{"generic", "Fn", "a=1;b=2", "F1,F2", "10"}, "GenericWS", "00|tab\there\x01", "tab\there\x01",
         "{\"payload\":\"tab\\there\\u0001\"}\n", {"Fn", "a=1;b=2", "F1,F2", "10"}},
    };
    for (const auto& c : cases) {
        for (bool json : {false, true}) {
            std::string joined;
            for (const auto& a : c.args) joined += a + " ";
            SCOPED_TRACE(joined + (json ? "(json)" : "(text)"));
            // Exactly one call is expected further down, so the calls of the earlier rounds have
            // to go first.
            state->invocations.clear();
            // The function keeps its own copy of the reply, because the client holds on to it
            // after this round is over.
            state->replies[c.operation] = [reply = c.reply](const auto&) { return reply; };
            std::vector<std::string> args = c.args;
            if (json) args.insert(args.begin(), "--json");
            // The text on standard input is the body that the send rows expect in its base64 form;
            // the other rows do not read it.
            const Result r = run(args, "hello");
            // ASSERT here, since after a failed command the comparisons below would only repeat
            // the same fault in longer form, and reading the first call might go past the end of
            // an empty list.
            ASSERT_EQ(r.code, kExitOk) << r.err << r.out;
            EXPECT_EQ(r.out, json ? c.json : c.text);
            EXPECT_EQ(r.err, "");
            ASSERT_EQ(state->invocations.size(), 1u);
            EXPECT_EQ(state->invocations[0].name(), c.operation);
            // The two empty texts are the token and the sender of a run without login. They are
            // added here so that the rows need to list only what differs between the commands.
            std::vector<std::string> expected{"", ""};
            expected.insert(expected.end(), c.sent.begin(), c.sent.end());
            EXPECT_EQ(state->invocations[0].utf8Arguments(), expected);
        }
    }
}

TEST_F(CliTest, PendingListsEachEntryOnOneLine) {
    // Line breaks and other control characters belong to the entry; in the
    // listing they are escapes, so that the lines still count the entries.
    state->replies["GetPendingMessages"] = [](const auto&) {
        // Three entries with a line break, a carriage return with a terminal's escape sequence,
        // and a backslash with a tab. Printed as they are, the first would look like two entries
        // and the second could clear the user's screen.
        return std::string("00|T1.line\nbreak,T2.cr\r\x1b[2J,T3.back\\slash\ttab,20110314163045");
    };
    Result r = run({"pending"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    // A backslash of the entry is doubled in the listing. Otherwise an entry that really holds a
    // backslash and an n could not be told from one that holds a line break.
    EXPECT_EQ(r.out,
              "T1.line\\nbreak\n"
              "T2.cr\\r\\x1b[2J\n"
              "T3.back\\\\slash\\ttab\n"
              "last sync: 20110314163045\n");
    // JSON gives them exactly.
    r = run({"--json", "pending"});
    // The type is the part after the dot and has to keep the control character as well; it is cut
    // from the entry itself and not from the escaped line of the listing.
    EXPECT_NE(r.out.find("{\"entry\":\"T1.line\\nbreak\",\"trkId\":\"T1\",\"type\":\"line\\nbreak\""), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("{\"entry\":\"T2.cr\\r\\u001b[2J\",\"trkId\":\"T2\",\"type\":\"cr\\r\\u001b[2J\""),
              std::string::npos)
        << r.out;
}

TEST_F(CliTest, GetWritesEachBodyInTurn) {
    state->replies["GetMessage"] = [](const std::vector<std::string>& a) {
        return a[2] == "A" ? std::string("00|b25l") : std::string("00|dHdv");
    };
    Result r = run({"get", "A", "B"});
    // Nothing is put between the bodies when the output is not a terminal, so several parts of one
    // message can be joined again through a pipe.
    EXPECT_EQ(r.out, "onetwo");
    r = run({"--json", "get", "A", "B"});
    EXPECT_EQ(r.out, "{\"messages\":[{\"id\":\"A\",\"body\":\"one\"},{\"id\":\"B\",\"body\":\"two\"}]}\n");

    // The first failing ID ends the command: nothing after it is asked for.
    state->replies["GetMessage"] = [](const std::vector<std::string>& a) {
        return a[2] == "A" ? std::string("00|b25l") : a[2] == "X" ? std::string("05|no X") : std::string("00|dHdv");
    };
    state->invocations.clear();
    r = run({"get", "A", "X", "B"});
    EXPECT_EQ(r.code, kExitReplyStatus);
    // In text form each body is written as it arrives, so the first is already out when the second
    // fails. A script has to look at the exit status before it uses the output.
    EXPECT_EQ(r.out, "one");
    EXPECT_EQ(r.err, "tarvikws: error 1 (ReplyStatus, 0x800A0001): 05|no X\n");
    // Two calls for three IDs: A and X were asked for, B was not.
    EXPECT_EQ(state->invocations.size(), 2u);
    r = run({"--json", "get", "A", "X", "B"});
    EXPECT_EQ(r.code, kExitReplyStatus);
    // In JSON the output is one object, so nothing may be written until all the bodies are there.
    // On a failure the error object takes its place, and the body of A does not appear.
    EXPECT_EQ(r.out,
              "{\"error\":{\"number\":1,\"source\":\"05|no X\",\"description\":\"05|no X\",\"name\":\"ReplyStatus\","
              "\"hresult\":\"0x800A0001\"}}\n");
}

TEST_F(CliTest, SendTakesUtf8TextAsCodePageCharactersOrRawBytes) {
    state->replies["SendMessage"] = [](const auto&) { return std::string("00|1"); };
    const std::string file = tempFile("body", "caf\xc3\xa9 \xe2\x82\xac");
    ASSERT_EQ(run({"send", "B", "T", "F", file}).code, kExitOk);
    // c a f e-acute blank euro as Windows-1252 bytes: 63 61 66 E9 20 80.
    EXPECT_EQ(state->invocations.back().utf8Arguments()[6], "Y2Fm6SCA");
    // Raw: the file's five... seven bytes as they stand.
    ASSERT_EQ(run({"send", "--raw", "B", "T", "F", file}).code, kExitOk);
    EXPECT_EQ(state->invocations.back().utf8Arguments()[6], "Y2Fmw6kg4oKs");
    // A character outside the code page goes as "?".
    ASSERT_EQ(run({"send", "B", "T", "F", "-"}, "\xe2\x88\x9e").code, kExitOk);
    EXPECT_EQ(state->invocations.back().utf8Arguments()[6], "Pw==");

    const Result missing = run({"send", "B", "T", "F", file + ".missing"});
    // A missing body file is a failure, unlike a missing password file, which is a usage error.
    // The error number 53 is hexadecimal 35, which is how it ends up as the last digits of
    // 0x800A0035.
    EXPECT_EQ(missing.code, kExitFailure);
    EXPECT_NE(missing.err.find("tarvikws: error 53 (FileNotFound, 0x800A0035): cannot read"), std::string::npos) << missing.err;
    // The source is left out of the text unless it tells something more; a failing Init further
    // below shows the form that has it.
    EXPECT_EQ(missing.err.find("(source:"), std::string::npos);
}

TEST_F(CliTest, GetRawWritesCodePageBytes) {
    state->replies["GetMessage"] = [](const auto&) { return std::string("00|Y2Fm6SCA"); };
    const Result r = run({"get", "--raw", "X"});
    // The bytes stand as the platform holds them, one for each character. Without --raw the same
    // reply is converted, and the table of outputs above expects two bytes for the accented letter
    // and three for the euro sign.
    EXPECT_EQ(r.out, "caf\xe9 \x80");
}

// The message calls go to the client in UTF-8 whether progress shows or
// not: progress shows for the large bodies, the very ones that must not be
// copied into UTF-16 on the way.
TEST_F(CliTest, MessageCallsKeepTheirUtf8PathWhenProgressShows) {
    state->replies["SendMessage"] = [](const auto&) { return std::string("00|1"); };
    state->replies["GetMessage"] = [](const auto&) { return std::string("00|b25l"); };
    state->replies["GetPendingMessages"] = [](const auto&) { return std::string("00|T1.A,20200102000000"); };
    const std::string out = tempDir("utf8-path").string();
    struct Case {
        std::vector<std::string> args;
        // The operations that must have come in through the client's UTF-8 entry, in order. For
        // fetch only GetMessage is listed: its request for the pending list carries no body and
        // does not use that way.
        std::vector<std::string> utf8Calls;
    };
    const Case cases[] = {
        {{"send", "B", "T", "F"}, {"SendMessage"}},
        {{"get", "A", "B"}, {"GetMessage", "GetMessage"}},
        {{"fetch", "--out", out}, {"GetMessage"}},
    };
    struct Display {
        // How progress might be shown or held back: by the terminal, by an option, or by --quiet
        // on a terminal. Every display is crossed with every command, as a progress wrapper around
        // the client could lose the UTF-8 path in just one of these combinations.
        const char* name;
        bool terminal;
        std::vector<std::string> options;
    };
    const Display displays[] = {
        {"a pipe", false, {}},
        {"a terminal", true, {}},
        {"--verbose", false, {"--verbose"}},
        {"a terminal, --quiet", true, {"--quiet"}},
    };
    for (const Display& d : displays) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(d.name) + ": " + c.args[0]);
            // The fixture's terminal flag is a different one from stdoutTerminal, which governs
            // the line break after a payload. It keeps its value between runs, so each round sets
            // it.
            terminal = d.terminal;
            std::vector<std::string> args = d.options;
            args.insert(args.end(), c.args.begin(), c.args.end());
            // Cleared for each round, because the whole list is compared and would otherwise still
            // hold the calls of the round before.
            state->utf8Calls.clear();
            const Result r = run(args, "hello");
            ASSERT_EQ(r.code, kExitOk) << r.err;
            EXPECT_EQ(state->utf8Calls, c.utf8Calls);
        }
    }
}

// ------------------------------------------------------------ failures

TEST_F(CliTest, FailuresAsTextAndJson) {
    state->replies["GetMessage"] = [](const auto&) { return std::string("05|unknown message \"X\""); };
    Result r = run({"get", "X"});
    EXPECT_EQ(r.code, kExitReplyStatus);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tarvikws: error 1 (ReplyStatus, 0x800A0001): 05|unknown message \"X\"\n");

    r = run({"--json", "get", "X"});
    EXPECT_EQ(r.code, kExitReplyStatus);
    EXPECT_EQ(r.err, "");
    // The source repeats the platform's text here. JSON gives both members even when they are
    // equal, whereas the line on standard error above shows the text once.
    EXPECT_EQ(r.out,
              "{\"error\":{\"number\":1,\"source\":\"05|unknown message \\\"X\\\"\",\"description\":\"05|unknown "
              "message \\\"X\\\"\",\"name\":\"ReplyStatus\",\"hresult\":\"0x800A0001\"}}\n");

    // A numeric tracking id beyond 32 bits is an overflow, and nothing is asked.
    for (const std::string id : {"2147483648", "99999999999"}) {
        state->invocations.clear();
        r = run({"--json", "get", "--long", id});
        EXPECT_EQ(r.code, kExitFailure);
        EXPECT_EQ(r.out.rfind("{\"error\":{\"number\":6,", 0), 0u) << r.out;
        // The ID is converted before the client is used. 2147483648 is one more than the largest
        // signed 32-bit number, which the table of outputs sends as 2147483647_1.
        EXPECT_TRUE(state->invocations.empty());
    }

    // A failing SOAP client: its number, source and description.
    state->initFailure = AutomationError(-2147217407, u"Init", u"cannot read the service description");
    r = run({"escala", "P"});
    EXPECT_EQ(r.code, kExitFailure);
    // This remedy fits the run, which named no description at all. With --wsdl given, the same
    // error asks the user to check that name instead, as the table of mistakes below shows.
    const std::string remedy =
        "no service description was given: name it with --wsdl URL, TARVIK_WSDL or a profile's wsdl (tarvikws sim "
        "prints the simulator's)";
    // The source is shown because Init is not the same as the description. The remedy is a line of
    // its own with the program's prefix, so the error line keeps its form whether or not there is
    // advice to give.
    EXPECT_EQ(r.err,
              "tarvikws: error -2147217407 (WsdlUnreadable, 0x80041001): cannot read the service description (source: "
              "Init)\ntarvikws: " + remedy + "\n");
    r = run({"--json", "escala", "P"});
    EXPECT_EQ(r.out,
              "{\"error\":{\"number\":-2147217407,\"source\":\"Init\",\"description\":\"cannot read the service "
              "description\",\"name\":\"WsdlUnreadable\",\"hresult\":\"0x80041001\",\"remedy\":\"" + remedy + "\"}}\n");
}

// Each mistake as a script meets it: the error's name and HRESULT, in text
// and in JSON, and the exit status that tells the causes apart.
// Each mistake as a script and its user meet it: the error's name and
// HRESULT, in text and in JSON, what to do about it, and the exit status
// that tells the causes apart.
TEST_F(CliTest, EachMistakeHasItsNameRemedyAndExitStatus) {
    struct Case {
        // Names the row in the failure trace; it is not compared with any output.
        const char* mistake;
        std::vector<std::string> args;
        // Prepares the client for this row. It receives a client that the fixture has already set
        // up, so a row states only what goes wrong.
        std::function<void(FakeSoapClient&)> setUp;
        std::string text;  // in the error on standard error
        std::string name, hresult;
        int status;
        // The beginning of the advice, not all of it: the rows for time-outs end just before the
        // measured time, which differs from run to run. An empty text means that JSON must have no
        // remedy member.
        std::string remedy;  // what the error says to do
    };
    // Makes a setUp function that lets Init fail with the given error. The text is kept as a
    // pointer, so it must be a string literal, which lives as long as the program.
    const auto initFails = [](soap::Err e, const char16_t* text) {
        return [e, text](FakeSoapClient& f) { f.initFailure = AutomationError(soap::errorNumber(e), text); };
    };
    const std::string missing = ::testing::TempDir() + "/no-such-password-file";
    const Case cases[] = {
        {"the server is down", {"escala", "P"}, initFails(soap::Err::ConnectionRefused, u"The connection was refused"),
         "The connection was refused", "ConnectionRefused", "0x80041028", kExitFailure,
         "nothing listens at TarvikWS.wsdl: is the platform, or the simulator (tarvikws sim), running there? Else "
         "check --wsdl"},
        {"no description", {"escala", "P"}, initFails(soap::Err::WsdlUnreadable, u"cannot read TarvikWS.wsdl"),
         "cannot read TarvikWS.wsdl", "WsdlUnreadable", "0x80041001", kExitFailure,
         "no service description was given: name it with --wsdl URL, TARVIK_WSDL or a profile's wsdl"},
        {"a description that is not there", {"--wsdl", "nowhere.wsdl", "escala", "P"},
         initFails(soap::Err::WsdlUnreadable, u"cannot read nowhere.wsdl"), "cannot read nowhere.wsdl",
         "WsdlUnreadable", "0x80041001", kExitFailure, "check the service description named by --wsdl (nowhere.wsdl)"},
        {"a call times out", {"--retries", "1", "escala", "P"},
         [](FakeSoapClient& f) { f.answers.push_back(fakes::fail(soap::errorNumber(soap::Err::Timeout), u"timed out")); },
         "timed out", "Timeout", "0x8004102C", kExitFailure,
         "the platform did not answer in time: --timeout S gives it longer; 1 attempt of GetEscala took "},
        {"calls that time out, tried again", {"--retries", "2", "--pause", "0", "--timeout", "7", "escala", "P"},
         [](FakeSoapClient& f) {
             // Each attempt takes one answer from the queue, so --retries 2 needs two of them for
             // the call to fail in the end.
             for (int i = 0; i < 2; ++i)
                 f.answers.push_back(fakes::fail(soap::errorNumber(soap::Err::Timeout), u"timed out"));
         },
         "timed out", "Timeout", "0x8004102C", kExitFailure,
         "the platform did not answer in time: --timeout S gives it longer (now 7 s); 2 attempts of GetEscala took "},
        {"a wrong password", {"--user", "alice", "login"}, [](FakeSoapClient&) {}, "01|login refused for alice",
         "ReplyStatus", "0x800A0001", kExitLoginRefused,
         "the platform refused the login of alice with status 01: login refused for alice; check --user, --esnif and "
         "the password (TARVIK_PASSWORD or the terminal)"},
        {"the platform's error status", {"get", "X"},
         [](FakeSoapClient& f) { f.replies["GetMessage"] = [](const auto&) { return std::string("05|no X"); }; },
         "05|no X", "ReplyStatus", "0x800A0001", kExitReplyStatus, ""},
        {"a reply the component cannot read", {"pending"},
         [](FakeSoapClient& f) { f.replies["GetPendingMessages"] = [](const auto&) { return std::string("00|A,"); }; },
         "", "TypeMismatch", "0x800A000D", kExitFailure, ""},
        {"a bad option", {"--retries", "x", "escala", "P"}, [](FakeSoapClient&) {}, "--retries takes a whole number",
         "InvalidArgument", "0x800A0005", kExitUsage, ""},
        {"a password file that is not there", {"--user", "alice", "--password-file", missing, "login"},
         [](FakeSoapClient&) {}, "cannot read the password file", "FileNotFound", "0x800A0035", kExitUsage, ""},
        {"fetch: one of two fails", {"fetch", "--out", ""},
         [](FakeSoapClient& f) {
             f.replies["GetPendingMessages"] = [](const auto&) { return std::string("00|T1.A,T2.B,20200102000000"); };
             // Only T2 fails, so one message is still written and the command reports a partial
             // result. The row after this one lets both fail, and the exit status then is that of
             // a plain failure.
             f.replies["GetMessage"] = [](const std::vector<std::string>& a) {
                 return a[2] == "T2" ? std::string("05|gone") : std::string("00|b25l");
             };
         },
         "05|gone", "ReplyStatus", "0x800A0001", kExitPartial, ""},
        {"fetch: every one fails", {"fetch", "--out", ""},
         [](FakeSoapClient& f) {
             f.replies["GetPendingMessages"] = [](const auto&) { return std::string("00|T1.A,T2.B,20200102000000"); };
             f.replies["GetMessage"] = [](const auto&) { return std::string("05|gone"); };
         },
         "05|gone", "ReplyStatus", "0x800A0001", kExitFailure, ""},
    };
    // Used only by the rows with --user. The word is chosen so that the last check of the loop can
    // search the output for it, so no expected text in the table may contain it.
    env["TARVIK_PASSWORD"] = "wrong";
    for (const auto& c : cases) {
        for (bool json : {false, true}) {
            SCOPED_TRACE(std::string(c.mistake) + (json ? " (json)" : ""));
            // A new client for each round, so that queued answers and failures of one row cannot
            // reach the next. GoogleTest calls SetUp only once, for the client replaced here, so
            // it is called again by hand; the row's own setUp comes last so that its failure is
            // laid over the fixture's settings.
            state = std::make_shared<FakeSoapClient>();
            SetUp();
            c.setUp(*state);
            std::vector<std::string> args = c.args;
            // An empty argument in the table stands for an output directory, which cannot be named
            // before the test runs. The text and JSON rounds get different names, so a file that
            // one wrote is not found by the other.
            for (auto& a : args)
                if (a.empty()) a = tempDir(std::string("mistake-") + (json ? "j" : "t")).string();
            if (json) args.insert(args.begin(), "--json");
            const Result r = run(args);
            EXPECT_EQ(r.code, c.status) << r.err << r.out;
            if (json) {
                EXPECT_NE(r.out.find("\"name\":\"" + c.name + "\",\"hresult\":\"" + c.hresult + "\""), std::string::npos)
                    << r.out;
                EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
                if (c.remedy.empty()) {
                    // In JSON the absence can be checked exactly, because the member has a name.
                    // The text form has no such mark, and so it is checked only when a remedy is
                    // expected.
                    EXPECT_EQ(r.out.find("\"remedy\""), std::string::npos) << r.out;
                } else {
                    EXPECT_NE(r.out.find("\"remedy\":\"" + c.remedy), std::string::npos) << r.out;
                }
            } else {
                // A usage error shows its usage instead of a number.
                if (c.status != kExitUsage || c.name != "InvalidArgument") {
                    EXPECT_NE(r.err.find(" (" + c.name + ", " + c.hresult + "): "), std::string::npos) << r.err;
                }
                EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
                // The remedy is the line after the error.
                if (!c.remedy.empty()) {
                    EXPECT_NE(r.err.find("\ntarvikws: " + c.remedy), std::string::npos) << r.err;
                }
            }
            EXPECT_EQ((r.out + r.err).find("wrong"), std::string::npos) << "the password shows";
        }
    }
}

TEST_F(CliTest, TheCommandTriesThreeTimesUnlessTold) {
    // More failures are queued than the command may use, so the count of three comes from its own
    // limit and not from the queue running dry. A pause of 0 keeps the retries from slowing the
    // test.
    for (int i = 0; i < 5; ++i) state->answers.push_back(fakes::fail(-1, u"down"));
    Result r = run({"--pause", "0", "escala", "P"});
    EXPECT_EQ(r.code, kExitFailure);
    EXPECT_EQ(state->invocations.size(), 3u);
    EXPECT_NE(r.err.find("3 attempts of GetEscala took "), std::string::npos) << r.err;
    state->invocations.clear();
    // Two of the five answers are left over from the first run. They are removed so that the
    // second run starts from a known queue.
    state->answers.clear();
    for (int i = 0; i < 5; ++i) state->answers.push_back(fakes::fail(-1, u"down"));
    r = run({"--pause", "0", "--retries", "4", "escala", "P"});
    EXPECT_EQ(state->invocations.size(), 4u);
}

TEST_F(CliTest, ComponentErrorsOfTheReplyPassThrough) {
    struct Case {
        std::string reply;
        // The error's number and the command's exit status vary independently: the replies "0|1"
        // and the empty one both give number 1, but only the first holds a status that the
        // platform sent. It counts as an error because success is 00, with two digits.
        int number, status;
    };
    const Case cases[] = {
        {"00|", 13, kExitFailure},           // send: no number
        {"00|2147483648", 6, kExitFailure},  // send: out of range
        {"0|1", 1, kExitReplyStatus},
        {"", 1, kExitFailure},               // no status at all
    };
    for (const auto& [reply, number, status] : cases) {
        SCOPED_TRACE(reply);
        // The reply is captured under a name of its own because C++17 does not let a lambda
        // capture a structured binding directly.
        state->replies["SendMessage"] = [reply = reply](const auto&) { return reply; };
        const Result r = run({"--json", "send", "B", "T", "F"}, "x");
        EXPECT_EQ(r.code, status);
        EXPECT_EQ(r.out.rfind("{\"error\":{\"number\":" + std::to_string(number) + ",", 0), 0u) << r.out;
    }
    // The field after the last comma is the sync date. It is empty here and cannot be read as a
    // date, so the component's type mismatch must reach the user with its number 13 instead of a
    // list without a date.
    state->replies["GetPendingMessages"] = [](const auto&) { return std::string("00|A,"); };
    const Result r = run({"pending"});
    EXPECT_EQ(r.code, kExitFailure);
    EXPECT_EQ(r.err.rfind("tarvikws: error 13 (TypeMismatch, 0x800A000D):", 0), 0u) << r.err;
}

// ------------------------------------------------------------ secrets

TEST_F(CliTest, PasswordNeverReachesOutputTraceOrErrors) {
    const std::string pw = "p\"w<&>\\\xc3\xa9";  // quote, XML specials, backslash, non-ASCII
    env["TARVIK_PASSWORD"] = pw;
    // The form inside an XML text: the angle brackets and the ampersand are replaced, while the
    // quote and the backslash stay.
    const std::string xmlForm = "p\"w&lt;&amp;&gt;\\\xc3\xa9";
    // The form inside a JSON string: the quote and the backslash get a backslash, while the angle
    // brackets stay. The password was chosen so that its three forms differ.
    const std::string jsonForm = "p\\\"w<&>\\\\\xc3\xa9";
    // A server that echoes the password everywhere it can.
    state->replies["Authenticate"] = [pw, xmlForm](const std::vector<std::string>& a) {
        return a[1] == pw ? "00|tok-" + pw : "01|bad password " + a[1];
    };
    state->replies["GetEscala"] = [pw, xmlForm](const auto&) { return "00|echo " + pw + " and " + xmlForm; };
    state->replies["GetMessage"] = [pw](const auto&) { return "07|no message for password " + pw; };

    const std::vector<std::vector<std::string>> runs = {
        {"--user", "alice", "login"},
        {"--user", "alice", "--trace", "login"},
        {"--json", "--user", "alice", "--trace", "login"},
        {"--user", "alice", "--trace", "escala", "P"},
        {"--json", "--user", "alice", "escala", "P"},
        {"--user", "alice", "--trace", "get", "X"},
        {"--json", "--user", "alice", "--trace", "get", "X"},
    };
    for (const auto& args : runs) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        state->invocations.clear();
        const Result r = run(args);
        ASSERT_FALSE(state->invocations.empty());
        // Without this check the test could pass for the wrong reason, with a password that was
        // altered or left out of the request.
        EXPECT_EQ(state->invocations[0].utf8Arguments()[1], pw);  // it did go to the platform
        // The last form is only the beginning, up to the first character that XML escapes. It
        // finds a password that was masked from there on but still shows its first characters.
        for (const std::string& form : {pw, xmlForm, jsonForm, std::string("p\"w")}) {
            EXPECT_EQ(r.out.find(form), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find(form), std::string::npos) << r.err;
        }
        EXPECT_NE((r.out + r.err).find("********"), std::string::npos);
    }
    // The trace received the password as a secret of its own.
    run({"--user", "alice", "--trace", "login"});
    // The list is compared whole: the password is in it and nothing else is, neither the token nor
    // the user.
    EXPECT_EQ(state->secrets, std::vector<std::string>{pw});

    // A rejected login whose reply repeats the wrong password: the engine
    // masks it in the error itself, so the command has nothing left to mask.
    env["TARVIK_PASSWORD"] = "wrong-one";
    const Result r = run({"--user", "alice", "login"});
    EXPECT_EQ(r.code, kExitLoginRefused);
    // The password is masked in both lines. The remedy quotes the platform's reply, so it is a
    // second place where the password could show.
    EXPECT_EQ(r.err,
              "tarvikws: error 1 (ReplyStatus, 0x800A0001): 01|bad password ********\n"
              "tarvikws: the platform refused the login of alice with status 01: bad password ********; the platform "
              "says the password is wrong: check the password (TARVIK_PASSWORD or the terminal)\n");
}

// A short password, or one that is also a word of the output, is masked only
// inside the texts: JSON names, escapes and numbers, labels and the error
// prefix stay as they are, and a note says when a text was masked.
TEST_F(CliTest, MaskingNeverBreaksTheOutputsStructure) {
    // Each row pairs a password with an output in which the same characters also occur by chance.
    // The masking must work on each text before it is put into the output; a search through the
    // finished output would break the rows without a note.
    struct Case {
        std::string password;
        std::vector<std::string> args;
        std::string operation, reply;
        std::string out;
        // Whether the note on standard error is expected: only if some text was really masked, and
        // not because the password's characters occur in a label, an escape or a number.
        bool noted;
    };
    const std::string note =
        "tarvikws: note: the password occurred in the output above; each occurrence reads ********\n";
    // The password 1 leaves the number 317 alone, and n leaves the escape \n alone. T1 is masked
    // in the entry and also in the date, where 2011-03-14T16:30:45 holds it by chance and becomes
    // 2011-03-14********6:30:45. The password a shows that every occurrence in banana is replaced,
    // not just the first.
    const Case cases[] = {
        {"1", {"send", "B", "T", "F"}, "SendMessage", "00|317", "317\n", false},
        {"1", {"--json", "send", "B", "T", "F"}, "SendMessage", "00|317", "{\"number\":317}\n", false},
        {"n", {"--json", "get", "X"}, "GetMessage", "00|YQpi", "{\"messages\":[{\"id\":\"X\",\"body\":\"a\\nb\"}]}\n", false},
        {"u", {"--json", "escala", "P"}, "GetEscala", "00|\x01", "{\"payload\":\"\\u0001\"}\n", false},
        {"last", {"pending"}, "GetPendingMessages", "00|T1.A,20110314163045", "T1.A\nlast sync: 20110314163045\n",
         false},
        {"entry", {"--json", "pending"}, "GetPendingMessages", "00|T1.A,20110314163045",
         "{\"count\":1,\"entries\":[{\"entry\":\"T1.A\",\"trkId\":\"T1\",\"type\":\"A\",\"format\":null,"
         "\"sender\":null}],\"lastSync\":\"20110314163045\","
         "\"lastSyncDate\":\"2011-03-14T16:30:45\"}\n",
         false},
        {"T1", {"--json", "pending"}, "GetPendingMessages", "00|T1.A,20110314163045",
         "{\"count\":1,\"entries\":[{\"entry\":\"********.A\",\"trkId\":\"********\",\"type\":\"A\","
         "\"format\":null,\"sender\":null}],"
         "\"lastSync\":\"20110314163045\",\"lastSyncDate\":\"2011-03-14********6:30:45\"}\n",
         true},
        {"2011", {"--json", "pending"}, "GetPendingMessages", "00|20110314163045",
         "{\"count\":0,\"entries\":[],\"lastSync\":\"********0314163045\",\"lastSyncDate\":\"********-03-14T16:30:45\"}\n",
         true},
        {"number", {"--json", "escala", "P"}, "GetEscala", "01|bad",
         "{\"error\":{\"number\":1,\"source\":\"01|bad\",\"description\":\"01|bad\",\"name\":\"ReplyStatus\","
         "\"hresult\":\"0x800A0001\"}}\n",
         false},
        {"a", {"escala", "P"}, "GetEscala", "00|banana", "b********n********n********", true},
    };
    for (const auto& c : cases) {
        std::string joined = c.password + ": ";
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        env["TARVIK_PASSWORD"] = c.password;
        // The login has to accept each row's password, and the token must hold none of them, so
        // that the masking seen comes from the row's own reply.
        state->replies["Authenticate"] = [](const auto&) { return std::string("00|TOKEN"); };
        state->replies[c.operation] = [reply = c.reply](const auto&) { return reply; };
        std::vector<std::string> args{"--user", "alice"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = run(args, "x");
        EXPECT_EQ(r.out, c.out);
        // Both sides are compared as truth values, so a note that is missing and a note that is
        // not wanted both fail.
        EXPECT_EQ(r.err.find(note) != std::string::npos, c.noted) << r.err;
    }
    // An error text that holds the password: the prefix is kept, the text
    // masked and noted.
    env["TARVIK_PASSWORD"] = "error";
    state->replies["GetEscala"] = [](const auto&) { return std::string("01|error here"); };
    const Result r = run({"--user", "alice", "escala", "P"});
    EXPECT_EQ(r.err, "tarvikws: error 1 (ReplyStatus, 0x800A0001): 01|******** here\n" + note);
    // --quiet: the error, masked, without the note.
    EXPECT_EQ(run({"--quiet", "--user", "alice", "escala", "P"}).err,
              "tarvikws: error 1 (ReplyStatus, 0x800A0001): 01|******** here\n");
}

TEST_F(CliTest, TraceShowsRequestsAndReplies) {
    state->replies["GetEscala"] = [](const auto&) { return std::string("00|ok"); };
    const Result r = run({"--trace", "escala", "P7"});
    ASSERT_EQ(r.code, kExitOk);
    // The trace goes to standard error, so the payload can still be piped on unchanged while the
    // exchange is watched.
    EXPECT_EQ(r.out, "ok");
    EXPECT_NE(r.err.find("--- SOAP request ---\nGetEscala"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("<arg>P7</arg>"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--- SOAP reply ---\n<return>00|ok</return>"), std::string::npos) << r.err;
    // Without --trace nothing is traced.
    EXPECT_EQ(run({"escala", "P7"}).err, "");
    // A client that cannot show its exchanges refuses --trace before any call.
    state->traces = false;
    state->invocations.clear();
    const Result refused = run({"--trace", "escala", "P7"});
    EXPECT_EQ(refused.code, kExitUsage);
    EXPECT_NE(refused.err.find("--trace is not available"), std::string::npos) << refused.err;
    EXPECT_TRUE(state->invocations.empty());
}

// ------------------------------------------------------------ local helpers

TEST_F(CliTest, UtilCommands) {
    struct Case {
        std::vector<std::string> args;
        std::string input, text, json;
        // The default lets a row that succeeds leave the status out.
        int code = kExitOk;
    };
    // The rows pair up to show what each option changes: the accented letter is encoded from its
    // one code page byte, or with --raw from its two UTF-8 bytes. Line breaks inside base64 are
    // skipped by decode, and a date without a time means midnight.
    const Case cases[] = {
        {{"encode"}, "abc", "YWJj\n", "{\"base64\":\"YWJj\"}\n"},
        {{"encode"}, "caf\xc3\xa9", "Y2Fm6Q==\n", "{\"base64\":\"Y2Fm6Q==\"}\n"},
        {{"encode", "--raw"}, "caf\xc3\xa9", "Y2Fmw6k=\n", "{\"base64\":\"Y2Fmw6k=\"}\n"},
        {{"encode"}, "", "\n", "{\"base64\":\"\"}\n"},
        {{"decode"}, "Y2Fm\r\n6Q==\n", "caf\xc3\xa9", "{\"text\":\"caf\xc3\xa9\"}\n"},
        {{"decode", "-"}, "YWJj", "abc", "{\"text\":\"abc\"}\n"},
        {{"date-text", "2011-03-14T16:30:45"}, "", "20110314163045\n", "{\"dateText\":\"20110314163045\"}\n"},
        {{"date-text", "2011-03-14 16:30:45"}, "", "20110314163045\n", "{\"dateText\":\"20110314163045\"}\n"},
        {{"date-text", "2011-03-14"}, "", "20110314000000\n", "{\"dateText\":\"20110314000000\"}\n"},
        {{"text-date", "20110314163045"}, "", "2011-03-14T16:30:45\n", "{\"date\":\"2011-03-14T16:30:45\"}\n"},
    };
    for (const auto& c : cases) {
        for (bool json : {false, true}) {
            SCOPED_TRACE(c.args[0] + " " + c.input + (json ? " json" : ""));
            std::vector<std::string> args = c.args;
            if (json) args.insert(args.begin(), "--json");
            const Result r = run(args, c.input);
            EXPECT_EQ(r.code, c.code) << r.err;
            EXPECT_EQ(r.out, json ? c.json : c.text);
        }
    }
    // Local commands never reach the platform, even with --user.
    EXPECT_EQ(run({"--user", "u", "encode"}, "x").code, kExitOk);
    EXPECT_TRUE(state->invocations.empty());
}

TEST_F(CliTest, UtilCommandFailures) {
    // The second member is the error's number: 13 for a text that is no date, 9 for base64 with a
    // character outside ASCII, 53 for a file that cannot be read.
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"text-date", "20111314163045"}, 13},
        {{"text-date", "2011"}, 13},
        {{"date-text", "14/03/2011"}, 13},
        {{"date-text", "2011-02-30"}, 13},
        {{"decode"}, 9},  // a character of code 128 or more
        {{"encode", ::testing::TempDir()}, 53},  // a directory: a read error
        {{"encode", ::testing::TempDir() + "/no-such-file"}, 53},
    };
    for (const auto& [args, number] : cases) {
        SCOPED_TRACE(args.back());
        // Only the decode row reads this input; its last letter is the one that fails. The other
        // rows fail on their argument before standard input matters.
        Result r = run(args, "YWJ\xc3\xa9");
        // A failure and not a usage error, although the argument is wrong: for these commands the
        // text is the data to convert. The same kind of bad date given to pending as FROM is a
        // usage error.
        EXPECT_EQ(r.code, kExitFailure);
        EXPECT_EQ(r.err.rfind("tarvikws: error " + std::to_string(number) + " (", 0), 0u) << r.err;
        std::vector<std::string> withJson = args;
        withJson.insert(withJson.begin(), "--json");
        r = run(withJson, "YWJ\xc3\xa9");
        EXPECT_EQ(r.code, kExitFailure);
        EXPECT_EQ(r.out.rfind("{\"error\":{\"number\":" + std::to_string(number) + ",", 0), 0u) << r.out;
    }
}

TEST(IsoDateTime, ParsesTheAcceptedFormsOnly) {
    // A value of nullopt means that the text must be refused. The forms are strict: two digits for
    // each part after the year, a T or a blank between date and time, no time zone and nothing
    // left over. Dates are checked against the calendar, so February 29 passes in 2024 and fails
    // in 2023, and hour 24 is refused. Seconds left out count as 0.
    const std::pair<const char*, std::optional<DateParts>> cases[] = {
        {"2011-03-14T16:30:45", DateParts{2011, 3, 14, 16, 30, 45}},
        {"2011-03-14 16:30:45", DateParts{2011, 3, 14, 16, 30, 45}},
        {"2011-03-14T16:30", DateParts{2011, 3, 14, 16, 30, 0}},
        {"2011-03-14", DateParts{2011, 3, 14, 0, 0, 0}},
        {"1899-12-30", DateParts{1899, 12, 30, 0, 0, 0}},
        {"2024-02-29T23:59:59", DateParts{2024, 2, 29, 23, 59, 59}},
        {"2023-02-29", std::nullopt},
        {"2011-03-14T24:00:00", std::nullopt},
        {"2011-03-14T16:30:45Z", std::nullopt},
        {"2011-03-14T16:30:4", std::nullopt},
        {"2011-3-14", std::nullopt},
        {"20110314", std::nullopt},
        {"2011-03-14X16:30:45", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, parts] : cases) {
        SCOPED_TRACE(text);
        const auto date = parseIsoDateTime(text);
        // ASSERT, because the lines below read the date without asking again; with a refused text
        // that had to be accepted they would read an empty optional.
        ASSERT_EQ(date.has_value(), parts.has_value());
        if (parts) {
            EXPECT_EQ(toDateParts(*date), *parts);
            char buf[32];
            // The expected text is built from the parts and not taken from the input, because the
            // output has one form only: 2011-03-14 comes back as 2011-03-14T00:00:00, and a blank
            // between date and time comes back as T. That form has 19 characters, so the buffer is
            // large enough.
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", parts->year, parts->month, parts->day,
                          parts->hour, parts->minute, parts->second);
            EXPECT_EQ(formatIsoDateTime(*date), buf);
        }
    }
}

}  // namespace
}  // namespace tarvik::cli
