// tarvikws sync: a folder gateway that runs unattended. Each round writes the
// messages waiting on the platform into an inbox folder and sends the files
// dropped into an outbox folder, with a journal (cli/sync_journal.hpp) that
// makes every step survive a crash.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::cli {

struct Context;

// What an outbox file's name says: RECIPIENT.TYPE.FORMAT[.anything], each of
// the three not empty; nullopt for any other name.
struct OutboxName {
    std::string recipient, type, format;
};
std::optional<OutboxName> parseOutboxName(std::string_view fileName);

// Whether a file of the outbox is one sync leaves alone: a hidden name (".x")
// or one still being written under a ".tmp" suffix.
bool skippedOutboxName(std::string_view fileName);

// A duration of --every: N seconds, or N with s, m or h ("90", "30s", "5m",
// "1h"); at least 1 s, at most 24 h. nullopt when it is not one.
std::optional<std::chrono::seconds> parseDuration(std::string_view text);

// The pause before the next round after failures failed rounds in a row:
// every after none, doubled for each failure, and never more than the
// longer of every and 15 minutes.
std::chrono::seconds retryPause(std::chrono::seconds every, int failures);

// The points of a message's way at which the test hook can stop the program
// (TARVIK_SYNC_TEST_KILL=STEP raises SIGKILL there, the first time it is
// reached).
inline constexpr const char* kSyncSteps[] = {
    "incoming-journalled",  // the fetch is journalled, GetMessage not yet made
    "incoming-fetched",     // GetMessage answered, nothing written
    "incoming-written",     // the file is whole on disk, the journal does not say so
    "outgoing-journalled",  // "sending" is journalled, SendMessage not yet made
    "outgoing-sent",        // SendMessage answered, the journal does not say so
    "outgoing-settled",     // the reply is journalled, the file not yet moved
    "outgoing-moved",       // the file is moved, the journal does not say so
};

void prepareSync(Context& ctx);
void runSync(Context& ctx);

}  // namespace tarvik::cli
