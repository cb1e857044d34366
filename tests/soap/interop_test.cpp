// The client against services it did not write: spyne's document/literal
// services (wrapped and bare, SOAP 1.1 and 1.2) and rpc-style services whose
// server checks each request strictly, all through WSDLs fetched over http.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixtures.hpp"
#include "soap/client.hpp"

extern char** environ;

namespace tarvik::soap {
namespace {

using test::describe;
using test::errorOf;

// interop_service.py in a child process, serving until its stdin closes.
class Service {
public:
    explicit Service(const std::string& mode) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const std::string script = std::string(TARVIK_SOAP_TEST_DIR) + "/interop_service.py";
        std::vector<std::string> args{"/usr/bin/python3", script, mode};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        // The first line says where it listens (bounded wait).
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        while (pid_ > 0 && line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
            char buf[256];
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        ::close(out[0]);
        if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
        else first_ = line;
    }
    ~Service() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ <= 0) return;
        for (int i = 0; i < 100; ++i) {
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return port_ > 0; }
    std::string problem() const { return "the service did not start: " + first_; }
    BStr wsdl() const { return fromUtf8("http://127.0.0.1:" + std::to_string(port_) + "/?wsdl"); }

private:
    pid_t pid_ = -1;
    int stdin_ = -1, port_ = 0;
    std::string first_;
};

struct Interop : ::testing::Test {
    std::shared_ptr<SoapClient> holder = makeClient();
    Client& client = *static_cast<Client*>(holder.get());
    std::vector<std::string> requests;

    void SetUp() override {
        client.setTrace(
            [this](TraceKind kind, std::string_view text) {
                if (kind == TraceKind::Request) requests.emplace_back(text);
            },
            {});
    }
};

const BStr kTricky = u"línea 1\r\nlínea 2 & <b> \"q\" 'a' € 𝄞";

TEST_F(Interop, SpyneDocumentLiteral) {
    struct Case { const char* mode; const char* contentType; };
    const Case cases[] = {
        {"doc-wrapped", "Content-Type: text/xml; charset=utf-8"},
        {"doc-wrapped-12", "Content-Type: application/soap+xml; charset=utf-8; action=\"Echo\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Service svc(c.mode);
        ASSERT_TRUE(svc.ok()) << svc.problem();
        client.init(svc.wsdl(), u"", u"Interop", u"");
        EXPECT_EQ(client.invoke(u"Echo", {u"uno", kTricky}), u"00|uno|" + kTricky);
        EXPECT_NE(requests.back().find(c.contentType), std::string::npos) << requests.back();
        EXPECT_EQ(client.invoke(u"Echo", {u"", u""}), u"00||");
        // A result of None comes back as xsi:nil or no element at all.
        EXPECT_EQ(client.invoke(u"Nothing", {u"x"}), u"");
        AutomationError e = errorOf([&] { client.invoke(u"Fail", {u"Remitente desconocido"}); });
        EXPECT_EQ(e.number(), errorNumber(Err::SoapFault));
        EXPECT_NE(describe(e).find("Remitente desconocido"), std::string::npos) << describe(e);
        EXPECT_NE(describe(e).find("Refused"), std::string::npos) << describe(e);  // the fault code
    }
}

TEST_F(Interop, SpyneDocumentLiteralBare) {
    Service svc("doc-bare");
    ASSERT_TRUE(svc.ok()) << svc.problem();
    client.init(svc.wsdl(), u"Interop", u"Interop", u"");
    EXPECT_EQ(client.invoke(u"Shout", {u"hola é"}), u"HOLA É");
    EXPECT_EQ(client.invoke(u"Echo", {u"a", u"b"}), u"00|a|b");  // the wrapped ones still work beside it
}

TEST_F(Interop, RpcStyles) {
    for (const char* mode : {"rpc-encoded", "rpc-literal"}) {
        SCOPED_TRACE(mode);
        Service svc(mode);
        ASSERT_TRUE(svc.ok()) << svc.problem();
        client.init(svc.wsdl(), u"", u"rpcrouter", u"");
        // The server refuses (with a fault saying why) any request whose
        // element names, order, namespaces, types or encoding style are off.
        EXPECT_EQ(client.invoke(u"Authenticate", {u"ana", u"pw&<>", u"B123"}), u"00|ana|pw&<>|B123");
        EXPECT_EQ(client.invoke(u"GetMessage", {u"tok", u"B123", kTricky}), u"00|tok|B123|" + kTricky);
        EXPECT_EQ(client.invoke(u"GetMessage", {u"", u"", u""}), u"00|||");
        AutomationError e = errorOf([&] { client.invoke(u"Fail", {u"Token caducado"}); });
        EXPECT_EQ(e.number(), errorNumber(Err::SoapFault));
        EXPECT_NE(describe(e).find("Token caducado"), std::string::npos) << describe(e);
    }
}

}  // namespace
}  // namespace tarvik::soap
