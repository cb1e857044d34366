// The SOAP client's error numbers, defined once. Each is a full 32-bit
// automation error number in the component range (vbObjectError + 0x1000 + n),
// so that COM callers receive it unchanged as the failure code and script
// callers read it back as Err.Number. The README lists them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "soap/url_text.hpp"
#include "util/automation.hpp"

namespace tarvik::soap {

enum class Err : int32_t {
    // Reading the service description (MSSoapInit).
    WsdlUnreadable = 1,       // file missing or unreadable, URL not fetched
    WsdlMalformed = 2,        // not XML, or not a WSDL 1.1 document we can use
    ServiceNotFound = 3,
    PortNotFound = 4,
    PortUnusable = 5,         // no SOAP address, or a binding we do not speak
    WsmlNotSupported = 6,     // a non-empty WSML file was given
    // Calls.
    NotInitialised = 10,      // a call before a successful MSSoapInit
    UnknownOperation = 11,
    WrongArgumentCount = 12,
    InvalidXmlCharacter = 13, // an argument holds a character XML 1.0 cannot carry
    // Connector properties.
    UnknownProperty = 20,
    InvalidPropertyValue = 21,
    // The reply.
    SoapFault = 30,
    HttpStatus = 31,          // an HTTP error status without a SOAP fault
    NotSoapEnvelope = 32,     // a body that is not a SOAP envelope, or no result in it
    ResultNotText = 33,       // the result is a structure, not a text
    ReplyTooLarge = 34,       // the reply grew past MaxReplyBytes (counted after decoding)
    // The transport.
    ConnectionRefused = 40,
    ConnectionReset = 41,     // reset or closed before a whole reply arrived
    HostNotFound = 42,
    TlsFailure = 43,          // handshake failed or the peer was not verified
    Timeout = 44,
    ProxyFailure = 45,
    TransportFailure = 46,    // any other transport failure
};

inline constexpr int32_t kErrorBase = static_cast<int32_t>(0x80041000u);

constexpr int32_t errorNumber(Err e) { return kErrorBase + static_cast<int32_t>(e); }

// The error numbers the client raises, by name: the component's own numbers
// ("ReplyStatus" for 1, "ItemOutOfRange", "InvalidArgument", ...), the
// standard automation numbers it raises, and the SOAP client's ("Timeout",
// "ConnectionRefused", ...), each with a few words on when. The one table of
// names: the C++ API and the tarvikws command both read it.
struct NamedError {
    int32_t number;
    std::string_view name;
    std::string_view meaning;
};
std::span<const NamedError> namedErrors() noexcept;
// The name of number in that table; "AutomationError" for any other number.
std::string_view errorName(int32_t number) noexcept;

// Throws the AutomationError for e with the given description. The description
// names what failed and where (file, URL, operation); it never holds a password
// or a whole request.
[[noreturn]] void fail(Err e, const BStr& description);
[[noreturn]] void fail(Err e, std::string_view utf8Description);

// A text from the peer (a fault string, say) cut to a length a message box
// and a log line can show: at most maxBytes of it, on a UTF-8 character
// boundary, with a note of how long it was.
std::string readable(std::string_view text, size_t maxBytes = 1024);

// The failures of a transport, worded here once so that the libcurl and the
// WinHTTP transports describe the same failure alike.
enum class TransportFault {
    Refused,           // nothing listens at the address
    Reset,             // closed or reset before the whole reply arrived
    ClosedNotResent,   // a kept-alive connection closed with no reply to a sent body
    NotHttp,           // the peer answered with something that is not HTTP
    BadLength,         // a Content-Length that is no length (negative, past 63 bits, not a number)
    HostNotFound,
    Tls,               // handshake failed, peer not trusted or not for that host
    CaFileUnreadable,  // detail: the file and what is wrong with it
    Timeout,           // detail: the time-out in milliseconds
    ProxyRefused,      // the proxy does not listen or dropped the connection
    ProxyNotFound,
    ProxyCredentials,  // the proxy asks for credentials or refused them (407)
    ProxyTunnel,       // the proxy refused the tunnel; detail: its status
    ProxySetting,      // the proxy setting is not host:port
    TooManyRedirects,
    RedirectScheme,    // a redirect to another scheme; detail: the target
    ReplyTooLarge,     // detail: the limit in bytes
    BadEncoding,       // a compressed reply that does not inflate
    BadRequest,        // a URL, method or header that is not sent; detail: which
    Other,
};

// Where a request went: its URL as shownUrl gives it, and the proxy it went
// through (host:port, empty for none).
struct Where {
    std::string url;
    std::string proxy;
};

// Throws the AutomationError for the fault at where; detail, when given,
// adds what the system said, in parentheses.
[[noreturn]] void failTransport(TransportFault fault, const Where& where, std::string_view detail = {});

// A redirect a transport does not follow for a SOAP call: the HttpStatus
// error naming the status and the target (without user information).
// otherOrigin: the target lies on another scheme, host or port.
[[noreturn]] void failRedirect(int status, const Where& where, std::string_view target, bool otherOrigin);

}  // namespace tarvik::soap
