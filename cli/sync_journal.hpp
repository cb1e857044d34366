// The journal of tarvikws sync: what it has taken from the platform and what
// it has sent, in a SQLite file, one committed transaction per change, so that
// a gateway stopped at any point (a crash, SIGKILL, a power cut) knows on its
// next start what it had done: a message it wrote is never written again, one
// it was fetching is fetched again, and a message it may have sent is never
// sent again by itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvik::cli {

// The local time as 2027-01-02T12:34:56: the journal's time stamps, and the
// time on sync's notes and round lines.
std::string journalTime();

// An incoming message: "fetching" from just before it is asked for until its
// file is whole on disk, then "written" (file: its path), "rescued" (file: the
// copy in the state folder, the inbox could not take it) or "failed" (reason:
// the platform refused it).
struct IncomingEntry {
    std::string id;
    std::string state;
    std::string inbox;  // the folder it goes to
    std::string name;   // the file name it was given (before a .1, .2 suffix)
    std::string file;   // where it was written
    std::string reason;
};

// An outgoing file: "sending" from just before SendMessage until the reply is
// journalled; then "sent" (number: the platform's), "failed" (reason: the
// platform refused it) or "uncertain" (reason: whether the platform has it is
// unknown). placed is where the file was moved to: empty until it has been.
struct OutgoingEntry {
    int64_t seq = 0;
    std::string path;  // the file in the outbox
    std::string state;
    int64_t number = 0;
    std::string reply;
    std::string reason;
    std::string placed;
    std::string at;  // when it was first journalled, local ISO 8601
};

// Whether this build can keep a journal (SQLite is loaded when the first
// journal opens); when not, why.
bool journalAvailable(std::string& why);

class SyncJournal {
public:
    // Opens the journal at path, making it (and its folder) when missing, and
    // holds it for this process alone. Throws CommandError when it cannot:
    // another tarvikws sync holds it, it is no journal, or the library is
    // missing.
    explicit SyncJournal(const std::string& path);
    ~SyncJournal();
    SyncJournal(const SyncJournal&) = delete;
    SyncJournal& operator=(const SyncJournal&) = delete;

    const std::string& path() const { return path_; }

    std::optional<IncomingEntry> incoming(const std::string& id);
    // The messages whose fetch was begun and never finished, and those kept in
    // the state folder because the inbox could not take them.
    std::vector<IncomingEntry> unfinishedIncoming();
    void beginIncoming(const std::string& id, const std::string& inbox, const std::string& name);
    // state "written" or "rescued" with the file, "failed" with the reason.
    void finishIncoming(const std::string& id, const std::string& state, const std::string& file,
                        const std::string& reason);

    int64_t beginOutgoing(const std::string& path, int64_t bytes);
    // The reply of SendMessage (or the lack of one): state "sent", "failed" or
    // "uncertain".
    void settleOutgoing(int64_t seq, const std::string& state, int64_t number, const std::string& reply,
                        const std::string& reason);
    void placeOutgoing(int64_t seq, const std::string& placed);
    // A send that certainly never reached the platform (nothing listened):
    // the file is sent at a later round as if never tried.
    void forgetOutgoing(int64_t seq);
    // The files journalled and not yet moved to where they belong.
    std::vector<OutgoingEntry> unfinishedOutgoing();
    std::optional<OutgoingEntry> outgoing(int64_t seq);

    struct Impl;

private:
    std::string path_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvik::cli
