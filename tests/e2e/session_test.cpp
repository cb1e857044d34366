// Whole sessions: every public operation of TarvikWS against the simulator.
#include <atomic>
#include <ctime>

#include "fixture.hpp"
#include "sim/platform.hpp"
#include "soap/errors.hpp"
#include "util/basico.hpp"

namespace e2e {
namespace {

using tarvik::AutomationError;

// Base64 of bytes, written here independently of the component's codec.
std::string base64(const std::string& bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size and not i < size - 2, which would wrap round for inputs shorter than
    // two bytes because the size is unsigned.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte such as 0xED would otherwise be extended
        // with one bits, and v >> 18 would index far outside the 64 letters.
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
    }
    // One byte left gives two letters and two pads. For "a" (0x61) v is 0x610000, the indexes are
    // 24 and 16, and the result is "YQ==".
    if (bytes.size() - i == 1) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        // Two bytes left give three letters and one pad, so "ab" becomes "YWI=".
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
    }
    return out;
}

class Session : public SimFixture {};

TEST_F(Session, LoginSendListFetch) {
    auto ana = client();
    EXPECT_EQ(ana->getTokenSeguridad(), u"");
    ASSERT_TRUE(ana->Authenticate(kAna, kAnaPass, kA));
    const std::string token = u8(ana->getTokenSeguridad());
    // The token is 48 lower-case hexadecimal digits, which the next check confirms by finding no
    // other character.
    EXPECT_EQ(token.size(), 48u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;

    const BStr body = u"Línea 1\r\nEÑE € <ok> & \"fin\"";
    // The literal is split after \xD1 because a hex escape takes as many hex digits as follow, and
    // the next letter, E, is one.
    const std::string ansi = "L\xEDnea 1\r\nE\xD1" "E \x80 <ok> & \"fin\"";  // the same in Windows-1252
    // Starting five seconds back keeps both messages inside the interval, even though the text has
    // a resolution of whole seconds.
    std::string since = tarvik::sim::dateText(std::time(nullptr) - 5);
    int32_t n1 = ana->SendMessage(kB, u"IFTSTA", body, u"EDI");
    // An empty body is valid: it is stored as empty text and later fetched as empty text.
    int32_t n2 = ana->SendMessage(kB, u"COPARN", u"", u"XML");
    EXPECT_GT(n2, n1);
    // The platform holds the Base64 of the message's code-page bytes.
    auto q = sim.platform().queue("B87654321");
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].body, base64(ansi));
    EXPECT_EQ(q[0].sender, "A12345674");
    EXPECT_EQ(q[1].body, "");

    auto bruno = loggedIn(kBruno, kBrunoPass, kB);
    const std::string a = "A12345674";
    EXPECT_EQ(bruno->GetPendingMessagesStringDate(tarvik::fromUtf8(since)), 2);
    EXPECT_EQ(bruno->ListPendingCount(), 2);
    // An entry reads number_1.type.format.sender; message 7 would be "7_1.IFTSTA.EDI.A12345674".
    // The tracking ID is the part before the first dot.
    EXPECT_EQ(u8(bruno->ListPendingFullItem(1)), std::to_string(n1) + "_1.IFTSTA.EDI." + a);
    EXPECT_EQ(u8(bruno->ListPendingFullItem(2)), std::to_string(n2) + "_1.COPARN.XML." + a);
    EXPECT_EQ(u8(bruno->ListPendingTrkIdItem(2)), std::to_string(n2) + "_1");
    EXPECT_EQ(u8(bruno->GetTrkId(bruno->ListPendingFullItem(1))), std::to_string(n1) + "_1");
    std::string sync = u8(bruno->LastSyncString());
    EXPECT_TRUE(tarvik::sim::isDateText(sync)) << sync;
    // These dates are fixed-width, year first, so comparing the texts compares the times.
    EXPECT_GE(sync, since);
    EXPECT_EQ(bruno->LastSyncDate(), tarvik::Basico::TextToDate(bruno->LastSyncString()));
    // Two entries are listed, so position 3 is the first one past the end.
    EXPECT_EQ(errorOf([&] { bruno->ListPendingFullItem(3); }).number(), 2);

    // Fetching: the body as sent; the message leaves the platform's list,
    // not the object's, and can be fetched again.
    EXPECT_EQ(bruno->GetMessage(bruno->ListPendingTrkIdItem(1)), body);
    EXPECT_EQ(bruno->ListPendingCount(), 2);
    EXPECT_EQ(bruno->GetMessageByLong(n1), body);
    EXPECT_EQ(bruno->GetMessageByLong(n2), u"");
    // Both messages have been fetched by now, so even the earliest start date finds none, and this
    // answer replaces the object's old list of two.
    EXPECT_EQ(bruno->GetPendingMessages(0.0), 0);  // from 30 December 1899: all unfetched
    EXPECT_EQ(bruno->ListPendingCount(), 0);

    // Ana's own queue is empty, and Bruno's messages are not hers.
    EXPECT_EQ(ana->GetPendingMessages(0.0), 0);
    // A message addressed to another company gets the same reply as one that does not exist.
    AutomationError e = errorOf([&] { ana->GetMessageByLong(n1); });
    EXPECT_EQ(e.number(), 1);
    EXPECT_EQ(e.source(), u"20|Unknown message");
    EXPECT_EQ(e.description(), u"20|Unknown message");
}

TEST_F(Session, DocumentQueriesAndGenericCalls) {
    auto ana = loggedIn(kAna, kAnaPass, kA);
    BStr order = ana->GetEntregueseAdmitase(u"E", u"A12345674", u"2026000123", u"MSKU1234565");
    // 23 characters: the 21 of the title, the line break and the first letter of the next line.
    EXPECT_EQ(order.substr(0, 23), u"ENTREGUESE 2026000123\nC");
    EXPECT_NE(order.find(u"Ñandú"), BStr::npos);
    // 37 UTF-16 units, with the accented letter counting as one; in UTF-8 it would take two bytes.
    EXPECT_EQ(ana->GetImportManifest(u"ESVLC26001").substr(0, 37), u"MANIFIESTO DE IMPORTACIÓN ESVLC26001\n");
    EXPECT_NE(ana->GetEscala(u"ESVLC26002").find(u"NIÑA DEL SUR"), BStr::npos);
    EXPECT_NE(ana->GetGenericWS(u"TARIFAS", u"", u"", u"").find(u"€"), BStr::npos);
    EXPECT_EQ(u8(ana->GetGenericWS(u"LISTAESCALAS", u"", u"", u"")),
              "ESVLC26001;ESCALA ESVLC26001\nESVLC26002;ESCALA ESVLC26002");
    BStr hora = ana->GetGenericWS(u"HORA", u"", u"", u"");
    EXPECT_TRUE(tarvik::sim::isDateText(u8(hora))) << u8(hora);

    // The payload comes back character for character: blanks, line breaks,
    // markup characters and text beyond Latin-1.
    const BStr params[] = {u"  a=1;b=2  ", u"line1\r\nline2\n\tend\r", u"<x a=\"1\">&amp;</x>", u"Ñ€αβ😀", u"", u" "};
    for (const BStr& p : params) EXPECT_EQ(ana->GetGenericWS(u"ECHO", p, u"f", u"r"), p) << u8(p);
}

struct StatusCase {
    const char* what;
    std::function<void(tarvik::TarvikWS&)> call;
    const char16_t* reply;
};

TEST_F(Session, FailureStatusesBecomeErrorOne) {
    auto ana = loggedIn(kAna, kAnaPass, kA);
    // Kept for comparison after each failure. The first two rows are logins that fail on an object
    // already logged in, and they must not clear or replace its token.
    const BStr token = ana->getTokenSeguridad();
    const StatusCase cases[] = {
        {"wrong password", [](tarvik::TarvikWS& w) { w.Authenticate(kAna, u"nope", kA); }, u"10|Invalid user or password"},
        {"company not allowed", [](tarvik::TarvikWS& w) { w.Authenticate(kAna, kAnaPass, kB); }, u"13|User may not act for this company"},
        {"unknown recipient", [](tarvik::TarvikWS& w) { w.SendMessage(u"Z0", u"T", u"x", u"F"); }, u"22|Unknown recipient"},
        {"comma in type", [](tarvik::TarvikWS& w) { w.SendMessage(kB, u"T,U", u"x", u"F"); }, u"23|Message type or format may not hold \",\", \".\" or a line break"},
        {"malformed date", [](tarvik::TarvikWS& w) { w.GetPendingMessagesStringDate(u"2026-01-01"); }, u"30|Invalid date text, expected yyyymmddhhmmss"},
        {"unknown message", [](tarvik::TarvikWS& w) { w.GetMessage(u"1_1"); }, u"20|Unknown message"},
        {"no such order", [](tarvik::TarvikWS& w) { w.GetEntregueseAdmitase(u"E", u"X", u"1", u""); }, u"40|Document not found"},
        {"unknown manifest", [](tarvik::TarvikWS& w) { w.GetImportManifest(u"NOPE"); }, u"42|Unknown port call"},
        {"unknown port call", [](tarvik::TarvikWS& w) { w.GetEscala(u"NOPE"); }, u"42|Unknown port call"},
        {"unknown function", [](tarvik::TarvikWS& w) { w.GetGenericWS(u"NOPE", u"", u"", u""); }, u"41|Unknown function"},
    };
    for (const auto& c : cases) {
        AutomationError e = errorOf([&] { c.call(*ana); });
        EXPECT_EQ(e.number(), 1) << c.what;
        // The whole reply, status code included, appears in both source and description.
        EXPECT_EQ(e.source(), c.reply) << c.what;
        EXPECT_EQ(e.description(), c.reply) << c.what;
        EXPECT_EQ(ana->getTokenSeguridad(), token) << c.what << ": a failed call keeps the token";
    }
    // A failed login leaves the earlier session working.
    EXPECT_NO_THROW(ana->GetEscala(u"ESVLC26001"));

    // Starts at 0 so that the -1 can only come from the call, which stores it before the exception
    // reaches the caller.
    int32_t result = 0;
    EXPECT_THROW(ana->SendMessage(u"Z0", u"T", u"x", u"F", result), AutomationError);
    EXPECT_EQ(result, -1);
}

TEST_F(Session, WithoutLoginTheTokenIsRefused) {
    auto anon = client();
    // The object is initialised but has no token; the refusal is the platform's own reply, not a
    // check in the component.
    AutomationError e = errorOf([&] { anon->GetEscala(u"ESVLC26001"); });
    EXPECT_EQ(e.number(), 1);
    EXPECT_EQ(e.source(), u"11|Invalid or expired token");
    int16_t count = 0;
    EXPECT_THROW(anon->GetPendingMessages(0.0, count), AutomationError);
    EXPECT_EQ(count, -1);

    // Before Init nothing reaches the platform.
    tarvik::TarvikWS raw(tarvik::soap::clientFactory(), [](int32_t) {});
    // Without Init, Authenticate returns false while a query raises with an empty source, just as
    // each does when every reply is empty.
    EXPECT_FALSE(raw.Authenticate(kAna, kAnaPass, kA));
    EXPECT_EQ(errorOf([&] { raw.GetEscala(u"ESVLC26001"); }).source(), u"");
}

TEST_F(Session, AFreshSoapClientNeedsInitAgain) {
    auto ana = loggedIn(kAna, kAnaPass, kA);
    const BStr token = ana->getTokenSeguridad();
    // Drops the client that Init had prepared. Calls then fail with NotInitialised until Init runs
    // again, but the token belongs to the TarvikWS object and stays.
    ana->setSoap(nullptr);
    ana->SetReintentos(2);
    tarvik::AutomationError e = errorOf([&] { ana->GetEscala(u"ESVLC26001"); });
    EXPECT_EQ(e.number(), tarvik::soap::errorNumber(tarvik::soap::Err::NotInitialised));
    // With a limit of 2 there is one pause. No pause length was set, so 3000 is the default of
    // three seconds; the failure is retried like a transport error.
    EXPECT_EQ(pauses->taken(), std::vector<int32_t>{3000});
    // Init re-reads the description; the login survives it.
    ana->Init(u"", u"");
    EXPECT_EQ(ana->getTokenSeguridad(), token);
    EXPECT_NE(ana->GetEscala(u"ESVLC26001").find(u"ESCALA"), BStr::npos);
}

TEST_F(Session, LongMessagesTravelWhole) {
    // Far beyond 32767 characters, with every printable Windows-1252 letter.
    const BStr alphabet = u"abcXYZ019 .,;\r\n\táéíóúüñÑçÇ€‰ŒœŠšŸ¿¡«»°ºª";
    BStr body;
    // The alphabet has 40 characters and 7 shares no factor with 40, so each run of 40 steps uses
    // every character once. The product stays below 500000 and cannot overflow an int.
    for (int i = 0; body.size() < 70000; ++i) body += alphabet[(i * 7) % alphabet.size()];
    auto ana = loggedIn(kAna, kAnaPass, kA);
    int32_t n = ana->SendMessage(kB, u"LONG", body, u"TXT");
    auto bruno = loggedIn(kBruno, kBrunoPass, kB);
    EXPECT_EQ(bruno->GetMessageByLong(n), body);
    // In the code page each of the 70000 characters is one byte, so the Base64 length is 70002 / 3
    // * 4 = 93336.
    EXPECT_EQ(sim.platform().queue("B87654321").at(0).body.size(), (body.size() + 2) / 3 * 4);
}

// The platform's clock, moved by the test.
class ExpiringTokens : public SimFixture {
protected:
    // The lambda captures nothing because the clock is static. A normal member would not exist
    // yet, since the base constructor starts the simulator before this class's members are built.
    ExpiringTokens() : SimFixture(tarvik::sim::sampleConfig(), [] { return now.load(); }) {}
    // Atomic, as the simulator may read the clock from another thread while the test moves it.
    // Being static, an advance also lasts into later tests of this fixture.
    static inline std::atomic<std::time_t> now{std::time(nullptr)};
};

TEST_F(ExpiringTokens, AnExpiredTokenIsRefusedUntilTheNextLogin) {
    auto ana = loggedIn(kAna, kAnaPass, kA);
    const BStr first = ana->getTokenSeguridad();
    EXPECT_NO_THROW(ana->GetEscala(u"ESVLC26001"));
    // Moves the platform's clock only; nothing waits.
    now += 3600;  // the sample's token lifetime
    tarvik::AutomationError e = errorOf([&] { ana->GetEscala(u"ESVLC26001"); });
    EXPECT_EQ(e.number(), 1);
    EXPECT_EQ(e.source(), u"11|Invalid or expired token");
    EXPECT_EQ(ana->getTokenSeguridad(), first);  // the component does not know
    ASSERT_TRUE(ana->Authenticate(kAna, kAnaPass, kA));
    EXPECT_NE(ana->getTokenSeguridad(), first);
    EXPECT_NO_THROW(ana->GetEscala(u"ESVLC26001"));
}

TEST_F(Session, SecondLoginReplacesTokenAndSender) {
    auto carmen = loggedIn(u"carmen", u"carmen-sim-3", kA);
    BStr first = carmen->getTokenSeguridad();
    // Carmen may act for both companies, so this login succeeds on the same object and replaces
    // token and sender together.
    ASSERT_TRUE(carmen->Authenticate(u"carmen", u"carmen-sim-3", u"C11223344"));
    EXPECT_NE(carmen->getTokenSeguridad(), first);
    // Messages now go out from the second company.
    carmen->SendMessage(kB, u"T", u"hola", u"F");
    auto q = sim.platform().queue("B87654321");
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].sender, "C11223344");
}

}  // namespace
}  // namespace e2e
