// The simulator's SOAP 1.1 layer: reading rpc-style requests, writing
// rpc/encoded replies and faults, and the WSDL it serves. Independent of any
// other SOAP code in the tree, on purpose.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::sim {

inline constexpr const char* kServiceNamespace = "urn:TarvikWS";
inline constexpr const char* kSoapEnvNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* kSoapEncNamespace = "http://schemas.xmlsoap.org/soap/encoding/";

// A request that cannot be served: becomes a SOAP fault with this code
// ("Client" or "Server") and text.
struct SoapFault : std::runtime_error {
    SoapFault(std::string code, const std::string& text)
        : std::runtime_error(text), code(std::move(code)) {}
    std::string code;
};

struct SoapRequest {
    std::string operation;
    std::vector<std::string> arguments;  // in the operation's part order
    // Each argument's text as the envelope wrote it, where that differs from
    // the argument (Base64 for a text), else empty: what masking a secret
    // argument in the envelope must find too.
    std::vector<std::string> written;
};

// Reads a request envelope: the operation is the first element of the Body,
// in the service namespace; its child elements are the arguments, matched to
// the operation's parts by name (or by position when the names differ).
// When that element names no operation, the operation soapAction (the
// SOAPAction header) names is taken, whatever the element's namespace.
// Supports xsi:nil and SOAP-encoding href/id references; an argument typed
// base64Binary is the UTF-8 text its bytes spell. Throws SoapFault.
SoapRequest parseRequest(const std::string& xml, std::string_view soapAction = {});
// The same into req, whose texts and lists keep their room from call to
// call; after a SoapFault req holds nothing of use.
void parseRequestInto(SoapRequest& req, const std::string& xml, std::string_view soapAction = {});

// An envelope as it may be shown: every occurrence of a secret in a text,
// a comment or an attribute value is "********", whatever escapes wrote it.
// An envelope that is not XML, or larger than maxBytes, is not shown at all:
// the result says so instead.
std::string maskedEnvelope(const std::string& xml, const std::vector<std::string>& secrets,
                           std::size_t maxBytes = 1u << 20);
// The same for an envelope known to be XML (one parseRequest read, or one
// written below): it is not read again only to find that out.
std::string maskedXmlEnvelope(const std::string& xml, const std::vector<std::string>& secrets,
                              std::size_t maxBytes = 1u << 20);
// The same into out, whose room is reused.
void maskedXmlEnvelopeInto(std::string& out, const std::string& xml, const std::vector<std::string>& secrets,
                           std::size_t maxBytes = 1u << 20);

// A text with every occurrence of each secret written "********", into out
// (its room reused): each secret is looked for in the text the ones before
// it left, from the end of each mask on.
void maskSecrets(std::string& out, std::string_view text, const std::vector<std::string>& secrets);

// The result text of a reply envelope (the first element of the Body's
// first element, as SOAP encoding may place it elsewhere), or nothing when
// the text is no SOAP reply with a result: a fault, or not XML.
std::optional<std::string> replyResult(const std::string& xml);

std::string responseEnvelope(const std::string& operation, const std::string& result);
std::string faultEnvelope(const std::string& code, const std::string& text);
// The WSDL of the eight operations with its address set to endpointUrl.
std::string wsdlDocument(const std::string& endpointUrl);

}  // namespace tarvik::sim
