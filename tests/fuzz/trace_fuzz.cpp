// Secrets in our SOAP client's traces and errors. The first line of the input
// is the password (the fuzzer's choice of characters), the rest the reply a
// fake transport gives to the login ("$PW" in it stands for the password as
// it is, "$PE" for it escaped, a first character "5" for HTTP 500). The
// password goes out as the login's pass argument and as the HTTP password;
// neither form of it may appear in any trace (requests as sent, replies,
// failures) or in the description of any error, while the request the
// transport receives does carry it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "soap/client.hpp"
#include "soap/errors.hpp"
#include "soap/transport.hpp"
#include "soap/xml_text.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace tarvik;
using namespace tarvik::soap;

namespace {

constexpr const char* kWsdl = R"(<?xml version="1.0"?>
<definitions targetNamespace="urn:t" xmlns="http://schemas.xmlsoap.org/wsdl/"
  xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" xmlns:tns="urn:t" xmlns:xsd="http://www.w3.org/2001/XMLSchema">
  <message name="In"><part name="user" type="xsd:string"/><part name="pass" type="xsd:string"/><part name="esnif" type="xsd:string"/></message>
  <message name="Out"><part name="return" type="xsd:string"/></message>
  <portType name="P"><operation name="Authenticate"><input message="tns:In"/><output message="tns:Out"/></operation></portType>
  <binding name="B" type="tns:P"><soap:binding style="rpc" transport="http://schemas.xmlsoap.org/soap/http"/>
    <operation name="Authenticate"><soap:operation soapAction="urn:t#Authenticate"/>
      <input><soap:body use="encoded" namespace="urn:t" encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"/></input>
      <output><soap:body use="encoded" namespace="urn:t" encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"/></output></operation>
  </binding>
  <service name="S"><port name="rpcrouter" binding="tns:B"><soap:address location="http://127.0.0.1:9/rpcrouter"/></port></service>
</definitions>)";

std::string replaced(std::string s, std::string_view from, const std::string& to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

class FakeTransport : public Transport {
public:
    std::string reply;
    int status = 200;
    std::vector<HttpRequest> seen;
    HttpResponse send(const HttpRequest& request, const TransportSettings&) override {
        seen.push_back(request);
        if (request.method == "GET") return HttpResponse{200, "text/xml", kWsdl};
        return HttpResponse{status, "text/xml; charset=utf-8", reply};
    }
};

struct Outcome {
    std::vector<std::string> traces;
    std::string error;  // the description of the error the call ended with, if any
    bool sent = false;  // the transport received the password
};

bool shows(std::string_view text, const std::string& password) {
    return text.find(password) != std::string_view::npos || text.find(escaped(password)) != std::string_view::npos;
}

// The same password with every ASCII letter and digit moved to the next one
// of its kind: the same length and the same XML, other characters.
std::string rotated(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = c == 'z' ? 'a' : static_cast<char>(c + 1);
        else if (c >= 'A' && c <= 'Z') c = c == 'Z' ? 'A' : static_cast<char>(c + 1);
        else if (c >= '0' && c <= '9') c = c == '9' ? '0' : static_cast<char>(c + 1);
    }
    return s;
}

Outcome run(const std::string& password, const std::string& tail) {
    Outcome out;
    const std::string escapedPassword = escaped(password);
    auto transport = std::make_unique<FakeTransport>();
    FakeTransport& fake = *transport;
    fake.status = !tail.empty() && tail[0] == '5' ? 500 : 200;
    fake.reply = replaced(replaced(tail, "$PW", password), "$PE", escapedPassword);
    Client client(std::move(transport));
    client.setTrace([&](TraceKind, std::string_view text) { out.traces.emplace_back(text); }, {password});
    try {
        client.setProperty(u"AuthUser", Value(BStr(u"gate")));
        client.setProperty(u"AuthPassword", Value(fromUtf8(password)));
        client.init(u"http://127.0.0.1:9/fuzz.wsdl", u"", u"rpcrouter", u"");
        (void)client.invoke(u"Authenticate", {u"fuzzer", fromUtf8(password), u"E1"});
    } catch (const AutomationError& e) {
        out.error = toUtf8(e.description());
    }
    for (const HttpRequest& r : fake.seen) out.sent = out.sent || r.body.find(escapedPassword) != std::string::npos;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const size_t nl = in.find('\n');
    std::string password(in.substr(0, nl));
    const std::string tail(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
    // A password is text XML can carry; the mask itself is made of "*".
    const BStr password16 = fromUtf8(password);
    if (password.empty() || password.size() > 64 || toUtf8(password16) != password ||
        findInvalidXmlChar(password16) != BStrView::npos || password.find('*') != std::string::npos)
        password = "Pa55-w0rd&x";

    const Outcome first = run(password, tail);
    for (const std::string& t : first.traces)
        fuzz::check(!shows(t, password), "a trace shows the password", fuzz::shown(t, 800));
    fuzz::check(first.sent, "the request does not carry the password");
    // An error's fixed words may hold a short password by chance ("w" in
    // "well-formed"): the error shows the password when it stands where the
    // other password stands in the error of the same reply with that one.
    const std::string other = rotated(password);
    if (other != password && shows(first.error, password)) {
        const Outcome second = run(other, tail);
        fuzz::check(first.error == second.error ||
                        replaced(first.error, password, "\x01") != replaced(second.error, other, "\x01"),
                    "an error shows the password", fuzz::shown(first.error));
    } else if (other == password && password.size() >= 8) {
        fuzz::check(!shows(first.error, password), "an error shows the password", fuzz::shown(first.error));
    }
    return 0;
}
