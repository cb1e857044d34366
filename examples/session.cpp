// session WSDL USER COMPANY RECIPIENT: a whole session through the C++ API.
// Logs in (the password from the TARVIK_PASSWORD environment variable, never
// from the command line), sends RECIPIENT a message, lists what waits for
// COMPANY and fetches it, queries a port call, and shows what a failure looks
// like. Against the simulator (tarvikws sim):
//
//   TARVIK_PASSWORD=ana-sim-1 session http://127.0.0.1:PORT/TarvikWS.wsdl ana A12345674 A12345674
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include <tarvikws/client.hpp>

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    const char* password = std::getenv("TARVIK_PASSWORD");
    if (argc != 5 || !password) {
        std::cerr << "usage: TARVIK_PASSWORD=... session WSDL USER COMPANY RECIPIENT\n";
        return 2;
    }
    const std::string wsdl = argv[1], user = argv[2], company = argv[3], recipient = argv[4];

    try {
        tarvikws::Client client;
        client.setTimeout(30s);            // settings made before init() govern its fetch too
        client.init(wsdl);                 // port "rpcrouter"; 10 attempts, 3 s apart
        client.setTimeout(30s);            // init() sets its own 120 s: ours again
        client.setRetries(3);
        client.setRetryPause(1s);

        if (!client.login(user, password, company)) {
            std::cerr << "session: the platform did not answer the login\n";
            return 1;
        }

        // A body is bytes, sent as they are.
        const std::string order = "UNH+1+IFTMIN:D:96A:UN'\nBGM+340+ORDER-1'\n";
        const std::int32_t number = client.send(recipient, "IFTMIN", order, "EDIFACT");
        std::cout << "sent message " << number << '\n';

        // Everything that waits since 1 January 2026, 00:00 (local time).
        const tarvikws::DateTime since = std::chrono::local_days{2026y / 1 / 1};
        const tarvikws::PendingList pending = client.pending(since);
        std::cout << pending.messages.size() << " waiting; last synchronisation " << pending.lastSyncText << '\n';
        for (const tarvikws::PendingMessage& m : pending.messages) {
            const std::string body = client.message(m.trackingId);
            std::cout << m.trackingId << ": " << m.type << " in " << m.format << " from " << m.sender << ", "
                      << body.size() << " bytes\n";
        }

        const std::string portCall = client.portCall("ESVLC26001");
        std::cout << "port call: " << portCall.substr(0, portCall.find('\n')) << '\n';

        // The non-throwing form: a message that does not exist.
        const auto missing = tarvikws::attempt([&] { return client.message("999999_1"); });
        if (!missing) std::cout << "as expected: " << missing.error().what() << '\n';
    } catch (const tarvikws::Error& e) {
        // name() "ReplyStatus", "Timeout", ...; number() as COM callers read it.
        std::cerr << "session: " << e.name() << " (" << e.number() << "): " << e.description() << '\n';
        return 1;
    }
    std::cout << "session: done\n";
    return 0;
}
