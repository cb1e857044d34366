// engine_session WSDL USER COMPANY RECIPIENT: the same session as session.cpp,
// through the engine that mirrors the COM component member for member
// (UTF-16 texts, 16-bit counts, SetReintentos): what a program ported from
// VB6 or VBA reads most like its original. It is built inside this source
// tree (or a project that adds it with add_subdirectory); installed programs
// use the C++ API of session.cpp.
#include <cstdlib>
#include <iostream>

#include "client/tarvik_ws.hpp"
#include "soap/client.hpp"
#include "util/automation.hpp"
#include "util/util.hpp"

int main(int argc, char** argv) {
    const char* password = std::getenv("TARVIK_PASSWORD");
    if (argc != 5 || !password) {
        std::cerr << "usage: TARVIK_PASSWORD=... engine_session WSDL USER COMPANY RECIPIENT\n";
        return 2;
    }
    using tarvik::BStr;
    using tarvik::fromUtf8;
    using tarvik::toUtf8;

    try {
        tarvik::TarvikWS ws(tarvik::soap::clientFactory());
        ws.Init(fromUtf8(argv[1]), u"rpcrouter");
        ws.SetTimeout(30);
        ws.SetReintentos(3);
        ws.SetSleepReintentos(1);
        if (!ws.Authenticate(fromUtf8(argv[2]), fromUtf8(password), fromUtf8(argv[3]))) {
            std::cerr << "engine_session: the platform did not answer the login\n";
            return 1;
        }

        // A body is a text whose characters stand for bytes of the code page.
        const int32_t number = ws.SendMessage(fromUtf8(argv[4]), u"IFTMIN", u"UNH+1+IFTMIN:D:96A:UN'", u"EDIFACT");
        std::cout << "sent message " << number << '\n';

        const tarvik::Util util;
        const int16_t count = ws.GetPendingMessages(util.StrToDate(u"20260101000000"));
        std::cout << count << " waiting; last synchronisation " << toUtf8(ws.LastSyncString()) << '\n';
        for (int16_t i = 1; i <= count; ++i) {
            const BStr id = ws.ListPendingTrkIdItem(i);
            const BStr body = ws.GetMessage(id);
            std::cout << toUtf8(ws.ListPendingFullItem(i)) << ": " << body.size() << " characters\n";
        }

        const BStr escala = ws.GetEscala(u"ESVLC26001");
        std::cout << "port call: " << toUtf8(escala.substr(0, escala.find(u'\n'))) << '\n';

        try {
            ws.GetMessage(u"999999_1");
        } catch (const tarvik::AutomationError& e) {
            std::cout << "as expected: error " << e.number() << ": " << toUtf8(e.description()) << '\n';
        }
    } catch (const tarvik::AutomationError& e) {
        std::cerr << "engine_session: error " << e.number() << ": " << toUtf8(e.description()) << '\n';
        return 1;
    }
    std::cout << "engine_session: done\n";
    return 0;
}
