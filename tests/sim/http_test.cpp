// The simulator's HTTP layer seen from raw sockets: ports it will not share,
// request limits however the body is framed, deadlines and slow peers,
// keep-alive, framing errors and compression.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "sim/http_server.hpp"
#include "sim/platform.hpp"
#include "sim/simulator.hpp"
#include "tests/sim/loopback.hpp"

using namespace tarvik::sim;
using namespace std::chrono_literals;

namespace {

// A complete Authenticate call that the tests expect to be answered with 200. Several tests append
// spaces after the closing tag to make it larger without making it invalid.
const std::string kLogin =
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
    "<m:Authenticate xmlns:m=\"urn:TarvikWS\"><user>ana</user><pass>ana-sim-1</pass><esnif>A12345674</esnif>"
    "</m:Authenticate></s:Body></s:Envelope>";

// The constructor of this global runs before main, so SIGPIPE is ignored in the whole process
// before the first test starts. Without it, a write to a peer that has gone could end the test
// program instead of returning an error.
struct IgnoreSigpipe {
    IgnoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }
} ignoreSigpipe;

// One TCP connection to the simulator, written and read by hand.
struct Conn {
    // The Conn owns this descriptor until its destructor closes it, so a Conn is kept in place or
    // behind a unique_ptr and is not copied. A negative value is left alone by the destructor.
    int fd = -1;
    explicit Conn(int port) : fd(tarvik::sim::test::connectLoopback(port)) {}
    ~Conn() {
        if (fd >= 0) ::close(fd);
    }
    // Loops because the kernel may take only part of the data at a time. False means the peer
    // stopped accepting; earlier bytes may already have gone out, so a false result doesn't mean
    // that nothing was sent.
    bool send(const std::string& s) {
        std::size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Reads until one whole response (by its Content-Length) or the end of
    // the stream or the time runs out. Keeps what follows for the next call.
    std::string buffer;
    // Set once recv reports the end of the stream or an error, and not cleared again. After that,
    // response() serves only what is left in the buffer.
    bool closed = false;
    // Gives one of three results: a whole response, whatever was left when the stream ended
    // (perhaps an empty string), or the text so far behind a "(timed out) " mark. A response
    // without Content-Length counts as ending at its blank line, which is how an interim 100
    // Continue comes out on its own.
    std::string response(std::chrono::milliseconds within = 5000ms) {
        auto end = std::chrono::steady_clock::now() + within;
        // The buffer is examined before the socket is read, so when one recv brings in two
        // pipelined answers, the second call returns its answer without waiting for more data.
        for (;;) {
            auto head = buffer.find("\r\n\r\n");
            if (head != std::string::npos) {
                std::size_t length = 0;
                auto cl = buffer.find("Content-Length: ");
                // The name with its colon and space is 16 characters, so the number starts at cl +
                // 16. The cl < head test keeps a Content-Length in the body, or in the next
                // buffered response, from being taken for this one's. The search is
                // case-sensitive.
                if (cl != std::string::npos && cl < head) length = std::stoul(buffer.substr(cl + 16));
                // The 4 is the blank line's "\r\n\r\n". With head at 40 and a length of 5, the
                // response is complete at 49 bytes, and byte 49 onwards belongs to the next one.
                if (buffer.size() >= head + 4 + length) {
                    std::string r = buffer.substr(0, head + 4 + length);
                    buffer.erase(0, head + 4 + length);
                    return r;
                }
            }
            // Taking the buffer out leaves it empty, so later calls on a closed connection return
            // "" at once instead of repeating the remainder.
            if (closed) return std::exchange(buffer, {});
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // The prefix keeps the text from equalling an expected status line, while the partial
            // data still shows in the failure message. The buffer is kept, so a later call can
            // complete the response.
            if (left.count() <= 0) return "(timed out) " + buffer;
            pollfd p{fd, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the deadline decides.
            // The time left is worked out anew each round, so data trickling in can't extend the
            // total wait.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // A reset counts as closed just like an orderly end; the tests make no difference
            // between them.
            if (n <= 0) closed = true;
            else buffer.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Whether the server has closed the connection (within the time).
    bool closedBy(std::chrono::milliseconds within) {
        // Any response that arrives here is thrown away, and it also ends the wait before the
        // close is seen. Read the expected answers first, then call this.
        response(within);
        return closed;
    }
};

// The extra text goes in as raw header lines, so each line in it must end with "\r\n"; otherwise
// it would run into Content-Length.
std::string post(const std::string& body, const std::string& extra = "") {
    return "POST /rpcrouter HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Without a line end, find gives npos and the whole string is returned, so a timed-out or cut-off
// answer appears in full in the failure message.
std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// Returns a listening loopback socket that the caller must close, or -1 if bind or listen fails.
// Port 0 lets the kernel choose a free port. Connections are not accepted; the socket only has to
// occupy the port.
int listenerOn(int port, bool shareable) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Both options have to be set before bind to influence whether the address can be shared.
    if (shareable) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(SimHttp, APortInUseIsNeverShared) {
    Simulator first(sampleConfig());
    // Port 0 asks for a free port, and port() then tells which one it was, so the test doesn't
    // depend on a fixed number being available.
    first.start("127.0.0.1", 0);
    const int taken = first.port();

    // Another simulator, on the same address and on every address.
    for (const char* host : {"127.0.0.1", "0.0.0.0"}) {
        Simulator second(sampleConfig());
        try {
            second.start(host, taken);
            FAIL() << "a second simulator listens on " << host << ":" << taken;
        } catch (const std::runtime_error& e) {
            // Checking the text as well as the exception type makes sure that the start failed
            // because of the port and not for some unrelated reason.
            EXPECT_NE(std::string(e.what()).find("address already in use"), std::string::npos) << e.what();
        }
    }
    // Another program's socket, even one that offers to share the port.
    for (bool shareable : {false, true}) {
        int fd = listenerOn(0, shareable);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        // The socket was bound to port 0, so the number the kernel picked has to be read back
        // before the simulator can be pointed at it.
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        Simulator sim(sampleConfig());
        EXPECT_THROW(sim.start("127.0.0.1", ntohs(a.sin_port)), std::runtime_error) << shareable;
        ::close(fd);
    }
    // The first one still answers.
    Conn c(taken);
    // The failed starts above must leave the first listener undisturbed, so a full call is made
    // and not just a connection.
    ASSERT_TRUE(c.send(post(kLogin)));
    EXPECT_EQ(statusLine(c.response()), "HTTP/1.1 200 OK");
}

// The limit has to be in the Config when the Simulator is constructed, hence the lambda as its
// initialiser. GoogleTest builds a new fixture for each test, so the tests using it don't share a
// server.
struct SmallLimit : testing::Test {
    Simulator sim{[] {
        Config c = sampleConfig();
        c.maxRequestBytes = 64 * 1024;
        return c;
    }()};
    void SetUp() override { sim.start(); }
};

// Lower-case hexadecimal without a prefix, the form a chunk size line takes: 255 becomes "ff".
std::string hex(std::size_t n) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", n);
    return size;
}

// Frames a body as chunks of at most piece bytes, which must not be 0 or the loop wouldn't
// advance. Ten bytes with piece 4 give chunks of 4, 4 and 2, then the last chunk. An empty body
// gives the last chunk alone.
std::string chunked(const std::string& body, std::size_t piece) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); i += piece) {
        std::size_t n = std::min(piece, body.size() - i);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size + body.substr(i, n) + "\r\n";
    }
    // These closing 5 bytes are what callers cut into: dropping 2 removes the final blank line so
    // that a trailer can follow, and dropping 5 leaves a body without an end.
    return out + "0\r\n\r\n";
}

// Ends with the blank line, so chunk data can be appended directly.
const std::string kChunkedHead =
    "POST /rpcrouter HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST_F(SmallLimit, TheLimitHoldsHoweverTheBodyArrives) {
    // The 70 KiB of spaces alone exceed the fixture's 64 KiB. The message is still well-formed, so
    // a refusal can only come from its size.
    const std::string padded = kLogin + std::string(70 * 1024, ' ');  // whitespace XML allows
    // The same content is framed in different ways so that the limit is seen to apply to the
    // decoded body. In the one-byte case each body byte takes 6 bytes on the wire, "1\r\n", the
    // byte and "\r\n", and no single chunk is anywhere near the limit.
    struct Case {
        const char* what;
        std::string request;
        const char* status;
    } cases[] = {
        {"within the limit, chunked", kChunkedHead + chunked(kLogin, 100), "HTTP/1.1 200 OK"},
        {"within the limit, one chunk with an extension",
         kChunkedHead + hex(kLogin.size()) + ";name=value\r\n" + kLogin + "\r\n0\r\n\r\n", "HTTP/1.1 200 OK"},
        {"within the limit, with a trailer", kChunkedHead + chunked(kLogin, 7).substr(0, chunked(kLogin, 7).size() - 2) +
                                                 "X-Sum: 1\r\n\r\n", "HTTP/1.1 200 OK"},
        {"over, by Content-Length", post(padded), "HTTP/1.1 413 Payload Too Large"},
        {"over, one big chunk", kChunkedHead + chunked(padded, padded.size()), "HTTP/1.1 413 Payload Too Large"},
        {"over, small chunks", kChunkedHead + chunked(padded, 1000), "HTTP/1.1 413 Payload Too Large"},
        {"over, one-byte chunks", kChunkedHead + chunked(padded, 1), "HTTP/1.1 413 Payload Too Large"},
    };
    for (auto& c : cases) {
        Conn conn(sim.port());
        conn.send(c.request);  // may fail part-way once the server has refused
        EXPECT_EQ(statusLine(conn.response()), c.status) << c.what;
    }
}

TEST_F(SmallLimit, AnEndlessChunkedBodyIsNotRead) {
    // A body that never ends: the server answers 413 and stops reading, so
    // the sender cannot go on for long.
    Conn conn(sim.port());
    ASSERT_TRUE(conn.send(kChunkedHead));
    const std::string chunk = chunked(std::string(64 * 1024, 'x'), 64 * 1024);
    // What remains is one chunk: "10000\r\n", 65536 bytes of data and "\r\n". The first one
    // exactly fills the limit, and the second goes over it.
    const std::string piece = chunk.substr(0, chunk.size() - 5);  // without the last chunk
    std::size_t sent = 0;
    // Ends the loop at 256 MiB should the server keep reading, so that the test fails instead of
    // running on.
    const std::size_t cap = 256u << 20;
    while (sent < cap && conn.send(piece)) sent += piece.size();
    // Some data is still accepted after the server stops reading, because the socket buffers on
    // both sides have to fill first. The 32 MiB bound leaves ample room for that while staying far
    // below the cap.
    EXPECT_LT(sent, 32u << 20) << "the server went on reading";
    EXPECT_EQ(statusLine(conn.response()), "HTTP/1.1 413 Payload Too Large");
}

TEST(SimHttp, LargeMessagesFitByDefault) {
    // Messages of a few MB (scanned documents as Base64) are everyday traffic.
    Simulator sim(sampleConfig());
    sim.start();
    Platform& p = sim.platform();
    // The result looks like "00|" and then the value, so dropping three characters leaves the
    // token.
    std::string token = p.call("Authenticate", {"ana", "ana-sim-1", "A12345674"}).substr(3);
    const std::string body(4u << 20, 'Q');  // 4 MiB of Base64
    const std::string send =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<m:SendMessage xmlns:m=\"urn:TarvikWS\"><token>" + token + "</token><esnif>A12345674</esnif>"
        "<typeMessage>T</typeMessage><esnifSender>A12345674</esnifSender><esnifRecipient>B87654321</esnifRecipient>"
        "<format>F</format><message>" + body + "</message><reserved/></m:SendMessage></s:Body></s:Envelope>";
    for (bool isChunked : {false, true}) {
        Conn conn(sim.port());
        ASSERT_TRUE(conn.send(isChunked ? kChunkedHead + chunked(send, 16384) : post(send)));
        std::string r = conn.response();
        EXPECT_EQ(statusLine(r), "HTTP/1.1 200 OK") << isChunked;
        // The text stops one digit short on purpose: the two messages are numbered 1001 and 1002,
        // and this prefix matches both.
        EXPECT_NE(r.find("00|100"), std::string::npos) << isChunked;
    }
    // An ASSERT, because the next line indexes the second message. That one came in chunked, so
    // comparing its body shows that the chunks were joined without loss.
    ASSERT_EQ(p.queue("B87654321").size(), 2u);
    EXPECT_EQ(p.queue("B87654321")[1].body, body);
}

TEST(SimHttp, FramingErrorsAreRefused) {
    Simulator sim(sampleConfig());
    sim.start();
    // Each request is meant to be wrong in one respect. For "both framings", the "0\r\n\r\n" is a
    // complete chunked body and also exactly 5 bytes, so the two headers agree on where it ends
    // and only their presence together is at fault. The huge chunk is refused from its size line,
    // as no data follows it.
    struct Case {
        const char* what;
        std::string request;
        const char* status;
    } cases[] = {
        {"both framings", "POST /rpcrouter HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"conflicting lengths", "POST /rpcrouter HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         "HTTP/1.1 400 Bad Request"},
        {"unknown transfer coding", "POST /rpcrouter HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 501 Not Implemented"},
        {"bad chunk size", kChunkedHead + "zz\r\nab\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"chunk without its line end", kChunkedHead + "2\r\nabX\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"huge chunk size", kChunkedHead + "fffffffffffffff\r\n", "HTTP/1.1 413 Payload Too Large"},
        {"header without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bad length", "POST /rpcrouter HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"other version", "GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"request line", "GET /\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"compressed body", "POST /rpcrouter HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 415 Unsupported Media Type"},
        {"headers too large", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"unknown path", "GET /nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"wrong method", "PUT /rpcrouter HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
    };
    for (auto& c : cases) {
        // A new connection for each case, since the server can't be expected to find the next
        // request after broken framing.
        Conn conn(sim.port());
        conn.send(c.request);
        EXPECT_EQ(statusLine(conn.response()), c.status) << c.what;
    }
}

TEST(SimHttp, KeepAliveHasNoLowRequestLimitAndTakesPipelinedRequests) {
    Simulator sim(sampleConfig());
    sim.start();
    Conn conn(sim.port());
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(conn.send(post(kLogin))) << i;
        std::string r = conn.response();
        ASSERT_EQ(statusLine(r), "HTTP/1.1 200 OK") << i;
        // Besides answering, the server must not announce that it is about to close, or a client
        // would give up the connection.
        EXPECT_EQ(r.find("Connection: close"), std::string::npos) << i;
    }
    // Three requests in one write, answered in order on the same connection.
    ASSERT_TRUE(conn.send(post(kLogin) + "GET /TarvikWS.wsdl HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + post(kLogin)));
    EXPECT_NE(conn.response().find("00|"), std::string::npos);
    EXPECT_NE(conn.response().find("<definitions"), std::string::npos);
    EXPECT_NE(conn.response().find("00|"), std::string::npos);
    // Fifty from the loop and two from the pipelined write; the WSDL request between them is not
    // an Authenticate call.
    EXPECT_EQ(sim.callCount("Authenticate"), 52);
    // Expect: 100-continue gets its interim answer before the body goes.
    ASSERT_TRUE(conn.send("POST /rpcrouter HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
                          std::to_string(kLogin.size()) + "\r\n\r\n"));
    // Only the headers have been sent so far, so a server that waited for the body would make this
    // time out. The interim answer has no Content-Length, so response() returns it alone and
    // leaves the final answer for the next call.
    EXPECT_EQ(statusLine(conn.response()), "HTTP/1.1 100 Continue");
    ASSERT_TRUE(conn.send(kLogin));
    EXPECT_EQ(statusLine(conn.response()), "HTTP/1.1 200 OK");
    // HEAD: the headers of the answer, no body, and the connection ends.
    {
        Conn head(sim.port());
        // A second request is sent behind the HEAD in the same write, to show that it gets no
        // answer once the connection is to end.
        ASSERT_TRUE(head.send("HEAD /TarvikWS.wsdl HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"));
        std::string r = head.response();
        EXPECT_EQ(statusLine(r), "HTTP/1.1 200 OK");
        EXPECT_NE(r.find("Connection: close"), std::string::npos);
        // When the HEAD answer gives a Content-Length, response() waits for a body that doesn't
        // come and returns only when the stream ends. That is why closed can be checked without
        // another wait.
        EXPECT_TRUE(head.closed);
        // No body, and nothing for the request after it.
        EXPECT_EQ(r.size(), r.find("\r\n\r\n") + 4) << r;
    }
    // Connection: close is honoured.
    ASSERT_TRUE(conn.send(post(kLogin, "Connection: close\r\n")));
    EXPECT_NE(conn.response().find("Connection: close"), std::string::npos);
    EXPECT_TRUE(conn.closedBy(2000ms));
}

// Requests one after another on a connection, in one write or apart: each
// reaches the handler with its own line, headers, query and body and
// nothing of the one before, and its own answer's headers and type.
TEST(SimHttp, EachRequestOnAConnectionIsItsOwn) {
    http::Options o;
    // The handler writes everything it was given into the answer's body, so anything left over
    // from an earlier request shows up as extra text. Only /typed adds a header and its own type,
    // which would likewise show if they carried over to the next answer.
    http::Server server(o, [](const http::Request& req, http::Response& res) {
        std::string seen = req.method + " " + req.target + " " + req.path + " " + req.version + "\n";
        for (const auto& [k, v] : req.headers) seen += k + "=" + v + "\n";
        for (const auto& [k, v] : req.params) seen += "param " + k + "=" + v + "\n";
        seen += "body " + req.body;
        if (req.path == "/typed") {
            res.headers.emplace_back("X-Only", "this one");
            res.set(seen, "application/x-typed");
        } else {
            res.set(seen, "text/plain");
        }
    });
    const int port = server.bind("127.0.0.1", 0);
    // run() gets a thread of its own because the test needs this one for the client side; stop()
    // at the end lets it return so that join can finish.
    std::thread loop([&] { server.run(); });
    // The expected texts also pin down the parsing: header names arrive in lower case and in
    // order, "  other " is trimmed to "other", query parameters come before form fields, and "%41"
    // becomes "A" in path while target keeps it as sent.
    struct Case {
        const char* what;
        std::string request;
        std::string seen;
        std::string type;
    } cases[] = {
        {"a POST with a long header and a form",
         "POST /typed?q=1 HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(200, 'x') +
             "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\na=b&c=d",
         "POST /typed?q=1 /typed HTTP/1.1\nhost=h\nx-long=" + std::string(200, 'x') +
             "\ncontent-type=application/x-www-form-urlencoded\ncontent-length=7\nparam q=1\nparam a=b\nparam c=d\n"
             "body a=b&c=d",
         "Content-Type: application/x-typed\r\n"},
        {"a GET with fewer headers", "GET /plain HTTP/1.1\r\nHOST:  other \r\n\r\n",
         "GET /plain /plain HTTP/1.1\nhost=other\nbody ", "Content-Type: text/plain\r\n"},
        {"a GET with none", "GET /p%41th HTTP/1.1\r\n\r\n", "GET /p%41th /pAth HTTP/1.1\nbody ",
         "Content-Type: text/plain\r\n"},
        {"more headers than before", "PUT /typed HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nContent-Length: 2\r\n\r\nhi",
         "PUT /typed /typed HTTP/1.1\na=1\nb=2\nc=3\nd=4\ncontent-length=2\nbody hi",
         "Content-Type: application/x-typed\r\n"},
    };
    // Sent apart, each request starts with nothing buffered behind it. Sent together, the server
    // has to find each request's end within data it may already hold.
    for (const bool together : {false, true}) {
        Conn conn(port);
        std::string all;
        for (const auto& c : cases) all += c.request;
        if (together) {
            ASSERT_TRUE(conn.send(all));
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (together ? ", in one write" : ""));
            if (!together) {
                ASSERT_TRUE(conn.send(c.request));
            }
            const std::string r = conn.response();
            ASSERT_EQ(statusLine(r), "HTTP/1.1 200 OK") << r;
            // The whole body is compared, not searched, so an additional header or parameter fails
            // as surely as a missing one.
            EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), c.seen);
            EXPECT_NE(r.find(c.type), std::string::npos) << r;
            // Checks both directions: the header must be there for the /typed requests and absent
            // from the others.
            EXPECT_EQ(r.find("X-Only") != std::string::npos, c.type.find("typed") != std::string::npos) << r;
        }
    }
    server.stop();
    loop.join();
}

TEST(SimHttp, APeerThatClosesItsSideGetsItsAnswers) {
    Simulator sim(sampleConfig());
    sim.start();
    // The 40 bytes stop inside the Host line (the request line takes 26 with its line end), so the
    // cut request has no complete headers. It must get no answer, not even an error, while a
    // complete request before it is still served.
    struct Case {
        const char* what;
        std::string requests;
        int answers;
    } cases[] = {
        {"one request", post(kLogin), 1},
        {"two pipelined", post(kLogin) + post(kLogin), 2},
        {"one and a half", post(kLogin) + post(kLogin).substr(0, 40), 1},
        {"half of one", post(kLogin).substr(0, 40), 0},
    };
    for (auto& c : cases) {
        Conn conn(sim.port());
        ASSERT_TRUE(conn.send(c.requests)) << c.what;
        ::shutdown(conn.fd, SHUT_WR);
        for (int i = 0; i < c.answers; ++i) EXPECT_EQ(statusLine(conn.response()), "HTTP/1.1 200 OK") << c.what;
        EXPECT_TRUE(conn.closedBy(2000ms)) << c.what;
        EXPECT_EQ(conn.buffer, "") << c.what;
    }
}

TEST(SimHttp, SlowConnectionsStarveNoOneAndMeetTheDeadline) {
    Config c = sampleConfig();
    // Two seconds is longer than the 1.5 s each quick call is allowed below and shorter than the 3
    // s between dripped bytes.
    c.readDeadlineSeconds = 2;
    Simulator sim(c);
    sim.start();
    // Twenty peers that drip their requests a byte at a time; one of them
    // after a first call on the same connection.
    std::vector<std::unique_ptr<Conn>> slow;
    slow.push_back(std::make_unique<Conn>(sim.port()));
    // This peer completes a call first, so its deadline has to apply to a later request on a kept
    // connection as well as to a first one.
    ASSERT_TRUE(slow.back()->send(post(kLogin)));
    ASSERT_EQ(statusLine(slow.back()->response()), "HTTP/1.1 200 OK");
    ASSERT_TRUE(slow.back()->send("P"));
    for (int i = 1; i < 20; ++i) {
        slow.push_back(std::make_unique<Conn>(sim.port()));
        ASSERT_TRUE(slow.back()->send("P"));
    }
    std::atomic<bool> done{false};
    std::thread drip([&] {
        const std::string rest = post(kLogin).substr(1);
        for (std::size_t i = 0; i < rest.size() && !done; ++i) {
            // This thread only writes, using fd, while the main thread reads through buffer and
            // closed, so the two can work on the same Conn. Failed sends are ignored, because the
            // server closes these connections along the way.
            for (auto& s : slow) s->send(rest.substr(i, 1));
            // The 3 s pause is cut into 100 ms steps so that the thread notices done soon and the
            // join doesn't have to sit out a full pause.
            for (int t = 0; t < 30 && !done; ++t) std::this_thread::sleep_for(100ms);  // a byte every 3 s
        }
    });
    // Meanwhile everyone else is served at once.
    for (int i = 0; i < 20; ++i) {
        Conn quick(sim.port());
        ASSERT_TRUE(quick.send(post(kLogin)));
        // The 1.5 s allowance is below the 2 s deadline, so a quick call stuck behind the slow
        // peers until they were dropped would fail here.
        EXPECT_EQ(statusLine(quick.response(1500ms)), "HTTP/1.1 200 OK") << i;
    }
    // And the slow ones are told off once their deadline has passed.
    for (auto& s : slow) {
        std::string r = s->response(5000ms);
        EXPECT_EQ(statusLine(r), "HTTP/1.1 408 Request Timeout");
    }
    done = true;
    drip.join();
    // One complete call from the first slow peer and twenty quick ones. The dripped requests must
    // not have reached the platform.
    EXPECT_EQ(sim.callCount(), 21);
}

TEST(SimHttp, ResetNeedsNoBodyAndEmptiesTheQueuesWhenAsked) {
    Simulator sim(sampleConfig());
    sim.start();
    Platform& p = sim.platform();
    std::string t = p.call("Authenticate", {"ana", "ana-sim-1", "A12345674"}).substr(3);
    auto send = [&] { return p.call("SendMessage", {t, "A12345674", "T", "A12345674", "B87654321", "F", "", ""}); };
    EXPECT_EQ(send(), "00|1001");
    // Set so that the last send can show it is gone: an ordinary numbered answer there means that
    // the reset cleared the fault.
    sim.injectFault({FaultMode::Empty, 5, 0, "", ""});
    // The cases run in order on one simulator, so the queue counts build on each other. The
    // message sent above survives a plain reset, messages=0 and the refused value, and goes only
    // with messages=1, given here as a form field and not in the query.
    struct Case {
        const char* request;
        const char* status;
        std::size_t queued;  // messages for B afterwards
    } cases[] = {
        // No body, no length: a bare POST.
        {"POST /control/reset HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tarvik-Control: 1\r\n\r\n", "HTTP/1.1 200 OK", 1},
        {"POST /control/reset?messages=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tarvik-Control: 1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK", 1},
        {"POST /control/reset?messages=yes HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tarvik-Control: 1\r\n\r\n", "HTTP/1.1 400 Bad Request", 1},
        {"POST /control/reset HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tarvik-Control: 1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 10\r\n\r\nmessages=1",
         "HTTP/1.1 200 OK", 0},
    };
    for (auto& c : cases) {
        Conn conn(sim.port());
        conn.send(c.request);
        EXPECT_EQ(statusLine(conn.response()), c.status) << c.request;
        EXPECT_EQ(p.queue("B87654321").size(), c.queued) << c.request;
    }
    // The faults went with the first reset; numbering goes on.
    EXPECT_EQ(send(), "00|1002");
}

TEST(SimHttp, ALargeBodyHasTimeToArrive) {
    Config c = sampleConfig();
    c.readDeadlineSeconds = 1;
    Simulator sim(c);
    sim.start();
    // 3 MiB in three parts over 1.5 s: past the bare deadline, within the
    // second a MiB that a large body gets on top.
    const std::string request = post(kLogin + std::string(3u << 20, ' '));
    Conn conn(sim.port());
    const std::size_t third = request.size() / 3;
    for (int i = 0; i < 3; ++i) {
        // The last part runs to the end of the string, taking the bytes that the division by 3
        // leaves over.
        ASSERT_TRUE(conn.send(request.substr(i * third, i == 2 ? std::string::npos : third)));
        // Two pauses of 750 ms make the 1.5 s. With about 3 s added to the 1 s deadline, the
        // request has roughly 4 s to arrive.
        if (i < 2) std::this_thread::sleep_for(750ms);
    }
    EXPECT_EQ(statusLine(conn.response()), "HTTP/1.1 200 OK");
}

std::string gunzip(const std::string& in) {
    z_stream z{};
    // Adding 16 to the window bits of 15 makes zlib expect a gzip header and trailer; data in the
    // plain zlib format is rejected.
    inflateInit2(&z, 15 + 16);
    // Everything is unpacked in one call, so this 1 MiB is the most it can return. A longer result
    // doesn't reach Z_STREAM_END and comes back as "(not gzip)".
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : "(not gzip)";
}

TEST(SimHttp, CompressionOnlyWhenConfiguredAndAccepted) {
    // Left without its blank line so that each request can add an Accept-Encoding header or none.
    // The fixed Host keeps the requests alike for both simulators, although their ports differ.
    const std::string wsdl = "GET /TarvikWS.wsdl HTTP/1.1\r\nHost: 127.0.0.1:1\r\n";
    std::string plain;
    {
        Simulator sim(sampleConfig());
        sim.start();
        Conn conn(sim.port());
        // The client accepts gzip here but the configuration doesn't ask for it, so the answer
        // must stay uncompressed. Its body is the reference for the cases below.
        conn.send(wsdl + "Accept-Encoding: gzip, deflate, br\r\n\r\n");
        plain = conn.response();
        EXPECT_EQ(plain.find("Content-Encoding"), std::string::npos);
        plain = plain.substr(plain.find("\r\n\r\n") + 4);
        ASSERT_NE(plain.find("<definitions"), std::string::npos);
    }
    Config c = parseConfig("compress = gzip\n");
    Simulator sim(c);
    sim.start();
    // "*" covers gzip as well, but a q of 0 on gzip itself refuses it even when "*" follows. The
    // null entry sends no Accept-Encoding at all, which also means no compression.
    struct Case {
        const char* accept;
        bool gzip;
    } cases[] = {{"gzip", true}, {"deflate, gzip;q=0.5", true}, {"*", true}, {"deflate", false},
                 {"gzip;q=0", false}, {"gzip;q=0.0, *", false}, {nullptr, false}};
    for (auto& k : cases) {
        Conn conn(sim.port());
        conn.send(wsdl + (k.accept ? std::string("Accept-Encoding: ") + k.accept + "\r\n" : "") + "\r\n");
        std::string r = conn.response();
        std::string body = r.substr(r.find("\r\n\r\n") + 4);
        bool zipped = r.find("Content-Encoding: gzip\r\n") != std::string::npos;
        EXPECT_EQ(zipped, k.gzip) << (k.accept ? k.accept : "(none)");
        // Whichever form was sent, the content has to match the uncompressed answer of the first
        // simulator.
        EXPECT_EQ(zipped ? gunzip(body) : body, plain) << (k.accept ? k.accept : "(none)");
    }
}

}  // namespace
