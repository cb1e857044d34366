// The pending list as the platform sent it, however long. The engine keeps
// its list for COM callers, who count it in 16 bits, and so it refuses a
// reply of more than 32767 entries; a backlog larger than that must still be
// listed and fetched. The command therefore reads the entries of the reply
// itself, with the engine's own splitter, while the engine still makes the
// call: its attempts and pauses, its check of the status and its reading of
// the last synchronisation.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "client/soap_client.hpp"

namespace tarvik::cli {

// Sits between the TarvikWS object and its SOAP client and passes
// everything through, except while it listens: then a successful reply of
// GetPendingMessages is kept whole, and the engine gets it without its
// entries (the status, the separator and the last piece), so that its own
// list stays empty and cannot overflow.
class PendingListClient : public ForwardingSoapClient {
public:
    explicit PendingListClient(SoapClientPtr inner) : ForwardingSoapClient(std::move(inner)) {}

    // From now on, the next successful reply of GetPendingMessages is kept.
    void listen() {
        listening_ = true;
        kept_.reset();
    }
    // The reply kept since listen(), and stops listening; nothing when none
    // came (the call failed, or the reply was no success).
    std::optional<BStr> take();

    BStr invoke(const BStr& operation, const std::vector<BStr>& arguments) override;

private:
    bool listening_ = false;
    std::optional<BStr> kept_;
};

// The entries of a successful pending-messages reply ("00", a separator,
// the payload), in order: their number, and each in turn. The views point
// into the reply, which must outlive them.
class PendingEntries {
public:
    explicit PendingEntries(BStr reply);
    size_t size() const { return count_; }
    // Calls each(entry) for every entry, in the order of the reply.
    void forEach(const std::function<void(BStrView entry)>& each) const;

private:
    BStr reply_;
    size_t count_ = 0;
};

}  // namespace tarvik::cli
