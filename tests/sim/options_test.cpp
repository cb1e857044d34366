/*
 * Hands argument lists to the command-line parser and checks the options that come back, or the
 * std::invalid_argument that a bad list raises. Each call returns a result of its own, so no test
 * depends on another. The last test asks separately which host names count as loopback.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "sim/program.hpp"

using namespace tarvik::sim;

namespace {

TEST(SimProgramOptions, ParsesWhatBothProgramsTake) {
    // --allow-host may be repeated and may hold a comma list: "a.test, ::2" and then "[fd00::1]"
    // give three entries in order, with the space dropped and the brackets kept. --listen does
    // drop them, so "[::1]:8080" gives host "::1".
    ProgramArguments a = parseProgramArguments({"--listen", "[::1]:8080", "--config", "c.conf", "--state", "s.db",
                                                "--compress", "gzip", "--no-control", "--print-config",
                                                "--allow-host", "a.test, ::2", "--allow-host", "[fd00::1]"});
    EXPECT_EQ(a.options.host, "::1");
    EXPECT_EQ(a.options.port, 8080);
    EXPECT_EQ(a.options.configPath, "c.conf");
    EXPECT_EQ(a.options.statePath, "s.db");
    EXPECT_EQ(a.options.gzip, std::optional<bool>(true));
    EXPECT_TRUE(a.options.noControl);
    EXPECT_TRUE(a.options.printConfig);
    EXPECT_EQ(a.options.allowedHosts, (std::vector<std::string>{"a.test", "::2", "[fd00::1]"}));
    EXPECT_FALSE(parseProgramArguments({}).options.gzip.has_value());
    EXPECT_TRUE(parseProgramArguments({"-V"}).version);
    EXPECT_TRUE(parseProgramArguments({"--help"}).help);
    // Each list breaks one rule, such as an IPv6 address without brackets, a port above 65535 or
    // left empty, or an allowed name with a port, a scheme or a trailing comma.
    for (std::vector<std::string> bad :
         {std::vector<std::string>{"--listen"}, {"--listen", "::1:80"}, {"--listen", "h:99999"}, {"--listen", "h:"},
          {"--compress", "br"}, {"--state", ""}, {"--nope"}, {"extra"}, {"--allow-host", "a.test:80"},
          {"--allow-host", "a.test,"}, {"--allow-host", "http://a.test"}})
        EXPECT_THROW(parseProgramArguments(bad), std::invalid_argument) << bad.back();
}

TEST(SimProgramOptions, RecordGoesWithUpstreamAndReplayAlone) {
    ProgramOptions r = parseProgramArguments({"--record", "r.jsonl", "--upstream", "https://u:p@platform.test/rpcrouter",
                                              "--upstream-timeout", "90"})
                           .options;
    EXPECT_EQ(r.recordPath, "r.jsonl");
    EXPECT_EQ(r.upstreamUrl, "https://u:p@platform.test/rpcrouter");
    EXPECT_EQ(r.upstreamTimeoutSeconds, 90);
    EXPECT_EQ(parseProgramArguments({"--replay", "r.jsonl"}).options.replayPath, "r.jsonl");
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--record", "r.jsonl"}, "--record needs --upstream"},
        {{"--upstream", "http://h/x"}, "--upstream goes with --record"},
        {{"--replay", "r", "--record", "s", "--upstream", "http://h/x"}, "cannot go together"},
        {{"--record", "r", "--upstream", "ftp://u:secret-pw@h/x"}, "http:// or https://"},
        {{"--record", "r", "--upstream", "http://h/x", "--upstream-timeout", "0"}, "1 to 3600"},
        {{"--record", "r", "--upstream", "http://h/x", "--upstream-timeout", "5s"}, "1 to 3600"},
        {{"--record", ""}, "names a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        try {
            parseProgramArguments(c.args);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            // Only the ftp case carries this password; it checks that the message about a bad URL
            // does not quote the URL's credentials.
            EXPECT_EQ(std::string(e.what()).find("secret-pw"), std::string::npos) << e.what();
        }
    }
}

TEST(SimProgramOptions, WarnsBeyondLoopbackOnly) {
    for (const char* host : {"127.0.0.1", "127.0.0.2", "::1", "localhost"}) EXPECT_TRUE(isLoopbackHost(host)) << host;
    for (const char* host : {"0.0.0.0", "::", "192.168.1.5", "example.org", "1270.0.0.1"})
        EXPECT_FALSE(isLoopbackHost(host)) << host;
}

}  // namespace
