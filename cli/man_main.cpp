// Writes the man page tarvikws.1 from the command table, at build time.
#include <fstream>
#include <iostream>

#include "cli/help.hpp"

#ifndef TARVIK_VERSION
#error "TARVIK_VERSION comes from the build: the CMake project version"
#endif
#ifndef TARVIK_MAN_DATE
#error "TARVIK_MAN_DATE comes from the build: the day it was configured (SOURCE_DATE_EPOCH when set)"
#endif

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tarvikws_man OUTPUT\n";
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary);
    tarvik::cli::printManPage(out, TARVIK_VERSION, TARVIK_MAN_DATE);
    out.close();
    if (!out) {
        std::cerr << "tarvikws_man: cannot write " << argv[1] << '\n';
        return 1;
    }
    return 0;
}
