// The tarvikws command with our SOAP client against the platform simulator,
// in-process on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "cli/app.hpp"
#include "cli/services.hpp"
#include "sim/platform.hpp"
#include "sim/simulator.hpp"
#include "util/basico.hpp"
#include "soap/client.hpp"

namespace tarvik::cli {
namespace {

// What one run leaves behind. Keeping both streams apart lets a test check that an error went to
// the right one and that the other stayed empty.
struct Result {
    int code;
    std::string out, err;
};

// One simulator serves the whole suite, so messages sent by one test can still be waiting for
// bruno when the next begins. A test that counts or lists the queue has to drain it first; the
// others look only for their own tracking ids.
class SessionTest : public ::testing::Test {
protected:
    // Owned by the suite: set before the first test and null again after the last. A test that
    // uses it outside that span would dereference null.
    static inline sim::Simulator* simulator = nullptr;

    static void SetUpTestSuite() {
        simulator = new sim::Simulator(sim::sampleConfig());
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The address is
        // therefore known only after the start, and tests ask wsdlUrl() for it each time.
        simulator->start("127.0.0.1", 0);
        // Stopping the server before its loop runs would leave it running:
        // wait for a first answer.
        soap::makeClient()->init(fromUtf8(simulator->wsdlUrl()), u"", u"rpcrouter", u"");
    }
    static void TearDownTestSuite() {
        simulator->stop();
        delete simulator;
        simulator = nullptr;
    }
    // An injected fault that a failing test left unused would otherwise hit the next test's call
    // to the same operation.
    void TearDown() override { simulator->clearFaults(); }

    // Runs as a user of the sample configuration; password through the
    // environment.
    Result as(const std::string& user, const std::string& esnif, const std::string& password,
              std::vector<std::string> args, const std::string& input = "") {
        // These options come before whatever the caller passes, so args may begin with another
        // option such as --json or directly with the command.
        std::vector<std::string> full{"--wsdl", simulator->wsdlUrl(), "--pause", "0", "--retries", "2"};
        // An empty user leaves out both --user and --esnif, which is how a test runs a command
        // without a login.
        if (!user.empty()) full.insert(full.end(), {"--user", user, "--esnif", esnif});
        full.insert(full.end(), args.begin(), args.end());
        Services services = realServices();
        // Any other variable reads as unset, so a setting in the developer's own environment
        // cannot reach the run through this service. The password is captured by value and the
        // lambda does not depend on the caller's string.
        services.getenv = [password](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "TARVIK_PASSWORD") return password;
            return std::nullopt;
        };
        // realServices() fills in the real prompt and terminal check; clearing both keeps a test
        // from waiting on somebody's keyboard.
        services.promptPassword = nullptr;
        services.stderrIsTerminal = nullptr;
        std::istringstream in(input);
        std::ostringstream out, err;
        const int code = run(full, in, out, err, services);
        return {code, out.str(), err.str()};
    }
    // ana acts for A12345674 and is the sender in these tests; bruno acts for B87654321 and
    // receives. The pairs must match the sample configuration, or every login is refused.
    Result ana(std::vector<std::string> args, const std::string& input = "") {
        return as("ana", "A12345674", "ana-sim-1", std::move(args), input);
    }
    Result bruno(std::vector<std::string> args, const std::string& input = "") {
        return as("bruno", "B87654321", "bruno-sim-2", std::move(args), input);
    }
};

TEST_F(SessionTest, TwoCompaniesExchangeAMessage) {
    // The literals are split because a hex escape swallows every hex digit after it: "\xb1a" would
    // be read as one escape, and so would "\xbac". The text mixes two-byte and three-byte UTF-8
    // characters and ends in a newline, so a lost or added byte shows.
    const std::string body = "Contenedor MSKU1234565: ca\xc3\xb1" "a de az\xc3\xba" "car, 12,50 \xe2\x82\xac\n";
    Result r = ana({"send", "B87654321", "IFTMIN", "EDIFACT"}, body);
    ASSERT_EQ(r.code, kExitOk) << r.err;
    // send prints the message number and a newline; dropping the last character turns "41\n" into
    // "41".
    const std::string number = r.out.substr(0, r.out.size() - 1);
    EXPECT_FALSE(number.empty());
    // The first character that is not a digit must be the last one: in "41\n" it is at index 2,
    // which is size - 1. Empty output would slip through, since both sides become npos, and the
    // check above catches that.
    EXPECT_EQ(r.out.find_first_not_of("0123456789"), r.out.size() - 1);

    r = bruno({"--json", "pending"});
    ASSERT_EQ(r.code, kExitOk) << r.err << r.out;
    // The tracking id is the number with "_1" after it, so message 41 is listed as 41_1.
    const std::string trkId = number + "_1";
    EXPECT_NE(r.out.find("\"trkId\":\"" + trkId + "\""), std::string::npos) << r.out;
    // Only the century is compared, because the rest of the time stamp changes with each run.
    EXPECT_NE(r.out.find("\"lastSyncDate\":\"20"), std::string::npos) << r.out;

    r = bruno({"pending"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    // The dot that ends the id in an entry is part of the search, so 41_1 is not found inside a
    // longer id such as 41_12.
    EXPECT_NE(r.out.find(trkId + "."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("last sync: 20"), std::string::npos) << r.out;

    // The body comes back as it was sent, by tracking id and by number.
    r = bruno({"get", trkId});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.out, body);
    r = bruno({"get", "--long", number});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.out, body);
    r = bruno({"--json", "get", trkId});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    // The whole output is compared. The newline of the body is escaped while the accented letters
    // and the euro sign stay as UTF-8, and exactly one message is in the list.
    EXPECT_EQ(r.out, "{\"messages\":[{\"id\":\"" + trkId +
                         "\",\"body\":\"Contenedor MSKU1234565: ca\xc3\xb1" "a de az\xc3\xba" "car, 12,50 \xe2\x82\xac\\n\"}]}\n");
}

TEST_F(SessionTest, DocumentQueriesAndTheGenericCall) {
    // Each case runs twice, as text and with --json, and the same expected words must turn up in
    // both.
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // The three empty strings after TARIFAS are arguments in their own right: the command has to
    // accept them and not count them as missing.
    const Case cases[] = {
        {{"escala", "ESVLC26001"}, "ESCALA ESVLC26001"},
        {{"manifest", "ESVLC26001"}, "MANIFIESTO DE IMPORTACI\xc3\x93N ESVLC26001"},
        {{"entregue", "E", "A12345674", "2026000123", "MSKU1234565"}, "ENTREGUESE 2026000123"},
        {{"generic", "TARIFAS", "", "", ""}, "Tasa T-3;12,50 \xe2\x82\xac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Result r = ana(c.args);
        ASSERT_EQ(r.code, kExitOk) << r.err;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
        std::vector<std::string> json{"--json"};
        json.insert(json.end(), c.args.begin(), c.args.end());
        r = ana(json);
        ASSERT_EQ(r.code, kExitOk) << r.err;
        // rfind with position 0 can match only at the start, so it gives 0 for a prefix and npos
        // otherwise, without searching the rest. The tests below use the same idiom for every
        // "starts with" check.
        EXPECT_EQ(r.out.rfind("{\"payload\":\"", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    }
}

TEST_F(SessionTest, RejectedLoginAndFailingFetch) {
    Result r = as("bruno", "B87654321", "not-his-password", {"login"});
    EXPECT_EQ(r.code, kExitLoginRefused);
    // In text mode an error leaves standard output empty, so a script reading it does not take the
    // message for a result.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("tarvikws: error 1 (ReplyStatus, 0x800A0001): ", 0), 0u) << r.err;
    // The simulator does not tell a wrong password from an unknown user.
    EXPECT_NE(r.err.find("with status 10: Invalid user or password; the platform says the user or the password is "
                         "wrong (it does not say which)"),
              std::string::npos)
        << r.err;

    // A user who may not act for the company.
    r = as("bruno", "A12345674", "bruno-sim-2", {"--json", "login"});
    // The password is right this time and only the company is wrong, yet the exit code is the same
    // as for a bad password. With --json the error object goes to standard output instead of
    // standard error.
    EXPECT_EQ(r.code, kExitLoginRefused);
    EXPECT_EQ(r.out.rfind("{\"error\":{\"number\":1,", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("the platform says bruno may not act for the company: check --esnif A12345674"),
              std::string::npos)
        << r.out;

    // The login works and a later call is refused. The error number is still 1, so only the exit
    // code tells a refused login from a refused request.
    r = bruno({"get", "999999_1"});
    EXPECT_EQ(r.code, kExitReplyStatus);
    EXPECT_EQ(r.err.rfind("tarvikws: error 1 (ReplyStatus, 0x800A0001): ", 0), 0u) << r.err;

    // No login at all: the platform refuses the empty token.
    r = as("", "", "", {"escala", "ESVLC26001"});
    EXPECT_EQ(r.code, kExitReplyStatus);
    EXPECT_EQ(r.err.rfind("tarvikws: error 1 (ReplyStatus, 0x800A0001): ", 0), 0u) << r.err;
}

TEST_F(SessionTest, UnreachableServiceDescriptionIsAnError) {
    std::istringstream in;
    std::ostringstream out, err;
    Services services = realServices();
    // No user and no password: the description cannot be read, and that alone has to end the run.
    services.getenv = [](const char*) { return std::optional<std::string>(); };
    const int code = run({"--wsdl", "/nonexistent/TarvikWS.wsdl", "escala", "X"}, in, out, err, services);
    EXPECT_EQ(code, kExitFailure);
    // Only the minus sign of the error number is fixed here, which is enough to tell it from the
    // positive numbers such as ReplyStatus; the exact number is left open.
    EXPECT_EQ(err.str().rfind("tarvikws: error -", 0), 0u) << err.str();
}

TEST_F(SessionTest, TheConsolesAddressGivenAsTheDescriptionNamesTheDescription) {
    const std::string wsdl = simulator->wsdlUrl();
    // Everything up to and including the last slash is kept, so "x/y.wsdl" gives "x/". The slash
    // matters, because the message below is expected to repeat the address exactly as it was
    // given.
    const std::string root = wsdl.substr(0, wsdl.rfind('/') + 1);
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        std::istringstream in;
        std::ostringstream out, err;
        Services services = realServices();
        services.getenv = [](const char*) { return std::optional<std::string>(); };
        std::vector<std::string> args{"--wsdl", root, "pending"};
        if (json) args.insert(args.begin(), "--json");
        EXPECT_EQ(run(args, in, out, err, services), kExitFailure);
        // The same message is looked for on standard output with --json and on standard error
        // without it, so both paths must carry the full advice and not just the error's name.
        const std::string shown = json ? out.str() : err.str();
        EXPECT_NE(shown.find("WsdlMalformed"), std::string::npos) << shown;
        EXPECT_NE(shown.find(root + " is the simulator's console, a web page; its service description is " + wsdl +
                             ": give that with --wsdl"),
                  std::string::npos)
            << shown;
    }
}

TEST_F(SessionTest, SimulatorWithAConfigProblemIsAUsageFailure) {
    // Nothing creates this path, so the configuration fails to load before any server could start;
    // otherwise run() would not return here.
    const std::string missing = ::testing::TempDir() + "/no-such-simulator-config";
    for (bool json : {false, true}) {
        std::istringstream in;
        std::ostringstream out, err;
        std::vector<std::string> args{"sim", "--config", missing};
        if (json) args.insert(args.begin(), "--json");
        const int code = run(args, in, out, err, realServices());
        EXPECT_EQ(code, kExitUsage);
        const std::string shown = json ? out.str() : err.str();
        // The two forms open differently: the JSON one carries error number 2, while the text one
        // names the file right after the program, with no number.
        EXPECT_EQ(shown.rfind(json ? "{\"error\":{\"number\":2," : "tarvikws: " + missing + ": cannot be read", 0), 0u)
            << shown;
        EXPECT_NE(shown.find("no-such-simulator-config"), std::string::npos) << shown;
        // The stream that was not used for the error must be empty. The choice is the reverse of
        // the one for shown above.
        EXPECT_EQ((json ? err : out).str(), "");
    }
}

TEST_F(SessionTest, PasswordNeverShowsWhateverThePlatformEchoes) {
    const std::string pw = "ana-sim-1";
    // The platform repeats the password in a failure, in a token and in a
    // payload; the trace shows the whole exchange.
    simulator->injectFault({sim::FaultMode::Status, 1, 0, "10|wrong password " + pw + " for ana", "Authenticate"});
    // The text injected for Authenticate is what the command receives as the platform's reply:
    // "10|" in front makes it a refusal, "00|" a success. The fault names its operation, so other
    // calls are answered normally.
    Result r = ana({"--trace", "login"});
    EXPECT_EQ(r.code, kExitLoginRefused);
    // Only the password is replaced, and the words around it survive, so a masked trace can still
    // be used to find out what the platform said.
    EXPECT_NE(r.err.find("10|wrong password ******** for ana"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--- SOAP request ---"), std::string::npos);
    // The fetch of the description is traced under its own heading.
    EXPECT_NE(r.err.find("--- service description request ---\nGET "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--- service description reply ---\n200\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("--- SOAP request ---\nGET "), std::string::npos) << r.err;
    // The whole trace is searched, including the login request, which carries the password as an
    // argument.
    EXPECT_EQ(r.err.find(pw), std::string::npos) << r.err;

    // Now the password arrives as the session token, and login prints its token. It must be masked
    // in the result on standard output too, not only in the trace.
    simulator->injectFault({sim::FaultMode::Status, 1, 0, "00|" + pw, "Authenticate"});
    r = ana({"--json", "--trace", "login"});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.out, "{\"token\":\"********\"}\n");
    EXPECT_EQ(r.err.find(pw), std::string::npos) << r.err;

    simulator->injectFault({sim::FaultMode::Status, 1, 0, "00|manifest for <" + pw + ">", "GetImportManifest"});
    r = ana({"--trace", "manifest", "ESVLC26001"});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    // The payload is masked in the same way and printed with nothing added, not even a newline.
    // The angle brackets around the password are kept, so the mask covers exactly the password.
    EXPECT_EQ(r.out, "manifest for <********>");
    EXPECT_EQ(r.err.find(pw), std::string::npos) << r.err;
    // Shows that the trace really covered this call; without it, an empty trace would pass the
    // check above.
    EXPECT_NE(r.err.find("GetImportManifest"), std::string::npos) << r.err;
}

TEST_F(SessionTest, DescribeTheSimulatorsDescription) {
    const std::string url = simulator->wsdlUrl();
    // The port's address is the description's with the last segment replaced: "x/y.wsdl" gives
    // "x/rpcrouter". The simulator's port is chosen at start, so this cannot be a constant.
    const std::string address = url.substr(0, url.rfind('/')) + "/rpcrouter";
    // describe needs no login, hence no user, company or password in any of these runs.
    Result r = as("", "", "", {"describe"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_NE(r.out.find("Service TarvikWS\n  Port rpcrouter: SOAP 1.1, " + address + "\n"), std::string::npos)
        << r.out;
    // Authenticate and GetMessage are compared with their argument names, order and types; for the
    // others it is enough that a line begins with the name and its opening bracket.
    for (const char* op :
         {"    Authenticate(user: xsd:string, pass: xsd:string, esnif: xsd:string) -> return: xsd:string\n"
          "      rpc/encoded, SOAPAction \"urn:TarvikWS#Authenticate\"\n",
          "    GetMessage(token: xsd:string, esnif: xsd:string, trkId: xsd:string) -> return: xsd:string\n",
          "    SendMessage(", "    GetPendingMessages(", "    GetEntregueseAdmitase(", "    GetImportManifest(",
          "    GetEscala(", "    GenericWS("})
        EXPECT_NE(r.out.find(op), std::string::npos) << op;
    r = as("", "", "", {"--json", "describe"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_NE(r.out.find("{\"name\":\"rpcrouter\",\"usable\":true,\"soap\":\"1.1\",\"address\":\"" + address +
                         "\",\"operations\":[{\"name\":\"Authenticate\",\"style\":\"rpc/encoded\""),
              std::string::npos)
        << r.out;

    // The trace labels the fetch and shows the description by its size.
    r = as("", "", "", {"describe", "--trace"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_NE(r.err.find("--- service description request ---\nGET " + url + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bytes; the first 8 lines follow, --trace-bodies shows all)\n<?xml"), std::string::npos)
        << r.err;
    // The closing tag stands at the end of the description, so its absence proves the text was
    // cut, and its presence with --trace-bodies proves it was shown to the end.
    EXPECT_EQ(r.err.find("</definitions>"), std::string::npos) << r.err;
    r = as("", "", "", {"describe", "--trace-bodies"});
    EXPECT_NE(r.err.find("</definitions>"), std::string::npos) << r.err;
}

TEST_F(SessionTest, TraceLabelsTheDescriptionAndMasksTheSessionToken) {
    Result r = ana({"--trace", "escala", "ESVLC26001"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_NE(r.err.find("--- service description request ---\nGET " + simulator->wsdlUrl()), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("--- service description reply ---\n200\n\n("), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("</definitions>"), std::string::npos) << r.err;
    const size_t request = r.err.find("--- SOAP request ---");
    // Needed before the comparison below: npos is the largest size_t, so a missing SOAP request
    // would make "the description came first" true by accident.
    ASSERT_NE(request, std::string::npos) << r.err;
    EXPECT_LT(r.err.find("--- service description reply ---"), request);

    // login prints the token; the trace of the same run never shows it.
    r = ana({"--trace", "login"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    const std::string token = r.out.substr(0, r.out.size() - 1);
    // An empty token would be found in any text, and a very short one might occur by chance, so
    // the length is checked before the trace is searched for it.
    ASSERT_GE(token.size(), 8u);
    EXPECT_EQ(r.err.find(token), std::string::npos) << r.err;
    r = ana({"--trace", "pending"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_NE(r.err.find("GetPendingMessages"), std::string::npos);
    // Tokens are per login; none of this run's shows either: every request
    // after the login carries it as its first argument, masked.
    EXPECT_NE(r.err.find(">********</"), std::string::npos) << r.err;
}

TEST_F(SessionTest, FetchWritesEveryWaitingMessage) {
    // The process id keeps two runs on one machine out of each other's folder, and removing the
    // folder first clears what an aborted run with the same id left.
    const auto dir = std::filesystem::path(::testing::TempDir()) / (std::to_string(::getpid()) + "-session-fetch");
    std::filesystem::remove_all(dir);
    // The queue is shared with the earlier tests. This fetch empties it and its result is not
    // checked; the folder is then removed so that only the two new messages are in it afterwards.
    bruno({"fetch", "--out", dir.string()});  // whatever waited before
    std::filesystem::remove_all(dir);
    const std::string first = "Primer aviso: gr\xc3\xba" "a 3\n", second = "Segundo aviso \xe2\x82\xac\n";
    Result r = ana({"send", "B87654321", "AVISO", "TXT"}, first);
    ASSERT_EQ(r.code, kExitOk) << r.err;
    const std::string one = r.out.substr(0, r.out.size() - 1) + "_1";
    r = ana({"send", "B87654321", "AVISO", "TXT"}, second);
    ASSERT_EQ(r.code, kExitOk) << r.err;
    const std::string two = r.out.substr(0, r.out.size() - 1) + "_1";

    r = bruno({"--json", "fetch", "--out", dir.string()});
    ASSERT_EQ(r.code, kExitOk) << r.err << r.out;
    EXPECT_NE(r.out.find("{\"id\":\"" + one + "\",\"file\":\"" + (dir / one).string() + "\""), std::string::npos)
        << r.out;
    // Binary mode keeps line ends as they are. A file that was not written reads as an empty
    // string and fails the comparison, so there is no separate check that it exists.
    std::ifstream a(dir / one, std::ios::binary), b(dir / two, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), first);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(b), {}), second);
    std::filesystem::remove_all(dir);
}

TEST_F(SessionTest, FetchChoosesTypesAndNamesFilesFromThePendingFields) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / (std::to_string(::getpid()) + "-session-types");
    std::filesystem::remove_all(dir);
    bruno({"fetch", "--out", dir.string()});  // whatever waited before
    std::filesystem::remove_all(dir);
    std::string ids[3];
    // The unwanted type stands between two wanted ones, so the fetch has to skip an entry and go
    // on, not stop at the first mismatch.
    const char* types[3] = {"AVISO", "IFTMIN", "AVISO"};
    for (int i = 0; i < 3; ++i) {
        const Result r = ana({"send", "B87654321", types[i], "TXT"}, std::string("body ") + types[i]);
        ASSERT_EQ(r.code, kExitOk) << r.err;
        ids[i] = r.out.substr(0, r.out.size() - 1) + "_1";
    }
    // The simulator's entries, split as it writes them.
    Result r = bruno({"--json", "pending"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_NE(r.out.find("{\"entry\":\"" + ids[1] + ".IFTMIN.TXT.A12345674\",\"trkId\":\"" + ids[1] +
                         "\",\"type\":\"IFTMIN\",\"format\":\"TXT\",\"sender\":\"A12345674\"}"),
              std::string::npos)
        << r.out;

    // The template is filled from the entry's fields: for 41_1.AVISO.TXT.A12345674 it gives
    // "A12345674-41_1.TXT".
    r = bruno({"fetch", "--out", dir.string(), "--type", "AVISO", "--name", "{sender}-{trkId}.{format}"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    for (int i : {0, 2}) {
        std::ifstream f(dir / ("A12345674-" + ids[i] + ".TXT"), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "body AVISO") << ids[i];
    }
    // The other type was not asked for: it still waits.
    r = bruno({"pending"});
    // The entry must open the output and be followed at once by the last sync line, so it is the
    // only one left. This holds because the queue was drained at the start.
    EXPECT_EQ(r.out.rfind(ids[1] + ".IFTMIN.TXT.A12345674\nlast sync: ", 0), 0u) << r.out;
    std::filesystem::remove_all(dir);
}

// A backlog past the 16-bit count of the component's list: the command lists
// it all, over the wire, in text and in JSON. (Draining it is shown in
// process, where the calls cost nothing: hostile_test.cpp.)
TEST(SessionBacklog, PendingListsAHundredThousandMessages) {
    constexpr int kMessages = 100000;
    // This test has a simulator of its own, so a huge queue does not slow down or confuse the
    // tests that share the other one. The limit is raised to let one company hold the whole
    // backlog.
    sim::Config config = sim::sampleConfig();
    config.maxMessagesPerCompany = kMessages;
    sim::Simulator simulator(config);
    simulator.start("127.0.0.1", 0);
    sim::Platform& platform = simulator.platform();
    // The backlog is built by calling the platform object directly; a hundred thousand sends over
    // HTTP would take far longer and are not what is tested. The arguments are user, password and
    // company.
    const std::string login = platform.call("Authenticate", {"ana", "ana-sim-1", "A12345674"});
    ASSERT_EQ(login.rfind("00|", 0), 0u) << login;
    const std::string token = login.substr(3);
    for (int i = 0; i < kMessages; ++i) {
        // The platform takes bodies in Base64. The encoder works on UTF-16 text, hence the
        // conversion on the way in and back to UTF-8 on the way out.
        const std::string body = toUtf8(Basico::EncodeBase64Text(BStrView(fromUtf8("aviso " + std::to_string(i)))));
        const std::string reply =
            platform.call("SendMessage", {token, "A12345674", "AVISO", "A12345674", "B87654321", "TXT", body, ""});
        ASSERT_EQ(reply.rfind("00|", 0), 0u) << reply;
    }
    // The queue is read before any listing and gives the expected order: entry(i) below is
    // compared with position i of the command's output.
    const auto queue = platform.queue("B87654321");
    ASSERT_EQ(queue.size(), static_cast<size_t>(kMessages));

    auto bruno = [&](std::vector<std::string> args) {
        std::vector<std::string> full{"--wsdl", simulator.wsdlUrl(), "--pause", "0", "--retries", "2",
                                      "--user", "bruno", "--esnif", "B87654321"};
        full.insert(full.end(), args.begin(), args.end());
        Services services = realServices();
        services.getenv = [](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "TARVIK_PASSWORD") return std::string("bruno-sim-2");
            return std::nullopt;
        };
        services.promptPassword = nullptr;
        services.stderrIsTerminal = nullptr;
        std::istringstream in;
        std::ostringstream out, err;
        const int code = run(full, in, out, err, services);
        return Result{code, out.str(), err.str()};
    };
    auto entry = [&](size_t i) {
        return std::to_string(queue[i].number) + "_1.AVISO.TXT.A12345674";
    };

    Result r = bruno({"--json", "pending"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    // A failure shows only the first 200 characters, since the full list runs to megabytes.
    EXPECT_EQ(r.out.rfind("{\"count\":100000,\"entries\":[{\"entry\":\"" + entry(0) + "\"", 0), 0u)
        << r.out.substr(0, 200);
    // The closing bracket right after the last message shows that the list ends there, with
    // nothing cut off or repeated behind it.
    EXPECT_NE(r.out.find("{\"entry\":\"" + entry(kMessages - 1) + "\",\"trkId\":\"" +
                         std::to_string(queue.back().number) +
                         "_1\",\"type\":\"AVISO\",\"format\":\"TXT\",\"sender\":\"A12345674\"}],\"lastSync\":\""),
              std::string::npos);
    r = bruno({"pending"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    // One line for each message and one for the last sync date.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), kMessages + 1);
    EXPECT_EQ(r.out.rfind(entry(0) + "\n" + entry(1) + "\n", 0), 0u);
    // 32767 is the largest signed 16-bit value. The two entries around it must be neighbours,
    // which fails if an index wraps, stops or skips at that point.
    EXPECT_NE(r.out.find("\n" + entry(32767) + "\n" + entry(32768) + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n" + entry(kMessages - 1) + "\nlast sync: 20"), std::string::npos);
    simulator.stop();
}

}  // namespace
}  // namespace tarvik::cli
