#include "cli/sync.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "cli/context.hpp"
#include "cli/json.hpp"
#include "cli/message_files.hpp"
#include "cli/output.hpp"
#include "cli/pending_list.hpp"
#include "cli/runners.hpp"
#include "cli/sync_journal.hpp"
#include "client/tarvik_ws.hpp"
#include "soap/errors.hpp"
#include "util/automation.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarvik::cli {

std::optional<OutboxName> parseOutboxName(std::string_view name) {
    OutboxName parts;
    std::string* fields[] = {&parts.recipient, &parts.type, &parts.format};
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t dot = name.find('.', start);
        const std::string_view field = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (field.empty()) return std::nullopt;
        *fields[i] = std::string(field);
        if (dot == std::string_view::npos) return i == 2 ? std::optional(parts) : std::nullopt;
        start = dot + 1;
    }
    // What follows the format is the sender's own (an extension, a counter).
    return parts;
}

bool skippedOutboxName(std::string_view name) {
    if (name.empty() || name[0] == '.') return true;
    if (name.size() < 4) return false;
    std::string tail(name.substr(name.size() - 4));
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".tmp";
}

std::optional<std::chrono::seconds> parseDuration(std::string_view text) {
    if (text.empty() || text.size() > 12) return std::nullopt;
    int64_t unit = 1;
    switch (text.back()) {
    case 's': unit = 1; text.remove_suffix(1); break;
    case 'm': unit = 60; text.remove_suffix(1); break;
    case 'h': unit = 3600; text.remove_suffix(1); break;
    default: break;
    }
    if (text.empty()) return std::nullopt;
    int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    const int64_t seconds = n * unit;
    if (seconds < 1 || seconds > 24 * 3600) return std::nullopt;
    return std::chrono::seconds(seconds);
}

std::chrono::seconds retryPause(std::chrono::seconds every, int failures) {
    const std::chrono::seconds cap = std::max(every, std::chrono::seconds(15 * 60));
    std::chrono::seconds pause = every;
    for (int i = 0; i < failures && pause < cap; ++i) pause *= 2;
    return std::min(pause, cap);
}

#ifndef TARVIK_CLI_WITH_SQLITE

namespace {
const char* const kNotAvailable =
    "tarvikws sync is not available in this build (it has no SQLite for its journal); run it on Linux";
}

void prepareSync(Context&) { throw UsageError{kNotAvailable, "sync"}; }
void runSync(Context&) { throw UsageError{kNotAvailable, "sync"}; }

#else

namespace {

std::filesystem::path pathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8Of(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// A pause as the round's line gives it.
std::string durationText(std::chrono::seconds d) {
    const int64_t s = d.count();
    if (s % 3600 == 0) return std::to_string(s / 3600) + " h";
    if (s % 60 == 0) return std::to_string(s / 60) + " min";
    return std::to_string(s) + " s";
}

// ---- signals: SIGTERM, SIGINT and SIGHUP end sync between two messages

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void requestStop(int) { stopRequested = 1; }

#ifdef _WIN32

// Ctrl-C and Ctrl-Break (and the C runtime's SIGTERM) for the whole of sync.
class StopSignals {
public:
    StopSignals() {
        stopRequested = 0;
        for (int sig : {SIGINT, SIGTERM, SIGBREAK}) saved_.push_back({sig, std::signal(sig, requestStop)});
    }
    ~StopSignals() {
        for (auto& [sig, old] : saved_) std::signal(sig, old);
    }

private:
    std::vector<std::pair<int, void (*)(int)>> saved_;
};

// Windows cannot hold a signal back: while a message is on its way, one that
// arrives waits until it is finished and then ends the program.
class MessageInHand {
    SignalHold hold_;
};

#else

// Takes the signals over for the whole of sync; a signal sync was started
// with ignored (nohup) stays ignored.
class StopSignals {
public:
    StopSignals() {
        stopRequested = 0;
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction action {};
            action.sa_handler = requestStop;
            sigemptyset(&action.sa_mask);
            struct sigaction old {};
            sigaction(sig, &action, &old);
            if (old.sa_handler == SIG_IGN) sigaction(sig, &old, nullptr);
            saved_.push_back({sig, old});
        }
    }
    ~StopSignals() {
        for (auto& [sig, old] : saved_) sigaction(sig, &old, nullptr);
    }

private:
    std::vector<std::pair<int, struct sigaction>> saved_;
};

// Holds the stopping signals back while one message is on its way, so that
// it is finished (written and journalled, or sent, journalled and moved)
// before sync stops; they arrive when it ends, with sync's own handler in
// place again.
class MessageInHand {
public:
    MessageInHand() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~MessageInHand() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    MessageInHand(const MessageInHand&) = delete;
    MessageInHand& operator=(const MessageInHand&) = delete;

private:
    sigset_t old_;
};

#endif

// ---- files

// Flushes a file, and the folder that names it, to the disk.
#ifdef _WIN32
void syncToDisk(const std::filesystem::path& file) {
    // Windows keeps a folder's entries with the file system's own journal;
    // the file's data is flushed through a handle that may write.
    const int fd = _wopen(file.c_str(), _O_RDWR | _O_BINARY);
    if (fd < 0)
        throw CommandError{kFileNotFound, "cannot flush " + utf8Of(file) + " to disk: " + std::strerror(errno)};
    const int rc = _commit(fd);
    const int err = errno;
    _close(fd);
    if (rc != 0) throw CommandError{kFileNotFound, "cannot flush " + utf8Of(file) + " to disk: " + std::strerror(err)};
}
#else
void syncToDisk(const std::filesystem::path& file) {
    auto flush = [](const std::filesystem::path& p, int flags) {
        const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
        if (fd < 0) return errno;
        const int rc = ::fsync(fd);
        const int err = rc == 0 ? 0 : errno;
        ::close(fd);
        // A folder that cannot be flushed (some file systems refuse) is no
        // failure of the file's.
        return (flags & O_DIRECTORY) && (err == EINVAL || err == EBADF) ? 0 : err;
    };
    if (const int err = flush(file, O_RDONLY))
        throw CommandError{kFileNotFound, "cannot flush " + utf8Of(file) + " to disk: " + std::strerror(err)};
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    if (const int err = flush(folder, O_RDONLY | O_DIRECTORY))
        throw CommandError{kFileNotFound, "cannot flush " + utf8Of(folder) + " to disk: " + std::strerror(err)};
}
#endif

// Moves from into folder as name, or name.1, name.2, ... when taken, never
// over another file, and flushes both folders; returns the new path.
std::filesystem::path moveInto(const std::filesystem::path& from, const std::filesystem::path& folder,
                               const std::string& name) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (int n = 0; n < 10000; ++n) {
        const std::filesystem::path to = folder / pathOf(n == 0 ? name : name + "." + std::to_string(n));
#ifdef _WIN32
        // The C runtime's rename never replaces an existing file.
        if (_wrename(from.c_str(), to.c_str()) != 0) {
            const int err = errno;
            if (std::filesystem::exists(to, ec)) continue;
            throw CommandError{kFileNotFound,
                               "cannot move " + utf8Of(from) + " to " + utf8Of(to) + ": " + std::strerror(err)};
        }
        syncToDisk(to);
        return to;
#else
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
        } else if (errno == EEXIST) {
            continue;
        } else if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EMLINK) {
            // No hard links here: a check before the rename is the best there is.
            if (std::filesystem::exists(to, ec)) continue;
            if (std::rename(from.c_str(), to.c_str()) != 0)
                throw CommandError{kFileNotFound, "cannot move " + utf8Of(from) + " to " + utf8Of(to) + ": " +
                                                      std::strerror(errno)};
        } else {
            throw CommandError{kFileNotFound,
                               "cannot move " + utf8Of(from) + " to " + utf8Of(to) + ": " + std::strerror(errno)};
        }
        syncToDisk(to);
        const std::filesystem::path source = from.has_parent_path() ? from.parent_path() : ".";
        const int fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
        return to;
#endif
    }
    throw CommandError{kFileNotFound, "cannot move " + utf8Of(from) + " into " + utf8Of(folder) + ": too many names taken"};
}

std::optional<std::string> readWhole(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return s.str();
}

// A file of folder named name or name.N whose content is data: what an
// earlier run wrote before it could journal it.
std::optional<std::filesystem::path> findWritten(const std::filesystem::path& folder, const std::string& name,
                                                 std::string_view data) {
    std::error_code ec;
    // Files taken from the inbox leave gaps among the names: the search ends
    // after a run of names that are all free.
    int free = 0;
    for (int n = 0; n < 10000 && free < 16; ++n) {
        const std::filesystem::path p = folder / pathOf(n == 0 ? name : name + "." + std::to_string(n));
        if (!std::filesystem::exists(p, ec)) {
            ++free;
            continue;
        }
        free = 0;
        if (std::filesystem::file_size(p, ec) != data.size()) continue;
        if (auto content = readWhole(p); content && *content == data) return p;
    }
    return std::nullopt;
}

// The temporary files that writers killed before they finished left in
// folder: ".NAME.PID.part" of a process that no longer runs. (Windows: left
// alone, hidden names that no reader of the inbox takes.)
#ifdef _WIN32
void removeLeftovers(const std::filesystem::path&) {}
#else
void removeLeftovers(const std::filesystem::path& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = utf8Of(entry.path().filename());
        if (name.size() < 7 || name[0] != '.' || name.compare(name.size() - 5, 5, ".part") != 0) continue;
        std::string stem = name.substr(0, name.size() - 5);
        if (const size_t dash = stem.rfind('-'); dash != std::string::npos && stem.find_last_of('.') < dash)
            stem.resize(dash);
        const size_t dot = stem.rfind('.');
        if (dot == std::string::npos || dot + 1 >= stem.size()) continue;
        const std::string pid = stem.substr(dot + 1);
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9) continue;
        const long number = std::stol(pid);
        if (number <= 0 || number == static_cast<long>(::getpid())) continue;
        if (::kill(static_cast<pid_t>(number), 0) == 0 || errno != ESRCH) continue;
        std::filesystem::remove(entry.path(), ec);
    }
}
#endif

// ---- the gateway

struct ItemReport {
    std::string what;  // the tracking id, or the outbox file
    std::string file;  // where it went
    int64_t number = 0;
    int64_t bytes = 0;
    std::string reason;
};

struct RoundReport {
    std::vector<ItemReport> received, sent, failed, uncertain;
    std::optional<AutomationError> error;  // the round's own failure
    std::optional<CommandError> commandError;
    std::string remedy;
};

struct SyncSettings {
    std::string inbox, outbox, journal;
    bool raw = false;
    bool once = false;
    std::chrono::seconds every{60};
    std::chrono::seconds settle{5};
};

// An error of the platform's session: the round ends and the next one logs
// in again.
bool sessionRefused(const AutomationError& e) {
    if (e.number() != errnum::kReplyStatus) return false;
    const std::string text = toUtf8(e.description());
    return text.compare(0, 3, "11|") == 0;
}

// A failure that happened before any request could reach the platform.
bool neverSent(const AutomationError& e) {
    const int32_t n = e.number();
    return n == soap::errorNumber(soap::Err::ConnectionRefused) || n == soap::errorNumber(soap::Err::HostNotFound);
}

// A failure of the call's own making, found before a request was formed:
// the file can never be sent as it is.
bool refusedBeforeSending(const AutomationError& e) {
    const int32_t n = e.number();
    return n == soap::errorNumber(soap::Err::InvalidXmlCharacter) ||
           n == soap::errorNumber(soap::Err::WrongArgumentCount) || n == soap::errorNumber(soap::Err::UnknownOperation);
}

std::string errorText(const AutomationError& e) {
    std::string text = "error " + std::to_string(e.number()) + " (" + errorNameOf(e.number()) + ")";
    const std::string description = toUtf8(e.description());
    if (!description.empty()) text += ": " + description;
    return text;
}

class Gateway {
public:
    Gateway(Context& ctx, SyncSettings settings, SyncJournal& journal)
        : ctx_(ctx), s_(std::move(settings)), journal_(journal) {
        if (ctx.services.getenv) {
            // The test hook: the program dies at a named step, as a crash
            // there would end it.
            if (auto step = ctx.services.getenv("TARVIK_SYNC_TEST_KILL"); step && !step->empty())
                killAt_ = *step;
        }
    }

    // The files journalled but not yet where they belong: moved now, before
    // anything is sent. A file found "sending" was on its way when an
    // earlier run stopped: whether the platform has it is unknown.
    void placeJournalled(RoundReport& report) {
        for (OutgoingEntry& e : journal_.unfinishedOutgoing()) {
            if (e.state == "sending") {
                e.reason = "it was being sent when an earlier tarvikws sync stopped (journalled " + e.at +
                           "); whether the platform received it is unknown";
                journal_.settleOutgoing(e.seq, "uncertain", 0, "", e.reason);
                e.state = "uncertain";
            }
            const std::string placed = place(e);
            ItemReport item{e.path, placed, e.number, 0, e.reason};
            if (e.state == "sent") report.sent.push_back(item);
            else if (e.state == "failed") report.failed.push_back(item);
            else report.uncertain.push_back(item);
        }
    }

    // One round with the session in hand; throws what ends the round.
    void round(TarvikWS& ws, PendingListClient& list, RoundReport& report) {
        if (!s_.inbox.empty()) {
            resumeIncoming(ws, report);
            receive(ws, list, report);
        }
        if (!s_.outbox.empty() && !stopRequested) send(ws, report);
    }

    const SyncSettings& settings() const { return s_; }

private:
    void step(const char* name) {
        if (killAt_ == name) {
#ifdef _WIN32
            std::_Exit(137);
#else
            std::raise(SIGKILL);
#endif
        }
    }

    // ---- incoming

    // Writes a message's bytes into the inbox, flushed to the disk before
    // anything else happens.
    std::filesystem::path writeMessage(NewFile& file, const std::string& bytes) {
        const std::filesystem::path path = pathOf(file.finish(bytes));
        syncToDisk(path);
        return path;
    }

    // The bytes of a body, as fetch writes them.
    std::string bytesOf(const BStr& body) { return bodyToBytes(ctx_.output.cleanBody(body), s_.raw); }

    // Keeps what the inbox could not take in the state folder; the journal
    // says where. When that fails too the message stays "fetching", to be
    // fetched again.
    void rescue(const std::string& id, const std::string& name, const std::string& bytes, const CommandError& e,
                RoundReport& report) {
        std::string reason = e.description;
        try {
            const std::string kept = keepInStateFolder(ctx_.services.getenv, name, bytes);
            journal_.finishIncoming(id, "rescued", kept, e.description);
            reason += "; the message is kept in " + kept + " and goes into the inbox at a later round";
        } catch (const CommandError& again) {
            reason += "; nor could it be kept (" + again.description + "): it is fetched again at the next round";
        }
        report.failed.push_back({id, "", 0, static_cast<int64_t>(bytes.size()), reason});
        // The inbox takes no file now: the round ends here.
        throw CommandError{e.number, e.description};
    }

    // The messages an earlier run began to fetch and did not finish: the
    // platform hands a message over again when asked by its tracking id.
    // One the earlier run wrote before it could journal it is found in the
    // inbox by its content and not written twice.
    void resumeIncoming(TarvikWS& ws, RoundReport& report) {
        for (const IncomingEntry& e : journal_.unfinishedIncoming()) {
            if (stopRequested) return;
            MessageInHand hand;
            if (e.state == "rescued") {
                deliverRescued(e, report);
                continue;
            }
            BStr body;
            try {
                body = ws.GetMessage(fromUtf8(e.id));
            } catch (const AutomationError& error) {
                if (error.number() != errnum::kReplyStatus || sessionRefused(error)) throw;
                const std::string reason = "the platform no longer hands it over (" + errorText(error) +
                                           "); its fetch was interrupted, so look for it in " + e.inbox;
                journal_.finishIncoming(e.id, "failed", "", reason);
                report.failed.push_back({e.id, "", 0, 0, reason});
                continue;
            }
            const std::string bytes = bytesOf(body);
            const std::filesystem::path inbox = pathOf(e.inbox);
            std::error_code ec;
            std::filesystem::create_directories(inbox, ec);
            std::filesystem::path path;
            if (auto found = findWritten(inbox, e.name, bytes)) {
                path = *found;
            } else {
                std::optional<NewFile> file;
                try {
                    file.emplace(e.inbox, e.name);
                    path = writeMessage(*file, bytes);
                } catch (const CommandError& failure) {
                    rescue(e.id, e.name, bytes, failure, report);
                }
            }
            journal_.finishIncoming(e.id, "written", utf8Of(path), "");
            report.received.push_back({e.id, utf8Of(path), 0, static_cast<int64_t>(bytes.size()), ""});
        }
    }

    // A message kept in the state folder when the inbox could not take it
    // goes into the inbox once it can, and its copy is removed.
    void deliverRescued(const IncomingEntry& e, RoundReport& report) {
        const std::filesystem::path kept = pathOf(e.file);
        const std::optional<std::string> bytes = readWhole(kept);
        if (!bytes) {
            const std::string reason = "it was kept in " + e.file + ", which is gone";
            journal_.finishIncoming(e.id, "failed", "", reason);
            report.failed.push_back({e.id, "", 0, 0, reason});
            return;
        }
        const std::filesystem::path inbox = pathOf(e.inbox);
        std::filesystem::path path;
        if (auto found = findWritten(inbox, e.name, *bytes)) {
            path = *found;
        } else {
            NewFile file(e.inbox, e.name);
            path = writeMessage(file, *bytes);
        }
        journal_.finishIncoming(e.id, "written", utf8Of(path), "");
        std::error_code ec;
        std::filesystem::remove(kept, ec);
        report.received.push_back({e.id, utf8Of(path), 0, static_cast<int64_t>(bytes->size()), ""});
    }

    void receive(TarvikWS& ws, PendingListClient& list, RoundReport& report) {
        list.listen();
        try {
            ws.GetPendingMessages(0.0);
        } catch (...) {
            list.take();
            throw;
        }
        std::optional<BStr> reply = list.take();
        if (!reply) throw CommandError{kInternalError, "the pending list's reply went missing"};
        const PendingEntries entries(std::move(*reply));
        std::vector<std::string> ids;
        entries.forEach([&](BStrView entry) {
            const size_t dot = entry.find(u'.');
            if (dot == BStrView::npos || dot == 0) {
                report.failed.push_back({toUtf8(entry), "", 0, 0, "the pending entry holds no tracking id"});
                return;
            }
            ids.push_back(toUtf8(entry.substr(0, dot)));
        });
        for (const std::string& id : ids) {
            if (stopRequested) return;
            if (auto known = journal_.incoming(id); known && (known->state == "written" || known->state == "rescued"))
                continue;  // taken already: never written twice
            receiveOne(ws, id, report);
        }
    }

    void receiveOne(TarvikWS& ws, const std::string& id, RoundReport& report) {
        MessageInHand hand;
        const std::string name = safeFileName(id);
        // The file exists before the message is asked for, so that an inbox
        // that cannot take it costs nothing.
        std::optional<NewFile> file;
        file.emplace(s_.inbox, name);
        journal_.beginIncoming(id, s_.inbox, name);
        step("incoming-journalled");
        BStr body;
        try {
            body = ws.GetMessage(fromUtf8(id));
        } catch (const AutomationError& error) {
            if (error.number() != errnum::kReplyStatus || sessionRefused(error)) throw;
            // The platform refused this one; it is asked for again when it
            // is listed again.
            journal_.finishIncoming(id, "failed", "", errorText(error));
            report.failed.push_back({id, "", 0, 0, errorText(error)});
            return;
        }
        step("incoming-fetched");
        const std::string bytes = bytesOf(body);
        body = BStr();
        std::filesystem::path path;
        try {
            path = writeMessage(*file, bytes);
        } catch (const CommandError& failure) {
            rescue(id, name, bytes, failure, report);
        }
        step("incoming-written");
        journal_.finishIncoming(id, "written", utf8Of(path), "");
        report.received.push_back({id, utf8Of(path), 0, static_cast<int64_t>(bytes.size()), ""});
    }

    // ---- outgoing

    // Moves a journalled file to sent/, failed/ or uncertain/ (with a note
    // beside it in the last two) and journals where it went. A file the
    // journal has and the outbox no longer has was moved by an earlier run
    // that stopped before it could journal that.
    std::string place(const OutgoingEntry& e) {
        const std::filesystem::path from = pathOf(e.path);
        const std::filesystem::path outbox = from.has_parent_path() ? from.parent_path() : ".";
        const std::string name = utf8Of(from.filename());
        std::string folder = e.state == "sent" ? "sent" : e.state == "failed" ? "failed" : "uncertain";
        const std::string target = e.state == "sent" ? std::to_string(e.number) + "-" + name : name;
        std::error_code ec;
        std::filesystem::path placed;
        if (std::filesystem::exists(from, ec)) {
            placed = moveInto(from, outbox / folder, target);
            step("outgoing-moved");
        } else {
            // Where the earlier run put it: the last of the names it could
            // have taken.
            for (int n = 0; n < 10000; ++n) {
                const std::filesystem::path p = outbox / folder / pathOf(n == 0 ? target : target + "." + std::to_string(n));
                if (!std::filesystem::exists(p, ec)) break;
                placed = p;
            }
        }
        if (!placed.empty() && e.state != "sent") {
            const std::filesystem::path note = pathOf(utf8Of(placed) + (e.state == "failed" ? ".reason" : ".note"));
            if (!std::filesystem::exists(note, ec)) {
                std::string text = utf8Of(from.filename()) + "\n" + e.reason + "\n";
                if (e.state == "uncertain")
                    text += "It is not sent again by itself. Ask the recipient whether it arrived; to send it again, "
                            "move it back into the outbox.\n";
                else
                    text += "To send it again, correct it and move it back into the outbox.\n";
                writeNewFile(utf8Of(note.parent_path()), utf8Of(note.filename()), text);
            }
        }
        const std::string where = placed.empty() ? std::string("-") : utf8Of(placed);
        journal_.placeOutgoing(e.seq, where);
        return placed.empty() ? std::string() : where;
    }

    struct Candidate {
        std::filesystem::path path;
        std::filesystem::file_time_type mtime;
        uintmax_t size;
    };

    void send(TarvikWS& ws, RoundReport& report) {
        const std::filesystem::path outbox = pathOf(s_.outbox);
        std::set<std::string> journalled;
        for (const OutgoingEntry& e : journal_.unfinishedOutgoing()) journalled.insert(e.path);
        std::vector<Candidate> candidates;
        std::error_code ec;
        const auto now = std::filesystem::file_time_type::clock::now();
        for (const auto& entry : std::filesystem::directory_iterator(outbox, ec)) {
            std::error_code fileEc;
            if (!entry.is_regular_file(fileEc)) continue;
            if (skippedOutboxName(utf8Of(entry.path().filename()))) continue;
            if (journalled.count(utf8Of(entry.path()))) continue;
            const auto mtime = entry.last_write_time(fileEc);
            if (fileEc) continue;
            // One still being written: taken once it has not changed for the
            // settle time.
            if (now - mtime < s_.settle) continue;
            candidates.push_back({entry.path(), mtime, entry.file_size(fileEc)});
        }
        if (ec) throw CommandError{kFileNotFound, "cannot read the outbox " + s_.outbox + ": " + ec.message()};
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            return a.mtime != b.mtime ? a.mtime < b.mtime : a.path < b.path;
        });
        for (const Candidate& c : candidates) {
            if (stopRequested) return;
            sendOne(ws, c, report);
        }
    }

    void sendOne(TarvikWS& ws, const Candidate& c, RoundReport& report) {
        MessageInHand hand;
        const std::string path = utf8Of(c.path);
        const std::optional<OutboxName> parts = parseOutboxName(utf8Of(c.path.filename()));
        if (!parts) {
            OutgoingEntry e;
            e.seq = journal_.beginOutgoing(path, static_cast<int64_t>(c.size));
            e.path = path;
            e.state = "failed";
            e.reason = "its name is not RECIPIENT.TYPE.FORMAT[.anything]; nothing was sent";
            journal_.settleOutgoing(e.seq, e.state, 0, "", e.reason);
            report.failed.push_back({path, place(e), 0, static_cast<int64_t>(c.size), e.reason});
            return;
        }
        std::optional<std::string> bytes = readWhole(c.path);
        std::error_code ec;
        // Changed since it was listed: still being written.
        if (!bytes || bytes->size() != c.size || std::filesystem::last_write_time(c.path, ec) != c.mtime) return;

        OutgoingEntry e;
        e.path = path;
        e.seq = journal_.beginOutgoing(path, static_cast<int64_t>(bytes->size()));
        step("outgoing-journalled");
        int32_t number = 0;
        const BStr body = bodyFromBytes(*bytes, s_.raw);
        const int16_t retries = ws.reintentos();
        // One attempt: a failed attempt may have reached the platform, and
        // another would send the message twice.
        ws.SetReintentos(1);
        try {
            number = ws.SendMessage(fromUtf8(parts->recipient), fromUtf8(parts->type),
                                    body, fromUtf8(parts->format));
            ws.SetReintentos(retries);
        } catch (const AutomationError& error) {
            ws.SetReintentos(retries);
            if (neverSent(error) || sessionRefused(error)) {
                // Nothing reached the platform, or it refused the session:
                // the file stays and goes at a later round.
                journal_.forgetOutgoing(e.seq);
                throw;
            }
            const bool local = refusedBeforeSending(error);
            const bool refused = local || (error.number() == errnum::kReplyStatus && !error.description().empty());
            e.state = refused ? "failed" : "uncertain";
            e.reason = local     ? "it cannot be sent as it is, nothing was sent: " + errorText(error)
                       : refused ? "the platform refused it: " + errorText(error)
                                 : "the platform's answer did not arrive (" + errorText(error) +
                                       "); whether it received the message is unknown";
            step("outgoing-sent");
            journal_.settleOutgoing(e.seq, e.state, 0, "", e.reason);
            step("outgoing-settled");
            const std::string placed = place(e);
            (refused ? report.failed : report.uncertain)
                .push_back({path, placed, 0, static_cast<int64_t>(bytes->size()), e.reason});
            return;
        }
        step("outgoing-sent");
        e.state = "sent";
        e.number = number;
        journal_.settleOutgoing(e.seq, "sent", number, "00|" + std::to_string(number), "");
        step("outgoing-settled");
        report.sent.push_back({path, place(e), number, static_cast<int64_t>(bytes->size()), ""});
    }

    Context& ctx_;
    SyncSettings s_;
    SyncJournal& journal_;
    std::string killAt_;
};

// The gateway of the session that runSession runs, for its runner.
Gateway* activeGateway = nullptr;
RoundReport* activeReport = nullptr;

void runRound(Context& ctx) { activeGateway->round(*ctx.ws, *ctx.pendingList, *activeReport); }

const CommandSpec kRoundCommand{"sync", "", {}, "", "", 0, 0, Kind::Remote, nullptr, runRound};

// Waits until the time is up or a signal asks sync to stop.
void pause(std::chrono::seconds how) {
    const auto end = std::chrono::steady_clock::now() + how;
    while (!stopRequested && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::string roundLine(const RoundReport& r) {
    std::string line = std::to_string(r.received.size()) + " received, " + std::to_string(r.sent.size()) + " sent";
    if (!r.failed.empty()) line += ", " + std::to_string(r.failed.size()) + " failed";
    if (!r.uncertain.empty()) line += ", " + std::to_string(r.uncertain.size()) + " uncertain";
    return line;
}

int roundStatus(const RoundReport& r) {
    if (r.error) return r.error->number() == errnum::kReplyStatus ? kExitReplyStatus : kExitFailure;
    if (r.commandError) return r.commandError->status;
    const bool anyFailed = !r.failed.empty() || !r.uncertain.empty();
    if (!anyFailed) return kExitOk;
    return r.received.empty() && r.sent.empty() ? kExitFailure : kExitPartial;
}

void printItems(Output& output, const RoundReport& r) {
    std::string text;
    for (const auto& i : r.received)
        text += "received " + listingText(output.clean(i.what)) + " -> " + listingText(output.clean(i.file)) + "\n";
    for (const auto& i : r.sent)
        text += "sent " + listingText(output.clean(i.what)) + " -> " + std::to_string(i.number) +
                (i.file.empty() ? std::string() : " (" + listingText(output.clean(i.file)) + ")") + "\n";
    for (const auto& i : r.failed)
        text += "failed " + listingText(output.clean(i.what)) + ": " + terminalText(output.clean(i.reason)) +
                (i.file.empty() ? std::string() : " (" + listingText(output.clean(i.file)) + ")") + "\n";
    for (const auto& i : r.uncertain)
        text += "uncertain " + listingText(output.clean(i.what)) + ": " + terminalText(output.clean(i.reason)) +
                (i.file.empty() ? std::string() : " (" + listingText(output.clean(i.file)) + ")") + "\n";
    output.write(text);
}

void printJson(Output& output, const RoundReport& r, int status) {
    JsonWriter w;
    w.beginObject();
    w.key("time").value(journalTime());
    auto items = [&](const char* key, const std::vector<ItemReport>& list, bool outgoing) {
        w.key(key).beginArray();
        for (const auto& i : list) {
            w.beginObject().key(outgoing ? "file" : "id").value(output.clean(i.what));
            if (outgoing) {
                w.key("placed");
                if (i.file.empty()) w.null();
                else w.value(output.clean(i.file));
            } else if (!i.file.empty()) {
                w.key("file").value(output.clean(i.file));
            }
            if (i.number) w.key("number").value(i.number);
            if (i.bytes) w.key("bytes").value(i.bytes);
            if (!i.reason.empty()) w.key("reason").value(output.clean(i.reason));
            w.endObject();
        }
        w.endArray();
    };
    items("received", r.received, false);
    items("sent", r.sent, true);
    // A failed incoming message is named by its id, an outgoing one by its
    // file: both read "item".
    w.key("failed").beginArray();
    for (const auto& i : r.failed) {
        w.beginObject().key("item").value(output.clean(i.what)).key("reason").value(output.clean(i.reason));
        if (!i.file.empty()) w.key("placed").value(output.clean(i.file));
        w.endObject();
    }
    w.endArray();
    items("uncertain", r.uncertain, true);
    if (r.error || r.commandError) {
        w.key("error").beginObject();
        if (r.error)
            errorMembers(w, r.error->number(), output.clean(toUtf8(r.error->source())),
                         output.clean(toUtf8(r.error->description())));
        else
            errorMembers(w, r.commandError->number, "tarvikws", output.clean(r.commandError->description));
        if (!r.remedy.empty()) w.key("remedy").value(output.clean(r.remedy));
        w.endObject();
    }
    w.key("status").value(static_cast<int64_t>(status));
    w.endObject();
    output.write(w.str() + "\n");
}

}  // namespace

void prepareSync(Context& ctx) {
    const Options& o = ctx.o;
    if (!o.user) throw UsageError{"sync needs --user: it logs in for each session", "sync"};
    if (!o.has("--inbox")) throw UsageError{"sync needs --inbox DIR", "sync"};
    if (o.has("--once") && o.has("--every")) throw UsageError{"--once and --every exclude each other", "sync"};
    if (auto every = o.value("--every"); every && !parseDuration(*every))
        throw UsageError{"--every takes a duration from 1 s to 24 h: 90, 30s, 5m or 1h", "sync"};
    if (auto settle = o.value("--settle")) {
        const bool digits = !settle->empty() && settle->size() <= 5 &&
                            settle->find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stol(*settle) > 3600) throw UsageError{"--settle takes seconds, 0 to 3600", "sync"};
    }
    if (!o.has("--journal") && !stateFolder(ctx.services.getenv))
        throw UsageError{"there is no state folder for the journal (set XDG_STATE_HOME or HOME), or name it with "
                         "--journal FILE",
                         "sync"};
    std::string why;
    if (!journalAvailable(why)) throw CommandError{kFileNotFound, why};
    for (const char* option : {"--inbox", "--outbox"}) {
        auto dir = o.value(option);
        if (!dir) continue;
        if (dir->empty()) throw UsageError{std::string(option) + " takes a folder", "sync"};
        const std::filesystem::path folder = pathOf(*dir);
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (!std::filesystem::is_directory(folder, ec))
            throw CommandError{kFileNotFound, "cannot use " + *dir + " as " + (option + 2) + ": it is not a folder"};
    }
    if (o.value("--inbox") && o.value("--outbox") &&
        std::filesystem::equivalent(pathOf(*o.value("--inbox")), pathOf(*o.value("--outbox"))))
        throw UsageError{"--inbox and --outbox must be different folders", "sync"};
    // An inbox that cannot take a file fails here, before anything is asked for.
    NewFile probe(*o.value("--inbox"), "probe");
}

void runSync(Context& ctx) {
    const Options& o = ctx.o;
    Output& output = ctx.output;
    SyncSettings s;
    s.inbox = *o.value("--inbox");
    s.outbox = o.value("--outbox").value_or("");
    s.raw = o.has("--raw");
    s.once = o.has("--once");
    if (auto every = o.value("--every")) s.every = *parseDuration(*every);
    if (auto settle = o.value("--settle")) s.settle = std::chrono::seconds(std::stol(*settle));
    s.journal = o.value("--journal").value_or("");
    if (s.journal.empty()) s.journal = *stateFolder(ctx.services.getenv) + "/sync.journal";

    // The passwords are read once (from a file, the environment, the terminal
    // or standard input) and serve every session.
    const ConnectorSecrets secrets = obtainConnectorSecrets(ctx, true);
    SyncJournal journal(s.journal);
    removeLeftovers(pathOf(s.inbox));
    const StopSignals signals;
    Gateway gateway(ctx, s, journal);

    int failures = 0;
    int status = kExitOk;
    bool first = true;
    while (!stopRequested) {
        if (!first) {
            pause(failures > 0 ? retryPause(s.every, failures - 1) : s.every);
            if (stopRequested) break;
        }
        first = false;
        RoundReport report;
        activeGateway = &gateway;
        activeReport = &report;
        try {
            // What an earlier round left journalled goes where it belongs
            // first, whether or not the platform can be reached.
            gateway.placeJournalled(report);
            // A session of its own for each round: a platform that went away
            // is found again, and a token that expired is replaced.
            ctx.remedy.clear();
            runRemote(kRoundCommand, ctx, &secrets);
        } catch (const LoginRefused&) {
            // The same password would be refused again: sync ends.
            ctx.ws = nullptr;
            throw;
        } catch (const AutomationError& e) {
            report.error = e;
            report.remedy = ctx.remedy;
        } catch (const CommandError& e) {
            report.commandError = e;
            report.remedy = ctx.remedy;
        }
        ctx.ws = nullptr;
        ctx.pendingList = nullptr;
        activeGateway = nullptr;
        activeReport = nullptr;
        status = roundStatus(report);
        const bool failed = report.error || report.commandError;
        failures = failed ? failures + 1 : 0;

        if (output.json()) printJson(output, report, status);
        else printItems(output, report);
        output.out().flush();
        // One line a round on standard error; with --quiet only a round that
        // went wrong.
        if (!o.quiet || status != kExitOk) {
            std::string line = "tarvikws: sync " + journalTime() + ": " + roundLine(report);
            if (report.error) line += "; the round failed: " + output.clean(errorText(*report.error));
            if (report.commandError) line += "; the round failed: " + output.clean(report.commandError->description);
            if (!report.remedy.empty()) line += " (" + output.clean(report.remedy) + ")";
            if (!s.once && !stopRequested)
                line += "; next round in " + durationText(failed ? retryPause(s.every, failures - 1) : s.every);
            output.err() << terminalText(line) << '\n';
            output.err().flush();
        }
        if (s.once) break;
    }
    if (!s.once) {
        if (!o.quiet) {
            output.err() << "tarvikws: sync stopped\n";
            output.err().flush();
        }
        // Stopped on request: the rounds' troubles were each reported.
        status = kExitOk;
    }
    ctx.status = status;
}

#endif

}  // namespace tarvik::cli
