#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>

#include "sim/simulator.hpp"

using namespace tarvik::sim;

namespace {

// The password digests: the standard's examples, and lengths around the
// block's end, where the padding takes a second block.
TEST(SimConfig, PasswordDigestsAreSha256) {
    // Padding adds one marker byte and an 8-byte length to the text. With 55 bytes that makes
    // exactly 64, one block; from 56 on it no longer fits and a second block is needed. The
    // million bytes run the digest over many blocks.
    const std::map<std::string, std::string> known = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [text, digest] : known) EXPECT_EQ(sha256Hex(text), digest) << text.size() << " bytes";
}

TEST(SimConfig, SampleHasCompaniesUsersAndDocuments) {
    Config c = sampleConfig();
    // Large messages fit; compression is asked for, not assumed.
    EXPECT_EQ(c.maxRequestBytes, 64u << 20);
    EXPECT_FALSE(c.gzip);
    // Asserted, not just expected, because the lines below index into both lists.
    ASSERT_EQ(c.companies.size(), 3u);
    ASSERT_EQ(c.users.size(), 3u);
    EXPECT_EQ(c.users[2].name, "carmen");
    EXPECT_EQ(c.users[2].esnifs, (std::vector<std::string>{"A12345674", "C11223344"}));
    // Only the digest of a password is kept.
    EXPECT_EQ(c.users[0].passwordSha256, sha256Hex("ana-sim-1"));
    EXPECT_EQ(c.deliveryOrders.size(), 2u);
    ASSERT_TRUE(c.portCalls.count("ESVLC26001"));
    EXPECT_NE(c.portCalls["ESVLC26001"].find('\n'), std::string::npos);
    // The letter is compared byte by byte, so this source and the sample must be in the same
    // encoding.
    EXPECT_NE(c.companies[0].name.find("Ñ"), std::string::npos);
}

TEST(SimConfig, ParsesSettingsSectionsAndHereDocuments) {
    Config c = parseConfig(R"(# settings
token-lifetime = 0
first-message = 500
max-messages = 3
max-sessions-per-user = 4
allow-host = sim.test, [fd00::1], 192.0.2.1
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
    EXPECT_EQ(c.maxSessionsPerUser, 4u);
    EXPECT_EQ(c.allowedHosts, (std::vector<std::string>{"sim.test", "[fd00::1]", "192.0.2.1"}));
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

// One rejected text. `what` also becomes the name of the test case, so it has to differ from the
// others even after the characters that are not letters or digits are replaced.
struct BadConfig {
    const char* what;
    const char* text;
    const char* message;  // a fragment of the error, with the line
};

// GoogleTest finds this by argument lookup and prints the description in place of the structure's
// raw bytes.
void PrintTo(const BadConfig& b, std::ostream* os) { *os << b.what; }

class SimConfigRejects : public testing::TestWithParam<BadConfig> {};

TEST_P(SimConfigRejects, NamesTheLine) {
    const BadConfig& b = GetParam();
    try {
        parseConfig(b.text, "f.conf");
        // Reached only when the bad text was accepted. An exception of another type is not caught
        // here, and GoogleTest reports it as a failure.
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
        BadConfig{"user of unknown company", "[company A]\n[user u]\npassword = p\ncompanies = B\n\n[company C]\n",
                  "f.conf:4: user u names unknown company B"},
        BadConfig{"user of no company", "[company A]\n[user u]\npassword = p\n", "may act for no company"},
        BadConfig{"duplicate company", "[company A]\n[company A]\n", "f.conf:2: company A appears twice"},
        BadConfig{"duplicate user", "[company A]\n[user u]\npassword = p\ncompanies = A\n[user u]\n",
                  "f.conf:5: user u appears twice"},
        BadConfig{"document without text", "[port-call P]\n\n", "f.conf:1: [port-call] needs a text"},
        BadConfig{"unterminated here-document", "[port-call P]\ntext <<END\nabc\n", "f.conf:2: end marker END not found"},
        BadConfig{"control character in a here-document", "[port-call P]\ntext <<END\nabc\nx\x02\nEND\n",
                  "f.conf:2: control characters"},
        BadConfig{"bad digest", "[company A]\n[user u]\npassword-sha256 = abc\n", "64 hexadecimal digits"},
        BadConfig{"unknown compression", "compress = br\n", "f.conf:1: expected gzip or off"},
        BadConfig{"no read deadline", "read-deadline = 0\n", "f.conf:1: number out of range"},
        BadConfig{"no sessions", "max-sessions-per-user = 0\n", "f.conf:1: number out of range"},
        BadConfig{"a host with a port", "allow-host = a.test, sim.test:8080\n",
                  "f.conf:1: not a host name or address: sim.test:8080"},
        BadConfig{"a host with a path", "allow-host = sim.test/x\n", "f.conf:1: not a host name or address"},
        BadConfig{"negative number", "first-message = -1\n", "f.conf:1: expected a whole number"},
        BadConfig{"control character", "[port-call P]\ntext = a\x01z\n", "f.conf:2: control characters"},
        BadConfig{"basic user without password", "basic-auth-user = gw\n[company A]\n",
                  "f.conf:1: basic-auth-user needs basic-auth-password"},
        BadConfig{"comment without a blank before it", "token-lifetime = 5#s\n", "f.conf:1: expected a whole number"}),
    [](const testing::TestParamInfo<BadConfig>& info) {
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(SimConfig, CommentsMayEndALine) {
    // A hash sign starts a comment only at the beginning of a line or after a blank or tab.
    // "Equis#1" and "pa#ss" therefore keep theirs, and "# marker" does not become part of the end
    // marker END.
    Config c = parseConfig("token-lifetime = 60   # a minute\n"
                           "[company X1]  # the only one\n"
                           "name = Equis#1 # the hash sign in the name stays\n"
                           "[user u]\n"
                           "password = pa#ss\t# kept up to the blank\n"
                           "companies = X1 # and no other\n"
                           "[generic G] # a here-document keeps its lines as they are\n"
                           "text <<END # marker\n"
                           "# not a comment\n"
                           "a # b\n"
                           "END\n");
    EXPECT_EQ(c.tokenLifetimeSeconds, 60);
    ASSERT_EQ(c.companies.size(), 1u);
    EXPECT_EQ(c.companies[0].name, "Equis#1");
    EXPECT_EQ(c.users[0].passwordSha256, sha256Hex("pa#ss"));
    EXPECT_EQ(c.users[0].esnifs, (std::vector<std::string>{"X1"}));
    EXPECT_EQ(c.genericTexts["G"], "# not a comment\na # b");
}

TEST(SimConfig, SectionsLeftOutAreTheSamples) {
    const Config sample = sampleConfig();
    // Settings only: everything else is the sample's.
    Config c = parseConfig("first-message = 5\n");
    EXPECT_EQ(c.firstMessageNumber, 5);
    EXPECT_EQ(c.companies.size(), sample.companies.size());
    EXPECT_EQ(c.users.size(), sample.users.size());
    EXPECT_EQ(c.portCalls, sample.portCalls);
    EXPECT_EQ(c.deliveryOrders.size(), sample.deliveryOrders.size());
    // Own companies: the sample's users keep those of their companies that
    // are left, and a user with none left goes.
    c = parseConfig("[company A12345674]\n[company Z9]\n");
    // The sample has three companies; exactly the two given here must be left, so the lists are
    // not merged.
    ASSERT_EQ(c.companies.size(), 2u);
    ASSERT_EQ(c.users.size(), 2u);
    EXPECT_EQ(c.users[0].name, "ana");
    EXPECT_EQ(c.users[1].name, "carmen");
    // In the sample carmen also acts for C11223344, which is gone here. The user between ana and
    // carmen had no company left and was dropped.
    EXPECT_EQ(c.users[1].esnifs, (std::vector<std::string>{"A12345674"}));
    EXPECT_EQ(c.genericTexts, sample.genericTexts);
    // Own documents replace all of the sample's documents.
    c = parseConfig("[port-call P1]\ntext = only this\n");
    // A single document section of one kind clears the sample's documents of the other kinds too,
    // while the users, checked last, stay.
    EXPECT_EQ(c.portCalls, (std::map<std::string, std::string>{{"P1", "only this"}}));
    EXPECT_TRUE(c.deliveryOrders.empty());
    EXPECT_TRUE(c.genericTexts.empty());
    EXPECT_EQ(c.users.size(), sample.users.size());
}

TEST(SimConfig, TheReadmeExampleLoadsAsWritten) {
    std::ifstream in(TARVIK_SOURCE_DIR "/sim/README.md");
    ASSERT_TRUE(in);
    std::string line, example;
    bool inSection = false, inBlock = false;
    while (std::getline(in, line)) {
        // Each second-level heading switches the flag on or off, so a code block under another
        // heading is not picked up. A "###" heading does not match and leaves the flag alone.
        if (line.rfind("## ", 0) == 0) inSection = line == "## Config file";
        else if (inSection && line.rfind("```", 0) == 0) {
            // The second fence closes the block and ends the reading; later blocks of the section
            // are not tried.
            if (inBlock) break;
            inBlock = true;
        } else if (inBlock) {
            example += line + "\n";
        }
    }
    // Without this check an empty example would pass, since parseConfig fills left-out sections
    // from the sample.
    ASSERT_NE(example.find("[company"), std::string::npos) << "no example found";
    Config c;
    ASSERT_NO_THROW(c = parseConfig(example, "README example"));
    EXPECT_FALSE(c.companies.empty());
    EXPECT_FALSE(c.users.empty());
}

TEST(SimConfig, LoadsAFileAndNamesAMissingOne) {
    std::string path = testing::TempDir() + "sim_config_test.conf";
    {
        // The inner block closes the stream, so the text is on disk before loadConfig opens the
        // file.
        std::ofstream out(path);
        out << "state = queues.db\r\n[company A]\r\nname = Ayy\r\n";
    }
    Config c = loadConfig(path);
    // A relative state path is taken from the directory of the config file, not from the one the
    // test runs in.
    EXPECT_EQ(c.statePath, testing::TempDir() + "queues.db");  // beside the config
    ASSERT_EQ(c.companies.size(), 1u);
    EXPECT_EQ(c.companies[0].name, "Ayy");  // CR of CRLF files dropped
    // Removing the file both cleans up and sets the stage for the next line, where the same path
    // must now fail.
    std::remove(path.c_str());
    EXPECT_THROW(loadConfig(path), std::runtime_error);
}

}  // namespace
