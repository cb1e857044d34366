#include "soap/description_fetch.hpp"

#include <algorithm>

#include "soap/errors.hpp"
#include "soap/http_policy.hpp"
#include "soap/url_text.hpp"
#include "util/bounded_file.hpp"

namespace tarvik::soap {

DescriptionFetch::DescriptionFetch(const std::string& location, const TransportSettings& settings, Send send)
    : shown_(shownUrl(location)),
      // A local description gives no origin: its imports from the network
      // go without the service's credentials.
      credentialOrigin_(credentialOrigin(location)),
      settings_(settings),
      send_(std::move(send)),
      timeoutMs_(requestTimeoutMs(settings)),
      deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_)),
      budget_(replyLimit(settings)) {}

std::string DescriptionFetch::load(const std::string& location) {
    if (std::chrono::steady_clock::now() >= deadline_) outOfTime(location);
    if (used_ >= budget_) tooLarge(location);
    std::string text = isNetworkUrl(location) ? fetch(location) : readFile(location);
    used_ += static_cast<int64_t>(text.size());
    return text;
}

std::string DescriptionFetch::fetch(const std::string& location) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    TransportSettings s = settings_;
    // What is left of the whole time-out and of the whole size.
    s.timeoutMs = static_cast<int32_t>(std::clamp<int64_t>(left.count(), 1, timeoutMs_));
    s.connectTimeoutMs = connectTimeoutMs(settings_, s.timeoutMs);
    s.maxReplyBytes = budget_ - used_;
    // The rule of redirects for every document: the service's credentials
    // stay with the origin they were given for, wherever an import points.
    // The proxy's go to the proxy, as for any request.
    if (!carriesCredentials(location, credentialOrigin_)) {
        s.authUser.clear();
        s.authPassword.clear();
    }
    HttpRequest request;
    request.method = "GET";
    request.url = location;
    request.redirects = Redirects::SameScheme;
    HttpResponse reply;
    try {
        reply = send_(request, s);
    } catch (const AutomationError& e) {
        // The transport knows only its share of the whole. A connection
        // set-up that timed out well before the end is its own failure.
        if (e.number() == errorNumber(Err::Timeout) &&
            std::chrono::steady_clock::now() + std::chrono::milliseconds(100) >= deadline_)
            outOfTime(location);
        if (e.number() == errorNumber(Err::ReplyTooLarge)) tooLarge(location);
        throw;
    }
    if (reply.status != 200)
        fail(Err::WsdlUnreadable, "The service description " + shownUrl(location) + " could not be fetched (HTTP " +
                                      std::to_string(reply.status) + ")");
    return std::move(reply.body);
}

std::string DescriptionFetch::readFile(const std::string& location) {
    std::string path = location;
    if (isFileUrl(location)) {
        path = filePathOfUrl(location).value_or(std::string());
        if (path.empty()) fail(Err::WsdlUnreadable, "The file URL " + shownUrl(location) + " names no local file");
    } else if (location.find("://") != std::string::npos) {
        fail(Err::WsdlUnreadable, "The service description " + shownUrl(location) +
                                      " is neither a file nor an http or https URL");
    }
    // The system reads a name up to its first NUL: one inside would open
    // another file than the one named.
    if (path.find('\0') != std::string::npos)
        fail(Err::WsdlUnreadable, "The service description " + shownUrl(location) + " holds a NUL character in its name");
    // A device (/dev/zero), a pipe or a file of gigabytes ends here at once.
    BoundedFile file = readBoundedFile(path, static_cast<uint64_t>(budget_ - used_));
    if (file.status == BoundedFile::Status::TooLarge) tooLarge(location);
    if (file.status != BoundedFile::Status::Read)
        fail(Err::WsdlUnreadable, "The service description file " + path + " " + boundedFileProblem(file.status, 0));
    return std::move(file.bytes);
}

void DescriptionFetch::outOfTime(const std::string& location) const {
    const std::string shown = shownUrl(location);
    if (shown == shown_ && used_ == 0)
        fail(Err::Timeout, "The service description " + shown_ + " could not be read within the time-out of " +
                               std::to_string(timeoutMs_) + " ms");
    fail(Err::Timeout, "The service description " + shown_ + " and the documents it imports could not be read within "
                       "the time-out of " + std::to_string(timeoutMs_) + " ms (reading stopped at " + shown + ")");
}

void DescriptionFetch::tooLarge(const std::string& location) const {
    const std::string shown = shownUrl(location);
    if (shown == shown_ && used_ == 0)
        fail(Err::ReplyTooLarge, "The service description " + shown_ + " is larger than MaxReplyBytes allows (" +
                                     std::to_string(budget_) + " bytes); reading stopped there");
    fail(Err::ReplyTooLarge, "The service description " + shown_ + " and the documents it imports are larger than "
                             "MaxReplyBytes allows (" + std::to_string(budget_) + " bytes in all); reading stopped at " +
                             shown);
}

Definitions readDescription(const std::string& location, const TransportSettings& settings,
                            DescriptionFetch::Send send) {
    DescriptionFetch fetch(location, settings, std::move(send));
    return parseWsdl(location, fetch.loader());
}

}  // namespace tarvik::soap
