// The libcurl transport: one easy handle per transport, so that the
// connection to the service stays open between calls.
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "soap/errors.hpp"
#include "soap/transport.hpp"

namespace tarvik::soap {

namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// The body of a request, read by libcurl through a callback so that libcurl
// asks before it sends it again. It sends it again on its own after a redirect
// (the server answered) and also when a kept-alive connection closes without
// a reply; the second is refused: the server may have acted on the request,
// and whether to send it again is the caller's decision, not the transport's.
struct Upload {
    std::string_view body;
    size_t sent = 0;
    bool answered = false;  // a status line arrived since the body was last sent
    bool refused = false;
};

size_t readBody(char* buffer, size_t size, size_t count, void* user) {
    auto* up = static_cast<Upload*>(user);
    const size_t n = std::min(size * count, up->body.size() - up->sent);
    std::memcpy(buffer, up->body.data() + up->sent, n);
    up->sent += n;
    return n;
}

int rewindBody(void* user, curl_off_t offset, int origin) {
    auto* up = static_cast<Upload*>(user);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (up->sent > 0 && !up->answered) {
        up->refused = true;
        return CURL_SEEKFUNC_CANTSEEK;
    }
    up->sent = 0;
    up->answered = false;
    return CURL_SEEKFUNC_OK;
}

struct Reception {
    HttpResponse* response;
    Upload* upload;
};

size_t collectHeader(char* data, size_t size, size_t count, void* user) {
    std::string_view line(data, size * count);
    auto* rx = static_cast<Reception*>(user);
    HttpResponse* out = rx->response;
    if (line.rfind("HTTP/", 0) == 0) {
        // A reply to the body, not a proxy's answer to CONNECT before it.
        if (rx->upload->sent > 0) rx->upload->answered = true;
        out->contentType.clear();  // a new response (after 100 Continue or a redirect)
    } else if (line.size() > 13 && (line[0] == 'C' || line[0] == 'c')) {
        std::string lower(line.substr(0, 13));
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "content-type:") {
            std::string_view v = line.substr(13);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
            out->contentType.assign(v);
        } else if (line.size() > 15 && lower == "content-lengt" && (line[13] == 'h' || line[13] == 'H') && line[14] == ':') {
            // Room for the announced body at once (up to 64 MiB), so that a
            // large one is not copied over and over as it grows.
            const unsigned long long announced = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
            try {
                out->body.reserve(static_cast<size_t>(std::min<unsigned long long>(announced, 64ull << 20)));
            } catch (const std::bad_alloc&) {
            }
        }
    }
    return size * count;
}

std::string schemeOf(const std::string& url) {
    const size_t c = url.find("://");
    std::string s = c == std::string::npos ? std::string() : url.substr(0, c);
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class CurlTransport final : public Transport {
public:
    CurlTransport() {
        globalInit();
        curl_ = curl_easy_init();
    }
    ~CurlTransport() override {
        if (curl_) curl_easy_cleanup(curl_);
    }
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    HttpResponse send(const HttpRequest& request, const TransportSettings& s) override {
        const std::string where = shownUrl(request.url);
        if (!curl_) fail(Err::TransportFailure, "The HTTP library could not be initialised for " + where);
        const std::string scheme = schemeOf(request.url);
        if (scheme != "http" && scheme != "https")
            fail(Err::TransportFailure, "The address " + where + " is not an http or https URL");

        // Options are set afresh for every request; the reset keeps the open
        // connections, the DNS and the TLS session caches.
        curl_easy_reset(curl_);
        HttpResponse response;
        char errbuf[CURL_ERROR_SIZE] = {0};
        CURL* c = curl_;
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects stay on the scheme they started with: never from https to http.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
        curl_easy_setopt(c, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeoutMs > 0 ? s.timeoutMs : 120000));
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(s.connectTimeoutMs > 0 ? s.connectTimeoutMs : 120000));
        curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(c, CURLOPT_USERAGENT, "TarvikWS");

        if (!s.caFile.empty()) {
            // The extra CAs are trusted besides the system's, not instead.
            std::string extra = readFile(s.caFile);
            if (extra.empty()) fail(Err::TlsFailure, "The CA file " + s.caFile + " cannot be read (for " + where + ")");
            char* systemBundle = nullptr;
            curl_easy_getinfo(c, CURLINFO_CAINFO, &systemBundle);
            caBlob_ = systemBundle ? readFile(systemBundle) : std::string();
            caBlob_ += "\n";
            caBlob_ += extra;
            curl_blob blob{caBlob_.data(), caBlob_.size(), CURL_BLOB_NOCOPY};
            curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
        }

        // Proxy: always set, so that no proxy from the environment applies.
        std::string proxy = s.proxy == ":" ? std::string() : s.proxy;
        curl_easy_setopt(c, CURLOPT_PROXY, proxy.empty() ? "" : ("http://" + proxy).c_str());
        if (!proxy.empty()) {
            curl_easy_setopt(c, CURLOPT_NOPROXY, "");
            curl_easy_setopt(c, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
            if (!s.proxyUser.empty() || !s.proxyPassword.empty()) {
                curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, s.proxyUser.c_str());
                curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, s.proxyPassword.c_str());
                curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
            }
        }
        if (!s.authUser.empty() || !s.authPassword.empty()) {
            curl_easy_setopt(c, CURLOPT_USERNAME, s.authUser.c_str());
            curl_easy_setopt(c, CURLOPT_PASSWORD, s.authPassword.c_str());
            curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        }

        curl_slist* headers = nullptr;
        for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

        Upload upload;
        upload.body = request.body;
        Reception reception{&response, &upload};
        if (request.method == "POST") {
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
            curl_easy_setopt(c, CURLOPT_READDATA, &upload);
            curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, rewindBody);
            curl_easy_setopt(c, CURLOPT_SEEKDATA, &upload);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        } else if (request.method != "GET") {
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &reception);

        const CURLcode rc = curl_easy_perform(c);
        curl_slist_free_all(headers);
        // The blob was only borrowed for this request.
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, nullptr);
        if (rc != CURLE_OK) {
            if (upload.refused)
                fail(Err::ConnectionReset, "The connection to " + where +
                                               " was closed without a reply; the request was not sent again");
            long connectCode = 0;
            curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connectCode);
            if (!proxy.empty() && connectCode == 407)
                fail(Err::ProxyFailure, "The proxy " + proxy + " refused the credentials (HTTP 407) for " + where);
            if (!proxy.empty() && connectCode >= 300)
                fail(Err::ProxyFailure, "The proxy " + proxy + " refused the tunnel (HTTP " + std::to_string(connectCode) +
                                            ") to " + where);
            raiseFor(rc, errbuf, where, !proxy.empty());
        }
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        response.status = static_cast<int>(status);
        if (status == 407) fail(Err::ProxyFailure, "The proxy " + proxy + " refused the credentials (HTTP 407) for " + where);
        return response;
    }

private:
    [[noreturn]] static void raiseFor(CURLcode rc, const char* errbuf, const std::string& where, bool viaProxy) {
        std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        const std::string tail = " (" + detail + ")";
        switch (rc) {
            case CURLE_COULDNT_CONNECT:
                if (viaProxy) fail(Err::ProxyFailure, "The proxy refused the connection for " + where + tail);
                fail(Err::ConnectionRefused, "The connection to " + where + " was refused" + tail);
            case CURLE_OPERATION_TIMEDOUT:
                fail(Err::Timeout, "The request to " + where + " timed out" + tail);
            case CURLE_COULDNT_RESOLVE_HOST:
                fail(Err::HostNotFound, "The host of " + where + " was not found" + tail);
            case CURLE_COULDNT_RESOLVE_PROXY:
                fail(Err::ProxyFailure, "The proxy host for " + where + " was not found" + tail);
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
                fail(Err::TlsFailure, "The secure connection to " + where + " failed" + tail);
            case CURLE_RECV_ERROR:
            case CURLE_SEND_ERROR:
            case CURLE_GOT_NOTHING:
            case CURLE_PARTIAL_FILE:
            case CURLE_HTTP2:
            case CURLE_HTTP2_STREAM:
                fail(Err::ConnectionReset, "The connection to " + where + " was closed before the whole reply arrived" + tail);
            case CURLE_TOO_MANY_REDIRECTS:
            case CURLE_UNSUPPORTED_PROTOCOL:
                fail(Err::TransportFailure, "The request to " + where + " was redirected where it may not go" + tail);
            default:
                fail(Err::TransportFailure, "The request to " + where + " failed" + tail);
        }
    }

    CURL* curl_ = nullptr;
    std::string caBlob_;
};

}  // namespace

std::unique_ptr<Transport> makeDefaultTransport() { return std::make_unique<CurlTransport>(); }

}  // namespace tarvik::soap
