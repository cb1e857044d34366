// tarvikws::Error and the names of the error numbers: the component's own,
// the standard automation numbers it raises, and the SOAP client's, whose
// numbers come from soap/errors.hpp so that a name cannot drift from its
// number.
#include "tarvikws/error.hpp"

#include <array>
#include <utility>

#include "soap/errors.hpp"
#include "util/automation.hpp"

namespace tarvikws {

namespace {

struct Named {
    std::int32_t number;
    std::string_view name;
};

#define TARVIK_SOAP_ERROR(name) Named{tarvik::soap::errorNumber(tarvik::soap::Err::name), #name}

constexpr std::array kNames{
    Named{tarvik::errnum::kReplyStatus, "ReplyStatus"},
    Named{tarvik::errnum::kItemOutOfRange, "ItemOutOfRange"},
    Named{tarvik::errnum::kInvalidArgument, "InvalidArgument"},
    Named{tarvik::errnum::kOverflow, "Overflow"},
    Named{tarvik::errnum::kSubscript, "SubscriptOutOfRange"},
    Named{tarvik::errnum::kTypeMismatch, "TypeMismatch"},
    Named{tarvik::errnum::kInvalidNull, "InvalidUseOfNull"},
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

std::string whatOf(std::string_view name, std::int32_t number, std::string_view description) {
    std::string out(name);
    out += " (";
    out += std::to_string(number);
    out += ")";
    if (!description.empty()) {
        out += ": ";
        out += description;
    }
    return out;
}

}  // namespace

Error::Error(std::string name, std::int32_t number, std::string source, std::string description)
    : std::runtime_error(whatOf(name, number, description)),
      name_(std::move(name)),
      number_(number),
      source_(std::move(source)),
      description_(std::move(description)) {}

std::string_view errorName(std::int32_t number) noexcept {
    for (const Named& n : kNames)
        if (n.number == number) return n.name;
    return "AutomationError";
}

namespace detail {

Error toError(const tarvik::AutomationError& e) {
    return Error(std::string(errorName(e.number())), e.number(), e.hasSource() ? tarvik::toUtf8(e.source()) : std::string(),
                 tarvik::toUtf8(e.description()));
}

}  // namespace detail

}  // namespace tarvikws
