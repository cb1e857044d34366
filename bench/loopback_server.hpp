// A minimal HTTP/1.1 server on the loopback interface for the benchmarks:
// the least a server can cost, so that a figure measured against it is the
// client's own. TCP_NODELAY, keep-alive with no request limit, one thread per
// connection, each reply written with one call; a reply is compressed only
// when the route has a compressed form and the request accepts it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarvik::bench {

// An empty gzipBody means that the route has no compressed form; body is then sent even to a
// client that accepts gzip.
struct Reply {
    std::string contentType = "text/xml; charset=utf-8";
    std::string body;
    std::string gzipBody;  // sent instead, with Content-Encoding: gzip, when the request accepts gzip
};

// headers begins with the request line and keeps the CRLF of each line, the last included.
// headerValue relies on that to find where a value starts and ends.
struct Request {
    std::string method, path, headers, body;
};

class LoopbackServer {
public:
    // Picks the reply of a request; runs on the connection's thread.
    using Handler = std::function<const Reply&(const Request&)>;

    // Listens on a free port of 127.0.0.1.
    explicit LoopbackServer(Handler handler) : LoopbackServer(listenOnLoopback(), std::move(handler)) {}
    // Serves on a socket that already listens (one made before a fork, say).
    // With quickAck it acknowledges at once what it reads of a request that
    // is not whole yet (TCP_QUICKACK), as the simulator does, so that a
    // client that writes the headers and the body apart (Wine's WinHTTP)
    // does not wait for a delayed acknowledgement.
    LoopbackServer(int listener, Handler handler, bool quickAck = false)
        : handler_(std::move(handler)), listener_(listener), quickAck_(quickAck) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    // sin_port stays 0, which asks the kernel for a free port. The caller owns the returned
    // descriptor. Throws when the socket cannot be made, bound or set to listen.
    static int listenOnLoopback() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) throw std::runtime_error("socket");
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, 64) < 0)
            throw std::runtime_error("bind/listen on the loopback interface");
        return fd;
    }

    ~LoopbackServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard l(m_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
            workers.swap(workers_);
        }
        // Joined without the lock: a worker takes it to close its connection
        // on its way out.
        for (auto& t : workers) t.join();
    }

    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Taken before the descriptor is listed and the thread started: a worker that finishes
            // at once needs the same mutex in close, so it cannot look for its descriptor before
            // it is in open_.
            std::lock_guard l(m_);
            open_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Returns the position of the value and puts the text up to the line's end in value; when the
    // header is absent it returns npos and leaves value as it was. The request line can never
    // match, having no CRLF before it.
    static size_t headerValue(const std::string& head, const char* name, std::string& value) {
        // Case-insensitive search for "\r\nName:".
        const size_t n = std::strlen(name);
        for (size_t p = head.find("\r\n"); p != std::string::npos; p = head.find("\r\n", p + 2)) {
            // The name and its colon must fit in what is left, or the reads below would pass the
            // end. Later lines have even less room, so the search stops here.
            if (head.size() < p + 2 + n + 1) break;
            if (strncasecmp(head.data() + p + 2, name, n) == 0 && head[p + 2 + n] == ':') {
                // Skips the CRLF, the name and the colon. With a request line of 20 characters and
                // Content-Length (14) next, the value starts at 37 and, past the blank, at 38.
                size_t b = p + 3 + n;
                while (b < head.size() && head[b] == ' ') ++b;
                const size_t e = head.find("\r\n", b);
                value = head.substr(b, e - b);
                return b;
            }
        }
        return std::string::npos;
    }

    void serve(int fd) {
        std::string buf;
        buf.reserve(1 << 16);
        char chunk[1 << 16];
        // Kept from one request to the next on the connection, as a server's
        // buffers are: a large body is not mapped afresh each time.
        Request req;
        for (;;) {
            size_t headEnd;
            while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0) return close(fd);
                buf.append(chunk, static_cast<size_t>(got));
                if (buf.find("\r\n\r\n") == std::string::npos) ackAtOnce(fd);
            }
            req.headers.assign(buf, 0, headEnd + 2);
            const size_t sp1 = req.headers.find(' '), sp2 = req.headers.find(' ', sp1 + 1);
            req.method.assign(req.headers, 0, sp1);
            req.path.assign(req.headers, sp1 + 1, sp2 - sp1 - 1);
            std::string v;
            size_t length = 0;
            if (headerValue(req.headers, "Content-Length", v) != std::string::npos) length = std::stoul(v);
            const size_t total = headEnd + 4 + length;
            if (buf.capacity() < total) buf.reserve(total);
            if (buf.size() < total) ackAtOnce(fd);
            while (buf.size() < total) {
                const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0) return close(fd);
                buf.append(chunk, static_cast<size_t>(got));
                if (buf.size() < total) ackAtOnce(fd);
            }
            req.body.assign(buf, headEnd + 4, length);
            buf.erase(0, total);
            const bool closeAfter = headerValue(req.headers, "Connection", v) != std::string::npos &&
                                    strncasecmp(v.c_str(), "close", 5) == 0;
            const bool gzipOk = headerValue(req.headers, "Accept-Encoding", v) != std::string::npos &&
                                v.find("gzip") != std::string::npos;
            const Reply& r = handler_(req);
            const bool gz = gzipOk && !r.gzipBody.empty();
            const std::string& body = gz ? r.gzipBody : r.body;
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + r.contentType +
                               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                               (gz ? "Content-Encoding: gzip\r\n" : "") +
                               (closeAfter ? "Connection: close\r\n" : "") + "\r\n";
            if (!writeAll(fd, head, body) || closeAfter) return close(fd);
        }
    }

    void ackAtOnce(int fd) const {
        if (!quickAck_) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }

    // Sends head and body together and goes on after a partial write. With a head of 120 bytes and
    // a body of 1000, a write of 300 finishes the head, moves the body's start on by 180 and
    // leaves 820. Returns false when writev fails.
    static bool writeAll(int fd, const std::string& head, const std::string& body) {
        iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
        size_t left = head.size() + body.size();
        int first = 0;
        while (left) {
            const ssize_t n = ::writev(fd, iov + first, 2 - first);
            if (n <= 0) return false;
            left -= static_cast<size_t>(n);
            size_t k = static_cast<size_t>(n);
            while (first < 2 && k >= iov[first].iov_len) k -= iov[first++].iov_len;
            if (first < 2) {
                iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + k;
                iov[first].iov_len -= k;
            }
        }
        return true;
    }

    // Unlists the descriptor and closes it under one lock. Otherwise the kernel could give the
    // number to a new connection while the old entry was still in open_.
    void close(int fd) {
        std::lock_guard l(m_);
        for (auto it = open_.begin(); it != open_.end(); ++it)
            if (*it == fd) {
                open_.erase(it);
                break;
            }
        ::close(fd);
    }

    Handler handler_;
    int listener_ = -1;
    bool quickAck_ = false;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex m_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
};

}  // namespace tarvik::bench
