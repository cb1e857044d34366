// consumer WSDL_URL: logs in to the simulator as its sample user ana (password
// in TARVIK_CONSUMER_PASSWORD), sends bruno a message, and converts a date
// text, printing a success line last.
#include <cstdlib>
#include <iostream>

#include "client/tarvik_ws.hpp"
#include "soap/client.hpp"
#include "util/automation.hpp"
#include "util/util.hpp"

// Takes one pass through the client library as a separate program would: log in, send, check the
// token, then turn a date text into a date and back. The order matters, since Init has to come
// before the calls and the token is looked for only after the login. The first failed step ends
// the program with 1, wrong usage gives 2, and 0 means that every step passed.
int main(int argc, char** argv) {
    const char* password = std::getenv("TARVIK_CONSUMER_PASSWORD");
    if (argc != 2 || !password) {
        std::cerr << "usage: TARVIK_CONSUMER_PASSWORD=... consumer WSDL_URL\n";
        return 2;
    }
    try {
        tarvik::TarvikWS ws(tarvik::soap::clientFactory());
        ws.Init(tarvik::fromUtf8(argv[1]), u"rpcrouter");
        // A refused login is a false result, while a failed call arrives as an AutomationError in
        // the handler below.
        if (!ws.Authenticate(u"ana", tarvik::fromUtf8(password), u"A12345674")) {
            std::cerr << "consumer: the login was refused\n";
            return 1;
        }
        const int32_t number = ws.SendMessage(u"B87654321", u"AVISO", u"from a consumer project", u"TXT");
        std::cout << "message number " << number << '\n';
        if (ws.getTokenSeguridad().empty()) {
            std::cerr << "consumer: no security token after the login\n";
            return 1;
        }
        const tarvik::Util util;
        // Works without the server: the 14 digits must survive both conversions unchanged.
        const tarvik::BStr text = util.DateToString(util.StrToDate(u"20110314163045"));
        if (text != u"20110314163045") {
            std::cerr << "consumer: the date text came back as " << tarvik::toUtf8(text) << '\n';
            return 1;
        }
    } catch (const tarvik::AutomationError& e) {
        std::cerr << "consumer: error " << e.number() << ": " << tarvik::toUtf8(e.description()) << '\n';
        return 1;
    }
    std::cout << "consumer: a call against the simulator worked\n";
    return 0;
}
