// The simulator's queues in a state file: a restart goes on where the last
// run stopped, and a kill loses no message whose number was given out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "sim/platform.hpp"
#include "tests/sim/loopback.hpp"

using namespace tarvik::sim;

namespace {

// The two parties of these tests. send() writes from A to B, so the queue looked at afterwards is
// B's. sendEnvelope() repeats both codes as literals inside its XML, so a change here has to be
// made there too.
constexpr const char* A = "A12345674";
constexpr const char* B = "B87654321";

// Gives each test a state file path of its own, cleared before it starts and after it ends. A
// Platform built from config() creates or reopens that file, so two built in turn within one test
// stand for a restart.
struct StateFile : testing::Test {
    std::string path;
    void SetUp() override {
        // The process id keeps two runs at the same time apart, and the test name keeps the tests
        // of one run apart.
        path = testing::TempDir() + "sim_state_" + std::to_string(getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name() + ".db";
        // A run that ended before TearDown can leave a file under the same name, and its queues
        // and counter would upset the numbers expected below.
        removeAll();
    }
    void TearDown() override { removeAll(); }
    void removeAll() {
        // The suffixes are those SQLite gives its write-ahead log, shared memory and rollback
        // journal; they belong to the database beside them and go with it. std::remove on a
        // missing name just returns an error, which is ignored.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::remove((path + suffix).c_str());
    }
    Config config() {
        Config c = sampleConfig();
        c.statePath = path;
        return c;
    }
};

// Cuts the "00|" off the reply and gives the token behind it. The three characters are not
// compared with anything, and a shorter reply makes substr throw std::out_of_range.
std::string login(Platform& p, const char* user, const char* pass, const char* esnif) {
    return p.call("Authenticate", {user, pass, esnif}).substr(3);
}

// Returns the whole reply, so a test compares status and number in one go, as in "00|1001". An
// exception out of the call passes through, which the test with the replaced file counts on.
std::string send(Platform& p, const std::string& token, const std::string& type) {
    return p.call("SendMessage", {token, A, type, A, B, "EDI", "SG9sYQ==", ""});
}

// Each block ends its Platform before the next one opens the file, because a second one at the
// same time is refused. What a later block finds can therefore have come only through the file.
TEST_F(StateFile, ARestartKeepsQueuesMarksAndNumbers) {
    {
        Platform p(config());
        std::string t = login(p, "ana", "ana-sim-1", A);
        EXPECT_EQ(send(p, t, "IFTSTA"), "00|1001");
        EXPECT_EQ(send(p, t, "COPARN"), "00|1002");
        EXPECT_EQ(send(p, t, "IFTMIN"), "00|1003");
        std::string tb = login(p, "bruno", "bruno-sim-2", B);
        // The id is the message number, an underscore and 1. Fetching sets the mark on 1002 but
        // leaves it in the queue, which is why the next block still counts three messages.
        EXPECT_EQ(p.call("GetMessage", {tb, B, "1002_1"}), "00|SG9sYQ==");
    }
    {
        Platform p(config());
        auto q = p.queue(B);
        // Stops the test here when the count is off, since the indexing below would read past the
        // end of the vector.
        ASSERT_EQ(q.size(), 3u);
        EXPECT_EQ(q[0].number, 1001);
        EXPECT_EQ(q[0].type, "IFTSTA");
        EXPECT_EQ(q[0].sender, A);
        EXPECT_EQ(q[0].body, "SG9sYQ==");
        EXPECT_FALSE(q[0].fetched);
        EXPECT_TRUE(q[1].fetched);
        // Tokens do not survive; the pending list does, without the fetched one.
        std::string tb = login(p, "bruno", "bruno-sim-2", B);
        std::string list = p.call("GetPendingMessages", {tb, B, "20000101000000"});
        // rfind with position 0 is a test for a prefix: 1001 and 1003 are listed one after the
        // other, without 1002 between them. What follows the last comma is left open.
        EXPECT_EQ(list.rfind("00|1001_1.IFTSTA.EDI." + std::string(A) + ",1003_1.IFTMIN.EDI." + A + ",", 0), 0u)
            << list;
        std::string t = login(p, "ana", "ana-sim-1", A);
        EXPECT_EQ(send(p, t, "X"), "00|1004");
        // Emptied queues still never give a number twice.
        p.clearMessages();
        // The counter stands apart from the rows: with the queue just emptied, the number after
        // 1004 is still 1005.
        EXPECT_EQ(send(p, t, "X"), "00|1005");
    }
    {
        Config c = config();
        c.firstMessageNumber = 1;  // a config that starts lower does not go back
        Platform p(c);
        // What is left is 1005, sent after clearMessages() had emptied the queue.
        ASSERT_EQ(p.queue(B).size(), 1u);
        EXPECT_EQ(send(p, login(p, "ana", "ana-sim-1", A), "X"), "00|1006");
    }
    // Without a state file nothing is kept.
    Platform memory(sampleConfig());
    // The file still holds a message at this point, so an empty queue shows that the plain sample
    // configuration does not read it.
    EXPECT_TRUE(memory.queue(B).empty());
}

// A message deleted from the console stays deleted across a restart, and
// its number is not given again.
TEST_F(StateFile, ADeletedMessageStaysDeleted) {
    {
        Platform p(config());
        std::string t = login(p, "ana", "ana-sim-1", A);
        EXPECT_EQ(send(p, t, "IFTSTA"), "00|1001");
        EXPECT_EQ(send(p, t, "COPARN"), "00|1002");
        // A message is found by its recipient's queue and its number. The second try returns false
        // because the first has already taken it out.
        EXPECT_TRUE(p.removeMessage(B, 1002));
        EXPECT_FALSE(p.removeMessage(B, 1002));
        EXPECT_FALSE(p.removeMessage(A, 1001));  // not in that company's queue
    }
    Platform p(config());
    auto q = p.queue(B);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].number, 1001);
    // The deleted 1002 was the highest number given out. A counter worked out from the messages
    // still stored would give 1002 again; 1003 shows that the last number is kept by itself.
    EXPECT_EQ(send(p, login(p, "ana", "ana-sim-1", A), "X"), "00|1003");
}

TEST_F(StateFile, AFileThatCannotServeIsRefusedByName) {
    {
        // Stays alive through the try block below, so the second Platform finds the file held.
        Platform first(config());
        try {
            Platform second(config());
            // FAIL() records the failure and returns from the test; it is not caught as the
            // std::runtime_error the handler below waits for.
            FAIL() << "two simulators share one state file";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path + ": in use by another simulator"), std::string::npos)
                << e.what();
        }
    }
    { Platform again(config()); }  // free once the first has gone
    // Takes the good database and its side files away, so that the 4096 letters written next are
    // what the Platform finds at the path.
    removeAll();
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string(4096, 'x');
    }
    try {
        Platform p(config());
        FAIL() << "a file that is not a database was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("state file " + path), std::string::npos) << e.what();
    }
    Config c = config();
    // The directory does not exist, so no file can be made there. The braces in the next statement
    // matter: Platform(c) on its own would declare a variable named c instead of building one from
    // this configuration.
    c.statePath = testing::TempDir() + "no-such-dir/state.db";
    EXPECT_THROW(Platform{c}, std::runtime_error);
}

TEST_F(StateFile, HostileTextsAreStoredAsData) {
    // The quote would end a string literal in SQL, and the rest would run as a statement of its
    // own if the type were pasted into the command text.
    std::string tricky = "T'); DROP TABLE messages; --";
    {
        Platform p(config());
        std::string t = login(p, "ana", "ana-sim-1", A);
        EXPECT_EQ(send(p, t, tricky), "00|1001");
    }
    // A second Platform reads the type back from the file, so the comparison covers both writing
    // and reading.
    Platform p(config());
    ASSERT_EQ(p.queue(B).size(), 1u);
    EXPECT_EQ(p.queue(B)[0].type, tricky);
}

// --- the program, killed in the middle of a burst ---

// Posts one envelope on fd and returns the reply text, or "" when the
// connection failed before a whole reply came.
std::string call(int fd, const std::string& envelope) {
    std::string req = "POST /rpcrouter HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
                      std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the test program when the simulator is killed. A short write counts as a failed
    // connection too.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {};
    std::string in;
    char buf[8192];
    for (;;) {
        auto head = in.find("\r\n\r\n");
        if (head != std::string::npos) {
            auto cl = in.find("Content-Length: ");
            // A missing header gives npos, which is greater than head, so the length is then 0.
            // The 16 is the length of "Content-Length: ".
            std::size_t length = cl < head ? std::stoul(in.substr(cl + 16)) : 0;
            // The 4 is the blank line's CR LF CR LF. Until the whole body has come the loop goes
            // on receiving, as one reply may arrive in several pieces.
            if (in.size() >= head + 4 + length) {
                std::string body = in.substr(head + 4, length);
                // Looks for the '>' from "<return" on, which steps over attributes such as
                // xsi:type. A reply without that element gives "?", which callers can tell from
                // the "" of a lost connection.
                auto b = body.find('>', body.find("<return"));
                auto e = body.find("</return>");
                return b == std::string::npos || e == std::string::npos ? "?" : body.substr(b + 1, e - b - 1);
            }
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A reply cut off half-way is dropped, so its message does not count as acknowledged.
        if (n <= 0) return {};
        in.append(buf, static_cast<std::size_t>(n));
    }
}

// Puts op and parts in as they are, without escaping; callers pass finished XML.
std::string envelope(const std::string& op, const std::string& parts) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<m:" + op + " xmlns:m=\"urn:TarvikWS\">" + parts + "</m:" + op + "></s:Body></s:Envelope>";
}

// tarvikws-sim on the state file, started in a child process; its port,
// or 0 when it did not start.
int startProgram(const std::string& path, pid_t& child) {
    int out[2];
    if (pipe(out) != 0) return 0;
    child = fork();
    if (child < 0) return 0;
    if (child == 0) {
        dup2(out[1], 1);
        ::close(out[0]);
        execl(TARVIK_SIM_PROGRAM, TARVIK_SIM_PROGRAM, "--state", path.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl failed. _exit skips the exit handlers and buffers copied from
        // the test program; the parent then reads the end of the pipe, finds no URL and returns 0.
        _exit(127);
    }
    ::close(out[1]);
    // The first line of output is the URL, so once it is read the port is known. The parent's own
    // write end had to be closed first, or this read would not see the end of the pipe if the
    // child died.
    std::string url;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') url += ch;
    ::close(out[0]);
    if (url.rfind("http://127.0.0.1:", 0) != 0) return 0;
    return std::stoi(url.substr(17));
}

// ana's login on the simulator at port, and the envelope of a send to B with
// its token ("" when the login failed).
std::string sendEnvelope(int port) {
    int fd = tarvik::sim::test::connectLoopback(port);
    if (fd < 0) return {};
    std::string token = call(fd, envelope("Authenticate", "<user>ana</user><pass>ana-sim-1</pass><esnif>A12345674</esnif>"));
    ::close(fd);
    if (token.rfind("00|", 0) != 0) return {};
    return envelope("SendMessage", "<token>" + token.substr(3) + "</token><esnif>A12345674</esnif><typeMessage>T</typeMessage>"
                    "<esnifSender>A12345674</esnifSender><esnifRecipient>B87654321</esnifRecipient>"
                    "<format>F</format><message>SG9sYQ==</message><reserved></reserved>");
}

TEST_F(StateFile, AKillLosesNoAcknowledgedMessage) {
    pid_t child = -1;
    const int port = startProgram(path, child);
    ASSERT_GT(port, 0);
    const std::string send = sendEnvelope(port);
    ASSERT_FALSE(send.empty());

    // 1,000 sends from four connections; the kill comes half-way through.
    std::mutex m;
    // Holds the numbers given out, guarded by m. As a set it shows a number given twice, and its
    // size tells when to kill.
    std::set<int64_t> acknowledged;
    std::atomic<int> attempts{0};
    std::atomic<bool> killed{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&] {
            int c = tarvik::sim::test::connectLoopback(port);
            for (int i = 0; i < 250 && c >= 0; ++i) {
                ++attempts;
                std::string r = call(c, send);
                if (r.empty()) break;  // the simulator is gone
                // Inside the lambda ASSERT leaves this thread's function only; the other senders
                // go on.
                ASSERT_EQ(r.rfind("00|", 0), 0u) << r;
                std::lock_guard lock(m);
                EXPECT_TRUE(acknowledged.insert(std::stoll(r.substr(3))).second) << "number given twice: " << r;
                // The size is read under the lock, right after the insert, and the exchange lets
                // one thread alone send the signal. Replies already on their way when it falls are
                // still received and counted, and must be found later.
                if (acknowledged.size() == 500 && !killed.exchange(true)) kill(child, SIGKILL);
            }
            if (c >= 0) ::close(c);
        });
    }
    for (auto& t : senders) t.join();
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(killed) << "the burst ended before the kill";
    ASSERT_TRUE(WIFSIGNALED(status));
    // Fewer than 1,000 replies means that the kill did cut sends short.
    EXPECT_LT(acknowledged.size(), 1000u);

    // Everything acknowledged is there after the restart; numbering goes on.
    Platform p(config());
    std::set<int64_t> stored;
    // The queue may hold more than was acknowledged: a message can be stored and its reply lost in
    // the kill. So the next loop checks one direction only.
    for (const auto& msg : p.queue(B)) EXPECT_TRUE(stored.insert(msg.number).second) << msg.number;
    for (int64_t n : acknowledged) EXPECT_TRUE(stored.count(n)) << "message " << n << " was acknowledged and lost";
    std::string t = login(p, "ana", "ana-sim-1", A);
    // The local string named send hides the helper of that name, hence the call written out in
    // full.
    std::string next = p.call("SendMessage", {t, A, "T", A, B, "F", "", ""});
    ASSERT_EQ(next.rfind("00|", 0), 0u);
    // Compared with the greatest number stored, not the greatest acknowledged, because a stored
    // message without a reply has used its number up as well.
    EXPECT_GT(std::stoll(next.substr(3)), *stored.rbegin());
}

// --- the file removed or replaced while the simulator runs ---

TEST_F(StateFile, AFileRemovedIsMadeAgainWithEverythingItHeld) {
    struct Case {
        const char* what;
        std::vector<const char*> removed;  // suffixes of the path
        bool sendAfter;                    // a change after the removal, or only the stop
    } cases[] = {
        {"the file", {""}, true},
        {"the file and its log", {"", "-wal"}, true},
        {"the log alone", {"-wal"}, true},
        {"the file, then nothing more is sent", {"", "-wal"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp ran once for the whole test, so each case has to clear what the one before it
        // left.
        removeAll();
        std::vector<std::string> warnings;
        Config cfg = config();
        cfg.warning = [&](const std::string& w) { warnings.push_back(w); };
        {
            Platform p(cfg);
            std::string t = login(p, "ana", "ana-sim-1", A);
            std::string tb = login(p, "bruno", "bruno-sim-2", B);
            EXPECT_EQ(send(p, t, "ONE"), "00|1001");
            EXPECT_EQ(send(p, t, "TWO"), "00|1002");
            EXPECT_EQ(p.call("GetMessage", {tb, B, "1001_1"}), "00|SG9sYQ==");
            // The removal must succeed, which also proves that the file and its log exist while
            // the simulator runs.
            for (const char* suffix : c.removed) ASSERT_EQ(std::remove((path + suffix).c_str()), 0) << suffix;
            if (c.sendAfter) {
                EXPECT_EQ(send(p, t, "THREE"), "00|1003");
                EXPECT_TRUE(std::ifstream(path).good()) << "acknowledged with no file at the path";
                EXPECT_EQ(send(p, t, "FOUR"), "00|1004");
            }
        }
        // One warning in each case: two sends after the removal do not bring a second, and with no
        // send at all the stop still gives one.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(path), std::string::npos) << warnings[0];
        Platform p(config());
        auto q = p.queue(B);
        ASSERT_EQ(q.size(), c.sendAfter ? 4u : 2u);
        EXPECT_EQ(q[0].type, "ONE");
        // The mark was set before the removal, so it has to come back along with the messages.
        EXPECT_TRUE(q[0].fetched);
        EXPECT_FALSE(q[1].fetched);
        EXPECT_EQ(q.back().number, c.sendAfter ? 1004 : 1002);
        EXPECT_EQ(send(p, login(p, "ana", "ana-sim-1", A), "NEXT"), c.sendAfter ? "00|1005" : "00|1003");
        // No copy is left beside it.
        for (const char* leftover : {".part-", ".held-"})
            EXPECT_FALSE(std::ifstream(path + leftover + std::to_string(getpid())).good()) << leftover;
    }
}

TEST_F(StateFile, AFileReplacedIsLeftAloneAndNothingMoreIsAcknowledged) {
    std::vector<std::string> warnings;
    Config cfg = config();
    cfg.warning = [&](const std::string& w) { warnings.push_back(w); };
    const std::string other = path + ".other";
    // The process id in the name is this one's, since the Platform runs inside the test.
    const std::string held = path + ".held-" + std::to_string(getpid());
    {
        Platform p(cfg);
        std::string t = login(p, "ana", "ana-sim-1", A);
        EXPECT_EQ(send(p, t, "ONE"), "00|1001");
        {
            std::ofstream out(other, std::ios::binary);
            out << "someone else's file";
        }
        // The rename puts the other file at the path in one step, while the Platform still works
        // with the one it opened.
        ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
        // Twice, so that the refusal is seen to last; ADD_FAILURE, unlike FAIL, lets the second
        // round run.
        for (int i = 0; i < 2; ++i) {
            try {
                send(p, t, "TWO");
                ADD_FAILURE() << "a change was acknowledged into a replaced file";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("was replaced"), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find(held), std::string::npos) << e.what();
            }
        }
        // The refused message must not stay in memory either, or the queue would show what the
        // sender was told had failed.
        EXPECT_EQ(p.queue(B).size(), 1u);
    }
    EXPECT_EQ(warnings.size(), 1u);
    // Read after the Platform has gone, so that its stop is covered too.
    std::ifstream in(path, std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "someone else's file");
    // What the simulator held is in the copy beside it, and goes on from there.
    Config fromCopy = sampleConfig();
    fromCopy.statePath = held;
    {
        Platform p(fromCopy);
        ASSERT_EQ(p.queue(B).size(), 1u);
        EXPECT_EQ(p.queue(B)[0].type, "ONE");
        // 1002 shows that the two refused sends used up no number.
        EXPECT_EQ(send(p, login(p, "ana", "ana-sim-1", A), "X"), "00|1002");
    }
    // removeAll() knows only the names built on path, so the copy is cleared here.
    for (const char* suffix : {"", "-wal", "-journal"}) std::remove((held + suffix).c_str());
}

TEST_F(StateFile, AFileRemovedMidBurstLosesNoAcknowledgedMessage) {
    pid_t child = -1;
    const int port = startProgram(path, child);
    ASSERT_GT(port, 0);
    const std::string send = sendEnvelope(port);
    ASSERT_FALSE(send.empty());

    // 600 sends from four connections; the file and its log are removed
    // after the first 200, and again after 400.
    std::mutex m;
    std::set<int64_t> acknowledged;
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&] {
            int c = tarvik::sim::test::connectLoopback(port);
            ASSERT_GE(c, 0);
            for (int i = 0; i < 150; ++i) {
                std::string r = call(c, send);
                // Unlike in the kill test, each send must succeed here, the ones under way during
                // a removal included.
                ASSERT_EQ(r.rfind("00|", 0), 0u) << r;
                std::lock_guard lock(m);
                EXPECT_TRUE(acknowledged.insert(std::stoll(r.substr(3))).second) << "number given twice: " << r;
                // Every insert is expected to add a new number, so each size is passed once. The
                // files go while this thread holds the lock, but the other threads' calls may be
                // in the simulator just then.
                if (acknowledged.size() == 200 || acknowledged.size() == 400)
                    for (const char* suffix : {"", "-wal"}) std::remove((path + suffix).c_str());
            }
            ::close(c);
        });
    }
    for (auto& t : senders) t.join();
    ASSERT_EQ(acknowledged.size(), 600u);
    // A kill, not a clean stop: what was acknowledged is in the file already.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);

    Platform p(config());
    std::set<int64_t> stored;
    for (const auto& msg : p.queue(B)) EXPECT_TRUE(stored.insert(msg.number).second) << msg.number;
    for (int64_t n : acknowledged) EXPECT_TRUE(stored.count(n)) << "message " << n << " was acknowledged and lost";
    std::string t = login(p, "ana", "ana-sim-1", A);
    std::string after = p.call("SendMessage", {t, A, "T", A, B, "F", "", ""});
    ASSERT_EQ(after.rfind("00|", 0), 0u);
    // The removals must not set the counter back, so the next number lies above the greatest one
    // acknowledged.
    EXPECT_GT(std::stoll(after.substr(3)), *acknowledged.rbegin());
}

}  // namespace
