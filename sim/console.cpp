/*
 * Hands out the console's page, script and style as built-in texts, and rewrites bytes for
 * display. Text becomes a quoted JSON string, Windows-1252 bytes become UTF-8, and any bytes
 * become hex pairs. The functions share no changing state and need no order of calls.
 */
#include "sim/console.hpp"

#include <cstdint>
#include <cstdio>

#include "util/utf8.hpp"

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


// Windows-1252 from 0x80 to 0x9F; 0 where the code page defines nothing.
const uint16_t k1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

const char* pageHtml() { return kPage; }
const char* scriptJs() { return kScript; }
const char* styleCss() { return kStyle; }

// Appends to out without clearing it, so a larger JSON text can be built up piece by piece.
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
        } else if (std::size_t n = utf8::sequenceLength(s, i)) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            // Replaces one byte and goes on with the next, so a sequence may start right after a
            // bad byte.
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
            utf8::append(out, k1252High[c - 0x80]);
        } else {
            // From 0xA0 up, as in ASCII, the byte equals its code point: 0xE9 is U+00E9, written
            // as C3 A9.
            utf8::append(out, c);
        }
    }
    return true;
}

std::string hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    char buf[4];
    // The cast keeps a byte from 0x80 up from being widened as a negative number, which would
    // print more than two digits.
    for (char ch : bytes) {
        if (!out.empty()) out += ' ';
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(ch));
        out += buf;
    }
    return out;
}

}  // namespace tarvik::sim::console
