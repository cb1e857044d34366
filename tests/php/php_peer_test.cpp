// Whole sessions of TarvikWS, through our SOAP client, against a platform
// written on PHP's SoapServer (peer.php): rpc/encoded and rpc/literal, SOAP
// 1.1 and 1.2, one description per style written here. The peer runs as
// `php -S` on a free loopback port for the whole suite and is stopped at its
// end, however the tests went.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/tarvik_ws.hpp"
#include "soap/client.hpp"
#include "soap/errors.hpp"
#include "tests/support/error_of.hpp"
#include "util/automation.hpp"

// POSIX leaves the declaration of this variable to the program. PhpPeer copies it to build the
// child's environment.
extern char** environ;

namespace {

using tarvik::AutomationError;
using tarvik::BStr;

// The name does triple duty: it is the stem of the description file, the path of the service
// address written in it, and the source of the test's name.
struct Style {
    const char* name;
    bool encoded;
    bool soap12;
};

const Style kStyles[] = {
    {"rpc-encoded-11", true, false},
    {"rpc-literal-11", false, false},
    {"rpc-encoded-12", true, true},
    {"rpc-literal-12", false, true},
};

// The platform's operations and their argument lists, in call order.
struct Operation {
    // This name also forms the message names and the soapAction, so a change here changes all of
    // them together.
    const char* name;
    std::vector<const char*> parts;
};

const Operation kOperations[] = {
    {"Authenticate", {"user", "pass", "esnif"}},
    {"SendMessage", {"token", "esnif", "typeMessage", "esnifSender", "esnifRecipient", "format", "message", "extra"}},
    {"GetPendingMessages", {"token", "esnif", "from"}},
    {"GetMessage", {"token", "esnif", "trkId"}},
    {"GetEntregueseAdmitase", {"token", "esnif", "tipoDoc", "nifConsignatario", "numEntregueseAdmitase", "refMatricula"}},
    {"GetImportManifest", {"token", "esnif", "portOfCall"}},
    {"GetEscala", {"token", "esnif", "portOfCall"}},
    {"GenericWS", {"token", "esnif", "function", "params", "fields", "records"}},
};

// One pass over kOperations fills the messages, the port type and the binding, which keeps their
// cross references in step. GetEscala gives a message GetEscalaRequest with the parts token, esnif
// and portOfCall, and its input refers to tns:GetEscalaRequest.
std::string wsdlFor(const Style& s, const std::string& address) {
    // Only the namespace bound to the soap prefix tells a SOAP 1.2 binding from a 1.1 one. The
    // elements below are written the same way for both.
    const std::string soapNs = s.soap12 ? "http://schemas.xmlsoap.org/wsdl/soap12/" : "http://schemas.xmlsoap.org/wsdl/soap/";
    const std::string encoding = s.soap12 ? "http://www.w3.org/2003/05/soap-encoding" : "http://schemas.xmlsoap.org/soap/encoding/";
    const std::string body = s.encoded ? "<soap:body use=\"encoded\" namespace=\"urn:tarvik:platform\" encodingStyle=\"" + encoding + "\"/>"
                                       : "<soap:body use=\"literal\" namespace=\"urn:tarvik:platform\"/>";
    std::string messages, portType, binding;
    for (const Operation& op : kOperations) {
        const std::string n = op.name;
        messages += "<message name=\"" + n + "Request\">";
        for (const char* p : op.parts) messages += std::string("<part name=\"") + p + "\" type=\"xsd:string\"/>";
        messages += "</message><message name=\"" + n + "Response\"><part name=\"return\" type=\"xsd:string\"/></message>\n";
        portType += "<operation name=\"" + n + "\"><input message=\"tns:" + n + "Request\"/><output message=\"tns:" + n +
                    "Response\"/></operation>\n";
        binding += "<operation name=\"" + n + "\"><soap:operation soapAction=\"urn:tarvik:platform#" + n + "\"/><input>" + body +
                   "</input><output>" + body + "</output></operation>\n";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<definitions name=\"TarvikPlatform\" targetNamespace=\"urn:tarvik:platform:wsdl\" "
           "xmlns=\"http://schemas.xmlsoap.org/wsdl/\" xmlns:soap=\"" + soapNs + "\" xmlns:tns=\"urn:tarvik:platform:wsdl\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n" + messages +
           "<portType name=\"PlatformPortType\">\n" + portType + "</portType>\n"
           "<binding name=\"PlatformBinding\" type=\"tns:PlatformPortType\">"
           "<soap:binding style=\"rpc\" transport=\"http://schemas.xmlsoap.org/soap/http\"/>\n" + binding + "</binding>\n"
           "<service name=\"TarvikPlatform\"><port name=\"rpcrouter\" binding=\"tns:PlatformBinding\">"
           "<soap:address location=\"" + address + "\"/></port></service>\n</definitions>\n";
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before the port is used, so the number is a candidate, not a reservation. A failure gives
// 0, which start ignores.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Tells whether something listens on the port, not who: the connection is closed again without a
// byte sent.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// `php -S 127.0.0.1:PORT -t DIR peer.php`, started on a free port and
// stopped (its process only) when the object goes.
class PhpPeer {
public:
    PhpPeer() {
        // The process id keeps test runs that overlap in separate directories. What an earlier
        // process with the same id left behind is removed first.
        dir_ = std::filesystem::temp_directory_path() / ("tarvik-php-peer-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        // Another process can take the port between freePort and php's own bind, so a failed start
        // is repeated with a new port, up to five times. A start that succeeds sets pid_ and ends
        // the loop.
        for (int attempt = 0; attempt < 5 && !pid_; ++attempt) start(freePort());
    }
    ~PhpPeer() {
        // The server goes first because it writes its log into the directory. The removal takes an
        // error_code so that a failure there does not throw out of the destructor.
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // pid_ is set for good only once the child has accepted a connection, so this means ready to
    // serve, not merely started.
    bool running() const { return pid_ != 0; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }
    std::string log() const {
        std::ifstream in(dir_ / "php.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The reason of the latest failed start. It is not cleared when a later attempt succeeds, so
    // running() decides and this only explains.
    std::string problem;

private:
    void start(int port) {
        if (!port) return;
        port_ = port;
        // url reads port_, so port_ has to be set before this line, and each attempt rewrites the
        // descriptions because their addresses hold the port. Each temporary stream closes at the
        // end of its statement, so the files are complete before php starts.
        for (const Style& s : kStyles) std::ofstream(dir_ / (std::string(s.name) + ".wsdl")) << wsdlFor(s, url(s.name));
        const std::string listen = "127.0.0.1:" + std::to_string(port);
        const std::string docroot = dir_.string();
        const std::string script = TARVIK_PHP_PEER;
        const std::string logFile = (dir_ / "php.log").string();
        // Our value goes in first and an inherited one is filtered out below, so the child sees
        // the variable once, with this directory.
        std::vector<std::string> env{"TARVIK_PEER_DIR=" + docroot};
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("TARVIK_PEER_DIR=", 0) != 0) env.emplace_back(*e);
        std::vector<char*> envp;
        // The pointers refer to the strings' own buffers, so they are taken only when env is
        // complete: a later emplace_back could move the strings. The same order holds for args and
        // argv, and both lists must end in a null pointer.
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // With -n php reads no php.ini, so the result does not depend on the machine's settings,
        // but the soap extension then has to be loaded by hand. The script comes last and acts as
        // the router for the requests.
        std::vector<std::string> args{"php", "-n", "-d", "extension=soap", "-S", listen, "-t", docroot, script};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Appending keeps the output of earlier attempts, so log() shows them all. Standard error
        // is then made a copy of this descriptor, which is why the open has to come first.
        posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, "php", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawnp returns the error number instead of setting errno, hence strerror(rc).
        if (rc != 0) {
            problem = "php could not be started (" + std::string(std::strerror(rc)) + "): install php-cli and php-soap";
            return;
        }
        // Ready when it accepts connections; gone when it could not listen.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            // The exit is looked at before the port: if another process holds the port, php ends
            // while a connection would still succeed, against the wrong server. This waitpid also
            // reaps the child, so pid_ stays 0 and stop never signals an id that may be in use
            // again.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                problem = "php -S exited at once: " + log();
                return;
            }
            if (accepts(port)) {
                pid_ = pid;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // stop works on pid_, so the child is handed over just to be ended. stop sets it back to
        // 0, which lets the constructor try again.
        pid_ = pid;
        stop();
        problem = "php -S did not listen within 15 s: " + log();
    }

    // Gives the server about 2 s, 100 waits of 20 ms, to end after SIGTERM, then kills it and
    // waits without a limit, so no zombie is left. With pid_ at 0 it does nothing, so calling it
    // twice is harmless.
    void stop() {
        if (!pid_) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

    std::filesystem::path dir_;
    // 0 stands for no child. The destructor, running() and the retry loop all rely on that.
    pid_t pid_ = 0;
    int port_ = 0;
};

class PhpSession : public testing::TestWithParam<Style> {
protected:
    // One peer serves all the styles, since each has its own description and address on the same
    // port.
    static void SetUpTestSuite() { peer_ = new PhpPeer(); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so a machine without php reports
    // the peer's problem instead of a series of connection errors.
    void SetUp() override { ASSERT_TRUE(peer_->running()) << peer_->problem; }

    // A TarvikWS object on the style's description, whose SOAP client keeps
    // every reply it reads.
    std::unique_ptr<tarvik::TarvikWS> connect() {
        // The callback holds its own shared pointer, so the list outlives whichever of the fixture
        // and the clients goes first. Clients made by several connect() calls in one test add to
        // the same list.
        auto replies = replies_;
        auto factory = [replies]() -> tarvik::SoapClientPtr {
            auto client = tarvik::soap::makeClient();
            client->setTrace(
                [replies](tarvik::TraceKind kind, std::string_view text) {
                    if (kind != tarvik::TraceKind::Reply) return;
                    // The lock lets the callback run on another thread than the one that reads the
                    // list.
                    std::lock_guard l(replies->m);
                    replies->texts.emplace_back(text);
                },
                {});
            return client;
        };
        auto ws = std::make_unique<tarvik::TarvikWS>(factory, [](int32_t) {});
        ws->Init(tarvik::fromUtf8(peer_->url(std::string(GetParam().name) + ".wsdl")), u"rpcrouter");
        ws->SetTimeout(20);
        return ws;
    }

    std::string peerLog() const { return peer_->log(); }

    struct Replies {
        std::mutex m;
        std::vector<std::string> texts;
    };
    // googletest builds a new fixture for each test, so the replies of one style are not mixed
    // with those of another.
    std::shared_ptr<Replies> replies_ = std::make_shared<Replies>();
    static PhpPeer* peer_;
};

PhpPeer* PhpSession::peer_ = nullptr;

using tarvik::test::errorOf;

std::string u8(const BStr& s) { return tarvik::toUtf8(s); }

// The steps build on one another: the ids from SendMessage are looked for in the pending list and
// then fetched, so their order matters.
TEST_P(PhpSession, WholeSession) {
    const Style& style = GetParam();
    auto ana = connect();
    // A refused login is the platform's reply, as error 1.
    AutomationError refused = errorOf([&] { ana->Authenticate(u"ana", u"wrong", u"A12345674"); });
    EXPECT_EQ(refused.number(), 1);
    EXPECT_EQ(u8(refused.description()), "01|Usuario o clave incorrectos") << peerLog();
    // A refused login must leave no token behind.
    EXPECT_EQ(ana->getTokenSeguridad(), u"");

    // Fatal, unlike most checks here, because what follows needs a valid token.
    ASSERT_TRUE(ana->Authenticate(u"ana", u"ana-php-1", u"A12345674")) << peerLog();
    const std::string token = u8(ana->getTokenSeguridad());
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;

    // Chosen for what gets lost on the way: letters outside ASCII, the euro sign, markup
    // characters, and a CR LF that an XML parser would turn into LF if it stood bare in the text.
    // The body must come back unchanged below.
    const BStr body = u"L\u00ednea 1\r\nE\u00d1E \u20ac <ok> & \"fin\"";
    const int32_t first = ana->SendMessage(u"B87654321", u"IFTSTA", body, u"EDI");
    // The empty body is the edge case: it has to come back as an empty string, not as an error.
    // The ids are expected to be consecutive, so nothing else may send in between.
    const int32_t second = ana->SendMessage(u"B87654321", u"COPARN", u"", u"XML");
    EXPECT_GT(first, 0);
    EXPECT_EQ(second, first + 1);

    auto bruno = connect();
    ASSERT_TRUE(bruno->Authenticate(u"bruno", u"bruno-php-2", u"B87654321"));
    EXPECT_NE(bruno->getTokenSeguridad(), ana->getTokenSeguridad());
    ASSERT_EQ(bruno->GetPendingMessagesStringDate(u"20000101000000"), 2);
    // Items count from 1. If first were 7, this entry would read 7_1.IFTSTA.EDI.A12345674, its
    // last field being the sender, the third argument of ana's login.
    EXPECT_EQ(bruno->ListPendingFullItem(1), tarvik::fromUtf8(std::to_string(first) + "_1.IFTSTA.EDI.A12345674"));
    EXPECT_EQ(bruno->ListPendingFullItem(2), tarvik::fromUtf8(std::to_string(second) + "_1.COPARN.XML.A12345674"));
    EXPECT_EQ(bruno->ListPendingTrkIdItem(2), tarvik::fromUtf8(std::to_string(second) + "_1"));
    // Fourteen digits, the same shape as the date text passed to the query above.
    const std::string sync = u8(bruno->LastSyncString());
    EXPECT_EQ(sync.size(), 14u);
    EXPECT_EQ(sync.find_first_not_of("0123456789"), std::string::npos) << sync;
    // Automation dates count days from 30 December 1899, so 36526.0 is the start of the year 2000.
    EXPECT_GT(bruno->LastSyncDate(), 36526.0);
    // The date form: 1 January 2000, midnight.
    EXPECT_EQ(bruno->GetPendingMessages(36526.0), 2);
    // Both messages went to B87654321, so the sender finds nothing pending.
    EXPECT_EQ(ana->GetPendingMessages(36526.0), 0);

    EXPECT_EQ(bruno->GetMessage(bruno->ListPendingTrkIdItem(1)), body);
    // The same message can be asked for by plain number or by tracking id. This one was sent
    // empty.
    EXPECT_EQ(bruno->GetMessageByLong(second), u"");
    AutomationError missing = errorOf([&] { bruno->GetMessage(u"999999"); });
    EXPECT_EQ(missing.number(), 1);
    EXPECT_EQ(u8(missing.description()), "02|No existe el mensaje 999999") << peerLog();
    // Messages are kept per recipient.
    EXPECT_EQ(errorOf([&] { ana->GetMessage(bruno->ListPendingTrkIdItem(1)); }).number(), 1);

    // The reply repeats the arguments and adds the id bruno logged in with. The call does not pass
    // that id, so its presence shows that the session supplied it.
    EXPECT_EQ(bruno->GetEntregueseAdmitase(u"E", u"B11111111", u"42", u"MAT-1"), u"E;B11111111;42;MAT-1;para B87654321");
    EXPECT_EQ(bruno->GetImportManifest(u"ESVLC-2026-0001"), u"MANIFIESTO;ESVLC-2026-0001;3 partidas");
    EXPECT_EQ(bruno->GetEscala(u"ESVLC-2026-0001"), u"ESCALA;ESVLC-2026-0001;atracado");
    EXPECT_EQ(bruno->GetGenericWS(u"Buques", u"a=1;b=\u00f1", u"id,nombre", u"10"), u"Buques(a=1;b=\u00f1)[id,nombre|10]");

    // A fault of the service is an error of the SOAP client, raised after
    // the last attempt.
    bruno->SetReintentos(2);
    // The number sets the two kinds of failure apart: a refusal by the platform arrives as error 1
    // with its coded text, a SOAP fault under the client's own number.
    AutomationError fault = errorOf([&] { bruno->GetGenericWS(u"Averia", u"la grua 3", u"", u""); });
    EXPECT_EQ(fault.number(), tarvik::soap::errorNumber(tarvik::soap::Err::SoapFault)) << u8(fault.description());
    EXPECT_NE(u8(fault.description()).find("Fallo interno en la grua 3"), std::string::npos) << u8(fault.description());

    // Without a login the platform refuses the token.
    auto stranger = connect();
    // This object never logged in, so it has no token from the platform to send.
    AutomationError noToken = errorOf([&] { stranger->GetEscala(u"X"); });
    EXPECT_EQ(noToken.number(), 1);
    EXPECT_EQ(u8(noToken.description()), "03|Token no valido");

    // The replies were of the style the description names: SOAP 1.2 rpc
    // replies name their result with rpc:result, encoded ones carry types.
    std::lock_guard l(replies_->m);
    // Without this check an empty list would pass the loop below with nothing compared.
    ASSERT_FALSE(replies_->texts.empty());
    for (const std::string& r : replies_->texts) {
        SCOPED_TRACE(r);
        // Looking for the end of the tag name finds a fault whatever prefix the peer writes.
        if (r.find("Fault>") != std::string::npos) continue;  // faults carry neither
        EXPECT_EQ(r.find(style.soap12 ? "http://www.w3.org/2003/05/soap-envelope" : "http://schemas.xmlsoap.org/soap/envelope/") !=
                      std::string::npos,
                  true);
        // Compared as equality, so it works both ways: the namespace must be there in SOAP 1.2 and
        // absent in 1.1. The next check treats xsi:type the same way for encoded and literal.
        EXPECT_EQ(r.find("http://www.w3.org/2003/05/soap-rpc") != std::string::npos, style.soap12);
        EXPECT_EQ(r.find("xsi:type") != std::string::npos, style.encoded);
    }
}

INSTANTIATE_TEST_SUITE_P(Styles, PhpSession, testing::ValuesIn(kStyles),
                         [](const testing::TestParamInfo<Style>& i) {
                             // googletest accepts only letters, digits and underscores in these
                             // names, so rpc-encoded-11 becomes rpc_encoded_11.
                             std::string n = i.param.name;
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

}  // namespace
