// The automation conversion of a text to a 32-bit integer, and 16-bit arithmetic.
#include <cmath>
#include <functional>
#include <optional>

#include "util_test_support.hpp"
#include "util/numtext.hpp"
#include "util/value.hpp"

namespace tarvik::test {
namespace {

// Runs tables of cases through the conversions to a 32-bit integer and through the checked 16-bit
// and 32-bit arithmetic. A row holds an input and either the expected result or the expected
// automation error. Results are compared directly, while a failing call goes through errorOf,
// which hands back the raised error so that its number can be compared. In the conversions, 13
// stands for malformed input, 6 for a number out of range and 94 for Null, so a row also fixes
// which of two faults is reported.
struct NumberCase {
    BStr text;
    int32_t value;
};

// Fractions round half to the even neighbour, after the exponent is applied: 25e-1 is 2.5 and
// gives 2, 35E-1 is 3.5 and gives 4. Hexadecimal and octal texts are read as a 32-bit pattern, so
// eight F digits give -1 while four give 65535.
TEST(NumberText, Numbers) {
    const NumberCase cases[] = {
        {u"317", 317},
        {u"-317", -317},
        {u"+317", 317},
        {u"  317 ", 317},
        {u"\t42\r\n", 42},
        {u"0", 0},
        {u"-0", 0},
        {u"007", 7},
        {u"2.5", 2},
        {u"3.5", 4},
        {u"-2.5", -2},
        {u"-3.5", -4},
        {u"2.5000001", 3},
        {u"2.4999999", 2},
        {u"0.5", 0},
        {u"1.5", 2},
        {u".5", 0},
        {u".51", 1},
        {u"5.", 5},
        {u"0.04", 0},
        {u"1,000", 1000},
        {u"1,234,567", 1234567},
        {u"1e3", 1000},
        {u"1E3", 1000},
        {u"2.5e1", 25},
        {u"25e-1", 2},
        {u"35E-1", 4},
        {u"1e-99999", 0},
        {u"0e99999", 0},
        {u"2147483647", 2147483647},
        {u"-2147483648", -2147483647 - 1},
        {u"2147483647.4", 2147483647},
        {u"-2147483648.5", -2147483647 - 1},  // halves to the even neighbour
        {u"0000000000002147483647", 2147483647},
        {u"&H10", 16},
        {u"&hff", 255},
        {u"&HFFFFFFFF", -1},
        {u"&H7FFFFFFF", 2147483647},
        {u"&O17", 15},
        {u"&o777", 511},
        {u" &H1F ", 31},
        {u"&H8000", 32768},  // four hex digits are not read as a 16-bit number
        {u"&HFFFF", 65535},
        {u"&H0000000000FF", 255},
        {u"1,,2", 12},
        {u"\u00a07\u00a0", 7},
    };
    for (const auto& c : cases) EXPECT_EQ(textToInt32(c.text), c.value) << show(c.text);
}

struct NumberErrorCase {
    BStr text;
    int32_t number;
};

// The range is judged after rounding: 2147483647.5 goes to the even 2147483648 and fails with 6,
// while 2147483647.4 in the table above still fits.
TEST(NumberText, ErrorsOfTheConversion) {
    const NumberErrorCase cases[] = {
        {u"", 13},
        {u"   ", 13},
        {u"abc", 13},
        {u"12abc", 13},
        {u"-", 13},
        {u".", 13},
        {u"1.2.3", 13},
        {u",5", 13},
        {u"1e", 13},
        {u"1e+", 13},
        {u"- 5", 13},
        {u"5 5", 13},
        {u"&H", 13},
        {u"&HG", 13},
        {u"&O8", 13},
        {u"1.5,0", 13},
        {u"2147483648", 6},
        {u"-2147483649", 6},
        {u"2147483647.5", 6},
        {u"99999999999", 6},
        {u"1e10", 6},
        {u"1e99999", 6},
        {u"&H100000000", 6},
        {u"&HFFFFFFFFF", 6},
        {u"&HFFFFFFFFFZ", 13},  // malformed beats too large
        {u"123456789012345678901234567890123456789", 6},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf([&] { textToInt32(c.text); }).number(), c.number) << show(c.text);
}

// A value as a number: one rule for every kind, texts by textToInt32.
TEST(NumberText, ValuesAsInt32) {
    struct Case {
        const char* what;
        Value value;
        std::optional<int32_t> result;  // nullopt: the error below
        // Read only when result is empty, so the rows that succeed leave it out.
        int32_t number = 0;
    };
    // The lower edge is worked the same way: -2147483648.5 lies halfway and goes to the even
    // -2147483648, which fits, but -2147483648.51 rounds to -2147483649 and fails. The date
    // 40616.75 is rounded like a plain number, to 40617.
    const Case cases[] = {
        {"int16", Value(int16_t{-32768}), -32768},
        {"int32", Value(int32_t{120000}), 120000},
        {"byte", Value(uint8_t{255}), 255},
        {"int64 inside", Value(int64_t{-2147483648LL}), -2147483647 - 1},
        {"int64 outside", Value(int64_t{2147483648LL}), std::nullopt, 6},
        {"true", Value(true), -1},
        {"false", Value(false), 0},
        {"2.5 to even", Value(2.5), 2},
        {"3.5 to even", Value(3.5), 4},
        {"-2.5 to even", Value(-2.5), -2},
        {"2.51", Value(2.51), 3},
        {"float 1.5", Value(1.5f), 2},
        {"largest", Value(2147483647.4), 2147483647},
        {"past the largest", Value(2147483647.5), std::nullopt, 6},
        {"smallest", Value(-2147483648.5), -2147483647 - 1},
        {"past the smallest", Value(-2147483648.51), std::nullopt, 6},
        {"NaN", Value(std::nan("")), std::nullopt, 6},
        {"date", Value(Date{40616.75}), 40617},
        {"text, the same rule as textToInt32", Value(u" 1,000.5 "), 1000},
        {"hexadecimal text", Value(u"&H10"), 16},
        {"text too large", Value(u"2147483648"), std::nullopt, 6},
        {"not a number", Value(u"soon"), std::nullopt, 13},
        {"empty text", Value(u""), std::nullopt, 13},
        {"empty", Value(), std::nullopt, 13},
        {"null", Value::null(), std::nullopt, 94},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Asks whether a result is given, not whether it is nonzero, so the row for false with its
        // result 0 is still checked as a success.
        if (c.result)
            EXPECT_EQ(c.value.toInt32(), *c.result);
        else
            EXPECT_EQ(errorOf([&] { c.value.toInt32(); }).number(), c.number);
    }
}

}  // namespace
}  // namespace tarvik::test

namespace tarvik::test {
namespace {

struct ArithmeticCase {
    const char* what;
    // Widened to 64 bits so that one table can hold the 16-bit results and those of narrow32.
    std::function<int64_t()> compute;
    std::optional<int64_t> value;  // nullopt: error 6
};

// The failing rows sit just past an edge: -32768 * -1 is 32768, one more than 16 bits hold, and 33
// * 1000 is 33000.
TEST(SixteenBitArithmetic, OverflowFailsInsteadOfWrapping) {
    const ArithmeticCase cases[] = {
        {"32 * 1000", [] { return mul16(32, 1000); }, 32000},
        {"-32 * 1000", [] { return mul16(-32, 1000); }, -32000},
        {"33 * 1000", [] { return mul16(33, 1000); }, std::nullopt},
        {"-33 * 1000", [] { return mul16(-33, 1000); }, std::nullopt},
        {"-32768 * -1", [] { return mul16(-32768, -1); }, std::nullopt},
        {"-32768 * 1", [] { return mul16(-32768, 1); }, -32768},
        {"32767 + 1", [] { return add16(32767, 1); }, std::nullopt},
        {"-32768 + -1", [] { return add16(-32768, -1); }, std::nullopt},
        {"32766 + 1", [] { return add16(32766, 1); }, 32767},
        {"narrow 32768", [] { return narrow16(32768); }, std::nullopt},
        {"narrow -32768", [] { return narrow16(-32768); }, -32768},
        {"narrow 2^31", [] { return narrow32(int64_t{1} << 31); }, std::nullopt},
        {"narrow -2^31", [] { return narrow32(-(int64_t{1} << 31)); }, -(int64_t{1} << 31)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.value) {
            EXPECT_EQ(c.compute(), *c.value);
        } else {
            // The error is kept because three things are checked on the same raise: number, text,
            // and that no source was set.
            AutomationError e = errorOf([&] { c.compute(); });
            EXPECT_EQ(e.number(), 6);
            EXPECT_EQ(e.description(), u"Overflow");
            EXPECT_FALSE(e.hasSource());
        }
    }
}

}  // namespace
}  // namespace tarvik::test
