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
class PendingListClient : public SoapClient {
public:
    explicit PendingListClient(SoapClientPtr inner) : inner_(std::move(inner)) {}

    // From now on, the next successful reply of GetPendingMessages is kept.
    void listen() {
        listening_ = true;
        kept_.reset();
    }
    // The reply kept since listen(), and stops listening; nothing when none
    // came (the call failed, or the reply was no success).
    std::optional<BStr> take();

    void init(const BStr& w, const BStr& s, const BStr& p, const BStr& m) override { inner_->init(w, s, p, m); }
    void setProperty(const BStr& name, const Value& value) override { inner_->setProperty(name, value); }
    Value getProperty(const BStr& name) override { return inner_->getProperty(name); }
    BStr invoke(const BStr& operation, const std::vector<BStr>& arguments) override;
    std::string invokeUtf8(const BStr& operation, const std::vector<CallArgument>& arguments) override {
        return inner_->invokeUtf8(operation, arguments);
    }
    std::optional<std::vector<BStr>> operationNames() const override { return inner_->operationNames(); }
    bool setTrace(TraceSink sink, std::vector<std::string> secrets) override {
        return inner_->setTrace(std::move(sink), std::move(secrets));
    }
    bool setProgress(ProgressSink sink) override { return inner_->setProgress(std::move(sink)); }

private:
    SoapClientPtr inner_;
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
