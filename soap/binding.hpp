// The SOAP binding: the operations of one port of a description
// (binding.cpp), the request envelope of an operation (envelope_writer.cpp)
// and the reading of its reply, its result or its fault (reply_reader.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/soap_client.hpp"
#include "soap/wsdl.hpp"
#include "util/automation.hpp"

namespace tarvik::soap {

// One parameter of a request, in call order.
struct Param {
    QName name;   // element name (unqualified for rpc accessors)
    QName type;   // xsi:type for encoded use
};

// What a client needs to call one operation of a port.
struct BoundOperation {
    std::string name;
    SoapVersion version = SoapVersion::Soap11;
    Style style = Style::Rpc;
    Use inputUse = Use::Literal, outputUse = Use::Literal;
    std::string soapAction;
    std::string encodingStyle;  // encoded input: the style URI
    QName wrapper;              // rpc: {namespace}operation; wrapped document: the wrapper element
    bool wrapped = false;       // parameters go inside `wrapper`
    std::vector<Param> params;
    bool outputWrapped = true;  // the result is the first child of the body's element
    bool hasOutput = true;
    // The description declares the result a string (xsd:string): a result
    // that arrives typed as Base64 is then the text its bytes spell.
    bool textResult = false;
};

struct BoundPort {
    std::string service, port;
    std::string address;
    SoapVersion version = SoapVersion::Soap11;
    std::vector<BoundOperation> operations;  // in binding order

    // The operation of that name: exact first, then regardless of case.
    const BoundOperation* find(std::string_view name) const;

    // Makes the index find looks in (resolvePort does, once operations is
    // complete).
    void index();

private:
    // Positions in operations (+ 1; 0 for none) in two open-addressed
    // tables: by name, the first of equal names, and by name regardless of
    // case, the first of the names that differ only in case.
    std::vector<uint32_t> byName_, byLowerName_;
};

// Selects the port (an empty service or port name: the first one) and resolves
// its binding. Failures: ServiceNotFound, PortNotFound, PortUnusable, with a
// description that names the service, port and document.
BoundPort resolvePort(const Definitions& defs, const std::string& service, const std::string& port,
                      const std::string& location);

// The namespace of an envelope of version v.
inline const char* envNs(SoapVersion v) { return v == SoapVersion::Soap12 ? kNsSoapEnv12 : kNsSoapEnv11; }

// Checks the arguments against the operation (count, characters XML can
// carry) and writes the request envelope. Fails with WrongArgumentCount or
// InvalidXmlCharacter before anything is written.
std::string buildEnvelope(const BoundOperation& op, const std::vector<BStr>& args);
// The same with each argument as UTF-16 or UTF-8: both forms of a text give
// the same envelope and the same errors.
std::string writeEnvelope(const BoundOperation& op, const std::vector<CallArgument>& args);

// The fixed text of op's envelope: what comes before the first argument,
// between each two and after the last (one more piece than arguments). Fails
// with WsdlMalformed for a name that is not an XML name.
struct EnvelopeParts {
    std::vector<std::string> pieces;
    size_t bytes = 0;  // of all the pieces
};
EnvelopeParts envelopeParts(const BoundOperation& op);
// writeEnvelope with op's parts made already.
std::string writeEnvelope(const EnvelopeParts& parts, const BoundOperation& op, const std::vector<CallArgument>& args);
// The same written into out, whose room is used when it holds the envelope
// and is not far larger (KeptRoom::tooLarge); what out held before is gone
// either way, even when writing fails.
void writeEnvelope(const EnvelopeParts& parts, const BoundOperation& op, const std::vector<CallArgument>& args,
                   std::string& out);

// The HTTP headers of a request for op: Content-Type, and SOAPAction for 1.1.
std::vector<std::pair<std::string, std::string>> requestHeaders(const BoundOperation& op);

// Reads the reply: the result as text (xsi:nil as the empty text), or fails
// with SoapFault, HttpStatus, NotSoapEnvelope or ResultNotText. The response
// is the first body entry not marked root="0"; its result is the element an
// rpc:result names, else its first child; encoded references (href, enc:ref)
// are followed anywhere in the envelope. A reply that holds a character XML
// cannot carry, or nests elements more than 256 deep, is refused as
// malformed (NotSoapEnvelope), and so is one that declares an encoding the
// reader does not read (soap/xml_encoding.hpp), naming it; the others are
// read as what they declare. Reading past deadline fails with Timeout. url
// is the address the request went to, named in the descriptions without its
// user information; secrets (raw UTF-8) are masked in fault texts.
BStr readReply(const BoundOperation& op, int httpStatus, std::string_view body, const std::string& url,
               const std::vector<std::string>& secrets = {},
               std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
// readReply's two ways. A small reply written in the usual way (an envelope,
// its body, the response with its result as one plain text) is read in one
// pass without building a document: readSmallReply sets result (UTF-8) and
// says true, or says false for any reply it does not take, leaving result
// as it is; readReplyWhole parses the reply and reads every reply, giving for
// one that readSmallReply takes the same result. readReply takes the first
// way where it can and the second for the rest.
bool readSmallReply(const BoundOperation& op, int httpStatus, std::string_view body, std::string& result);
BStr readReplyWhole(const BoundOperation& op, int httpStatus, std::string_view body, const std::string& url,
                    const std::vector<std::string>& secrets = {},
                    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
// The same from a buffer that the reading may overwrite: a large reply is
// then not copied for the parser.
BStr readReplyInPlace(const BoundOperation& op, int httpStatus, std::string& body, const std::string& url,
                      const std::vector<std::string>& secrets = {},
                      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
// The result in UTF-8, read in place: a result that is one text is moved to
// the front of body, and body, cut to it, is returned.
std::string readReplyUtf8InPlace(
    const BoundOperation& op, int httpStatus, std::string& body, const std::string& url,
    const std::vector<std::string>& secrets = {},
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
// The same where the result stands in body, which the result takes: a long
// text that the parse leaves out comes with its own characters unchecked
// (Utf8Result), everything else checked; its check reads body as
// readReplyUtf8InPlace does. op must outlive the result's check.
Utf8Result readReplyUtf8Unchecked(
    const BoundOperation& op, int httpStatus, std::string& body, const std::string& url,
    const std::vector<std::string>& secrets = {},
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace tarvik::soap
