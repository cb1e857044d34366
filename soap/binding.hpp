// The SOAP binding: writes the request envelope of an operation and reads the
// reply envelope, its result or its fault.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "soap/wsdl.hpp"
#include "util/automation.hpp"

namespace tarvik::soap {

// Checks the arguments against the operation (count, characters XML can
// carry) and writes the request envelope. Fails with WrongArgumentCount or
// InvalidXmlCharacter before anything is written.
std::string buildEnvelope(const BoundOperation& op, const std::vector<BStr>& args);

// The HTTP headers of a request for op: Content-Type, and SOAPAction for 1.1.
std::vector<std::pair<std::string, std::string>> requestHeaders(const BoundOperation& op);

// Reads the reply: the result as text (xsi:nil as the empty text), or fails
// with SoapFault, HttpStatus, NotSoapEnvelope or ResultNotText. url names the
// address in the description; secrets (raw UTF-8) are masked in fault texts.
BStr readReply(const BoundOperation& op, int httpStatus, std::string_view body, const std::string& url,
               const std::vector<std::string>& secrets = {});

}  // namespace tarvik::soap
