// The retry behaviour against real failures: attempts counted by the
// simulator, pauses by the recording sleeper.
#include <optional>
#include <tuple>

#include "fixture.hpp"
#include "sim/platform.hpp"
#include "soap/errors.hpp"

namespace e2e {
namespace {

using tarvik::sim::Fault;
using tarvik::sim::FaultMode;
using tarvik::soap::Err;
using tarvik::soap::errorNumber;

// The defaults suit the GetEscala table below. Tests aimed at a login pass an empty operation
// instead, and such a fault does hit Authenticate.
Fault fault(FaultMode mode, int count, std::string status = "", std::string operation = "GetEscala") {
    Fault f;
    f.mode = mode;
    f.count = count;
    f.status = std::move(status);
    f.operation = std::move(operation);
    return f;
}

// One row: limit goes to SetReintentos and pause to SetSleepReintentos. The pause is given in
// seconds but recorded in milliseconds, so a pause of 2 appears as 2000 in pauses.
struct RetryCase {
    const char* what;
    std::vector<Fault> faults;
    int16_t limit, pause;
    int calls;
    std::vector<int32_t> pauses;
    std::optional<int32_t> error;  // none: the query succeeds
    const char16_t* source = nullptr;  // for error 1: the reply
};

// Every attempt the engine makes must be one request, whether the attempts
// share a kept-alive connection or each comes on a connection of its own: the
// transport never sends a dropped call again by itself.
tarvik::sim::Config connections(bool keptAlive) {
    tarvik::sim::Config c = tarvik::sim::sampleConfig();
    c.keepAlive = keptAlive;
    return c;
}

class RetryFixture : public SimFixture {
protected:
    // The default means that plain TEST_F tests run with a fresh connection for each call;
    // parameterised fixtures pass the flag on.
    explicit RetryFixture(bool keptAlive = false) : SimFixture(connections(keptAlive)) {}
};

// gtest finds this overload by argument-dependent lookup and prints the row's name in failures
// instead of the bytes of the struct.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.what; }

using RetryParam = std::tuple<RetryCase, bool>;

class Retry : public RetryFixture, public testing::WithParamInterface<RetryParam> {
protected:
    // gtest sets the parameter before it constructs the test object, so GetParam() may be used
    // here. It has to be, since the base constructor starts the simulator with this setting.
    Retry() : RetryFixture(std::get<1>(GetParam())) {}
};

TEST_P(Retry, AttemptsAndPauses) {
    const RetryCase& c = std::get<0>(GetParam());
    auto ana = loggedIn(kAna, kAnaPass, kA);
    ana->SetReintentos(c.limit);
    ana->SetSleepReintentos(c.pause);
    // Faults go in after the login and in row order: a Drop followed by an Http500 hits the first
    // and then the second GetEscala.
    for (const Fault& f : c.faults) sim.injectFault(f);
    // Counting restarts here so that only the query under test is counted.
    sim.resetCalls();
    pauses->ms.clear();

    if (!c.error) {
        // The heading is 18 characters long: 6 for ESCALA, a blank, 10 for the port call and the
        // line break.
        EXPECT_EQ(ana->GetEscala(u"ESVLC26001").substr(0, 18), u"ESCALA ESVLC26001\n");
    } else {
        tarvik::AutomationError e = errorOf([&] { ana->GetEscala(u"ESVLC26001"); });
        EXPECT_EQ(e.number(), *c.error);
        // Error 1 carries the platform's raw reply as both source and description, even when that
        // reply is empty, hence the test on the pointer and not on the text.
        if (c.source) {
            EXPECT_EQ(e.source(), c.source);
            EXPECT_EQ(e.description(), c.source);
        } else if (*c.error != 1) {
            // Transport and server errors must have some text, but its wording is not fixed here.
            EXPECT_FALSE(e.description().empty());
        }
    }
    EXPECT_EQ(sim.callCount("GetEscala"), c.calls);
    EXPECT_EQ(pauses->taken(), c.pauses);
}

const int32_t kReset = errorNumber(Err::ConnectionReset);

// Fifteen rows times two connection modes give 30 tests. Pauses fall only between attempts, so
// three dropped attempts record two. Empty replies are repeated without a pause and end as error
// 1, while a failing status is not repeated at all. A limit of zero or less sends nothing and
// gives error 1 with empty text, and a pause of zero or less records none. The longest row is
// 32767 * 1000 = 32767000 ms, beyond 16 bits but well inside 32.
INSTANTIATE_TEST_SUITE_P(
    Cases, Retry,
    testing::Combine(testing::Values(
        RetryCase{"every_attempt_dropped", {fault(FaultMode::Drop, 3)}, 3, 2, 3, {2000, 2000}, kReset},
        RetryCase{"drop_then_reply", {fault(FaultMode::Drop, 1)}, 3, 2, 2, {2000}, std::nullopt},
        RetryCase{"http500_then_reply", {fault(FaultMode::Http500, 1)}, 3, 2, 2, {2000}, std::nullopt},
        RetryCase{"every_attempt_http500", {fault(FaultMode::Http500, 3)}, 3, 1, 3, {1000, 1000},
                  errorNumber(Err::SoapFault)},
        RetryCase{"drop_then_http500_then_reply", {fault(FaultMode::Drop, 1), fault(FaultMode::Http500, 1)}, 3, 1, 3,
                  {1000, 1000}, std::nullopt},
        RetryCase{"empty_replies_back_to_back", {fault(FaultMode::Empty, 3)}, 3, 2, 3, {}, 1, u""},
        RetryCase{"empty_then_reply", {fault(FaultMode::Empty, 1)}, 3, 2, 2, {}, std::nullopt},
        RetryCase{"failure_status_not_repeated", {fault(FaultMode::Status, 3, "99|Ocupado")}, 3, 2, 1, {}, 1,
                  u"99|Ocupado"},
        RetryCase{"limit_one", {fault(FaultMode::Drop, 1)}, 1, 2, 1, {}, kReset},
        RetryCase{"limit_zero", {}, 0, 2, 0, {}, 1, u""},
        RetryCase{"limit_negative", {}, -1, 2, 0, {}, 1, u""},
        // Pauses are counted in 32 bits: 33 seconds and more pause as asked.
        RetryCase{"pause_33_pauses", {fault(FaultMode::Drop, 2)}, 2, 33, 2, {33000}, kReset},
        RetryCase{"pause_32767", {fault(FaultMode::Drop, 1)}, 2, 32767, 2, {32767000}, std::nullopt},
        RetryCase{"pause_negative_does_not_pause", {fault(FaultMode::Drop, 2)}, 3, -5, 3, {}, std::nullopt},
        RetryCase{"pause_zero", {fault(FaultMode::Drop, 2)}, 3, 0, 3, {}, std::nullopt}),
                     testing::Bool()),
    [](const testing::TestParamInfo<RetryParam>& info) {
        // gtest accepts only letters, digits and underscores in these names and needs them unique,
        // so the suffix tells the two runs of a row apart.
        return std::string(std::get<0>(info.param).what) + (std::get<1>(info.param) ? "_kept_alive" : "_fresh_connections");
    });

class RetryEffects : public RetryFixture {};

class DroppedSend : public RetryFixture, public testing::WithParamInterface<bool> {
protected:
    DroppedSend() : RetryFixture(GetParam()) {}
};

TEST_P(DroppedSend, IsStoredOnceAfterVisibleRetries) {
    auto ana = loggedIn(kAna, kAnaPass, kA);
    ana->SetSleepReintentos(1);
    // The message itself first, on the connection the login used when kept alive.
    EXPECT_GT(ana->SendMessage(kB, u"T", u"first", u"F"), 0);
    // Two drops leave the third attempt to be answered. The attempt limit is not set here, so the
    // test also relies on the default allowing at least three.
    sim.injectFault(fault(FaultMode::Drop, 2, "", "SendMessage"));
    sim.resetCalls();
    pauses->ms.clear();
    int32_t n = ana->SendMessage(kB, u"T", u"once", u"F");
    // Two dropped attempts and the one that was answered, each paused for.
    EXPECT_EQ(sim.callCount("SendMessage"), 3);
    EXPECT_EQ(pauses->taken(), (std::vector<int32_t>{1000, 1000}));
    auto q = sim.platform().queue("B87654321");
    // Size 2 means the first message plus one copy of the second: a dropped attempt must not have
    // stored anything. ASSERT protects the index below.
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[1].number, n);
}

INSTANTIATE_TEST_SUITE_P(Connections, DroppedSend, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "kept_alive" : "fresh_connections");
});

TEST_F(RetryEffects, AuthenticateEmptyRepliesGiveFalse) {
    auto ws = client();
    ws->SetReintentos(2);
    // Two empty replies use up the limit of 2. Authenticate then returns false, where GetEscala
    // raises error 1 for the same replies.
    sim.injectFault(fault(FaultMode::Empty, 2, "", ""));
    EXPECT_FALSE(ws->Authenticate(kAna, kAnaPass, kA));
    // No reset is needed before this count, because each test has its own simulator and nothing
    // was called earlier.
    EXPECT_EQ(sim.callCount("Authenticate"), 2);
    EXPECT_EQ(ws->getTokenSeguridad(), u"");
    EXPECT_TRUE(pauses->taken().empty());
}

TEST_F(RetryEffects, DroppedLoginRetriesThenSucceeds) {
    auto ws = client();
    ws->SetSleepReintentos(1);
    sim.injectFault(fault(FaultMode::Drop, 1, "", ""));
    EXPECT_TRUE(ws->Authenticate(kAna, kAnaPass, kA));
    EXPECT_EQ(sim.callCount("Authenticate"), 2);
    EXPECT_EQ(pauses->taken(), std::vector<int32_t>{1000});
    // Shows that the token from the second, answered attempt was stored and is accepted.
    EXPECT_NO_THROW(ws->GetEscala(u"ESVLC26001"));
}

TEST_F(RetryEffects, TimeOutAgainstAStallingServer) {
    auto ana = loggedIn(kAna, kAnaPass, kA);
    // Set after the login, so the short timeout applies only to the queries.
    ana->SetTimeout(1);
    ana->SetReintentos(2);
    ana->SetSleepReintentos(1);
    Fault f = fault(FaultMode::Stall, 2);
    // The stall must outlast the timeout, or the late reply would count as a success. A count of 2
    // covers both attempts, so the third query is answered normally.
    f.stallMs = 3000;
    sim.injectFault(f);
    tarvik::AutomationError e = errorOf([&] { ana->GetEscala(u"ESVLC26001"); });
    EXPECT_EQ(e.number(), errorNumber(Err::Timeout)) << u8(e.description());
    EXPECT_EQ(sim.callCount("GetEscala"), 2);
    EXPECT_EQ(pauses->taken(), std::vector<int32_t>{1000});
    // Without the stall the same object goes on working.
    EXPECT_NO_THROW(ana->GetEscala(u"ESVLC26001"));
}

}  // namespace
}  // namespace e2e
