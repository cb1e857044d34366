/*
 * Converts between date values and calendar fields through a linear count of days and seconds.
 * toDateParts splits and rounds the value, then civilFromDays finds the date; fromDateParts checks
 * the fields first and goes back through daysFromCivil. Both calendar routines count from 1970, so
 * kEpochOffsetDays is applied at each crossing.
 */
#include "util/oadate.hpp"

#include <cmath>

#include "util/automation.hpp"

namespace tarvik {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Day number of 30 December 1899 counted from 1 January 1970.
constexpr int64_t kEpochOffsetDays = 25569;
// First and last day numbers of the range (1 January 100, 31 December 9999).
constexpr int64_t kFirstDay = -657434;
constexpr int64_t kLastDay = 2958465;

// Rounds the quotient down, not toward zero: -64800 seconds belong to day -1, where plain division
// gives 0.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days since 1 January 1970 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = floorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    // Years run from March here, which puts the leap day last, so one formula serves every month;
    // 1 March is doy 0.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const int64_t era = floorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    // The last term is 1 only on the final day of the 400-year cycle: 145999 / 365 stays in year
    // 399, where 146000 would give 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

int daysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2) {
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        return leap ? 29 : 28;
    }
    return kDays[month - 1];
}

}  // namespace

// The open lower bound sits a day below kFirstDay because -657434.5 is still noon on 1 January
// 100.
DateParts toDateParts(double date) {
    // The integer part counts days (back, before day 0); the fraction is
    // always the time since that day's midnight.
    if (!(date > static_cast<double>(kFirstDay - 1) && date < static_cast<double>(kLastDay + 1)))
        throwError(errnum::kOverflow);
    const double whole = std::trunc(date);
    const double fraction = std::fabs(date - whole);
    // For -1.25 this is day -1 with fraction 0.25, so seconds becomes -86400 + 21600 = -64800.
    const int64_t day = static_cast<int64_t>(whole);
    // Linear seconds, so rounding carries across midnight and across day 0.
    int64_t seconds = day * kSecondsPerDay + static_cast<int64_t>(std::floor(fraction * 86400.0 + 0.5));
    const int64_t lastSecond = (kLastDay + 1) * kSecondsPerDay - 1;
    if (seconds > lastSecond) seconds = lastSecond;  // 23:59:59.5 and later on the last day
    const int64_t linearDay = floorDiv(seconds, kSecondsPerDay);
    const int64_t secondOfDay = seconds - linearDay * kSecondsPerDay;

    DateParts p;
    civilFromDays(linearDay - kEpochOffsetDays, p.year, p.month, p.day);
    p.hour = static_cast<int>(secondOfDay / 3600);
    p.minute = static_cast<int>(secondOfDay / 60 % 60);
    p.second = static_cast<int>(secondOfDay % 60);
    return p;
}

bool validDateParts(const DateParts& p) noexcept {
    if (p.year < 100 || p.year > 9999 || p.month < 1 || p.month > 12) return false;
    // daysInMonth indexes its table by month, so the month check has to come first.
    if (p.day < 1 || p.day > daysInMonth(p.year, p.month)) return false;
    return p.hour >= 0 && p.hour <= 23 && p.minute >= 0 && p.minute <= 59 && p.second >= 0 &&
           p.second <= 59;
}

double fromDateParts(const DateParts& p) {
    if (!validDateParts(p)) throwError(errnum::kTypeMismatch);
    const int64_t day = daysFromCivil(p.year, p.month, p.day) + kEpochOffsetDays;
    const double time = static_cast<double>(p.hour * 3600 + p.minute * 60 + p.second) / 86400.0;
    const double whole = static_cast<double>(day);
    // Before day 0 the time is subtracted: 29 December 1899, 06:00 is -1 - 0.25 = -1.25.
    return day >= 0 ? whole + time : whole - time;
}

}  // namespace tarvik
