// The SOAP binding: writes the request envelope of an operation and reads the
// reply envelope, its result or its fault.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/soap_client.hpp"
#include "soap/wsdl.hpp"
#include "util/automation.hpp"

namespace tarvik::soap {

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

}  // namespace tarvik::soap
