// The Windows transport: WinHTTP, synchronous. One session per proxy and CA
// file setting and one connection handle per host:port are kept for the life of the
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
#include <exception>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "soap/errors.hpp"
#include "soap/http_policy.hpp"
#include "soap/transport.hpp"
#include "soap/url_text.hpp"
#include "util/kept_room.hpp"
#include "util/unique_handle.hpp"

namespace tarvik::soap {
namespace {

// Resends WinHTTP asks for (ERROR_WINHTTP_RESEND_REQUEST) and one answer to a
// 401 or 407 challenge each; more than this is a server playing games.
constexpr int kMaxSends = 6;
// A body up to this size goes out with the headers in one send; a larger one
// in pieces of this size. A server may answer before it has read the whole
// body and then stop reading or close: the piece being written then fails at
// once (WinHTTP cannot read while it writes, and one send of the whole of a
// large body sits out the time-out under Wine when the peer resets), and the
// answer is read after it.
constexpr DWORD kBodyPiece = 1u << 16;
// How long an answer that came before the whole body went out is waited for
// once writing failed, when the time-out has run out meanwhile: it is in
// already, or it is not coming.
constexpr int kEarlyAnswerGraceMs = 250;
// Setting WinHTTP's time-outs costs about as much as reading a block of the
// reply (under Wine, two socket options, four round trips to the Wine
// server), so the body's reads keep the request's own and set them again
// only when this much time has passed since they were last set: a wait then
// ends at most this long after the time-out.
constexpr int kWaitSlackMs = 50;

using Clock = std::chrono::steady_clock;

std::wstring widen(std::string_view utf8) {
    const BStr u = fromUtf8(utf8);
    return std::wstring(u.begin(), u.end());
}

std::string narrow(const wchar_t* text, size_t length) {
    return toUtf8(BStrView(reinterpret_cast<const char16_t*>(text), length));
}

void closeInternet(HINTERNET h) { WinHttpCloseHandle(h); }
using Handle = UniqueHandle<HINTERNET, closeInternet>;

// A URL taken apart. `display` is what error descriptions show: the URL
// without user information.
struct Target {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring pathAndQuery;
    std::wstring user, password;  // from the URL's user information, if any
    std::string display;          // as descriptions show it
    std::string origin;           // scheme://host:port
};

Target crack(const std::string& url) {
    if (url.empty()) failTransport(TransportFault::BadRequest, Where{}, "no URL");
    if (hasAsciiControl(url)) failTransport(TransportFault::BadRequest, Where{shownUrl(url), {}}, "control characters in the URL");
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
        failTransport(TransportFault::BadRequest, Where{shownUrl(url), {}}, "not a valid http or https URL");
    }
    Target t;
    if (parts.nScheme == INTERNET_SCHEME_HTTPS) t.secure = true;
    else if (parts.nScheme != INTERNET_SCHEME_HTTP)
        failTransport(TransportFault::BadRequest, Where{shownUrl(url), {}}, "not an http or https URL");
    t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    if (t.host.empty()) failTransport(TransportFault::BadRequest, Where{shownUrl(url), {}}, "the URL names no host");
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
    t.display = shownUrl(url);
    t.origin = originOf(url);
    return t;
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

// What a WinHTTP or socket error code means, as a transport fault.
TransportFault classify(DWORD code, bool viaProxy) {
    switch (code) {
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case WSAECONNREFUSED: return viaProxy ? TransportFault::ProxyRefused : TransportFault::Refused;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return viaProxy ? TransportFault::ProxyNotFound : TransportFault::HostNotFound;
        case ERROR_WINHTTP_TIMEOUT:
        case WSAETIMEDOUT: return TransportFault::Timeout;
        // A connection closed before a reply, or inside one, is taken as reset.
        case ERROR_WINHTTP_CONNECTION_ERROR:
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        case WSAECONNRESET:
        case WSAECONNABORTED: return TransportFault::Reset;
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return TransportFault::Tls;
        default: return TransportFault::Other;
    }
}

void closeStore(HCERTSTORE h) { CertCloseStore(h, 0); }
void closeFile(HANDLE h) { CloseHandle(h); }
using File = UniqueHandle<HANDLE, closeFile>;  // never INVALID_HANDLE_VALUE
using Store = UniqueHandle<HCERTSTORE, closeStore>;
void freeCertificate(PCCERT_CONTEXT c) { CertFreeCertificateContext(c); }
void freeChain(PCCERT_CHAIN_CONTEXT c) { CertFreeCertificateChain(c); }

// The certificates of a PEM file, in a store of their own.
Store loadCaFile(const std::string& path, const Where& where) {
    const std::wstring wide = widen(path);
    const HANDLE opened = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        failTransport(TransportFault::CaFileUnreadable, where, path + " cannot be read");
    }
    File owned(opened);
    const HANDLE file = owned.get();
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
    owned.reset();
    if (!sized) failTransport(TransportFault::CaFileUnreadable, where, path + " is too large");

    Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store.get()) failTransport(TransportFault::CaFileUnreadable, where, path + " could not be loaded (no certificate store)");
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
    if (added == 0) failTransport(TransportFault::CaFileUnreadable, where, path + " holds no PEM certificate");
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
    const UniqueHandle<PCCERT_CONTEXT, freeCertificate> leafGuard(leaf);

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
    const UniqueHandle<PCCERT_CHAIN_CONTEXT, freeChain> chainGuard(chain);

    DWORD status = chain->TrustStatus.dwErrorStatus;
    bool extraRoot = false;
    if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) {
        const CERT_SIMPLE_CHAIN* simple = chain->cChain ? chain->rgpChain[0] : nullptr;
        if (simple && simple->cElement) {
            PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
            const UniqueHandle<PCCERT_CONTEXT, freeCertificate> found(
                CertFindCertificateInStore(extraCas, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr));
            extraRoot = found && found.get()->cbCertEncoded == root->cbCertEncoded &&
                        std::memcmp(found.get()->pbCertEncoded, root->pbCertEncoded, root->cbCertEncoded) == 0;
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

// Where a Location header sends the request, as an absolute URL.
std::string resolveLocation(const Target& from, const std::wstring& location) {
    const std::string text = narrow(location.data(), location.size());
    const std::string scheme = from.secure ? "https:" : "http:";
    const size_t colon = text.find(':');
    const bool hasScheme = colon != std::string::npos && colon < text.find_first_of("/?#");
    if (text.rfind("//", 0) == 0) return scheme + text;
    if (hasScheme) return text;
    std::string host = narrow(from.host.data(), from.host.size());
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const std::string origin = scheme + "//" + host + ":" + std::to_string(from.port);
    if (text.rfind("/", 0) == 0) return origin + text;
    std::string path = narrow(from.pathAndQuery.data(), from.pathAndQuery.size());
    path = path.substr(0, path.find('?'));
    path = path.substr(0, path.rfind('/') + 1);
    return origin + path + text;
}

bool offersBasic(HINTERNET request) {
    DWORD supported = 0, first = 0, target = 0;
    if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target)) return false;
    return (supported & WINHTTP_AUTH_SCHEME_BASIC) != 0;
}

// Reads what is left of a small reply so that its connection can be kept.
void drain(HINTERNET request) {
    char buffer[4096];
    for (int i = 0; i < 256; ++i) {
        DWORD read = 0;
        if (!WinHttpReadData(request, buffer, sizeof(buffer), &read) || read == 0) return;
    }
}

// Room for a body of the announced length at once (never past the reply
// limit), so that a large one is not copied as it grows. Only what arrives
// is written. A compressed body announces its compressed length, which is
// room to start with; without room the body grows as it comes.
void reserveBody(std::string& body, int64_t announced, int64_t limit) {
    if (announced <= 0) return;
    try {
        const int64_t room = std::min({announced, limit, int64_t{std::numeric_limits<std::ptrdiff_t>::max()}});
        body.reserve(static_cast<size_t>(room));
    } catch (const std::exception&) {
    }
}

// One request as the steps of send() see it: what goes out, to where, with
// which credentials, until when.
struct Exchange {
    const HttpRequest& request;
    const TransportSettings& settings;
    Target target;
    std::string proxy;
    Where where;
    std::wstring method, headers;
    // The service's credentials (the settings' or the URL's own); a hop
    // carries them where path says so.
    std::wstring authUser, authPassword, proxyUser, proxyPassword;
    // The request's redirects followed so far, and its current hop.
    RedirectPath path;
    Store extraCas;  // with a CA file, for HTTPS
    int totalMs = TransportSettings::kDefaultTimeoutMs, connectMs = TransportSettings::kDefaultTimeoutMs;
    Clock::time_point deadline;
    int64_t limit = TransportSettings::kDefaultMaxReplyBytes;
    bool answeredServer = false, answeredProxy = false;
    // The server answered before it had the whole body.
    bool answeredEarly = false;
    int64_t bodySent = 0;  // bytes of the body that went out
    DWORD received = 0;  // bytes of the current reply WinHTTP read, as it reports them
    // When the current request's time-outs were last set (each setting
    // costs socket options under Wine, so the reads reuse a recent one).
    Clock::time_point waitsSet;

    Exchange(const HttpRequest& r, const TransportSettings& s) : request(r), settings(s), path(r) {}

    // Whether this hop sends the service's credentials.
    bool credentials() const { return path.credentials() && !authUser.empty(); }

    // A WinHTTP failure as the transport reports it; past the deadline,
    // whatever WinHTTP calls it, it is the time-out.
    [[noreturn]] void failCode(DWORD code) const {
        if (remainingMs(deadline) <= 0) failTimeout();
        TransportFault f = classify(code, !proxy.empty());
        if (f == TransportFault::Timeout) failTimeout();
        // WinHTTP names a reply that is not HTTP and a connection closed
        // without one alike; what it read tells them apart.
        if (code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE && received > 0) f = TransportFault::NotHttp;
        failTransport(f, where, winHttpMessage(code));
    }
    [[noreturn]] void failTimeout() const { failTransport(TransportFault::Timeout, where, std::to_string(totalMs)); }
    void moveTo(Target next) {
        target = std::move(next);
        where.url = target.display;
    }
};

// Counts what WinHTTP reads of a reply (its context is the Exchange).
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD length) {
    if (status == WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED && context && information && length >= sizeof(DWORD))
        reinterpret_cast<Exchange*>(context)->received += *static_cast<const DWORD*>(information);
}

// What a step of the exchange leads to.
enum class Next { Reply, Again };

class WinHttpTransport final : public Transport {
public:
    HttpResponse send(const HttpRequest& request, const TransportSettings& settings) override;
    // The room of a reply body its reader is done with, for the next reply
    // (within KeptRoom's bound).
    void recycle(std::string&& body) override { replyRoom_.keep(std::move(body)); }

private:
    struct Session {
        std::string proxy;
        // The CA file its HTTPS connections were verified against: a
        // connection checked against CAs since withdrawn is not used again.
        std::string caFile;
        Handle session;
        std::map<std::pair<std::wstring, INTERNET_PORT>, Handle> connections;
    };

    void prepare(Exchange& x);
    Handle open(Exchange& x, int leftMs);
    Next transmit(Exchange& x, Handle& req);
    bool answeredEarly(Exchange& x, HINTERNET req);
    Next answerChallenge(Exchange& x, HINTERNET req, DWORD status);
    Next followRedirect(Exchange& x, HINTERNET req, DWORD status);
    HttpResponse receive(Exchange& x, Handle& req, DWORD status, bool decompressing);

    HINTERNET connection(const Target& target, const std::string& proxy, const std::string& caFile);
    void dropSession() {
        session_.connections.clear();
        session_.session.reset();
    }

    Session session_;
    KeptRoom replyRoom_;  // the room of the last large reply body, for the next one
};

HINTERNET WinHttpTransport::connection(const Target& target, const std::string& proxy, const std::string& caFile) {
    if (!session_.session || session_.proxy != proxy || session_.caFile != caFile) {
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
            failTransport(proxy.empty() ? TransportFault::Other : TransportFault::ProxyRefused,
                          Where{target.display, proxy}, "no HTTP session: " + winHttpMessage(code));
        }
        session_.session = Handle(s);
        session_.proxy = proxy;
        session_.caFile = caFile;
    }
    auto key = std::make_pair(target.host, target.port);
    auto it = session_.connections.find(key);
    if (it == session_.connections.end()) {
        HINTERNET c = WinHttpConnect(session_.session.get(), target.host.c_str(), target.port, 0);
        if (!c) {
            const DWORD code = GetLastError();
            failTransport(classify(code, false), Where{target.display, proxy}, winHttpMessage(code));
        }
        it = session_.connections.emplace(std::move(key), Handle(c)).first;
    }
    return it->second.get();
}

// Checks what is to be sent and works out the exchange's settings.
void WinHttpTransport::prepare(Exchange& x) {
    const HttpRequest& request = x.request;
    const TransportSettings& settings = x.settings;
    checkRequest(request);
    x.target = crack(request.url);
    x.proxy = proxyAddress(settings.proxy, x.target.display);
    x.where = Where{x.target.display, x.proxy};

    // The extra CAs are read afresh for every request, so that a changed
    // file takes effect.
    if (x.target.secure && !settings.caFile.empty()) {
        // Basic credentials travel in the headers, which leave before the
        // peer can be checked here.
        if (!settings.authUser.empty() || !x.target.user.empty()) {
            failTransport(TransportFault::Tls, x.where,
                          "HTTP authentication together with an additional CA file is not supported on Windows: "
                          "import the CA into the Windows certificate store");
        }
        x.extraCas = loadCaFile(settings.caFile, x.where);
    }
    bool connection = false;
    for (const auto& [name, value] : request.headers) {
        x.headers += widen(name) + L": " + widen(value) + L"\r\n";
        connection |= equalsNoCase(name, "Connection");
    }
    // Without keep-alive the server is told that the connection closes after
    // the reply (and open() has WinHTTP close it).
    if (!settings.keepAlive && !connection) x.headers += L"Connection: close\r\n";
    if (request.body.size() > static_cast<size_t>(std::numeric_limits<DWORD>::max()))
        failTransport(TransportFault::BadRequest, x.where, "the request is too large");

    x.totalMs = requestTimeoutMs(settings);
    x.connectMs = connectTimeoutMs(settings);
    x.deadline = Clock::now() + std::chrono::milliseconds(x.totalMs);
    x.limit = replyLimit(settings);
    x.authUser = settings.authUser.empty() ? x.target.user : widen(settings.authUser);
    x.authPassword = settings.authUser.empty() ? x.target.password : widen(settings.authPassword);
    x.proxyUser = widen(settings.proxyUser);
    x.proxyPassword = widen(settings.proxyPassword);
    x.method = widen(request.method);
}

// Opens the request on the target's connection, with every option set.
Handle WinHttpTransport::open(Exchange& x, int leftMs) {
    HINTERNET connect = connection(x.target, x.proxy, x.settings.caFile);
    Handle req(WinHttpOpenRequest(connect, x.method.c_str(), x.target.pathAndQuery.c_str(), nullptr,
                                  WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                  x.target.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!req) x.failCode(GetLastError());

    // Redirects are followed by send(), under the request's rule; no
    // cookies; the logged-on user's Windows credentials go nowhere on their own.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    if (!x.settings.keepAlive) features |= WINHTTP_DISABLE_KEEP_ALIVE;
    WinHttpSetOption(req.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
    DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    WinHttpSetOption(req.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon, sizeof(autologon));
    if (x.extraCas) {
        // Only the root may be unknown to the system; peerTrusted() checks it.
        DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        if (!WinHttpSetOption(req.get(), WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof(security)))
            x.failCode(GetLastError());
    }
    if (!setTimeouts(req.get(), leftMs, x.connectMs)) x.failCode(GetLastError());
    x.waitsSet = Clock::now();
    x.received = 0;
    x.bodySent = 0;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&x);
    if (WinHttpSetOption(req.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)))
        WinHttpSetStatusCallback(req.get(), onStatus, WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE, 0);
    if (!x.headers.empty() &&
        !WinHttpAddRequestHeaders(req.get(), x.headers.c_str(), static_cast<DWORD>(x.headers.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        x.failCode(GetLastError());
    }
    // Basic credentials go with the first request; a challenge is answered
    // with them once more.
    if (x.credentials() && !WinHttpSetCredentials(req.get(), WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC,
                                                  x.authUser.c_str(), x.authPassword.c_str(), nullptr)) {
        x.failCode(GetLastError());
    }
    if (!x.proxy.empty() && !x.proxyUser.empty() &&
        !WinHttpSetCredentials(req.get(), WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, x.proxyUser.c_str(),
                               x.proxyPassword.c_str(), nullptr)) {
        x.failCode(GetLastError());
    }
    return req;
}

// Sends the request and waits for the reply's headers. Again: WinHTTP asks
// for the request to be sent anew (before any of it reached the server).
Next WinHttpTransport::transmit(Exchange& x, Handle& request) {
    HINTERNET req = request.get();
    const std::string& body = x.request.body;
    const DWORD length = static_cast<DWORD>(body.size());
    auto failed = [&]() -> Next {
        const DWORD code = GetLastError();
        if (code == ERROR_WINHTTP_RESEND_REQUEST) return Next::Again;
        x.failCode(code);
    };
    const auto& progress = x.request.progress;
    if (!x.extraCas && !progress && length <= kBodyPiece) {
        void* data = length ? const_cast<char*>(body.data()) : WINHTTP_NO_REQUEST_DATA;
        if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, length, length, 0)) return failed();
        x.bodySent = length;
        if (!WinHttpReceiveResponse(req, nullptr)) return failed();
        return Next::Reply;
    }
    // Headers first; the body only to a verified peer, in pieces whose
    // progress can be followed.
    if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, length, 0))
        return failed();
    std::string why;
    if (x.extraCas && !peerTrusted(req, x.extraCas.get(), x.target.host, why)) {
        request.reset();
        dropSession();  // no connection to that peer is kept
        failTransport(TransportFault::Tls, x.where, why);
    }
    for (DWORD sent = 0; sent < length;) {
        // Each write waits no longer than what is left of the time-out.
        const int left = remainingMs(x.deadline);
        if (left <= 0) x.failTimeout();
        setTimeouts(req, left, x.connectMs);
        x.waitsSet = Clock::now();
        DWORD written = 0;
        const DWORD chunk = std::min<DWORD>(length - sent, kBodyPiece);
        if (!WinHttpWriteData(req, body.data() + sent, chunk, &written) || written == 0) {
            const DWORD code = GetLastError();
            if (answeredEarly(x, req)) return Next::Reply;
            x.failCode(code);
        }
        sent += written;
        x.bodySent = sent;
        if (progress) progress(TransferProgress{sent, length, 0, 0});
    }
    if (!WinHttpReceiveResponse(req, nullptr)) return failed();
    return Next::Reply;
}

// After a write of the body failed: whether the server had answered before
// it took the whole body (and then stopped reading, or closed). That answer is
// the reply, as it stands.
bool WinHttpTransport::answeredEarly(Exchange& x, HINTERNET req) {
    const int left = remainingMs(x.deadline);
    setTimeouts(req, std::max(left, kEarlyAnswerGraceMs), x.connectMs);
    x.waitsSet = Clock::now();
    if (!WinHttpReceiveResponse(req, nullptr)) return false;
    DWORD status = 0, size = sizeof(status);
    if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX) ||
        status < 200) {
        return false;
    }
    // The answer is in: reading it is not cut short by a time-out that ran
    // out while the body was still being written.
    if (left < kEarlyAnswerGraceMs) x.deadline = Clock::now() + std::chrono::milliseconds(kEarlyAnswerGraceMs);
    x.answeredEarly = true;
    return true;
}

// A 401 or 407: answered once with the basic credentials, when there are any
// and the peer takes them.
Next WinHttpTransport::answerChallenge(Exchange& x, HINTERNET req, DWORD status) {
    if (status == HTTP_STATUS_DENIED && x.credentials() && !x.answeredServer && offersBasic(req)) {
        x.answeredServer = true;
        drain(req);
        return Next::Again;
    }
    if (status == HTTP_STATUS_PROXY_AUTH_REQ && !x.proxy.empty()) {
        if (!x.proxyUser.empty() && !x.answeredProxy && offersBasic(req)) {
            x.answeredProxy = true;
            drain(req);
            return Next::Again;
        }
        failTransport(TransportFault::ProxyCredentials, x.where);
    }
    return Next::Reply;
}

// A redirect, followed under the request's rule or refused; a 3xx without
// a Location is a reply like any other.
Next WinHttpTransport::followRedirect(Exchange& x, HINTERNET req, DWORD status) {
    if (!isRedirect(static_cast<int>(status))) return Next::Reply;
    const std::wstring location = queryHeader(req, WINHTTP_QUERY_LOCATION);
    if (location.empty()) return Next::Reply;
    if (!x.path.follow(static_cast<int>(status), resolveLocation(x.target, location), x.where)) return Next::Reply;
    Target target = crack(x.path.url());
    drain(req);
    x.moveTo(std::move(target));
    x.answeredServer = false;
    return Next::Again;
}

// Reads the reply's body, within the time-out and the reply limit: each
// block WinHTTP has in hand goes straight into the body, whose room is
// reserved from the Content-Length. Only what is in hand is asked for: a
// synchronous read waits until its whole buffer is filled, so a larger one
// would let a reply that drips outlast the time-out.
HttpResponse WinHttpTransport::receive(Exchange& x, Handle& request, DWORD status, bool decompressing) {
    HINTERNET req = request.get();
    HttpResponse response;
    response.status = static_cast<int>(status);
    const std::wstring type = queryHeader(req, WINHTTP_QUERY_CONTENT_TYPE);
    response.contentType = narrow(type.data(), type.size());
    const std::wstring encodingText = queryHeader(req, WINHTTP_QUERY_CONTENT_ENCODING);
    const std::string encoding = lowerAscii(narrow(encodingText.data(), encodingText.size()));
    const bool encoded = !encoding.empty() && encoding != "identity";
    // An encoding that was not asked for, or that WinHTTP does not inflate,
    // would hand the caller compressed bytes.
    if (encoded && !(decompressing && (encoding == "gzip" || encoding == "deflate")))
        failTransport(TransportFault::BadEncoding, x.where, "Content-Encoding: " + encoding);

    const std::wstring lengthText = queryHeader(req, WINHTTP_QUERY_CONTENT_LENGTH);
    // A reply to HEAD, and a 1xx, 204 or 304, announce no body of their own.
    const bool bodiless = x.request.method == "HEAD" || status < 200 || status == 204 || status == 304;
    const int64_t announced =
        lengthText.empty() || bodiless ? -1 : contentLength(narrow(lengthText.data(), lengthText.size())).value_or(-1);
    // The length of an encoded body is not that of the inflated one.
    const int64_t expected = encoded ? -1 : announced;
    // Into the room of the last large reply where it fits this one and is
    // not far larger (a body of unknown length takes it as it is).
    response.body = replyRoom_.take(announced > 0 ? static_cast<size_t>(std::min(announced, x.limit)) : 0);
    reserveBody(response.body, announced, x.limit);
    // The time-outs set for the request hold for its first reads while they
    // are recent (a small reply is read within a millisecond of being asked
    // for); after that, each block's wait is set again from what is left.
    for (;;) {
        const int readLeft = remainingMs(x.deadline);
        if (readLeft <= 0) x.failTimeout();
        const Clock::time_point now = Clock::now();
        if (now - x.waitsSet > std::chrono::milliseconds(kWaitSlackMs)) {
            setTimeouts(req, readLeft, x.connectMs);
            x.waitsSet = now;
        }
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(req, &available)) x.failCode(GetLastError());
        if (available == 0) break;
        const size_t at = response.body.size();
        if (static_cast<int64_t>(at) + static_cast<int64_t>(available) > x.limit) {
            response.body.clear();
            response.body.shrink_to_fit();
            request.reset();
            dropSession();  // the rest of that reply is not read
            failTransport(TransportFault::ReplyTooLarge, x.where, std::to_string(x.limit));
        }
        response.body.resize(at + available);
        DWORD read = 0;
        if (!WinHttpReadData(req, response.body.data() + at, available, &read)) x.failCode(GetLastError());
        response.body.resize(at + read);
        if (read == 0) break;
        if (x.request.progress) {
            x.request.progress(TransferProgress{x.bodySent, static_cast<int64_t>(x.request.body.size()),
                                                static_cast<int64_t>(response.body.size()),
                                                expected >= 0 ? expected : 0});
        }
    }
    if (expected >= 0 && static_cast<int64_t>(response.body.size()) < expected)
        failTransport(TransportFault::Reset, x.where);
    // A small body that came without its length does not hold on to a
    // large kept room.
    if (KeptRoom::tooLarge(response.body.capacity(), std::max<size_t>(response.body.size(), 1)))
        response.body.shrink_to_fit();
    return response;
}

HttpResponse WinHttpTransport::send(const HttpRequest& request, const TransportSettings& settings) {
    Exchange x(request, settings);
    prepare(x);
    for (int sends = 0; sends < kMaxSends + kMaxRedirects; ++sends) {
        const int left = remainingMs(x.deadline);
        if (left <= 0) x.failTimeout();
        Handle req = open(x, left);
        // gzip and deflate are offered only where WinHTTP inflates them.
        DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_GZIP | WINHTTP_DECOMPRESSION_FLAG_DEFLATE;
        const bool decompressing =
            WinHttpSetOption(req.get(), WINHTTP_OPTION_DECOMPRESSION, &decompression, sizeof(decompression)) != FALSE;
        if (transmit(x, req) == Next::Again) continue;

        DWORD status = 0, size = sizeof(status);
        if (!WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
            x.failCode(GetLastError());
        }
        // A length that is no length (negative, past 63 bits) makes the reply
        // malformed, whatever its status; nothing of its body is read.
        const std::wstring length = queryHeader(req.get(), WINHTTP_QUERY_CONTENT_LENGTH);
        if (!length.empty() && !contentLength(narrow(length.data(), length.size()))) {
            req.reset();
            dropSession();
            failTransport(TransportFault::BadLength, x.where);
        }
        if (x.answeredEarly) {
            // The answer to a request whose body did not all go out is the
            // reply as it stands (no challenge answered, no redirect
            // followed: either would send the whole body again), and the
            // connection, left in the middle of a request, is not kept.
            struct Drop {
                WinHttpTransport& transport;
                Handle& request;
                ~Drop() {
                    request.reset();
                    transport.dropSession();
                }
            } drop{*this, req};
            return receive(x, req, status, decompressing);
        }
        if (answerChallenge(x, req.get(), status) == Next::Again) continue;
        if (followRedirect(x, req.get(), status) == Next::Again) continue;
        return receive(x, req, status, decompressing);
    }
    failTransport(TransportFault::Other, x.where, "sent again too many times");
}

}  // namespace

std::unique_ptr<Transport> makeDefaultTransport() { return std::make_unique<WinHttpTransport>(); }

}  // namespace tarvik::soap
