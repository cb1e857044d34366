// consumer WSDL_URL: logs in to the simulator as its sample user ana (password
// in TARVIK_CONSUMER_PASSWORD) through the installed C++ API, sends bruno a
// message, meets a refused fetch by name, and converts a date text, printing
// a success line last.
#include <cstdlib>
#include <iostream>

#include <tarvikws/client.hpp>

int main(int argc, char** argv) {
    const char* password = std::getenv("TARVIK_CONSUMER_PASSWORD");
    if (argc != 2 || !password) {
        std::cerr << "usage: TARVIK_CONSUMER_PASSWORD=... consumer WSDL_URL\n";
        return 2;
    }
    try {
        tarvikws::Client client;
        client.init(argv[1]);
        if (!client.login("ana", password, "A12345674")) {
            std::cerr << "consumer: the login was refused\n";
            return 1;
        }
        const std::int32_t number = client.send("B87654321", "AVISO", std::string_view("from a consumer project"), "TXT");
        std::cout << "message number " << number << '\n';
        if (client.token().empty()) {
            std::cerr << "consumer: no security token after the login\n";
            return 1;
        }
        client.setRetries(1);
        const auto refused = tarvikws::attempt([&] { return client.message("999999_1"); });
        if (refused || refused.error().name() != "ReplyStatus") {
            std::cerr << "consumer: fetching an unknown message did not fail with ReplyStatus\n";
            return 1;
        }
        const std::string text = tarvikws::dateText(tarvikws::parseDateText("20110314163045"));
        if (text != "20110314163045") {
            std::cerr << "consumer: the date text came back as " << text << '\n';
            return 1;
        }
    } catch (const tarvikws::Error& e) {
        std::cerr << "consumer: " << e.what() << '\n';
        return 1;
    }
    std::cout << "consumer: a call against the simulator worked (tarvikws " << tarvikws::version() << ")\n";
    return 0;
}
