// The progress line of a transfer above 1 MB, on standard error. On a
// terminal it is one line rewritten in place and ended when the exchange
// ends; elsewhere (--verbose into a file or a pipe) a line at each tenth
// of the way (each 10 MB when the size is not known) and at the end.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>

#include "client/soap_client.hpp"

namespace tarvik::cli {

class TransferDisplay {
public:
    // The least a body must hold for its transfer to show.
    static constexpr int64_t kShownAbove = 1000000;

    TransferDisplay(std::ostream& err, bool terminal) : err_(err), terminal_(terminal) {}

    // A new exchange, named by label ("SendMessage", "description").
    void begin(std::string label);
    void update(const TransferProgress& p);
    // The exchange ended, whole or not: the terminal's line is ended.
    void end();

    // "sent 4.2 of 13.4 MB (31%)", "received 12.0 MB"; empty when neither
    // direction is large enough to show.
    static std::string describe(const TransferProgress& p);

private:
    std::ostream& err_;
    bool terminal_;
    std::string label_;
    bool open_ = false;       // a terminal line is showing
    size_t shownWidth_ = 0;   // its width, for rewriting it
    std::pair<int, int64_t> lastStep_;  // elsewhere: the phase and step last printed
};

}  // namespace tarvik::cli
