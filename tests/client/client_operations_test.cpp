// TarvikWS: authentication, submission, synchronisation, retrieval and the
// document queries, against a scripted client.
#include <limits>

#include "client/reply_convention.hpp"
#include "client_test_support.hpp"
#include "util/basico.hpp"

namespace tarvik::test {
namespace {

using Args = std::vector<BStr>;

// ---- the reply convention ----

TEST(ReplyConvention, SplitsStatusAndPayload) {
    struct SplitCase {
        const char* reply;  // UTF-8
        const char* status;
        const char* payload;
        size_t payloadAt;  // in UTF-16 units
        bool separated, ok;
        bool bytewise;  // the UTF-8 form splits as it stands
    };
    const SplitCase cases[] = {
        {"", "", "", 0, false, false, false},
        {"0", "0", "", 1, false, false, false},
        {"00", "00", "", 2, false, true, false},
        {"01", "01", "", 2, false, false, false},
        {"00|", "00", "", 3, true, true, true},
        {"00|TOKEN", "00", "TOKEN", 3, true, true, true},
        {"00abc", "00", "bc", 3, true, true, true},
        {"01|refused", "01", "refused", 3, true, false, true},
        {"0x|", "0x", "", 3, true, false, true},
        {" 00|x", " 0", "|x", 3, true, false, true},
        {"00|\u00e9t\u00e9", "00", "\u00e9t\u00e9", 3, true, true, true},
        // A character of several UTF-8 bytes in the status or as the separator.
        {"00\u00e9aGVs", "00", "aGVs", 3, true, true, false},
        {"00\u20acx", "00", "x", 3, true, true, false},
        {"0\u00e9|aGVs", "0\u00e9", "aGVs", 3, true, false, false},
        {"\u00e90", "\u00e90", "", 2, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const BStr reply = fromUtf8(c.reply);
        const ReplyParts<char16_t> parts = splitReply(reply);
        EXPECT_EQ(parts.status, fromUtf8(c.status));
        EXPECT_EQ(parts.payload, fromUtf8(c.payload));
        EXPECT_EQ(parts.payloadAt, c.payloadAt);
        EXPECT_EQ(parts.payload.data(), reply.data() + c.payloadAt);  // a view into the reply
        EXPECT_EQ(parts.separated, c.separated);
        EXPECT_EQ(parts.ok(), c.ok);

        const std::string utf8 = c.reply;
        const std::optional<ReplyParts<char>> bytes = splitReplyUtf8(utf8);
        ASSERT_EQ(bytes.has_value(), c.bytewise);
        if (!bytes) continue;
        EXPECT_EQ(bytes->status, c.status);
        EXPECT_EQ(bytes->payload, c.payload);
        EXPECT_EQ(bytes->payload.data(), utf8.data() + bytes->payloadAt);
        EXPECT_EQ(bytes->payloadAt, kReplyPayloadAt);
        EXPECT_TRUE(bytes->separated);
        EXPECT_EQ(bytes->ok(), c.ok);
    }
}

// ---- Authenticate ----

struct AuthCase {
    BStr reply;
    bool result;
    std::optional<int32_t> error;
    BStr token;  // the token afterwards
    BStr esnif;  // what later operations send as sender
};

TEST(Authenticate, RepliesAndStoredValues) {
    const AuthCase cases[] = {
        {u"00|TOKEN-123", true, std::nullopt, u"TOKEN-123", u"B999"},
        {u"00", true, std::nullopt, u"", u"B999"},
        {u"00x", true, std::nullopt, u"", u"B999"},
        {u"00abc", true, std::nullopt, u"bc", u"B999"},
        {u"00| spaced token \r\n", true, std::nullopt, u" spaced token \r\n", u"B999"},
        {u"01|bad password", false, 1, u"OLD", u"E0"},
        {u"0", false, 1, u"OLD", u"E0"},
        {u"", false, std::nullopt, u"OLD", u"E0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.reply));
        Rig rig;
        auto ws = rig.ready({BStr(u"00|OLD")});
        ASSERT_TRUE(ws->Authenticate(u"first", u"pw0", u"E0"));
        ws->SetReintentos(1);
        rig.client().answers.push_back(c.reply);
        if (c.error) {
            AutomationError e = errorOf([&] { ws->Authenticate(u"user", u"pw", u"B999"); });
            EXPECT_EQ(e.number(), *c.error);
            EXPECT_EQ(e.source(), c.reply);
            EXPECT_EQ(e.description(), c.reply);
        } else {
            EXPECT_EQ(ws->Authenticate(u"user", u"pw", u"B999"), c.result);
        }
        EXPECT_EQ(rig.client().invocations.back().operation, u"Authenticate");
        EXPECT_EQ(rig.client().invocations.back().arguments, (Args{u"user", u"pw", u"B999"}));
        EXPECT_EQ(ws->getTokenSeguridad(), c.token);
        rig.client().answers.push_back(BStr(u"00|e"));
        ws->GetEscala(u"P");
        EXPECT_EQ(rig.client().invocations.back().arguments, (Args{c.token, c.esnif, u"P"}));
    }
}

TEST(Authenticate, EmptySenderIsStoredAndSent) {
    Rig rig;
    auto ws = rig.ready({BStr(u"00|t"), BStr(u"00|m")});
    EXPECT_TRUE(ws->Authenticate(u"u", u"p", u""));
    ws->GetImportManifest(u"X");
    EXPECT_EQ(rig.client().invocations.back().arguments, (Args{u"t", u"", u"X"}));
}

TEST(Authenticate, AllAttemptsFailingRaisesAndKeepsTheLogin) {
    Rig rig;
    auto ws = rig.ready({BStr(u"00|keep")});
    ASSERT_TRUE(ws->Authenticate(u"u", u"p", u"E"));
    ws->SetReintentos(2);
    ws->SetSleepReintentos(0);
    rig.client().answers = {fail(-2147012889, u"name not resolved"),
                            fail(-2147012889, u"name not resolved")};
    EXPECT_EQ(errorOf([&] { ws->Authenticate(u"u", u"p2", u"E2"); }).number(), -2147012889);
    EXPECT_EQ(ws->getTokenSeguridad(), u"keep");
}

// A server that echoes the password, in a fault or in a refusal, as it
// stands or XML-escaped: the error the caller gets never holds it.
TEST(Authenticate, AnEchoedPasswordNeverReachesTheError) {
    const BStr pass = u"s3cr&t<pw>";
    struct Case {
        const char* what;
        Answer answer;
    };
    const Case cases[] = {
        {"a fault with a source", AutomationError(-2147024809, u"Server: login of user with s3cr&t<pw>",
                                                  u"wrong password s3cr&t<pw> for user")},
        {"a fault without a source", fail(-2147012889, u"request was <pass>s3cr&amp;t&lt;pw&gt;</pass>")},
        {"a refusal", BStr(u"10|password s3cr&t<pw> is wrong, s3cr&t<pw>")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        auto ws = rig.ready({});
        ws->SetReintentos(1);
        rig.client().answers.push_back(c.answer);
        const AutomationError e = errorOf([&] { ws->Authenticate(u"user", pass, u"B999"); });
        for (const BStr& text : {e.source(), e.description()}) {
            EXPECT_EQ(text.find(u"s3cr"), BStr::npos) << show(text);
        }
        EXPECT_NE(e.description().find(u"********"), BStr::npos) << show(e.description());
        // The password itself went out as it was.
        EXPECT_EQ(rig.client().invocations.back().arguments, (Args{u"user", pass, u"B999"}));
    }
}

// ---- SendMessage ----

TEST(SendMessage, EightArgumentsInOrder) {
    Rig rig;
    auto ws = rig.ready({BStr(u"00|TK"), BStr(u"00|317")});
    ASSERT_TRUE(ws->Authenticate(u"u", u"p", u"SENDER"));
    const BStr message = u"\u00e9t\u00e9";
    EXPECT_EQ(ws->SendMessage(u"RECIPIENT", u"TYPE", message, u"XML"), 317);
    EXPECT_EQ(message, u"\u00e9t\u00e9");
    const Invocation& inv = rig.client().invocations.back();
    EXPECT_EQ(inv.operation, u"SendMessage");
    EXPECT_EQ(inv.arguments,
              (Args{u"TK", u"SENDER", u"TYPE", u"SENDER", u"RECIPIENT", u"XML", u"6XTp", u""}));
}

TEST(SendMessage, EmptyArgumentsAndNoLoginAreSentEmpty) {
    Rig rig;
    auto ws = rig.ready({BStr(u"00|1")});
    EXPECT_EQ(ws->SendMessage(u"", u"", u"", u""), 1);
    EXPECT_EQ(rig.client().invocations.back().arguments,
              (Args{u"", u"", u"", u"", u"", u"", u"", u""}));
}

struct SendCase {
    BStr reply;
    std::optional<int32_t> result;
    int32_t error = 0;
};

TEST(SendMessage, PayloadToNumber) {
    const SendCase cases[] = {
        {u"00|317", 317},
        {u"00|-317", -317},
        {u"00| 317 ", 317},
        {u"00|2.5", 2},
        {u"00|3.5", 4},
        {u"00|1,024", 1024},
        {u"00|1e3", 1000},
        {u"00|&H1F", 31},
        {u"00|2147483647", 2147483647},
        {u"00|-2147483648", std::numeric_limits<int32_t>::min()},
        {u"00", std::nullopt, 13},
        {u"00|", std::nullopt, 13},
        {u"00|abc", std::nullopt, 13},
        {u"00|2147483648", std::nullopt, 6},
        {u"00|-2147483649", std::nullopt, 6},
        {u"01|rejected", std::nullopt, 1},
        {u"", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.reply));
        Rig rig;
        auto ws = rig.ready({c.reply});
        ws->SetReintentos(1);
        int32_t out = 12345;
        if (c.result) {
            ws->SendMessage(u"R", u"T", u"M", u"F", out);
            EXPECT_EQ(out, *c.result);
        } else {
            AutomationError e = errorOf([&] { ws->SendMessage(u"R", u"T", u"M", u"F", out); });
            EXPECT_EQ(e.number(), c.error);
            // -1 only for a failing reply status; other failures leave no result.
            EXPECT_EQ(out, c.error == 1 ? -1 : 12345);
            if (c.error == 1) {
                EXPECT_EQ(e.source(), c.reply);
                EXPECT_EQ(e.description(), c.reply);
            }
        }
    }
}

TEST(SendMessage, FailureOfTheCallerLeavesNoResult) {
    Rig rig;
    auto ws = rig.ready({fail(3, u"x")});
    ws->SetReintentos(1);
    int32_t out = 77;
    EXPECT_EQ(errorOf([&] { ws->SendMessage(u"R", u"T", u"M", u"F", out); }).number(), 3);
    EXPECT_EQ(out, 77);
}

// ---- pending messages ----

struct PendingCase {
    const char* name;
    BStr reply;
    std::optional<int32_t> error;
    std::vector<BStr> entries;  // the list afterwards
    BStr lastText;              // LastSyncString afterwards
    BStr lastDate;              // LastSyncDate afterwards, as date text
    int16_t result = 0;
};

TEST(PendingMessages, ParsingTheReply) {
    // Every case starts from a list of one entry and a known last sync.
    const BStr oldText = u"20000101000000";
    const PendingCase cases[] = {
        {"two entries", u"00|T1.A,T2.B,20110314163045", std::nullopt, {u"T1.A", u"T2.B"},
         u"20110314163045", u"20110314163045", 2},
        {"date only", u"00|20120101000000", std::nullopt, {}, u"20120101000000",
         u"20120101000000", 0},
        {"empty entries", u"00|A,,B,20110314163045", std::nullopt, {u"A", u"", u"B"},
         u"20110314163045", u"20110314163045", 3},
        {"blanks and dots kept", u"00| a.b.c , x\r\n.y,20110314163045", std::nullopt,
         {u" a.b.c ", u" x\r\n.y"}, u"20110314163045", u"20110314163045", 2},
        {"empty payload", u"00|", std::nullopt, {}, oldText, oldText, 0},
        {"commas alone", u"00|,,,", std::nullopt, {u"", u"", u""}, oldText, oldText, 3},
        {"one comma", u"00|,", std::nullopt, {u""}, oldText, oldText, 1},
        {"ends with a comma", u"00|A,", 13, {u"A"}, u"", oldText},
        {"last piece not a date", u"00|A,B,2011", 13, {u"A", u"B"}, u"2011", oldText},
        {"bare 00", u"00", 5, {u"OLD.1"}, oldText, oldText},
        {"failing status", u"01|A,20110314163045", 1, {u"OLD.1"}, oldText, oldText},
        {"empty reply", u"", 1, {u"OLD.1"}, oldText, oldText},
        {"separator not examined", u"00AT9.Z,20110314163045", std::nullopt, {u"T9.Z"},
         u"20110314163045", u"20110314163045", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto ws = rig.ready({BStr(u"00|OLD.1,") + oldText, c.reply});
        ws->SetReintentos(1);
        ASSERT_EQ(ws->GetPendingMessagesStringDate(u"x"), 1);
        int16_t result = 99;
        if (c.error) {
            AutomationError e = errorOf([&] { ws->GetPendingMessagesStringDate(u"x", result); });
            EXPECT_EQ(e.number(), *c.error);
            EXPECT_EQ(result, *c.error == 1 ? -1 : 99);
            if (*c.error == 1) {
                EXPECT_EQ(e.description(), c.reply);
            }
        } else {
            ws->GetPendingMessagesStringDate(u"x", result);
            EXPECT_EQ(result, c.result);
        }
        std::vector<BStr> entries;
        for (int16_t i = 1; i <= ws->ListPendingCount(); ++i)
            entries.push_back(ws->ListPendingFullItem(i));
        EXPECT_EQ(entries, c.entries);
        EXPECT_EQ(ws->LastSyncString(), c.lastText);
        EXPECT_EQ(Basico::DateToText(ws->LastSyncDate()), c.lastDate);
    }
}

TEST(PendingMessages, ExampleWithAccessors) {
    Rig rig;
    auto ws = rig.ready({BStr(u"00|T1.A,T2.B,20110314163045")});
    EXPECT_EQ(ws->GetPendingMessages(40616.0), 2);
    EXPECT_EQ(ws->ListPendingCount(), 2);
    EXPECT_EQ(ws->ListPendingFullItem(2), u"T2.B");
    EXPECT_EQ(ws->ListPendingTrkIdItem(1), u"T1");
    EXPECT_EQ(ws->ListPendingTrkIdItem(2), u"T2");
    EXPECT_EQ(ws->LastSyncString(), u"20110314163045");
    EXPECT_NEAR(ws->LastSyncDate(), 40616.0 + 59445.0 / 86400, 1e-9);
}

TEST(PendingMessages, ASecondCallReplacesTheList) {
    Rig rig;
    auto ws = rig.ready({BStr(u"00|A.1,B.2,C.3,20110314163045"), BStr(u"00|D.4,20110315000000")});
    EXPECT_EQ(ws->GetPendingMessages(0.0), 3);
    EXPECT_EQ(ws->GetPendingMessages(0.0), 1);
    EXPECT_EQ(ws->ListPendingCount(), 1);
    EXPECT_EQ(ws->ListPendingFullItem(1), u"D.4");
    EXPECT_EQ(ws->LastSyncString(), u"20110315000000");
}

TEST(PendingMessages, WhatGoesToThePlatform) {
    Rig rig;
    auto ws = rig.ready({BStr(u"00|TK"), BStr(u"00|20110314163045"), BStr(u"00|20110314163045"),
                         BStr(u"00|20110314163045"), BStr(u"00|20110314163045")});
    ASSERT_TRUE(ws->Authenticate(u"u", u"p", u"ME"));
    ws->GetPendingMessages(40607.0 + (9 * 3600 + 5 * 60 + 7) / 86400.0);
    ws->GetPendingMessagesStringDate(u"");
    ws->GetPendingMessagesStringDate(u"not a date");
    ws->GetPendingMessages(0.0);
    auto& inv = rig.client().invocations;
    ASSERT_EQ(inv.size(), 5u);
    EXPECT_EQ(inv[1].operation, u"GetPendingMessages");
    EXPECT_EQ(inv[1].arguments, (Args{u"TK", u"ME", u"20110305090507"}));
    EXPECT_EQ(inv[2].operation, u"GetPendingMessages");
    EXPECT_EQ(inv[2].arguments, (Args{u"TK", u"ME", u""}));
    EXPECT_EQ(inv[3].arguments, (Args{u"TK", u"ME", u"not a date"}));
    EXPECT_EQ(inv[4].arguments, (Args{u"TK", u"ME", u"18991230000000"}));
}

TEST(PendingMessages, AFailingStatusGivesMinusOne) {
    Rig rig;
    auto ws = rig.ready({BStr(u"02|later"), BStr(u"02|later")});
    int16_t a = 5, b = 5;
    EXPECT_EQ(errorOf([&] { ws->GetPendingMessages(0.0, a); }).number(), 1);
    EXPECT_EQ(errorOf([&] { ws->GetPendingMessagesStringDate(u"", b); }).number(), 1);
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, -1);
}

TEST(PendingMessages, SixteenBitCount) {
    Rig rig;
    BStr full = u"00|";
    for (int i = 0; i < 32767; ++i) full += u"T.x,";
    full += u"20110314163045";
    BStr over = u"00|" + BStr(32768, u',');
    auto ws = rig.ready({full, over});
    EXPECT_EQ(ws->GetPendingMessages(0.0), 32767);
    EXPECT_EQ(ws->ListPendingFullItem(32767), u"T.x");
    EXPECT_EQ(ws->ListPendingTrkIdItem(32767), u"T");
    EXPECT_EQ(errorOf([&] { ws->GetPendingMessages(0.0); }).number(), 6);
    EXPECT_EQ(ws->LastSyncString(), u"20110314163045");
}

struct ItemCase {
    int16_t pos;
    int32_t fullError;   // 0: no error
    int32_t trkIdError;  // 0: no error
};

TEST(PendingList, PositionsAndErrors) {
    Rig rig;
    auto ws = rig.ready({BStr(u"00|A.1,B.2,nodot,20110314163045")});
    ASSERT_EQ(ws->GetPendingMessages(0.0), 3);
    const ItemCase cases[] = {
        {1, 0, 0},   {2, 0, 0},  {3, 0, 5},  {4, 2, 9},
        {0, 9, 9},   {-1, 9, 9}, {32767, 2, 9}, {-32768, 9, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pos);
        if (c.fullError == 0) {
            EXPECT_FALSE(ws->ListPendingFullItem(c.pos).empty());
        } else {
            AutomationError e = errorOf([&] { ws->ListPendingFullItem(c.pos); });
            EXPECT_EQ(e.number(), c.fullError);
            if (c.fullError == 2) {
                EXPECT_TRUE(e.hasSource());
                EXPECT_EQ(e.source(), u"Item fuera de rango");
                EXPECT_EQ(e.description(), u"");
            }
        }
        if (c.trkIdError == 0) {
            EXPECT_EQ(ws->ListPendingTrkIdItem(c.pos).size(), 1u);
        } else {
            EXPECT_EQ(errorOf([&] { ws->ListPendingTrkIdItem(c.pos); }).number(), c.trkIdError);
        }
    }
}

TEST(PendingList, NewObject) {
    Rig rig;
    auto ws = rig.make();
    EXPECT_EQ(ws->ListPendingCount(), 0);
    EXPECT_EQ(Basico::DateToText(ws->LastSyncDate()), u"18991230000000");
    EXPECT_EQ(errorOf([&] { ws->ListPendingFullItem(1); }).number(), 2);
    EXPECT_EQ(errorOf([&] { ws->ListPendingFullItem(0); }).number(), 9);
    EXPECT_EQ(errorOf([&] { ws->ListPendingTrkIdItem(1); }).number(), 9);
}

TEST(PendingSplit, PiecesOfAPayload) {
    struct SplitCase {
        BStr payload;
        std::vector<BStr> entries;
        std::optional<BStr> last;
    };
    const SplitCase cases[] = {
        {u"", {}, std::nullopt},
        {u",", {u""}, std::nullopt},
        {u"a", {}, BStr(u"a")},
        {u"a,", {u"a"}, BStr(u"")},
        {u",a", {u""}, BStr(u"a")},
        {u"a,b,c", {u"a", u"b"}, BStr(u"c")},
    };
    for (const auto& c : cases) {
        std::vector<BStr> entries;
        auto last = TarvikWS::SplitPendingPayload(c.payload,
                                                  [&](BStrView e) { entries.emplace_back(e); });
        EXPECT_EQ(entries, c.entries) << show(c.payload);
        EXPECT_EQ(last ? std::optional<BStr>(BStr(*last)) : std::nullopt, c.last) << show(c.payload);
    }
}

// ---- message retrieval ----

struct MessageCase {
    BStr reply;
    std::optional<BStr> body;
    int32_t error = 0;
};

const std::vector<MessageCase>& messageCases() {
    static const std::vector<MessageCase> cases = {
        {u"00|aGVsbG8gd29ybGQ=", BStr(u"hello world")},
        {u"00|YW\r\nJj", BStr(u"abc")},
        {u"00|6XTp", BStr(u"\u00e9t\u00e9")},
        {u"00", BStr()},
        {u"00|", BStr()},
        {u"00|=", std::nullopt, 5},
        {u"00|YW\u00e9j", std::nullopt, 9},
        // A character of several UTF-8 bytes where the separator stands.
        {u"00\u00e9aGVs", BStr(u"hel")},
        {u"00\u20acYW\u00e9j", std::nullopt, 9},
        {u"0\u00e9|aGVs", std::nullopt, 1},
        {u"01|aGVsbG8=", std::nullopt, 1},
        {u"0x|aGVsbG8=", std::nullopt, 1},
        {u"", std::nullopt, 1},
    };
    return cases;
}

TEST(GetMessage, DecodesThePayload) {
    for (const auto& c : messageCases()) {
        SCOPED_TRACE(show(c.reply));
        Rig rig;
        auto ws = rig.ready({c.reply});
        ws->SetReintentos(1);
        if (c.body) {
            EXPECT_EQ(ws->GetMessage(u"T1"), *c.body);
        } else {
            AutomationError e = errorOf([&] { ws->GetMessage(u"T1"); });
            EXPECT_EQ(e.number(), c.error);
            if (c.error == 1) {
                EXPECT_EQ(e.source(), c.reply);
                EXPECT_EQ(e.description(), c.reply);
            }
        }
    }
}

// A room of fixed size, as a BSTR is: what is written past what was reserved
// is counted, not written.
class FixedRoom final : public TextRoom {
public:
    void reserve(size_t most) override {
        room_.assign(most, u'#');
        at_ = 0;
        ++reserves;
        finished = false;
    }
    char16_t* extend(size_t count) override {
        if (count > room_.size() - at_) {
            overflow = true;
            spill_.assign(count, u'\0');
            return spill_.data();
        }
        at_ += count;
        return room_.data() + at_ - count;
    }
    void finish() override { finished = true; }
    BStr text() const { return room_.substr(0, at_); }

    int reserves = 0;
    bool finished = false;
    bool overflow = false;

private:
    BStr room_, spill_;
    size_t at_ = 0;
};

// Written into a room of the caller's, the message is the one GetMessage
// returns: the room reserved before the first character, never overrun, and
// finished.
TEST(GetMessage, IntoARoomOfTheCallers) {
    BStr longBody;
    for (int i = 0; i < 60000; ++i) longBody.push_back(static_cast<char16_t>(u'A' + i % 26));
    BStr lines;  // the Base64 text in lines of 76: room to spare
    const BStr encoded = Basico::EncodeBase64Text(BStrView(longBody));
    for (size_t i = 0; i < encoded.size(); i += 76) lines += encoded.substr(i, 76) + u"\r\n";
    std::vector<MessageCase> cases = messageCases();
    cases.push_back({u"00|" + encoded, longBody});
    cases.push_back({u"00|" + lines, longBody});
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.reply));
        Rig rig;
        auto ws = rig.ready({c.reply, c.reply});
        ws->SetReintentos(1);
        FixedRoom room;
        if (c.body) {
            ws->GetMessage(u"T1", room);
            EXPECT_FALSE(room.overflow);
            EXPECT_TRUE(room.finished);
            EXPECT_GE(room.reserves, 1);
            EXPECT_EQ(room.text(), *c.body);
            FixedRoom byLong;
            ws->GetMessageByLong(1, byLong);
            EXPECT_EQ(byLong.text(), *c.body);
        } else {
            AutomationError e = errorOf([&] { ws->GetMessage(u"T1", room); });
            EXPECT_EQ(e.number(), c.error);
            EXPECT_FALSE(room.overflow);
            EXPECT_FALSE(room.finished);
        }
    }
}

TEST(GetMessage, LongBodiesDecode) {
    BStr body;
    for (int i = 0; i < 60000; ++i) body.push_back(static_cast<char16_t>(u'A' + i % 26));
    const BStr encoded = Basico::EncodeBase64Text(BStrView(body));
    ASSERT_GT(encoded.size(), 32767u);
    Rig rig;
    auto ws = rig.ready({u"00|" + encoded});
    EXPECT_EQ(ws->GetMessage(u"T1"), body);
}

TEST(GetMessage, ArgumentsAndTheListStays) {
    Rig rig;
    auto ws = rig.ready({BStr(u"00|TK"), BStr(u"00|A.1,20110314163045"), BStr(u"00|YQ==")});
    ASSERT_TRUE(ws->Authenticate(u"u", u"p", u"ME"));
    ASSERT_EQ(ws->GetPendingMessages(0.0), 1);
    EXPECT_EQ(ws->GetMessage(u" A.1 "), u"a");
    EXPECT_EQ(rig.client().invocations.back().operation, u"GetMessage");
    EXPECT_EQ(rig.client().invocations.back().arguments, (Args{u"TK", u"ME", u" A.1 "}));
    EXPECT_EQ(ws->ListPendingCount(), 1);
}

TEST(GetMessageByLong, TrackingIdText) {
    const std::pair<int32_t, BStr> cases[] = {
        {507, u"507_1"},
        {-7, u"-7_1"},
        {0, u"0_1"},
        {std::numeric_limits<int32_t>::max(), u"2147483647_1"},
        {std::numeric_limits<int32_t>::min(), u"-2147483648_1"},
    };
    for (const auto& [id, text] : cases) {
        Rig rig;
        auto ws = rig.ready({BStr(u"00|YWJj")});
        EXPECT_EQ(ws->GetMessageByLong(id), u"abc");
        EXPECT_EQ(rig.client().invocations.back().arguments, (Args{u"", u"", text}));
    }
    Rig rig;
    auto ws = rig.ready({BStr(u"07|gone")});
    AutomationError e = errorOf([&] { ws->GetMessageByLong(1); });
    EXPECT_EQ(e.number(), 1);
    EXPECT_EQ(e.source(), u"07|gone");
}

TEST(GetTrkId, TextBeforeTheFirstDot) {
    Rig rig;
    auto ws = rig.make();
    const std::pair<BStr, BStr> cases[] = {
        {u"T1.A", u"T1"},
        {u"a.b.c", u"a"},
        {u".x", u""},
        {u" id .x", u" id "},
        {u"x.", u"x"},
    };
    for (const auto& [s, id] : cases) EXPECT_EQ(ws->GetTrkId(s), id) << show(s);
    EXPECT_EQ(errorOf([&] { ws->GetTrkId(u"nodot"); }).number(), 5);
    EXPECT_EQ(errorOf([&] { ws->GetTrkId(u""); }).number(), 5);
    // A first dot at any position.
    for (size_t at : {size_t{32766}, size_t{32767}, size_t{40000}}) {
        BStr s(at, u'x');
        s += u".rest";
        EXPECT_EQ(ws->GetTrkId(s).size(), at);
    }
}

// ---- document queries ----

TEST(DocumentQueries, OperationsAndArguments) {
    struct QueryCase {
        const char* name;
        std::function<BStr(TarvikWS&)> call;
        BStr operation;
        Args arguments;
    };
    const QueryCase cases[] = {
        {"GetEntregueseAdmitase",
         [](TarvikWS& ws) { return ws.GetEntregueseAdmitase(u"E", u"B123", u"N9", u"REF"); },
         u"GetEntregueseAdmitase", {u"TK", u"ME", u"E", u"B123", u"N9", u"REF"}},
        {"GetImportManifest", [](TarvikWS& ws) { return ws.GetImportManifest(u"ESVLC20110001"); },
         u"GetImportManifest", {u"TK", u"ME", u"ESVLC20110001"}},
        {"GetEscala", [](TarvikWS& ws) { return ws.GetEscala(u"ESVLC20110002"); }, u"GetEscala",
         {u"TK", u"ME", u"ESVLC20110002"}},
        {"GetGenericWS", [](TarvikWS& ws) { return ws.GetGenericWS(u"FN", u"a=1", u"f1", u""); },
         u"GenericWS", {u"TK", u"ME", u"FN", u"a=1", u"f1", u""}},
        {"empty arguments", [](TarvikWS& ws) { return ws.GetEntregueseAdmitase(u"", u"", u"", u""); },
         u"GetEntregueseAdmitase", {u"TK", u"ME", u"", u"", u"", u""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto ws = rig.ready({BStr(u"00|TK"), BStr(u"00|<r>\r\n x </r>")});
        ASSERT_TRUE(ws->Authenticate(u"u", u"p", u"ME"));
        EXPECT_EQ(c.call(*ws), u"<r>\r\n x </r>");
        EXPECT_EQ(rig.client().invocations.back().operation, c.operation);
        EXPECT_EQ(rig.client().invocations.back().arguments, c.arguments);
    }
}

}  // namespace
}  // namespace tarvik::test
