// The command's settings (config file, profiles, environment, connector
// settings), progress lines, fetch, describe, call and the completions, in
// process against a scripted SOAP client.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "cli/message_files.hpp"
#include "util/basico.hpp"
#include "cli_harness.hpp"

namespace tarvik::cli {
namespace {

namespace fs = std::filesystem;
using testing::CliTest;
using testing::Result;

using testing::slurp;

// The order in which a directory iterator yields entries is unspecified, so the names are sorted;
// that lets a test compare the result with a literal list. Subfolders are not entered, and a
// folder that cannot be opened throws.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ------------------------------------------------------------ profiles

class ProfileTest : public CliTest {
protected:
    // Stands in for the user's configuration folder: XDG_CONFIG_HOME points here, and the
    // command's own files go in its tarvikws subfolder.
    fs::path home;

    // The base fixture is set up first, before env and state are changed here. Each test then
    // starts from the same config and password file, and may replace either.
    void SetUp() override {
        CliTest::SetUp();
        home = tempDir("xdg");
        fs::create_directories(home / "tarvikws");
        // The file ends in a newline, yet the tests expect the password s3cret without one, so
        // this also covers the removal of the line end.
        std::ofstream(home / "tarvikws" / "ana.pw") << "s3cret\n";
        // Leaves read and write to the owner alone (mode 0600), whatever the umask gave the new
        // file.
        fs::permissions(home / "tarvikws" / "ana.pw", fs::perms::owner_read | fs::perms::owner_write);
        // Keys above the first section hold for every profile, and a section adds to them or
        // overrides them. The text also exercises a comment line, a comment after a value and a
        // blank line. pause = 0 keeps retried calls from waiting, and timeout = 7 is in seconds,
        // so the client should receive 7000.
        writeConfig("# settings for every profile\n"
                    "retries = 4   # a comment after a value\n"
                    "pause = 0\n"
                    "\n"
                    "[default]\n"
                    "wsdl = http://127.0.0.1:1/default.wsdl\n"
                    "user = dora\n"
                    "\n"
                    "[profile ana]\n"
                    "wsdl = http://127.0.0.1:1/ana.wsdl\n"
                    "user = ana\n"
                    "esnif = A12345674\n"
                    "password-file = ana.pw\n"
                    "timeout = 7\n");
        env["XDG_CONFIG_HOME"] = home.string();
        // Present in every run of this fixture. With [default], which names no password file, it
        // is the password sent; with ana, the profile's password-file is expected to win over it,
        // unlike TARVIK_USER, TARVIK_WSDL and TARVIK_ESNIF, which win over the profile.
        env["TARVIK_PASSWORD"] = "from-env";
        // The first argument of Authenticate is the user, so ana gets the token TOKEN-ana. The 00
        // before the bar is the status of a reply that succeeded.
        state->replies["Authenticate"] = [](const std::vector<std::string>& a) { return "00|TOKEN-" + a[0]; };
        state->replies["GetEscala"] = [](const auto&) { return std::string("00|ok"); };
    }
    // Replaces the whole file, including what SetUp wrote. The stream is a temporary, so it is
    // flushed and closed at the end of the statement, before a run can read the file.
    void writeConfig(const std::string& text) { std::ofstream(home / "tarvikws" / "config") << text; }

    // What a run sent: the description, the login, and the time-out.
    struct Sent {
        std::string wsdl, user, password, esnif;
        // Kept as the text of the client's value, in milliseconds: --timeout 9 shows up as 9000.
        std::string timeout;
    };
    // Reads back what the scripted client recorded. If several logins were recorded the last one
    // counts, and with none the user, password and esnif stay empty, so a caller clears
    // state->invocations before the run it wants to inspect.
    Sent sent() {
        Sent s;
        s.wsdl = state->wsdl();
        for (const auto& call : state->invocations)
            if (call.name() == "Authenticate") {
                // Authenticate takes user, password and esnif in that order; an esnif that was not
                // configured is expected as an empty string.
                const auto a = call.utf8Arguments();
                s.user = a[0], s.password = a[1], s.esnif = a[2];
            }
        s.timeout = toUtf8(state->last(u"Timeout").toText());
        return s;
    }
};

// Each case runs the whole command and compares what reached the client, not the parsed options,
// so a setting that is read but not passed on fails here too.
TEST_F(ProfileTest, CommandLineWinsOverEnvironmentOverProfile) {
    struct Case {
        std::vector<std::string> args;
        // Variables added for this case alone, on top of those from SetUp.
        std::map<std::string, std::string> env;
        std::string wsdl, user, password, esnif, timeout;
    };
    // The expected time-out is in milliseconds: 120000 where nothing sets it, 7000 from the
    // profile's 7. In the fifth case three sources meet: the user and the description come from
    // the command line, the password and esnif from the profile, and the environment's eve is
    // overruled.
    const Case cases[] = {
        // [default] and the settings for every profile.
        {{"escala", "P"}, {}, "http://127.0.0.1:1/default.wsdl", "dora", "from-env", "", "120000"},
        // A named profile: its password file is read relative to the config.
        {{"--profile", "ana", "escala", "P"}, {}, "http://127.0.0.1:1/ana.wsdl", "ana", "s3cret", "A12345674",
         "7000"},
        {{"escala", "P"}, {{"TARVIK_PROFILE", "ana"}}, "http://127.0.0.1:1/ana.wsdl", "ana", "s3cret", "A12345674",
         "7000"},
        // The environment over the profile, the command line over both.
        {{"--profile", "ana", "escala", "P"},
         {{"TARVIK_USER", "eve"}, {"TARVIK_WSDL", "http://127.0.0.1:1/env.wsdl"}, {"TARVIK_ESNIF", "E1"}},
         "http://127.0.0.1:1/env.wsdl", "eve", "s3cret", "E1", "7000"},
        {{"--profile", "ana", "--user", "carl", "--wsdl", "http://127.0.0.1:1/cli.wsdl", "escala", "P"},
         {{"TARVIK_USER", "eve"}, {"TARVIK_WSDL", "http://127.0.0.1:1/env.wsdl"}},
         "http://127.0.0.1:1/cli.wsdl", "carl", "s3cret", "A12345674", "7000"},
        // Options after the command, the profile's among them.
        {{"escala", "P", "--profile", "ana", "--timeout", "9", "--json"}, {}, "http://127.0.0.1:1/ana.wsdl", "ana",
         "s3cret", "A12345674", "9000"},
        {{"escala", "--profile=ana", "P"}, {}, "http://127.0.0.1:1/ana.wsdl", "ana", "s3cret", "A12345674", "7000"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        // The environment is put back right after the run and before the assertions, so a
        // TARVIK_PROFILE or TARVIK_USER from one case cannot leak into the next even when a check
        // fails.
        auto saved = env;
        for (const auto& [k, v] : c.env) env[k] = v;
        // Without this, sent() could pick up the login of an earlier case when the current run
        // sends none.
        state->invocations.clear();
        const Result r = run(c.args);
        env = saved;
        // Stops the test on a failed run, since the values read below would then say nothing about
        // precedence.
        ASSERT_EQ(r.code, kExitOk) << r.err;
        const Sent s = sent();
        EXPECT_EQ(s.wsdl, c.wsdl);
        EXPECT_EQ(s.user, c.user);
        EXPECT_EQ(s.password, c.password);
        EXPECT_EQ(s.esnif, c.esnif);
        EXPECT_EQ(s.timeout, c.timeout);
    }
    // The profile's retries reach the engine.
    state->replies["GetEscala"] = [](const auto&) { return std::string(); };
    // An empty reply counts as a failed attempt. retries = 4 stands above the sections, so it
    // holds for [default] as well, and it counts attempts in all: the first call plus three more.
    const Result r = run({"escala", "P"});
    EXPECT_EQ(r.code, kExitFailure);
    EXPECT_NE(r.err.find("was empty, at each of 4 attempts"), std::string::npos) << r.err;
}

TEST_F(ProfileTest, ExplicitConfigFileAndItsErrors) {
    // The usual config, still reachable through XDG_CONFIG_HOME, has no profile work, so the run
    // below can succeed only if --config takes its place. The section is written [work], without
    // the word profile, which is accepted as well.
    const fs::path other = home / "other.conf";
    std::ofstream(other) << "[work]\nwsdl = http://127.0.0.1:1/work.wsdl\n";
    Result r = run({"--config", other.string(), "--profile", "work", "escala", "P"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(state->wsdl(), "http://127.0.0.1:1/work.wsdl");

    struct Case {
        std::string config;
        std::vector<std::string> args;
        std::string message;
    };
    // Messages about a line of the config begin with this path and the line's number, as in
    // path:2: followed by the reason.
    const std::string file = (home / "tarvikws" / "config").string();
    const Case cases[] = {
        {"[ana]\nuser = ana\n", {"--profile", "bob", "escala", "P"}, "no profile bob in the config file " + file},
        {"user = ana\npassword = hunter22\n", {"escala", "P"}, file + ":2: a password is never read from the config file"},
        {"[ana]\nproxy-password = hunter22\n", {"escala", "P"}, file + ":2: a password is never read"},
        {"colour = blue\n", {"escala", "P"}, file + ":1: unknown setting 'colour'"},
        {"just words\n", {"escala", "P"}, file + ":1: expected key = value"},
        {"[ana\n", {"escala", "P"}, file + ":1: a profile's name goes in brackets"},
        {"\n\ntimeout = soon\n", {"escala", "P"}, file + ":3: timeout takes a whole number"},
        {"keep-alive = no\n", {"escala", "P"}, file + ":1: keep-alive takes on or off"},
        {"", {"--config", (home / "missing.conf").string(), "escala", "P"}, "cannot read the config file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Done before each run, as the file is read afresh by every command that needs settings.
        writeConfig(c.config);
        state->invocations.clear();
        r = run(c.args);
        EXPECT_EQ(r.code, kExitUsage);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A password put in the config by mistake must not be repeated in the message that refuses
        // it. The check runs for every case, though just two of them contain the word.
        EXPECT_EQ(r.err.find("hunter22"), std::string::npos) << r.err;
        // A settings error has to be found before the first call, the login included.
        EXPECT_TRUE(state->invocations.empty());
        // Local commands read no config: a broken one does not stop them.
        EXPECT_EQ(run({"encode"}, "abc").out, "YWJj\n");
    }
    // Without any config file the defaults hold, and a profile asked for is
    // an error.
    env.erase("XDG_CONFIG_HOME");
    // This folder is not created, so looking under HOME instead of XDG_CONFIG_HOME finds no config
    // file either.
    env["HOME"] = (home / "nobody").string();
    r = run({"escala", "P"});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    // The built-in description name, used when neither option, environment nor config gives one.
    EXPECT_EQ(state->wsdl(), "TarvikWS.wsdl");
    r = run({"--profile", "ana", "escala", "P"});
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_NE(r.err.find("no profile ana"), std::string::npos) << r.err;
}

// ------------------------------------------------------------ connector settings

TEST_F(CliTest, ConnectorSettingsAllGoInBeforeInitWithTheirPasswordsMasked) {
    // The two passwords come from different sources on purpose: the proxy's from a file, with a
    // line end to remove, and the HTTP one from the environment.
    const std::string proxyPw = tempFile("proxy.pw", "px-secret-1\n");
    env["TARVIK_HTTP_PASSWORD"] = "http-secret-2";
    // A platform that repeats both passwords.
    state->replies["GetEscala"] = [](const auto&) { return std::string("00|saw px-secret-1 and http-secret-2"); };
    for (bool json : {false, true}) {
        // The search below takes the first init it finds, so events left from the plain run would
        // let the JSON run pass without doing anything.
        state->events.clear();
        std::vector<std::string> args{"escala", "P", "--ca-file", "/etc/extra-ca.pem", "--endpoint",
                                      "https://127.0.0.1:8443/soap", "--connect-timeout", "4", "--proxy",
                                      "proxy.local:3128", "--proxy-user", "pu", "--proxy-password-file", proxyPw,
                                      "--http-user", "hu"};
        if (json) args.push_back("--json");
        const Result r = run(args);
        ASSERT_EQ(r.code, kExitOk) << r.err;
        const auto init = std::find(state->events.begin(), state->events.end(), "init");
        // If init were missing, the range below would cover the whole list and the order would go
        // unchecked.
        ASSERT_NE(init, state->events.end());
        const std::vector<std::string> before(state->events.begin(), init);
        // Connector settings appear as name=value events. --connect-timeout is given in seconds,
        // so 4 becomes 4000 here.
        for (const std::string setting :
             {"CAFile=/etc/extra-ca.pem", "EndPointURL=https://127.0.0.1:8443/soap", "ConnectTimeout=4000",
              "ProxyServer=proxy.local:3128", "ProxyUser=pu", "ProxyPassword=px-secret-1", "AuthUser=hu",
              "AuthPassword=http-secret-2"}) {
            EXPECT_NE(std::find(before.begin(), before.end(), setting), before.end()) << setting;
        }
        // Init's own ConnectTimeout is replaced after it.
        EXPECT_EQ(state->last(u"ConnectTimeout").toInt32(), 4000);
        // Output and error text are searched together, because a secret must appear in neither, in
        // the plain and in the JSON form alike.
        for (const std::string secret : {"px-secret-1", "http-secret-2"}) {
            EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << r.out << r.err;
        }
        // The reply must still come through with each password replaced by eight asterisks;
        // dropping the whole reply would also pass the search above.
        EXPECT_NE(r.out.find("saw ******** and ********"), std::string::npos) << r.out;
    }
    // Without a source for the proxy's password: a usage error before any call.
    env.erase("TARVIK_HTTP_PASSWORD");
    // The earlier runs left their calls here; cleared so that the check at the end speaks of the
    // refused run alone.
    state->invocations.clear();
    const Result r = run({"--http-user", "hu", "escala", "P"});
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_NE(r.err.find("no HTTP password: give --http-password-file FILE, set TARVIK_HTTP_PASSWORD"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(state->invocations.empty());
}

// --keep-alive off sets KeepAlive False before Init; on, True; left out,
// nothing (the client's default, True). A profile can say it too.
TEST_F(CliTest, KeepAliveGoesToTheConnector) {
    state->replies["GetEscala"] = [](const auto&) { return std::string("00|ok"); };
    // A null setting means that no KeepAlive event may appear at all.
    struct Case { std::vector<std::string> args; const char* setting; };
    const Case cases[] = {
        {{"escala", "P", "--keep-alive", "off"}, "KeepAlive=False"},
        {{"--keep-alive", "on", "escala", "P"}, "KeepAlive=True"},
        {{"escala", "P"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "none");
        state->events.clear();
        const Result r = run(c.args);
        ASSERT_EQ(r.code, kExitOk) << r.err;
        const auto init = std::find(state->events.begin(), state->events.end(), "init");
        ASSERT_NE(init, state->events.end());
        const std::vector<std::string> before(state->events.begin(), init);
        // Searches the whole list, after init as well, so that the case without the option proves
        // KeepAlive was not touched at any point.
        const auto setting = std::find_if(state->events.begin(), state->events.end(),
                                          [](const std::string& e) { return e.rfind("KeepAlive=", 0) == 0; });
        if (c.setting) {
            EXPECT_NE(std::find(before.begin(), before.end(), c.setting), before.end());
        } else {
            // The iterator is dereferenced only when the check fails, and then it points at a real
            // event; on success it is the end iterator and the message is not evaluated.
            EXPECT_EQ(setting, state->events.end()) << *setting;
        }
    }
    state->invocations.clear();
    const Result r = run({"--keep-alive", "maybe", "escala", "P"});
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_NE(r.err.find("--keep-alive takes on or off"), std::string::npos) << r.err;
    EXPECT_TRUE(state->invocations.empty());
}

TEST_F(ProfileTest, KeepAliveFromTheProfile) {
    // No [default] section here: the first case gets off from the line above the sections, ana's
    // on overrides that, and the command line's off overrides ana's.
    writeConfig("keep-alive = off\n[ana]\nkeep-alive = on\n");
    for (const auto& [args, setting] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"escala", "P"}, "KeepAlive=False"},
             {{"--profile", "ana", "escala", "P"}, "KeepAlive=True"},
             {{"--profile", "ana", "--keep-alive", "off", "escala", "P"}, "KeepAlive=False"}}) {
        SCOPED_TRACE(setting);
        state->events.clear();
        const Result r = run(args);
        ASSERT_EQ(r.code, kExitOk) << r.err;
        EXPECT_NE(std::find(state->events.begin(), state->events.end(), setting), state->events.end());
    }
}

// ------------------------------------------------------------ progress

TEST_F(CliTest, FailedAttemptsShowOnATerminalOrWithVerboseOnly) {
    // Refills the queue of answers, which each run uses up in order: a failed call, an empty
    // reply, then success. With five attempts allowed, the third succeeds and exactly two failures
    // are left to report.
    auto script = [&] {
        state->answers.clear();
        state->answers.push_back(fakes::fail(-2147024891, u"connection refused by 127.0.0.1:9"));
        state->answers.push_back(BStr());
        state->answers.push_back(BStr(u"00|done"));
    };
    // With a pause of 0 both lines say at once instead of naming a wait. The wording differs by
    // cause: a failed call carries the client's message, an empty reply says so.
    const std::string lines =
        "tarvikws: GetEscala: attempt 1 of 5 failed: connection refused by 127.0.0.1:9; next at once\n"
        "tarvikws: GetEscala: attempt 2 of 5 failed: the reply was empty; trying again at once\n";
    struct Case {
        bool terminal;
        std::vector<std::string> extra;
        // Whether the line for each failed attempt is expected in the error output.
        bool shown;
    };
    // A terminal shows the lines by default and a pipe does not. --json silences them even on a
    // terminal, --verbose brings them back in either situation, and --quiet hides them.
    const Case cases[] = {
        {true, {}, true}, {false, {}, false}, {false, {"--verbose"}, true}, {false, {"-v"}, true},
        {true, {"--json"}, false}, {true, {"--json", "--verbose"}, true},
        {true, {"--quiet"}, false}, {true, {"-q"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.terminal ? "terminal " : "pipe ") + (c.extra.empty() ? "" : c.extra[0]));
        script();
        terminal = c.terminal;
        std::vector<std::string> args{"--retries", "5", "--pause", "0", "escala", "P"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result r = run(args);
        ASSERT_EQ(r.code, kExitOk) << r.err;
        // That it tries again is said once, whatever the output.
        const bool quiet = std::find(c.extra.begin(), c.extra.end(), "--quiet") != c.extra.end() ||
                           std::find(c.extra.begin(), c.extra.end(), "-q") != c.extra.end();
        // The whole text is compared, so the general notice has to come first and exactly once,
        // followed by the attempt lines if they are shown. --quiet removes the notice too, while
        // --json and a pipe keep it.
        EXPECT_EQ(r.err,
                  (quiet ? std::string()
                         : std::string("tarvikws: GetEscala failed; trying again, 5 attempts in all, at once "
                                       "(--retries N and --pause S change this)\n")) +
                      (c.shown ? lines : std::string()));
        // Progress must stay out of standard output, where it would mix with the reply or break
        // the JSON.
        EXPECT_EQ(r.out.find("attempt"), std::string::npos);
    }
    // The last attempt's failure is the command's error, not a progress line.
    terminal = true;
    state->answers.clear();
    state->answers.push_back(fakes::fail(-1, u"first"));
    state->answers.push_back(fakes::fail(-1, u"second"));
    const Result r = run({"--retries", "2", "--pause", "0", "escala", "P"});
    EXPECT_EQ(r.code, kExitFailure);
    // The elapsed time after the last " took " varies from run to run, so the text is cut there
    // and its fixed ending is checked separately. Were " took " missing, the cut would keep the
    // whole text and the comparison would fail.
    EXPECT_EQ(r.err.substr(0, r.err.rfind(" took ")),
              "tarvikws: GetEscala failed; trying again, 2 attempts in all, at once (--retries N and --pause S change "
              "this)\n"
              "tarvikws: GetEscala: attempt 1 of 2 failed: first; next at once\n"
              "tarvikws: error -1 (AutomationError, 0xFFFFFFFF): second\n"
              "tarvikws: 2 attempts of GetEscala");
    EXPECT_NE(r.err.find(" s (--retries N and --pause S change them)\n"), std::string::npos) << r.err;
    // --quiet keeps the error alone, and goes with no --verbose.
    state->answers.push_back(fakes::fail(-1, u"first"));
    state->answers.push_back(fakes::fail(-1, u"second"));
    // The terminal flag is still true, so --quiet is what hides the progress here, along with the
    // closing line on attempts and time.
    EXPECT_EQ(run({"--quiet", "--retries", "2", "--pause", "0", "escala", "P"}).err,
              "tarvikws: error -1 (AutomationError, 0xFFFFFFFF): second\n");
    const Result both = run({"--quiet", "--verbose", "escala", "P"});
    EXPECT_EQ(both.code, kExitUsage);
    EXPECT_NE(both.err.find("--quiet and --verbose cannot go together"), std::string::npos) << both.err;
}

// ------------------------------------------------------------ fetch

TEST(SafeFileName, KeepsEveryNameInsideItsFolder) {
    // Bytes outside the accepted set become underscores one by one, so the two-byte é gives two. A
    // final dot becomes an underscore, and a name that still starts with a dot gets one in front:
    // ".." turns into "._" and then "_._", while "." ends as "_". Windows device names get a
    // leading underscore in either case and with an extension, but CONSOLE is no device name.
    // Length is capped at 120.
    const std::pair<std::string, std::string> cases[] = {
        {"1001_1", "1001_1"},
        {"T-1.x", "T-1.x"},
        {"../../etc/passwd", "_.._.._etc_passwd"},
        {"..", "_._"},
        {".", "_"},
        {".hidden", "_.hidden"},
        {"", "_"},
        {"a/b\\c:d", "a_b_c_d"},
        {"C:\\x", "C__x"},
        {"tab\there\nnl", "tab_here_nl"},
        {"caf\xc3\xa9", "caf__"},
        {"CON", "_CON"},
        {"nul.txt", "_nul.txt"},
        {"com7", "_com7"},
        {"CONSOLE", "CONSOLE"},
        {"name.", "name_"},
        {std::string(300, 'x'), std::string(120, 'x')},
    };
    for (const auto& [id, name] : cases) {
        SCOPED_TRACE(id);
        const std::string got = safeFileName(id);
        EXPECT_EQ(got, name);
        const fs::path folder("/srv/in");
        // The property behind the table: after joining and normalising, the folder is still the
        // direct parent, so the name is a single component that neither climbs out nor goes
        // deeper.
        EXPECT_EQ((folder / got).lexically_normal().parent_path(), folder);
    }
}

class FetchTest : public CliTest {
protected:
    // The folder passed to --out, created empty for each test.
    fs::path dir;
    void SetUp() override {
        CliTest::SetUp();
        dir = tempDir("fetch");
        // The third argument is the time from which messages are wanted. A successful reply lists
        // entries separated by commas and ends with the time of the sync. The part of an entry
        // before its dot is the tracking id, so NODOT and .X give none, and /tmp/evil.E gives a
        // path.
        state->replies["GetPendingMessages"] = [](const std::vector<std::string>& a) {
            return a[2] == "20200101000000" ? std::string("00|T3.C,20200102000000")
                                            : std::string("00|T1.A,T2.B,/tmp/evil.E,NODOT,.X,T3.C,20200102000000");
        };
        // The third argument is the tracking id, and the body comes back in Base64. An id the
        // script does not know gets status 99, so a wrongly split entry shows up as a failure.
        state->replies["GetMessage"] = [](const std::vector<std::string>& a) {
            if (a[2] == "T1") return std::string("00|b25l");  // one
            if (a[2] == "T2") return std::string("05|gone");
            if (a[2] == "T3") return std::string("00|dGhyZWU=");  // three
            if (a[2] == "/tmp/evil") return std::string("00|ZXZpbA==");  // evil
            return std::string("99|unexpected");
        };
    }
};

TEST_F(FetchTest, WritesEachBodyReportsFailuresAndGoesOn) {
    // Occupies the name the first message would take, to force the suffix.
    std::ofstream(dir / "T1") << "already here";
    const Result r = run({"fetch", "--out", dir.string()});
    // Three bodies are written and three entries fail, which has an exit code of its own, apart
    // from success and failure.
    EXPECT_EQ(r.code, kExitPartial);
    // An existing file stays as it was; the new body gets a suffix.
    EXPECT_EQ(slurp(dir / "T1"), "already here");
    EXPECT_EQ(slurp(dir / "T1.1"), "one");
    EXPECT_EQ(slurp(dir / "T3"), "three");
    // A tracking id cannot lead out of the folder.
    EXPECT_EQ(slurp(dir / "_tmp_evil"), "evil");
    // Joining a folder with an absolute path yields the absolute path alone, so an id used
    // unchanged would have been written here.
    EXPECT_FALSE(fs::exists("/tmp/evil"));
    // The full listing shows that the failed entries left no empty or temporary files behind.
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"T1", "T1.1", "T3", "_tmp_evil"}));
    // Standard output names just the written files, in the order of the pending list; the failures
    // go to the error output.
    EXPECT_EQ(r.out, "T1 -> " + (dir / "T1.1").string() + "\n/tmp/evil -> " + (dir / "_tmp_evil").string() +
                         "\nT3 -> " + (dir / "T3").string() + "\n");
    // A status other than 00 is an error even though the call itself went through, and the reply
    // is quoted as its description.
    EXPECT_NE(r.err.find("tarvikws: T2: error 1 (ReplyStatus, 0x800A0001): 05|gone\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tarvikws: NODOT: error 5 (InvalidArgument, 0x800A0005): the pending entry holds no tracking id\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("tarvikws: .X: error 5 (InvalidArgument, 0x800A0005): the pending entry holds no tracking id\n"), std::string::npos)
        << r.err;
    // The rest were still asked for.
    EXPECT_EQ(std::count_if(state->invocations.begin(), state->invocations.end(),
                            [](const auto& c) { return c.name() == "GetMessage"; }),
              4);

    // JSON; and --since in an ISO form.
    const Result j = run({"--json", "fetch", "--out", dir.string(), "--since", "2020-01-01"});
    EXPECT_EQ(j.code, kExitOk) << j.err;
    EXPECT_EQ(j.out, "{\"written\":[{\"id\":\"T3\",\"file\":\"" + (dir / "T3.1").string() +
                         "\",\"bytes\":5}],\"failed\":[],\"lastSync\":\"20200102000000\"}\n");
    // The same folder a third time; only the report of the failure is of interest here, and T2 has
    // to be its first entry.
    const Result jf = run({"--json", "fetch", "--out", dir.string()});
    EXPECT_NE(jf.out.find("\"failed\":[{\"id\":\"T2\",\"error\":{\"number\":1,\"source\":\"05|gone\","
                          "\"description\":\"05|gone\",\"name\":\"ReplyStatus\",\"hresult\":\"0x800A0001\"}}"),
              std::string::npos)
        << jf.out;
}

// The folder is checked first, so nothing is requested from the platform that could not be stored.
// The exit code is that of a failure, not of a usage error.
TEST_F(FetchTest, AnOutputThatIsNoFolderIsRefusedBeforeAnyCall) {
    const std::string file = tempFile("not-a-folder", "x");
    const Result r = run({"fetch", "--out", file});
    EXPECT_EQ(r.code, kExitFailure);
    EXPECT_NE(r.err.find("cannot write in " + file), std::string::npos) << r.err;
    EXPECT_TRUE(state->invocations.empty());
}

// ------------------------------------------------------------ call and describe

TEST_F(CliTest, CallInvokesAnyOperationAsGiven) {
    // Echoes each argument in brackets, to show that their number, order and inner spaces survive.
    state->replies["GetEscala"] = [](const std::vector<std::string>& a) {
        std::string reply = "07|raw";
        for (const auto& arg : a) reply += " [" + arg + "]";
        return reply;
    };
    Result r = run({"call", "GetEscala", "x", "y z"});
    // The status 07 is not interpreted: call prints the reply as it came and succeeds, where fetch
    // would report an error.
    EXPECT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.out, "07|raw [x] [y z]");
    // Exactly one invocation, so no login goes ahead of the call.
    ASSERT_EQ(state->invocations.size(), 1u);
    EXPECT_EQ(state->invocations[0].utf8Arguments(), (std::vector<std::string>{"x", "y z"}));
    r = run({"--json", "call", "GetEscala"});
    EXPECT_EQ(r.out, "{\"operation\":\"GetEscala\",\"result\":\"07|raw\"}\n");
    state->replies["Ping"] = [](const auto&) { return std::string("pong"); };
    r = run({"call", "Ping", "--json"});
    EXPECT_EQ(r.out, "{\"operation\":\"Ping\",\"result\":\"pong\"}\n");

    // A client that lists its operations: a name it lacks is refused.
    state->operations = std::vector<BStr>{u"GetEscala", u"Ping"};
    state->invocations.clear();
    r = run({"call", "GetEscal"});
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_NE(r.err.find("the port has no operation 'GetEscal' (did you mean GetEscala?)"), std::string::npos)
        << r.err;
    EXPECT_TRUE(state->invocations.empty());
}

TEST_F(CliTest, DescribeShowsAPeersDescriptionAsTextAndJson) {
    const std::string wsdl = std::string(TARVIK_CLI_TEST_DIR) + "/fixtures/peer_document.wsdl";
    Result r = run({"describe", "--wsdl", wsdl});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    // Each fragment is looked for on its own. Those that end in a newline fix the end of the line
    // as well; the others leave open what follows, such as the reason a port is not usable.
    for (const std::string& line :
         {std::string("Service Harbour\n"), std::string("  Port HarbourSoap: SOAP 1.1, http://127.0.0.1:8080/harbour.asmx\n"),
          std::string("    Echo(first: xsd:string, second: xsd:int) -> EchoResult: xsd:string\n"
                      "      document/literal, SOAPAction \"urn:peer:harbour/Echo\"\n"),
          std::string("    Ping()\n      document/literal, SOAPAction \"\"\n"),
          std::string("  Port HarbourSoap12: SOAP 1.2, "), std::string("  Port HarbourHttpGet: not usable: ")}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    // Ports keep their order; both were found above, so neither position is a failed search.
    EXPECT_LT(r.out.find("Port HarbourSoap:"), r.out.find("Port HarbourSoap12:"));
    // The description can also be given as a file URL; the prefix needs an absolute path after it.
    r = run({"--json", "describe", "--wsdl", "file://" + wsdl});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_NE(r.out.find("{\"name\":\"Echo\",\"style\":\"document/literal\",\"soapAction\":\"urn:peer:harbour/Echo\","
                         "\"input\":[{\"name\":\"first\",\"type\":\"xsd:string\"},{\"name\":\"second\",\"type\":"
                         "\"xsd:int\"}],\"output\":[{\"name\":\"EchoResult\",\"type\":\"xsd:string\"}]}"),
              std::string::npos)
        << r.out;
    // An operation without a result has null as its output, as distinct from a list, and the text
    // form leaves out the arrow.
    EXPECT_NE(r.out.find("{\"name\":\"Ping\",\"style\":\"document/literal\",\"soapAction\":\"\",\"input\":[],"
                         "\"output\":null}"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("{\"name\":\"HarbourHttpGet\",\"usable\":false,\"reason\":"), std::string::npos) << r.out;
    EXPECT_TRUE(state->invocations.empty());

    // Read as Init reads it: the SOAP client's error.
    r = run({"describe", "--wsdl", wsdl + ".missing"});
    EXPECT_EQ(r.code, kExitFailure);
    EXPECT_NE(r.err.find("The service description file " + wsdl + ".missing cannot be opened"), std::string::npos)
        << r.err;
}

// ------------------------------------------------------------ friendlier forms

TEST_F(CliTest, RefusedDatesSayWhichFormTheyExpect) {
    // With --json the error is written as JSON to standard output; otherwise it is text on the
    // error output. The checks below pick the stream accordingly.
    for (bool json : {false, true}) {
        std::vector<std::string> args{"text-date", "2011-03-14"};
        if (json) args.push_back("--json");
        const Result r = run(args);
        EXPECT_EQ(r.code, kExitFailure);
        EXPECT_NE((json ? r.out : r.err).find(json ? "\"number\":13" : "error 13 (TypeMismatch, 0x800A000D):"),
                  std::string::npos)
            << r.out << r.err;
        EXPECT_NE((json ? r.out : r.err).find("expected a 14-digit date text, yyyymmddhhmmss, such as 20110314163045"),
                  std::string::npos)
            << r.out << r.err;
    }
    // pending takes either form, and says so when given neither.
    state->replies["GetPendingMessages"] = [](const auto&) { return std::string("00|20200102030405"); };
    for (const char* from : {"20110314163045", "2011-03-14T16:30:45", "2011-03-14 16:30:45", "2011-03-14T16:30"}) {
        SCOPED_TRACE(from);
        state->invocations.clear();
        EXPECT_EQ(run({"pending", from}).code, kExitOk);
        ASSERT_EQ(state->invocations.size(), 1u);
        const std::string sent = state->invocations[0].utf8Arguments()[2];
        // The last form has no seconds, so the comparison stops after the minutes: 2011 03 14 16
        // 30.
        EXPECT_EQ(sent.substr(0, 12), "201103141630");
    }
}

// ------------------------------------------------------------ encode and decode

TEST_F(CliTest, DecodeThatFailsLateWritesNothingFromFileOrStandardInput) {
    // Over 1 MiB of output before the character that fails, so that what was
    // decoded is held in a temporary file.
    std::string bytes(1800000, '\0');
    // 7 and 251 share no factor, so the pattern runs through every value from 0 to 250 before it
    // repeats. Zero bytes and line ends are among them, which would expose any handling of the
    // data as text.
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k * 7 % 251);
    const std::string good = run({"encode", "--raw"}, bytes).out;
    // 1,800,000 bytes make 600,000 groups of three and so at least 2,400,000 characters, without
    // padding.
    ASSERT_GT(good.size(), 2000000u);
    struct Case {
        std::string input;
        int number;  // 0: decodes
    };
    // The characters after é complete its group of four, so that it is really looked up. The
    // literal is split before AAA because A is a hexadecimal digit and would otherwise be read as
    // part of the \xa9 escape.
    const Case cases[] = {
        {good, 0}, {good.substr(0, good.size() - 1) + "\xc3\xa9" "AAA", 9}, {"YWJj\xc3\xa9YWJj", 9}, {"==\r\n==", 5},
        {"\xc3\xa9", 0},  // a single leftover character is never looked up
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 12) + "... " + std::to_string(c.input.size()));
        const std::string file = tempFile("decode-in", c.input);
        for (bool fromFile : {false, true}) {
            const Result r = fromFile ? run({"decode", "--raw", file}) : run({"decode", "--raw"}, c.input);
            if (c.number == 0) {
                EXPECT_EQ(r.code, kExitOk) << r.err;
                if (c.input == good) {
                    // Compared inside EXPECT_TRUE so that a mismatch reports the size and not
                    // megabytes of binary data.
                    EXPECT_TRUE(r.out == bytes) << r.out.size();
                }
            } else {
                EXPECT_EQ(r.code, kExitFailure);
                EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes written";
                // rfind with position 0 tests for a prefix: the error must be the very first thing
                // written.
                EXPECT_EQ(r.err.rfind("tarvikws: error " + std::to_string(c.number) + " (", 0), 0u) << r.err;
            }
        }
    }
    // The JSON form is whole or not at all too.
    const Result j = run({"--json", "decode"}, "YWJj\xc3\xa9YWJj");
    EXPECT_EQ(j.out.rfind("{\"error\":{\"number\":9,", 0), 0u) << j.out;
    // The input decodes to a quoted A and a backslash, "A"\, so both characters that JSON has to
    // escape are covered.
    EXPECT_EQ(run({"--json", "decode"}, "IkEiXA==").out, "{\"text\":\"\\\"A\\\"\\\\\"}\n");
}

// ------------------------------------------------------------ completion

TEST_F(CliTest, CompletionsNameEveryCommandAndOption) {
    // Every shell's script is searched for the same sample of command and option names.
    for (const char* shell : {"bash", "zsh", "fish"}) {
        SCOPED_TRACE(shell);
        const Result r = run({"completion", shell});
        ASSERT_EQ(r.code, kExitOk) << r.err;
        // fish names options without their dashes ("-l profile").
        for (const char* word : {"login", "fetch", "describe", "completion", "profile", "trace-bodies", "since"})
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
}

}  // namespace
}  // namespace tarvik::cli
