// The platform's reply convention: every operation answers a text made of a
// status of two characters, a separator character and the payload. The
// status "00" is success; any other reply is the operation's refusal.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "util/automation.hpp"

namespace tarvik {

// Where a reply's payload starts: after the status and its separator.
inline constexpr size_t kReplyPayloadAt = 3;

// A reply split at the places the convention gives.
template <typename Char>
struct ReplyParts {
    std::basic_string_view<Char> status;   // the first two characters (fewer in a shorter reply)
    std::basic_string_view<Char> payload;  // from kReplyPayloadAt on; empty in a shorter reply
    size_t payloadAt = 0;                  // where payload starts in the reply: kReplyPayloadAt, or its length
    bool separated = false;                // the reply reaches its payload: status and separator are there

    // The status is "00".
    bool ok() const { return status.size() == 2 && status[0] == Char('0') && status[1] == Char('0'); }
};

template <typename Char>
ReplyParts<Char> splitReply(std::basic_string_view<Char> reply) {
    ReplyParts<Char> parts;
    parts.status = reply.substr(0, 2);
    parts.payloadAt = reply.size() < kReplyPayloadAt ? reply.size() : kReplyPayloadAt;
    parts.payload = reply.substr(parts.payloadAt);
    parts.separated = reply.size() >= kReplyPayloadAt;
    return parts;
}

inline ReplyParts<char16_t> splitReply(BStrView reply) { return splitReply<char16_t>(reply); }

// The same split of a reply in UTF-8, where its status and separator are
// three ASCII bytes, which are then its first three characters. Nothing for
// any other reply (shorter, or with a character of more bytes among them):
// such a reply is split as text, once converted.
inline std::optional<ReplyParts<char>> splitReplyUtf8(std::string_view reply) {
    if (reply.size() < kReplyPayloadAt) return std::nullopt;
    for (size_t i = 0; i < kReplyPayloadAt; ++i)
        if (static_cast<unsigned char>(reply[i]) >= 0x80) return std::nullopt;
    return splitReply<char>(reply);
}

}  // namespace tarvik
