#include "cli/sim_runner.hpp"

#include <ostream>
#include <stdexcept>
#include <string>

#include "cli/json.hpp"
#include "cli/output.hpp"
#include "sim/program.hpp"
#include "sim/simulator.hpp"

namespace tarvik::cli {

int runSimulator(const SimOptions& options, std::ostream& out, std::ostream& err) {
    auto failure = [&](int status, const std::string& text) {
        if (options.json) {
            JsonWriter w;
            w.beginObject().key("error").beginObject();
            w.key("number").value(status).key("source").value("tarvikws sim").key("description").value(text);
            w.endObject().endObject();
            out << w.str() << '\n';
        } else {
            err << "tarvikws: " << terminalText(text) << '\n';
        }
        out.flush();
        err.flush();
        return status;
    };
    sim::ProgramOptions o;
    o.host = options.host;
    o.port = options.port;
    o.configPath = options.configFile;
    o.statePath = options.stateFile;
    o.noControl = options.noControl;
    if (!options.allowHosts.empty()) {
        try {
            o.allowedHosts = sim::parseAllowedHosts(options.allowHosts);
        } catch (const std::invalid_argument& e) {
            return failure(sim::kServeBadConfig, e.what());
        }
    }
    if (!options.compress.empty()) {
        if (options.compress != "gzip" && options.compress != "off")
            return failure(sim::kServeBadConfig, "--compress takes gzip or off");
        o.gzip = options.compress == "gzip";
    }
    o.recordPath = options.recordFile;
    o.upstreamUrl = options.upstream;
    o.replayPath = options.replayFile;
    try {
        if (!options.upstreamTimeout.empty()) {
            const std::string& v = options.upstreamTimeout;
            if (v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) < 1 ||
                std::stoi(v) > 3600)
                throw std::invalid_argument("--upstream-timeout takes whole seconds, 1 to 3600");
            o.upstreamTimeoutSeconds = std::stoi(v);
        }
        sim::checkRecordingOptions(o);
    } catch (const std::invalid_argument& e) {
        return failure(sim::kServeBadConfig, e.what());
    }
    if (options.printConfig) {
        out << sim::sampleConfigText();
        out.flush();
        return 0;
    }
    std::string failed;
    sim::ServeHooks hooks;
    hooks.ready = [&](const std::string& wsdl, const std::string& console) {
        if (options.json) {
            JsonWriter w;
            w.beginObject().key("wsdl").value(wsdl);
            if (!console.empty()) w.key("console").value(console);
            w.endObject();
            out << w.str() << '\n';
        } else {
            out << wsdl << '\n';
            if (!console.empty()) err << "tarvikws: web console at " << console << '\n';
        }
        out.flush();
        err.flush();
    };
    hooks.warning = [&](const std::string& text) {
        err << "tarvikws: " << terminalText(text) << '\n';
        err.flush();
    };
    hooks.failed = [&](const std::string& text) { failed = text; };
    int status = sim::serve(o, hooks);
    if (status != sim::kServeStopped) return failure(status, failed);
    return 0;
}

}  // namespace tarvik::cli
