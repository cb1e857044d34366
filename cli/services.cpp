/*
 * Builds a table of callables that tie the commands to the process environment, the terminal and
 * the soap library. A URL is fetched through a default transport made for that one request, with
 * the caller's settings copied over field by field. The callables hold no state of their own
 * between calls.
 */
#include "cli/services.hpp"

#include <cstdlib>

#include "cli/terminal.hpp"
#include "soap/client.hpp"
#include "soap/errors.hpp"
#include "soap/transport.hpp"
#ifdef TARVIK_CLI_WITH_SIM
#include "cli/sim_runner.hpp"
#endif

namespace tarvik::cli {

Services realServices() {
    Services s;
    s.makeClient = [] { return soap::makeClient(); };
    s.getenv = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        // An unset variable gives nullopt and one set to nothing gives an empty string, so callers
        // can tell the two apart.
        if (!v) return std::nullopt;
        return std::string(v);
    };
    s.promptPassword = promptWithoutEcho;
    s.stderrIsTerminal = stderrIsTerminal;
    s.fetchUrl = [](const std::string& url, const FetchSettings& f) {
        soap::TransportSettings settings;
        settings.timeoutMs = f.timeoutMs;
        settings.connectTimeoutMs = f.connectTimeoutMs;
        settings.proxy = f.proxy;
        settings.proxyUser = f.proxyUser;
        settings.proxyPassword = f.proxyPassword;
        settings.authUser = f.httpUser;
        settings.authPassword = f.httpPassword;
        settings.caFile = f.caFile;
        soap::HttpRequest request;
        request.method = "GET";
        request.url = url;
        request.redirects = soap::Redirects::SameScheme;
        soap::HttpResponse reply = soap::makeDefaultTransport()->send(request, settings);
        // Only status 200 yields the body; another success code such as 204 counts as a failure
        // too.
        if (reply.status != 200)
            soap::fail(soap::Err::WsdlUnreadable, "The service description " + soap::shownUrl(url) +
                                                      " could not be fetched (HTTP " + std::to_string(reply.status) +
                                                      ")");
        return std::move(reply.body);
    };
#ifdef TARVIK_CLI_WITH_SIM
    s.runSim = runSimulator;
#endif
    return s;
}

}  // namespace tarvik::cli
