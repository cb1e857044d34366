/*
 * Fills a Services with callables that reach the process environment, the terminal and the
 * network, for the command to use through that struct.
 */
#include "cli/services.hpp"

#include <cstdlib>

#include "cli/terminal.hpp"
#include "soap/client.hpp"
#include "soap/transport.hpp"
#ifdef TARVIK_CLI_WITH_SIM
#include "cli/sim_runner.hpp"
#endif

namespace tarvik::cli {

Services realServices() {
    Services s;
    s.makeClient = [] { return soap::makeClient(); };
    s.getenv = [](const char* name) -> std::optional<std::string> {
        // An unset variable gives nullopt, one set to nothing an empty string.
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
    s.promptPassword = promptWithoutEcho;
    s.stderrIsTerminal = stderrIsTerminal;
    s.stdoutIsTerminal = stdoutIsTerminal;
    // The transport is made at the first request and kept in the closure for later ones.
    s.sendDescriptionRequest = [transport = std::shared_ptr<soap::Transport>()](
                                   soap::HttpRequest& request, const soap::TransportSettings& settings) mutable {
        if (!transport) transport = soap::makeDefaultTransport();
        return transport->send(request, settings);
    };
#ifdef TARVIK_CLI_WITH_SIM
    s.runSim = runSimulator;
#endif
    return s;
}

}  // namespace tarvik::cli
