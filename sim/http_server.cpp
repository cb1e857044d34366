#include "sim/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace tarvik::sim::http {

namespace {

using Clock = std::chrono::steady_clock;

// The buffer of one recv, on the reading thread's stack; also the largest body buffer a connection
// carries over to its next request.
constexpr std::size_t kReadChunk = 64 * 1024;
// After refusing a request whose body is still coming, the connection reads
// (and throws away) this much at most, for this long, before it closes: a
// close with unread data resets the connection, and the peer might lose the
// reply it has not read yet.
constexpr std::size_t kLingerBytes = 1u << 20;
constexpr int kLingerMs = 1000;

// ASCII only, whatever the locale: header names and tokens are ASCII.
char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerChar(c);
    return out;
}

void lowerInto(std::string& out, std::string_view s) {
    out.assign(s);
    for (char& c : out) c = lowerChar(c);
}

// Whether a text holds a token, letters compared without case.
bool containsNoCase(std::string_view text, std::string_view token) {
    for (std::size_t i = 0; i + token.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < token.size() && lowerChar(text[i + k]) == token[k]) ++k;
        if (k == token.size()) return true;
    }
    return false;
}

// Whether a header value holds a control character other than a tab (or
// DEL). Eight bytes at a time: a word passes when none of its bytes is
// below 0x20 or is 0x7f.
bool holdsControl(std::string_view value) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    std::size_t i = 0;
    for (; i + 8 <= value.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, value.data() + i, sizeof w);
        const uint64_t below = (w - 0x20 * kOnes) & ~w & kHighs;
        const uint64_t x = w ^ (0x7f * kOnes);
        const uint64_t del = (x - kOnes) & ~x & kHighs;
        if (below | del) break;
    }
    for (; i < value.size(); ++i) {
        const auto u = static_cast<unsigned char>(value[i]);
        if ((u < 0x20 && u != '\t') || u == 0x7f) return true;
    }
    return false;
}

bool sameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerChar(a[i]) != lowerChar(b[i])) return false;
    return true;
}

// A prefix test, so a content type still matches when parameters such as "; charset=utf-8" follow
// it.
bool startsNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && sameNoCase(s.substr(0, prefix.size()), prefix);
}

// The value of the first header of that name (any case), or null.
const std::string* findHeader(const Request& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (sameNoCase(k, name)) return &v;
    return nullptr;
}

// The view points into the request's header list and dies with it. A missing header and an empty
// one look the same here.
std::string_view headerView(const Request& r, std::string_view name) {
    const std::string* v = findHeader(r, name);
    return v ? std::string_view(*v) : std::string_view();
}

std::string_view trimView(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The table is built at compile time. The index goes through unsigned char because a plain char
// may be negative for bytes from 0x80 on.
bool isTokenChar(char c) {
    static constexpr auto kToken = [] {
        std::array<bool, 256> t{};
        for (int i = 0; i < 256; ++i)
            t[static_cast<std::size_t>(i)] = (i >= '0' && i <= '9') || (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z');
        for (char x : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(x)] = true;
        return t;
    }();
    return kToken[static_cast<unsigned char>(c)];
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void percentDecodeInto(std::string& out, std::string_view s, bool plusIsBlank) {
    out.clear();
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+' && plusIsBlank) {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
}

std::string percentDecode(std::string_view s, bool plusIsBlank) {
    std::string out;
    percentDecodeInto(out, s, plusIsBlank);
    return out;
}

// Splits first and decodes afterwards, so an escaped "&" or "=" stays inside its value.
// "a=1&b&&c=x+y" appends (a, "1"), (b, "") and (c, "x y"): empty items are skipped and a name
// without "=" gets an empty value. Earlier entries of out are kept, duplicates too.
void parseParams(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
    while (!text.empty()) {
        auto amp = text.find('&');
        std::string_view item = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        std::string key = percentDecode(item.substr(0, eq), true);
        std::string value = eq == std::string_view::npos ? "" : percentDecode(item.substr(eq + 1), true);
        out.emplace_back(std::move(key), std::move(value));
    }
}

// Whether an Accept-Encoding header lets us send gzip.
bool acceptsGzip(std::string_view header) {
    // An explicit gzip counts before "*", which speaks for codings the header does not name. An
    // empty header leaves all three false, and the reply goes out plain.
    bool star = false, gzip = false, gzipRefused = false;
    while (!header.empty()) {
        auto comma = header.find(',');
        std::string_view item = trimView(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        auto semi = item.find(';');
        std::string coding = lower(trimView(item.substr(0, semi)));
        bool zero = false;
        if (semi != std::string_view::npos) {
            std::string params = lower(item.substr(semi + 1));
            auto q = params.find("q=");
            if (q != std::string::npos) {
                std::string_view v = trimView(std::string_view(params).substr(q + 2));
                // A weight is zero when it is written with zeros and dots alone: "0" and "0.000"
                // refuse the coding, "0.5" does not.
                zero = !v.empty() && v[0] == '0' &&
                       v.find_first_not_of("0.", 0) == std::string_view::npos;
            }
        }
        // The conditional picks which flag to set. "gzip;q=0, *" sets gzipRefused and star, so the
        // result is false although "*" would have allowed it.
        if (coding == "gzip" || coding == "x-gzip") (zero ? gzipRefused : gzip) = true;
        else if (coding == "*" && !zero) star = true;
    }
    return gzip || (star && !gzipRefused);
}

// rfind with position 0 can match at the start alone, which makes it a prefix test. The other
// searches look anywhere, so "application/soap+xml" counts as xml.
bool compressible(const std::string& contentType) {
    return contentType.rfind("text/", 0) == 0 || contentType.find("xml") != std::string::npos ||
           contentType.find("json") != std::string::npos ||
           contentType.find("javascript") != std::string::npos;
}

std::string gzipCompress(const std::string& in) {
    z_stream z{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead
    // of its own format.
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib cannot start");
    std::string out;
    // deflateBound gives the worst case for this input, so one deflate call with Z_FINISH has the
    // room to end the stream.
    out.resize(deflateBound(&z, static_cast<uLong>(in.size())) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    // Ends the stream before the result is checked, so the zlib state is freed on failure too.
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("zlib could not compress the reply");
    return out;
}

// Turns off Nagle's algorithm: otherwise the last small segment of a reply could wait for the peer
// to acknowledge the data before it.
void setNoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Acknowledges what arrives at once rather than after the delayed-ACK timer.
// A client that writes a request's headers and its body in two sends without
// TCP_NODELAY (Wine's WinHTTP does) holds the body back until the headers are
// acknowledged, and a delayed acknowledgement costs it about 40 ms a call. The
// kernel drops back out of quick-ACK mode by itself, so it is set again after
// every read that leaves a request unfinished (setting it sends the pending
// acknowledgement at once); a finished request's acknowledgement goes with
// its answer.
void ackAtOnce(int fd) {
#ifdef TCP_QUICKACK
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
    (void)fd;
#endif
}

// For a family other than IPv4 and IPv6 the text is empty and port keeps the caller's value.
std::string addressText(const sockaddr_storage& ss, int& port) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
        auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
        port = ntohs(a.sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
        inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
        port = ntohs(a.sin6_port);
    }
    return buf;
}

struct Conn {
    // Idle waits for a request's head, Body and Chunked gather its body by length or by chunks,
    // and Linger throws away what comes after a refusal.
    enum class Phase { Idle, Body, Chunked, Linger };
    // Where the decoder stands between two reads: a size line, the chunk's bytes, the CRLF after
    // them, then the next size. A size of zero leads to Trailers instead.
    enum class Chunk { Size, Data, DataEnd, Trailers };

    int fd = -1;
    Phase phase = Phase::Idle;
    Chunk chunk = Chunk::Size;
    std::string in;  // bytes read and not yet consumed
    std::size_t scanned = 0;  // how far the header end was looked for
    Request req;
    std::size_t contentLength = 0;
    uint64_t chunkLeft = 0;
    std::size_t trailerBytes = 0;
    std::size_t lingered = 0;
    bool started = false;  // some byte of a request has come
    bool peerDone = false;  // the peer has closed its side: nothing more comes
    bool keepAlive = true;
    bool readTimeoutSet = false;  // SO_RCVTIMEO holds a worker's slice of waiting
    // Its meaning follows the state: the idle timeout before a request starts, then the time limit
    // for the whole request, then the short linger after a refusal.
    Clock::time_point deadline;
    std::string remoteAddress, localAddress;
    int remotePort = 0, localPort = 0;

    // Dropping the Conn is what closes the socket, so removing it from a container or resetting
    // its pointer ends the connection.
    ~Conn() {
        if (fd >= 0) ::close(fd);
    }

    // The headers of the request before, whose texts the next one's take.
    std::vector<std::pair<std::string, std::string>> spareHeaders;

    void resetForNext() {
        phase = Phase::Idle;
        chunk = Chunk::Size;
        scanned = 0;
        // The next request starts empty, in the room of this one: its texts,
        // its header list and a body buffer of up to a read's size.
        req.method.clear();
        req.target.clear();
        req.path.clear();
        req.version.clear();
        spareHeaders.swap(req.headers);
        req.headers.clear();  // what the last request took from: emptied already
        if (req.body.capacity() <= kReadChunk) req.body.clear();
        else std::string().swap(req.body);
        req.params.clear();
        contentLength = 0;
        chunkLeft = 0;
        trailerBytes = 0;
        started = false;
    }
};

// Writes all of head and then body, waiting for the socket while the
// time-out allows (counted from the first wait) and the server runs. One
// call takes both when the socket has room, so a small reply leaves as one
// segment. False when the peer did not take it.
bool writeAll(int fd, std::string_view head, std::string_view body, int timeoutMs,
              const std::atomic<bool>& stopping) {
    std::optional<Clock::time_point> deadline;
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    int first = parts[0].iov_len ? 0 : 1;
    const int count = parts[1].iov_len ? 2 : 1;
    while (first < count) {
        msghdr m{};
        m.msg_iov = parts + first;
        m.msg_iovlen = static_cast<std::size_t>(count - first);
        ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            auto k = static_cast<std::size_t>(n);
            while (first < count && k >= parts[first].iov_len) k -= parts[first++].iov_len;
            if (first < count) {
                parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + k;
                parts[first].iov_len -= k;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!deadline) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0 || stopping) return false;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

// Copies the value; the result is empty when the header is missing.
std::string Request::header(std::string_view name) const { return std::string(headerView(*this, name)); }

std::string_view Request::headerValue(std::string_view name) const { return headerView(*this, name); }

// Tells a parameter without a value from one that is absent, which param cannot: it returns an
// empty string for both.
bool Request::hasParam(std::string_view name) const {
    return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

// Names are compared with their case, and the first match wins. Query parameters are stored before
// form fields, so the query's value is the one returned when both have the name.
std::string Request::param(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return {};
}

void Response::set(std::string b, std::string_view type) {
    body = std::move(b);
    contentType.assign(type.data(), type.size());
}

// Reads "+" as a blank, as in queries and forms. The request path is decoded without that rule.
std::string urlDecode(std::string_view text) { return percentDecode(text, true); }

const char* reasonPhrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
    }
}

struct Server::Impl {
    Impl(Options o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

    Options options;
    Handler handler;
    int listenFd = -1;
    int wakeFd = -1;
    int epollFd = -1;
    int boundPort = 0;
    // Read without the mutex in many places but set under it, see stop.
    std::atomic<bool> stopping{false};
    std::atomic<bool> isRunning{false};
    // Raised by dispatch and lowered when the worker lets go. Connections with a worker are no
    // longer in conns, so acceptAll adds the two to hold the limit.
    std::atomic<std::size_t> busy{0};  // connections with a worker

    std::unordered_map<int, std::unique_ptr<Conn>> conns;  // the reading loop's own

    std::mutex mutex;  // jobs, returned, workers
    std::condition_variable work;
    std::deque<std::unique_ptr<Conn>> jobs;
    std::vector<std::unique_ptr<Conn>> returned;
    std::vector<std::thread> workers;
    std::size_t idleWorkers = 0;
    // What a worker asks after each answer, whether it may wait on its
    // connection for the next request: kept beside jobs, idleWorkers and
    // workers (written under mutex) so that the question takes no lock, which
    // every worker would otherwise take once a call.
    std::atomic<std::size_t> queuedJobs{0}, idleCount{0}, workerCount{0};
    std::atomic<std::size_t> loopConns{0};  // conns.size(), as the reading loop last saw it

    ~Impl() {
        if (listenFd >= 0) ::close(listenFd);
        if (wakeFd >= 0) ::close(wakeFd);
        if (epollFd >= 0) ::close(epollFd);
    }

    // The eventfd keeps a count, so a wake that comes while the loop is busy is still there at its
    // next epoll_wait, and several before one read merge into one.
    void wake() {
        uint64_t one = 1;
        if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
    }

    // --- the reading loop ---

    void watch(Conn& c) {
        // Level-triggered, as EPOLLET is not set: bytes left in the socket, or come while a worker
        // had the connection, are reported again. readFrom may therefore stop early without losing
        // anything.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = c.fd;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, c.fd, &ev);
    }

    // Needed before a worker takes the connection. Still watched, its socket would keep the loop
    // waking for bytes that it no longer reads.
    void unwatch(Conn& c) { epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd, nullptr); }

    // Erasing destroys the Conn and closes its socket, so references to it end here. It leaves the
    // epoll set first, while the descriptor is still open.
    void closeConn(int fd) {
        auto it = conns.find(fd);
        if (it == conns.end()) return;
        unwatch(*it->second);
        conns.erase(it);
    }

    void acceptAll() {
        for (;;) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // EAGAIN, or out of descriptors for now
            }
            // Past the limit the connection is accepted and closed at once. Left in the backlog it
            // would keep the listening socket ready and the loop turning.
            if (conns.size() + busy >= options.maxConnections) {
                ::close(fd);
                continue;
            }
            setNoDelay(fd);
            auto c = std::make_unique<Conn>();
            c->fd = fd;
            c->remoteAddress = addressText(peer, c->remotePort);
            sockaddr_storage local{};
            socklen_t ll = sizeof local;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0)
                c->localAddress = addressText(local, c->localPort);
            // The idle timeout covers the wait for the first byte; parseHead then sets the
            // request's own deadline.
            c->deadline = Clock::now() + std::chrono::milliseconds(options.idleTimeoutMs);
            watch(*c);
            conns.emplace(fd, std::move(c));
        }
    }

    // An answer the loop gives itself (a refused or late request): small, so
    // one non-blocking send takes it; then the connection lingers and closes.
    void refuse(Conn& c, int status, const std::string& text) {
        // The texts of the head and body views may die below, as in is cleared and the request
        // replaced, so a caller returns right after this. A worker can get here too, through
        // awaitNext; the loop then does the lingering.
        std::string msg = text + "\n";
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                           std::to_string(msg.size()) + "\r\nConnection: close\r\n\r\n" + msg;
        (void)!::send(c.fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(c.fd, SHUT_WR);
        // From here feed reports Refused, and readFrom counts and drops what still comes,
        // including requests sent behind this one.
        c.phase = Conn::Phase::Linger;
        c.in.clear();
        c.in.shrink_to_fit();
        c.req = Request{};
        c.lingered = 0;
        c.deadline = Clock::now() + std::chrono::milliseconds(kLingerMs);
    }

    // More asks for further bytes, Ready means that the stage is complete, and Refused that an
    // error reply went out and the connection is lingering.
    enum class Step { More, Ready, Refused };

    // Reads the request line and headers once they are whole.
    Step parseHead(Conn& c) {
        // Blank lines before a request are allowed.
        std::size_t skip = 0;
        while (skip < c.in.size() && (c.in[skip] == '\r' || c.in[skip] == '\n')) ++skip;
        if (skip) {
            c.in.erase(0, skip);
            c.scanned = 0;
        }
        if (c.in.empty()) return Step::More;
        if (!c.started) {
            c.started = true;
            c.deadline = Clock::now() + std::chrono::milliseconds(options.requestDeadlineMs);
        }
        std::size_t from = c.scanned > 3 ? c.scanned - 3 : 0;
        std::size_t end = c.in.find("\r\n\r\n", from);
        if (end == std::string::npos) {
            c.scanned = c.in.size();
            if (c.in.size() > options.maxHeaderBytes) {
                refuse(c, 431, "the request's headers are too large");
                return Step::Refused;
            }
            return Step::More;
        }
        if (end + 4 > options.maxHeaderBytes) {
            refuse(c, 431, "the request's headers are too large");
            return Step::Refused;
        }
        std::string_view head(c.in.data(), end);
        Request& r = c.req;
        auto eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        auto sp1 = line.find(' ');
        auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
            refuse(c, 400, "malformed request line");
            return Step::Refused;
        }
        r.method.assign(line.substr(0, sp1));
        r.target.assign(line.substr(sp1 + 1, sp2 - sp1 - 1));
        r.version.assign(line.substr(sp2 + 1));
        if (r.method.empty() || !std::all_of(r.method.begin(), r.method.end(), isTokenChar) ||
            r.target.empty()) {
            refuse(c, 400, "malformed request line");
            return Step::Refused;
        }
        if (r.version != "HTTP/1.1" && r.version != "HTTP/1.0") {
            refuse(c, 505, "HTTP/1.0 and HTTP/1.1 only");
            return Step::Refused;
        }
        std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
        while (!rest.empty()) {
            auto e = rest.find("\r\n");
            std::string_view h = rest.substr(0, e);
            rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
            auto colon = h.find(':');
            if (colon == 0 || colon == std::string_view::npos ||
                !std::all_of(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(colon), isTokenChar)) {
                refuse(c, 400, "malformed header line");
                return Step::Refused;
            }
            std::string_view value = trimView(h.substr(colon + 1));
            if (holdsControl(value)) {
                refuse(c, 400, "control character in a header");
                return Step::Refused;
            }
            if (r.headers.empty()) r.headers.reserve(std::max<std::size_t>(16, c.spareHeaders.size()));
            // Into the texts of the last request's header of that place.
            const std::size_t i = r.headers.size();
            if (i < c.spareHeaders.size()) r.headers.push_back(std::move(c.spareHeaders[i]));
            else r.headers.emplace_back();
            lowerInto(r.headers.back().first, h.substr(0, colon));
            r.headers.back().second.assign(value);
        }
        c.spareHeaders.clear();
        c.in.erase(0, end + 4);
        c.scanned = 0;

        // Where the body ends: one framing only, and nothing we cannot read.
        std::string te;
        std::string_view cl;
        bool haveCl = false;
        for (const auto& [k, v] : r.headers) {
            if (k == "transfer-encoding") te += (te.empty() ? "" : ",") + lower(v);
            if (k == "content-length") {
                if (haveCl && v != cl) {
                    refuse(c, 400, "conflicting Content-Length headers");
                    return Step::Refused;
                }
                cl = v;
                haveCl = true;
            }
        }
        std::string_view ce = trimView(headerView(r, "content-encoding"));
        if (!ce.empty() && !sameNoCase(ce, "identity")) {
            refuse(c, 415, "request bodies are taken without a content encoding");
            return Step::Refused;
        }
        const std::string_view conn = headerView(r, "connection");
        c.keepAlive = r.version == "HTTP/1.1" ? !containsNoCase(conn, "close") : containsNoCase(conn, "keep-alive");
        auto target = std::string_view(r.target);
        if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
            auto slash = target.find('/', target.find("//") + 2);
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        }
        auto q = target.find('?');
        percentDecodeInto(r.path, target.substr(0, q), false);
        if (q != std::string_view::npos) parseParams(target.substr(q + 1), r.params);

        if (!te.empty()) {
            if (haveCl) {
                refuse(c, 400, "both Transfer-Encoding and Content-Length");
                return Step::Refused;
            }
            if (std::string(trimView(te)) != "chunked") {
                refuse(c, 501, "transfer encodings other than chunked are not taken");
                return Step::Refused;
            }
            c.phase = Conn::Phase::Chunked;
            c.chunk = Conn::Chunk::Size;
        } else {
            std::size_t length = 0;
            if (haveCl) {
                if (cl.empty() || cl.size() > 18 || cl.find_first_not_of("0123456789") != std::string::npos) {
                    refuse(c, 400, "malformed Content-Length");
                    return Step::Refused;
                }
                length = static_cast<std::size_t>(std::stoull(std::string(cl)));
            }
            if (length > options.maxRequestBytes) {
                refuse(c, 413, "the request is larger than " + std::to_string(options.maxRequestBytes) + " bytes");
                return Step::Refused;
            }
            c.contentLength = length;
            c.phase = Conn::Phase::Body;
            allowForBody(c, length);
        }
        if (sameNoCase(headerView(r, "expect"), "100-continue") && r.version == "HTTP/1.1" && c.in.empty() &&
            (c.phase == Conn::Phase::Chunked || c.contentLength > 0)) {
            static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)!::send(c.fd, cont, sizeof cont - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        return Step::Ready;
    }

    // A large body gets a second more per MiB on top of the deadline, so
    // that the limit on slow peers does not turn away large messages on a
    // slow network.
    static void allowForBody(Conn& c, uint64_t bytes) {
        // 10 MiB add 10000 ms and 512 KiB add 500 ms. The division rounds down, so a chunk of
        // fewer than 1049 bytes adds nothing. Callers check bytes against maxRequestBytes first.
        c.deadline += std::chrono::milliseconds(bytes * 1000 / (1u << 20));
    }

    // Decodes as much of a chunked body as has come.
    Step parseChunks(Conn& c) {
        // Marks how much of in is consumed. It is erased once at the end, since erasing after each
        // chunk would move the remaining bytes again and again.
        std::size_t pos = 0;
        Step result = Step::More;
        while (result == Step::More) {
            if (c.chunk == Conn::Chunk::Data) {
                std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(c.chunkLeft, c.in.size() - pos));
                // chunkLeft is above zero in this state, so zero here means that the buffer is
                // used up.
                if (take == 0) break;
                c.req.body.append(c.in, pos, take);
                pos += take;
                c.chunkLeft -= take;
                if (c.chunkLeft == 0) c.chunk = Conn::Chunk::DataEnd;
                continue;
            }
            if (c.chunk == Conn::Chunk::DataEnd) {
                if (c.in.size() - pos < 2) break;
                // The data must be followed by its line end; anything else means that the
                // announced size and the data do not agree.
                if (c.in.compare(pos, 2, "\r\n") != 0) {
                    refuse(c, 400, "malformed chunk");
                    return Step::Refused;
                }
                pos += 2;
                c.chunk = Conn::Chunk::Size;
                continue;
            }
            auto eol = c.in.find("\r\n", pos);
            if (eol == std::string::npos) {
                // Bounds a size or trailer line whose end does not come, which would otherwise let
                // the buffer grow.
                if (c.in.size() - pos > 4096) {
                    refuse(c, 400, "malformed chunk");
                    return Step::Refused;
                }
                break;
            }
            std::string_view line(c.in.data() + pos, eol - pos);
            pos = eol + 2;
            if (c.chunk == Conn::Chunk::Trailers) {
                // Trailers are dropped but counted with their line ends. The empty line closes the
                // body, so "0\r\n\r\n" is a complete ending without trailers.
                c.trailerBytes += line.size() + 2;
                if (c.trailerBytes > options.maxHeaderBytes) {
                    refuse(c, 431, "the request's trailers are too large");
                    return Step::Refused;
                }
                if (line.empty()) result = Step::Ready;
                continue;
            }
            // Anything after a ";" is a chunk extension and is ignored.
            std::string_view size = trimView(line.substr(0, line.find(';')));
            uint64_t n = 0;
            // Fifteen hex digits make 60 bits, so n cannot overflow its 64.
            if (size.empty() || size.size() > 15) {
                refuse(c, 400, "malformed chunk size");
                return Step::Refused;
            }
            for (char ch : size) {
                int v = hexValue(ch);
                if (v < 0) {
                    refuse(c, 400, "malformed chunk size");
                    return Step::Refused;
                }
                // "1a" gives 1, then 1 * 16 + 10 = 26.
                n = n * 16 + static_cast<uint64_t>(v);
            }
            if (n == 0) {
                c.chunk = Conn::Chunk::Trailers;
                continue;
            }
            // Refused before a byte of the chunk is read.
            if (n > options.maxRequestBytes - c.req.body.size()) {
                refuse(c, 413, "the request is larger than " + std::to_string(options.maxRequestBytes) + " bytes");
                return Step::Refused;
            }
            // The chunk now fits in what is left of maxRequestBytes. That holds for each chunk in
            // turn, so the body stays within the limit and the subtraction above cannot wrap.
            c.chunkLeft = n;
            c.chunk = Conn::Chunk::Data;
            allowForBody(c, n);
        }
        // What stays is an unfinished piece or the start of the next request. The refusals above
        // return before this, as refuse has emptied in and pos would point past its end.
        if (result != Step::Refused) c.in.erase(0, pos);
        return result;
    }

    // Moves a connection's request on with what it has read: Ready once it
    // is whole (its body in place, its form fields with the query's).
    Step feed(Conn& c) {
        // Can be called again after each read: the phase and the chunk state tell where to go on,
        // and a head is parsed once per request.
        if (c.phase == Conn::Phase::Linger) return Step::Refused;
        if (c.phase == Conn::Phase::Idle) {
            Step s = parseHead(c);
            if (s != Step::Ready) return s;
        }
        if (c.phase == Conn::Phase::Chunked) {
            Step s = parseChunks(c);
            if (s != Step::Ready) return s;
        } else if (c.phase == Conn::Phase::Body) {
            if (c.in.size() < c.contentLength) return Step::More;
            if (c.in.size() == c.contentLength) {
                c.req.body.swap(c.in);  // no copy of a large body
                c.in.clear();
            } else {
                // More than the body has come, so the rest is kept as the beginning of the next
                // request.
                c.req.body.assign(c.in, 0, c.contentLength);
                c.in.erase(0, c.contentLength);
            }
        }
        Request& r = c.req;
        // The fields are appended behind the query's parameters, whatever the method is.
        if (startsNoCase(headerView(r, "content-type"), "application/x-www-form-urlencoded"))
            parseParams(r.body, r.params);
        // Filled in for each request, since resetForNext starts from an empty one.
        r.remoteAddress = c.remoteAddress;
        r.remotePort = c.remotePort;
        r.localAddress = c.localAddress;
        r.localPort = c.localPort;
        return Step::Ready;
    }

    // In the reading loop: a whole request goes to a worker.
    void advance(int fd) {
        auto it = conns.find(fd);
        if (it == conns.end()) return;
        if (feed(*it->second) != Step::Ready) return;
        unwatch(*it->second);
        std::unique_ptr<Conn> owned = std::move(it->second);
        conns.erase(it);
        loopConns = conns.size();
        dispatch(std::move(owned));
    }

    void readFrom(int fd) {
        auto it = conns.find(fd);
        if (it == conns.end()) return;
        Conn& c = *it->second;
        char buf[kReadChunk];
        bool ended = false, got = false;
        for (int round = 0; round < 16; ++round) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) got = true;
            if (n == 0) {
                ended = true;
                break;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                closeConn(fd);
                return;
            }
            if (c.phase == Conn::Phase::Linger) {
                c.lingered += static_cast<std::size_t>(n);
                if (c.lingered > kLingerBytes) {
                    closeConn(fd);
                    return;
                }
                continue;
            }
            c.in.append(buf, static_cast<std::size_t>(n));
            if (c.phase == Conn::Phase::Body && c.in.size() >= c.contentLength) break;
            if (c.phase == Conn::Phase::Chunked && c.in.size() >= 4 * kReadChunk) break;
        }
        if (ended && c.phase == Conn::Phase::Linger) {
            closeConn(fd);
            return;
        }
        // A peer that has sent its requests and closed its side still gets
        // its answers; what it left unfinished is dropped.
        c.peerDone = c.peerDone || ended;
        advance(fd);
        // A request still waiting for its rest has what came acknowledged at
        // once; a whole one is acknowledged by its answer.
        if (got && !ended && conns.count(fd)) ackAtOnce(fd);
        if (ended && conns.count(fd)) closeConn(fd);
    }

    void expire() {
        auto now = Clock::now();
        // Collected first, because closeConn erases from conns and would invalidate the iterator
        // of a running loop.
        std::vector<int> late;
        for (auto& [fd, c] : conns)
            if (c->deadline <= now) late.push_back(fd);
        for (int fd : late) {
            Conn& c = *conns[fd];
            // A request that has begun is told why it ends. An idle connection, or one already
            // lingering, is closed without a reply.
            if (c.started && c.phase != Conn::Phase::Linger) {
                refuse(c, 408, "the request did not arrive within " +
                                   std::to_string(options.requestDeadlineMs) + " ms");
                // Lingering only briefly: the deadline is over already.
                c.deadline = now + std::chrono::milliseconds(100);
            } else {
                closeConn(fd);
            }
        }
    }

    int nextTimeoutMs() {
        auto now = Clock::now();
        auto next = now + std::chrono::milliseconds(1000);
        for (auto& [fd, c] : conns) next = std::min(next, c->deadline);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        // The cast rounds down, so 1 is added: with 2.7 ms left the wait is 3 ms, and the loop
        // does not wake just short of a deadline and spin. A deadline already past gives 0.
        return static_cast<int>(std::max<long long>(ms + 1, 0));
    }

    void takeReturned() {
        std::vector<std::unique_ptr<Conn>> back;
        {
            // Only the swap is done under the lock. advance may call dispatch, which takes the
            // same mutex, and would block for good if it were still held.
            std::lock_guard lock(mutex);
            back.swap(returned);
        }
        for (auto& c : back) {
            int fd = c->fd;
            // Copied now, since advance may hand the connection to a worker.
            const bool peerDone = c->peerDone;
            watch(*c);
            conns.emplace(fd, std::move(c));
            advance(fd);  // a pipelined request may be there already
            if (peerDone && conns.count(fd)) closeConn(fd);
        }
    }

    void loop() {
        epoll_event events[64];
        while (!stopping) {
            int n = epoll_wait(epollFd, events, 64, nextTimeoutMs());
            loopConns = conns.size();
            for (int i = 0; i < n && !stopping; ++i) {
                int fd = events[i].data.fd;
                if (fd == listenFd) {
                    acceptAll();
                } else if (fd == wakeFd) {
                    uint64_t v;
                    (void)!::read(wakeFd, &v, sizeof v);
                    takeReturned();
                } else {
                    readFrom(fd);
                }
            }
            expire();
            loopConns = conns.size();
        }
    }

    // --- the workers ---

    void dispatch(std::unique_ptr<Conn> c) {
        std::lock_guard lock(mutex);
        jobs.push_back(std::move(c));
        queuedJobs = jobs.size();
        ++busy;
        if (idleWorkers == 0 && workers.size() < options.maxWorkers) {
            workers.emplace_back([this] { workerMain(); });
            workerCount = workers.size();
        }
        work.notify_one();
    }

    void workerMain() {
        Reply reply;
        std::unique_lock lock(mutex);
        for (;;) {
            idleCount = ++idleWorkers;
            work.wait(lock, [&] { return !jobs.empty() || stopping; });
            idleCount = --idleWorkers;
            if (jobs.empty()) return;  // stopping, and nothing left to answer
            std::unique_ptr<Conn> c = std::move(jobs.front());
            jobs.pop_front();
            queuedJobs = jobs.size();
            lock.unlock();
            bool keep = answer(*c, reply);
            // A caller making one call after another sends its next request
            // at once: waiting a moment for it here saves handing the
            // connection to the reading loop and back (two thread switches
            // a call). Only while other requests need no worker: each that
            // waits has a free worker coming for it (one woken takes a
            // moment to get there), and another is free or can be started,
            // or every connection has its worker already.
            // Meanwhile the worker's reads wait on the connection (a slice
            // at a time), which saves a poll before each of them.
            const bool waits = keep && canLinger() && waitOnReads(*c, true);
            while (waits && keep && canLinger()) {
                Next next = awaitNext(*c);
                if (next == Next::Request) {
                    keep = answer(*c, reply);
                    continue;
                }
                if (next == Next::Closed) keep = false;
                break;
            }
            if (waits && keep && !waitOnReads(*c, false)) keep = false;
            lock.lock();
            --busy;
            if (keep && !stopping) {
                returned.push_back(std::move(c));
                wake();
            }
            c.reset();
        }
    }

    // Makes reads on c wait, up to kSliceMs each, or return at once (as the
    // reading loop needs them); false when that cannot be set.
    static constexpr int kSliceMs = 10;
    static bool waitOnReads(Conn& c, bool wait) {
        if (wait && !c.readTimeoutSet) {
            timeval slice{0, kSliceMs * 1000};
            if (setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0) return false;
            c.readTimeoutSet = true;
        }
        const int flags = fcntl(c.fd, F_GETFL);
        if (flags < 0) return false;
        return fcntl(c.fd, F_SETFL, wait ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
    }

    bool canLinger() const {
        const std::size_t queued = queuedJobs, idle = idleCount;
        return !stopping && queued <= idle &&
               (idle > queued || workerCount < options.maxWorkers || loopConns == 0);
    }

    enum class Next {
        Request,  // a whole request has come
        Loop,     // none yet: the reading loop goes on with what was read, deadline and all
        Closed,   // the peer has gone
    };

    // Reads on a kept-alive connection for a short while: in slices, so
    // that a request that comes to wait for a worker meanwhile ends the
    // wait within one. On a loaded machine a caller's next request can take
    // longer than a slice to come, and each hand-over to the reading loop
    // and back costs more than the whole answer.
    Next awaitNext(Conn& c) {
        constexpr int kLingerForNextMs = 200;
        auto until = Clock::now() + std::chrono::milliseconds(kLingerForNextMs);
        char buf[kReadChunk];
        bool unacknowledged = false;
        for (;;) {
            Step s = feed(c);
            if (s == Step::Ready) return Next::Request;
            if (s == Step::Refused) return Next::Loop;  // the loop closes it, lingering
            if (c.peerDone) return Next::Closed;
            if (unacknowledged) ackAtOnce(c.fd);
            unacknowledged = false;
            // The connection's own deadline (the idle time-out, or the
            // request's) is the reading loop's to enforce.
            if (Clock::now() >= std::min(until, c.deadline)) return Next::Loop;
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);  // waits up to a slice
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (canLinger()) continue;
                return Next::Loop;
            }
            if (n == 0) c.peerDone = true;
            if (n <= 0) return Next::Closed;
            c.in.append(buf, static_cast<std::size_t>(n));
            unacknowledged = true;
        }
    }

    // What a worker answers with, kept from one answer to the next for the
    // room of its texts.
    struct Reply {
        Response res;
        std::string head;

        // The response a handler starts from, as a new one is.
        Response& fresh() {
            res.status = 200;
            res.contentType.assign("text/plain; charset=utf-8");
            res.headers.clear();
            res.body.clear();
            // A large reply's room is not kept for the next.
            if (res.body.capacity() > kReadChunk) std::string().swap(res.body);
            res.drop = false;
            res.close = false;
            return res;
        }
    };

    // Runs the handler and writes its reply; true when the connection stays.
    bool answer(Conn& c, Reply& reply) {
        const Request& req = c.req;
        Response& res = reply.fresh();
        try {
            handler(req, res);
        } catch (...) {
            reply.fresh();
            res.status = 500;
            res.set("internal error\n", "text/plain; charset=utf-8");
        }
        if (res.drop) {
            ::shutdown(c.fd, SHUT_RDWR);
            return false;
        }
        // A peer that closed its side is answered what it sent and then let go.
        // A HEAD answer carries the length of a body it does not send, which
        // a peer that lost track of its methods would wait for: it ends the
        // connection.
        bool keep = options.keepAlive && c.keepAlive && !res.close && !stopping && !(c.peerDone && c.in.empty()) &&
                    req.method != "HEAD";
        bool gzip = options.gzip && res.body.size() >= 64 && compressible(res.contentType) &&
                    acceptsGzip(headerView(req, "accept-encoding"));
        std::string compressed;
        if (gzip) {
            try {
                compressed = gzipCompress(res.body);
            } catch (const std::exception&) {
                gzip = false;
            }
        }
        const std::string& body = gzip ? compressed : res.body;
        std::string& head = reply.head;
        head.clear();
        head += "HTTP/1.1 ";
        head += std::to_string(res.status);
        head += ' ';
        head += reasonPhrase(res.status);
        head += "\r\n";
        if (!res.contentType.empty()) {
            head += "Content-Type: ";
            head += res.contentType;
            head += "\r\n";
        }
        head += "Content-Length: ";
        head += std::to_string(body.size());
        head += "\r\n";
        if (gzip) head += "Content-Encoding: gzip\r\n";
        if (options.gzip) head += "Vary: Accept-Encoding\r\n";
        if (!keep) head += "Connection: close\r\n";
        else if (req.version == "HTTP/1.0") head += "Connection: keep-alive\r\n";
        for (const auto& [k, v] : res.headers) {
            head += k;
            head += ": ";
            head += v;
            head += "\r\n";
        }
        head += "\r\n";
        bool withBody = req.method != "HEAD" && !body.empty();
        bool ok = writeAll(c.fd, head, withBody ? std::string_view(body) : std::string_view(), options.writeTimeoutMs,
                           stopping);
        if (!ok) return false;
        if (!keep) {
            ::shutdown(c.fd, SHUT_WR);
            return false;
        }
        c.resetForNext();
        c.deadline = Clock::now() + std::chrono::milliseconds(options.idleTimeoutMs);
        return true;
    }
};

Server::Server(Options options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

// Asks the server to stop but does not wait. run works on impl_ to its end, so it must have
// returned before the Server is destroyed.
Server::~Server() { stop(); }

// Binds one socket, to the first resolved address that accepts it, and returns the real port. An
// empty host means the wildcard address, and port 0 lets the system choose. Throws when it cannot
// listen.
int Server::bind(const std::string& host, int port) {
    Impl& s = *impl_;
    if (s.listenFd >= 0) throw std::logic_error("the server is bound already");
    if (port < 0 || port > 65535) throw std::invalid_argument("port out of range");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
    const std::string where = host + ":" + service;
    if (rc != 0) throw std::runtime_error("cannot listen on " + where + ": " + gai_strerror(rc));
    int lastError = 0;
    for (addrinfo* a = found; a && s.listenFd < 0; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        // SO_REUSEADDR lets a restart take its port back from connections
        // still closing; it never lets two listeners share one (SO_REUSEPORT
        // would, and is not set).
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The IPv6 socket then takes no IPv4 connections, and its port does not collide with an
        // IPv4 listener's.
        if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 512) != 0) {
            // Saved before close, which may change errno.
            lastError = errno;
            ::close(fd);
            continue;
        }
        s.listenFd = fd;
    }
    freeaddrinfo(found);
    // Connections past the descriptor limit would make accept fail again
    // and again; they are refused below it.
    rlimit lim{};
    // Keeps 96 descriptors for uses other than connections: a limit of 1024 allows 928. Limits of
    // 128 and below are left alone, so the subtraction cannot wrap.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur > 128)
        s.options.maxConnections = std::min<std::size_t>(s.options.maxConnections, lim.rlim_cur - 96);
    if (s.listenFd < 0) {
        std::string why = lastError == EADDRINUSE ? "address already in use" : std::strerror(lastError);
        throw std::runtime_error("cannot listen on " + where + ": " + why);
    }
    // Asks the socket itself, since with port 0 the number is known only after binding; the
    // address text is not needed.
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&local), &len);
    addressText(local, s.boundPort);

    s.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (s.wakeFd < 0 || s.epollFd < 0) throw std::runtime_error("cannot set up the server's event loop");
    // epoll_ctl copies the event, so one variable serves for both. The loop tells them from
    // connections by the stored descriptor.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = s.listenFd;
    epoll_ctl(s.epollFd, EPOLL_CTL_ADD, s.listenFd, &ev);
    ev.data.fd = s.wakeFd;
    epoll_ctl(s.epollFd, EPOLL_CTL_ADD, s.wakeFd, &ev);
    return s.boundPort;
}

void Server::run() {
    Impl& s = *impl_;
    if (s.listenFd < 0) throw std::logic_error("the server is not bound");
    s.isRunning = true;
    s.loop();
    // Stopping: connections waiting for a request close now; workers answer
    // what they hold (without keep-alive) and end.
    s.conns.clear();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(s.mutex);
        s.work.notify_all();
    }
    for (;;) {
        {
            std::lock_guard lock(s.mutex);
            if (s.workers.empty()) break;
            // The threads are taken out under the mutex but joined without it, as a worker needs
            // the mutex to finish.
            workers.swap(s.workers);
        }
        for (auto& t : workers) t.join();
        workers.clear();
    }
    {
        std::lock_guard lock(s.mutex);
        // Connections handed back just before the stop, which the loop did not take any more, are
        // closed here.
        s.returned.clear();
        s.jobs.clear();
    }
    ::close(s.listenFd);
    // Keeps the destructor from closing the descriptor again, and makes a second run throw.
    s.listenFd = -1;
    s.isRunning = false;
}

// Returns at once; run does the waiting. It can be called from another thread or from a handler,
// but not from a signal handler, since it locks a mutex. The flag is not cleared again, so a run
// that starts after it ends at once.
void Server::stop() {
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.mutex);
        // Set under the mutex: a worker that has just found nothing to do, but is not yet asleep,
        // would otherwise miss both the flag and the notification.
        s.stopping = true;
        s.work.notify_all();
    }
    s.wake();
}

// True from the start of run until its workers have ended, so for a while after stop as well.
bool Server::running() const { return impl_->isRunning; }

// Zero until bind has succeeded in listening; the number stays after the server has stopped.
int Server::port() const { return impl_->boundPort; }

}  // namespace tarvik::sim::http
