// Whole sessions of TarvikWS, through our SOAP client, against a platform on
// Perl's SOAP::Lite and its HTTP daemon (peer.pl): rpc/encoded SOAP 1.1, the
// results typed as SOAP::Lite types plain scalars (xsd:base64Binary for any
// text that is not ASCII), and a server that serves one connection at a time.
// The peer runs for the whole suite and ends when its standard input closes,
// however the tests went.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace {

using tarvik::AutomationError;
using tarvik::BStr;
using tarvik::test::errorOf;

// The platform's operations and their argument lists, in call order.
struct Operation {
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

// The platform's description as the platform publishes it (rpc/encoded, every
// part and result xsd:string), its address the peer's.
std::string wsdlFor(const std::string& address) {
    const std::string body = "<soap:body use=\"encoded\" namespace=\"urn:TarvikWS\" "
                             "encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"/>";
    std::string messages, portType, binding;
    for (const Operation& op : kOperations) {
        const std::string n = op.name;
        std::string order;
        messages += "<message name=\"" + n + "Request\">";
        for (const char* p : op.parts) {
            messages += std::string("<part name=\"") + p + "\" type=\"xsd:string\"/>";
            order += (order.empty() ? "" : " ") + std::string(p);
        }
        messages += "</message><message name=\"" + n + "Response\"><part name=\"return\" type=\"xsd:string\"/></message>\n";
        portType += "<operation name=\"" + n + "\" parameterOrder=\"" + order + "\"><input message=\"tns:" + n +
                    "Request\"/><output message=\"tns:" + n + "Response\"/></operation>\n";
        binding += "<operation name=\"" + n + "\"><soap:operation soapAction=\"urn:TarvikWS#" + n + "\"/><input>" + body +
                   "</input><output>" + body + "</output></operation>\n";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<definitions name=\"TarvikWS\" targetNamespace=\"urn:TarvikWS\" xmlns=\"http://schemas.xmlsoap.org/wsdl/\" "
           "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" xmlns:tns=\"urn:TarvikWS\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n" + messages +
           "<portType name=\"TarvikWSPortType\">\n" + portType + "</portType>\n"
           "<binding name=\"TarvikWSBinding\" type=\"tns:TarvikWSPortType\">"
           "<soap:binding style=\"rpc\" transport=\"http://schemas.xmlsoap.org/soap/http\"/>\n" + binding + "</binding>\n"
           "<service name=\"TarvikWS\"><port name=\"rpcrouter\" binding=\"tns:TarvikWSBinding\">"
           "<soap:address location=\"" + address + "\"/></port></service>\n</definitions>\n";
}

// `perl peer.pl`, its standard input a pipe that this object holds: closing
// it ends the peer.
class SoapLitePeer {
public:
    SoapLitePeer() {
        dir_ = std::filesystem::temp_directory_path() / ("tarvik-soaplite-peer-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        start();
    }
    ~SoapLitePeer() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    bool running() const { return pid_ != 0; }
    std::string wsdl() const { return (dir_ / "TarvikWS.wsdl").string(); }
    std::string log() const {
        std::ifstream in(dir_ / "perl.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string problem;

private:
    void start() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            problem = "no pipe: " + std::string(std::strerror(errno));
            return;
        }
        const std::string logFile = (dir_ / "perl.log").string();
        std::vector<std::string> args{"perl", TARVIK_SOAPLITE_PEER};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, "perl", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        toPeer_ = in[1];
        if (rc != 0) {
            ::close(out[0]);
            problem = "perl could not be started (" + std::string(std::strerror(rc)) + "): install libsoap-lite-perl";
            return;
        }
        pid_ = pid;
        // Its port on the first line, once it listens.
        std::string line;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[64];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<size_t>(n));
        }
        ::close(out[0]);
        const int port = std::atoi(line.c_str());
        if (port <= 0) {
            stop();
            problem = "the SOAP::Lite peer did not start: " + log();
            return;
        }
        std::ofstream(wsdl()) << wsdlFor("http://127.0.0.1:" + std::to_string(port) + "/");
    }

    void stop() {
        if (toPeer_ >= 0) ::close(toPeer_);
        toPeer_ = -1;
        if (!pid_) return;
        for (int i = 0; i < 250; ++i) {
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
    int toPeer_ = -1;
    pid_t pid_ = 0;
};

class SoapLiteSession : public testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = new SoapLitePeer(); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(peer_->running()) << peer_->problem; }

    // A TarvikWS object on the peer's description, whose SOAP client keeps
    // every reply it reads; keepAlive false: the client's KeepAlive False.
    std::unique_ptr<tarvik::TarvikWS> connect(bool keepAlive) {
        auto replies = replies_;
        auto factory = [replies]() -> tarvik::SoapClientPtr {
            auto client = tarvik::soap::makeClient();
            client->setTrace(
                [replies](tarvik::TraceKind kind, std::string_view text) {
                    if (kind != tarvik::TraceKind::Reply) return;
                    std::lock_guard l(replies->m);
                    replies->texts.emplace_back(text);
                },
                {});
            return client;
        };
        auto ws = std::make_unique<tarvik::TarvikWS>(factory, [](int32_t) {});
        if (!keepAlive) ws->soap()->setProperty(u"KeepAlive", tarvik::Value(false));
        ws->Init(tarvik::fromUtf8(peer_->wsdl()), u"rpcrouter");
        ws->SetTimeout(20);
        return ws;
    }

    std::string peerLog() const { return peer_->log(); }

    struct Replies {
        std::mutex m;
        std::vector<std::string> texts;
    };
    std::shared_ptr<Replies> replies_ = std::make_shared<Replies>();
    static SoapLitePeer* peer_;
};

SoapLitePeer* SoapLiteSession::peer_ = nullptr;

std::string u8(const BStr& s) { return tarvik::toUtf8(s); }

// Two companies, each with its own object in this process, take turns with
// the one connection the daemon serves: each call opens its own and closes it.
TEST_F(SoapLiteSession, WholeSession) {
    auto ana = connect(false);
    auto bruno = connect(false);
    // A refused login is the platform's reply, as error 1.
    AutomationError refused = errorOf([&] { ana->Authenticate(u"ana", u"wrong", u"A12345674"); });
    EXPECT_EQ(refused.number(), 1) << u8(refused.description()) << peerLog();
    EXPECT_EQ(u8(refused.description()), "01|Usuario o clave incorrectos");

    ASSERT_TRUE(ana->Authenticate(u"ana", u"ana-perl-1", u"A12345674")) << peerLog();
    ASSERT_TRUE(bruno->Authenticate(u"bruno", u"bruno-perl-2", u"B87654321")) << peerLog();
    EXPECT_EQ(ana->getTokenSeguridad().size(), 32u);
    EXPECT_NE(bruno->getTokenSeguridad(), ana->getTokenSeguridad());

    const BStr body = u"L\u00ednea 1\r\nE\u00d1E \u20ac <ok> & \"fin\"";
    const int32_t first = ana->SendMessage(u"B87654321", u"IFTSTA", body, u"EDI");
    EXPECT_EQ(bruno->GetPendingMessagesStringDate(u"20000101000000"), 1);
    const int32_t second = ana->SendMessage(u"B87654321", u"COPARN", u"", u"XML");
    EXPECT_GT(first, 0);
    EXPECT_EQ(second, first + 1);
    ASSERT_EQ(bruno->GetPendingMessagesStringDate(u"20000101000000"), 2);
    EXPECT_EQ(bruno->ListPendingFullItem(1), tarvik::fromUtf8(std::to_string(first) + "_1.IFTSTA.EDI.A12345674"));
    EXPECT_EQ(bruno->ListPendingTrkIdItem(2), tarvik::fromUtf8(std::to_string(second) + "_1"));
    EXPECT_EQ(ana->GetPendingMessages(36526.0), 0);
    EXPECT_EQ(bruno->GetMessage(bruno->ListPendingTrkIdItem(1)), body);
    EXPECT_EQ(bruno->GetMessageByLong(second), u"");
    AutomationError missing = errorOf([&] { bruno->GetMessage(u"999999"); });
    EXPECT_EQ(missing.number(), 1);
    EXPECT_EQ(u8(missing.description()), "02|No existe el mensaje 999999");

    // Results that are not plain ASCII come typed as Base64.
    EXPECT_EQ(ana->GetImportManifest(u"ESVLC-2026-0001"), u"MANIFIESTO DE IMPORTACI\u00d3N;ESVLC-2026-0001;3 partidas");
    EXPECT_EQ(bruno->GetGenericWS(u"Buques", u"a=1;b=\u00f1", u"id,nombre", u"10"), u"Buques(a=1;b=\u00f1)[id,nombre|10]");
    EXPECT_EQ(ana->GetEscala(u"ESVLC-2026-0001"), u"ESCALA;ESVLC-2026-0001;atracado");
    EXPECT_EQ(bruno->GetEntregueseAdmitase(u"E", u"B11111111", u"42", u"MAT-\u00d1"), u"E;B11111111;42;MAT-\u00d1;para B87654321");

    // A fault of the service is an error of the SOAP client, raised after
    // the last attempt.
    bruno->SetReintentos(2);
    AutomationError fault = errorOf([&] { bruno->GetGenericWS(u"Averia", u"la grua 3", u"", u""); });
    EXPECT_EQ(fault.number(), tarvik::soap::errorNumber(tarvik::soap::Err::SoapFault)) << u8(fault.description());
    EXPECT_NE(u8(fault.description()).find("Fallo interno en la grua 3"), std::string::npos) << u8(fault.description());

    // Without a login the platform refuses the token.
    auto stranger = connect(false);
    AutomationError noToken = errorOf([&] { stranger->GetEscala(u"X"); });
    EXPECT_EQ(noToken.number(), 1);
    EXPECT_EQ(u8(noToken.description()), "03|Token no valido");

    // The replies carried results of both types.
    std::lock_guard l(replies_->m);
    size_t base64 = 0, text = 0;
    for (const std::string& r : replies_->texts) {
        base64 += r.find("xsi:type=\"xsd:base64Binary\"") != std::string::npos;
        text += r.find("xsi:type=\"xsd:string\"") != std::string::npos;
    }
    EXPECT_EQ(base64, 3u);
    EXPECT_GT(text, 10u);
}

// Kept alive, the first object's connection is the only one the daemon
// serves: the second object's calls wait until they time out, and go through
// once the first has closed it. With KeepAlive False on both, they take
// turns.
TEST_F(SoapLiteSession, OneConnectionAtATime) {
    auto holder = connect(true);
    ASSERT_TRUE(holder->Authenticate(u"ana", u"ana-perl-1", u"A12345674")) << peerLog();
    auto waiting = connect(true);
    waiting->SetTimeout(2);
    waiting->SetReintentos(1);
    AutomationError e = errorOf([&] { waiting->Authenticate(u"bruno", u"bruno-perl-2", u"B87654321"); });
    EXPECT_EQ(e.number(), tarvik::soap::errorNumber(tarvik::soap::Err::Timeout)) << u8(e.description());
    holder.reset();
    waiting->SetTimeout(20);
    EXPECT_TRUE(waiting->Authenticate(u"bruno", u"bruno-perl-2", u"B87654321")) << peerLog();
    waiting.reset();

    auto ana = connect(false);
    auto bruno = connect(false);
    for (auto* ws : {ana.get(), bruno.get()}) {
        ws->SetTimeout(5);
        ws->SetReintentos(1);
    }
    ASSERT_TRUE(ana->Authenticate(u"ana", u"ana-perl-1", u"A12345674"));
    ASSERT_TRUE(bruno->Authenticate(u"bruno", u"bruno-perl-2", u"B87654321"));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ana->GetEscala(u"P1"), u"ESCALA;P1;atracado");
        EXPECT_EQ(bruno->GetEscala(u"P2"), u"ESCALA;P2;atracado");
    }
}

}  // namespace
