#include "cli/redact.hpp"

#include <algorithm>

#include "cli/json.hpp"

namespace tarvik::cli {

namespace {

std::string xmlEscape(std::string_view s, bool escapeQuotes) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += escapeQuotes ? "&quot;" : "\""; break;
        case '\'': out += escapeQuotes ? "&apos;" : "'"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

void Redactor::add(std::string_view secret) {
    if (secret.empty()) return;
    secrets_.emplace_back(secret);
    const std::string quoted = jsonQuote(secret);
    for (std::string form : {std::string(secret), xmlEscape(secret, false), xmlEscape(secret, true),
                             quoted.substr(1, quoted.size() - 2)}) {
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
