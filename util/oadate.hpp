// The automation date: days since 30 December 1899 as a double, the fraction
// being the time of day. Before that day the integer part counts back and the
// fraction still runs forward from midnight (-1.25 is 29 December 1899, 06:00).
// Years 100 to 9999.
#pragma once

#include <cstdint>

namespace tarvik {

struct DateParts {
    int year = 1899, month = 12, day = 30;
    int hour = 0, minute = 0, second = 0;
    bool operator==(const DateParts&) const = default;
};

inline constexpr double kMinOaDate = -657434.0;                   // 1 January 100
inline constexpr double kMaxOaDate = 2958465.99998842592592592;  // 31 December 9999, 23:59:59

// The calendar fields of a date value, rounded to the nearest second. A value
// outside the range of years 100 to 9999 (or NaN) fails with error 6.
DateParts toDateParts(double date);
// The date value of calendar fields; invalid fields (month 13, 31 June, hour
// 24, year below 100 or above 9999) fail with error 13.
double fromDateParts(const DateParts& parts);
// Whether the fields make a valid date and time in range.
bool validDateParts(const DateParts& parts) noexcept;

}  // namespace tarvik
