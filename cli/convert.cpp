// Date-times in ISO 8601, and bodies between bytes and the component's texts.
#include <cstdio>

#include "cli/app.hpp"
#include "util/ansi.hpp"
#include "util/oadate.hpp"

namespace tarvik::cli {

// Takes exactly three lengths: 10 for a date, 16 with hours and minutes, 19 with seconds too.
// Anything else, such as a fraction or a zone suffix, gives nullopt.
std::optional<double> parseIsoDateTime(std::string_view t) {
    // Reads len digits at pos into v. It fails instead of reading past the end, and takes no sign
    // or blank.
    auto num = [&](size_t pos, size_t len, int& v) {
        if (pos + len > t.size()) return false;
        v = 0;
        for (size_t k = pos; k < pos + len; ++k) {
            if (t[k] < '0' || t[k] > '9') return false;
            v = v * 10 + (t[k] - '0');
        }
        return true;
    };
    DateParts p;
    p.hour = p.minute = p.second = 0;
    // The length test must precede t[4] and t[7], which are read unchecked.
    if (!(num(0, 4, p.year) && t.size() >= 10 && t[4] == '-' && num(5, 2, p.month) && t[7] == '-' &&
          num(8, 2, p.day)))
        return std::nullopt;
    if (t.size() != 10) {
        if (!(t[10] == 'T' || t[10] == ' ')) return std::nullopt;
        if (!(t.size() == 16 || t.size() == 19)) return std::nullopt;
        if (!(num(11, 2, p.hour) && t[13] == ':' && num(14, 2, p.minute))) return std::nullopt;
        if (t.size() == 19 && !(t[16] == ':' && num(17, 2, p.second))) return std::nullopt;
    }
    // Digits alone would let month 13 through, so the parts are checked before they are converted.
    if (!validDateParts(p)) return std::nullopt;
    return fromDateParts(p);
}

std::string formatIsoDateTime(double date) {
    const DateParts p = toDateParts(date);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second);
    return buf;
}

// With raw, each byte becomes one character through the ANSI code page, so the sizes match;
// otherwise the bytes are decoded as UTF-8.
BStr bodyFromBytes(std::string_view bytes, bool raw) {
    if (!raw) return fromUtf8(bytes);
    BStr out;
    out.reserve(bytes.size());
    const AnsiCodePage& cp = ansiCodePage();
    // The cast keeps bytes from 0x80 up from turning negative where char is signed.
    for (char c : bytes) out.push_back(cp.toChar(static_cast<uint8_t>(c)));
    return out;
}

std::string bodyToBytes(BStrView body, bool raw) {
    if (!raw) return toUtf8(body);
    std::string out;
    out.reserve(body.size());
    const AnsiCodePage& cp = ansiCodePage();
    for (char16_t c : body) out.push_back(static_cast<char>(cp.toByte(c)));
    return out;
}

}  // namespace tarvik::cli
