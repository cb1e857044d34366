/*
 * Drives the platform directly, without HTTP: an operation name and text arguments go into call(),
 * and a two-digit code, "|" and the content come back, with 00 for success. A test logs in, cuts
 * the token out of the reply and passes it to later calls. The fixture's clock is a plain
 * variable, so expiry and date filters are tested by adding seconds to it. Tests of limits and
 * threads build a platform of their own.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "sim/platform.hpp"

using namespace tarvik::sim;

namespace {

// In the sample configuration ana acts for A, bruno for B, and carmen for both A and C11223344.
constexpr const char* A = "A12345674";
constexpr const char* B = "B87654321";

// A platform on the sample config with a clock the test moves.
struct PlatformFixture : testing::Test {
    std::time_t clock = 1767225600;  // 2026-01-01T00:00:00Z
    // The lambda reads clock anew each time it runs, so a test's change takes effect at once.
    // clock is declared above p so that it is initialised first.
    Platform p{sampleConfig(), [this] { return clock; }};

    // Returns what follows "00|". A refused login fails the test but does not stop it, so the
    // caller goes on with the error text as its token.
    std::string login(const char* user, const char* pass, const char* esnif) {
        std::string r = p.call("Authenticate", {user, pass, esnif});
        EXPECT_EQ(r.substr(0, 3), "00|") << r;
        return r.substr(3);
    }
    // from goes in twice, as the company the token is checked for and as the sender.
    // SendRejectsWhatWouldBreakTheList makes the two differ and gets 24.
    std::string send(const std::string& token, const std::string& from, const std::string& to,
                     const std::string& type = "IFTSTA", const std::string& body = "SG9sYQ==") {
        return p.call("SendMessage", {token, from, type, from, to, "EDI", body, ""});
    }
    std::string pending(const std::string& token, const std::string& esnif, const std::string& from) {
        return p.call("GetPendingMessages", {token, esnif, from});
    }
};

struct LoginCase {
    const char *user, *pass, *esnif, *reply;
};

// An unknown user gets the same reply as a wrong password, so the answer does not tell which names
// exist. User names are case-sensitive: "Ana" is refused with ana's password.
TEST_F(PlatformFixture, LoginChecksPasswordAndCompany) {
    const LoginCase cases[] = {
        {"ana", "ana-sim-2", A, "10|Invalid user or password"},
        {"ana", "", A, "10|Invalid user or password"},
        {"Ana", "ana-sim-1", A, "10|Invalid user or password"},
        {"zoe", "ana-sim-1", A, "10|Invalid user or password"},
        {"ana", "ana-sim-1", B, "13|User may not act for this company"},
        {"ana", "ana-sim-1", "", "13|User may not act for this company"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(p.call("Authenticate", {c.user, c.pass, c.esnif}), c.reply) << c.user << "/" << c.esnif;
    std::string t1 = login("carmen", "carmen-sim-3", A);
    std::string t2 = login("carmen", "carmen-sim-3", "C11223344");
    EXPECT_EQ(t1.size(), 48u);
    EXPECT_EQ(t1.find_first_not_of("0123456789abcdef"), std::string::npos) << t1;
    EXPECT_NE(t1, t2);
}

TEST_F(PlatformFixture, TokenIsBoundToItsCompanyAndExpires) {
    std::string t = login("carmen", "carmen-sim-3", A);
    EXPECT_EQ(p.call("GetEscala", {t, A, "ESVLC26001"}).substr(0, 3), "00|");
    EXPECT_EQ(p.call("GetEscala", {t, "C11223344", "ESVLC26001"}), "12|Token not issued for this company");
    EXPECT_EQ(p.call("GetEscala", {"", A, "ESVLC26001"}), "11|Invalid or expired token");
    // Sample tokens live 3600 seconds: the session still works at 3599 and has ended at 3600. The
    // call at 3599 does not extend it.
    clock += 3599;
    EXPECT_EQ(p.call("GetEscala", {t, A, "ESVLC26001"}).substr(0, 3), "00|");
    clock += 1;
    EXPECT_EQ(p.call("GetEscala", {t, A, "ESVLC26001"}), "11|Invalid or expired token");
}

// A call gives the user of its token's session as userOfToken() does after
// it: none for a token nobody holds or one that has just expired.
TEST_F(PlatformFixture, ACallNamesTheUserOfItsSession) {
    const std::string t = login("carmen", "carmen-sim-3", A);
    struct Case {
        const char* what;
        std::string token, esnif;
        int later;  // seconds the clock moves first
        const char* user;
    } cases[] = {
        {"a live session", t, A, 0, "carmen"},
        {"another company", t, "C11223344", 0, "carmen"},
        {"a token nobody holds", "nobody", A, 0, ""},
        {"an expired session", t, A, 3600, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The clock is not moved back, so the expired session has to come last: a case after it
        // would find t already ended.
        clock += c.later;
        // The starting text shows whether call() wrote to user. It is emptied where a name is
        // expected; where none is, the old text must survive, so a caller that reuses a string has
        // to clear it first.
        std::string user = "left from before";
        if (*c.user) user.clear();
        p.call("GetEscala", {c.token, c.esnif, "ESVLC26001"}, &user);
        EXPECT_EQ(user, *c.user ? c.user : "left from before");
        EXPECT_EQ(p.userOfToken(c.token), c.user);
    }
    std::string user = "left alone";
    p.call("Authenticate", {"ana", "ana-sim-1", A}, &user);
    EXPECT_EQ(user, "left alone");
}

TEST_F(PlatformFixture, QueueListsFetchesAndFilters) {
    std::string ta = login("ana", "ana-sim-1", A), tb = login("bruno", "bruno-sim-2", B);
    std::string t0 = dateText(clock);
    EXPECT_EQ(send(ta, A, B, "IFTSTA"), "00|1001");
    clock += 60;
    std::string t1 = dateText(clock);
    EXPECT_EQ(send(ta, A, B, "COPARN", ""), "00|1002");
    EXPECT_EQ(send(tb, B, A), "00|1003");  // one numbering for the platform

    clock += 5;
    std::string now = dateText(clock);
    // An entry reads number_1.type.format.sender, and the last item is the time of the answer. The
    // start date is inclusive: t1 is the second message's own time and still lists it, while a
    // date past now leaves only the time.
    EXPECT_EQ(pending(tb, B, t0), "00|1001_1.IFTSTA.EDI." + std::string(A) + ",1002_1.COPARN.EDI." + A + "," + now);
    EXPECT_EQ(pending(tb, B, t1), "00|1002_1.COPARN.EDI." + std::string(A) + "," + now);
    EXPECT_EQ(pending(tb, B, dateText(clock + 1)), "00|" + now);

    EXPECT_EQ(p.call("GetMessage", {tb, B, "1001_1"}), "00|SG9sYQ==");
    // Fetching 1001 takes it off the pending list, but it can be fetched again and stays in
    // queue() with fetched set.
    EXPECT_EQ(pending(tb, B, t0), "00|1002_1.COPARN.EDI." + std::string(A) + "," + now);
    EXPECT_EQ(p.call("GetMessage", {tb, B, "1001_1"}), "00|SG9sYQ==");  // again
    EXPECT_EQ(p.call("GetMessage", {tb, B, "1002_1"}), "00|");
    // Another company's message, and ids that name no message.
    for (const char* id : {"1003_1", "1001", "1001_2", "_1", "x_1", "-1_1", "99999999999999999999_1"})
        EXPECT_EQ(p.call("GetMessage", {tb, B, id}), "20|Unknown message") << id;
    // B was told that 1003_1 is unknown, just as for an id that names no message, while its real
    // recipient gets the body.
    EXPECT_EQ(p.call("GetMessage", {ta, A, "1003_1"}), "00|SG9sYQ==");
    ASSERT_EQ(p.queue(B).size(), 2u);
    EXPECT_TRUE(p.queue(B)[0].fetched);
}

TEST_F(PlatformFixture, SendRejectsWhatWouldBreakTheList) {
    std::string ta = login("ana", "ana-sim-1", A);
    // Type and format sit between "." in an entry, entries between ",": any
    // of these (or a line break) would make the entry mean something else.
    for (const char* bad : {"IF,TSTA", "IF.TSTA", ".", "IF\nTSTA", "IF\r\nTSTA", "IFTSTA\r"}) {
        EXPECT_EQ(send(ta, A, B, bad), "23|Message type or format may not hold \",\", \".\" or a line break")
            << bad;
        EXPECT_EQ(p.call("SendMessage", {ta, A, "T", A, B, std::string("E") + bad, "", ""}).substr(0, 3), "23|")
            << bad;
    }
    EXPECT_EQ(send(ta, A, B, "IF-TSTA_2 x;y").substr(0, 3), "00|");
    EXPECT_EQ(p.call("SendMessage", {ta, A, "T", B, B, "EDI", "", ""}).substr(0, 3), "24|");
    EXPECT_EQ(send(ta, A, "Z1"), "22|Unknown recipient");
    // These break the padded form: a length not divisible by four, "=" before the end, more than
    // two "=", or a space, line break or other foreign character.
    for (const char* body : {"SGVsbG8", "SGVsbG8=\n", "SG=sbG8=", "S===", "SGVs bG8=", "SGVsbG8h*==="})
        EXPECT_EQ(send(ta, A, B, "T", body), "21|Message body is not Base64") << body;
    for (const char* body : {"", "SGVsbG8=", "SGVsbA==", "+/+/"})
        EXPECT_EQ(send(ta, A, B, "T", body).substr(0, 3), "00|") << body;
    EXPECT_TRUE(p.queue(A).empty());
    // The one accepted type and the four valid bodies make five, so nothing that was refused has
    // been stored.
    EXPECT_EQ(p.queue(B).size(), 5u);
}

TEST(Platform, QueueHasABound) {
    Config c = sampleConfig();
    c.maxMessagesPerCompany = 2;
    Platform p(c);
    std::string t = p.call("Authenticate", {"ana", "ana-sim-1", A}).substr(3);
    EXPECT_EQ(p.call("SendMessage", {t, A, "T", A, B, "F", "", ""}).substr(0, 3), "00|");
    EXPECT_EQ(p.call("SendMessage", {t, A, "T", A, B, "F", "", ""}).substr(0, 3), "00|");
    EXPECT_EQ(p.call("SendMessage", {t, A, "T", A, B, "F", "", ""}).substr(0, 3), "25|");
}

TEST(Platform, ALoginFloodEndsOnlyTheFloodersOwnOldestSessions) {
    // Tokens that never expire, and ones whose end comes later with each
    // login: either way the sessions that end are the flooder's oldest.
    for (int lifetime : {100000000, 0}) {
        SCOPED_TRACE(lifetime);
        Config c = sampleConfig();
        // With 0 a token does not expire: bruno's still works below, some 12000 seconds after its
        // login.
        c.tokenLifetimeSeconds = lifetime;
        ASSERT_EQ(c.maxSessionsPerUser, 1000u);
        std::time_t now = 1767225600;
        Platform p(c, [&] { return now; });
        auto login = [&](const char* user, const char* pass, const char* esnif) {
            // One second per login gives each session a time of its own, so it is clear which is
            // the oldest.
            ++now;
            return p.call("Authenticate", {user, pass, esnif}).substr(3);
        };
        auto works = [&](const std::string& token, const char* esnif) {
            return p.call("GetEscala", {token, esnif, "ESVLC26001"}).rfind("00|", 0) == 0;
        };
        const std::string bruno = login("bruno", "bruno-sim-2", B);
        const std::string carmen = login("carmen", "carmen-sim-3", "C11223344");
        std::vector<std::string> ana;
        for (int i = 0; i < 12000; ++i) ana.push_back(login("ana", "ana-sim-1", A));
        EXPECT_TRUE(works(bruno, B));
        EXPECT_TRUE(works(carmen, "C11223344"));
        // Of 12000 logins the newest 1000 remain, from index 12000 - 1000 = 11000 on; 10999 and
        // 11000 are the two sides of that edge.
        for (std::size_t i : {0, 1, 10998, 10999}) EXPECT_FALSE(works(ana[i], A)) << i;
        for (std::size_t i : {11000, 11001, 11999}) EXPECT_TRUE(works(ana[i], A)) << i;
        // carmen's own flood, over two companies, ends carmen's oldest first.
        const std::string second = login("carmen", "carmen-sim-3", A);
        // carmen's first session, second and these 998 make exactly 1000, the limit, so the first
        // still works. One more login ends it although it is for another company, so the count
        // goes by user.
        for (int i = 0; i < 998; ++i) login("carmen", "carmen-sim-3", A);
        EXPECT_TRUE(works(carmen, "C11223344"));
        login("carmen", "carmen-sim-3", A);
        EXPECT_FALSE(works(carmen, "C11223344"));
        EXPECT_TRUE(works(second, A));
        EXPECT_TRUE(works(bruno, B));
    }
}

TEST_F(PlatformFixture, PendingRejectsMalformedDates) {
    std::string tb = login("bruno", "bruno-sim-2", B);
    // The texts fail on points such as a length other than 14, month 13, hour 24, minute 60, 29
    // February in 2025, or a letter. Year 0099 is refused while 0100 below is taken.
    for (const char* d : {"", "2026010100000", "202601010000000", "2026-01-01 00:", "20261301000000",
                          "20260230000000", "20250229000000", "20260101240000", "20260101006000",
                          "00990101000000", "2026010100000a"})
        EXPECT_EQ(pending(tb, B, d), "30|Invalid date text, expected yyyymmddhhmmss") << d;
    for (const char* d : {"20240229235959", "01000101000000", "99991231235959"})
        EXPECT_EQ(pending(tb, B, d).substr(0, 3), "00|") << d;
}

TEST_F(PlatformFixture, DocumentsAndGenericFunctions) {
    std::string t = login("ana", "ana-sim-1", A);
    auto call = [&](const char* op, std::vector<std::string> rest) {
        rest.insert(rest.begin(), {t, A});
        return p.call(op, rest);
    };
    EXPECT_EQ(call("GetEntregueseAdmitase", {"E", A, "2026000123", "MSKU1234565"}).substr(0, 26),
              "00|ENTREGUESE 2026000123\nC");
    // An empty last argument leaves that check out, while one that does not match, such as OTHER,
    // gives 40 as if there were no document.
    EXPECT_EQ(call("GetEntregueseAdmitase", {"E", A, "2026000123", ""}).substr(0, 3), "00|");
    EXPECT_EQ(call("GetEntregueseAdmitase", {"E", A, "2026000123", "OTHER"}), "40|Document not found");
    EXPECT_EQ(call("GetEntregueseAdmitase", {"A", A, "2026000123", ""}), "40|Document not found");
    // ESVLC26002 is a port call that GetEscala finds on the next line, yet asking for its import
    // manifest gives 42.
    EXPECT_EQ(call("GetImportManifest", {"ESVLC26002"}), "42|Unknown port call");
    EXPECT_EQ(call("GetEscala", {"ESVLC26002"}).substr(0, 21), "00|ESCALA ESVLC26002\n");
    EXPECT_EQ(call("GenericWS", {"ECHO", "p=1\n2", "f", "r"}), "00|p=1\n2");
    EXPECT_EQ(call("GenericWS", {"HORA", "", "", ""}), "00|" + dateText(clock));
    EXPECT_EQ(call("GenericWS", {"LISTAESCALAS", "", "", ""}),
              "00|ESVLC26001;ESCALA ESVLC26001\nESVLC26002;ESCALA ESVLC26002");
    EXPECT_EQ(call("GenericWS", {"echo", "", "", ""}), "41|Unknown function");
}

TEST(Platform, ConcurrentSendsGetDistinctNumbers) {
    Platform p(sampleConfig());
    std::string t = p.call("Authenticate", {"ana", "ana-sim-1", A}).substr(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 50; ++j) p.call("SendMessage", {t, A, "T", A, B, "F", "", ""});
        });
    for (auto& th : threads) th.join();
    std::set<int64_t> numbers;
    for (const auto& m : p.queue(B)) numbers.insert(m.number);
    // Four threads of 50 sends make 200 messages. 200 distinct numbers from 1001 to 1200 leave no
    // gap, so no send was lost and no number was given twice.
    EXPECT_EQ(numbers.size(), 200u);
    EXPECT_EQ(*numbers.begin(), 1001);
    EXPECT_EQ(*numbers.rbegin(), 1200);
}

// These raise an exception instead of returning a code: an unknown operation, one argument too few
// and one too many. The token "t" belongs to no session either, yet the argument count decides
// first.
TEST(Platform, MalformedCallsThrow) {
    Platform p(sampleConfig());
    EXPECT_THROW(p.call("Logout", {}), std::invalid_argument);
    EXPECT_THROW(p.call("Authenticate", {"ana", "ana-sim-1"}), std::invalid_argument);
    EXPECT_THROW(p.call("GetEscala", {"t", "e", "p", "x"}), std::invalid_argument);
}

TEST(Platform, DateTextIsLocalAndFourteenDigits) {
    std::time_t t = 1767225600;
    std::tm tm{};
    // The expected text uses the time zone of the machine that runs the test, so the check does
    // not depend on a particular zone.
    localtime_r(&t, &tm);
    char want[32];
    std::strftime(want, sizeof want, "%Y%m%d%H%M%S", &tm);
    EXPECT_EQ(dateText(t), want);
    EXPECT_TRUE(isDateText(dateText(t)));
}

}  // namespace
