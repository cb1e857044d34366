// The automation error that a piece of test code raises.
#pragma once

#include <gtest/gtest.h>

#include "util/automation.hpp"

namespace tarvik::test {

// Runs f and returns the automation error it raises; a test failure when it
// raises none.
template <class F>
AutomationError errorOf(F&& f) {
    try {
        f();
    } catch (const AutomationError& e) {
        return e;
    }
    ADD_FAILURE() << "expected an automation error";
    return AutomationError(0, BStr(u"none"), BStr(u"none"));
}

}  // namespace tarvik::test
