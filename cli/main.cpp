// tarvikws: the command line of the TarvikWS client.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "cli/terminal.hpp"
#include "soap/client.hpp"
#ifndef _WIN32
#include "cli/sim_runner.hpp"
#endif

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

tarvik::cli::Services realServices() {
    tarvik::cli::Services s;
    s.makeClient = [] { return tarvik::soap::makeClient(); };
    s.enableTrace = [](tarvik::SoapClient& client, tarvik::cli::TraceSink sink,
                       const std::vector<std::string>& secrets) {
        auto* ours = dynamic_cast<tarvik::soap::Client*>(&client);
        if (!ours) return;
        for (const auto& secret : secrets) ours->addSecret(secret);
        ours->setTrace(std::move(sink));
    };
    s.getenv = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
    s.promptPassword = tarvik::cli::promptWithoutEcho;
#ifndef _WIN32
    s.runSim = tarvik::cli::runSimulator;
#endif
    return s;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::u16string w;
        for (const wchar_t* p = argv[i]; *p; ++p) w.push_back(static_cast<char16_t>(*p));
        args.push_back(tarvik::toUtf8(w));
    }
    return tarvik::cli::run(args, std::cin, std::cout, std::cerr, realServices());
}
#else
int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    std::vector<std::string> args(argv + 1, argv + argc);
    return tarvik::cli::run(args, std::cin, std::cout, std::cerr, realServices());
}
#endif
