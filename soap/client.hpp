// Our SOAP client: reads a WSDL 1.1 description, calls the operations of one
// of its ports by name with text arguments, and holds the connector
// properties (time-outs, proxy, credentials, end point, extra CAs).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/soap_client.hpp"
#include "soap/transport.hpp"
#include "soap/wsdl.hpp"

namespace tarvik::soap {

class Client : public SoapClient {
public:
    using TraceFn = std::function<void(std::string_view kind, std::string_view text)>;

    explicit Client(std::unique_ptr<Transport> transport);
    ~Client() override;

    void init(const BStr& wsdlLocation, const BStr& serviceName, const BStr& portName, const BStr& wsmlFile) override;
    void setProperty(const BStr& name, const PropValue& value) override;
    PropValue getProperty(const BStr& name) override;
    BStr invoke(const BStr& operation, const std::vector<BStr>& arguments) override;

    // Receives every request ("request": method, URL, headers but credentials,
    // body) and every reply ("reply": status, body; "error": a transport
    // failure), with secrets masked.
    void setTrace(TraceFn trace);
    // A text that traced output never shows: an element whose whole content
    // equals it reads "********". The connector passwords are always secret.
    void addSecret(std::string utf8);

    bool isInitialised() const { return port_ != nullptr; }
    // The operations of the initialised port, in the order of its binding.
    std::vector<BStr> operationNames() const;

private:
    std::string fetch(const std::string& location);
    HttpResponse exchange(HttpRequest& request);
    void trace(std::string_view kind, std::string text) const;
    std::vector<std::string> secretsEscaped() const;
    std::vector<std::string> secretsRaw() const;
    std::string endpoint() const;

    std::unique_ptr<Transport> transport_;
    TransportSettings settings_;
    int32_t timeout_ = 120000, connectTimeout_ = 120000;
    BStr proxyServer_, proxyUser_, authUser_, caFile_, endPointOverride_;
    std::unique_ptr<BoundPort> port_;
    TraceFn trace_;
    std::vector<std::string> secrets_;
};

SoapClientPtr makeClient();
SoapClientPtr makeClient(std::unique_ptr<Transport> transport);
SoapClientFactory clientFactory();

}  // namespace tarvik::soap
