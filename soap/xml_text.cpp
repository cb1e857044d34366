#include "soap/xml_text.hpp"

namespace tarvik::soap {

size_t findInvalidXmlChar(BStrView text) {
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const char16_t c = text[i];
        if (c < 0x20) {
            if (c != u'\t' && c != u'\n' && c != u'\r') return i;
        } else if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= n || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return i;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return i;
        } else if (c == 0xFFFE || c == 0xFFFF) {
            return i;
        }
    }
    return BStrView::npos;
}

namespace {

// The entity for an ASCII character that needs one, or null.
inline const char* entityFor(char32_t c) {
    switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return "&quot;";
        case '\'': return "&apos;";
        case '\r': return "&#13;";
        default: return nullptr;
    }
}

}  // namespace

void appendEscaped(std::string& out, BStrView text) {
    // Every character that needs an entity is ASCII, and UTF-8 never uses an
    // ASCII byte inside a longer sequence, so escaping the UTF-8 form is exact.
    appendEscaped(out, std::string_view(toUtf8(text)));
}

void appendEscaped(std::string& out, std::string_view utf8) {
    out.reserve(out.size() + utf8.size());
    for (char ch : utf8) {
        if (const char* e = entityFor(static_cast<unsigned char>(ch))) out += e;
        else out.push_back(ch);
    }
}

std::string escaped(std::string_view utf8) {
    std::string out;
    appendEscaped(out, utf8);
    return out;
}

std::string maskSecrets(std::string_view xml, const std::vector<std::string>& escapedSecrets) {
    std::string out(xml);
    for (const std::string& s : escapedSecrets) {
        if (s.empty()) continue;
        size_t pos = 0;
        while ((pos = out.find(s, pos)) != std::string::npos) {
            const size_t end = pos + s.size();
            const bool wholeContent = pos > 0 && out[pos - 1] == '>' &&
                                      out.compare(end, 2, "</") == 0;
            if (wholeContent) {
                out.replace(pos, s.size(), "********");
                pos += 8;
            } else {
                pos = end;
            }
        }
    }
    return out;
}

}  // namespace tarvik::soap
