// The simulator whole, behind its own HTTP server, on hostile bytes: each
// input goes down a fresh loopback connection to one simulator (started once
// per process, fault injection off) as it stands, and the connection is then
// half-closed. Whatever came in, the simulator answers with well-formed
// HTTP/1.x responses (a status line, a Content-Length that matches the body)
// or none, and lets the connection go within its read deadline: it is never
// left holding a connection whose peer is done.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "sim/simulator.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace tarvik;
using namespace tarvik::sim;

namespace {

constexpr int kDeadlineSeconds = 1;
constexpr int kSlackSeconds = 4;  // a loaded machine, and the sanitizers

Simulator& simulator() {
    static Simulator* sim = [] {
        Config c;
        c.companies = {{"F1", "Fuzz One"}};
        c.users = {User::withPassword("fuzzer", "fuzz-pass-1@", {"F1"})};
        c.maxRequestBytes = 64 * 1024;
        c.readDeadlineSeconds = kDeadlineSeconds;
        c.controlEndpoint = false;  // a stall injected by one input would hold up the next ones
        auto* s = new Simulator(c);
        s->start("127.0.0.1", 0);
        return s;
    }();
    return *sim;
}

// Checks one response at the start of s and returns its length; npos when s
// holds only part of one (the simulator may cut a connection short).
size_t response(std::string_view s) {
    const size_t headEnd = s.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return std::string_view::npos;
    const std::string_view head = s.substr(0, headEnd);
    fuzz::check(head.size() >= 12 && (head.substr(0, 9) == "HTTP/1.1 " || head.substr(0, 9) == "HTTP/1.0 ") &&
                    head[9] >= '1' && head[9] <= '5' && std::isdigit(static_cast<unsigned char>(head[10])) &&
                    std::isdigit(static_cast<unsigned char>(head[11])),
                "a response without a status line", fuzz::shown(head));
    size_t length = std::string_view::npos;
    for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
        const size_t next = head.find("\r\n", at + 2);
        std::string line(head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2));
        for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        fuzz::check(line.find('\r') == std::string::npos && line.find('\n') == std::string::npos,
                    "a response header holds a line break", fuzz::shown(line));
        if (line.rfind("content-length:", 0) == 0) length = std::strtoul(line.c_str() + 15, nullptr, 10);
        fuzz::check(line.rfind("transfer-encoding:", 0) != 0, "a response is chunked");
        at = next;
    }
    const bool bodiless = head.substr(9, 3) == "204" || head.substr(9, 3) == "304" || head[9] == '1';
    if (bodiless) return headEnd + 4;
    fuzz::check(length != std::string_view::npos, "a response without a Content-Length", fuzz::shown(head));
    // The answer to a HEAD request announces its length and carries no body:
    // what follows its head is then the next response, or nothing.
    auto startsResponse = [&](size_t at) { return at == s.size() || s.substr(at, 7) == "HTTP/1."; };
    const size_t withBody = headEnd + 4 + length;
    if (length > 0 && startsResponse(headEnd + 4) && (withBody > s.size() || !startsResponse(withBody)))
        return headEnd + 4;
    if (s.size() < withBody) return std::string_view::npos;
    return withBody;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Simulator& sim = simulator();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    fuzz::check(fd >= 0, "no socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(sim.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Out of local ports (connections in TIME_WAIT after a long run) is no finding.
        const int e = errno;
        close(fd);
        fuzz::check(e == EADDRNOTAVAIL || e == EAGAIN, "the simulator is not listening", std::strerror(e));
        return 0;
    }

    const std::string input = fuzz::expand(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto start = std::chrono::steady_clock::now();
    auto elapsedMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    // Writes and reads interleaved, so that a simulator that answers before it
    // has read everything never blocks the harness.
    std::string got;
    size_t sent = 0;
    bool halfClosed = false;
    for (;;) {
        if (sent == input.size() && !halfClosed) {
            shutdown(fd, SHUT_WR);
            halfClosed = true;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
        const long left = (kDeadlineSeconds + kSlackSeconds) * 1000L - elapsedMs();
        fuzz::check(left > 0, "the simulator holds a connection its peer is done with",
                    std::to_string(sent) + " of " + std::to_string(input.size()) + " bytes sent");
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        if (p.revents & POLLOUT) {
            const ssize_t n = send(fd, input.data() + sent, std::min<size_t>(input.size() - sent, 65536), MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            else if (n < 0) { sent = input.size(); halfClosed = true; }  // the simulator closed: nothing more goes
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    for (std::string_view rest = got; !rest.empty();) {
        const size_t n = response(rest);
        if (n == std::string_view::npos) break;
        rest.remove_prefix(n);
    }
    return 0;
}
