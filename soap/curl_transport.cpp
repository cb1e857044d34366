// The libcurl transport: one easy handle per transport, so that the
// connection to the service stays open between calls. Redirects are followed
// here, not by libcurl, so that each hop is checked against the request's
// redirect rule before anything goes out again.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "soap/curl_library.hpp"
#include "soap/errors.hpp"
#include "soap/http_policy.hpp"
#include "soap/reply_inflater.hpp"
#include "soap/transport.hpp"
#include "soap/url_text.hpp"
#include "util/bounded_file.hpp"
#include "util/huge_pages.hpp"
#include "util/kept_room.hpp"
#include "util/unique_handle.hpp"

namespace tarvik::soap {

namespace {

using Clock = std::chrono::steady_clock;
using HeaderList = UniqueHandle<curl_slist*, curlSlistFreeAll>;

constexpr const char* kUserAgent = "TarvikWS";

// The reply body. A compressed one (gzip or deflate, the encodings offered)
// is inflated here, not by libcurl, straight into the body; the limit counts
// the inflated bytes, what the caller would receive.
struct Sink {
    enum class Encoding { Identity, Gzip, Deflate, Other };

    Sink(std::string* body, int64_t limit) : body(body), limit(limit) {}

    std::string* body;
    int64_t limit;
    bool over = false;
    // From the reply's headers.
    Encoding encoding = Encoding::Identity;
    std::string encodingName;  // the Content-Encoding, as the reply gave it
    int encodings = 0;         // how many encodings it names, identity aside
    int64_t announced = -1;    // the Content-Length
    std::optional<ReplyInflater> inflater;
    bool unreadable = false;  // a compressed body that cannot be read; why says so
    bool noMemory = false;
    std::string why;

    size_t received() const { return inflater ? inflater->inflated() : body->size(); }

    void newResponse() {
        if (inflater) body->clear();  // the room an earlier body's inflating took
        encoding = Encoding::Identity;
        encodingName.clear();
        encodings = 0;
        announced = -1;
        inflater.reset();
    }

    // One Content-Encoding line: a list of encodings applied in turn. One of
    // the two offered is inflated; any other, or more than one, is refused
    // rather than handed over still encoded.
    void encodedAs(std::string_view value) {
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
        if (!encodingName.empty()) encodingName += ", ";
        encodingName += trimmed(value);
        while (!value.empty()) {
            const size_t comma = std::min(value.find(','), value.size());
            const std::string_view name = trimmed(value.substr(0, comma));
            value.remove_prefix(std::min(comma + 1, value.size()));
            if (name.empty() || equalsNoCase(name, "identity")) continue;
            ++encodings;
            encoding = encodings > 1                                                  ? Encoding::Other
                       : equalsNoCase(name, "gzip") || equalsNoCase(name, "x-gzip") ? Encoding::Gzip
                       : equalsNoCase(name, "deflate")                              ? Encoding::Deflate
                                                                                    : Encoding::Other;
        }
    }

    static std::string_view trimmed(std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v;
    }
    static bool equalsNoCase(std::string_view a, const char* b) {
        return a.size() == std::strlen(b) && startsWithNoCase(a, b);
    }

    // Whether the transfer goes on after an inflater's result.
    bool settle(ReplyInflater::Result r) {
        switch (r) {
            case ReplyInflater::Result::Ok:
                return true;
            case ReplyInflater::Result::TooLarge:
                over = true;
                return false;
            case ReplyInflater::Result::Corrupt:
                unreadable = true;
                why = inflater->why();
                return false;
            case ReplyInflater::Result::NoMemory:
                noMemory = true;
                return false;
        }
        return false;
    }

    bool inflate(const char* data, size_t n) {
        if (encoding == Encoding::Other) {
            unreadable = true;
            why = "Content-Encoding: " + readable(encodingName, 100);
            return false;
        }
        if (!inflater) {
            const auto format = encoding == Encoding::Gzip ? ReplyInflater::Format::Gzip : ReplyInflater::Format::Deflate;
            inflater.emplace(format, *body, limit, announced);
        }
        return settle(inflater->feed(data, n));
    }
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (sink->encoding != Sink::Encoding::Identity) return sink->inflate(data, n) ? n : 0;
    if (static_cast<int64_t>(sink->body->size()) + static_cast<int64_t>(n) > sink->limit) {
        sink->over = true;
        return 0;  // stops the transfer
    }
    sink->body->append(data, n);
    return n;
}

// The body of a request goes out from the caller's buffer (with the headers
// in one write when it is small). libcurl sends a request again on its own
// when a kept-alive connection closes without a reply; that is refused: the
// server may have acted on the request, and whether to send it again is the
// caller's decision, not the transport's. libcurl asks before every request
// it sends on a connection: a second one is allowed only after a reply to
// the first (an authentication challenge answered).
struct Upload {
    bool guarded = false;  // a POST: the request is not sent twice unasked
    bool sent = false;
    bool answered = false;  // a status line arrived since the request was last sent
    bool refused = false;
};

int beforeRequest(void* user, char*, char*, int, int) {
    auto* up = static_cast<Upload*>(user);
    if (!up->guarded) return CURL_PREREQFUNC_OK;
    if (up->sent && !up->answered) {
        up->refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    up->sent = true;
    up->answered = false;
    return CURL_PREREQFUNC_OK;
}

struct Reception {
    HttpResponse* response;
    Upload* upload;
    int64_t limit;
    bool encoded = false;  // the reply comes compressed: its length is not the body's
    Sink* sink = nullptr;
    bool badLength = false;  // a Content-Length that is no length
};

// The request's progress callback, fed from libcurl's. What the callback
// throws stops the transfer and is thrown again once libcurl has returned.
struct Progress {
    const HttpRequest* request;
    const Reception* reception;
    TransferProgress last;
    std::exception_ptr failure;
};

int reportProgress(void* user, curl_off_t dltotal, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
    auto* p = static_cast<Progress*>(user);
    TransferProgress now;
    now.sent = ulnow;
    now.sendTotal = ultotal;
    now.received = static_cast<int64_t>(p->reception->sink->received());
    now.receiveTotal = p->reception->encoded ? 0 : dltotal;
    if (now.sent == p->last.sent && now.sendTotal == p->last.sendTotal && now.received == p->last.received &&
        now.receiveTotal == p->last.receiveTotal)
        return 0;
    p->last = now;
    try {
        p->request->progress(now);
    } catch (...) {
        p->failure = std::current_exception();
        return 1;  // stops the transfer
    }
    return 0;
}

size_t collectHeader(char* data, size_t size, size_t count, void* user) {
    std::string_view line(data, size * count);
    auto* rx = static_cast<Reception*>(user);
    HttpResponse* out = rx->response;
    if (line.rfind("HTTP/", 0) == 0) {
        // A reply to the request (a proxy's answer to CONNECT is not shown
        // here: CURLOPT_SUPPRESS_CONNECT_HEADERS).
        if (rx->upload->sent) rx->upload->answered = true;
        out->contentType.clear();  // a new response (after 100 Continue)
        rx->encoded = false;
        rx->sink->newResponse();
    } else if (startsWithNoCase(line, "content-type:")) {
        std::string_view v = line.substr(13);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
        out->contentType.assign(v);
    } else if (startsWithNoCase(line, "content-encoding:")) {
        rx->sink->encodedAs(line.substr(17));
        rx->encoded = rx->sink->encoding != Sink::Encoding::Identity;
    } else if (startsWithNoCase(line, "content-length:")) {
        // libcurl refuses a negative length, but reads one past its integer
        // as a body that ends when the connection closes: any length that is
        // not one ends the transfer here, as malformed.
        const std::optional<int64_t> announced = contentLength(line.substr(15));
        if (!announced) {
            rx->badLength = true;
            return 0;
        }
        // Room for the announced body at once (never past the reply limit),
        // so that a large one is not copied as it grows, in huge pages where
        // the system gives them, so that it is not faulted in 4 KiB at a
        // time. Only what arrives is ever written: room for a length that
        // does not come costs address space, not memory. A compressed body
        // announces its compressed length.
        rx->sink->announced = *announced;
        try {
            // A kept room far larger than this body is let go first.
            if (KeptRoom::tooLarge(out->body.capacity(), static_cast<size_t>(std::max<int64_t>(*announced, 1))))
                std::string().swap(out->body);
            out->body.reserve(static_cast<size_t>(std::min(*announced, rx->limit)));
            adviseHugePages(out->body.data(), out->body.capacity());
        } catch (const std::exception&) {  // no room: the body grows as it comes
        }
    }
    return size * count;
}

// A CA bundle, read whole: a regular file of at most 16 MiB (a bundle of
// every public CA is well under 1 MiB), so that /dev/zero or a file of
// gigabytes named by mistake fails at once. Empty, with why, when it cannot
// be used.
std::string readCaBundle(const std::string& path, std::string& why) {
    constexpr uint64_t kLargest = 16u << 20;
    BoundedFile f = readBoundedFile(path, kLargest);
    switch (f.status) {
        case BoundedFile::Status::Read:
            return std::move(f.bytes);
        case BoundedFile::Status::TooLarge:
            why = path + " is too large";
            break;
        case BoundedFile::Status::NotRegular:
            why = path + " " + boundedFileProblem(f.status, kLargest);
            break;
        default:
            why = path + " cannot be read";
    }
    return {};
}

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 0x7fffffff));
}

// One hop of a request: the URL it goes to, and whether the service's
// credentials go with it.
struct Hop {
    const std::string& url;
    bool credentials;
    int timeoutMs;
    bool redirected;  // a redirect's target, whose URL has no user information
};

// The user name and password of a URL's user information, escapes decoded
// as libcurl decodes them; empty when it has none.
struct UserInfo {
    std::string user, password;
};
UserInfo userInfoOf(std::string_view url) {
    const size_t start = url.find("://");
    if (start == std::string_view::npos) return {};
    const size_t hostEnd = std::min(url.find_first_of("/?#", start + 3), url.size());
    const size_t at = url.substr(0, hostEnd).rfind('@');
    if (at == std::string_view::npos || at < start + 3) return {};
    const std::string_view info = url.substr(start + 3, at - start - 3);
    const size_t colon = std::min(info.find(':'), info.size());
    return {percentDecoded(info.substr(0, colon)), percentDecoded(info.substr(std::min(colon + 1, info.size())))};
}

class CurlTransport final : public Transport {
public:
    CurlTransport() = default;

    // The room of a reply body its reader is done with, for the next reply
    // (within KeptRoom's bound).
    void recycle(std::string&& body) override { replyRoom_.keep(std::move(body)); }

    HttpResponse send(const HttpRequest& request, const TransportSettings& s) override {
        // A request whose URL, method and headers are each those of one that
        // passed the check passes it too (each part is checked on its own).
        const bool checked = request.url == shownOf_ && request.method == checkedMethod_ && set_.headersSet &&
                             request.headers == set_.headers;
        if (!checked) {
            checkRequest(request);
            checkedMethod_ = request.method;
        }
        // The URL as messages show it, kept while the calls go to one URL.
        if (request.url != shownOf_) {
            shown_ = shownUrl(request.url);
            shownOf_ = request.url;
        }
        Where where{shown_, proxyAddress(s.proxy, shown_)};
        // libcurl is loaded by the first request that needs it.
        std::string why;
        if (!lib_ && !(lib_ = curlLibrary(why))) failTransport(TransportFault::Other, where, why);
        if (!easy_) {
            easy_.reset(lib_->easy_init());
            if (!easy_) failTransport(TransportFault::Other, where, "the HTTP library could not be initialised");
            configure();
        }

        const int totalMs = requestTimeoutMs(s);
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(totalMs);
        RedirectPath path(request);
        for (;;) {
            const int left = remainingMs(deadline);
            if (left <= 0) failTransport(TransportFault::Timeout, where, std::to_string(totalMs));
            std::string next;
            HttpResponse r = perform(request, s, Hop{path.url(), path.credentials(), left, path.redirects() > 0}, where, next);
            if (!path.follow(r.status, next, where)) return r;
        }
    }

private:
    // What stays the same for every request on the handle, set once: the
    // handle keeps its options from one request to the next (and with them
    // its open connections, the DNS and the TLS session caches), and each
    // request sets only what it changes.
    void configure() {
        const CurlLibrary& lib = *lib_;
        CURL* c = easy_.get();
        lib.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_);
        lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        lib.easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
        lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        // The sink inflates a compressed reply as it arrives (libcurl would
        // inflate into a buffer of its own and hand that over).
        lib.easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
        lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
        lib.easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        lib.easy_setopt(c, CURLOPT_PREREQFUNCTION, beforeRequest);
        lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, reportProgress);
        lib.easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
        // Proxy: always set, so that no proxy from the environment applies.
        lib.easy_setopt(c, CURLOPT_PROXY, "");
        set_ = Applied{};
    }

    // Sends the request once to hop.url; a redirect's target, resolved
    // against that URL, goes to next.
    HttpResponse perform(const HttpRequest& request, const TransportSettings& s, const Hop& hop, const Where& where,
                         std::string& next) {
        errbuf_[0] = '\0';
        aimAt(hop, s);
        const bool extraCas = trustExtraCas(hop, s, where);
        useProxy(where.proxy);
        sendCredentials(hop, s, request.url, where.proxy);
        const bool closing = !s.keepAlive;
        if (closing != set_.closing) lib_->easy_setopt(easy_.get(), CURLOPT_FORBID_REUSE, closing ? 1L : 0L);
        useHeaders(request.headers, closing);

        HttpResponse response;
        response.body = replyRoom_.take();
        Upload upload;
        Reception reception{&response, &upload, replyLimit(s)};
        Sink sink{&response.body, reception.limit};
        reception.sink = &sink;
        Progress progress{&request, &reception, {}, {}};
        useMethod(request, upload);
        receiveInto(request, sink, reception, progress);

        CURL* c = easy_.get();
        const CURLcode rc = lib_->easy_perform(c);
        // The body was only borrowed for this request, and the extra CAs
        // are read again for the next one.
        if (upload.guarded) lib_->easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
        if (extraCas) lib_->easy_setopt(c, CURLOPT_CAINFO_BLOB, nullptr);
        if (progress.failure) std::rethrow_exception(progress.failure);
        checkTransfer(rc, sink, reception, upload, where, s);
        // A small body that came without its length does not hold on to a
        // large kept room.
        if (KeptRoom::tooLarge(response.body.capacity(), std::max<size_t>(response.body.size(), 1)))
            response.body.shrink_to_fit();
        long status = 0;
        lib_->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        response.status = static_cast<int>(status);
        if (status == 407 && !where.proxy.empty()) failTransport(TransportFault::ProxyCredentials, where);
        if (isRedirect(response.status)) {
            char* target = nullptr;
            lib_->easy_getinfo(c, CURLINFO_REDIRECT_URL, &target);
            if (target) next = target;
        }
        return response;
    }

    // The hop's URL and time-outs.
    void aimAt(const Hop& hop, const TransportSettings& s) {
        CURL* c = easy_.get();
        lib_->easy_setopt(c, CURLOPT_URL, hop.url.c_str());
        const long timeoutMs = hop.timeoutMs;
        const long connectMs = connectTimeoutMs(s, hop.timeoutMs);
        if (timeoutMs != set_.timeoutMs) lib_->easy_setopt(c, CURLOPT_TIMEOUT_MS, set_.timeoutMs = timeoutMs);
        if (connectMs != set_.connectMs) lib_->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, set_.connectMs = connectMs);
    }

    // The extra CAs, trusted besides the system's, not instead, for an
    // https hop; whether they were set.
    bool trustExtraCas(const Hop& hop, const TransportSettings& s, const Where& where) {
        if (s.caFile.empty() || schemeOf(hop.url) != "https") return false;
        std::string why;
        std::string extra = readCaBundle(s.caFile, why);
        if (!why.empty()) failTransport(TransportFault::CaFileUnreadable, where, why);
        if (extra.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
            failTransport(TransportFault::CaFileUnreadable, where, s.caFile + " holds no PEM certificate");
        CURL* c = easy_.get();
        char* systemBundle = nullptr;
        lib_->easy_getinfo(c, CURLINFO_CAINFO, &systemBundle);
        caBlob_ = systemBundle ? readCaBundle(systemBundle, why) : std::string();
        caBlob_ += "\n";
        caBlob_ += extra;
        curl_blob blob{caBlob_.data(), caBlob_.size(), CURL_BLOB_NOCOPY};
        lib_->easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
        return true;
    }

    void useProxy(const std::string& proxy) {
        if (proxy == set_.proxy) return;
        CURL* c = easy_.get();
        lib_->easy_setopt(c, CURLOPT_PROXY, proxy.empty() ? "" : ("http://" + proxy).c_str());
        // The user agent for a proxy's CONNECT; requests carry it in the
        // header list (set here, libcurl would print it for every one).
        lib_->easy_setopt(c, CURLOPT_USERAGENT, proxy.empty() ? nullptr : kUserAgent);
        if (!proxy.empty()) {
            lib_->easy_setopt(c, CURLOPT_NOPROXY, "");
            lib_->easy_setopt(c, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        }
        set_.proxy = proxy;
    }

    // The proxy's credentials when there is a proxy, the service's when the
    // hop carries them; each sent with basic authentication, or cleared
    // where an earlier request set it.
    void sendCredentials(const Hop& hop, const TransportSettings& s, const std::string& requestUrl,
                         const std::string& proxy) {
        CURL* c = easy_.get();
        auto credentials = [&](bool send, bool& isSet, CURLoption user, CURLoption password, CURLoption auth,
                               const std::string& u, const std::string& p) {
            if (send) {
                lib_->easy_setopt(c, user, u.c_str());
                lib_->easy_setopt(c, password, p.c_str());
                lib_->easy_setopt(c, auth, static_cast<long>(CURLAUTH_BASIC));
            } else if (isSet) {
                lib_->easy_setopt(c, user, nullptr);
                lib_->easy_setopt(c, password, nullptr);
            }
            isSet = send;
        };
        credentials(!proxy.empty() && (!s.proxyUser.empty() || !s.proxyPassword.empty()), set_.proxyCredentials,
                    CURLOPT_PROXYUSERNAME, CURLOPT_PROXYPASSWORD, CURLOPT_PROXYAUTH, s.proxyUser, s.proxyPassword);
        // The service's: the settings', or else those of the request's own
        // URL, which its first hop carries itself.
        const bool given = !s.authUser.empty() || !s.authPassword.empty();
        if (given || !hop.redirected || !hop.credentials) {
            credentials(hop.credentials && given, set_.credentials, CURLOPT_USERNAME, CURLOPT_PASSWORD,
                        CURLOPT_HTTPAUTH, s.authUser, s.authPassword);
        } else {
            const UserInfo own = userInfoOf(requestUrl);
            credentials(!own.user.empty(), set_.credentials, CURLOPT_USERNAME, CURLOPT_PASSWORD, CURLOPT_HTTPAUTH,
                        own.user, own.password);
        }
        // A URL's own user information stays with its origin too.
        if (!hop.credentials != set_.noUserInUrl)
            lib_->easy_setopt(c, CURLOPT_DISALLOW_USERNAME_IN_URL, (set_.noUserInUrl = !hop.credentials) ? 1L : 0L);
    }

    // The header list, built again only when the headers change. The user
    // agent and the encodings offered go in it, unless the request names its
    // own (libcurl would print them afresh for every request); the encodings
    // offered are the ones worth their cost on a real network. Without
    // keep-alive the server is told that the connection closes.
    void useHeaders(const std::vector<std::pair<std::string, std::string>>& wanted, bool closing) {
        if (set_.headersSet && wanted == set_.headers && closing == set_.closing) return;
        set_.closing = closing;
        const CurlLibrary& lib = *lib_;
        HeaderList headers;
        bool agent = false, encodings = false, connection = false;
        for (const auto& [name, value] : wanted) {
            headers.reset(lib.slist_append(headers.release(), (name + ": " + value).c_str()));
            agent |= equalsNoCase(name, "User-Agent");
            encodings |= equalsNoCase(name, "Accept-Encoding");
            connection |= equalsNoCase(name, "Connection");
        }
        if (!agent) headers.reset(lib.slist_append(headers.release(), (std::string("User-Agent: ") + kUserAgent).c_str()));
        if (!encodings) headers.reset(lib.slist_append(headers.release(), "Accept-Encoding: gzip, deflate"));
        if (closing && !connection) headers.reset(lib.slist_append(headers.release(), "Connection: close"));
        headers.reset(lib.slist_append(headers.release(), "Expect:"));
        lib.easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, headers.get());
        headers_ = std::move(headers);
        set_.headers = wanted;
        set_.headersSet = true;
    }

    // The method, and a POST's body from the caller's buffer.
    void useMethod(const HttpRequest& request, Upload& upload) {
        CURL* c = easy_.get();
        const bool custom = request.method != "POST" && request.method != "GET" && request.method != "HEAD";
        if (set_.customMethod && !custom) lib_->easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
        set_.customMethod = custom;
        if (request.method == "POST") {
            upload.guarded = true;
            lib_->easy_setopt(c, CURLOPT_POST, 1L);
            lib_->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            lib_->easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        } else if (request.method == "HEAD") {
            lib_->easy_setopt(c, CURLOPT_NOBODY, 1L);
        } else {
            lib_->easy_setopt(c, CURLOPT_HTTPGET, 1L);
            if (custom) lib_->easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        lib_->easy_setopt(c, CURLOPT_PREREQDATA, &upload);
    }

    // Where this transfer's callbacks write: the reply's body, headers and
    // the request's progress.
    void receiveInto(const HttpRequest& request, Sink& sink, Reception& reception, Progress& progress) {
        CURL* c = easy_.get();
        lib_->easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        lib_->easy_setopt(c, CURLOPT_HEADERDATA, &reception);
        const bool reporting = static_cast<bool>(request.progress);
        if (reporting) lib_->easy_setopt(c, CURLOPT_XFERINFODATA, &progress);
        if (reporting != set_.progress)
            lib_->easy_setopt(c, CURLOPT_NOPROGRESS, (set_.progress = reporting) ? 0L : 1L);
    }

    // The transfer's failure, if it had one, as the transport reports it.
    void checkTransfer(CURLcode rc, Sink& sink, const Reception& reception, const Upload& upload, const Where& where,
                       const TransportSettings& s) {
        if (rc == CURLE_OK && sink.inflater) sink.settle(sink.inflater->finish());
        if (sink.over || sink.unreadable || sink.noMemory) {
            sink.body->clear();
            sink.body->shrink_to_fit();
            if (sink.over) failTransport(TransportFault::ReplyTooLarge, where, std::to_string(sink.limit));
            if (sink.unreadable) failTransport(TransportFault::BadEncoding, where, sink.why);
            failTransport(TransportFault::Other, where, "not enough memory for the reply");
        }
        if (reception.badLength) failTransport(TransportFault::BadLength, where);
        if (rc == CURLE_OK) return;
        if (upload.refused) failTransport(TransportFault::ClosedNotResent, where);
        const std::string& proxy = where.proxy;
        long connectCode = 0;
        lib_->easy_getinfo(easy_.get(), CURLINFO_HTTP_CONNECTCODE, &connectCode);
        if (!proxy.empty() && connectCode == 407) failTransport(TransportFault::ProxyCredentials, where);
        if (!proxy.empty() && connectCode >= 300)
            failTransport(TransportFault::ProxyTunnel, where, "HTTP " + std::to_string(connectCode));
        raiseFor(rc, errbuf_, where, requestTimeoutMs(s));
    }

    [[noreturn]] void raiseFor(CURLcode rc, const char* errbuf, const Where& where, int timeoutMs) {
        std::string detail = errbuf[0] ? errbuf : lib_->easy_strerror(rc);
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        const bool viaProxy = !where.proxy.empty();
        switch (rc) {
            case CURLE_COULDNT_CONNECT:
                failTransport(viaProxy ? TransportFault::ProxyRefused : TransportFault::Refused, where, detail);
            case CURLE_OPERATION_TIMEDOUT:
                failTransport(TransportFault::Timeout, where, std::to_string(timeoutMs));
            case CURLE_COULDNT_RESOLVE_HOST:
                failTransport(TransportFault::HostNotFound, where, detail);
            case CURLE_COULDNT_RESOLVE_PROXY:
                failTransport(TransportFault::ProxyNotFound, where, detail);
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_ISSUER_ERROR:
            case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            case CURLE_SSL_INVALIDCERTSTATUS:
            case CURLE_SSL_CRL_BADFILE:
            case CURLE_SSL_ENGINE_NOTFOUND:
            case CURLE_SSL_ENGINE_SETFAILED:
            case CURLE_SSL_ENGINE_INITFAILED:
            case CURLE_USE_SSL_FAILED:
            case CURLE_SSL_SHUTDOWN_FAILED:
                failTransport(TransportFault::Tls, where, detail);
            case CURLE_RECV_ERROR:
            case CURLE_SEND_ERROR:
            case CURLE_GOT_NOTHING:
            case CURLE_PARTIAL_FILE:
            case CURLE_HTTP2:
            case CURLE_HTTP2_STREAM:
                failTransport(TransportFault::Reset, where, detail);
            // A status line that is not HTTP's (libcurl takes it for HTTP/0.9,
            // which it does not accept), or a garbled one.
            case CURLE_UNSUPPORTED_PROTOCOL:
            case CURLE_WEIRD_SERVER_REPLY:
                // libcurl's own refusal of a negative length.
                if (detail.rfind("Invalid Content-Length", 0) == 0) failTransport(TransportFault::BadLength, where);
                failTransport(TransportFault::NotHttp, where);
            case CURLE_BAD_CONTENT_ENCODING:
                failTransport(TransportFault::BadEncoding, where, detail);
            default:
                failTransport(TransportFault::Other, where, detail);
        }
    }

    // The options the handle holds beyond those configure() set.
    struct Applied {
        long timeoutMs = -1, connectMs = -1;
        std::string proxy;  // host:port, empty for none
        bool proxyCredentials = false, credentials = false, noUserInUrl = false;
        bool customMethod = false, progress = false;
        bool closing = false;  // CURLOPT_FORBID_REUSE, and "Connection: close" in the headers
        bool headersSet = false;
        std::vector<std::pair<std::string, std::string>> headers;  // those of headers_
    };

    const CurlLibrary* lib_ = nullptr;
    // What the handle points to outlives it.
    HeaderList headers_;
    std::string caBlob_;
    char errbuf_[CURL_ERROR_SIZE] = {0};
    UniqueHandle<CURL*, curlEasyCleanup> easy_;
    Applied set_;
    std::string shownOf_, shown_;  // shown_ is shownUrl(shownOf_); both only of a URL that passed the check
    std::string checkedMethod_;    // the method of the last request that passed it
    KeptRoom replyRoom_;           // the room of the last large reply body, for the next one
};

}  // namespace

std::unique_ptr<Transport> makeDefaultTransport() { return std::make_unique<CurlTransport>(); }

}  // namespace tarvik::soap
