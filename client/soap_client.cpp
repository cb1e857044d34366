#include "client/soap_client.hpp"

#include <limits>

namespace tarvik {

int32_t PropValue::toInt32() const {
    if (auto p = std::get_if<int16_t>(&v_)) return *p;
    if (auto p = std::get_if<int32_t>(&v_)) return *p;
    if (auto p = std::get_if<bool>(&v_)) return *p ? -1 : 0;
    if (auto p = std::get_if<BStr>(&v_)) {
        size_t i = 0, n = p->size();
        while (i < n && (*p)[i] == u' ') ++i;
        bool neg = false;
        if (i < n && ((*p)[i] == u'-' || (*p)[i] == u'+')) neg = (*p)[i++] == u'-';
        int64_t v = 0;
        size_t digits = 0;
        for (; i < n && (*p)[i] >= u'0' && (*p)[i] <= u'9'; ++i, ++digits) {
            v = v * 10 + ((*p)[i] - u'0');
            if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) raise(errnum::kOverflow);
        }
        while (i < n && (*p)[i] == u' ') ++i;
        if (digits == 0 || i != n) raise(errnum::kTypeMismatch);
        return narrow32(neg ? -v : v);
    }
    raise(errnum::kTypeMismatch);
}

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

BStr PropValue::toText() const {
    if (auto p = std::get_if<BStr>(&v_)) return *p;
    if (auto p = std::get_if<bool>(&v_)) return *p ? u"True" : u"False";
    if (auto p = std::get_if<int16_t>(&v_)) return fromUtf8(std::to_string(*p));
    if (auto p = std::get_if<int32_t>(&v_)) return fromUtf8(std::to_string(*p));
    return {};
}

}  // namespace tarvik
