// A service description's import graph, fetched as Init fetches it, from
// servers that answer whatever the input says. The first byte picks the
// limits (MaxReplyBytes, Timeout); the rest is documents separated by a line
// "--8<--", each a line with its URL and then its body (see fuzz::expand for
// the large ones). The first document is the description; a request for a
// URL no document has is answered 404, and a body that starts with
// "#status NNN" is answered with that status.
//
// Whatever the documents import (other hosts, ports and schemes, chains,
// cycles, redirects' worth of origins), every request carries the service's
// credentials only when it goes to the description's own origin and the
// proxy's always; each goes out with what is left of one time-out and of one
// size limit; no URL is asked for twice, no more than 256 in all; and the
// reading ends with a description or one of the client's own errors, none of
// which shows a password the documents did not hold.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "soap/description_fetch.hpp"
#include "soap/errors.hpp"
#include "soap/url_text.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace tarvik;
using namespace tarvik::soap;

namespace {

constexpr std::string_view kAuthPassword = "Auth-Pa55&";
constexpr std::string_view kProxyPassword = "Proxy-Pa55<";
constexpr int64_t kLimits[] = {0, 64, 700, 4096, 65536, 1 << 20, 16 << 20, 300};
constexpr int32_t kTimeouts[] = {0, 1, 50, 2000, 120000, 600000, -5, 30000};

struct Document {
    std::string url;
    std::string_view body;
};

std::vector<Document> documents(std::string_view in) {
    std::vector<Document> docs;
    constexpr std::string_view cut = "\n--8<--\n";
    for (;;) {
        const size_t at = in.find(cut);
        std::string_view doc = in.substr(0, at);
        const size_t eol = std::min(doc.find('\n'), doc.size());
        docs.push_back({std::string(doc.substr(0, eol)), doc.substr(std::min(eol + 1, doc.size()))});
        if (at == std::string_view::npos) break;
        in.remove_prefix(at + cut.size());
    }
    return docs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t shape = in.byte();
    const std::string text = fuzz::expand(in.rest());
    std::vector<Document> docs = documents(text);
    // The description itself comes over the network: a local one would
    // read the files it names.
    if (!isNetworkUrl(docs[0].url) || originOf(docs[0].url).empty()) docs[0].url = "http://a.test/main.wsdl";
    const std::string top = docs[0].url;
    const std::string topOrigin = originOf(top);

    TransportSettings settings;
    settings.maxReplyBytes = kLimits[shape & 7];
    settings.timeoutMs = kTimeouts[(shape >> 3) & 7];
    settings.connectTimeoutMs = shape & 64 ? 1000 : 0;
    settings.authUser = "au";
    settings.authPassword = kAuthPassword;
    settings.proxy = "proxy.test:3128";
    settings.proxyUser = "pu";
    settings.proxyPassword = kProxyPassword;
    const int64_t budget = settings.maxReplyBytes > 0 ? settings.maxReplyBytes : TransportSettings::kDefaultMaxReplyBytes;
    const int32_t timeout = settings.timeoutMs > 0 ? settings.timeoutMs : 120000;

    std::set<std::string> asked;
    int64_t handedOut = 0;
    int32_t lastTimeout = timeout;
    auto send = [&](HttpRequest& request, const TransportSettings& s) -> HttpResponse {
        fuzz::check(isNetworkUrl(request.url), "a request for a URL that is not http or https", fuzz::shown(request.url));
        fuzz::check(asked.insert(request.url).second, "a document is asked for twice", fuzz::shown(request.url));
        fuzz::check(asked.size() <= 256, "more than 256 documents are asked for");
        fuzz::check(request.method == "GET" && request.redirects == Redirects::SameScheme,
                    "a description's request is not a GET that follows redirects on its scheme");
        // The service's credentials stay with the description's origin, the
        // proxy's go to the proxy.
        const bool own = originOf(request.url) == topOrigin;
        fuzz::check(own ? s.authPassword == kAuthPassword && s.authUser == "au" : s.authPassword.empty() && s.authUser.empty(),
                    own ? "the description's origin gets no credentials" : "credentials go to another origin",
                    fuzz::shown(request.url));
        fuzz::check(s.proxyPassword == kProxyPassword && s.proxy == settings.proxy, "the proxy's settings are lost");
        // What is left of one time-out and one size limit.
        fuzz::check(s.timeoutMs > 0 && s.timeoutMs <= lastTimeout, "a request gets more time than is left",
                    std::to_string(s.timeoutMs) + " after " + std::to_string(lastTimeout));
        lastTimeout = s.timeoutMs;
        fuzz::check(s.connectTimeoutMs > 0 && s.connectTimeoutMs <= s.timeoutMs, "the connection set-up outlasts the request");
        fuzz::check(s.maxReplyBytes > 0 && s.maxReplyBytes <= budget - handedOut, "a request may bring more than is left",
                    std::to_string(s.maxReplyBytes) + " with " + std::to_string(handedOut) + " of " +
                        std::to_string(budget) + " taken");
        for (const Document& d : docs) {
            if (d.url != request.url) continue;
            std::string_view body = d.body;
            int status = 200;
            if (body.substr(0, 8) == "#status ") {
                status = 0;
                for (size_t i = 8; i < body.size() && i < 11 && body[i] >= '0' && body[i] <= '9'; ++i)
                    status = status * 10 + (body[i] - '0');
                body.remove_prefix(std::min(body.find('\n'), body.size() - 1) + 1);
            }
            // As a transport does: past the limit, no reply.
            if (static_cast<int64_t>(body.size()) > s.maxReplyBytes)
                failTransport(TransportFault::ReplyTooLarge, Where{shownUrl(request.url), {}},
                              std::to_string(s.maxReplyBytes));
            if (status == 200) handedOut += static_cast<int64_t>(body.size());
            return HttpResponse{status, "text/xml", std::string(body)};
        }
        return HttpResponse{404, "text/html", "no such document"};
    };

    try {
        const Definitions defs = readDescription(top, settings, send);
        (void)defs;
    } catch (const AutomationError& e) {
        fuzz::check(e.number() >= kErrorBase && e.number() < kErrorBase + 0x1000,
                    "the reading fails with a number that is not the client's", std::to_string(e.number()));
        const std::string d = toUtf8(e.description());
        fuzz::check(!d.empty(), "the reading fails without a description");
        // Unless the documents wrote it themselves (in a URL, say).
        for (const std::string_view password : {kAuthPassword, kProxyPassword})
            fuzz::check(d.find(password) == std::string::npos || text.find(password) != std::string::npos,
                        "an error shows a password", fuzz::shown(d));
    }
    fuzz::check(handedOut <= budget, "the documents hold more than MaxReplyBytes together",
                std::to_string(handedOut) + " of " + std::to_string(budget));
    return 0;
}
