#include "util/automation.hpp"

#include <limits>

namespace tarvik {

BStr standardDescription(int32_t number) {
    switch (number) {
    case errnum::kInvalidArgument: return u"Invalid procedure call or argument";
    case errnum::kOverflow: return u"Overflow";
    case errnum::kSubscript: return u"Subscript out of range";
    case errnum::kTypeMismatch: return u"Type mismatch";
    case errnum::kInvalidNull: return u"Invalid use of Null";
    default: return {};
    }
}

AutomationError::AutomationError(int32_t number)
    : AutomationError(number, standardDescription(number)) {}

AutomationError::AutomationError(int32_t number, BStr description)
    : number_(number), description_(std::move(description)), hasSource_(false),
      what_(toUtf8(description_)) {}

AutomationError::AutomationError(int32_t number, BStr source, BStr description)
    : number_(number), source_(std::move(source)), description_(std::move(description)),
      hasSource_(true), what_(toUtf8(description_)) {}

void raise(int32_t number) { throw AutomationError(number); }
void raise(int32_t number, BStr description) {
    throw AutomationError(number, std::move(description));
}

int16_t narrow16(int64_t value) {
    if (value < std::numeric_limits<int16_t>::min() || value > std::numeric_limits<int16_t>::max())
        raise(errnum::kOverflow);
    return static_cast<int16_t>(value);
}

int16_t mul16(int16_t a, int16_t b) { return narrow16(int64_t{a} * int64_t{b}); }
int16_t add16(int16_t a, int16_t b) { return narrow16(int64_t{a} + int64_t{b}); }

int32_t narrow32(int64_t value) {
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        raise(errnum::kOverflow);
    return static_cast<int32_t>(value);
}

std::string toUtf8(BStrView text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

BStr fromUtf8(std::string_view text) {
    BStr out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        uint32_t c = p[i];
        int extra = 0;
        uint32_t min = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char16_t>(c));
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1; c &= 0x1F; min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2; c &= 0x0F; min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3; c &= 0x07; min = 0x10000;
        } else {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        bool ok = i + static_cast<size_t>(extra) < n;  // enough continuation bytes left
        size_t j = i + 1;
        for (int k = 0; ok && k < extra; ++k, ++j) {
            if ((p[j] & 0xC0) != 0x80) ok = false;
            else c = (c << 6) | (p[j] & 0x3F);
        }
        if (!ok || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i = j;
    }
    return out;
}

}  // namespace tarvik
