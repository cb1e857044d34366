// The Windows transport: WinHTTP, synchronous. One session per proxy setting
// and one connection handle per host:port are kept for the life of the
// transport, so WinHTTP reuses its kept-alive sockets between calls. HTTPS
// peers are verified by the system, always. With an extra CA file, WinHTTP is
// told to let an unknown root pass and the chain is checked here against
// that file, before anything but the request line and plain headers leaves:
// the body goes out only once the peer is verified.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winhttp.h>
#include <wincrypt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "soap/errors.hpp"
#include "soap/transport.hpp"

namespace tarvik::soap {
namespace {

constexpr int32_t kDefaultTimeoutMs = 120000;
// Resends WinHTTP asks for (ERROR_WINHTTP_RESEND_REQUEST) and one answer to a
// 401 or 407 challenge each; more than this is a server playing games.
constexpr int kMaxSends = 6;
// Redirects followed, on the scheme the request started with, keeping its
// method and body.
constexpr int kMaxRedirects = 5;

using Clock = std::chrono::steady_clock;

std::wstring widen(std::string_view utf8) {
    const BStr u = fromUtf8(utf8);
    return std::wstring(u.begin(), u.end());
}

std::string narrow(const wchar_t* text, size_t length) {
    return toUtf8(BStrView(reinterpret_cast<const char16_t*>(text), length));
}

// RAII for a handle of type H that Close releases.
template <class H, void (*Close)(H)>
class Owned {
public:
    Owned() = default;
    explicit Owned(H h) : h_(h) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }
    ~Owned() { reset(); }

    void reset() {
        if (h_) Close(h_);
        h_ = nullptr;
    }
    H get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    H h_ = nullptr;
};

void closeInternet(HINTERNET h) { WinHttpCloseHandle(h); }
using Handle = Owned<HINTERNET, closeInternet>;

// A URL taken apart. `display` is what error descriptions show: scheme, host,
// port and path, without user information or query.
struct Target {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring pathAndQuery;
    std::wstring user, password;  // from the URL's user information, if any
    std::string display;
};

// The URL without "user:password@", for messages about a URL that did not parse.
std::string redactUrl(std::string_view url) {
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    const size_t at = url.substr(start, end - start).rfind('@');
    std::string out(url.substr(0, start));
    if (at != std::string_view::npos) out += url.substr(start + at + 1, end - start - at - 1);
    else out += url.substr(start, end - start);
    // Leave out query and fragment: they may carry what is not ours to show.
    const size_t pathEnd = url.find_first_of("?#", end);
    out += url.substr(end, (pathEnd == std::string_view::npos ? url.size() : pathEnd) - end);
    return out;
}

bool hasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

Target crack(const std::string& url) {
    if (url.empty()) fail(Err::TransportFailure, "No URL to send the request to");
    if (hasControl(url)) fail(Err::TransportFailure, "The URL holds control characters: " + redactUrl(url));
    const std::wstring wide = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUserNameLength = static_cast<DWORD>(-1);
    parts.dwPasswordLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
        fail(Err::TransportFailure, "Not a valid HTTP or HTTPS URL: " + redactUrl(url));
    }
    Target t;
    if (parts.nScheme == INTERNET_SCHEME_HTTPS) t.secure = true;
    else if (parts.nScheme != INTERNET_SCHEME_HTTP)
        fail(Err::TransportFailure, "Not an HTTP or HTTPS URL: " + redactUrl(url));
    t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    if (t.host.empty()) fail(Err::TransportFailure, "The URL names no host: " + redactUrl(url));
    t.port = parts.nPort;
    if (parts.lpszUserName) t.user.assign(parts.lpszUserName, parts.dwUserNameLength);
    if (parts.lpszPassword) t.password.assign(parts.lpszPassword, parts.dwPasswordLength);
    std::wstring path;
    if (parts.lpszUrlPath) path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (path.empty()) path = L"/";
    t.pathAndQuery = path;
    if (parts.lpszExtraInfo) {
        // The fragment is the client's own; it is never sent.
        std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        const size_t hash = extra.find(L'#');
        if (hash != std::wstring::npos) extra.resize(hash);
        t.pathAndQuery += extra;
    }
    std::string host = narrow(t.host.data(), t.host.size());
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    t.display = (t.secure ? "https://" : "http://") + host + ":" + std::to_string(t.port) +
                narrow(path.data(), path.size());
    return t;
}

// The proxy setting as WinHTTP takes it, or empty for none.
std::string proxyName(const std::string& proxy) {
    std::string p = proxy;
    while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) p.pop_back();
    size_t lead = 0;
    while (lead < p.size() && (p[lead] == ' ' || p[lead] == '\t')) ++lead;
    p.erase(0, lead);
    if (p.rfind("http://", 0) == 0) p.erase(0, 7);
    while (!p.empty() && p.back() == '/') p.pop_back();
    // "host:" is the host on the default port; no host at all is no proxy.
    if (!p.empty() && p.back() == ':') p.pop_back();
    if (p.empty() || p.front() == ':') return {};
    // host, ":" and port: nothing WinHTTP would read as a list, a per-scheme
    // setting or credentials.
    const bool plain = std::all_of(p.begin(), p.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    });
    if (!plain) {
        fail(Err::ProxyFailure, "The proxy setting is not of the form host:port");
    }
    return p;
}

std::string winHttpMessage(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_CANNOT_CONNECT: return "connection refused";
        case ERROR_WINHTTP_TIMEOUT: return "timed out";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "host name not found";
        case ERROR_WINHTTP_CONNECTION_ERROR: return "connection reset";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "closed without a valid reply";
        case WSAETIMEDOUT: return "timed out";
        case WSAECONNREFUSED: return "connection refused";
        case WSAECONNRESET: return "connection reset";
        case WSAECONNABORTED: return "connection aborted";
        case ERROR_WINHTTP_SECURE_FAILURE: return "secure channel failure";
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "server certificate expired or not yet valid";
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "server certificate names another host";
        case ERROR_WINHTTP_SECURE_INVALID_CA: return "server certificate from an untrusted authority";
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED: return "certificate revocation could not be checked";
        case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "server certificate revoked";
        case ERROR_WINHTTP_SECURE_INVALID_CERT: return "invalid server certificate";
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return "server certificate not for server use";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "secure channel error";
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return "server asks for a client certificate";
        case ERROR_WINHTTP_OPERATION_CANCELLED: return "cancelled";
        case ERROR_WINHTTP_INVALID_URL: return "invalid URL";
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "unsupported URL scheme";
        case ERROR_WINHTTP_HEADER_NOT_FOUND: return "header not found";
        case ERROR_WINHTTP_REDIRECT_FAILED: return "redirect failed";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return "out of memory";
        default: return "WinHTTP error " + std::to_string(code);
    }
}

Err classify(DWORD code, bool viaProxy) {
    switch (code) {
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return viaProxy ? Err::ProxyFailure : Err::ConnectionRefused;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return viaProxy ? Err::ProxyFailure : Err::HostNotFound;
        case ERROR_WINHTTP_TIMEOUT:
        case WSAETIMEDOUT: return Err::Timeout;
        case WSAECONNREFUSED: return viaProxy ? Err::ProxyFailure : Err::ConnectionRefused;
        // A connection closed before a reply, or inside one, is taken as reset.
        case ERROR_WINHTTP_CONNECTION_ERROR:
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        case WSAECONNRESET:
        case WSAECONNABORTED: return Err::ConnectionReset;
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return Err::TlsFailure;
        default: return Err::TransportFailure;
    }
}

void closeStore(HCERTSTORE h) { CertCloseStore(h, 0); }
using Store = Owned<HCERTSTORE, closeStore>;
void freeCertificate(PCCERT_CONTEXT c) { CertFreeCertificateContext(c); }
void freeChain(PCCERT_CHAIN_CONTEXT c) { CertFreeCertificateChain(c); }

// The certificates of a PEM file, in a store of their own.
Store loadCaFile(const std::string& path, const std::string& where) {
    const std::wstring wide = widen(path);
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fail(Err::TlsFailure, "The CA file " + path + " cannot be read (for " + where + ")");
    }
    std::string text;
    LARGE_INTEGER size{};
    const bool sized = GetFileSizeEx(file, &size) && size.QuadPart <= (16 << 20);
    if (sized) {
        text.resize(static_cast<size_t>(size.QuadPart));
        DWORD read = 0;
        if (!text.empty() && (!ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &read, nullptr) ||
                              read != text.size())) {
            text.clear();
        }
    }
    CloseHandle(file);
    if (!sized) fail(Err::TlsFailure, "The CA file " + path + " is too large (for " + where + ")");

    Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store.get()) fail(Err::TlsFailure, "No certificate store for the CA file " + path);
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
    int added = 0;
    for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
        const size_t start = at + kBegin.size();
        const size_t end = text.find(kEnd, start);
        if (end == std::string::npos) break;
        const std::string base64 = text.substr(start, end - start);
        DWORD length = 0;
        if (CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64, nullptr,
                                 &length, nullptr, nullptr)) {
            std::string der(length, '\0');
            if (CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64,
                                     reinterpret_cast<BYTE*>(der.data()), &length, nullptr, nullptr) &&
                CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING,
                                                 reinterpret_cast<const BYTE*>(der.data()), length,
                                                 CERT_STORE_ADD_USE_EXISTING, nullptr)) {
                ++added;
            }
        }
        at = end + kEnd.size();
    }
    if (added == 0) fail(Err::TlsFailure, "The CA file " + path + " holds no PEM certificate (for " + where + ")");
    return store;
}

// Whether the peer of a sent request is trusted: its chain ends at a root
// the system trusts or at one of the extra CAs, is valid in every other
// respect, and names the host. `why` says what failed.
bool peerTrusted(HINTERNET request, HCERTSTORE extraCas, const std::wstring& host, std::string& why) {
    PCCERT_CONTEXT leaf = nullptr;
    DWORD size = sizeof(leaf);
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &leaf, &size) || !leaf) {
        why = "no server certificate to check";
        return false;
    }
    const Owned<PCCERT_CONTEXT, freeCertificate> leafGuard(leaf);

    Store extra(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (!extra.get() || !CertAddStoreToCollection(extra.get(), extraCas, 0, 0)) {
        why = "no certificate store";
        return false;
    }
    if (leaf->hCertStore) CertAddStoreToCollection(extra.get(), leaf->hCertStore, 0, 0);

    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, leaf, nullptr, extra.get(), &para, 0, nullptr, &chain) || !chain) {
        why = "the certificate chain could not be built";
        return false;
    }
    const Owned<PCCERT_CHAIN_CONTEXT, freeChain> chainGuard(chain);

    DWORD status = chain->TrustStatus.dwErrorStatus;
    bool extraRoot = false;
    if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) {
        const CERT_SIMPLE_CHAIN* simple = chain->cChain ? chain->rgpChain[0] : nullptr;
        if (simple && simple->cElement) {
            PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
            PCCERT_CONTEXT found = CertFindCertificateInStore(extraCas, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                              root, nullptr);
            extraRoot = found && found->cbCertEncoded == root->cbCertEncoded &&
                        std::memcmp(found->pbCertEncoded, root->pbCertEncoded, root->cbCertEncoded) == 0;
            if (found) CertFreeCertificateContext(found);
        }
        if (!extraRoot) {
            why = "server certificate from an authority neither the system nor the CA file trusts";
            return false;
        }
        status &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    }
    if (status & CERT_TRUST_IS_PARTIAL_CHAIN) {
        why = "server certificate from an authority neither the system nor the CA file trusts";
        return false;
    }
    if (status != 0) {
        why = "server certificate chain not valid (trust status 0x" + [](DWORD v) {
            char buf[16];
            std::snprintf(buf, sizeof(buf), "%lx", static_cast<unsigned long>(v));
            return std::string(buf);
        }(status) + ")";
        return false;
    }

    std::wstring name = host;
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof(ssl);
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = extraRoot ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0;
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof(policy);
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS result{};
    result.cbSize = sizeof(result);
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &result) || result.dwError != 0) {
        why = "server certificate not valid for " + narrow(host.data(), host.size());
        return false;
    }
    return true;
}

class WinHttpTransport final : public Transport {
public:
    HttpResponse send(const HttpRequest& request, const TransportSettings& settings) override;

private:
    struct Session {
        std::string proxy;
        Handle session;
        std::map<std::pair<std::wstring, INTERNET_PORT>, Handle> connections;
    };

    HINTERNET connection(const Target& target, const std::string& proxy);
    void dropSession() {
        session_.connections.clear();
        session_.session.reset();
    }

    Session session_;
};

HINTERNET WinHttpTransport::connection(const Target& target, const std::string& proxy) {
    if (!session_.session || session_.proxy != proxy) {
        session_.connections.clear();
        session_.session.reset();
        const std::wstring wideProxy = widen(proxy);
        HINTERNET s = proxy.empty()
                          ? WinHttpOpen(L"TarvikWS", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                        WINHTTP_NO_PROXY_BYPASS, 0)
                          : WinHttpOpen(L"TarvikWS", WINHTTP_ACCESS_TYPE_NAMED_PROXY, wideProxy.c_str(),
                                        WINHTTP_NO_PROXY_BYPASS, 0);
        if (!s) {
            const DWORD code = GetLastError();
            fail(proxy.empty() ? Err::TransportFailure : Err::ProxyFailure,
                 "Could not open an HTTP session (" + winHttpMessage(code) + ")");
        }
        session_.session = Handle(s);
        session_.proxy = proxy;
    }
    auto key = std::make_pair(target.host, target.port);
    auto it = session_.connections.find(key);
    if (it == session_.connections.end()) {
        HINTERNET c = WinHttpConnect(session_.session.get(), target.host.c_str(), target.port, 0);
        if (!c) {
            const DWORD code = GetLastError();
            fail(classify(code, false), "Could not reach " + target.display + " (" + winHttpMessage(code) + ")");
        }
        it = session_.connections.emplace(std::move(key), Handle(c)).first;
    }
    return it->second.get();
}

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 0x7fffffff));
}

// Every wait of the request bounded by what is left of the whole time-out.
bool setTimeouts(HINTERNET request, int leftMs, int connectMs) {
    if (!WinHttpSetTimeouts(request, leftMs, std::min(connectMs, leftMs), leftMs, leftMs)) return false;
    // The wait for the reply's headers has an option of its own.
    DWORD wait = static_cast<DWORD>(leftMs);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait, sizeof(wait));
    return true;
}

std::wstring queryHeader(HINTERNET request, DWORD info) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return {};
    }
    value.resize(size / sizeof(wchar_t));
    return value;
}

bool isRedirect(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a Location header sends the request: on the same scheme only, never
// with user information of its own.
Target redirectTarget(const Target& from, const std::wstring& location) {
    const std::string text = narrow(location.data(), location.size());
    std::string absolute;
    const std::string scheme = from.secure ? "https:" : "http:";
    const size_t colon = text.find(':');
    const bool hasScheme = colon != std::string::npos && colon < text.find_first_of("/?#");
    if (text.rfind("//", 0) == 0) {
        absolute = scheme + text;
    } else if (hasScheme) {
        absolute = text;
    } else {
        std::string host = narrow(from.host.data(), from.host.size());
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        std::string origin = scheme + "//" + host + ":" + std::to_string(from.port);
        if (text.rfind("/", 0) == 0) {
            absolute = origin + text;
        } else {
            std::string path = narrow(from.pathAndQuery.data(), from.pathAndQuery.size());
            path = path.substr(0, path.find('?'));
            path = path.substr(0, path.rfind('/') + 1);
            absolute = origin + path + text;
        }
    }
    Target next = crack(absolute);
    if (next.secure != from.secure) {
        fail(Err::TransportFailure, "Redirected from " + from.display + " to another scheme: " + next.display);
    }
    next.user.clear();
    next.password.clear();
    return next;
}

bool offersBasic(HINTERNET request) {
    DWORD supported = 0, first = 0, target = 0;
    if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target)) return false;
    return (supported & WINHTTP_AUTH_SCHEME_BASIC) != 0;
}

// Reads what is left of a reply so that its connection can be kept.
void drain(HINTERNET request) {
    char buffer[4096];
    for (int i = 0; i < 256; ++i) {
        DWORD read = 0;
        if (!WinHttpReadData(request, buffer, sizeof(buffer), &read) || read == 0) return;
    }
}

HttpResponse WinHttpTransport::send(const HttpRequest& request, const TransportSettings& settings) {
    Target target = crack(request.url);
    const std::string proxy = proxyName(settings.proxy);
    const bool viaProxy = !proxy.empty();
    auto describe = [&](const Target& t) { return viaProxy ? t.display + " through the proxy " + proxy : t.display; };
    std::string where = describe(target);

    // The extra CAs are read afresh for every request, so that a changed
    // file takes effect.
    const bool extraCa = target.secure && !settings.caFile.empty();
    Store extraCas;
    if (extraCa) {
        // Basic credentials travel in the headers, which leave before the
        // peer can be checked here.
        if (!settings.authUser.empty() || !target.user.empty()) {
            fail(Err::TlsFailure,
                 "HTTP authentication together with an additional CA file is not supported on Windows: "
                 "import the CA into the Windows certificate store (request to " + target.display + ")");
        }
        extraCas = loadCaFile(settings.caFile, target.display);
    }
    if (request.method.empty() || hasControl(request.method) || request.method.find(' ') != std::string::npos) {
        fail(Err::TransportFailure, "Invalid HTTP method for " + target.display);
    }
    std::wstring headers;
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || hasControl(name) || hasControl(value) || name.find(':') != std::string::npos) {
            fail(Err::TransportFailure, "Invalid HTTP header for " + target.display);
        }
        headers += widen(name) + L": " + widen(value) + L"\r\n";
    }
    if (request.body.size() > static_cast<size_t>(std::numeric_limits<DWORD>::max())) {
        fail(Err::TransportFailure, "Request too large for " + target.display);
    }

    const int totalMs = settings.timeoutMs > 0 ? settings.timeoutMs : kDefaultTimeoutMs;
    const int connectMs = settings.connectTimeoutMs > 0 ? settings.connectTimeoutMs : kDefaultTimeoutMs;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(totalMs);

    std::wstring authUser = settings.authUser.empty() ? target.user : widen(settings.authUser);
    std::wstring authPassword = settings.authUser.empty() ? target.password : widen(settings.authPassword);
    const std::wstring proxyUser = widen(settings.proxyUser);
    const std::wstring proxyPassword = widen(settings.proxyPassword);
    const std::wstring method = widen(request.method);

    auto failCode = [&](DWORD code, const char* step) -> void {
        // Whatever WinHTTP calls it, a failure past the deadline is the time-out.
        const Err e = remainingMs(deadline) <= 0 ? Err::Timeout : classify(code, viaProxy);
        std::string text;
        switch (e) {
            case Err::ConnectionRefused: text = "Connection refused: "; break;
            case Err::HostNotFound: text = "Host not found: "; break;
            case Err::Timeout: text = "Timed out after " + std::to_string(totalMs) + " ms: "; break;
            case Err::ConnectionReset: text = "Connection reset (" + winHttpMessage(code) + "): "; break;
            case Err::TlsFailure: text = "Secure connection failed (" + winHttpMessage(code) + "): "; break;
            case Err::ProxyFailure: text = "Proxy failure (" + winHttpMessage(code) + "): "; break;
            default: text = std::string("HTTP request failed while ") + step + " (" + winHttpMessage(code) + "): ";
        }
        fail(e, text + where);
    };
    auto failTimeout = [&]() -> void {
        fail(Err::Timeout, "Timed out after " + std::to_string(totalMs) + " ms: " + where);
    };

    HINTERNET connect = connection(target, proxy);
    bool answeredServer = false, answeredProxy = false;
    int redirects = 0;
    for (int sends = 0; sends < kMaxSends + kMaxRedirects; ++sends) {
        const int left = remainingMs(deadline);
        if (left <= 0) failTimeout();
        Handle req(WinHttpOpenRequest(connect, method.c_str(), target.pathAndQuery.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      target.secure ? WINHTTP_FLAG_SECURE : 0));
        if (!req) failCode(GetLastError(), "opening the request");

        // Redirects are followed below, where a POST stays a POST; no cookies;
        // the logged-on user's Windows credentials go nowhere on their own.
        DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
        WinHttpSetOption(req.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
        DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
        WinHttpSetOption(req.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon, sizeof(autologon));
        if (extraCa) {
            // Only the root may be unknown to the system; peerTrusted() checks it.
            DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
            if (!WinHttpSetOption(req.get(), WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof(security))) {
                failCode(GetLastError(), "setting the security flags");
            }
        }
        if (!setTimeouts(req.get(), left, connectMs)) failCode(GetLastError(), "setting time-outs");
        if (!headers.empty() &&
            !WinHttpAddRequestHeaders(req.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
            failCode(GetLastError(), "adding headers");
        }
        // Basic credentials go with the first request; a challenge is answered
        // with them once more below.
        if (!authUser.empty() &&
            !WinHttpSetCredentials(req.get(), WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC,
                                   authUser.c_str(), authPassword.c_str(), nullptr)) {
            failCode(GetLastError(), "setting credentials");
        }
        if (viaProxy && !proxyUser.empty() &&
            !WinHttpSetCredentials(req.get(), WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                   proxyUser.c_str(), proxyPassword.c_str(), nullptr)) {
            failCode(GetLastError(), "setting proxy credentials");
        }

        const DWORD length = static_cast<DWORD>(request.body.size());
        if (extraCa) {
            // Headers first; the body only to a verified peer.
            if (!WinHttpSendRequest(req.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                    length, 0)) {
                const DWORD code = GetLastError();
                if (code == ERROR_WINHTTP_RESEND_REQUEST) continue;
                failCode(code, "sending the request");
            }
            std::string why;
            if (!peerTrusted(req.get(), extraCas.get(), target.host, why)) {
                req.reset();
                dropSession();  // no connection to that peer is kept
                fail(Err::TlsFailure, "Secure connection failed (" + why + "): " + where);
            }
            for (DWORD sent = 0; sent < length;) {
                DWORD written = 0;
                const DWORD chunk = std::min<DWORD>(length - sent, 1u << 16);
                if (!WinHttpWriteData(req.get(), request.body.data() + sent, chunk, &written) || written == 0) {
                    failCode(GetLastError(), "sending the request");
                }
                sent += written;
            }
            if (!WinHttpReceiveResponse(req.get(), nullptr)) {
                const DWORD code = GetLastError();
                if (code == ERROR_WINHTTP_RESEND_REQUEST) continue;
                failCode(code, "sending the request");
            }
        } else {
            void* body = length ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA;
            if (!WinHttpSendRequest(req.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, length, length, 0) ||
                !WinHttpReceiveResponse(req.get(), nullptr)) {
                const DWORD code = GetLastError();
                if (code == ERROR_WINHTTP_RESEND_REQUEST) continue;
                failCode(code, "sending the request");
            }
        }

        DWORD status = 0, size = sizeof(status);
        if (!WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
            failCode(GetLastError(), "reading the status");
        }
        if (status == HTTP_STATUS_DENIED && !authUser.empty() && !answeredServer && offersBasic(req.get())) {
            answeredServer = true;
            drain(req.get());
            continue;
        }
        if (status == HTTP_STATUS_PROXY_AUTH_REQ && viaProxy) {
            if (!proxyUser.empty() && !answeredProxy && offersBasic(req.get())) {
                answeredProxy = true;
                drain(req.get());
                continue;
            }
            fail(Err::ProxyFailure,
                 std::string(proxyUser.empty() ? "The proxy asks for credentials"
                                               : "The proxy did not accept the credentials") +
                     ": " + where);
        }

        if (isRedirect(status)) {
            const std::wstring location = queryHeader(req.get(), WINHTTP_QUERY_LOCATION);
            if (!location.empty()) {
                if (++redirects > kMaxRedirects) fail(Err::TransportFailure, "Too many redirects from " + where);
                Target next = redirectTarget(target, location);
                // Credentials stay with the host and port they were given for.
                if (next.host != target.host || next.port != target.port) {
                    authUser.clear();
                    authPassword.clear();
                }
                drain(req.get());
                target = std::move(next);
                where = describe(target);
                connect = connection(target, proxy);
                answeredServer = false;
                continue;
            }
        }

        HttpResponse response;
        response.status = static_cast<int>(status);
        const std::wstring type = queryHeader(req.get(), WINHTTP_QUERY_CONTENT_TYPE);
        response.contentType = narrow(type.data(), type.size());
        const std::wstring lengthText = queryHeader(req.get(), WINHTTP_QUERY_CONTENT_LENGTH);
        long long expected = -1;
        // A reply to HEAD, and a 1xx, 204 or 304, announce no body of their own.
        const bool bodiless = request.method == "HEAD" || status < 200 || status == 204 || status == 304;
        if (!lengthText.empty() && !bodiless) {
            try {
                expected = std::stoll(lengthText);
            } catch (...) {
                expected = -1;
            }
        }

        for (;;) {
            const int readLeft = remainingMs(deadline);
            if (readLeft <= 0) failTimeout();
            setTimeouts(req.get(), readLeft, connectMs);
            DWORD available = 0;
            if (!WinHttpQueryDataAvailable(req.get(), &available)) failCode(GetLastError(), "reading the reply");
            if (available == 0) break;
            const size_t at = response.body.size();
            response.body.resize(at + available);
            DWORD read = 0;
            if (!WinHttpReadData(req.get(), response.body.data() + at, available, &read)) {
                failCode(GetLastError(), "reading the reply");
            }
            response.body.resize(at + read);
            if (read == 0) break;
        }
        if (expected >= 0 && static_cast<long long>(response.body.size()) < expected) {
            fail(Err::ConnectionReset, "Connection closed before the whole reply arrived: " + where);
        }
        return response;
    }
    fail(Err::TransportFailure, "Too many resends or redirects for " + where);
}

}  // namespace

std::unique_ptr<Transport> makeDefaultTransport() { return std::make_unique<WinHttpTransport>(); }

}  // namespace tarvik::soap
