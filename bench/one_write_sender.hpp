// The benchmarks' test-only sender for Windows: a soap::Transport over
// Winsock that writes each request, head and body, with one send on a
// TCP_NODELAY socket, and reads the reply in large blocks, the body straight
// into a string reserved from its Content-Length. It exists to show what the
// engine costs in a Windows process under Wine when the transport does not
// write a request in two parts (as WinHTTP does there): it is not a product
// transport. Plain http only, no proxy, no authentication, no redirects
// followed (a 3xx is handed back as it came), no compressed replies.
// Keep-alive on one connection per host and port; a reply with a
// Content-Length or a chunked one, as the bench's minimal server and the
// simulator send them. The whole request is bounded by the settings'
// time-out: every wait on the socket is a select() for what is left of it.
// A reply body given back through recycle() lends its room to the next one,
// as the product transports do (util/kept_room.hpp).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "soap/errors.hpp"
#include "soap/http_policy.hpp"
#include "soap/transport.hpp"
#include "soap/url_text.hpp"
#include "util/kept_room.hpp"

namespace tarvik::bench {

class OneWriteSender : public soap::Transport {
public:
    OneWriteSender() {
        WSADATA data;
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~OneWriteSender() override {
        disconnect();
        if (started_) WSACleanup();
    }
    OneWriteSender(const OneWriteSender&) = delete;
    OneWriteSender& operator=(const OneWriteSender&) = delete;

    void recycle(std::string&& body) override { replyRoom_.keep(std::move(body)); }

    soap::HttpResponse send(const soap::HttpRequest& request, const soap::TransportSettings& settings) override {
        soap::checkRequest(request);
        Exchange x;
        x.where = soap::Where{soap::shownUrl(request.url), {}};
        x.deadline = Clock::now() + std::chrono::milliseconds(soap::requestTimeoutMs(settings));
        x.limit = soap::replyLimit(settings);
        if (!started_) soap::failTransport(soap::TransportFault::Other, x.where, "Winsock did not start");
        const Url url = crack(request.url, x.where);

        std::string wire;
        wire.reserve(256 + request.body.size());
        wire += request.method;
        wire += ' ';
        wire += url.path;
        wire += " HTTP/1.1\r\nHost: ";
        wire += url.host;
        wire += ':';
        wire += url.port;
        wire += "\r\n";
        const bool hasBody = !request.body.empty() || request.method == "POST" || request.method == "PUT";
        if (hasBody) wire += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
        for (const auto& [name, value] : request.headers) {
            wire += name;
            wire += ": ";
            wire += value;
            wire += "\r\n";
        }
        if (!settings.keepAlive) wire += "Connection: close\r\n";
        wire += "\r\n";
        wire += request.body;

        const std::string origin = url.host + ":" + url.port;
        if (socket_ != INVALID_SOCKET && origin != origin_) disconnect();
        // A request that fails (a time-out, a reply past the limit) leaves
        // its connection in the middle of a reply: it is not used again.
        try {
            return exchange(request, settings, url, origin, wire, x);
        } catch (...) {
            disconnect();
            throw;
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    // Reads from the socket come in blocks of this size (or straight into
    // the body, as much of it as is left).
    static constexpr size_t kBlock = 1u << 18;

    struct Exchange {
        soap::Where where;
        Clock::time_point deadline;
        int64_t limit = 0;
    };
    struct Url {
        std::string host, port, path;
    };
    enum class Got { Reply, Nothing, Broken };

    soap::HttpResponse exchange(const soap::HttpRequest& request, const soap::TransportSettings& settings,
                                const Url& url, const std::string& origin, const std::string& wire,
                                const Exchange& x) {
        // A kept-alive connection the server has closed meanwhile fails on
        // the first write or gives no byte of a reply: the request then goes
        // once more on a new connection (nothing of it was taken).
        for (int attempt = 0;; ++attempt) {
            const bool reused = socket_ != INVALID_SOCKET;
            if (!reused) connectTo(url, origin, x);
            buffered_.clear();
            if (!sendAll(wire, x)) {
                disconnect();
                if (reused && attempt == 0) continue;
                soap::failTransport(soap::TransportFault::Reset, x.where);
            }
            soap::HttpResponse response;
            bool closeAfter = !settings.keepAlive;
            const Got got = readReply(request, x, response, closeAfter);
            if (got == Got::Nothing && reused && attempt == 0) {
                disconnect();
                continue;
            }
            if (got != Got::Reply) {
                disconnect();
                soap::failTransport(soap::TransportFault::Reset, x.where);
            }
            if (closeAfter) disconnect();
            return response;
        }
    }

    static Url crack(const std::string& text, const soap::Where& where) {
        constexpr std::string_view scheme = "http://";
        if (text.size() < scheme.size() || !std::equal(scheme.begin(), scheme.end(), text.begin(), [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
            })) {
            soap::failTransport(soap::TransportFault::BadRequest, where, "the bench's sender speaks plain http only");
        }
        const size_t start = scheme.size();
        size_t end = text.find_first_of("/?#", start);
        if (end == std::string::npos) end = text.size();
        const std::string authority = text.substr(start, end - start);
        if (authority.empty() || authority.find('@') != std::string::npos || authority[0] == '[')
            soap::failTransport(soap::TransportFault::BadRequest, where, "no host the bench's sender can use");
        Url u;
        const size_t colon = authority.rfind(':');
        u.host = authority.substr(0, colon);
        u.port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
        if (u.host.empty() || u.port.empty() || u.port.find_first_not_of("0123456789") != std::string::npos)
            soap::failTransport(soap::TransportFault::BadRequest, where, "no host the bench's sender can use");
        u.path = text.substr(end);
        const size_t hash = u.path.find('#');
        if (hash != std::string::npos) u.path.resize(hash);
        if (u.path.empty() || u.path[0] != '/') u.path = "/" + u.path;
        return u;
    }

    // Milliseconds left of the request's time-out (none left: it fails).
    static int leftMs(const Exchange& x) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(x.deadline - Clock::now()).count();
        if (left <= 0) soap::failTransport(soap::TransportFault::Timeout, x.where);
        return static_cast<int>(std::min<long long>(left, 1 << 30));
    }

    // Waits until the socket can be read (or written) within the time-out.
    void wait(bool writing, const Exchange& x) const {
        const int ms = leftMs(x);
        fd_set set;
        FD_ZERO(&set);
        FD_SET(socket_, &set);
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        const int n = writing ? ::select(0, nullptr, &set, nullptr, &tv) : ::select(0, &set, nullptr, nullptr, &tv);
        if (n == 0) soap::failTransport(soap::TransportFault::Timeout, x.where);
    }

    void connectTo(const Url& url, const std::string& origin, const Exchange& x) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* found = nullptr;
        if (::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found) != 0 || !found)
            soap::failTransport(soap::TransportFault::HostNotFound, x.where);
        const SOCKET s = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
        if (s == INVALID_SOCKET) {
            ::freeaddrinfo(found);
            soap::failTransport(soap::TransportFault::Other, x.where, "no socket");
        }
        // Non-blocking, so that no call outlasts the time-out: each wait is
        // a select() for what is left of it.
        u_long nonBlocking = 1;
        ::ioctlsocket(s, FIONBIO, &nonBlocking);
        BOOL one = TRUE;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        socket_ = s;
        origin_ = origin;
        const int rc = ::connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen));
        ::freeaddrinfo(found);
        if (rc != 0) {
            if (WSAGetLastError() != WSAEWOULDBLOCK) {
                disconnect();
                soap::failTransport(soap::TransportFault::Refused, x.where);
            }
            try {
                wait(true, x);
            } catch (...) {
                disconnect();
                throw;
            }
            int error = 0, size = sizeof error;
            ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
            if (error != 0) {
                disconnect();
                soap::failTransport(soap::TransportFault::Refused, x.where);
            }
        }
    }

    void disconnect() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
        socket_ = INVALID_SOCKET;
        buffered_.clear();
    }

    // The whole request, in one send when the socket takes it (it does, up
    // to its send buffer); false when the connection is gone.
    bool sendAll(const std::string& wire, const Exchange& x) {
        size_t sent = 0;
        while (sent < wire.size()) {
            const int n = ::send(socket_, wire.data() + sent,
                                 static_cast<int>(std::min<size_t>(wire.size() - sent, 1u << 30)), 0);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
                wait(true, x);
                continue;
            }
            return false;
        }
        return true;
    }

    // Up to size bytes into to, once some are there; 0 at the end of the
    // connection, -1 when it broke.
    int receiveSome(char* to, size_t size, const Exchange& x) {
        for (;;) {
            const int n = ::recv(socket_, to, static_cast<int>(std::min<size_t>(size, 1u << 30)), 0);
            if (n >= 0) return n;
            if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
            wait(false, x);
        }
    }

    // More of the connection's bytes at the end of buffered_; false at its end.
    bool fill(const Exchange& x) {
        const size_t at = buffered_.size();
        buffered_.resize(at + kBlock);
        const int n = receiveSome(buffered_.data() + at, kBlock, x);
        buffered_.resize(at + static_cast<size_t>(std::max(n, 0)));
        return n > 0;
    }

    static bool startsNoCase(std::string_view text, std::string_view prefix) {
        if (text.size() < prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            if (c != prefix[i]) return false;
        }
        return true;
    }
    static std::string trimmed(std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return std::string(v);
    }

    void checkLimit(size_t size, const Exchange& x) {
        if (static_cast<int64_t>(size) > x.limit) {
            disconnect();
            soap::failTransport(soap::TransportFault::ReplyTooLarge, x.where, std::to_string(x.limit));
        }
    }

    // Reads one reply: its head, then its body by its Content-Length, its
    // chunks, or to the end of the connection.
    Got readReply(const soap::HttpRequest& request, const Exchange& x, soap::HttpResponse& response,
                  bool& closeAfter) {
        size_t headEnd;
        while ((headEnd = buffered_.find("\r\n\r\n")) == std::string::npos) {
            if (buffered_.size() > (1u << 20)) soap::failTransport(soap::TransportFault::NotHttp, x.where);
            if (!fill(x)) return buffered_.empty() ? Got::Nothing : Got::Broken;
        }
        const std::string_view head(buffered_.data(), headEnd + 2);
        if (!startsNoCase(head, "http/1.")) {
            disconnect();
            soap::failTransport(soap::TransportFault::NotHttp, x.where);
        }
        const size_t sp = head.find(' ');
        response.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(head.substr(sp + 1, 3)).c_str());
        if (response.status < 100) {
            disconnect();
            soap::failTransport(soap::TransportFault::NotHttp, x.where);
        }
        if (head.substr(0, 8) == "HTTP/1.0") closeAfter = true;
        int64_t length = -1;
        bool chunked = false;
        for (size_t p = head.find("\r\n"); p + 2 < head.size(); p = head.find("\r\n", p + 2)) {
            const size_t e = head.find("\r\n", p + 2);
            const std::string_view line = head.substr(p + 2, e - p - 2);
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string_view name = line.substr(0, colon);
            const std::string value = trimmed(line.substr(colon + 1));
            auto is = [&name](std::string_view n) { return name.size() == n.size() && startsNoCase(name, n); };
            if (is("content-length")) {
                const auto v = soap::contentLength(value);
                if (!v) {
                    disconnect();
                    soap::failTransport(soap::TransportFault::BadLength, x.where);
                }
                length = *v;
            } else if (is("transfer-encoding")) {
                chunked = startsNoCase(value, "chunked");
            } else if (is("connection")) {
                if (startsNoCase(value, "close")) closeAfter = true;
            } else if (is("content-type")) {
                response.contentType = value;
            } else if (is("content-encoding")) {
                if (!value.empty() && !startsNoCase(value, "identity")) {
                    disconnect();
                    soap::failTransport(soap::TransportFault::BadEncoding, x.where, "Content-Encoding: " + value);
                }
            }
        }
        buffered_.erase(0, headEnd + 4);
        const int s = response.status;
        if (request.method == "HEAD" || s < 200 || s == 204 || s == 304) return Got::Reply;

        std::string& body = response.body;
        // The last large reply's room, where this body fits it and does not
        // need far less (one of unknown length takes it as it is).
        body = replyRoom_.take(length > 0 ? static_cast<size_t>(std::min<int64_t>(length, x.limit)) : 0);
        if (chunked) {
            for (;;) {
                size_t eol;
                while ((eol = buffered_.find("\r\n")) == std::string::npos)
                    if (!fill(x)) return Got::Broken;
                const unsigned long long size = std::strtoull(buffered_.c_str(), nullptr, 16);
                buffered_.erase(0, eol + 2);
                if (size == 0) {
                    // The trailer, up to its empty line.
                    for (;;) {
                        while ((eol = buffered_.find("\r\n")) == std::string::npos)
                            if (!fill(x)) return Got::Broken;
                        buffered_.erase(0, eol + 2);
                        if (eol == 0) return fitted(body);
                    }
                }
                checkLimit(body.size() + size, x);
                if (!readInto(body, static_cast<size_t>(size), x)) return Got::Broken;
                while (buffered_.size() < 2)
                    if (!fill(x)) return Got::Broken;
                buffered_.erase(0, 2);
            }
        }
        if (length >= 0) {
            checkLimit(static_cast<size_t>(length), x);
            return readInto(body, static_cast<size_t>(length), x) ? Got::Reply : Got::Broken;
        }
        // No length: the body ends with the connection.
        closeAfter = true;
        for (;;) {
            checkLimit(body.size() + buffered_.size(), x);
            body += buffered_;
            buffered_.clear();
            if (!fill(x)) return fitted(body);
        }
    }

    // A small body that came without its length does not hold on to a large
    // kept room.
    static Got fitted(std::string& body) {
        if (KeptRoom::tooLarge(body.capacity(), std::max<size_t>(body.size(), 1))) body.shrink_to_fit();
        return Got::Reply;
    }

    // count more bytes of the body at its end: what is buffered, then
    // straight from the socket into the body's own room.
    bool readInto(std::string& body, size_t count, const Exchange& x) {
        const size_t at = body.size();
        body.resize(at + count);
        const size_t first = std::min(count, buffered_.size());
        std::memcpy(body.data() + at, buffered_.data(), first);
        buffered_.erase(0, first);
        for (size_t got = first; got < count;) {
            const int n = receiveSome(body.data() + at + got, count - got, x);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    bool started_ = false;
    SOCKET socket_ = INVALID_SOCKET;
    std::string origin_;
    std::string buffered_;  // bytes read past what was asked for
    KeptRoom replyRoom_;    // the room of the last large reply body, for the next one
};

}  // namespace tarvik::bench
