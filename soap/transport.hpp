// The HTTP transport under the SOAP client: one request, one reply, with the
// client's settings. libcurl on Linux, WinHTTP on Windows. An implementation
// keeps its connection alive between calls (unless the settings say not to)
// and verifies HTTPS peers and host names against the system's certificate
// store, always.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/soap_client.hpp"

namespace tarvik::soap {

struct TransportSettings {
    // The time-outs in milliseconds (see soap/http_policy.hpp).
    static constexpr int32_t kDefaultTimeoutMs = 120000;
    int32_t timeoutMs = kDefaultTimeoutMs;         // whole request; zero or negative: the default
    int32_t connectTimeoutMs = kDefaultTimeoutMs;  // zero or negative: the default
    std::string proxy;                  // "host:port"; empty or ":" means none
    std::string proxyUser, proxyPassword;
    std::string authUser, authPassword;  // HTTP basic authentication
    std::string caFile;                  // extra CA bundle (PEM), besides the system's
    // The most a reply body may hold, counted after decoding; zero or
    // negative: the default.
    int64_t maxReplyBytes = kDefaultMaxReplyBytes;
    static constexpr int64_t kDefaultMaxReplyBytes = int64_t{256} << 20;
    // False: the connection is closed after each request (which says
    // "Connection: close"), for servers that serve one connection at a time.
    bool keepAlive = true;
};

// Which redirects a request follows (at most 5; RedirectPath of
// soap/http_policy.hpp decides). A SOAP call is never sent to another origin
// (scheme, host and port): it follows 307 and 308 on its own origin, which
// repeat the request as it was; any other redirect fails with HttpStatus. A
// description's fetch follows every redirect on its scheme, sending
// credentials only to the origin it started on.
enum class Redirects { SameOrigin, SameScheme };

struct HttpRequest {
    std::string method = "POST";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Redirects redirects = Redirects::SameOrigin;
    // Called, when set, as the body goes out and the reply comes in, with
    // the figures of the current hop; as often as the transport learns
    // something new, so a caller paces it. What it throws ends the request
    // and comes out of send.
    std::function<void(const TransferProgress&)> progress;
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
    // which (refused, reset, name not found, TLS, time-out, proxy, a reply
    // past the limit, a redirect not followed), worded by failTransport, with
    // the address, never with a password. Compressed replies (gzip, deflate)
    // are inflated while they are read.
    virtual HttpResponse send(const HttpRequest& request, const TransportSettings& settings) = 0;

    // Gives back a reply body (send's, or the string it became) once its
    // reader is done with it: a transport may keep its room for a later
    // reply (util/kept_room.hpp says how much, and for how long). One that
    // keeps nothing lets it go.
    virtual void recycle(std::string&& body) { std::string().swap(body); }
};

// The platform's transport: libcurl on Linux, WinHTTP on Windows.
std::unique_ptr<Transport> makeDefaultTransport();

// What both transports check before anything goes out: an http or https URL
// without control characters, a method that is one token, headers whose
// names and values cannot end the header or start another. Fails with the
// TransportFault::BadRequest of soap/errors.hpp.
void checkRequest(const HttpRequest& request);

// The body length a reply's Content-Length value announces: digits, with
// blanks around them, or a list of the same number repeated. Nothing for
// anything else (a sign, other characters, differing numbers, a number past
// 63 bits such as 2^64): both transports refuse such a reply as malformed
// (TransportFault::BadLength) rather than read it some other way.
std::optional<int64_t> contentLength(std::string_view value);

// The proxy setting as host:port, empty for none ("", ":", blanks, "host:"
// for the host on port 80). Fails with TransportFault::ProxySetting for
// anything a transport could read as a list, a per-scheme setting or
// credentials.
std::string proxyAddress(std::string_view setting, const std::string& shownTarget);

}  // namespace tarvik::soap
