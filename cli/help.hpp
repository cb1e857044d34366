// The texts generated from the command table: --help for the program and
// for each command.
#pragma once

#include <iosfwd>

#include "cli/app.hpp"
#include "cli/commands.hpp"

namespace tarvik::cli {

void printUsage(std::ostream& out, const Services& services);
void printCommandHelp(std::ostream& out, const CommandSpec& command, const Services& services);

}  // namespace tarvik::cli
