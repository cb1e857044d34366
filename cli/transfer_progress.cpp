/*
 * Turns byte counts into progress text and decides when to show it. Each update goes through
 * phaseOf, which picks the direction worth reporting or none for small transfers. A terminal gets
 * one line that is rewritten in place, other output a new line per step reached. begin and end
 * bracket a transfer, and the width, step and open line they reset carry over between updates.
 */
#include "cli/transfer_progress.hpp"

#include <cstdio>
#include <ostream>
#include <utility>

namespace tarvik::cli {

namespace {

std::string megabytes(int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e6);
    return text;
}

// The percentage is rounded down and capped at 100: 5000000 of 20000000 sent gives "sent 5.0 of
// 20.0 MB (25%)". With no known total, just the amount is shown.
std::string part(const char* verb, int64_t done, int64_t total) {
    std::string s = std::string(verb) + " " + megabytes(done);
    if (total > 0) {
        s += " of " + megabytes(total) + " MB (" + std::to_string(done >= total ? 100 : done * 100 / total) + "%)";
    } else {
        s += " MB";
    }
    return s;
}

enum class Phase { None, Sending, Receiving };

Phase phaseOf(const TransferProgress& p) {
    const bool bigSend = p.sendTotal > TransferDisplay::kShownAbove;
    const bool bigReceive = p.receiveTotal > TransferDisplay::kShownAbove || p.received > TransferDisplay::kShownAbove;
    // A finished big upload stays in this phase at 100% until the reply proves big as well, and
    // only then gives way to receiving.
    if (bigSend && (p.sent < p.sendTotal || !bigReceive)) return Phase::Sending;
    if (bigReceive) return Phase::Receiving;
    return Phase::None;
}

// Where a line outside a terminal is due: the phase and its tenth (or its
// 10 MB when the size is unknown).
std::pair<int, int64_t> stepOf(const TransferProgress& p) {
    const Phase phase = phaseOf(p);
    switch (phase) {
        case Phase::Sending:
            return {1, p.sent >= p.sendTotal ? 10 : p.sent * 10 / p.sendTotal};
        case Phase::Receiving:
            if (p.receiveTotal > 0) return {2, p.received >= p.receiveTotal ? 10 : p.received * 10 / p.receiveTotal};
            // With no total, 25000000 bytes received is step 2. The separate code 3 keeps these
            // steps from being mistaken for tenths of a known size.
            return {3, p.received / 10000000};
        case Phase::None:
            break;
    }
    return {0, 0};
}

}  // namespace

std::string TransferDisplay::describe(const TransferProgress& p) {
    switch (phaseOf(p)) {
        case Phase::Sending: return part("sent", p.sent, p.sendTotal);
        case Phase::Receiving: return part("received", p.received, p.receiveTotal);
        case Phase::None: break;
    }
    return {};
}

void TransferDisplay::begin(std::string label) {
    // Closes a line the previous transfer may have left open, so the new label does not overwrite
    // it.
    end();
    label_ = std::move(label);
    // Real steps have codes from 1 up, so the first one after this reset differs from it and is
    // printed.
    lastStep_ = {};
}

void TransferDisplay::update(const TransferProgress& p) {
    const std::string what = describe(p);
    if (what.empty()) return;
    const std::string line = "tarvikws: " + label_ + ": " + what;
    if (terminal_) {
        // Rewritten in place; blanks cover what a longer line left.
        std::string shown = "\r" + line;
        // If the last line had 40 characters and this one has 37, three blanks wipe the remainder.
        // The width kept is that of the text without blanks.
        if (line.size() < shownWidth_) shown.append(shownWidth_ - line.size(), ' ');
        shownWidth_ = line.size();
        open_ = true;
        err_ << shown;
        err_.flush();
        return;
    }
    const std::pair<int, int64_t> step = stepOf(p);
    if (step == lastStep_) return;
    lastStep_ = step;
    err_ << line << '\n';
    err_.flush();
}

// The newline is written only if a rewritten line is open, so calling this twice adds no blank
// line.
void TransferDisplay::end() {
    if (open_) {
        err_ << '\n';
        err_.flush();
    }
    open_ = false;
    shownWidth_ = 0;
}

}  // namespace tarvik::cli
