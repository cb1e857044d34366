// The simulated platform behind the SOAP layer: logins and tokens, one message
// queue per company, the port documents and the generic functions. Every
// operation takes its arguments as UTF-8 texts in WSDL order and returns the
// reply text ("00|payload" or a failure status and a readable text).
// Thread-safe: one lock around the state (the sessions and the queues; the
// config never changes).
#pragma once

#include <cstdint>
#include <deque>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim/simulator.hpp"
#include "sim/state.hpp"

namespace tarvik::sim {

// Compares two texts in a time that depends on their length only, so that a
// wrong secret takes as long as a nearly right one.
bool sameInConstantTime(const std::string& a, const std::string& b);

struct Operation {
    std::string name;
    std::vector<std::string> parts;  // argument part names, in order
};

// The eight remote operations and their argument parts.
const std::vector<Operation>& operations();
const Operation* findOperation(std::string_view name);

// The reply statuses the simulator gives, with their texts.
namespace status {
inline constexpr const char* kBadLogin = "10|Invalid user or password";
inline constexpr const char* kBadToken = "11|Invalid or expired token";
inline constexpr const char* kTokenCompany = "12|Token not issued for this company";
inline constexpr const char* kNotAllowed = "13|User may not act for this company";
inline constexpr const char* kUnknownMessage = "20|Unknown message";
inline constexpr const char* kNotBase64 = "21|Message body is not Base64";
inline constexpr const char* kUnknownRecipient = "22|Unknown recipient";
inline constexpr const char* kBadTypeOrFormat = "23|Message type or format may not hold \",\", \".\" or a line break";
inline constexpr const char* kSenderMismatch = "24|Sender is not the company of the session";
inline constexpr const char* kQueueFull = "25|The recipient's queue is full";
inline constexpr const char* kBadDate = "30|Invalid date text, expected yyyymmddhhmmss";
inline constexpr const char* kNoDocument = "40|Document not found";
inline constexpr const char* kUnknownFunction = "41|Unknown function";
inline constexpr const char* kUnknownPortCall = "42|Unknown port call";
}  // namespace status

// The 14-digit local date text of a time; whether a text is a valid one.
std::string dateText(std::time_t t);
bool isDateText(std::string_view text);
// Standard Base64 alphabet, "=" padding, length a multiple of 4, no blanks.
bool isBase64(std::string_view text);

struct StoredMessage {
    int64_t number = 0;
    std::string type, format, sender;
    std::string body;      // Base64, as sent
    std::string received;  // date text
    bool fetched = false;
};

class Platform {
public:
    using Clock = std::function<std::time_t()>;

    // With Config::statePath, opens the state file and goes on from what it
    // holds (throws std::runtime_error naming the file when it cannot).
    explicit Platform(Config config, Clock clock = nullptr);
    ~Platform();

    // Runs an operation. Throws std::invalid_argument for an unknown
    // operation or a wrong number of arguments (a malformed request).
    // With user: where the user of the session a call's token names goes,
    // as userOfToken() would give it after the call (left as it is for a
    // login, which has no session yet).
    std::string call(std::string_view operation, const std::vector<std::string>& args,
                     std::string* user = nullptr);

    // The messages waiting in a company's queue, fetched or not.
    std::vector<StoredMessage> queue(const std::string& esnif) const;
    // How many messages of a company's queue wait and how many were fetched.
    struct QueueCounts {
        std::size_t pending = 0, fetched = 0;
    };
    QueueCounts counts(const std::string& esnif) const;
    // Part of a company's queue, oldest first: of the messages that match
    // (all with no test), those from the offset on, at most limit of them;
    // total is how many match. Only the part is copied.
    std::vector<StoredMessage> queuePage(const std::string& esnif,
                                         const std::function<bool(const StoredMessage&)>& match,
                                         std::size_t offset, std::size_t limit, std::size_t& total) const;
    // Takes a message off its queue (and the state file); false when the
    // company has no message of that number.
    bool removeMessage(const std::string& esnif, int64_t number);
    // The user a session's token was given to; "" when no session has it.
    std::string userOfToken(const std::string& token) const;
    // Empties every queue. Message numbers go on from where they were, so a
    // number is never given twice.
    void clearMessages();
    const Config& config() const { return config_; }

private:
    struct Session {
        std::string user, esnif;
        std::time_t expires = 0;  // 0: never
    };

    std::string authenticate(const std::string& user, const std::string& pass,
                             const std::string& esnif);
    // Empty when the token is valid for the company, else the failure reply.
    // With user: the session's user, when the token names a live one.
    std::string checkSession(const std::string& token, const std::string& esnif, std::string* user = nullptr);
    std::string sendMessage(const std::vector<std::string>& a);
    std::string pendingMessages(const std::string& esnif, const std::string& from);
    std::string getMessage(const std::string& esnif, const std::string& trkId);
    std::string entregueseAdmitase(const std::vector<std::string>& a) const;
    std::string genericWS(const std::vector<std::string>& a) const;
    std::time_t now() const;

    Config config_;
    Clock clock_;
    mutable std::mutex mutex_;
    using Sessions = std::map<std::string, Session>;
    // Ends a session, and takes it off its user's list.
    Sessions::iterator endSession(Sessions::iterator it);

    Sessions sessions_;  // by token
    std::map<std::string, std::deque<std::string>> userSessions_;  // by user: the tokens, oldest first
    std::map<std::string, std::vector<StoredMessage>> queues_;  // by recipient
    int64_t nextNumber_;
    std::unique_ptr<StateStore> store_;  // with Config::statePath: every change goes there first
};

}  // namespace tarvik::sim
