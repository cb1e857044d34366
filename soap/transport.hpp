// The HTTP transport under the SOAP client: one request, one reply, with the
// client's settings. libcurl on Linux, WinHTTP on Windows. An implementation
// keeps its connection alive between calls and verifies HTTPS peers and host
// names against the system's certificate store, always.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvik::soap {

struct TransportSettings {
    int32_t timeoutMs = 120000;         // whole request; zero or negative: the default
    int32_t connectTimeoutMs = 120000;  // zero or negative: the default
    std::string proxy;                  // "host:port"; empty or ":" means none
    std::string proxyUser, proxyPassword;
    std::string authUser, authPassword;  // HTTP basic authentication
    std::string caFile;                  // extra CA bundle (PEM), besides the system's
};

struct HttpRequest {
    std::string method = "POST";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct HttpResponse {
    int status = 0;
    std::string contentType;
    std::string body;
};

class Transport {
public:
    virtual ~Transport() = default;
    // Sends the request and returns whatever status came back. A failure to get
    // a reply at all throws the AutomationError of soap/errors.hpp that says
    // which (refused, reset, name not found, TLS, time-out, proxy), with the
    // address, never with a password.
    virtual HttpResponse send(const HttpRequest& request, const TransportSettings& settings) = 0;
};

// The platform's transport: libcurl on Linux, WinHTTP on Windows.
std::unique_ptr<Transport> makeDefaultTransport();

}  // namespace tarvik::soap
