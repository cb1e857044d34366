// The simulator's request handling on hostile requests: the envelope reader,
// the platform behind it and the reply writer. The input is a session of up
// to 64 requests separated by lines "--8<--" (see fuzz::expand for large
// ones); "$TOKEN" in a request stands for the token of the last successful
// login, so sessions get past the login. Every request is refused with a
// fault the writer can write, or answered under the reply convention with an
// envelope that carries the reply back exactly; what the platform hands out
// (arguments, pending entries, message bodies) keeps its shape.
#include <pugixml.hpp>

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/envelope.hpp"
#include "sim/platform.hpp"
#include "sim/simulator.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace tarvik;
using namespace tarvik::sim;

namespace {

Config fuzzConfig() {
    Config c;
    c.companies = {{"F1", "Fuzz One"}, {"F2", "Fuzz Two"}};
    c.users = {User::withPassword("fuzzer", "fuzz-pass-1@", {"F1", "F2"})};
    c.deliveryOrders = {{"EA", "B12345678", "2011000123", "MAT-1", "order text"}};
    c.importManifests = {{"ESVLC11001", "manifest text"}};
    c.portCalls = {{"ESVLC11001", "port call text\nsecond line"}};
    c.genericTexts = {{"FIJO", "fixed text"}};
    c.maxMessagesPerCompany = 50;
    return c;
}

// Valid UTF-8 holding only characters XML 1.0 can carry.
bool xmlText(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t len;
        if (c < 0x80) cp = c, len = 1;
        else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, len = 2;
        else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, len = 3;
        else if ((c & 0xF8) == 0xF0) cp = c & 0x07, len = 4;
        else return false;
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp < 0x20 && cp != 0x9 && cp != 0xA && cp != 0xD) return false;
        if (cp == 0xFFFE || cp == 0xFFFF) return false;
        i += len;
    }
    return true;
}

std::vector<std::string> requests(std::string_view in) {
    std::vector<std::string> out;
    constexpr std::string_view cut = "\n--8<--\n";
    for (;;) {
        const size_t at = in.find(cut);
        out.emplace_back(in.substr(0, at));
        if (at == std::string_view::npos || out.size() >= 64) break;
        in.remove_prefix(at + cut.size());
    }
    return out;
}

// The text of the only child of the Body's first element, from an envelope
// the simulator wrote; fails the run when the envelope is not one.
std::string resultOf(const std::string& xml, const char* what) {
    pugi::xml_document doc;
    const pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
    fuzz::check(static_cast<bool>(r), what, fuzz::shown(xml, 600));
    pugi::xml_node body = doc.document_element().child("SOAP-ENV:Body");
    fuzz::check(static_cast<bool>(body), "an envelope without a Body", fuzz::shown(xml, 600));
    pugi::xml_node first = body.first_child();
    if (std::string_view(first.name()) == "SOAP-ENV:Fault") return first.child("faultstring").text().get();
    return first.first_child().text().get();
}

void checkPending(std::string_view payload) {
    const size_t lastComma = payload.rfind(',');
    const std::string_view date = lastComma == std::string_view::npos ? payload : payload.substr(lastComma + 1);
    fuzz::check(isDateText(date), "the pending list does not end in a date text", fuzz::shown(payload));
    std::string_view entries = lastComma == std::string_view::npos ? std::string_view() : payload.substr(0, lastComma + 1);
    while (!entries.empty()) {
        const size_t comma = entries.find(',');
        const std::string_view entry = entries.substr(0, comma);
        entries.remove_prefix(comma + 1);
        // N_1.TYPE.FORMAT.SENDER: four fields, no line break.
        size_t dots = 0;
        for (char c : entry) dots += c == '.';
        fuzz::check(dots == 3, "a pending entry does not have four fields", fuzz::shown(entry));
        fuzz::check(entry.find_first_of("\r\n") == std::string_view::npos, "a pending entry holds a line break",
                    fuzz::shown(entry));
        const std::string_view id = entry.substr(0, entry.find('.'));
        fuzz::check(id.size() > 2 && id.substr(id.size() - 2) == "_1" &&
                        id.substr(0, id.size() - 2).find_first_not_of("0123456789") == std::string_view::npos,
                    "a pending entry's tracking id is not N_1", fuzz::shown(entry));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::time_t now = 1300000000;
    Platform platform(fuzzConfig(), [&now] { return now; });
    std::string token = "no-token-yet";
    for (std::string xml : requests(fuzz::expand(std::string_view(reinterpret_cast<const char*>(data), size)))) {
        ++now;
        if (xml.find("$TOKEN") != std::string::npos) {
            std::string with;
            size_t from = 0;
            for (size_t at; (at = xml.find("$TOKEN", from)) != std::string::npos; from = at + 6) with.append(xml, from, at - from) += token;
            xml = with.append(xml, from);
        }
        SoapRequest call;
        try {
            call = parseRequest(xml);
        } catch (const SoapFault& f) {
            fuzz::check(f.code == "Client" || f.code == "Server" || f.code == "VersionMismatch" || f.code == "MustUnderstand",
                        "a fault with another code", f.code);
            const std::string envelope = faultEnvelope(f.code, f.what());
            resultOf(envelope, "a fault envelope is not well-formed XML");
            continue;
        }
        for (const std::string& a : call.arguments)
            fuzz::check(xmlText(a), "an argument is not UTF-8 text XML can carry", fuzz::shown(a));
        std::string reply;
        try {
            reply = platform.call(call.operation, call.arguments);
        } catch (const std::invalid_argument&) {
            continue;  // answered with a Client fault
        }
        fuzz::check(reply.size() >= 3 && reply[2] == '|' && reply[0] >= '0' && reply[0] <= '9' && reply[1] >= '0' &&
                        reply[1] <= '9',
                    "a reply outside the reply convention", fuzz::shown(reply));
        const std::string envelope = responseEnvelope(call.operation, reply);
        fuzz::check(resultOf(envelope, "a reply envelope is not well-formed XML") == reply,
                    "the reply envelope does not carry the reply", fuzz::shown(reply));
        if (reply.compare(0, 3, "00|") != 0) continue;
        const std::string_view payload = std::string_view(reply).substr(3);
        if (call.operation == "Authenticate") token = std::string(payload);
        else if (call.operation == "GetPendingMessages") checkPending(payload);
        else if (call.operation == "GetMessage")
            fuzz::check(isBase64(payload), "a message body is not Base64", fuzz::shown(payload));
    }
    return 0;
}
