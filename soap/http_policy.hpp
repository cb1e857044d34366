// How every HTTP request of the SOAP client goes, decided here once for both
// transports and for the description's fetch: the time-outs and the reply
// limit a request's settings come to, which replies are redirects, which
// redirects a request follows and how many, and which hop of it carries the
// service's credentials. soap/curl_transport.cpp and
// soap/winhttp_transport.cpp carry these decisions out and make none of
// their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "soap/errors.hpp"
#include "soap/transport.hpp"

namespace tarvik::soap {

// The most redirects one request follows; the next one fails.
inline constexpr int kMaxRedirects = 5;

// The time-out of the whole request and that of setting up a connection, in
// milliseconds, and the most a reply body may hold: each setting, or its
// default where it is zero or negative.
int32_t requestTimeoutMs(const TransportSettings& settings);
int32_t connectTimeoutMs(const TransportSettings& settings);
int64_t replyLimit(const TransportSettings& settings);

// The time-out of a connection set up when leftMs of the request's remain.
int32_t connectTimeoutMs(const TransportSettings& settings, int32_t leftMs);

// 301, 302, 303, 307 and 308: the replies whose Location a request may follow.
bool isRedirect(int status);

// The origin the service's credentials were given for, by the URL they came
// with: its scheme, host and port; empty, so that they go nowhere, for
// anything but an http or https URL (a local description).
std::string credentialOrigin(std::string_view url);

// Whether a request to url carries the credentials given for origin.
bool carriesCredentials(std::string_view url, std::string_view origin);

// One request's way through its redirects under its rule (see Redirects):
// the URL of each hop, whether the service's credentials go with it, and
// what each reply leads to. It refers to the request, which outlives it; a
// request that is not redirected costs it nothing.
class RedirectPath {
public:
    explicit RedirectPath(const HttpRequest& request) : request_(request) {}

    // The URL the current hop goes to; a redirect's without its user
    // information, which is never used.
    const std::string& url() const { return redirects_ == 0 ? request_.url : url_; }
    // Whether the service's credentials (the settings', or else those of
    // the request's own URL) go with the current hop: on the origin the
    // request started on they do, anywhere else they do not.
    bool credentials() const { return credentials_; }
    // Redirects followed so far.
    int redirects() const { return redirects_; }

    // What a reply of status leads to, whose Location resolved against url()
    // is next (empty when it has none). False: the reply is the answer. True:
    // the request goes out again, to next, which url() and where.url now
    // name. A redirect the rule refuses fails with the transport's error at
    // where: HttpStatus (failRedirect) for a call led off its origin or
    // redirected other than by 307 or 308, RedirectScheme for a fetch led to
    // another scheme, TooManyRedirects past kMaxRedirects.
    bool follow(int status, const std::string& next, Where& where);

private:
    const HttpRequest& request_;
    std::string origin_;  // the origin the request started on, from the first redirect on
    std::string url_;     // from the first redirect on
    bool credentials_ = true;
    int redirects_ = 0;
};

}  // namespace tarvik::soap
