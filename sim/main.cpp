// tarvikws-sim: serves the platform simulator until SIGINT or SIGTERM.
// The first line of its standard output is the WSDL URL.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "sim/simulator.hpp"

namespace {

void usage(std::FILE* to) {
    std::fputs(
        "usage: tarvikws-sim [--listen ADDR:PORT] [--config FILE] [--no-control]\n"
        "  --listen ADDR:PORT  where to listen (default 127.0.0.1:0, a free port)\n"
        "  --config FILE       users, companies and documents (default: the built-in sample)\n"
        "  --no-control        no /control/... fault-injection endpoint\n"
        "  --compress gzip     compress replies for callers that accept gzip (default off)\n"
        "Prints the WSDL URL on the first line of standard output.\n",
        to);
}

bool splitListen(const std::string& s, std::string& host, int& port) {
    auto colon = s.rfind(':');
    if (colon == std::string::npos || colon + 1 == s.size()) return false;
    host = s.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string p = s.substr(colon + 1);
    if (host.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    port = std::stoi(p);
    return port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", configPath;
    int port = 0;
    bool noControl = false;
    int gzip = -1;  // -1: as the config says
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--listen" && i + 1 < argc) {
            if (!splitListen(argv[++i], host, port)) {
                std::fprintf(stderr, "tarvikws-sim: --listen takes ADDR:PORT\n");
                return 2;
            }
        } else if (a == "--config" && i + 1 < argc) {
            configPath = argv[++i];
        } else if (a == "--compress" && i + 1 < argc) {
            std::string v = argv[++i];
            if (v != "gzip" && v != "off") {
                std::fprintf(stderr, "tarvikws-sim: --compress takes gzip or off\n");
                return 2;
            }
            gzip = v == "gzip";
        } else if (a == "--no-control") {
            noControl = true;
        } else {
            usage(stderr);
            return 2;
        }
    }

    // SIGINT and SIGTERM are taken synchronously by this thread; the serving
    // threads inherit the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        tarvik::sim::Config config =
            configPath.empty() ? tarvik::sim::sampleConfig() : tarvik::sim::loadConfig(configPath);
        if (noControl) config.controlEndpoint = false;
        if (gzip >= 0) config.gzip = gzip == 1;
        tarvik::sim::Simulator sim(std::move(config));
        sim.start(host, port);
        std::cout << sim.wsdlUrl() << std::endl;
        if (host != "127.0.0.1" && host != "::1" && host != "localhost")
            std::cerr << "tarvikws-sim: listening beyond loopback on " << host
                      << "; the simulator is for tests and demos only\n";
        int sig = 0;
        sigwait(&stopSignals, &sig);
        sim.stop();
    } catch (const std::exception& e) {
        std::cerr << "tarvikws-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
