#include "cli/pending_list.hpp"

#include "client/reply_convention.hpp"
#include "client/tarvik_ws.hpp"

namespace tarvik::cli {

namespace {

// The payload of a reply that the engine would parse: status "00" and a
// separator. Anything else (another status, the bare "00", an empty reply)
// goes to the engine as it came, which fails on it as it always does.
bool listable(BStrView reply) {
    const ReplyParts<char16_t> parts = splitReply(reply);
    return parts.ok() && parts.separated;
}

}  // namespace

std::optional<BStr> PendingListClient::take() {
    listening_ = false;
    std::optional<BStr> kept = std::move(kept_);
    kept_.reset();
    return kept;
}

BStr PendingListClient::invoke(const BStr& operation, const std::vector<BStr>& arguments) {
    BStr reply = inner().invoke(operation, arguments);
    if (!listening_ || operation != u"GetPendingMessages" || !listable(reply)) return reply;
    // The engine reads the last synchronisation from the last piece, and
    // finds no entry before it.
    const BStrView payload = splitReply(reply).payload;
    const std::optional<BStrView> last = TarvikWS::SplitPendingPayload(payload, [](BStrView) {});
    BStr shown(BStrView(reply).substr(0, kReplyPayloadAt));
    // An empty last piece (a payload that ends with ",") is seen only after
    // an entry: one stands in for them all.
    if (last && last->empty()) shown += u"_,";
    else if (last) shown += *last;
    kept_ = std::move(reply);
    return shown;
}

PendingEntries::PendingEntries(BStr reply) : reply_(std::move(reply)) {
    TarvikWS::SplitPendingPayload(splitReply(reply_).payload, [this](BStrView) { ++count_; });
}

void PendingEntries::forEach(const std::function<void(BStrView entry)>& each) const {
    TarvikWS::SplitPendingPayload(splitReply(reply_).payload, each);
}

}  // namespace tarvik::cli
