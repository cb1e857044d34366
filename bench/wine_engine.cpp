// The Windows side of the performance table's engine figures: the engine
// (a TarvikWS object over soap::makeClient) in a Windows program, run under
// Wine by tarvik_perf, once with the platform's WinHTTP transport and once
// with the bench's one-write Winsock sender (bench/one_write_sender.hpp).
//
//   tarvik_wine_engine.exe WSDL_URL USER COMPANY
//
// The password comes from TARVIK_BENCH_PASSWORD. Both objects are
// initialised and logged in; then each line read from standard input is a
// request, answered with one line on standard output:
//
//   TRANSPORT escala COUNT   COUNT calls of GetEscala
//   TRANSPORT get COUNT      COUNT calls of GetMessage
//   end                      the program ends
//
// TRANSPORT is winhttp or onewrite. The answer is the length of the last
// result, or "FAIL ..." with what went wrong; "ready" once both are logged in.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "client/tarvik_ws.hpp"
#include "soap/client.hpp"
#include "util/util.hpp"

// Last: <windows.h>, which the sender's Winsock headers bring, names
// GetMessage as a macro of its own, which must not rename TarvikWS's.
#include "bench/one_write_sender.hpp"
#undef GetMessage

namespace {

using tarvik::BStr;
using tarvik::TarvikWS;

std::unique_ptr<TarvikWS> engine(const std::string& wsdl, bool oneWrite) {
    auto ws = std::make_unique<TarvikWS>([oneWrite] {
        return oneWrite ? tarvik::soap::makeClient(std::make_unique<tarvik::bench::OneWriteSender>())
                        : tarvik::soap::makeClient(tarvik::soap::makeDefaultTransport());
    });
    ws->Init(tarvik::fromUtf8(wsdl), u"");
    return ws;
}

void answer(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: tarvik_wine_engine WSDL_URL USER COMPANY\n", stderr);
        return 2;
    }
    const char* password = std::getenv("TARVIK_BENCH_PASSWORD");
    try {
        std::unique_ptr<TarvikWS> winhttp = engine(argv[1], false), oneWrite = engine(argv[1], true);
        for (TarvikWS* ws : {winhttp.get(), oneWrite.get()}) {
            if (!ws->Authenticate(tarvik::fromUtf8(argv[2]), tarvik::fromUtf8(password ? password : ""),
                                  tarvik::fromUtf8(argv[3]))) {
                answer("FAIL: the login was refused");
                return 1;
            }
        }
        answer("ready");
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::istringstream words(line);
            std::string transport, what;
            long count = 0;
            words >> transport;
            if (transport == "end") return 0;
            words >> what >> count;
            TarvikWS* ws = transport == "winhttp" ? winhttp.get() : transport == "onewrite" ? oneWrite.get() : nullptr;
            if (!ws || count < 1 || (what != "escala" && what != "get")) {
                answer("FAIL: not a request: " + line);
                return 1;
            }
            size_t size = 0;
            for (long i = 0; i < count; ++i) {
                const BStr result = what == "escala" ? ws->GetEscala(u"ESVLC2026001") : ws->GetMessage(u"1_1");
                size = result.size();
            }
            answer(std::to_string(size));
        }
    } catch (const std::exception& e) {
        answer(std::string("FAIL: ") + e.what());
        return 1;
    }
    return 0;
}
