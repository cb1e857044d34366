#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "sim/simulator.hpp"

using namespace tarvik::sim;

namespace {

TEST(SimConfig, SampleHasCompaniesUsersAndDocuments) {
    Config c = sampleConfig();
    // Large messages fit; compression is asked for, not assumed.
    EXPECT_EQ(c.maxRequestBytes, 64u << 20);
    EXPECT_FALSE(c.gzip);
    ASSERT_EQ(c.companies.size(), 3u);
    ASSERT_EQ(c.users.size(), 3u);
    EXPECT_EQ(c.users[2].name, "carmen");
    EXPECT_EQ(c.users[2].esnifs, (std::vector<std::string>{"A12345674", "C11223344"}));
    // Only the digest of a password is kept.
    EXPECT_EQ(c.users[0].passwordSha256, sha256Hex("ana-sim-1"));
    EXPECT_EQ(c.deliveryOrders.size(), 2u);
    ASSERT_TRUE(c.portCalls.count("ESVLC26001"));
    EXPECT_NE(c.portCalls["ESVLC26001"].find('\n'), std::string::npos);
    EXPECT_NE(c.companies[0].name.find("Ñ"), std::string::npos);
}

TEST(SimConfig, ParsesSettingsSectionsAndHereDocuments) {
    Config c = parseConfig(R"(# settings
token-lifetime = 0
first-message = 500
max-messages = 3
max-request-bytes = 2048
read-deadline = 9
compress = gzip
control = off
keep-alive = off
basic-auth-user = gw
basic-auth-password-sha256 = 2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824

[company X1]
name = Equis
[company Y2]

[user u]
password-sha256 = 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824
companies = X1 , Y2

[delivery-order]
tipo-doc = E
nif = N
number = 7
text <<EOT
  line one
line = two <<not a marker
EOT

[generic F]
text = single line
)");
    EXPECT_EQ(c.tokenLifetimeSeconds, 0);
    EXPECT_EQ(c.firstMessageNumber, 500);
    EXPECT_EQ(c.maxMessagesPerCompany, 3u);
    EXPECT_EQ(c.maxRequestBytes, 2048u);
    EXPECT_EQ(c.readDeadlineSeconds, 9);
    EXPECT_TRUE(c.gzip);
    EXPECT_FALSE(c.controlEndpoint);
    EXPECT_FALSE(c.keepAlive);
    EXPECT_EQ(c.basicAuthUser, "gw");
    EXPECT_EQ(c.basicAuthPasswordSha256, sha256Hex("hello"));
    ASSERT_EQ(c.companies.size(), 2u);
    EXPECT_EQ(c.companies[1].esnif, "Y2");
    EXPECT_EQ(c.users[0].passwordSha256, sha256Hex("hello"));
    EXPECT_EQ(c.users[0].esnifs, (std::vector<std::string>{"X1", "Y2"}));
    ASSERT_EQ(c.deliveryOrders.size(), 1u);
    EXPECT_EQ(c.deliveryOrders[0].text, "  line one\nline = two <<not a marker");
    EXPECT_EQ(c.deliveryOrders[0].reference, "");
    EXPECT_EQ(c.genericTexts["F"], "single line");
}

struct BadConfig {
    const char* what;
    const char* text;
    const char* message;  // a fragment of the error, with the line
};

void PrintTo(const BadConfig& b, std::ostream* os) { *os << b.what; }

class SimConfigRejects : public testing::TestWithParam<BadConfig> {};

TEST_P(SimConfigRejects, NamesTheLine) {
    const BadConfig& b = GetParam();
    try {
        parseConfig(b.text, "f.conf");
        FAIL() << "accepted: " << b.what;
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimConfigRejects,
    testing::Values(
        BadConfig{"unknown setting", "colour = red\n", "f.conf:1: unknown setting colour"},
        BadConfig{"unknown section", "[ship X]\n", "f.conf:1: unknown section"},
        BadConfig{"no equals", "[company A]\nname\n", "f.conf:2: expected key = value"},
        BadConfig{"comma in company", "[company A,B]\n", "f.conf:1: a company identifier"},
        BadConfig{"dot in company", "[company A.B]\n", "f.conf:1:"},
        BadConfig{"user without password", "[company A]\n[user u]\ncompanies = A\n", "f.conf:2: user u has no password"},
        BadConfig{"user of unknown company", "[company A]\n[user u]\npassword = p\ncompanies = B\n", "unknown company B"},
        BadConfig{"user of no company", "[company A]\n[user u]\npassword = p\n", "may act for no company"},
        BadConfig{"duplicate company", "[company A]\n[company A]\n", "company A appears twice"},
        BadConfig{"document without text", "[port-call P]\n\n", "f.conf:1: [port-call] needs a text"},
        BadConfig{"unterminated here-document", "[port-call P]\ntext <<END\nabc\n", "end marker END not found"},
        BadConfig{"bad digest", "[company A]\n[user u]\npassword-sha256 = abc\n", "64 hexadecimal digits"},
        BadConfig{"unknown compression", "compress = br\n", "f.conf:1: expected gzip or off"},
        BadConfig{"no read deadline", "read-deadline = 0\n", "f.conf:1: number out of range"},
        BadConfig{"negative number", "first-message = -1\n", "f.conf:1: expected a whole number"},
        BadConfig{"control character", "[port-call P]\ntext = a\x01z\n", "f.conf:2: control characters"},
        BadConfig{"basic user without password", "basic-auth-user = gw\n", "needs basic-auth-password"}),
    [](const testing::TestParamInfo<BadConfig>& info) {
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(SimConfig, LoadsAFileAndNamesAMissingOne) {
    std::string path = testing::TempDir() + "sim_config_test.conf";
    {
        std::ofstream out(path);
        out << "[company A]\r\nname = Ayy\r\n";
    }
    Config c = loadConfig(path);
    ASSERT_EQ(c.companies.size(), 1u);
    EXPECT_EQ(c.companies[0].name, "Ayy");  // CR of CRLF files dropped
    std::remove(path.c_str());
    EXPECT_THROW(loadConfig(path), std::runtime_error);
}

}  // namespace
