#include "cli/sim_runner.hpp"

#include <csignal>
#include <exception>
#include <stdexcept>
#include <string>
#include <ostream>
#include <pthread.h>
#include <chrono>
#include <thread>

#include <httplib.h>

#include "cli/json.hpp"
#include "sim/simulator.hpp"

namespace tarvik::cli {

int runSimulator(const SimOptions& options, std::ostream& out, std::ostream&) {
    // The signals are taken synchronously by this thread; the simulator's
    // threads, started below, inherit the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
    try {
        sim::Config config = options.configFile.empty() ? sim::sampleConfig() : sim::loadConfig(options.configFile);
        sim::Simulator simulator(std::move(config));
        simulator.start(options.host, options.port);
        // The URL is printed once the simulator answers, so that whoever reads
        // it can use it (and stop us) at once.
        {
            const std::string probeHost =
                options.host == "0.0.0.0" ? "127.0.0.1" : options.host == "::" ? "::1" : options.host;
            httplib::Client probe(probeHost, simulator.port());
            probe.set_connection_timeout(1, 0);
            for (int attempt = 0; attempt < 50 && !probe.Get("/TarvikWS.wsdl"); ++attempt)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (options.json) {
            JsonWriter w;
            w.beginObject().key("wsdl").value(simulator.wsdlUrl()).endObject();
            out << w.str() << '\n';
        } else {
            out << simulator.wsdlUrl() << '\n';
        }
        out.flush();
        int received = 0;
        sigwait(&stopSignals, &received);
        simulator.stop();
    } catch (const std::exception& e) {
        // Reported by the caller like any other failure (as JSON with --json).
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw std::runtime_error(std::string("the simulator failed: ") + e.what());
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return 0;
}

}  // namespace tarvik::cli
