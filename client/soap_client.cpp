/*
 * Gives names to trace kinds and offers a UTF-16-only client a converting path: the arguments
 * become BStr texts, invoke runs once, and its reply returns as UTF-8.
 */
#include "client/soap_client.hpp"

#include "util/basico.hpp"

namespace tarvik {

const char* traceKindName(TraceKind kind) {
    switch (kind) {
        case TraceKind::DescriptionRequest: return "description request";
        case TraceKind::DescriptionReply: return "description reply";
        case TraceKind::Request: return "request";
        case TraceKind::Reply: return "reply";
        case TraceKind::Failure: return "failure";
    }
    // Reached only by a value outside the enumeration, such as one made by a cast.
    return "?";
}

// Arguments keep their order. A Base64Argument is encoded here as a whole text.
std::string SoapClient::invokeThroughText(const BStr& operation, const std::vector<CallArgument>& arguments) {
    std::vector<BStr> texts;
    texts.reserve(arguments.size());
    for (const CallArgument& a : arguments) {
        if (const auto* wide = std::get_if<BStrView>(&a)) texts.emplace_back(*wide);
        else if (const auto* utf8 = std::get_if<std::string_view>(&a)) texts.push_back(fromUtf8(*utf8));
        else texts.push_back(Basico::EncodeBase64Text(std::get<Base64Argument>(a).plain));
    }
    return toUtf8(invoke(operation, texts));
}

}  // namespace tarvik
