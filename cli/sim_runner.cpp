#include "cli/sim_runner.hpp"

#include <csignal>
#include <exception>
#include <stdexcept>
#include <string>
#include <ostream>
#include <pthread.h>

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
        // It listens once start() returns: whoever reads the URL can use it.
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
