// The automation date and the 14-digit date text, checked against the C
// library's calendar (gmtime/timegm) as an independent computation.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>

#include "util_test_support.hpp"
#include "util/basico.hpp"
#include "util/oadate.hpp"

namespace tarvik::test {
namespace {

using Basico::DateToText;
using Basico::TextToDate;

constexpr int64_t kDayZeroUnix = -2209161600;  // 30 December 1899, 00:00:00 UTC

// The date value of a second counted from 30 December 1899: whole days back
// before day 0, the time of day always forward.
double dateOfSecond(int64_t s) {
    const int64_t day = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
    const int64_t tod = s - day * 86400;
    return day >= 0 ? static_cast<double>(day) + tod / 86400.0
                    : static_cast<double>(day) - tod / 86400.0;
}

// The 14-digit text of a second counted from 30 December 1899, by gmtime.
std::string textOfSecond(int64_t s) {
    const time_t t = static_cast<time_t>(s + kDayZeroUnix);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// The second of a date value from 30 December 1899, from its integer part and
// its fraction.
int64_t secondOfDate(double d) {
    const double whole = std::trunc(d);
    return static_cast<int64_t>(whole) * 86400 +
           static_cast<int64_t>(std::llround(std::fabs(d - whole) * 86400.0));
}

constexpr int64_t kFirstSecond = -657434LL * 86400;             // 1 January 100
constexpr int64_t kLastSecond = 2958466LL * 86400 - 1;          // 31 December 9999, 23:59:59

struct TextCase {
    double date;
    BStr text;
};

TEST(DateText, KnownValues) {
    const TextCase cases[] = {
        {40616.0 + (16 * 3600 + 30 * 60 + 45) / 86400.0, u"20110314163045"},
        {40607.0 + (9 * 3600 + 5 * 60 + 7) / 86400.0, u"20110305090507"},
        {40909.0, u"20120101000000"},
        {0.0, u"18991230000000"},
        {0.5, u"18991230120000"},
        {-1.25, u"18991229060000"},
        {-0.5, u"18991230120000"},  // day 0 counted back is still day 0
        {1.0, u"18991231000000"},
        {2.0, u"19000101000000"},
        {60.0, u"19000228000000"},
        {61.0, u"19000301000000"},  // 1900 is no leap year
        {36526.0, u"20000101000000"},
        {-657434.0, u"01000101000000"},
        {2958465.0 + 86399 / 86400.0, u"99991231235959"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DateToText(c.date), c.text) << c.date;
        if (c.date != -0.5) {
            EXPECT_NEAR(TextToDate(c.text), c.date, 1e-9) << show(c.text);
        }
    }
}

TEST(DateText, RoundsToTheNearestSecondWithCarry) {
    const TextCase cases[] = {
        {0.4 / 86400, u"18991230000000"},
        {0.6 / 86400, u"18991230000001"},
        {1.0 - 0.4 / 86400, u"18991231000000"},              // carries over midnight
        {40908.0 + (86399.6) / 86400, u"20120101000000"},    // and over a year's end
        {-1.0 - (86399.7 / 86400), u"18991230000000"},       // carries into day 0
        {-2.0 - (86399.7 / 86400), u"18991229000000"},       // carries to the day before
        {-1.0 - (0.4 / 86400), u"18991229000000"},
        {2958465.0 + 86399.9 / 86400, u"99991231235959"},    // stays within the last day
    };
    for (const auto& c : cases) EXPECT_EQ(DateToText(c.date), c.text) << c.date;
}

TEST(DateText, MatchesTheCalendarOfTheCLibrary) {
    // Every 7th day of the range at a varying time of day, and random seconds.
    std::mt19937_64 rng(7);
    for (int64_t day = -657434; day <= 2958465; day += 7) {
        const int64_t s = day * 86400 + static_cast<int64_t>(rng() % 86400);
        const std::string expected = textOfSecond(s);
        const double date = dateOfSecond(s);
        ASSERT_EQ(show(DateToText(date)), expected) << date;
        ASSERT_EQ(secondOfDate(TextToDate(fromUtf8(expected))), s) << expected;
    }
    std::uniform_int_distribution<int64_t> any(kFirstSecond, kLastSecond);
    for (int i = 0; i < 200000; ++i) {
        const int64_t s = any(rng);
        ASSERT_EQ(show(DateToText(dateOfSecond(s))), textOfSecond(s)) << s;
    }
}

TEST(DateText, RandomValuesRoundTripToTheSecond) {
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> any(-657434.999, 2958465.9999);
    for (int i = 0; i < 200000; ++i) {
        const double d = any(rng);
        const BStr text = DateToText(d);
        const double back = TextToDate(text);
        ASSERT_EQ(DateToText(back), text) << d;
        // Within half a second in linear time; one second where the value
        // sat at the very end of the range and was kept inside it.
        const double linear = std::trunc(d) * 86400 + std::fabs(d - std::trunc(d)) * 86400;
        ASSERT_LE(std::fabs(static_cast<double>(secondOfDate(back)) - linear), 0.5 + 1e-4) << d;
    }
}

TEST(DateText, OutOfRangeDateValuesFail) {
    for (double d : {-657435.0, 2958466.0, 1e10, -1e10, std::nan("")})
        EXPECT_EQ(errorOf([&] { DateToText(d); }).number(), 6) << d;
}

struct BadText {
    BStr text;
    const char* why;
};

TEST(DateText, InvalidTextsFailWithTypeMismatch) {
    const BadText cases[] = {
        {u"20111332000000", "month 13"},
        {u"20110631000000", "31 June"},
        {u"20110229000000", "29 February of a common year"},
        {u"19000229000000", "1900 is no leap year"},
        {u"20110314240000", "hour 24"},
        {u"20110314236000", "minute 60"},
        {u"20110314235960", "second 60"},
        {u"00991231000000", "year below 100"},
        {u"20110001000000", "month 0"},
        {u"20110300000000", "day 0"},
        {u"201103141630", "12 characters leave the second empty"},
        {u"", "empty"},
        {u"2011", "fields beyond the end"},
        {u"2011-3-14 1630", "separators"},
        {u"20110314 63045", "a blank inside a field"},
        {u"2011031416304x", "a letter"},
        {u"+0110314163045", "a sign"},
        {u"\uff12\uff10\uff11\uff11\uff10\uff13\uff11\uff14\uff11\uff16\uff13\uff10\uff14\uff15",
         "full-width digits"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf([&] { TextToDate(c.text); }).number(), 13) << c.why;
}

TEST(DateText, ShortAndLongTexts) {
    // 13 characters: a one-digit second.
    EXPECT_EQ(DateToText(TextToDate(u"2011031416304")), u"20110314163004");
    // Characters after the 14th are ignored.
    EXPECT_EQ(DateToText(TextToDate(u"20110314163045 and more")), u"20110314163045");
    EXPECT_EQ(DateToText(TextToDate(u"20120229000000")), u"20120229000000");
    EXPECT_EQ(DateToText(TextToDate(u"20000229235959")), u"20000229235959");
    EXPECT_EQ(DateToText(TextToDate(u"01000101000000")), u"01000101000000");
    EXPECT_EQ(DateToText(TextToDate(u"99991231235959")), u"99991231235959");
}

TEST(DateParts, ValidityAndConversion) {
    EXPECT_TRUE(validDateParts({2011, 3, 14, 16, 30, 45}));
    EXPECT_FALSE(validDateParts({10000, 1, 1, 0, 0, 0}));
    EXPECT_FALSE(validDateParts({2011, 4, 31, 0, 0, 0}));
    EXPECT_EQ(errorOf([] { fromDateParts({2011, 2, 29, 0, 0, 0}); }).number(), 13);
    EXPECT_EQ(toDateParts(-1.25), (DateParts{1899, 12, 29, 6, 0, 0}));
    EXPECT_DOUBLE_EQ(fromDateParts({1899, 12, 29, 6, 0, 0}), -1.25);
    EXPECT_DOUBLE_EQ(fromDateParts({1899, 12, 30, 12, 0, 0}), 0.5);
}

}  // namespace
}  // namespace tarvik::test
