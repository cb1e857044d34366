// tarvikws: the command line of the TarvikWS client.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "cli/services.hpp"
#include "util/automation.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

// wmain: the arguments arrive as UTF-16 whatever the console's code page.
int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::u16string w;
        for (const wchar_t* p = argv[i]; *p; ++p) w.push_back(static_cast<char16_t>(*p));
        args.push_back(tarvik::toUtf8(w));
    }
    return tarvik::cli::run(args, std::cin, std::cout, std::cerr, tarvik::cli::realServices());
}
#else
int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    // A file size limit (ulimit -f) makes a write fail, as a full disk
    // does, instead of ending the program: fetch then keeps the message it
    // could not write.
    std::signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    return tarvik::cli::run(args, std::cin, std::cout, std::cerr, tarvik::cli::realServices());
}
#endif
