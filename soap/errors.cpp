/*
 * Turns failures of the SOAP client into AutomationErrors and keeps the table that maps error
 * numbers to names and meanings. Every throw here ends in the fail overload that takes a BStr: the
 * UTF-8 overload converts and forwards to it, while failTransport and failRedirect first compose a
 * sentence from the URL, the proxy and a detail. Lookups go the other way, from a number back to
 * its name, through the same constant table. There is no mutable state, so no order of calls is
 * needed.
 */
#include "soap/errors.hpp"

#include <algorithm>
#include <array>

#include "util/utf8.hpp"

namespace tarvik::soap {

namespace {

// The SOAP client's numbers come from Err, so that a name cannot drift from
// its number.
#define TARVIK_SOAP_ERROR(name, meaning) NamedError{errorNumber(Err::name), #name, meaning}

// Nothing ties the length of this table to Err: an enumerator added there without a row here still
// compiles, but errorName then reports it as "AutomationError". The rows built by the macro at
// least need an existing enumerator, since the name is used both as Err::name and as text.
constexpr std::array kNames{
    NamedError{errnum::kReplyStatus, "ReplyStatus", "the platform's reply does not start with the status \"00\""},
    NamedError{errnum::kItemOutOfRange, "ItemOutOfRange", "a pending entry beyond the end of the list"},
    NamedError{errnum::kInvalidArgument, "InvalidArgument", "invalid procedure call or argument"},
    NamedError{errnum::kOverflow, "Overflow", "a number beyond its range"},
    NamedError{errnum::kSubscript, "SubscriptOutOfRange", "a position or character out of range"},
    NamedError{errnum::kTypeMismatch, "TypeMismatch", "a text that is no valid date or number"},
    NamedError{errnum::kInvalidNull, "InvalidUseOfNull", "Null where a text is needed"},
    NamedError{429, "CannotCreateObject", "the SOAP client cannot be created"},
    TARVIK_SOAP_ERROR(WsdlUnreadable, "the service description cannot be read"),
    TARVIK_SOAP_ERROR(WsdlMalformed, "the service description is no WSDL 1.1 the client can use"),
    TARVIK_SOAP_ERROR(ServiceNotFound, "no such service in the description"),
    TARVIK_SOAP_ERROR(PortNotFound, "no such port in the service"),
    TARVIK_SOAP_ERROR(PortUnusable, "the port has no SOAP binding or address"),
    TARVIK_SOAP_ERROR(WsmlNotSupported, "a WSML file was given"),
    TARVIK_SOAP_ERROR(NotInitialised, "a call before a successful Init"),
    TARVIK_SOAP_ERROR(UnknownOperation, "the port has no such operation"),
    TARVIK_SOAP_ERROR(WrongArgumentCount, "the operation takes another number of arguments"),
    TARVIK_SOAP_ERROR(InvalidXmlCharacter, "an argument holds a character XML cannot carry"),
    TARVIK_SOAP_ERROR(UnknownProperty, "no such connector property"),
    TARVIK_SOAP_ERROR(InvalidPropertyValue, "a value the property cannot take"),
    TARVIK_SOAP_ERROR(SoapFault, "the service answered with a SOAP fault"),
    TARVIK_SOAP_ERROR(HttpStatus, "an HTTP error status, or a redirect not followed"),
    TARVIK_SOAP_ERROR(NotSoapEnvelope, "the reply is no SOAP envelope with a result"),
    TARVIK_SOAP_ERROR(ResultNotText, "the result is a structure, not a text"),
    TARVIK_SOAP_ERROR(ReplyTooLarge, "the reply grew past MaxReplyBytes"),
    TARVIK_SOAP_ERROR(ConnectionRefused, "nothing listens at the address"),
    TARVIK_SOAP_ERROR(ConnectionReset, "the connection closed before the whole reply arrived"),
    TARVIK_SOAP_ERROR(HostNotFound, "the host name does not resolve"),
    TARVIK_SOAP_ERROR(TlsFailure, "the TLS handshake or the certificate failed"),
    TARVIK_SOAP_ERROR(Timeout, "the time-out ran out"),
    TARVIK_SOAP_ERROR(ProxyFailure, "the proxy failed or refused"),
    TARVIK_SOAP_ERROR(TransportFailure, "any other transport failure"),
};

#undef TARVIK_SOAP_ERROR

}  // namespace

// The span views a constant with static storage, and the names and meanings are string literals,
// so callers may keep them for the life of the program.
std::span<const NamedError> namedErrors() noexcept { return kNames; }

std::string_view errorName(int32_t number) noexcept {
    // A linear search in which the first row wins, so if two rows shared a number the later name
    // would never be returned.
    for (const NamedError& n : kNames)
        if (n.number == number) return n.name;
    return "AutomationError";
}

// Declared [[noreturn]]: callers write no return after it and rely on the throw to leave their
// function. The number is kErrorBase plus the enumerator, so Timeout (44) is thrown as 0x8004102C.
void fail(Err e, const BStr& description) { throw AutomationError(errorNumber(e), description); }

void fail(Err e, std::string_view utf8Description) { fail(e, fromUtf8(utf8Description)); }

// The limit covers the text kept, not the note added after it, so a shortened result can be longer
// than maxBytes. With the default of 1024, a text of 3000 bytes gives at most 1024 of them, fewer
// if a character would be split, then "... (3000 bytes in all)"; one of exactly 1024 comes back
// whole.
std::string readable(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    return std::string(utf8::cut(text, maxBytes)) + "... (" + std::to_string(text.size()) + " bytes in all)";
}

namespace {

std::string through(const Where& w) { return w.proxy.empty() ? w.url : w.url + " through the proxy " + w.proxy; }

}  // namespace

// Each case picks the error number and the sentence, and the tail is added once at the end. Faults
// of the proxy itself use the proxy as subject and where.url alone, because the combined form
// would name the proxy twice.
void failTransport(TransportFault fault, const Where& where, std::string_view detail) {
    const std::string at = through(where);
    const std::string proxy = where.proxy.empty() ? std::string("The proxy") : "The proxy " + where.proxy;
    // By default the detail closes the message in parentheses. Cases that work it into their own
    // sentence, or leave it out, clear the tail so that it does not appear twice or at all.
    std::string tail = detail.empty() ? std::string() : " (" + std::string(detail) + ")";
    // Cases that set no number of their own, such as too many redirects or a bad encoding, keep
    // this one.
    Err e = Err::TransportFailure;
    std::string text;
    // Without a default label, compilers that check switches over enums can warn when a new
    // TransportFault has no case here; such a value would otherwise throw with no sentence.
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
            // Shares its number with Reset, so only the text tells a caller that the request was
            // not repeated.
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
            // DescriptionFetch::fetch compares against this number, and against that of
            // ReplyTooLarge, to reword the failure for a whole description; changing either
            // mapping would bypass that.
            e = Err::Timeout;
            text = "The request to " + at + " timed out";
            // A detail of "30000" gives "timed out after 30000 ms".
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
    // The target passes through shownUrl, so user information in a redirect does not reach the
    // message.
    std::string text = "The service at " + through(where) + " answered HTTP " + std::to_string(status) +
                       ", a redirect to " + shownUrl(target);
    // The caller decides which reason applies; the status is only printed, not checked against
    // otherOrigin.
    text += otherOrigin ? ", another origin, where a SOAP call is never sent"
                        : ", which a SOAP call does not follow (only 307 and 308 keep the request as it is)";
    fail(Err::HttpStatus, text);
}

}  // namespace tarvik::soap
