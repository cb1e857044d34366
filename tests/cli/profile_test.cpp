// tarvikws profile add|list|show|remove against real files, the misspelled
// config key, call's @token and the wording of a refused login, in process
// against a scripted SOAP client.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cli_harness.hpp"

namespace tarvik::cli {
namespace {

namespace fs = std::filesystem;
using testing::CliTest;
using testing::Result;

using testing::slurp;

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += a + " ";
    return s;
}

class ProfileCommandTest : public CliTest {
protected:
    fs::path home, config;

    void SetUp() override {
        CliTest::SetUp();
        home = tempDir("profiles");
        config = home / "tarvikws" / "config";
        env["XDG_CONFIG_HOME"] = home.string();
        env["TARVIK_PASSWORD"] = "s3cret";
        state->replies["GetEscala"] = [](const std::vector<std::string>& a) { return "00|escala " + a[2]; };
    }

    void writeConfig(const std::string& text) {
        fs::create_directories(config.parent_path());
        std::ofstream(config, std::ios::binary) << text;
        fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
    }

    // The login the last remote run made: user, password, esnif.
    std::vector<std::string> login() {
        for (const auto& call : state->invocations)
            if (call.name() == "Authenticate") return call.utf8Arguments();
        return {};
    }
};

// Added by the command, then read by the commands that use a profile: what
// went in comes out, in the file, in show and on the wire; and the file's
// other lines, comments among them, stay byte for byte.
TEST_F(ProfileCommandTest, AddedProfilesAreWhatTheCommandsThenUse) {
    const std::string before =
        "# mine: settings for every profile\r\n"
        "retries = 4   # kept\r\n"
        "\r\n"
        "[default]\r\n"
        "user = dora\r\n";
    writeConfig(before);
    const fs::path cwd = fs::current_path();
    struct Case {
        std::vector<std::string> add;  // after "profile add NAME"
        std::string name;
        std::vector<std::string> lines;  // what the file gets, in order
        std::string user, esnif;         // what a login with it sends
    };
    const Case cases[] = {
        {{"--wsdl", "http://127.0.0.1:1/ana.wsdl", "--user", "ana", "--esnif", "A12345674", "--timeout", "7"},
         "ana",
         {"[ana]", "wsdl = http://127.0.0.1:1/ana.wsdl", "user = ana", "esnif = A12345674", "timeout = 7"},
         "ana", "A12345674"},
        // Options after the name and before the command word; the order of
        // the file is the options' own.
        {{"--esnif", "B1", "--user", "bruno"}, "bruno.test", {"[bruno.test]", "user = bruno", "esnif = B1"}, "bruno",
         "B1"},
        // Values that the file holds in quotes: blanks around them, a "#"
        // first, quotes of their own.
        {{"--user", " spaced ", "--esnif", "#1"}, "odd_1", {"[odd_1]", "user = \" spaced \"", "esnif = \"#1\""},
         " spaced ", "#1"},
        {{"--user", "\"q\""}, "quoted", {"[quoted]", "user = \"\"q\"\""}, "\"q\"", ""},
        // A relative password file is the one the command was given, from
        // the folder it runs in, not from the config file's.
        {{"--user", "carl", "--password-file", "carl.pw", "--wsdl", "svc/TarvikWS.wsdl"}, "carl",
         {"[carl]", "wsdl = " + (cwd / "svc" / "TarvikWS.wsdl").string(), "user = carl",
          "password-file = " + (cwd / "carl.pw").string()},
         "carl", ""},
    };
    std::string expected = before;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"profile", "add", c.name};
        args.insert(args.end(), c.add.begin(), c.add.end());
        Result r = run(args);
        ASSERT_EQ(r.code, kExitOk) << r.err;
        EXPECT_EQ(r.out, "added profile " + c.name + " to " + config.string() + "\n");
        expected += "\r\n";
        for (const auto& l : c.lines) expected += l + "\r\n";
        EXPECT_EQ(slurp(config), expected);

        // show prints what the file holds, then what every profile gets.
        r = run({"profile", "show", c.name});
        ASSERT_EQ(r.code, kExitOk) << r.err;
        EXPECT_EQ(r.out.rfind("[" + c.name + "]\n", 0), 0u) << r.out;
        // Values in quotes in the file are shown as they are meant.
        EXPECT_NE(r.out.find("user = " + c.user + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("retries = 4   # for every profile\n"), std::string::npos) << r.out;

        if (c.name == "carl") continue;  // no such password file
        state->invocations.clear();
        r = run({"--profile", c.name, "escala", "P1"});
        ASSERT_EQ(r.code, kExitOk) << r.err;
        EXPECT_EQ(login(), (std::vector<std::string>{c.user, "s3cret", c.esnif}));
    }
    EXPECT_EQ(modeOf(config), 0600u);

    // list marks the one used without --profile; TARVIK_PROFILE moves it.
    Result r = run({"profile", "list"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.out, "* default\n  ana\n  bruno.test\n  odd_1\n  quoted\n  carl\n");
    env["TARVIK_PROFILE"] = "ana";
    r = run({"--json", "profile", "list"});
    EXPECT_EQ(r.out, "{\"file\":\"" + config.string() +
                         "\",\"profiles\":[{\"name\":\"default\",\"default\":false},{\"name\":\"ana\",\"default\":true},"
                         "{\"name\":\"bruno.test\",\"default\":false},{\"name\":\"odd_1\",\"default\":false},"
                         "{\"name\":\"quoted\",\"default\":false},{\"name\":\"carl\",\"default\":false}],"
                         "\"default\":\"ana\"}\n");
    // Without NAME, show describes the profile in use.
    r = run({"--json", "profile", "show"});
    EXPECT_EQ(r.out, "{\"name\":\"ana\",\"file\":\"" + config.string() +
                         "\",\"default\":true,\"settings\":{\"wsdl\":\"http://127.0.0.1:1/ana.wsdl\",\"user\":\"ana\","
                         "\"esnif\":\"A12345674\",\"timeout\":\"7\"},\"inherited\":{\"retries\":\"4\"}}\n");
    env.erase("TARVIK_PROFILE");

    // remove takes out the profile's lines and nothing else, until the file
    // is as it was.
    for (const char* name : {"odd_1", "carl", "ana", "quoted", "bruno.test"}) {
        SCOPED_TRACE(name);
        r = run({"profile", "remove", name});
        ASSERT_EQ(r.code, kExitOk) << r.err;
        EXPECT_EQ(r.out, std::string("removed profile ") + name + " from " + config.string() + "\n");
        EXPECT_EQ(run({"profile", "show", name}).code, kExitUsage);
    }
    EXPECT_EQ(slurp(config), before);
    // No temporary file stays beside it.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(config.parent_path())) files += e.path().filename() == "config" ? 0 : 1;
    EXPECT_EQ(files, 0u);
}

TEST_F(ProfileCommandTest, RemoveKeepsTheCommentsAroundAndEveryPartOfTheProfileGoes) {
    struct Case {
        const char* what;
        std::string before, name, after;
    };
    const Case cases[] = {
        {"between two", "[a]\nuser = a\n\n[b]\nuser = b\n\n[c]\nuser = c\n", "b", "[a]\nuser = a\n\n[c]\nuser = c\n"},
        {"the first", "[a]\nuser = a\n\n[b]\nuser = b\n", "a", "[b]\nuser = b\n"},
        {"the last, without a final line break", "[a]\nuser = a\n\n[b]\nuser = b", "b", "[a]\nuser = a\n"},
        {"comments above and after stay", "# about b\n[b]\nuser = b\n# about c\n[c]\n", "b", "# about b\n# about c\n[c]\n"},
        {"in two parts, one as [profile b]", "[b]\nuser = b\n[a]\nuser = a\n[profile b]\nesnif = E\n", "b",
         "[a]\nuser = a\n"},
        {"an empty profile", "retries = 2\n[b]\n[a]\n", "b", "retries = 2\n[a]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeConfig(c.before);
        const Result r = run({"profile", "remove", c.name});
        ASSERT_EQ(r.code, kExitOk) << r.err;
        EXPECT_EQ(slurp(config), c.after);
    }
}

// Names and values from the file reach the terminal escaped: none of them
// can control it.
TEST_F(ProfileCommandTest, WhatTheFileHoldsIsShownEscaped) {
    writeConfig("[a\x1b[31m]\nuser = x\x1b]0;title\x07\n");
    Result r = run({"profile", "list"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.out, "  a\\x1b[31m\n");
    r = run({"profile", "show", "a\x1b[31m"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.out, "[a\\x1b[31m]\nuser = x\\x1b]0;title\\x07\n");
    // JSON carries them exactly, escaped as JSON.
    r = run({"--json", "profile", "show", "a\x1b[31m"});
    EXPECT_NE(r.out.find("\"user\":\"x\\u001b]0;title\\u0007\""), std::string::npos) << r.out;
}

// Each refusal names the file, and the key or line it is about, and leaves
// the file as it was.
TEST_F(ProfileCommandTest, RefusalsNameTheFileAndTheKeyAndChangeNothing) {
    const std::string before = "retries = 2\n[ana]\nuser = ana\n";
    const std::string file = config.string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"profile", "add", "bob", "--password", "hunter22"}, kExitUsage, "a password is never taken from the command line"},
        {{"profile", "add", "bob", "--password=hunter22"}, kExitUsage, "a password is never taken from the command line"},
        {{"profile", "add", "bob", "--password-file", "-"}, kExitUsage, "--password-file - reads standard input once"},
        {{"profile", "add", "ana", "--user", "x"}, kExitUsage,
         "the config file " + file + " has a profile ana already (line 2): tarvikws profile remove ana first"},
        {{"profile", "add", "bob"}, kExitUsage, "profile add needs the settings to keep"},
        {{"profile", "add", "bob", "--json"}, kExitUsage, "profile add needs the settings to keep"},
        {{"profile", "add", "b]ob", "--user", "x"}, kExitUsage, "a profile's name is up to 64 letters"},
        {{"profile", "add", "", "--user", "x"}, kExitUsage, "a profile's name is up to 64 letters"},
        {{"profile", "add", std::string(65, 'b'), "--user", "x"}, kExitUsage, "a profile's name is up to 64"},
        {{"profile", "add", "bob", "--wsdl", "http://h/ #x"}, kExitUsage,
         "the value of wsdl cannot go into the config file " + file + ": a \"#\" after a blank starts a comment"},
        {{"profile", "add", "bob", "--user", "a\nretries = 1"}, kExitUsage,
         "the value of user cannot go into the config file " + file + ": it holds a control character"},
        {{"profile", "add", "bob", "--timeout", "soon"}, kExitUsage, "--timeout takes a whole number"},
        {{"profile", "add", "bob", "--wsld", "x"}, kExitUsage, "unknown option --wsld for profile (did you mean --wsdl?)"},
        {{"profile", "add"}, kExitUsage, "profile add needs the profile's NAME"},
        {{"profile", "remove", "bob"}, kExitUsage, "no profile bob in the config file " + file},
        {{"profile", "show", "ann"}, kExitUsage, "no profile ann in the config file " + file + " (did you mean ana?)"},
        {{"profile", "lsit"}, kExitUsage, "profile takes add, list, show or remove (did you mean list?)"},
        {{"profile", "list", "ana"}, kExitUsage, "profile list takes no NAME"},
        {{"profile"}, kExitUsage, "missing arguments for profile"},
        {{"--config", (home / "none.conf").string(), "profile", "list"}, kExitUsage,
         "cannot read the config file " + (home / "none.conf").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        writeConfig(before);
        const Result r = run(c.args);
        EXPECT_EQ(r.code, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("hunter22"), std::string::npos) << r.err;
        EXPECT_EQ(slurp(config), before);
    }
    // A file the command cannot read whole is not edited: its error names the
    // line, and the key it nearly is.
    writeConfig("[ana]\nwsdll = http://127.0.0.1:1/a.wsdl\n");
    const Result r = run({"profile", "add", "bob", "--user", "bob"});
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_NE(r.err.find(file + ":2: unknown setting 'wsdll' (did you mean wsdl?)"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(config), "[ana]\nwsdll = http://127.0.0.1:1/a.wsdl\n");
}

TEST_F(ProfileCommandTest, ANewFileIsTheUsersAloneAndAnOldOneKeepsItsModeAndLink) {
    // None yet: list says so and how to make one, add makes the folder and
    // the file for the user alone.
    Result r = run({"profile", "list"});
    EXPECT_EQ(r.code, kExitOk);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no profiles in " + config.string() + " (there is no such file yet); tarvikws profile add"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(run({"--quiet", "profile", "list"}).err, "");
    ::umask(022);
    r = run({"profile", "add", "ana", "--user", "ana"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(modeOf(config), 0600u);
    EXPECT_EQ(modeOf(config.parent_path()), 0700u);
    EXPECT_EQ(slurp(config), "[ana]\nuser = ana\n");

    // One that others may read keeps that.
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    ASSERT_EQ(run({"profile", "add", "bob", "--user", "bob"}).code, kExitOk);
    EXPECT_EQ(modeOf(config), 0644u);

    // A config that is a link to a file kept elsewhere stays a link; the
    // file it names changes.
    const fs::path kept = home / "dotfiles" / "tarvikws.conf";
    fs::create_directories(kept.parent_path());
    fs::rename(config, kept);
    fs::create_symlink(kept, config);
    ASSERT_EQ(run({"profile", "remove", "ana"}).code, kExitOk);
    EXPECT_TRUE(fs::is_symlink(config));
    EXPECT_EQ(slurp(kept), "[bob]\nuser = bob\n");

    // A file that others can change is refused as the commands refuse it.
    fs::remove(config);
    fs::rename(kept, config);
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
    r = run({"profile", "add", "carl", "--user", "carl"});
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_NE(r.err.find("will not use the config file " + config.string()), std::string::npos) << r.err;
    EXPECT_EQ(slurp(config), "[bob]\nuser = bob\n");

    // --config names the file to write, made when it is missing.
    const fs::path other = home / "elsewhere" / "work.conf";
    r = run({"--config", other.string(), "profile", "add", "work", "--wsdl", "http://127.0.0.1:1/w.wsdl"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(slurp(other), "[work]\nwsdl = http://127.0.0.1:1/w.wsdl\n");
    EXPECT_EQ(run({"--config", other.string(), "profile", "list"}).out, "  work\n");
}

// Commands that change the file at the same time lose nothing of each other's.
TEST_F(ProfileCommandTest, ChangesAtTheSameTimeAreAllKept) {
    writeConfig("# shared\n");
    constexpr int kThreads = 8, kEach = 6;
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string name = "p" + std::to_string(t) + "-" + std::to_string(i);
                std::istringstream in;
                std::ostringstream out, err;
                if (cli::run({"profile", "add", name, "--user", name}, in, out, err, testing::fakeServices(state, env)) !=
                    kExitOk)
                    ++failed;
                // Every other one goes again.
                if (i % 2 == 1 &&
                    cli::run({"profile", "remove", name}, in, out, err, testing::fakeServices(state, env)) != kExitOk)
                    ++failed;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed, 0);
    const Result r = run({"profile", "list"});
    std::string expected;
    size_t count = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; i += 2) {
            const std::string line = "  p" + std::to_string(t) + "-" + std::to_string(i) + "\n";
            EXPECT_NE(r.out.find(line), std::string::npos) << line;
            ++count;
        }
    EXPECT_EQ(static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')), count) << r.out;
    EXPECT_EQ(slurp(config).rfind("# shared\n", 0), 0u);
}

// A key of the config file that is not one is named with the key it nearly
// is, as a mistyped command or option is.
TEST_F(ProfileCommandTest, AMisspelledKeyIsNamedWithTheKeyItNearlyIs) {
    struct Case {
        std::string line, suggestion;  // empty: none is near enough
    };
    const Case cases[] = {
        {"wsdll = x", "wsdl"},
        {"esnfi = x", "esnif"},
        {"passwordfile = x", "password-file"},
        {"--timeout = 3", "timeout"},
        {"Retries = 3", "retries"},
        {"keepalive = on", "keep-alive"},
        {"colour = blue", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        writeConfig("[ana]\n" + c.line + "\n");
        const Result r = run({"--profile", "ana", "escala", "P"});
        EXPECT_EQ(r.code, kExitUsage);
        const std::string key = c.line.substr(0, c.line.find(' '));
        std::string message = config.string() + ":2: unknown setting '" + key + "'";
        if (!c.suggestion.empty()) message += " (did you mean " + c.suggestion + "?)";
        message += "\n";
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_TRUE(state->invocations.empty());
    }
    // A profile's name too, whichever command asks for it.
    writeConfig("[bruno]\nuser = bruno\n");
    for (const auto& args : std::vector<std::vector<std::string>>{{"--profile", "burno", "escala", "P"},
                                                                  {"profile", "show", "burno"},
                                                                  {"profile", "remove", "burno"}}) {
        SCOPED_TRACE(joined(args));
        const Result r = run(args);
        EXPECT_EQ(r.code, kExitUsage);
        EXPECT_NE(r.err.find("no profile burno in the config file " + config.string() + " (did you mean bruno?)"),
                  std::string::npos)
            << r.err;
    }
}

// ------------------------------------------------------------ call @token

TEST_F(CliTest, CallSendsTheSessionTokenForAtToken) {
    state->replies["GetEscala"] = [](const std::vector<std::string>& a) {
        std::string reply = "00|";
        for (const auto& arg : a) reply += "[" + arg + "]";
        return reply;
    };
    env["TARVIK_PASSWORD"] = "s3cret";
    struct Case {
        std::vector<std::string> args;  // after "call GetEscala"
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {{"@token", "A1", "P"}, {"TOKEN-1", "A1", "P"}},
        {{"P", "@token"}, {"P", "TOKEN-1"}},
        // "@@" is one "@" fewer: the text @token itself, and any other.
        {{"@@token", "@@@x", "@@"}, {"@token", "@@x", "@"}},
        // Anything else goes as it is.
        {{"@tokens", "x@token", "@", "@Token"}, {"@tokens", "x@token", "@", "@Token"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        std::vector<std::string> args{"--user", "alice", "call", "GetEscala"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        state->invocations.clear();
        const Result r = run(args);
        ASSERT_EQ(r.code, kExitOk) << r.err;
        ASSERT_EQ(state->invocations.size(), 2u);
        EXPECT_EQ(state->invocations[0].name(), "Authenticate");
        EXPECT_EQ(state->invocations[1].utf8Arguments(), c.sent);
    }

    // The token in the trace is masked, the password too.
    Result r = run({"--trace", "--user", "alice", "call", "GetEscala", "@token", "A1"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_NE(r.err.find("--- SOAP request ---\nGetEscala"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("TOKEN-1"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;

    // Without a login there is no token: refused before anything is sent;
    // "@@token" needs none.
    state->invocations.clear();
    r = run({"call", "GetEscala", "@token", "A1"});
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_NE(r.err.find("@token stands for the session token of the login: give --user"), std::string::npos) << r.err;
    EXPECT_TRUE(state->invocations.empty());
    r = run({"call", "GetEscala", "@@token"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.out, "00|[@token]");
}

// ------------------------------------------------------------ a refused login

// What the platform's refusal says is wrong, named with what to check; a
// text that names none of user, company and password keeps today's advice.
TEST_F(CliTest, ARefusedLoginNamesWhatThePlatformSaysIsWrong) {
    struct Case {
        std::string reply;
        std::string says;  // after the platform's status and text
    };
    const std::string password = "the password (TARVIK_PASSWORD or the terminal)";
    const Case cases[] = {
        {"10|Invalid user or password",
         "; the platform says the user or the password is wrong (it does not say which): check --user alice and " +
             password},
        {"13|User may not act for this company",
         "; the platform says alice may not act for the company: check --esnif E1 (or --user)"},
        {"14|Wrong password", "; the platform says the password is wrong: check " + password},
        {"14|Password expired", "; the platform says the password is wrong: check " + password},
        {"15|Unknown user", "; the platform says the user is wrong: check --user alice"},
        {"16|Company not registered", "; the platform says the company is wrong: check --esnif E1"},
        {"16|ESNIF desconocido", "; the platform says the company is wrong: check --esnif E1"},
        {"17|Usuario o contrase\xc3\xb1""a incorrectos",
         "; the platform says the user or the password is wrong (it does not say which)"},
        {"18|Senha inv\xc3\xa1lida", "; the platform says the password is wrong"},
        {"19|Utilizador desconhecido", "; the platform says the user is wrong"},
        // None of them, or all three: the platform does not say which.
        {"20|Service closed for maintenance", "; check --user, --esnif and " + password},
        {"21|Invalid user, password or company", "; check --user, --esnif and " + password},
        {"01|login refused for alice", "; check --user, --esnif and " + password},
        // Words inside other words are not these words.
        {"22|Bypass denied to superuser", "; check --user, --esnif and " + password},
    };
    env["TARVIK_PASSWORD"] = "hunter22";
    for (const auto& c : cases) {
        for (bool json : {false, true}) {
            SCOPED_TRACE(c.reply + (json ? " (json)" : ""));
            const std::string reply = c.reply;
            state->replies["Authenticate"] = [reply](const auto&) { return reply; };
            std::vector<std::string> args{"--user", "alice", "--esnif", "E1", "login"};
            if (json) args.insert(args.begin(), "--json");
            const Result r = run(args);
            EXPECT_EQ(r.code, kExitLoginRefused);
            const size_t bar = c.reply.find('|');
            const std::string remedy = "the platform refused the login of alice for E1 with status " +
                                       c.reply.substr(0, bar) + ": " + c.reply.substr(bar + 1) + c.says;
            if (json) {
                EXPECT_NE(r.out.find("\"remedy\":\"" + remedy), std::string::npos) << r.out;
            } else {
                EXPECT_NE(r.err.find("\ntarvikws: " + remedy), std::string::npos) << r.err;
                // The platform's reply stays the error itself.
                EXPECT_EQ(r.err.rfind("tarvikws: error 1 (ReplyStatus, 0x800A0001): " + c.reply, 0), 0u) << r.err;
            }
            EXPECT_EQ((r.out + r.err).find("hunter22"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace tarvik::cli
