// ASCII and URL helpers of the SOAP client, its transports and the
// description reader, written once: case-insensitive ASCII, hexadecimal
// digits, the parts of a URL that decide where a request goes, and a URL as
// messages and traces show it.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "util/numtext.hpp"

namespace tarvik::soap {

inline char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

inline bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lowerAscii(x) == lowerAscii(y);
           });
}

inline bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalsNoCase(s.substr(0, prefix.size()), prefix);
}

// Whether the text holds an ASCII control character (or DEL), which no URL,
// method or header may carry.
inline bool hasAsciiControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The value of a hexadecimal digit, or -1 (util's one definition).
inline int hexValue(char c) { return tarvik::hexValue(static_cast<char16_t>(static_cast<unsigned char>(c))); }

// The text with its %XX escapes decoded; a % not followed by two hex digits
// stays as it is.
inline std::string percentDecoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// A file: URL (any case of the scheme).
inline bool isFileUrl(std::string_view s) { return startsWithNoCase(s, "file:"); }

// The local path a file: URL names (file:///p, file://localhost/p, file:/p;
// file:///C:/dir/x.wsdl names C:/dir/x.wsdl), escapes decoded; nothing when
// it names another machine.
inline std::optional<std::string> filePathOfUrl(std::string_view url) {
    std::string_view rest = url.substr(std::min<size_t>(5, url.size()));
    if (rest.rfind("//", 0) == 0) {
        rest.remove_prefix(2);
        const size_t slash = rest.find('/');
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && !equalsNoCase(host, "localhost")) return std::nullopt;
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    std::string path = percentDecoded(rest);
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (path.size() > 2 && path[0] == '/' && letter(path[1]) && path[2] == ':') path.erase(0, 1);
    return path;
}

// An http: or https: URL (the schemes the transports speak).
inline bool isNetworkUrl(std::string_view s) { return startsWithNoCase(s, "http://") || startsWithNoCase(s, "https://"); }

// The scheme of a URL before "://", in lower case; empty when there is none.
inline std::string schemeOf(std::string_view url) {
    const size_t c = url.find("://");
    return c == std::string_view::npos ? std::string() : lowerAscii(url.substr(0, c));
}

// "host:port" taken apart at its last colon outside brackets ("[::1]:80"):
// the port is empty when none is given.
struct HostPort {
    std::string_view host, port;
};
inline HostPort splitHostPort(std::string_view s) {
    const size_t bracket = s.rfind(']');
    const size_t colon = s.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket))
        return {s.substr(0, colon), s.substr(colon + 1)};
    return {s, {}};
}

// The origin of an http or https URL: "scheme://host:port", host in lower
// case, the scheme's port when none is given, user information left out.
// Empty for anything else.
inline std::string originOf(std::string_view url) {
    const std::string scheme = schemeOf(url);
    if (scheme != "http" && scheme != "https") return {};
    std::string_view rest = url.substr(url.find("://") + 3);
    rest = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    auto [host, port] = splitHostPort(rest);
    if (host.empty()) return {};
    if (port.empty()) port = scheme == "https" ? "443" : "80";
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    return scheme + "://" + lowerAscii(host) + ":" + std::string(port);
}

// A URL as descriptions and traces show it: without its user information
// ("http://user:pw@host/" reads "http://host/"). Other texts come back as
// they are.
inline std::string shownUrl(std::string_view url) {
    const size_t start = url.find("://");
    if (start == std::string_view::npos) return std::string(url);
    const size_t hostEnd = std::min(url.find_first_of("/?#", start + 3), url.size());
    const size_t at = url.substr(0, hostEnd).rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(url);
    return std::string(url.substr(0, start + 3)) + std::string(url.substr(at + 1));
}

}  // namespace tarvik::soap
