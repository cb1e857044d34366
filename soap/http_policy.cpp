/*
 * Works out a request's effective limits from its settings and decides, reply by reply, whether it
 * goes out again and with what credentials. A path is asked through follow after a reply: the
 * status is tested first, then the request's rule, then the count, and the path moves to the next
 * hop only when they all let it.
 */
#include "soap/http_policy.hpp"

#include <algorithm>

#include "soap/url_text.hpp"

namespace tarvik::soap {

int32_t requestTimeoutMs(const TransportSettings& settings) {
    return settings.timeoutMs > 0 ? settings.timeoutMs : TransportSettings::kDefaultTimeoutMs;
}

int32_t connectTimeoutMs(const TransportSettings& settings) {
    return settings.connectTimeoutMs > 0 ? settings.connectTimeoutMs : TransportSettings::kDefaultTimeoutMs;
}

int32_t connectTimeoutMs(const TransportSettings& settings, int32_t leftMs) {
    // With 30000 set and 1200 left, the connection gets 1200.
    return std::min(connectTimeoutMs(settings), leftMs);
}

int64_t replyLimit(const TransportSettings& settings) {
    return settings.maxReplyBytes > 0 ? settings.maxReplyBytes : TransportSettings::kDefaultMaxReplyBytes;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string credentialOrigin(std::string_view url) { return isNetworkUrl(url) ? originOf(url) : std::string(); }

bool carriesCredentials(std::string_view url, std::string_view origin) {
    return !origin.empty() && originOf(url) == origin;
}

bool RedirectPath::follow(int status, const std::string& next, Where& where) {
    if (!isRedirect(status) || next.empty()) return false;
    if (redirects_ == 0) origin_ = originOf(request_.url);
    if (request_.redirects == Redirects::SameOrigin) {
        // Nothing is sent again: not the body, not the credentials.
        if (originOf(next) != origin_) failRedirect(status, where, next, true);
        if (status != 307 && status != 308) failRedirect(status, where, next, false);
    } else if (schemeOf(next) != schemeOf(url())) {
        failTransport(TransportFault::RedirectScheme, where, shownUrl(next));
    }
    // The count is 0 to 4 for the five redirects that pass; a sixth finds it at 5.
    if (redirects_ == kMaxRedirects) failTransport(TransportFault::TooManyRedirects, where);
    ++redirects_;
    // A Location's own user information is never used.
    url_ = shownUrl(next);
    // Worked out anew at each hop, so a path that leaves the origin and comes back carries them
    // again.
    credentials_ = carriesCredentials(url_, origin_);
    where.url = shownUrl(url_);
    return true;
}

}  // namespace tarvik::soap
