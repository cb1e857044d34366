// The simulator's HTTP/1.1 server. One thread reads every connection with
// epoll and hands a request to a worker only once it has arrived whole, so a
// slow or idle connection costs a buffer and no thread. Each request must
// arrive within a deadline and within a size limit however its body is
// framed (Content-Length or chunked); keep-alive has no request limit;
// replies go out with TCP_NODELAY and, when asked for, gzip.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::sim::http {

struct Request {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // percent-decoded
    std::string version;  // "HTTP/1.1" or "HTTP/1.0"
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;     // decoded from chunks when sent chunked
    std::vector<std::pair<std::string, std::string>> params;  // query, then a form body
    std::string remoteAddress, localAddress;
    int remotePort = 0, localPort = 0;

    // The first header of that name (any case), or "".
    std::string header(std::string_view name) const;
    // The same without a copy, valid as long as the request is.
    std::string_view headerValue(std::string_view name) const;
    bool hasParam(std::string_view name) const;
    std::string param(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool drop = false;   // close the connection without a reply
    bool close = false;  // close the connection after the reply

    void set(std::string body, std::string_view contentType);
};

using Handler = std::function<void(const Request&, Response&)>;

struct Options {
    std::size_t maxRequestBytes = 64u << 20;  // the body, after chunk decoding
    std::size_t maxHeaderBytes = 64u << 10;   // request line and headers
    int requestDeadlineMs = 5000;  // from a request's first byte to its last
    int idleTimeoutMs = 5000;      // a kept-alive connection waiting for a request
    int writeTimeoutMs = 30000;    // a reply not taken by the peer within it is dropped
    bool keepAlive = true;         // off: every reply closes its connection
    bool gzip = false;             // compress replies for peers that accept gzip
    std::size_t maxConnections = 1024;
    std::size_t maxWorkers = 64;   // threads running handlers, started as needed
};

class Server {
public:
    Server(Options options, Handler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens without sharing the port: an address already taken
    // (by any process) throws std::runtime_error "... address already in use".
    // Port 0 picks a free port. Returns the port.
    int bind(const std::string& host, int port);
    // Serves until stop(); the calling thread runs the reading loop.
    void run();
    // Ends run(): no new request is taken, running handlers finish, every
    // connection is closed. Safe from any thread, more than once.
    void stop();
    bool running() const;
    int port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Percent-decoding of a query or form component ("+" is a blank).
std::string urlDecode(std::string_view text);
// The reason phrase of a status code.
const char* reasonPhrase(int status);

}  // namespace tarvik::sim::http
