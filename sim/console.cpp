#include "sim/console.hpp"

#include <cstdint>
#include <cstdio>

namespace tarvik::sim::console {

namespace {

const char* const kPage =
#include "sim/console_html.inc"
    ;
const char* const kScript =
#include "sim/console_js.inc"
    ;
const char* const kStyle =
#include "sim/console_css.inc"
    ;


// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8Length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    if (n == 2 && c < 0xC2) return 0;                                    // overlong
    if (n == 3 && c == 0xE0 && b(i + 1) < 0xA0) return 0;                // overlong
    if (n == 3 && c == 0xED && b(i + 1) >= 0xA0) return 0;               // surrogates
    if (n == 4 && (c > 0xF4 || (c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))) return 0;
    return n;
}

// Windows-1252 from 0x80 to 0x9F; 0 where the code page defines nothing.
const uint16_t k1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

const char* pageHtml() { return kPage; }
const char* scriptJs() { return kScript; }
const char* styleCss() { return kStyle; }

void appendJson(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            static const char* hexDigits = "0123456789abcdef";
            if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if (c == '\t') out += "\\t";
            else {
                out += "\\u00";
                out += hexDigits[c >> 4];
                out += hexDigits[c & 15];
            }
            ++i;
        } else if (c < 0x80) {
            // "<" as an escape too, so that no JSON text reads as markup.
            if (c == '<') out += "\\u003c";
            else out += static_cast<char>(c);
            ++i;
        } else if (std::size_t n = utf8Length(s, i)) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    out += '"';
}

std::string json(std::string_view text) {
    std::string out;
    appendJson(out, text);
    return out;
}

bool windows1252Text(std::string_view bytes, std::string& out) {
    out.clear();
    out.reserve(bytes.size());
    for (char ch : bytes) {
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
            out.clear();
            return false;
        }
        if (c >= 0x80 && c < 0xA0) {
            if (k1252High[c - 0x80] == 0) {
                out.clear();
                return false;
            }
            appendUtf8(out, k1252High[c - 0x80]);
        } else {
            appendUtf8(out, c);
        }
    }
    return true;
}

std::string hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    char buf[4];
    for (char ch : bytes) {
        if (!out.empty()) out += ' ';
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(ch));
        out += buf;
    }
    return out;
}

}  // namespace tarvik::sim::console
