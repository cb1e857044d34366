// Shared pieces of the util tests: the automation error a piece of code
// raises, and texts shown readably in failures.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/error_of.hpp"
#include "util/automation.hpp"

namespace tarvik::test {

inline std::string show(const BStr& s) { return toUtf8(s); }

}  // namespace tarvik::test
