// The 14-digit date text in both directions. The first byte picks the way:
// text to date (the rest is the text, one character per byte or UTF-16 units),
// checked against a reading of the fields written here from the rules of the
// format; or date to text (the rest is a double), checked by reading the text
// back.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "tests/fuzz/fuzz_support.hpp"
#include "util/basico.hpp"
#include "util/oadate.hpp"

using namespace tarvik;

namespace {

struct Fields {
    int year, month, day, hour, minute, second;
};

// Fields at fixed positions; a field cut short by the end holds what is
// there, one wholly beyond it is empty. Nothing when a field is empty, holds
// anything but digits, or the fields make no date and time of years 100 to 9999.
std::optional<Fields> refRead(BStrView t) {
    auto field = [&](size_t at, size_t width) -> std::optional<int> {
        if (at >= t.size()) return std::nullopt;
        int v = 0;
        for (size_t i = at; i < at + width && i < t.size(); ++i) {
            if (t[i] < u'0' || t[i] > u'9') return std::nullopt;
            v = v * 10 + (t[i] - u'0');
        }
        return v;
    };
    const auto y = field(0, 4), mo = field(4, 2), d = field(6, 2), h = field(8, 2), mi = field(10, 2),
               s = field(12, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    if (*y < 100 || *mo < 1 || *mo > 12 || *d < 1 || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
    const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*d > days[*mo - 1]) return std::nullopt;
    return Fields{*y, *mo, *d, *h, *mi, *s};
}

BStr canonical(const Fields& f) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", f.year, f.month, f.day, f.hour, f.minute, f.second);
    return bstr(buf);
}

void textToDate(const BStr& text) {
    const std::optional<Fields> want = refRead(text);
    double value = 0;
    try {
        value = Basico::TextToDate(text);
    } catch (const AutomationError& e) {
        fuzz::check(!want, "a valid date text is refused", fuzz::shown(text));
        fuzz::check(e.number() == errnum::kTypeMismatch, "an invalid date text fails with another number",
                    std::to_string(e.number()));
        return;
    }
    fuzz::check(want.has_value(), "an invalid date text is accepted", fuzz::shown(text));
    const BStr back = Basico::DateToText(value);
    fuzz::check(back == canonical(*want), "the date of a text writes another text",
                fuzz::shown(text) + " -> " + fuzz::shown(back));
}

void dateToText(double date) {
    // Days of years 100 to 9999, the fraction of the last one whole; NaN is not.
    const bool inRange = date > kMinOaDate - 1 && date < std::floor(kMaxOaDate) + 1;
    BStr text;
    try {
        text = Basico::DateToText(date);
    } catch (const AutomationError& e) {
        fuzz::check(!inRange, "a date value in range cannot be written", std::to_string(date));
        fuzz::check(e.number() == errnum::kOverflow, "a date value out of range fails with another number",
                    std::to_string(e.number()));
        return;
    }
    fuzz::check(inRange, "a date value out of range is written", std::to_string(date));
    fuzz::check(text.size() == 14, "the date text is not 14 characters", fuzz::shown(text));
    const std::optional<Fields> fields = refRead(text);
    fuzz::check(fields.has_value(), "the date text is not a valid one", fuzz::shown(text));
    const double back = Basico::TextToDate(text);
    fuzz::check(Basico::DateToText(back) == text, "the date text does not read back to itself", fuzz::shown(text));
    // From day 0 on the value runs forward with the time, so it comes back to
    // the nearest second (the last second of the range holds what lies beyond).
    if (date >= 0 && date < kMaxOaDate) {
        fuzz::check(std::fabs(back - date) <= 0.5 / 86400 + 1e-9, "the date text is not the nearest second",
                    std::to_string(date) + " -> " + fuzz::shown(text));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t mode = in.byte();
    switch (mode % 3) {
    case 0:
        textToDate(in.restLatin1());
        break;
    case 1:
        textToDate(in.restUnits());
        break;
    default: {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= uint64_t{in.byte()} << (8 * i);
        double date;
        std::memcpy(&date, &bits, sizeof date);
        dateToText(date);
        break;
    }
    }
    return 0;
}
