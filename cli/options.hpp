// The command line: options (global ones before or after the command word,
// a command's own after it), the command and its operands.
#pragma once

#include <string>
#include <vector>

#include "cli/context.hpp"

namespace tarvik::cli {

enum class Action { Run, Help, Version };

struct Parsed {
    Action action = Action::Run;
    const CommandSpec* helpFor = nullptr;  // Help: the command to describe, or null
    Options options;
};

// Parses and checks the arguments; throws UsageError.
Parsed parseArguments(const std::vector<std::string>& argv, const Services& services);

// Whether the arguments ask for JSON output, looked up without parsing them,
// so that a usage error can be reported as JSON too.
bool wantsJson(const std::vector<std::string>& argv);

}  // namespace tarvik::cli
