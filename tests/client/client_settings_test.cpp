// TarvikWS: creation, Init, the setters and the SOAP client member.
#include "client_test_support.hpp"
#include "util/basico.hpp"

namespace tarvik::test {
namespace {

// Checks how TarvikWS keeps its settings and its SOAP client. The client comes from the factory on
// first use and stays until setSoap replaces it; Init, SetTimeout and SetProxy write to that
// client, while the retry setters change the TarvikWS object alone. Order matters, since Init
// overwrites an earlier timeout and retry policy but leaves the login token. The failure tests
// show what has already changed when an error leaves Init or SetTimeout halfway.
TEST(ClientCreation, DefaultsAndNoClient) {
    Rig rig;
    auto ws = rig.make();
    EXPECT_EQ(ws->wsdlFile(), u"TarvikWS.wsdl");
    EXPECT_EQ(ws->portName(), u"rpcrouter");
    EXPECT_EQ(ws->reintentos(), 0);
    EXPECT_EQ(ws->sleepReintentos(), 0);
    EXPECT_EQ(ws->getTokenSeguridad(), u"");
    EXPECT_EQ(ws->ListPendingCount(), 0);
    EXPECT_EQ(ws->LastSyncString(), u"");
    EXPECT_EQ(ws->LastSyncDate(), 0.0);
    EXPECT_TRUE(rig.created.empty());
    EXPECT_EQ(Basico::EncodeTableEntry(63), u"/");
}

TEST(ClientCreation, NewObjectMakesNoRemoteCall) {
    Rig rig;
    auto ws = rig.make();
    // The limit of a new object is 0, so the retry loop makes no attempt. Authenticate reports
    // this as false, whereas the calls below raise error 1.
    EXPECT_FALSE(ws->Authenticate(u"user", u"secret", u"B12345678"));
    const std::function<void()> calls[] = {
        [&] { ws->SendMessage(u"R", u"T", u"M", u"F"); },
        [&] { ws->GetPendingMessages(40616.0); },
        [&] { ws->GetPendingMessagesStringDate(u"20110314000000"); },
        [&] { ws->GetMessage(u"T1"); },
        [&] { ws->GetMessageByLong(5); },
        [&] { ws->GetEntregueseAdmitase(u"a", u"b", u"c", u"d"); },
        [&] { ws->GetImportManifest(u"P"); },
        [&] { ws->GetEscala(u"P"); },
        [&] { ws->GetGenericWS(u"f", u"p", u"s", u"r"); },
    };
    for (const auto& call : calls) {
        AutomationError e = errorOf(call);
        EXPECT_EQ(e.number(), 1);
        // Source and description hold the reply when a status fails; with no attempt made there is
        // no reply, so both are empty.
        EXPECT_EQ(e.source(), u"");
        EXPECT_EQ(e.description(), u"");
    }
    EXPECT_TRUE(rig.created.empty());  // not even a client was created
}

TEST(ClientInit, InitialisesTheClientAndSetsThePolicy) {
    Rig rig;
    auto ws = rig.make();
    ws->Init(u"http://127.0.0.1/ws?wsdl", u"MyPort");
    FakeSoapClient& c = rig.client();
    ASSERT_EQ(c.inits.size(), 1u);
    // The service description goes first and the port third; the second and fourth arguments are
    // left empty.
    EXPECT_EQ(c.inits[0], (std::array<BStr, 4>{u"http://127.0.0.1/ws?wsdl", u"", u"MyPort", u""}));
    ASSERT_EQ(c.properties.size(), 2u);
    // 120 seconds, in milliseconds. Timeout is set before ConnectTimeout, an order on which the
    // partial failure tests below rely.
    EXPECT_EQ(c.properties[0], (std::pair<BStr, Value>{u"Timeout", Value(int32_t{120000})}));
    EXPECT_EQ(c.properties[1],
              (std::pair<BStr, Value>{u"ConnectTimeout", Value(int32_t{120000})}));
    EXPECT_EQ(ws->reintentos(), 10);
    EXPECT_EQ(ws->sleepReintentos(), 3);
}

TEST(ClientInit, EmptyTextsKeepTheCurrentValues) {
    Rig rig;
    auto ws = rig.make();
    ws->Init(u"", u"");
    EXPECT_EQ(rig.client().inits.back()[0], u"TarvikWS.wsdl");
    EXPECT_EQ(rig.client().inits.back()[2], u"rpcrouter");
    ws->Init(u"other.wsdl", u"");
    EXPECT_EQ(rig.client().inits.back()[0], u"other.wsdl");
    EXPECT_EQ(rig.client().inits.back()[2], u"rpcrouter");
    // An empty text keeps the value in force, not the default: other.wsdl from the call before is
    // still used.
    ws->Init(u"", u"P2");
    EXPECT_EQ(rig.client().inits.back()[0], u"other.wsdl");
    EXPECT_EQ(rig.client().inits.back()[2], u"P2");
    EXPECT_EQ(rig.created.size(), 1u);  // the same client, initialised again
}

TEST(ClientInit, ResetsTheSettingsButNotTheLogin) {
    Rig rig;
    auto ws = rig.ready({BStr(u"00|tok")});
    ASSERT_TRUE(ws->Authenticate(u"u", u"p", u"E1"));
    ws->SetReintentos(2);
    ws->SetSleepReintentos(7);
    ws->SetTimeout(5);
    ws->Init(u"", u"");
    EXPECT_EQ(ws->reintentos(), 10);
    EXPECT_EQ(ws->sleepReintentos(), 3);
    EXPECT_EQ(rig.client().last(u"Timeout"), Value(int32_t{120000}));
    EXPECT_EQ(rig.client().last(u"ConnectTimeout"), Value(int32_t{120000}));
    // Init leaves the token alone, so a caller can initialise again without a new login.
    EXPECT_EQ(ws->getTokenSeguridad(), u"tok");
}

TEST(ClientInit, FailureOfTheServiceDescriptionReachesTheCaller) {
    Rig rig;
    auto ws = rig.make();
    // Put in place by hand so that its failure can be scripted before Init runs. It did not come
    // from the factory, so rig.client() would not find it.
    ws->setSoap(std::make_shared<FakeSoapClient>());
    auto& c = static_cast<FakeSoapClient&>(*ws->soap());
    c.initFailure = AutomationError(-2147024894, BStr(u"WSDLReader"), BStr(u"cannot load"));
    AutomationError e = errorOf([&] { ws->Init(u"missing.wsdl", u"P"); });
    EXPECT_EQ(e.number(), -2147024894);
    EXPECT_EQ(e.description(), u"cannot load");
    // Both names are stored before the client is initialised, so they survive the failure.
    // Timeouts and retry policy come afterwards and are left untouched.
    EXPECT_EQ(ws->wsdlFile(), u"missing.wsdl");
    EXPECT_EQ(ws->portName(), u"P");
    EXPECT_EQ(ws->reintentos(), 0);
    EXPECT_TRUE(c.properties.empty());
}

TEST(ClientInit, FailureToSetATimeoutIsReportedAndKeepsThePolicy) {
    for (const char16_t* failing : {u"Timeout", u"ConnectTimeout"}) {
        Rig rig;
        auto ws = rig.make();
        ws->SetReintentos(4);
        ws->SetSleepReintentos(1);
        // Forces the client into being; without it rig.client() on the next line would throw, as
        // nothing has asked for one yet.
        ws->soap();
        rig.client().propertyFailures.emplace(
            failing, AutomationError(5, BStr(u"Connector"), BStr(u"bad property")));
        AutomationError e = errorOf([&] { ws->Init(u"", u""); });
        EXPECT_EQ(e.number(), 5);
        EXPECT_EQ(e.description(), u"bad property");
        // The policy is written last, after both timeouts, so a failure in either keeps the
        // earlier 4 and 1.
        EXPECT_EQ(ws->reintentos(), 4);
        EXPECT_EQ(ws->sleepReintentos(), 1);
        // Timeout was set when only ConnectTimeout failed.
        EXPECT_EQ(rig.client().properties.size(), BStr(failing) == u"Timeout" ? 0u : 1u);
    }
}

// The product is formed in 32 bits. 32 and 33 lie on either side of the 16-bit limit of 32767, as
// 33 seconds are 33000 milliseconds. Negative counts are passed on as they are.
struct TimeoutCase {
    int16_t seconds;
    int32_t milliseconds;
};

TEST(ClientSetTimeout, EverySixteenBitCountOfSeconds) {
    const TimeoutCase cases[] = {
        {32, 32000}, {33, 33000}, {-33, -33000}, {0, 0},          {-32, -32000},
        {60, 60000}, {1, 1000},   {32767, 32767000}, {-32768, -32768000},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto ws = rig.make();
        // Works without Init: setting the property creates the client.
        ws->SetTimeout(c.seconds);
        ASSERT_EQ(rig.client().properties.size(), 2u);
        EXPECT_EQ(rig.client().properties[0],
                  (std::pair<BStr, Value>{u"Timeout", Value(c.milliseconds)}))
            << c.seconds;
        EXPECT_EQ(rig.client().properties[1],
                  (std::pair<BStr, Value>{u"ConnectTimeout", Value(c.milliseconds)}))
            << c.seconds;
    }
}

TEST(ClientSetTimeout, BeforeInitIsOverridden) {
    Rig rig;
    auto ws = rig.make();
    ws->SetTimeout(20);
    ws->Init(u"", u"");
    EXPECT_EQ(rig.client().last(u"Timeout"), Value(int32_t{120000}));
    EXPECT_EQ(rig.client().last(u"ConnectTimeout"), Value(int32_t{120000}));
}

TEST(ClientSetTimeout, FailureOfTheSecondPropertyLeavesTheFirstSet) {
    Rig rig;
    auto ws = rig.make();
    ws->soap();
    rig.client().propertyFailures.emplace(u"ConnectTimeout",
                                          AutomationError(438, BStr(u"S"), BStr(u"nope")));
    EXPECT_EQ(errorOf([&] { ws->SetTimeout(10); }).number(), 438);
    // Nothing is rolled back: Timeout keeps its new 10000 although the call failed.
    EXPECT_EQ(rig.client().last(u"Timeout"), Value(int32_t{10000}));
}

TEST(ClientSetters, StoreTheirValuesUnchecked) {
    Rig rig;
    auto ws = rig.make();
    // The setters accept the whole 16-bit range; what zero or a negative value means is decided
    // when the retry loop runs.
    for (int16_t v : {int16_t{0}, int16_t{-5}, int16_t{32767}, int16_t{-32768}, int16_t{3}}) {
        ws->SetReintentos(v);
        ws->SetSleepReintentos(v);
        EXPECT_EQ(ws->reintentos(), v);
        EXPECT_EQ(ws->sleepReintentos(), v);
    }
    EXPECT_TRUE(rig.created.empty());
}

// The two texts are joined by a colon with no trimming and no check for empty parts. Two empty
// texts give a lone colon, which the end-to-end proxy test shows to mean no proxy.
struct ProxyCase {
    BStr server, port, expected;
};

TEST(ClientSetProxy, JoinsServerAndPort) {
    const ProxyCase cases[] = {
        {u"proxy", u"80", u"proxy:80"},
        {u"", u"", u":"},
        {u" proxy.local ", u"8080", u" proxy.local :8080"},
        {u"10.0.0.1", u"", u"10.0.0.1:"},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto ws = rig.make();
        ws->SetProxy(c.server, c.port);
        ASSERT_EQ(rig.client().properties.size(), 1u);
        EXPECT_EQ(rig.client().properties[0],
                  (std::pair<BStr, Value>{u"ProxyServer", Value(c.expected)}));
    }
}

TEST(ClientSoapMember, CreatedOnceOnFirstUse) {
    Rig rig;
    auto ws = rig.make();
    SoapClientPtr a = ws->soap();
    SoapClientPtr b = ws->soap();
    SoapClientPtr c = ws->GetSOAP();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(rig.created.size(), 1u);
}

TEST(ClientSoapMember, SetToNoneMakesTheNextUseCreateAFreshClient) {
    Rig rig;
    auto ws = rig.ready();
    SoapClientPtr first = ws->soap();
    ws->setSoap(nullptr);
    // Set after ready(), so the first client has no answers and the reply can come only from the
    // second.
    rig.scriptForNew = {BStr(u"00|from the fresh client")};
    // The limit belongs to the TarvikWS object, so the 10 set by Init still holds for the fresh
    // client and an attempt is made.
    EXPECT_EQ(ws->GetEscala(u"P"), u"from the fresh client");
    ASSERT_EQ(rig.created.size(), 2u);
    FakeSoapClient& fresh = *rig.created.back();
    EXPECT_NE(static_cast<SoapClient*>(&fresh), first.get());
    EXPECT_TRUE(fresh.inits.empty());  // not initialised until Init runs again
    EXPECT_EQ(fresh.invocations.size(), 1u);
    EXPECT_TRUE(static_cast<FakeSoapClient&>(*first).invocations.empty());
    EXPECT_EQ(ws->soap().get(), &fresh);
}

TEST(ClientSoapMember, AClientSetFromOutsideIsUsedAsItIs) {
    Rig rig;
    auto ws = rig.make();
    auto outside = std::make_shared<FakeSoapClient>();
    outside->answers.push_back(BStr(u"00|escala"));
    ws->setSoap(outside);
    // Init has not run, so the limit is still 0 and without this line GetEscala would fail before
    // reaching the client.
    ws->SetReintentos(1);
    EXPECT_EQ(ws->GetEscala(u"P"), u"escala");
    EXPECT_EQ(ws->soap(), outside);
    EXPECT_TRUE(rig.created.empty());
    EXPECT_TRUE(outside->inits.empty());
}

TEST(ClientSoapMember, AFactoryWithoutClientIsAnError) {
    // Two ways to have no client: a factory that returns a null pointer and, below, an empty
    // function. Both must end in error 429 instead of a null dereference or
    // std::bad_function_call.
    TarvikWS ws([] { return SoapClientPtr(); }, [](int32_t) {});
    EXPECT_EQ(errorOf([&] { ws.soap(); }).number(), 429);
    TarvikWS none(SoapClientFactory{}, [](int32_t) {});
    EXPECT_EQ(errorOf([&] { none.Init(u"", u""); }).number(), 429);
}

}  // namespace
}  // namespace tarvik::test
