// The pending list read from a hostile reply. A TarvikWS object whose SOAP
// client answers every call with the fuzzer's text synchronises twice: once
// from a known reply, then from the fuzzed one. The outcome is checked against
// the layout of the payload (entries before each ",", the last piece the date
// text), worked out here on its own: the count, every entry and tracking id,
// the last synchronisation values, and what a failure leaves untouched.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/soap_client.hpp"
#include "client/tarvik_ws.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/support/fake_soap_client.hpp"
#include "util/basico.hpp"

using namespace tarvik;

namespace {

constexpr char16_t kFrom[] = u"20110101000000";
const BStr kKnownReply = u"00|T1.A,T2.B,20110314163045";

std::optional<int32_t> errorOf(const auto& f) {
    try {
        f();
    } catch (const AutomationError& e) {
        return e.number();
    }
    return std::nullopt;
}

struct State {
    std::vector<BStr> entries;
    BStr lastSyncText;
    double lastSync;
};

State stateOf(const TarvikWS& ws) {
    State s{{}, ws.LastSyncString(), ws.LastSyncDate()};
    for (int16_t i = 1; i <= ws.ListPendingCount(); ++i) s.entries.push_back(ws.ListPendingFullItem(i));
    return s;
}

void checkSame(const State& a, const State& b, const char* what) {
    fuzz::check(a.entries == b.entries && a.lastSyncText == b.lastSyncText && a.lastSync == b.lastSync, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t mode = in.byte();
    BStr reply = mode & 1 ? in.restUnits() : mode & 2 ? fromUtf8(fuzz::expand(in.rest())) : in.restLatin1();
    if (mode & 4) reply.insert(0, u"00|");  // most inputs then reach the parser

    // Every call is answered with the reply of the moment.
    auto soap = std::make_shared<fakes::FakeSoapClient>();
    BStr answer = kKnownReply;
    soap->onInvoke = [&] {
        fuzz::check(soap->invocations.back().operation == u"GetPendingMessages", "another operation is called",
                    fuzz::shown(soap->invocations.back().operation));
        soap->answers.push_back(answer);
    };
    TarvikWS ws([soap] { return soap; }, [](int32_t) {});
    ws.Init(u"fuzz.wsdl", u"rpcrouter");
    ws.SetSleepReintentos(0);
    fuzz::check(ws.GetPendingMessagesStringDate(kFrom) == 2, "the known reply does not give two entries");
    const State before = stateOf(ws);
    const size_t callsBefore = soap->invocations.size();

    answer = reply;
    int16_t result = 12345;
    const std::optional<int32_t> failure = errorOf([&] { ws.GetPendingMessagesStringDate(kFrom, result); });
    fuzz::check(soap->invocations.back().arguments == std::vector<BStr>{BStr(), BStr(), kFrom},
                "the request's arguments are not sent as given");
    // An empty reply is tried again at once, up to the attempt limit; any other ends the loop.
    fuzz::check(soap->invocations.size() - callsBefore == static_cast<size_t>(reply.empty() ? ws.reintentos() : 1),
                "the reply is not asked for the right number of times");

    if (reply.size() < 2 || reply[0] != u'0' || reply[1] != u'0') {
        fuzz::check(failure == errnum::kReplyStatus, "a failure status does not fail with error 1");
        fuzz::check(result == -1, "a failure status does not leave -1");
        try {
            ws.GetPendingMessagesStringDate(kFrom);
        } catch (const AutomationError& e) {
            fuzz::check(e.source() == reply && e.description() == reply, "error 1 does not carry the whole reply");
        }
        checkSame(before, stateOf(ws), "a failure status changes the list");
        return 0;
    }
    if (reply.size() < 3) {
        fuzz::check(failure == errnum::kInvalidArgument, "the bare \"00\" does not fail with error 5");
        checkSame(before, stateOf(ws), "the bare \"00\" changes the list");
        return 0;
    }

    // The payload's pieces, worked out on their own.
    const BStrView payload = BStrView(reply).substr(3);
    std::vector<BStr> pieces(1);
    for (char16_t c : payload) {
        if (c == u',') pieces.emplace_back();
        else pieces.back() += c;
    }
    std::optional<BStr> last = pieces.back();
    pieces.pop_back();
    // No piece ends the walk when the payload is empty or only ",".
    if (payload.empty() || payload.find_first_not_of(u',') == BStrView::npos) last.reset();

    if (pieces.size() > 32767) {
        fuzz::check(failure == errnum::kOverflow, "more than 32767 entries do not fail with error 6");
        fuzz::check(ws.LastSyncString() == before.lastSyncText && ws.LastSyncDate() == before.lastSync,
                    "an overflowing list changes the last synchronisation");
        return 0;
    }
    const State after = stateOf(ws);
    fuzz::check(after.entries == pieces, "the entries are not the payload's pieces", fuzz::shown(reply));
    for (const BStr& e : after.entries) fuzz::check(e.find(u',') == BStr::npos, "an entry holds a \",\"");
    if (!last) {
        fuzz::check(!failure, "a payload without a last piece fails");
        fuzz::check(after.lastSyncText == before.lastSyncText && after.lastSync == before.lastSync,
                    "a payload without a last piece changes the last synchronisation");
    } else {
        fuzz::check(after.lastSyncText == *last, "the last piece is not the last synchronisation text");
        const std::optional<int32_t> dateFailure = errorOf([&] { (void)Basico::TextToDate(*last); });
        fuzz::check(failure == dateFailure, "the method's outcome is not the date text's",
                    fuzz::shown(*last));
        if (!failure) {
            fuzz::check(after.lastSync == Basico::TextToDate(*last), "the last synchronisation date is not the text's");
        } else {
            fuzz::check(after.lastSync == before.lastSync, "a bad date text changes the last synchronisation date");
        }
    }
    if (!failure) fuzz::check(result == static_cast<int16_t>(pieces.size()), "the result is not the number of entries");

    const int16_t n = ws.ListPendingCount();
    for (int16_t i = 1; i <= n; ++i) {
        const BStr& entry = after.entries[static_cast<size_t>(i - 1)];
        const size_t dot = entry.find(u'.');
        BStr id;
        const std::optional<int32_t> idFailure = errorOf([&] { id = ws.ListPendingTrkIdItem(i); });
        if (dot == BStr::npos) {
            fuzz::check(idFailure == errnum::kInvalidArgument, "an entry without \".\" gives a tracking id");
        } else {
            fuzz::check(!idFailure && id == entry.substr(0, dot), "the tracking id is not the text before the first \".\"");
        }
    }
    if (n < 32767) {
        fuzz::check(errorOf([&] { ws.ListPendingFullItem(static_cast<int16_t>(n + 1)); }) == errnum::kItemOutOfRange,
                    "a position past the end does not fail with error 2");
        fuzz::check(errorOf([&] { ws.ListPendingTrkIdItem(static_cast<int16_t>(n + 1)); }) == errnum::kSubscript,
                    "a tracking id past the end does not fail with error 9");
    }
    fuzz::check(errorOf([&] { ws.ListPendingFullItem(0); }) == errnum::kSubscript, "position 0 does not fail with error 9");
    return 0;
}
