// The command's real surroundings: our SOAP client with its trace, the
// process environment, the terminal, and (natively) the simulator.
#pragma once

#include "cli/app.hpp"

namespace tarvik::cli {

Services realServices();

}  // namespace tarvik::cli
