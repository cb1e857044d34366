/*
 * Turns a command line into settings and runs the simulator in the foreground until a signal ends
 * it. parseProgramArguments() reads the options into a ProgramOptions and checks them one by one,
 * then together; serve() lays them over the loaded config, starts a Simulator and waits. The text
 * helpers in between check addresses and host names and build the operator's summary. Problems in
 * the options leave as std::invalid_argument, whereas serve() reports a failed load or start
 * through its hooks and returns a status.
 */
#include "sim/program.hpp"

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>

#include "sim/recording.hpp"
#include "sim/simulator.hpp"
#include "util/utf8.hpp"

namespace tarvik::sim {

// The last colon parts address and port: "[::1]:8080" gives the host "::1" and the port 8080,
// while "::1:80" is refused because colons are left in an unbracketed address. host and port are
// written only after every check, so a refusal leaves the caller's values as they were.
bool splitListenAddress(const std::string& s, std::string& host, int& port) {
    auto colon = s.rfind(':');
    if (colon == std::string::npos || colon + 1 == s.size()) return false;
    std::string h = s.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    else if (h.find(':') != std::string::npos) return false;  // a bare IPv6 address needs brackets
    std::string p = s.substr(colon + 1);
    // At most five digits keep std::stoi() in range; 65536 to 99999 still pass here and are turned
    // away by the check after it.
    if (h.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    int n = std::stoi(p);
    if (n > 65535) return false;
    host = h;
    port = n;
    return true;
}

const char* programOptionsHelp() {
    return "  --listen ADDR:PORT  where to listen (default 127.0.0.1:0, a free port)\n"
           "  --config FILE       users, companies and documents (default: the built-in sample)\n"
           "  --state FILE        keep the queues in this SQLite file across restarts\n"
           "  --compress gzip     compress replies for callers that accept gzip (default off)\n"
           "  --no-control        no /control/... endpoint and no web console\n"
           "  --allow-host NAMES  host names callers may use besides loopback and the listen\n"
           "                      address (comma-separated; the option may repeat)\n"
           "  --record FILE       forward every call to --upstream and record the exchanges in\n"
           "                      FILE (a new file; passwords, tokens and credentials masked)\n"
           "  --upstream URL      the platform's SOAP endpoint to record (http:// or https://)\n"
           "  --upstream-timeout S  how long the platform may take per call (default 60)\n"
           "  --replay FILE       answer every call from a recording\n"
           "  --print-config      print the built-in sample config and stop\n"
           "  --version           print the version\n";
}

void checkRecordingOptions(const ProgramOptions& o) {
    if (!o.recordPath.empty() && o.upstreamUrl.empty())
        throw std::invalid_argument("--record needs --upstream URL, the platform's endpoint to record");
    // Refuses --replay with --upstream too, since no --record is given there; the check below then
    // only has to look at --replay with --record.
    if (o.recordPath.empty() && !o.upstreamUrl.empty())
        throw std::invalid_argument("--upstream goes with --record FILE");
    if (!o.replayPath.empty() && !o.recordPath.empty())
        throw std::invalid_argument("--replay and --record cannot go together");
    // Built only to check the URL: the constructor parses it and neither connects nor loads
    // libcurl. The 1000 ms and the 1 byte merely fill its parameters.
    if (!o.upstreamUrl.empty()) Upstream check(o.upstreamUrl, 1000, 1);  // throws for a URL it cannot use
}

// Later options overwrite earlier ones, except --allow-host, which adds up. --help and --version
// only set a flag, so the arguments after them are still read and can still throw.
ProgramArguments parseProgramArguments(const std::vector<std::string>& args) {
    ProgramArguments r;
    ProgramOptions& o = r.options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Steps i onto the value, so the loop's own ++i then moves past it. a refers to the
        // option's text, not to the position, and still names the option afterwards.
        auto value = [&](const char* name) -> std::string {
            if (i + 1 >= args.size()) throw std::invalid_argument(std::string(name) + " needs a value");
            return args[++i];
        };
        if (a == "--help" || a == "-h") r.help = true;
        else if (a == "--version" || a == "-V") r.version = true;
        else if (a == "--listen") {
            if (!splitListenAddress(value("--listen"), o.host, o.port))
                throw std::invalid_argument("--listen takes ADDR:PORT, PORT 0 to 65535");
        } else if (a == "--config") o.configPath = value("--config");
        else if (a == "--state") {
            o.statePath = value("--state");
            if (o.statePath.empty()) throw std::invalid_argument("--state names a file");
        } else if (a == "--compress") {
            std::string v = value("--compress");
            if (v != "gzip" && v != "off") throw std::invalid_argument("--compress takes gzip or off");
            o.gzip = v == "gzip";
        } else if (a == "--no-control") o.noControl = true;
        else if (a == "--allow-host") {
            for (auto& h : parseAllowedHosts(value("--allow-host"))) o.allowedHosts.push_back(std::move(h));
        }
        else if (a == "--record" || a == "--replay") {
            std::string& path = a == "--record" ? o.recordPath : o.replayPath;
            path = value(a.c_str());
            if (path.empty()) throw std::invalid_argument(a + " names a file");
        } else if (a == "--upstream") {
            o.upstreamUrl = value("--upstream");
        } else if (a == "--upstream-timeout") {
            std::string v = value("--upstream-timeout");
            // The length is tested first, so std::stoi() sees one to four digits and cannot throw;
            // "0" and "3601" fail on the range.
            if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(v) < 1 || std::stoi(v) > 3600)
                throw std::invalid_argument("--upstream-timeout takes whole seconds, 1 to 3600");
            o.upstreamTimeoutSeconds = std::stoi(v);
        }
        else if (a == "--print-config") o.printConfig = true;
        else throw std::invalid_argument("unknown option " + a);
    }
    // Runs after the loop because the options may come in any order: --upstream may stand before
    // or after its --record.
    checkRecordingOptions(o);
    return r;
}

bool isLoopbackHost(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

std::vector<std::string> parseAllowedHosts(const std::string& text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!name.empty() && name.front() == ' ') name.erase(0, 1);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (hostName(name).empty()) throw std::invalid_argument("--allow-host: not a host name or address: " + name);
        names.push_back(name);
        if (comma == std::string::npos) return names;
        start = comma + 1;
    }
}

namespace {

// Swaps one byte for one byte, so the length stays the same, and leaves bytes from 0x80 up alone,
// which keeps UTF-8 text whole.
std::string shown(const std::string& text) {
    std::string r;
    for (unsigned char c : text) r += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    return r;
}

// A text wider than the width comes back uncut. "é" is two bytes but one column, so a width of 4
// adds three blanks.
std::string padded(const std::string& text, std::size_t width) {
    // Columns of UTF-8 text: continuation bytes take none.
    std::size_t columns = 0;
    for (unsigned char c : text) columns += !utf8::isContinuation(c);
    return text + std::string(columns < width ? width - columns : 0, ' ');
}

}  // namespace

std::string servingSummary(const Config& config, const std::string& configPath, const std::string& printConfig,
                           const std::string& prefix) {
    std::size_t width = 0;
    for (const auto& c : config.companies) width = std::max(width, c.esnif.size());
    std::string r = prefix + "companies:\n";
    for (const auto& c : config.companies) r += "  " + padded(shown(c.esnif), width) + "  " + shown(c.name) + "\n";
    width = 0;
    for (const auto& u : config.users) width = std::max(width, u.name.size());
    r += prefix + (configPath.empty() ? "users (the sample logins; passwords: " + printConfig + ")\n"
                                      : "users (passwords: as set in " + shown(configPath) + ")\n");
    for (const auto& u : config.users) {
        std::string esnifs;
        for (const auto& e : u.esnifs) esnifs += (esnifs.empty() ? "" : ", ") + shown(e);
        r += "  " + padded(shown(u.name), width) + "  " + esnifs + "\n";
    }
    return r;
}

int serve(const ProgramOptions& options, const ServeHooks& hooks) {
    Config config;
    try {
        config = options.configPath.empty() ? sampleConfig() : loadConfig(options.configPath);
    } catch (const std::exception& e) {
        hooks.failed(e.what());
        return kServeBadConfig;
    }
    // These options count only where they were given: an unset gzip or an empty statePath leaves
    // the config's value, and allowed hosts are added to the config's. The recording and replay
    // settings below are copied even when empty.
    if (options.noControl) config.controlEndpoint = false;
    if (options.gzip) config.gzip = *options.gzip;
    if (!options.statePath.empty()) config.statePath = options.statePath;
    config.allowedHosts.insert(config.allowedHosts.end(), options.allowedHosts.begin(), options.allowedHosts.end());
    if (hooks.warning) config.warning = hooks.warning;
    config.recordPath = options.recordPath;
    config.upstreamUrl = options.upstreamUrl;
    config.upstreamTimeoutSeconds = options.upstreamTimeoutSeconds;
    config.replayPath = options.replayPath;

    // The stop signals are taken synchronously by this thread; the serving
    // threads, started below, inherit the blocked mask.
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldPipe {};
    // A write to a connection the caller has closed then fails with an error instead of ending the
    // process by SIGPIPE.
    sigaction(SIGPIPE, &ignore, &oldPipe);
    int status = kServeStopped;
    try {
        Simulator simulator(config);
        simulator.start(options.host, options.port);
        if (!isLoopbackHost(options.host))
            hooks.warning("listening beyond loopback on " + options.host +
                          "; the simulator is for tests and demos only (callers that reach it by a name "
                          "or address other than that need --allow-host)");
        hooks.ready(simulator.wsdlUrl(), simulator.consoleUrl());
        if (hooks.serving) hooks.serving(config);
        if (!options.recordPath.empty())
            hooks.warning("forwarding every call to the platform and recording it in " + options.recordPath);
        if (!options.replayPath.empty())
            hooks.warning("answering every call from the recording " + options.replayPath);
        int received = 0;
        // Waits until one of the three signals is pending and takes it off, so no signal handler
        // runs and stop() is called as ordinary code.
        sigwait(&stopSignals, &received);
        simulator.stop();
    } catch (const ConfigError& e) {
        // Caught ahead of the general handler, so that a config problem that shows only on
        // starting gives kServeBadConfig rather than kServeCannotStart.
        hooks.failed(e.what());
        status = kServeBadConfig;
    } catch (const std::exception& e) {
        hooks.failed(e.what());
        status = kServeCannotStart;
    }
    // The Simulator was destroyed on leaving the try block, so the caller's signal handling comes
    // back only after serving has ended, on the failing paths too.
    sigaction(SIGPIPE, &oldPipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return status;
}

}  // namespace tarvik::sim
