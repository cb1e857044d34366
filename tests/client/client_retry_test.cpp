// The retry algorithm shared by the retrying callers, and the reply convention.
#include <new>

#include "client_test_support.hpp"

namespace tarvik::test {
namespace {

// Drives the retry loop of TarvikWS with scripted answers and checks how many invocations are
// made, which pauses are asked for and what the caller finally gets. A Rig supplies the scripted
// client and a sleeper that records milliseconds instead of waiting, so long pauses cost no time.
// Its ready() runs Init, which sets a limit of 10 and a pause of 3, so a test that needs other
// values must set them afterwards. The last part fixes how a reply is split into status, separator
// and payload.
struct RetryCase {
    const char* name;
    // Counts every invocation, the first included: limit 3 with three failures gives 3 invocations
    // and 2 pauses. Zero or a negative limit means no attempt at all.
    int16_t limit;
    // In seconds, while the sleeper is given milliseconds: 33 becomes 33000, beyond the range of
    // 16 bits. Zero or less records no pause.
    int16_t pause;
    std::vector<Answer> script;
    size_t invocations;
    // A pause falls between a failure and the next attempt. An empty reply uses up an attempt but
    // leads to the next one without pausing, and nothing follows the last attempt.
    std::vector<int32_t> pauses;
    // The outcome: a payload, or an error number and description.
    std::optional<BStr> payload;
    // Compared when no payload is expected. If the attempts run out without a failure to pass on,
    // the error is 1 with an empty description.
    int32_t number = 0;
    BStr description;
};

TEST(RetryingCallers, AttemptsPausesAndOutcome) {
    const RetryCase cases[] = {
        {"limit 3, pause 2, every invocation fails", 3, 2,
         {fail(101, u"first"), fail(102, u"second"), fail(-2147012894, u"third")}, 3,
         {2000, 2000}, std::nullopt, -2147012894, u"third"},
        {"limit 3, a failure then a reply", 3, 2, {fail(101, u"first"), BStr(u"00|ok")}, 2,
         {2000}, BStr(u"ok"), 0, u""},
        {"limit 3, every invocation returns the empty text", 3, 2, {BStr(), BStr(), BStr()}, 3,
         {}, std::nullopt, 1, u""},
        {"empty, then a reply: no pause", 3, 2, {BStr(), BStr(u"00|x")}, 2, {}, BStr(u"x"), 0, u""},
        {"limit 0", 0, 2, {}, 0, {}, std::nullopt, 1, u""},
        {"negative limit", -1, 2, {}, 0, {}, std::nullopt, 1, u""},
        {"most negative limit", -32768, 2, {}, 0, {}, std::nullopt, 1, u""},
        {"limit 1, the failure raised at once", 1, 2, {fail(7, u"only")}, 1, {}, std::nullopt, 7,
         u"only"},
        {"pause 0", 3, 0, {fail(1, u"a"), fail(2, u"b"), fail(3, u"c")}, 3, {}, std::nullopt, 3,
         u"c"},
        {"pause 33 pauses 33 seconds", 2, 33, {fail(1, u"a"), fail(2, u"b")}, 2, {33000},
         std::nullopt, 2, u"b"},
        {"largest pause", 2, 32767, {fail(1, u"a"), BStr(u"00|late")}, 2, {32767000},
         BStr(u"late"), 0, u""},
        {"negative pause does not pause", 3, -5, {fail(1, u"a"), fail(2, u"b"), BStr(u"00|z")}, 3,
         {}, BStr(u"z"), 0, u""},
        {"a failing status is not repeated", 3, 2, {BStr(u"99|denied")}, 1, {}, std::nullopt, 1,
         u"99|denied"},
        {"a failure after an empty reply", 2, 4, {BStr(), fail(55, u"down")}, 2, {},
         std::nullopt, 55, u"down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto ws = rig.ready();
        // Has to follow ready(), as the Init in it would overwrite both settings.
        ws->SetReintentos(c.limit);
        ws->SetSleepReintentos(c.pause);
        for (const auto& a : c.script) rig.client().answers.push_back(a);
        BStr payload;
        std::optional<AutomationError> error;
        // One call serves both outcomes, so the error is kept for later instead of being expected
        // here. An exception of another type would escape and fail the test.
        try {
            payload = ws->GetImportManifest(u"ESVLC1234");
        } catch (const AutomationError& e) {
            error = e;
        }
        EXPECT_EQ(rig.client().invocations.size(), c.invocations);
        EXPECT_EQ(rig.pauses, c.pauses);
        if (c.payload) {
            EXPECT_FALSE(error.has_value());
            EXPECT_EQ(payload, *c.payload);
        } else {
            // Guards the dereferences below. A failed ASSERT leaves the whole test, so the
            // remaining cases would not run.
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->number(), c.number);
            EXPECT_EQ(error->description(), c.description);
        }
    }
}

TEST(RetryingCallers, TheLastFailureCarriesNoSourceOfItsOwn) {
    Rig rig;
    auto ws = rig.ready({fail(-2147467259, u"Connection refused")});
    // Makes the single scripted failure the last one; under the limit of 10 from Init the loop
    // would go on.
    ws->SetReintentos(1);
    AutomationError e = errorOf([&] { ws->GetEscala(u"P"); });
    EXPECT_EQ(e.number(), -2147467259);
    EXPECT_EQ(e.description(), u"Connection refused");
    EXPECT_FALSE(e.hasSource());
    EXPECT_EQ(e.source(), u"");
}

TEST(RetryingCallers, OtherFailuresAreNotRetried) {
    Rig rig;
    auto ws = rig.ready();
    // Not an AutomationError, so it passes straight through the loop: one invocation and no pause,
    // although Init allows ten attempts.
    rig.client().onInvoke = [] { throw std::bad_alloc(); };
    EXPECT_THROW(ws->GetEscala(u"P"), std::bad_alloc);
    EXPECT_EQ(rig.client().invocations.size(), 1u);
    EXPECT_TRUE(rig.pauses.empty());
}

TEST(RetryingCallers, FailureToCreateTheClientIsAFailedAttempt) {
    Rig rig;
    auto ws = rig.make();
    ws->SetReintentos(3);
    ws->SetSleepReintentos(1);
    // The first creation throws and the second is let through by nullopt. Creation is thus part of
    // the attempt: failure, a pause of 1000, then a client that answers.
    rig.creationFailures = {AutomationError(429, BStr(u"ActiveX component can't create object")),
                            std::nullopt};
    rig.scriptForNew = {BStr(u"00|made")};
    EXPECT_EQ(ws->GetEscala(u"P"), u"made");
    EXPECT_EQ(rig.pauses, (std::vector<int32_t>{1000}));
    ASSERT_EQ(rig.created.size(), 1u);
}

TEST(RetryingCallers, DateTextIsFormedWithinEachAttempt) {
    // A date value outside the range cannot be written: every attempt fails
    // before anything reaches the client.
    Rig rig;
    auto ws = rig.ready();
    ws->SetReintentos(3);
    ws->SetSleepReintentos(2);
    // The error alone would not show where the text is formed. The two pauses do: three attempts
    // were made, each failing before an invocation.
    AutomationError e = errorOf([&] { ws->GetPendingMessages(1e12); });
    EXPECT_EQ(e.number(), 6);
    EXPECT_FALSE(e.hasSource());
    EXPECT_TRUE(rig.client().invocations.empty());
    EXPECT_EQ(rig.pauses, (std::vector<int32_t>{2000, 2000}));
}

TEST(RetryingCallers, EveryAttemptSendsTheSameArguments) {
    Rig rig;
    auto ws = rig.ready({BStr(u"00|tok")});
    ASSERT_TRUE(ws->Authenticate(u"u", u"p", u"E9"));
    ws->SetSleepReintentos(0);
    // GetMessage decodes its payload from base64, so QUJD comes back as ABC.
    for (const auto& a : {fail(1, u"a"), fail(2, u"b"), Answer(BStr(u"00|QUJD"))})
        rig.client().answers.push_back(a);
    EXPECT_EQ(ws->GetMessage(u"T7"), u"ABC");
    auto& inv = rig.client().invocations;
    // One login and three tries at GetMessage; the loop below starts at 1 to pass over the login.
    ASSERT_EQ(inv.size(), 4u);
    for (size_t i = 1; i < inv.size(); ++i) {
        EXPECT_EQ(inv[i].operation, u"GetMessage");
        EXPECT_EQ(inv[i].arguments, (std::vector<BStr>{u"tok", u"E9", u"T7"}));
    }
}

// Only a reply that begins with exactly 00 succeeds. The third character is dropped whatever it is
// and the payload starts at the fourth: 00xy gives y, and both 00 and 00x give an empty payload.
struct ConventionCase {
    BStr reply;
    std::optional<BStr> payload;  // nothing: error 1 with the reply as source and description
};

TEST(ReplyConvention, StatusSeparatorAndPayload) {
    const ConventionCase cases[] = {
        {u"00|abc", BStr(u"abc")},
        {u"00", BStr()},
        {u"00x", BStr()},
        {u"00xy", BStr(u"y")},
        {u"00 \r\n  lines\r\n ", BStr(u"\r\n  lines\r\n ")},
        {u"00|YWJj", BStr(u"YWJj")},  // not decoded
        {u"0", std::nullopt},
        {u"01|x", std::nullopt},
        {u"01", std::nullopt},
        {u"0a|x", std::nullopt},
        {u"O0|x", std::nullopt},
        {u" 00|x", std::nullopt},
        {u"10|x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.reply));
        Rig rig;
        auto ws = rig.ready();
        const std::function<BStr()> queries[] = {
            [&] { return ws->GetEntregueseAdmitase(u"a", u"b", u"c", u"d"); },
            [&] { return ws->GetImportManifest(u"P"); },
            [&] { return ws->GetEscala(u"P"); },
            [&] { return ws->GetGenericWS(u"f", u"p", u"s", u"r"); },
        };
        for (const auto& query : queries) {
            // One answer for each query is enough because a failing status is not retried, even
            // with the limit of 10 from Init.
            rig.client().answers.push_back(c.reply);
            if (c.payload) {
                EXPECT_EQ(query(), *c.payload);
            } else {
                AutomationError e = errorOf(query);
                EXPECT_EQ(e.number(), 1);
                EXPECT_TRUE(e.hasSource());
                EXPECT_EQ(e.source(), c.reply);
                EXPECT_EQ(e.description(), c.reply);
            }
        }
        EXPECT_EQ(rig.client().invocations.size(), 4u);  // one attempt each
    }
}

}  // namespace
}  // namespace tarvik::test
