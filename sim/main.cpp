// tarvikws-sim: serves the platform simulator until SIGINT or SIGTERM.
// The first line of its standard output is the WSDL URL.
#include <unistd.h>

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/program.hpp"
#include "sim/simulator.hpp"

#ifndef TARVIK_VERSION
#define TARVIK_VERSION "0"
#endif

int main(int argc, char** argv) {
    using namespace tarvik::sim;
    ProgramArguments args;
    try {
        args = parseProgramArguments(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& e) {
        // A bad argument exits with 2 and writes only to standard error, so a script waiting for
        // the URL on standard output reads nothing.
        std::cerr << "tarvikws-sim: " << e.what() << "\nTry 'tarvikws-sim --help'.\n";
        return 2;
    }
    // Help wins over version, and version over the sample config, when several are given; each
    // returns before anything is served.
    if (args.help) {
        std::cout << "usage: tarvikws-sim [OPTIONS]\n" << programOptionsHelp()
                  << "Prints the WSDL URL on the first line of standard output.\n";
        return 0;
    }
    if (args.version) {
        std::cout << "tarvikws-sim " << TARVIK_VERSION << "\n";
        return 0;
    }
    if (args.options.printConfig) {
        std::cout << sampleConfigText();
        return 0;
    }
    ServeHooks hooks;
    // std::endl flushes, so a program reading the URL through a pipe gets it while the server
    // keeps running; the console address goes to standard error to leave standard output to the
    // URL.
    hooks.ready = [](const std::string& wsdl, const std::string& console) {
        std::cout << wsdl << std::endl;
        if (!console.empty()) std::cerr << "tarvikws-sim: web console at " << console << std::endl;
    };
    // args is captured by reference: it is a local of main and outlives the serve() call below.
    hooks.serving = [&args](const Config& config) {
        // On a terminal, what a person starting it by hand needs next.
        if (!isatty(2)) return;
        std::cerr << servingSummary(config, args.options.configPath, "tarvikws-sim --print-config", "tarvikws-sim: ")
                  << "tarvikws-sim: Ctrl-C stops it" << std::endl;
    };
    hooks.warning = [](const std::string& text) { std::cerr << "tarvikws-sim: " << text << std::endl; };
    hooks.failed = [](const std::string& text) { std::cerr << "tarvikws-sim: " << text << std::endl; };
    return serve(args.options, hooks);
}
