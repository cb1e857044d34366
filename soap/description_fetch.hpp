// Reading a service description with everything it imports, as one request
// of the caller's: whatever the documents say, the whole of it ends within
// the connector's time-out, holds at most MaxReplyBytes in all (local files
// counted as fetched ones), and the service's credentials go only to the
// origin of the description's own URL.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "soap/transport.hpp"
#include "soap/wsdl.hpp"

namespace tarvik::soap {

class DescriptionFetch {
public:
    // Sends one request with the settings given (the caller traces it).
    using Send = std::function<HttpResponse(HttpRequest& request, const TransportSettings& settings)>;

    // location: the description's own, as the caller gave it; settings: the
    // connector's. The time-out starts now.
    DescriptionFetch(const std::string& location, const TransportSettings& settings, Send send);

    // One document, by its location resolved against its referrer: an http
    // or https URL (a GET that follows redirects on its scheme; anything but
    // 200 fails), a file: URL of this machine or a path (a regular file
    // only). Fails with WsdlUnreadable, Timeout once the time-out has run
    // out, ReplyTooLarge once the documents hold more than MaxReplyBytes in
    // all, or the transport's error.
    std::string load(const std::string& location);

    // For parseWsdl.
    DocumentLoader loader() {
        return [this](const std::string& location) { return load(location); };
    }

private:
    std::string fetch(const std::string& location);
    std::string readFile(const std::string& location);
    [[noreturn]] void outOfTime(const std::string& location) const;
    [[noreturn]] void tooLarge(const std::string& location) const;

    std::string shown_;             // the description's location without user information
    std::string credentialOrigin_;  // empty: no fetch carries the service's credentials
    TransportSettings settings_;
    Send send_;
    int32_t timeoutMs_;
    std::chrono::steady_clock::time_point deadline_;
    int64_t budget_;     // bytes the documents may hold in all
    int64_t used_ = 0;   // bytes they hold so far
};

// The description at location parsed with every document it imports, read
// through one DescriptionFetch.
Definitions readDescription(const std::string& location, const TransportSettings& settings,
                            DescriptionFetch::Send send);

}  // namespace tarvik::soap
