#include "client/soap_client.hpp"

namespace tarvik {

const char* traceKindName(TraceKind kind) {
    switch (kind) {
        case TraceKind::DescriptionRequest: return "description request";
        case TraceKind::DescriptionReply: return "description reply";
        case TraceKind::Request: return "request";
        case TraceKind::Reply: return "reply";
        case TraceKind::Failure: return "failure";
    }
    return "?";
}

}  // namespace tarvik
