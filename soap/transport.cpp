/*
 * Checks and normalises the text that goes into an HTTP exchange, without doing any input or
 * output itself. Outgoing requests and proxy settings that cannot be used end in failTransport,
 * while an unusable length value from a reply comes back as an empty optional, leaving the failure
 * to the caller. The functions share no state, so they can be called in any order.
 */
#include "soap/transport.hpp"

#include <algorithm>
#include <cstdint>

#include "soap/errors.hpp"
#include "soap/url_text.hpp"

namespace tarvik::soap {

void checkRequest(const HttpRequest& request) {
    // The URL as shown is only worked out for a request that fails.
    auto refuse = [&request](const char* why) {
        failTransport(TransportFault::BadRequest, Where{shownUrl(request.url), {}}, why);
    };
    if (request.url.empty()) failTransport(TransportFault::BadRequest, Where{}, "no URL");
    if (hasAsciiControl(request.url)) refuse("control characters in the URL");
    if (!isNetworkUrl(request.url) || originOf(request.url).empty()) refuse("not an http or https URL");
    if (request.method.empty() || hasAsciiControl(request.method) || request.method.find(' ') != std::string::npos)
        refuse("not a valid HTTP method");
    for (const auto& [name, value] : request.headers) {
        // A colon or space in the name would move the point where name and value split; the value
        // may hold both, or be empty.
        if (name.empty() || hasAsciiControl(name) || hasAsciiControl(value) || name.find_first_of(": ") != std::string::npos)
            refuse("not a valid HTTP header");
    }
}

std::optional<int64_t> contentLength(std::string_view value) {
    std::optional<int64_t> length;
    for (;;) {
        // Without a further comma this is the whole size, which marks the last item below. "5, 5"
        // gives 5; "5," fails on its empty second item.
        const size_t comma = std::min(value.find(','), value.size());
        std::string_view item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t' || item.back() == '\r' || item.back() == '\n'))
            item.remove_suffix(1);
        if (item.empty()) return std::nullopt;
        int64_t n = 0;
        for (const char c : item) {
            if (c < '0' || c > '9') return std::nullopt;
            // Tested before multiplying, since signed overflow is undefined: after
            // 922337203685477580 a 7 still fits, an 8 does not.
            if (n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (length && *length != n) return std::nullopt;
        length = n;
        if (comma == value.size()) return length;
        value.remove_prefix(comma + 1);
    }
}

std::string proxyAddress(std::string_view setting, const std::string& shownTarget) {
    std::string_view p = setting;
    while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) p.remove_suffix(1);
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
    if (startsWithNoCase(p, "http://")) p.remove_prefix(7);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    // "host:" is the host on the default port; no host at all is no proxy.
    if (!p.empty() && p.back() == ':') p.remove_suffix(1);
    if (p.empty() || p.front() == ':') return {};
    const bool plain = std::all_of(p.begin(), p.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_' || c == ':' || c == '[' || c == ']';
    });
    // The error carries the target and not the setting, which may contain a password.
    if (!plain) failTransport(TransportFault::ProxySetting, Where{shownTarget, {}});
    return std::string(p) + (splitHostPort(p).port.empty() ? ":80" : "");
}

}  // namespace tarvik::soap
