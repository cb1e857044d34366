// The `sim` command: the platform simulator in the foreground, with the
// options of tarvikws-sim.
#pragma once

#include <iosfwd>

#include "cli/app.hpp"

namespace tarvik::cli {

// Starts the simulator, writes its WSDL URL on the first line of out, and
// serves until SIGINT, SIGTERM or SIGHUP arrives, then returns 0. A
// simulator that cannot start is reported on err (as JSON on out with
// --json): status 2 for a config problem, naming the file and line, 1 for
// anything else (an address in use).
int runSimulator(const SimOptions& options, std::ostream& out, std::ostream& err);

}  // namespace tarvik::cli
