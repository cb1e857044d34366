// The `sim` command: the platform simulator in the foreground.
#pragma once

#include <iosfwd>

#include "cli/app.hpp"

namespace tarvik::cli {

// Starts the simulator, writes its WSDL URL on the first line of out, and
// serves until SIGINT or SIGTERM arrives, then returns 0. A simulator that
// cannot start (a bad configuration, an address in use) throws.
int runSimulator(const SimOptions& options, std::ostream& out, std::ostream& err);

}  // namespace tarvik::cli
