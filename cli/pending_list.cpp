#include "cli/pending_list.hpp"

#include "client/tarvik_ws.hpp"

namespace tarvik::cli {

namespace {

// The payload of a reply that the engine would parse: status "00" and a
// separator. Anything else (another status, the bare "00", an empty reply)
// goes to the engine as it came, which fails on it as it always does.
bool listable(BStrView reply) { return reply.size() >= 3 && reply[0] == u'0' && reply[1] == u'0'; }

}  // namespace

std::optional<BStr> PendingListClient::take() {
    listening_ = false;
    std::optional<BStr> kept = std::move(kept_);
    kept_.reset();
    return kept;
}

BStr PendingListClient::invoke(const BStr& operation, const std::vector<BStr>& arguments) {
    BStr reply = inner_->invoke(operation, arguments);
    if (!listening_ || operation != u"GetPendingMessages" || !listable(reply)) return reply;
    // The engine reads the last synchronisation from the last piece, and
    // finds no entry before it.
    const BStrView payload = BStrView(reply).substr(3);
    const std::optional<BStrView> last = TarvikWS::SplitPendingPayload(payload, [](BStrView) {});
    BStr shown(BStrView(reply).substr(0, 3));
    // An empty last piece (a payload that ends with ",") is seen only after
    // an entry: one stands in for them all.
    if (last && last->empty()) shown += u"_,";
    else if (last) shown += *last;
    kept_ = std::move(reply);
    return shown;
}

PendingEntries::PendingEntries(BStr reply) : reply_(std::move(reply)) {
    TarvikWS::SplitPendingPayload(BStrView(reply_).substr(3), [this](BStrView) { ++count_; });
}

void PendingEntries::forEach(const std::function<void(BStrView entry)>& each) const {
    TarvikWS::SplitPendingPayload(BStrView(reply_).substr(3), each);
}

}  // namespace tarvik::cli
