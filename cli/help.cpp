#include "cli/help.hpp"

#include <ostream>
#include <string>

namespace tarvik::cli {

namespace {

// The options' block of --help: each option with its value, its help text
// indented beside it.
void printOptions(std::ostream& out, const std::vector<OptionSpec>& options) {
    for (const auto& o : options) {
        std::string head = "  ";
        head += o.name;
        if (o.shortName) {
            head += ", -";
            head += o.shortName;
        }
        if (o.value) {
            head += ' ';
            head += o.value;
        }
        std::string_view help = o.help;
        bool first = true;
        while (!help.empty()) {
            const size_t nl = help.find('\n');
            const std::string_view line = help.substr(0, nl);
            std::string shown = first ? head : std::string();
            if (shown.size() >= 24) {
                out << shown << '\n';
                shown.clear();
            }
            shown.resize(24, ' ');
            out << shown << line << '\n';
            first = false;
            help = nl == std::string_view::npos ? std::string_view() : help.substr(nl + 1);
        }
    }
}

}  // namespace

void printUsage(std::ostream& out, const Services& services) {
    out << "usage: tarvikws [OPTIONS] COMMAND [ARGS]\n\n"
           "Drives the TarvikWS client of the port community platform's web service.\n\n"
           "Commands:\n";
    for (const auto& c : commands()) {
        std::string line = "  ";
        line += c.name;
        line.resize(14, ' ');
        out << line << c.summary;
        if (c.kind == Kind::Simulator && !services.runSim)
            out << " (not in this build: the simulator runs natively on Linux)";
        out << '\n';
    }
    out << "\nOptions (before or after the command):\n";
    printOptions(out, globalOptions());
    out << "\nExit status: 0 success, 1 failure (error on standard error, or as JSON),\n"
           "2 wrong usage. \"tarvikws COMMAND --help\" describes one command.\n";
}

void printCommandHelp(std::ostream& out, const CommandSpec& c, const Services& services) {
    out << "usage: tarvikws [OPTIONS] " << synopsis(c) << "\n\n" << c.details;
    if (c.kind == Kind::Simulator && !services.runSim)
        out << "\nNot available in this build: the simulator is a native program; run\n"
               "tarvikws-sim (or tarvikws sim) on Linux and point --wsdl at its URL.\n";
    if (c.kind == Kind::Remote)
        out << "\nRemote commands log in first when --user is given; see tarvikws --help.\n";
}

}  // namespace tarvik::cli
