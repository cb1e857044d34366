// The SOAP client's error numbers, defined once. Each is a full 32-bit
// automation error number in the component range (vbObjectError + 0x1000 + n),
// so that COM callers receive it unchanged as the failure code and script
// callers read it back as Err.Number. The README lists them.
#pragma once

#include <cstdint>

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

// Throws the AutomationError for e with the given description. The description
// names what failed and where (file, URL, operation); it never holds a password
// or a whole request.
[[noreturn]] void fail(Err e, const BStr& description);
[[noreturn]] void fail(Err e, std::string_view utf8Description);

// A URL as descriptions and traces show it: without its user information
// ("http://user:pw@host/" reads "http://host/"). Other texts come back as
// they are.
std::string shownUrl(std::string_view url);

}  // namespace tarvik::soap
