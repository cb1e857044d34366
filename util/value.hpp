// The engine's automation variant: empty, null, text, and the numbers, dates
// and booleans of automation. It carries the arguments and results of Util
// and the values of the SOAP client's connector properties.
#pragma once

#include <cstdint>
#include <variant>

#include "util/automation.hpp"

namespace tarvik {

struct Null {
    bool operator==(const Null&) const = default;
};
struct Date {
    double value = 0;
    bool operator==(const Date&) const = default;
};

class Value {
public:
    using Storage = std::variant<std::monostate, Null, BStr, bool, uint8_t, int16_t, int32_t,
                                 int64_t, float, double, Date>;

    Value() = default;
    static Value null() { return Value(Storage(Null{})); }
    Value(BStr v) : v_(std::move(v)) {}
    Value(const char16_t* v) : v_(BStr(v)) {}
    Value(bool v) : v_(v) {}
    Value(uint8_t v) : v_(v) {}
    Value(int16_t v) : v_(v) {}
    Value(int32_t v) : v_(v) {}
    Value(int64_t v) : v_(v) {}
    Value(float v) : v_(v) {}
    Value(double v) : v_(v) {}
    Value(Date v) : v_(v) {}
    explicit Value(Storage s) : v_(std::move(s)) {}

    bool isEmpty() const { return std::holds_alternative<std::monostate>(v_); }
    bool isNull() const { return std::holds_alternative<Null>(v_); }
    bool isText() const { return std::holds_alternative<BStr>(v_); }
    const BStr& text() const { return std::get<BStr>(v_); }
    const Storage& storage() const { return v_; }

    // The automation text form: empty -> "", numbers in decimal ("123", "1.5",
    // up to 15 significant digits for doubles, 7 for floats), booleans "True"
    // and "False", dates in the US-English general form ("3/14/2011 4:30:45 PM",
    // the date alone at midnight, the time alone on day 0). Null fails with 94.
    BStr toText() const;
    // The value as a 32-bit integer, as automation converts it: integers as
    // they are, booleans -1 and 0, reals and dates rounded half to even, texts
    // by textToInt32. Outside the range fails with 6, null with 94, and empty
    // (which is no number) with 13.
    int32_t toInt32() const;

    bool operator==(const Value&) const = default;

private:
    Storage v_;
};

}  // namespace tarvik
