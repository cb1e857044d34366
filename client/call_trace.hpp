// The trace a TarvikWS object writes when a support person switches it on:
// one JSON line per event (a call, each of its attempts, and at the
// envelopes level each exchange), appended to a file that rotates at a size.
// A trace that cannot be written never fails a call: the file is opened
// again only now and then, and a line that cannot go out is dropped.
//
// What is decided here, once for every caller: which switch wins
// (chooseTraceSettings), what a line holds, what is masked (passwords given
// to Authenticate, session tokens, and whatever the SOAP client masks itself:
// its HTTP and proxy passwords), how large a file grows and how many are kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/soap_client.hpp"
#include "util/automation.hpp"

namespace tarvik {

enum class TraceLevel {
    Calls,      // each call and each attempt: durations, status, sizes, errors
    Envelopes,  // the same, with every request and reply as it went and came
};

struct TraceSettings {
    std::string path;  // UTF-8
    TraceLevel level = TraceLevel::Calls;
    // The file rotates when a line would take it past maxBytes: FILE.1 becomes
    // FILE.2, FILE becomes FILE.1, and a new FILE is begun; `files` are kept
    // in all (FILE and files - 1 older ones).
    uint64_t maxBytes = 10u * 1024 * 1024;
    int files = 3;
    // After a failure to open or write, the file is tried again no sooner
    // than this.
    std::chrono::milliseconds retryAfter{10000};
};

// The two values one place holds (the environment, the user's or the
// machine's registry key): the file and the level, as text. Absent values
// are empty.
struct TraceSwitch {
    std::string trace;  // a path, or "off"
    std::string level;  // "calls" or "envelopes" (case-insensitive); else calls
};

// The settings of the first place, in the order given, whose trace value is
// not empty; nothing when none has one or when that value is "off" (in any
// case), which switches the trace off whatever the later places say. The
// level is read from the same place as the file.
std::optional<TraceSettings> chooseTraceSettings(const std::vector<TraceSwitch>& inOrder);

// "calls" or "envelopes".
const char* traceLevelName(TraceLevel level);

// A trace file, shared by every object of the process that writes to the
// same path, so that their lines never interleave.
class TraceFile {
public:
    // The file for settings.path (made on first use; the settings of the
    // first object to open a path hold while any object still has it).
    static std::shared_ptr<TraceFile> open(const TraceSettings& settings);

    explicit TraceFile(TraceSettings settings);
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // Appends one line (its newline added here) in one write, rotating first
    // when it would take the file past its size. Never throws; a line that
    // cannot be written is dropped. False when it was dropped.
    bool write(std::string_view line) noexcept;

    const TraceSettings& settings() const { return settings_; }

private:
    bool ensureOpen(std::chrono::steady_clock::time_point now);
    void closeFile();
    bool rotate();

    TraceSettings settings_;
    std::mutex mutex_;
    int fd_ = -1;
    bool cutShort_ = false;  // the file ends in a piece of a line
    uint64_t size_ = 0;      // the file's size, as last seen and written since
    int linesSinceSize_ = 0;
    std::optional<std::chrono::steady_clock::time_point> failedAt_;
};

// Names an error number ("Timeout", "ReplyStatus"); empty when it has none.
using ErrorNamer = std::function<std::string_view(int32_t)>;

// The system's numbers of the calling process and thread, as its own tools
// show them. By default the C library's process id and, on Linux, the
// kernel's thread id.
struct ThreadIds {
    uint64_t (*process)() = nullptr;
    uint64_t (*thread)() = nullptr;
};

// The trace of one TarvikWS object: it numbers the object, hooks its SOAP
// client and writes the lines of each call. Used by the engine only; every
// member is cheap and throws nothing that reaches a call.
class CallTrace {
public:
    CallTrace(const TraceSettings& settings, ErrorNamer namer, ThreadIds ids);
    ~CallTrace();

    // Opens the trace the settings name, or nothing when settings is empty.
    static std::shared_ptr<CallTrace> make(const std::optional<TraceSettings>& settings, ErrorNamer namer = {},
                                           ThreadIds ids = {});

    uint64_t object() const { return object_; }
    TraceLevel level() const { return level_; }

    // Sends the client's exchanges to self, which is this trace (its
    // exchange reports for the status and the sizes, and at the envelopes
    // level its trace); the client may outlive it. detach takes them away.
    static void attach(const std::shared_ptr<CallTrace>& self, SoapClient& client);
    static void detach(SoapClient& client);

    // A call of a public member: begun, then ended with its error (null:
    // success; unknown: a failure that is no automation error). A call begun
    // inside another (GetMessageByLong's GetMessage) is part of it.
    void begin(const char* method);
    void end(const AutomationError* error, bool unknown = false);

    // One attempt of the current call's operation (a name that lives as
    // long as the call). Its line is written when it failed or came back
    // empty; the call's line tells the last one.
    void attemptBegin(const char16_t* operation, int attempt);
    void attemptEnd(const AutomationError* error, bool emptyReply);

    // Texts masked from now on: the password of a login while it runs (with
    // the envelopes of that call held back until it ends), a session token
    // for as long as the object lives.
    void maskPassword(const BStr& password);
    void forgetPassword();
    void maskToken(const BStr& token);

    // The masked form of text (for tests and for the lines).
    std::string masked(std::string_view text) const;

private:
    struct Exchange {
        int status = 0;
        int64_t sent = -1, received = -1;
    };
    // Renders the rest of a line, masking what it shows.
    using Render = std::function<void(std::string& line)>;
    void onProgress(const TransferProgress& p);
    void onTrace(TraceKind kind, std::string_view text);
    // Writes the line of head (the event, its time and its ids) and what
    // render adds: now or, while a login is held back, when it ends.
    void emit(std::string head, Render render);
    std::string head(const char* event) const;
    void appendError(std::string& line, const AutomationError* error, bool unknown) const;
    static void appendExchange(std::string& line, const Exchange& e);
    void appendText(std::string& line, const char* key, std::string_view text) const;

    std::shared_ptr<TraceFile> file_;
    ErrorNamer namer_;
    TraceLevel level_;
    uint64_t object_;
    // The call in hand.
    int depth_ = 0;
    const char* method_ = nullptr;
    std::chrono::steady_clock::time_point callStart_;
    int attempts_ = 0;
    // The attempt in hand.
    const char16_t* operation_ = nullptr;  // a name that outlives the call
    int attempt_ = 0;
    std::chrono::steady_clock::time_point attemptStart_;
    std::chrono::steady_clock::duration lastAttemptTook_{};
    Exchange exchange_;      // the last exchange of the attempt in hand
    Exchange lastExchange_;  // of the call
    // Masks.
    std::string password_;
    std::vector<std::string> tokens_;
    bool holding_ = false;
    std::vector<std::pair<std::string, Render>> held_;  // lines waiting for the login's token
    ThreadIds ids_;
    uint64_t pid_ = 0;
};

// ---- the pieces of a line, shared with the viewer's tests

// Appends text to out as a JSON string (quotes included): control
// characters, quote and backslash escaped, bytes that are not UTF-8 as
// U+FFFD, so that every line is valid JSON in UTF-8.
void appendJsonString(std::string& out, std::string_view text);

// The time as "2027-01-02T10:45:51.123Z" (UTC).
std::string isoTime(std::chrono::system_clock::time_point t);

// One line of a trace read back: each member by its name, the members of a
// member object as "error.number"; strings unescaped (UTF-8), numbers and
// true and false as written. Nothing when the line is no JSON object (one
// cut short, or from another program).
using TraceRecord = std::map<std::string, std::string>;
std::optional<TraceRecord> readTraceLine(std::string_view line);

}  // namespace tarvik
