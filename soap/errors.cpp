#include "soap/errors.hpp"

#include <algorithm>
#include <array>

namespace tarvik::soap {

void fail(Err e, const BStr& description) { throw AutomationError(errorNumber(e), description); }

void fail(Err e, std::string_view utf8Description) { fail(e, fromUtf8(utf8Description)); }

std::string readable(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    size_t cut = maxBytes;
    // Back to the first byte of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes in all)";
}

namespace {

std::string through(const Where& w) { return w.proxy.empty() ? w.url : w.url + " through the proxy " + w.proxy; }

}  // namespace

void failTransport(TransportFault fault, const Where& where, std::string_view detail) {
    const std::string at = through(where);
    const std::string proxy = where.proxy.empty() ? std::string("The proxy") : "The proxy " + where.proxy;
    std::string tail = detail.empty() ? std::string() : " (" + std::string(detail) + ")";
    Err e = Err::TransportFailure;
    std::string text;
    switch (fault) {
        case TransportFault::Refused:
            e = Err::ConnectionRefused;
            text = "The connection to " + at + " was refused";
            break;
        case TransportFault::Reset:
            e = Err::ConnectionReset;
            text = "The connection to " + at + " was closed before the whole reply arrived";
            break;
        case TransportFault::ClosedNotResent:
            e = Err::ConnectionReset;
            text = "The connection to " + at + " was closed without a reply; the request was not sent again";
            break;
        case TransportFault::NotHttp:
            e = Err::TransportFailure;
            text = "The server at " + at + " answered with something that is not HTTP";
            tail.clear();
            break;
        case TransportFault::BadLength:
            e = Err::TransportFailure;
            text = "The server at " + at + " answered with a malformed reply: its Content-Length is no length";
            tail.clear();
            break;
        case TransportFault::HostNotFound:
            e = Err::HostNotFound;
            text = "The host of " + at + " was not found";
            break;
        case TransportFault::Tls:
            e = Err::TlsFailure;
            text = "The secure connection to " + at + " failed";
            break;
        case TransportFault::CaFileUnreadable:
            e = Err::TlsFailure;
            text = "The CA file for " + at + " cannot be used: " + std::string(detail);
            tail.clear();
            break;
        case TransportFault::Timeout:
            e = Err::Timeout;
            text = "The request to " + at + " timed out";
            if (!detail.empty()) text += " after " + std::string(detail) + " ms";
            tail.clear();
            break;
        case TransportFault::ProxyRefused:
            e = Err::ProxyFailure;
            text = proxy + " refused the connection for " + where.url;
            break;
        case TransportFault::ProxyNotFound:
            e = Err::ProxyFailure;
            text = proxy + " was not found (for " + where.url + ")";
            break;
        case TransportFault::ProxyCredentials:
            e = Err::ProxyFailure;
            text = proxy + " asks for credentials or refused them (HTTP 407) for " + where.url;
            break;
        case TransportFault::ProxyTunnel:
            e = Err::ProxyFailure;
            text = proxy + " refused the tunnel to " + where.url;
            break;
        case TransportFault::ProxySetting:
            e = Err::ProxyFailure;
            text = "The proxy setting is not of the form host:port";
            if (!where.url.empty()) text += " (for " + where.url + ")";
            break;
        case TransportFault::TooManyRedirects:
            text = "The request to " + at + " was redirected too many times";
            break;
        case TransportFault::RedirectScheme:
            text = "The request to " + at + " was redirected to another scheme, which is not followed";
            if (!detail.empty()) text += ": " + std::string(detail);
            tail.clear();
            break;
        case TransportFault::ReplyTooLarge:
            e = Err::ReplyTooLarge;
            text = "The reply of " + at + " is larger than MaxReplyBytes allows";
            if (!detail.empty()) text += " (" + std::string(detail) + " bytes)";
            text += "; reading stopped there";
            tail.clear();
            break;
        case TransportFault::BadEncoding:
            text = "The reply of " + at + " is compressed in a form that cannot be read";
            break;
        case TransportFault::BadRequest:
            text = where.url.empty() ? std::string("The request cannot be sent") : "The request to " + at + " cannot be sent";
            break;
        case TransportFault::Other:
            text = "The request to " + at + " failed";
            break;
    }
    fail(e, text + tail);
}

void failRedirect(int status, const Where& where, std::string_view target, bool otherOrigin) {
    std::string text = "The service at " + through(where) + " answered HTTP " + std::to_string(status) +
                       ", a redirect to " + shownUrl(target);
    text += otherOrigin ? ", another origin, where a SOAP call is never sent"
                        : ", which a SOAP call does not follow (only 307 and 308 keep the request as it is)";
    fail(Err::HttpStatus, text);
}

namespace {

// The names of the component's own numbers, the standard automation numbers
// it raises, and the SOAP client's, whose numbers come from Err so that a
// name cannot drift from its number.
struct Named {
    int32_t number;
    std::string_view name;
};

#define TARVIK_SOAP_ERROR(name) Named{errorNumber(Err::name), #name}

constexpr std::array kNames{
    Named{errnum::kReplyStatus, "ReplyStatus"},
    Named{errnum::kItemOutOfRange, "ItemOutOfRange"},
    Named{errnum::kInvalidArgument, "InvalidArgument"},
    Named{errnum::kOverflow, "Overflow"},
    Named{errnum::kSubscript, "SubscriptOutOfRange"},
    Named{errnum::kTypeMismatch, "TypeMismatch"},
    Named{errnum::kInvalidNull, "InvalidUseOfNull"},
    Named{429, "CannotCreateObject"},
    TARVIK_SOAP_ERROR(WsdlUnreadable),
    TARVIK_SOAP_ERROR(WsdlMalformed),
    TARVIK_SOAP_ERROR(ServiceNotFound),
    TARVIK_SOAP_ERROR(PortNotFound),
    TARVIK_SOAP_ERROR(PortUnusable),
    TARVIK_SOAP_ERROR(WsmlNotSupported),
    TARVIK_SOAP_ERROR(NotInitialised),
    TARVIK_SOAP_ERROR(UnknownOperation),
    TARVIK_SOAP_ERROR(WrongArgumentCount),
    TARVIK_SOAP_ERROR(InvalidXmlCharacter),
    TARVIK_SOAP_ERROR(UnknownProperty),
    TARVIK_SOAP_ERROR(InvalidPropertyValue),
    TARVIK_SOAP_ERROR(SoapFault),
    TARVIK_SOAP_ERROR(HttpStatus),
    TARVIK_SOAP_ERROR(NotSoapEnvelope),
    TARVIK_SOAP_ERROR(ResultNotText),
    TARVIK_SOAP_ERROR(ReplyTooLarge),
    TARVIK_SOAP_ERROR(ConnectionRefused),
    TARVIK_SOAP_ERROR(ConnectionReset),
    TARVIK_SOAP_ERROR(HostNotFound),
    TARVIK_SOAP_ERROR(TlsFailure),
    TARVIK_SOAP_ERROR(Timeout),
    TARVIK_SOAP_ERROR(ProxyFailure),
    TARVIK_SOAP_ERROR(TransportFailure),
};

#undef TARVIK_SOAP_ERROR

}  // namespace

std::string_view errorName(int32_t number) noexcept {
    for (const Named& n : kNames)
        if (n.number == number) return n.name;
    return "AutomationError";
}

}  // namespace tarvik::soap
