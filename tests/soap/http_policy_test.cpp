#include "soap/http_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"

namespace tarvik::soap {
namespace {

using test::errorOf;

TEST(HttpPolicy, WhichRepliesAreRedirects) {
    struct Case {
        int status;
        bool redirect;
    };
    for (const Case c : {Case{200, false}, Case{300, false}, Case{301, true}, Case{302, true}, Case{303, true},
                         Case{304, false}, Case{305, false}, Case{306, false}, Case{307, true}, Case{308, true},
                         Case{309, false}, Case{401, false}, Case{0, false}}) {
        EXPECT_EQ(isRedirect(c.status), c.redirect) << c.status;
    }
}

TEST(HttpPolicy, TimeOutsAndTheReplyLimitFallBackToTheirDefaults) {
    struct Case {
        int32_t setting;
        int32_t ms;
    };
    for (const Case c : {Case{0, 120000}, Case{-1, 120000}, Case{INT32_MIN, 120000}, Case{1, 1}, Case{5000, 5000},
                         Case{INT32_MAX, INT32_MAX}}) {
        SCOPED_TRACE(c.setting);
        TransportSettings s;
        s.timeoutMs = c.setting;
        s.connectTimeoutMs = c.setting;
        EXPECT_EQ(requestTimeoutMs(s), c.ms);
        EXPECT_EQ(connectTimeoutMs(s), c.ms);
        // A connection is set up within what is left of the request.
        EXPECT_EQ(connectTimeoutMs(s, 700), std::min(c.ms, 700));
    }
    for (const int64_t limit : {int64_t{0}, int64_t{-5}}) {
        TransportSettings s;
        s.maxReplyBytes = limit;
        EXPECT_EQ(replyLimit(s), int64_t{256} << 20) << limit;
    }
    TransportSettings s;
    s.maxReplyBytes = 10;
    EXPECT_EQ(replyLimit(s), 10);
}

// The origin decides where the service's credentials go: two spellings of
// one origin are one origin, and nothing else is.
TEST(HttpPolicy, CredentialsGoOnlyToTheirOrigin) {
    struct Case {
        const char* given;  // the URL the credentials came with
        const char* to;
        bool carried;
    };
    const Case cases[] = {
        {"http://host.test/soap", "http://host.test/other", true},
        {"http://host.test/soap", "HTTP://HOST.test:80/soap", true},
        {"https://host.test/soap", "https://host.test:443/x", true},
        {"http://user:pw@host.test/soap", "http://host.test/x", true},
        {"http://host.test/soap", "http://host.test:8080/soap", false},
        {"http://host.test/soap", "https://host.test/soap", false},
        {"http://host.test/soap", "http://other.test/soap", false},
        {"http://host.test/soap", "http://host.test.other.test/soap", false},
        {"http://host.test/soap", "http://other.test/?http://host.test/", false},
        // A local description gives its credentials to no one.
        {"/srv/service.wsdl", "http://host.test/soap", false},
        {"file:///srv/service.wsdl", "http://host.test/soap", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.given) + " -> " + c.to);
        EXPECT_EQ(carriesCredentials(c.to, credentialOrigin(c.given)), c.carried);
    }
}

// A request's hops: each reply of a path, in turn, with where it leads.
TEST(HttpPolicy, RedirectsFollowedAndRefused) {
    struct Hop {
        int status;
        std::string location;  // resolved; empty: none
    };
    enum class End { Answer, HttpStatus, Scheme, TooMany };
    struct Case {
        const char* what;
        Redirects rule;
        std::vector<Hop> replies;
        End end;                        // what the last reply leads to (every earlier one is followed)
        std::vector<bool> credentials;  // on each hop that went out
    };
    const std::string a = "http://host.test/soap", b = "http://other.test/desc";
    const Case cases[] = {
        {"an answer", Redirects::SameOrigin, {{200, ""}}, End::Answer, {true}},
        {"a 3xx that is no redirect", Redirects::SameOrigin, {{304, a}}, End::Answer, {true}},
        {"a redirect without a Location", Redirects::SameOrigin, {{307, ""}}, End::Answer, {true}},
        {"a call, 307 and 308 on its origin", Redirects::SameOrigin,
         {{307, "http://HOST.test:80/a"}, {308, "http://host.test/b"}, {200, ""}}, End::Answer, {true, true, true}},
        {"a call, 302 on its origin", Redirects::SameOrigin, {{302, "http://host.test/a"}}, End::HttpStatus, {true}},
        {"a call, 301 on its origin", Redirects::SameOrigin, {{301, "http://host.test/a"}}, End::HttpStatus, {true}},
        {"a call, 303 on its origin", Redirects::SameOrigin, {{303, "http://host.test/a"}}, End::HttpStatus, {true}},
        {"a call, 307 to another port", Redirects::SameOrigin, {{307, "http://host.test:81/soap"}}, End::HttpStatus,
         {true}},
        {"a call, 307 to https", Redirects::SameOrigin, {{307, "https://host.test/soap"}}, End::HttpStatus, {true}},
        {"a fetch, every redirect on its scheme", Redirects::SameScheme,
         {{301, "http://host.test/1"}, {302, "http://host.test/2"}, {303, "http://host.test/3"}, {200, ""}},
         End::Answer, {true, true, true, true}},
        {"a fetch, away and back", Redirects::SameScheme, {{302, b}, {302, "http://host.test/again"}, {200, ""}},
         End::Answer, {true, false, true}},
        {"a fetch, a target's own user information left out", Redirects::SameScheme,
         {{302, "http://mallory:stolen@host.test/x"}, {200, ""}}, End::Answer, {true, true}},
        {"a fetch, to https", Redirects::SameScheme, {{302, "https://host.test/soap"}}, End::Scheme, {true}},
        {"a fetch, from another host to https", Redirects::SameScheme, {{302, b}, {301, "https://other.test/"}},
         End::Scheme, {true, false}},
        {"a call, five redirects and a sixth", Redirects::SameOrigin,
         {{307, a}, {307, a}, {307, a}, {307, a}, {307, a}, {307, a}}, End::TooMany,
         {true, true, true, true, true, true}},
        {"a fetch, five redirects and an answer", Redirects::SameScheme,
         {{302, b}, {302, b}, {302, b}, {302, b}, {302, a}, {200, ""}}, End::Answer,
         {true, false, false, false, false, true}},
        {"a fetch, five redirects and a sixth", Redirects::SameScheme,
         {{302, b}, {302, b}, {302, b}, {302, b}, {302, b}, {302, a}}, End::TooMany,
         {true, false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest request;
        request.url = a;
        request.redirects = c.rule;
        RedirectPath path(request);
        Where where{a, {}};
        std::vector<bool> credentials;
        for (size_t i = 0; i + 1 < c.replies.size(); ++i) {
            credentials.push_back(path.credentials());
            ASSERT_TRUE(path.follow(c.replies[i].status, c.replies[i].location, where)) << "reply " << i;
            EXPECT_EQ(path.url(), shownUrl(c.replies[i].location));
            EXPECT_EQ(where.url, shownUrl(c.replies[i].location));
            EXPECT_EQ(path.url().find("stolen"), std::string::npos);
            EXPECT_EQ(path.redirects(), static_cast<int>(i + 1));
        }
        credentials.push_back(path.credentials());
        EXPECT_EQ(credentials, c.credentials);
        const Hop& last = c.replies.back();
        const std::string before = path.url();
        if (c.end == End::Answer) {
            EXPECT_FALSE(path.follow(last.status, last.location, where));
            EXPECT_EQ(path.url(), before);
            continue;
        }
        const AutomationError e = errorOf([&] { path.follow(last.status, last.location, where); });
        EXPECT_EQ(e.number(), errorNumber(c.end == End::HttpStatus ? Err::HttpStatus : Err::TransportFailure));
        const std::string says = toUtf8(e.description());
        const char* expected = c.end == End::HttpStatus ? "a redirect to"
                               : c.end == End::Scheme   ? "redirected to another scheme"
                                                        : "redirected too many times";
        EXPECT_NE(says.find(expected), std::string::npos) << says;
        // The error names the hop that was redirected, and nothing moved.
        EXPECT_NE(says.find(shownUrl(before)), std::string::npos) << says;
        EXPECT_EQ(path.url(), before);
    }
}

// The user information of a redirect's target never shows.
TEST(HttpPolicy, ARefusedRedirectShowsNoUserInformation) {
    HttpRequest request;
    request.url = "http://host.test/soap";
    RedirectPath path(request);
    Where where{request.url, {}};
    const AutomationError e =
        errorOf([&] { path.follow(307, "http://mallory:stolen@other.test/soap", where); });
    EXPECT_EQ(e.number(), errorNumber(Err::HttpStatus));
    EXPECT_EQ(toUtf8(e.description()).find("stolen"), std::string::npos) << toUtf8(e.description());
}

}  // namespace
}  // namespace tarvik::soap
