#include "cli/redact.hpp"

#include <algorithm>

#include "cli/json.hpp"
#include "util/automation.hpp"

namespace tarvik::cli {

namespace {

// The XML forms of a text: with or without the quotes escaped, and with a
// carriage return as it stands or as the reference "&#13;" that our SOAP
// client writes so that the receiver's end-of-line handling keeps it.
std::string xmlEscape(std::string_view s, bool escapeQuotes, bool escapeCr) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += escapeQuotes ? "&quot;" : "\""; break;
        case '\'': out += escapeQuotes ? "&apos;" : "'"; break;
        case '\r': out += escapeCr ? "&#13;" : "\r"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

void Redactor::add(std::string_view secret) {
    if (secret.empty()) return;
    secrets_.emplace_back(secret);
    // The secret as the client sends it: converted to UTF-16 and back, so
    // that whatever the conversion changes is masked in its changed form too.
    const std::string sent = toUtf8(fromUtf8(secret));
    std::vector<std::string> candidates;
    for (const std::string& s : {std::string(secret), sent}) {
        const std::string quoted = jsonQuote(s);
        for (std::string form : {s, xmlEscape(s, false, false), xmlEscape(s, true, false),
                                 xmlEscape(s, false, true), xmlEscape(s, true, true),
                                 quoted.substr(1, quoted.size() - 2)})
            candidates.push_back(std::move(form));
    }
    for (std::string& form : candidates) {
        if (std::find(forms_.begin(), forms_.end(), form) == forms_.end()) forms_.push_back(form);
    }
    std::sort(forms_.begin(), forms_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string Redactor::apply(std::string_view text) const {
    if (forms_.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        bool matched = false;
        for (const auto& form : forms_) {
            if (text.compare(i, form.size(), form) == 0) {
                out += kMask;
                i += form.size();
                matched = true;
                break;
            }
        }
        if (!matched) out += text[i++];
    }
    return out;
}

}  // namespace tarvik::cli
