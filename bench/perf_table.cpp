// The performance table: every figure measured side by side with its floor in
// the same run, as a ratio, against its goal.
//
//   tarvik_perf [--write FILE] [--smoke]
//
// --write puts the table, with a description of the machine and the date,
// into FILE (docs/performance.md). --smoke runs every figure once at a tiny
// size and checks the results, reading no figure: the test suite uses it to
// keep the benchmarks working.
#include <curl/curl.h>
#include <malloc.h>
#include <sched.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pugixml.hpp>

#include "bench/loopback_server.hpp"
#include "client/call_trace.hpp"
#include "client/tarvik_ws.hpp"
#include "sim/envelope.hpp"
#include "sim/simulator.hpp"
#include "soap/client.hpp"
#include "soap/transport.hpp"
#include "util/ansi.hpp"
#include "util/base64.hpp"
#include "util/basico.hpp"
#include "util/huge_pages.hpp"
#include "util/util.hpp"

namespace tarvik::bench {
namespace {

bool g_smoke = false;
std::string g_only;  // runs only the figures of this group ("calls", "large", ...)

// With no --only every group is wanted. A name that matches no group is accepted and runs nothing.
bool wanted(const char* group) { return g_only.empty() || g_only == group; }

// exit does not unwind the stack, so ServerProcess's destructor does not run. The server child
// still ends, because its pipe closes along with this process.
[[noreturn]] void die(const std::string& why) {
    std::cerr << "tarvik_perf: " << why << "\n";
    std::exit(1);
}

// Applies in smoke runs as well as in full ones: a wrong result ends the program with status 1
// before its figure reaches the table.
void check(bool ok, const std::string& what) {
    if (!ok) die("wrong result: " + what);
}

// ---- timing ----

using Clock = std::chrono::steady_clock;

// The mean time of one call over a batch, in seconds. Batching keeps the clock's own cost and
// resolution small against short calls: 200 calls in 6 ms read as 30 µs each.
double seconds(const std::function<void()>& f, int batch) {
    const auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) f();
    return std::chrono::duration<double>(Clock::now() - t0).count() / batch;
}

// The least of the rounds (for the probes, which compare nothing).
double best(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }

// Ours and the floor in turns, round after round in this process, and the
// median of the rounds' ratios: each round's two sides met the same load on
// the machine.
struct Ratio {
    double ours, floor;  // the median time of one call of each
    double ratio;        // the median of the rounds' ratios
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Each side measures one round and gives its figure (the time of one call,
// say); a smoke run measures one round.
Ratio interleavedRounds(const std::function<double()>& ours, const std::function<double()>& floor, int rounds) {
    if (g_smoke) rounds = 1;
    std::vector<double> a, b, r;
    for (int i = 0; i < rounds; ++i) {
        // Which side goes first alternates, so that neither always meets
        // the memory the other just gave back.
        double x, y;
        if (i % 2 == 0) {
            x = ours();
            y = floor();
        } else {
            y = floor();
            x = ours();
        }
        a.push_back(x);
        b.push_back(y);
        r.push_back(y > 0 ? x / y : 1);  // a smoke run's round may read no time at all
    }
    return {median(a), median(b), median(r)};
}

// The time of one call of each side, batch calls a round, after one call
// of each to warm up.
Ratio interleaved(const std::function<void()>& ours, const std::function<void()>& floor, int rounds, int batch) {
    ours();
    floor();
    if (g_smoke) batch = 1;
    return interleavedRounds([&] { return seconds(ours, batch); }, [&] { return seconds(floor, batch); }, rounds);
}

// Page faults of this process while f runs (minor and major).
long faultsOf(const std::function<void()>& f) {
    rusage a{}, b{};
    ::getrusage(RUSAGE_SELF, &a);
    f();
    ::getrusage(RUSAGE_SELF, &b);
    return (b.ru_minflt - a.ru_minflt) + (b.ru_majflt - a.ru_majflt);
}

// For figures whose floor is a constant or was measured in another process, so that there is
// nothing to take turns with.
double alone(const std::function<void()>& f, int rounds, int batch) {
    f();
    if (g_smoke) return seconds(f, 1);
    std::vector<double> a;
    for (int r = 0; r < rounds; ++r) a.push_back(seconds(f, batch));
    return best(a);
}

// Growth of the resident set's peak while f runs, in bytes.
size_t peakGrowth(const std::function<void()>& f) {
    // Gives free heap memory back to the system first. Pages left resident from earlier work would
    // otherwise be reused by f and not show up as growth.
    malloc_trim(0);
    auto status = [](const char* key) -> size_t {
        std::ifstream s("/proc/self/status");
        std::string line;
        // A line reads like VmRSS: 1234 kB. stoul skips the blanks after the key and stops before
        // the unit, and the factor 1024 turns the number into bytes. The result is 0 when the key
        // is not found.
        while (std::getline(s, line))
            if (line.rfind(key, 0) == 0) return std::stoul(line.substr(std::strlen(key))) * 1024;
        return 0;
    };
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // Writing 5 to clear_refs has just reset the kernel's peak to the present resident size. The
    // VmHWM read after f therefore belongs to f and not to something larger that ran earlier.
    const size_t before = status("VmRSS:");
    f();
    const size_t peak = status("VmHWM:");
    // The sizes are unsigned, so a peak below the starting value has to give 0 rather than wrap
    // round to a huge number.
    return peak > before ? peak - before : 0;
}

// ---- the table ----

struct Row {
    std::string item, figure;
    double ours, floor;  // seconds or bytes
    std::string unit;    // "s" or "B"
    double goal;         // the ratio ours / floor must not exceed it
    std::string floorName;
    double median = -1;  // where measured so, the median of the rounds' ratios, which is the figure
    double ratio() const { return median >= 0 ? median : ours / floor; }
};

std::vector<Row> g_rows;
// Rows measured again at the end with the allocator keeping its memory: for
// the notes, not the table.
std::vector<Row> g_retained;
bool g_retaining = false;
// Lines said under the table about the large figures (page faults).
std::vector<std::string> g_largeFacts;
// Lines said under the table about the codec against memcpy (both sides
// writing into buffers they keep).
std::vector<std::string> g_codecFacts;
// And about the Windows figures.
std::vector<std::string> g_windowsFacts;

// What is known to hold a figure back, said under the table when its goal is
// missed (found by profiling with perf on this code).
const std::map<std::string, std::string> kWhy = {
    {"1", "Measured with the client, its server and the bare loop on one CPU (see the note on item 2 for why), the "
          "bare loop posting the same bytes as our transport. Both sides put the same bytes on the wire and make the "
          "same system calls (strace: one sendto, three polls and one recvfrom a call each); the transport alone "
          "reads 1.01-1.07 of the bare loop. The rest is instructions run with the caches the server leaves behind: "
          "under callgrind a call in the loop takes 87,500 instructions on our side against the bare loop's 75,600 "
          "(101,300 before small replies were read without building a document, which took 15,400 of them with "
          "pugixml, the namespace resolver and the scan for characters XML forbids; now 6,400, of which 4,600 "
          "read the reply in one pass and 700 make the caller's UTF-16 result). Of the 11,900 left, the transport "
          "takes 2,800 beyond the bare loop's libcurl call (its header callback 1,600), the envelope 1,900 and "
          "TarvikWS and the client's own steps under 1,000; each costs about half a nanosecond in this loop (the "
          "25,700 of before made a gap of 12 µs, the 11,900 of now one of 6-7 µs of a 37-50 µs call), against "
          "0.9-2 µs for the whole engine with the reply handed back at once (BM_GetEscalaOffline in tarvik_bench, "
          "and the lines TARVIK_PERF_PROBE=1 prints). Over runs on this code the figure read 1.14-1.20 on one CPU and "
          "1.13-1.20 with free placement (1.32-1.35 and 1.18-1.34 before)."},
    {"2", "Under load (the CPU time rows) the simulator's process does about 35,000 instructions a GetEscala "
          "under callgrind (55,600 before the work described here): reading the request with pugixml, in place in "
          "a buffer each serving thread keeps, and walking it with the call's namespace declarations read once, "
          "about 14,000 (pugixml's parse 5,500); the HTTP request, read into the room of the one before it on the "
          "connection, about 7,000; the console log's entry with its envelopes and heads masked, written into the "
          "room of the entry it takes the place of, about 7,000; the answer and its write, the rest. The kernel's "
          "part of a call, a receive and a send on the connection and the wake-ups, is the same as the minimal "
          "server's, which compares a path and writes a fixed reply. At 64 connections the calls also met one "
          "another: one lock for the whole console log, the platform's lock twice and the counters' lock a call "
          "(2.2-2.3× the minimal server's CPU time); a call now puts its log entry in a slot of its own in a ring "
          "of 1,000, each slot under its own lock, takes the platform's lock once and only for its session, and "
          "counts in a shard of its own (1.66-1.77 in the last runs, one connection 1.42-1.78; the simulator "
          "22-30 µs a call, the minimal server 13-19 µs). A run above the goal met other work on the machine in "
          "the simulator's rounds more than in the minimal server's; much lower would take reading small "
          "requests without building a document. "
          "With the client and both servers on one CPU the figure has read 1.2 to 1.4 on this machine; a run "
          "above that met other work on that CPU in the simulator's rounds more than in the minimal server's. "
          "Across CPUs a call is mostly the wake-up of the other side's thread, 30 to 150 µs on this "
          "virtual machine depending on where the scheduler puts each thread: the minimal server against a copy "
          "of itself read anywhere from 0.3 to 3.7."},
    {"3", "The reply is inflated with zlib straight into the body, which grows without being zero-filled; past "
          "its first 256 KiB the compressed bytes reach zlib in rounds of 256 KiB rather than libcurl's 16 KiB pieces "
          "(zlib copies each call's output into its window), and the gzip CRC-32 is computed by the transport with "
          "carry-less multiplication (3.5× zlib's crc32 here), so the transport does less work than the floor (one "
          "fetch into a reused buffer, one inflate call with zlib's own check). Over 24 runs it read 0.87-1.07, "
          "median 0.95: a run above 1.0 is the machine's noise, which moves each side by 5-10% from round to round."},
    {"4", "The bodies travel as Base64 in UTF-8: sending, the envelope, into which the body's Base64 text is encoded "
          "where it stands (1.33× the body; 2.67× while the Base64 text was a buffer of its own and copied in); "
          "fetching, the reply (1.33×) whose result is taken where it stands, without being parsed, copied or scanned "
          "on its own: its characters are checked by the pass that decodes it (the vector kernels take the "
          "alphabet, every other character is looked at one by one, and a reply with anything but plain text "
          "there is read again the whole way, for the same result or error), and the caller's UTF-16 result "
          "(2×). Past glibc's largest mmap threshold (32 MiB) a buffer is mapped fresh on "
          "every call, and the kernel zeroes each page on first touch (84,000 page faults for a 100 MB GetMessage in "
          "4 KiB pages, 1,500 in huge pages): the transport keeps the room of its last large reply body and the "
          "client that of its last large envelope for the next call (util/kept_room.hpp: one of each, let go by the "
          "first call that needs less than a quarter of it, and reclaimable by the system while kept), as the floor "
          "keeps its buffers; the UTF-16 result is the caller's, new on every call. The peak memory rows measure a "
          "call after another of the same size, whose room is already there: over the whole run the peak is that "
          "of the first call, 3.3× the body for GetMessage. What a 100 MB GetMessage still meets is that result: "
          "200 MB of UTF-16 text mapped fresh on every call (about 600 page faults in huge pages, the kernel "
          "zeroing each before it is written), where the floor decodes 100 MB into a buffer it keeps; at 10 MB "
          "the 20 MB result stays below the mmap threshold and the allocator reuses it, which is also why the "
          "time from 10 MB to 100 MB grows faster than the sizes (7.9-13.7× over this session's runs; 9.2-11.9 "
          "with the allocator keeping its memory). Over those runs GetMessage of 100 MB read 0.77-1.07 and "
          "SendMessage 0.83-0.86, the other sizes from 100 KB up 0.54-0.90. At 1 KB a call is the per-call work "
          "of item 1, the "
          "11,900 instructions beside a bare libcurl call that item 1's note accounts for, against a floor that is "
          "that call and one EVP call: 1.11-1.28 for GetMessage and 1.17-1.25 for SendMessage over runs on this "
          "code (1.26-1.30 and 1.27-1.32 before small replies were read without building a document). The "
          "figures move by some tens of percent with the machine's load."},
    {"5", "Against memcpy each side writes a new result, as the codec's calls give one (memcpy into a buffer "
          "reserved with huge pages asked for, as the codec's own is; under the table both write into buffers they "
          "keep). Until this round the memcpy wrote into a buffer it kept while the codec mapped fresh memory: at "
          "256 MB memcpy alone takes 56-63 ms into fresh memory and 28-33 ms into a kept one, which was most of the "
          "4.9× read before. What is left is the codec's own work: it reads the UTF-16 text, twice the bytes of the "
          "code-page bytes it encodes (512 MB at 256 MB, which one pass only touching each cache line takes 40 ms "
          "to read), and random bytes as text put a character of the code page's column 0x80-0x9F (U+20AC and the "
          "like) in nearly every block of 32, which the vector loop maps through a hashed table (perf: the "
          "conversion to code-page bytes takes three times the encoding proper); text of ASCII alone "
          "encodes a quarter faster (76 ms against 100 ms into a kept buffer at 256 MB). Stores that bypass the "
          "caches made no difference (the loop is not waiting on its writes). At 16 MB both results stay below "
          "glibc's mmap threshold, so neither meets fresh pages, and the encoder's work shows as it is: 2.2-2.9× "
          "memcpy over this session's runs (at 256 MB 1.9-2.1; decoding 1.1-1.2 at both sizes). Util.Encode64 at 16 MB writes 43 MB of UTF-16 text, above that threshold, into fresh memory "
          "(the kernel's clear_page_erms about a third of its time) beside EVP_EncodeBlock writing 21 MB into a "
          "buffer it keeps; with the allocator keeping its memory (the figures after the table) it reads 0.7."},
    {"6", "Reading the reply's XML and turning it into UTF-16."},
    {"9", "Against the minimal server every call over WinHTTP waits for a delayed acknowledgement: Wine's WinHTTP "
          "writes the request's headers and its body in two sends whatever the call (the body handed to "
          "WinHttpSendRequest goes out in a send of its own after the headers', as WinHttpWriteData's does), on a "
          "socket without TCP_NODELAY that no option reaches, and the body leaves only when the server acknowledges "
          "the headers, about 40 ms later on Linux (44-55 ms a call whatever the call; docs/windows.md). The same "
          "minimal server acknowledging at once (TCP_QUICKACK while a request is unfinished) and the simulator, "
          "which does the same, show what the DLL itself costs: 6-10× the native engine, the script host's "
          "late-bound call and WinHTTP's work in the Wine process, where a small call makes 20 round trips to the "
          "Wine server (24 before the transport kept the request's time-outs for its reads) and one over the "
          "test-only sender 4. For large replies Wine's WinHTTP reads its socket through a buffer of 8 KiB of its "
          "own, whatever size is asked for, and over plain HTTP WinHttpQueryDataAvailable counts only what that "
          "buffer holds: a 10 MB GetMessage (13.3 MB of Base64) takes about 1,700 receives, each two round trips "
          "to the Wine server (strace), where the test-only one-write Winsock sender takes about 11; that is most "
          "of the 75 ms a 10 MB call over WinHTTP takes beyond one over the sender, and nothing a caller of WinHTTP "
          "can change (perf of the script host: two thirds of its time in system calls, waits and page faults, 7% "
          "in the DLL's own code). The transport asks for what WinHTTP has in hand and reads it into the body "
          "reserved from its Content-Length, which keeps a reply that drips within the time-out. The rows of the "
          "engine in a Windows program over the test-only sender (a request in one send on a TCP_NODELAY socket, "
          "the reply read in large blocks) show the rest: 1.8-2.7× the native engine per call against the plain "
          "minimal server, and 2.4-3.4× for 10 MB over four runs (28-50 ms a call), the native side moving with "
          "the machine's load (3.3-4.3×, 34-56 ms, in three runs before the transports kept the room of their last "
          "large reply; 4.1-4.4× before the reply reader's searches over the Base64 "
          "text went through kernels::findByte: Wine's msvcrt memchr looks at one byte at a time, and took a third "
          "of the call), where the DLL's and WinHTTP's 10 MB rows stay at 8-16× either way, WinHTTP's reads "
          "above. Most of what is left is the kernel faulting in fresh memory: Wine's heap, like the "
          "Windows heap, gives every block from 508 KiB (1016 KiB in 64-bit) on pages of its own, mapped when it "
          "is allocated and released when it is freed, where glibc's allocator reuses them. The transports (the "
          "WinHTTP one and the sender alike) now keep the room of their last large reply body for the next one, "
          "as the libcurl transport does past 32 MiB (util/kept_room.hpp, from the Windows heap's threshold on "
          "Windows), which takes a 10 MB call from 8,535 page faults to 5,121 under Wine (the figures after the "
          "table; the native engine's: none). The 5,120 left are the result's 20 MB of UTF-16, the caller's own "
          "string (a BSTR through the DLL), which is new memory for every call and stays so. The DLL's peak memory "
          "during a call is 3.3× the body over the script host's before its first GetMessage, the kept room "
          "included (the BSTR built once; 4.0× before that), and about 5.3× when the script keeps the body in a "
          "variable, which the script engine copies (the figures after the table; 4.0× before the reply's room "
          "was kept between calls: the room, 1.3× the body, stays until a call whose reply needs less than a "
          "quarter of it)."},
    {"7", "Fetching and reading the WSDL. Under callgrind, making the object, Init from the description of 10,000 "
          "operations (9.5 MB) in a file and the teardown take 284 million instructions (507 million before the "
          "description's definitions became views into its text, with their lists in one arena and each kind in one "
          "open-addressed array, the prefixes of a document that declares its namespaces only on its root were "
          "looked up among the root's declarations, and the port found its operations through open-addressed "
          "tables): pugixml's parse 86 million, reading the definitions 115 million (of which namespace look-ups "
          "13 million), resolving the port 51 million (the strings the bound port keeps, a few for each operation "
          "and parameter), its teardown 12 million, reading the file 10 million. Alone in a loop, Init from that file "
          "takes 33-40 ms (77-97 ms before). In the table both sides meet memory fresh from the kernel in every "
          "round: glibc gives the heap back to the system between rounds (about 5,500 brk calls and 400,000 page "
          "faults in the group's run, some 8,000 faults an Init of 10,000 operations: the 9.5 MB text, the 21 MB "
          "parse tree, the definitions and the bound port), and the floors' buffers come fresh as well, so the large "
          "rows' ratio moves with what a page fault costs (2.7-3.0 in this session's runs). Whether glibc gives the "
          "heap back depends on where the last blocks lie: the builds before the bound port found its operations "
          "through tables of positions kept it (375 brk calls, 33,000 faults), and read 4.7-5.6 over HTTP and "
          "6.3-6.9 in a file, their floors 3-4 times faster. The figures after the table, with the allocator told "
          "to keep its memory, show both sides on a heap kept warm: 4.4-5.6 over HTTP and 5.7-6.1 in a file, where "
          "what is left is the parse tree, reading the definitions and building the bound port, as above. The "
          "description of 10 operations takes about 330,000 instructions (680,000 before): its parse 90,000, "
          "reading its definitions 150,000, resolving the port 65,000; the floor in a file is a few system calls "
          "on 10 KB, and the parse alone costs about as much."},
    {"8", "Start-up: the program maps its libraries before it reads a byte; libcurl and SQLite are loaded only "
          "when a command needs them, which leaves pugixml, zlib and the C++ runtime. The progress rows run the same "
          "command with the display on a pseudo-terminal and without it, a tenth of a second a round: a run above "
          "the goal met the machine's load, which moves either side by 5-10% from round to round (0.94-1.12 over "
          "earlier runs). The progress itself costs a send next to nothing: the client passes on at most one of "
          "libcurl's reports in 100 ms to the display; send with progress read 0.997-0.998 in two runs once the body's Base64 text was no longer a buffer of "
          "its own (the command's peak 56.6 MiB, 70 MiB before)."},
};


void row(std::string item, std::string figure, double ours, double floor, std::string unit, double goal,
         std::string floorName) {
    // During the second pass in main the same figure functions run again, and their rows go to the
    // notes instead of the table.
    std::vector<Row>& to = g_retaining ? g_retained : g_rows;
    to.push_back({std::move(item), std::move(figure), ours, floor, std::move(unit), goal, std::move(floorName)});
    const Row& r = to.back();
    // Each figure appears on stderr as soon as it is known; stdout is left to the finished table.
    std::fprintf(stderr, "  %-62s %.4g / %.4g = %.3f (goal <= %.3g)\n", r.figure.c_str(), r.ours, r.floor,
                 r.ours / r.floor, r.goal);
}

void rowRatio(std::string item, std::string figure, const Ratio& m, double goal, std::string floorName) {
    std::vector<Row>& to = g_retaining ? g_retained : g_rows;
    to.push_back({std::move(item), std::move(figure), m.ours, m.floor, "s", goal, std::move(floorName), m.ratio});
    const Row& r = to.back();
    std::fprintf(stderr, "  %-62s %.4g / %.4g, median ratio %.3f (goal <= %.3g)\n", r.figure.c_str(), r.ours,
                 r.floor, r.ratio(), r.goal);
}

// Any unit other than B is taken as seconds and scaled by size: 2.5 gives 2.50 s, 0.00234 gives
// 2.34 ms and 0.00003 gives 30.0 µs.
std::string shown(double v, const std::string& unit) {
    char b[64];
    if (unit == "B") {
        std::snprintf(b, sizeof b, "%.1f MiB", v / (1024.0 * 1024.0));
    } else if (v >= 1) {
        std::snprintf(b, sizeof b, "%.2f s", v);
    } else if (v >= 1e-3) {
        std::snprintf(b, sizeof b, "%.2f ms", v * 1e3);
    } else {
        std::snprintf(b, sizeof b, "%.1f µs", v * 1e6);
    }
    return b;
}

std::string tableText() {
    std::ostringstream o;
    o << "| item | figure | ours | floor | ratio | goal | met |\n|---|---|---|---|---|---|---|\n";
    for (const Row& r : g_rows) {
        char ratio[32], goal[32];
        std::snprintf(ratio, sizeof ratio, "%.3f", r.ratio());
        std::snprintf(goal, sizeof goal, "≤ %.3g", r.goal);
        o << "| " << r.item << " | " << r.figure << " | " << shown(r.ours, r.unit) << " | " << shown(r.floor, r.unit)
          << " (" << r.floorName << ") | " << ratio << " | " << goal << " | "
          << (r.ratio() <= r.goal ? "yes" : "**no**") << " |\n";
    }
    return o.str();
}

std::string notesText() {
    std::ostringstream o;
    std::map<std::string, bool> missed;
    for (const Row& r : g_rows)
        if (r.ratio() > r.goal) missed[r.item] = true;
    for (const auto& [item, m] : missed) {
        auto it = kWhy.find(item);
        if (it != kWhy.end()) o << "- Item " << item << ": " << it->second << "\n";
    }
    if (!g_largeFacts.empty()) {
        o << "\nPage faults of one call of each large figure (getrusage), ours and the floor's: a call that "
             "faults its buffers in page by page costs a fault for every 4 KiB it writes.\n\n";
        for (const std::string& f : g_largeFacts) o << "- " << f << "\n";
    }
    if (!g_codecFacts.empty()) {
        o << "\nThe codec against memcpy again, both sides writing into a buffer they keep from round to round "
             "(the encoder as SendMessage uses it, into its envelope's kept room), so that neither meets fresh "
             "pages:\n\n";
        for (const std::string& f : g_codecFacts) o << "- " << f << "\n";
    }
    if (!g_windowsFacts.empty()) {
        o << "\nThe DLL's memory when a script keeps the body it was given (the script engine copies the BSTR once "
             "more), and the page faults of a large call under Wine (read from /proc, and getrusage natively):\n\n";
        for (const std::string& f : g_windowsFacts) o << "- " << f << "\n";
    }
    if (!g_retained.empty()) {
        o << "\nThe large figures and those of Init again at the end of the same run, with the allocator keeping "
             "the memory it was given back instead of returning it to the system (mallopt M_MMAP_MAX 0, "
             "M_TRIM_THRESHOLD 1 GiB), so that no call meets fresh pages:\n\n";
        for (const Row& r : g_retained) {
            char b[64];
            std::snprintf(b, sizeof b, "%.2f", r.ratio());
            o << "- " << r.figure << ": " << shown(r.ours, r.unit) << " against " << shown(r.floor, r.unit) << ", "
              << b << " (goal ≤ " << r.goal << ")\n";
        }
    }
    return o.str();
}

// Returns what the command prints, without trailing line ends and blanks. The exit status is not
// looked at: a command that cannot run simply yields an empty text.
std::string commandOutput(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// main calls this before anything is measured, since the load average is meant to show the machine
// without our own work on it. Where zeep is not installed its version is left empty.
std::string machineText() {
    std::ostringstream o;
    utsname u{};
    ::uname(&u);
    o << "- Processor: " << commandOutput("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'")
      << ", " << ::sysconf(_SC_NPROCESSORS_ONLN) << " logical processors\n";
    o << "- Memory: " << commandOutput("grep MemTotal /proc/meminfo | tr -s ' ' | cut -d' ' -f2") << " kB\n";
    o << "- System: " << u.sysname << " " << u.release << " " << u.machine << "\n";
    o << "- Load average when the run began: " << commandOutput("cut -d' ' -f1-3 /proc/loadavg") << "\n";
    o << "- Compiler: " << __VERSION__ << "; libcurl " << curl_version_info(CURLVERSION_NOW)->version << "; "
      << OPENSSL_VERSION_TEXT << "; zlib " << zlibVersion() << "; python3-zeep "
      << commandOutput("/usr/bin/python3 -c 'import zeep; print(zeep.__version__)' 2>/dev/null") << "\n";
    return o.str();
}

// ---- inputs ----

std::string randomBytes(size_t n, uint32_t seed = 42) {
    // A fixed seed gives the same bytes on every run. Callers that need unrelated data pass
    // different seeds, as commandLine does for its two input files.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// One UTF-16 character for each byte, so a 10 MB body becomes a text that takes 20 MB.
BStr asText(const std::string& bytes) {
    BStr t(bytes.size(), u'\0');
    for (size_t i = 0; i < bytes.size(); ++i) t[i] = ansiCodePage().toChar(static_cast<uint8_t>(bytes[i]));
    return t;
}

std::string base64(const std::string& bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // Cuts off the NUL that EVP_EncodeBlock writes after the text, for which the buffer had one
    // extra byte.
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string gzipped(const std::string& data) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // format.
    if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2");
    // deflateBound is the most the output can take, so a single deflate call with Z_FINISH has to
    // reach the end of the stream; any other result is an error.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) die("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// ---- the server's routes ----

// Each route set is a WSDL at /NAME.wsdl whose address is /NAME, answering
// each operation with a fixed result text.
std::string operationOf(const std::string& body) {
    // Finds the name by plain searching, without parsing. In <s:Body><m:GetEscala xmlns:m="u"> the
    // next < after Body starts m:GetEscala, the blank ends it, and dropping the prefix leaves
    // GetEscala. A body without these marks gives an empty name.
    size_t p = body.find("Body");
    if (p == std::string::npos) return {};
    p = body.find('<', p);
    if (p == std::string::npos) return {};
    size_t e = body.find_first_of(" />", p);
    std::string name = body.substr(p + 1, e - p - 1);
    const size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

struct Routes {
    std::map<std::string, Reply> byPath;                          // GET
    std::map<std::string, std::map<std::string, Reply>> byRoute;  // POST /NAME: operation -> reply
    // Returned for an unknown path or operation. The server writes status 200 for every reply, so
    // the client sees an empty body rather than an error status.
    Reply empty;

    // A GET by its path, a POST by its path and the operation it calls.
    const Reply& replyTo(const Request& r) const {
        // The returned references point into the maps or at empty, so the routes must stay alive
        // and unchanged while requests are being answered.
        if (r.method == "GET") {
            auto it = byPath.find(r.path);
            return it == byPath.end() ? empty : it->second;
        }
        auto route = byRoute.find(r.path);
        if (route == byRoute.end()) return empty;
        auto it = route->second.find(operationOf(r.body));
        return it == route->second.end() ? empty : it->second;
    }
};


// The processors this process may use, and one of them: the one it runs on.
std::pair<cpu_set_t, cpu_set_t> allowedAndOneCpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) die("sched_getaffinity");
    int cpu = ::sched_getcpu();
    // Leaves the CPU alone when it is an allowed one, and otherwise tries 0, 1, 2 and so on. If
    // sched_getcpu fails, or names CPU 5 when only 2 and 3 are allowed, the result is the lowest
    // allowed one, here 2.
    for (int i = 0; cpu < 0 || !CPU_ISSET(cpu, &allowed); ++i) cpu = i;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return {allowed, one};
}

// The server runs in a child process, so that its buffers stay out of the
// memory figures. It listens before the fork, so that its routes can name
// its address.
class ServerProcess {
public:
    ServerProcess() : listener_(LoopbackServer::listenOnLoopback()) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    void start(const Routes& routes, bool quickAck = false) {
        int fds[2];
        if (::pipe(fds) != 0) die("pipe");
        std::cout.flush();
        std::cerr.flush();
        pid_ = ::fork();
        if (pid_ < 0) die("fork");
        if (pid_ == 0) {
            ::close(fds[1]);
            {
                LoopbackServer server(
                    listener_, [&routes](const Request& r) -> const Reply& { return routes.replyTo(r); }, quickAck);
                char c;
                while (::read(fds[0], &c, 1) > 0) {
                }
                ::_exit(0);  // the parent is gone: no waiting for its connections
            }
        }
        ::close(fds[0]);
        ::close(listener_);
        keep_ = fds[1];
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            ::close(keep_);
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Keeps every thread of the server on the processors of set (threads it
    // starts later take the set of the thread that starts them).
    void pinThreads(const cpu_set_t& set) const {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec))
            ::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set);
    }

private:
    int listener_ = -1;
    pid_t pid_ = -1;
    int keep_ = -1;
    int port_ = 0;
};

// Runs f with this thread, every thread started meanwhile, and the threads
// of server when one is given, on one CPU (the one this thread runs on, of
// those it may use).
void onOneCpu(const std::function<void()>& f, const ServerProcess* server = nullptr) {
    const auto [allowed, one] = allowedAndOneCpu();
    // Pid 0 stands for the calling thread. Threads and processes started from it while f runs
    // inherit the single CPU; other threads of this process are not moved.
    if (::sched_setaffinity(0, sizeof one, &one) != 0) die("sched_setaffinity");
    if (server) server->pinThreads(one);
    f();
    ::sched_setaffinity(0, sizeof allowed, &allowed);
    // Puts back the server's threads, including those started for connections during f. Threads of
    // this process that were started in f and outlive it would keep the single CPU.
    if (server) server->pinThreads(allowed);
}

Reply soapReply(const std::string& operation, const std::string& result) {
    Reply r;
    r.body = sim::responseEnvelope(operation, result);
    return r;
}

// ---- a bare libcurl client: the floor of every call ----

size_t collect(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    // libcurl aborts the transfer when a callback reports fewer bytes than it was given, so this
    // returns the full count.
    return size * n;
}

// One easy handle serves all calls, which lets libcurl keep its connection between them. post and
// get return a reference to body_, which the next call overwrites. libcurl holds the address of
// body_, so an object must stay where it was made.
class BareCurl {
public:
    BareCurl() {
        c_ = curl_easy_init();
        curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(c_, CURLOPT_WRITEDATA, &body_);
        curl_easy_setopt(c_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c_, CURLOPT_TCP_NODELAY, 1L);
    }
    ~BareCurl() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(c_);
    }
    void headers(const std::vector<std::string>& lines) {
        // libcurl keeps the pointer to the list and makes no copy. The old list may be freed here
        // because no transfer runs before the option below points to the new one.
        curl_slist_free_all(headers_);
        headers_ = nullptr;
        for (const auto& l : lines) headers_ = curl_slist_append(headers_, l.c_str());
        curl_easy_setopt(c_, CURLOPT_HTTPHEADER, headers_);
    }
    const std::string& post(const std::string& url, const std::string& body) {
        body_.clear();
        curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
        // With a body set by uploadByCallback the bytes are taken from upload_, while the size
        // below still comes from the argument. Both must therefore be the same text, as they are
        // in the probe.
        if (upload_) {
            sent_ = 0;
            curl_easy_setopt(c_, CURLOPT_POST, 1L);
            // The unary plus turns the lambda into a plain function pointer. curl_easy_setopt is
            // variadic and could not convert a closure object.
            curl_easy_setopt(c_, CURLOPT_READFUNCTION, +[](char* b, size_t sz, size_t n, void* me) -> size_t {
                auto* self = static_cast<BareCurl*>(me);
                const size_t k = std::min(sz * n, self->upload_->size() - self->sent_);
                std::memcpy(b, self->upload_->data() + self->sent_, k);
                self->sent_ += k;
                return k;
            });
            curl_easy_setopt(c_, CURLOPT_READDATA, this);
        } else {
            // libcurl does not copy the data for this option; body only has to live until the
            // transfer below returns.
            curl_easy_setopt(c_, CURLOPT_POSTFIELDS, body.data());
        }
        curl_easy_setopt(c_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        if (curl_easy_perform(c_) != CURLE_OK) die("libcurl POST " + url);
        return body_;
    }
    const std::string& get(const std::string& url) {
        body_.clear();
        curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
        // Puts the handle back to GET, as an earlier post would otherwise still decide the method.
        curl_easy_setopt(c_, CURLOPT_HTTPGET, 1L);
        if (curl_easy_perform(c_) != CURLE_OK) die("libcurl GET " + url);
        return body_;
    }
    std::string& body() { return body_; }
    void uploadByCallback(const std::string& body) { upload_ = &body; }

private:
    CURL* c_;
    curl_slist* headers_ = nullptr;
    std::string body_;
    const std::string* upload_ = nullptr;
    size_t sent_ = 0;
};

// A transport that keeps a copy of the last request, so that the floor can
// post exactly the bytes our client sent.
// (Only while g_recording is set: the copy must not count in the figures.)
bool g_recording = true;

class RecordingTransport : public soap::Transport {
public:
    explicit RecordingTransport(soap::HttpRequest* last) : inner_(soap::makeDefaultTransport()), last_(last) {}
    soap::HttpResponse send(const soap::HttpRequest& request, const soap::TransportSettings& settings) override {
        if (last_ && g_recording && request.method == "POST") *last_ = request;
        return inner_->send(request, settings);
    }
    void recycle(std::string&& body) override { inner_->recycle(std::move(body)); }

private:
    std::unique_ptr<soap::Transport> inner_;
    soap::HttpRequest* last_;
};

std::unique_ptr<TarvikWS> client(const std::string& wsdlUrl, soap::HttpRequest* record = nullptr) {
    // TarvikWS is given a factory for its SOAP client and not the client itself. The factory and
    // the transport carry the record pointer, so the request it points to must outlive the
    // returned object.
    auto ws = std::make_unique<TarvikWS>(
        [record] { return soap::makeClient(std::make_unique<RecordingTransport>(record)); }, Basico::realSleeper());
    ws->Init(fromUtf8(wsdlUrl), u"");
    return ws;
}

std::vector<std::string> headerLines(const soap::HttpRequest& r) {
    // A header line with nothing after the colon tells libcurl to leave that header out. Without
    // it libcurl may add Expect: 100-continue to larger bodies and wait for the server's answer
    // before sending them.
    std::vector<std::string> lines{"Expect:"};
    for (const auto& [k, v] : r.headers) lines.push_back(k + ": " + v);
    return lines;
}

// A process of ours started from argv with env set in it: its standard
// input and output are pipes to and from this process, its errors go
// nowhere.
struct Coprocess {
    pid_t pid = -1;
    FILE* to = nullptr;
    FILE* from = nullptr;
};
Coprocess startCoprocess(std::vector<std::string> argv,
                         const std::vector<std::pair<const char*, const char*>>& env = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) die("pipe");
    std::cout.flush();
    std::cerr.flush();
    Coprocess c;
    c.pid = ::fork();
    if (c.pid < 0) die("fork");
    if (c.pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        for (int fd : {in[0], in[1], out[0], out[1], null}) ::close(fd);
        for (const auto& [name, value] : env) ::setenv(name, value, 1);
        std::vector<char*> a;
        for (auto& x : argv) a.push_back(x.data());
        a.push_back(nullptr);
        ::execv(a[0], a.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::fcntl(in[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(out[0], F_SETFD, FD_CLOEXEC);
    c.to = ::fdopen(in[1], "w");
    c.from = ::fdopen(out[0], "r");
    return c;
}

// A zeep client of one operation in a process of its own (zeep_call.py),
// which times a batch of calls whenever asked: its rounds interleave with
// ours in the same run. Not ok() when zeep cannot run.
class Zeep {
public:
    Zeep(const std::string& wsdl, const std::string& op, const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/python3", TARVIK_BENCH_DIR "/zeep_call.py", wsdl, op};
        argv.insert(argv.end(), args.begin(), args.end());
        const Coprocess c = startCoprocess(std::move(argv));
        pid_ = c.pid;
        to_ = c.to;
        from_ = c.from;
        char line[64];
        if (std::fgets(line, sizeof line, from_)) {
            length_ = std::strtoul(line, nullptr, 10);
            ok_ = true;
        }
    }
    ~Zeep() {
        std::fclose(to_);
        std::fclose(from_);
        ::waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return ok_; }
    size_t length() const { return length_; }
    pid_t pid() const { return pid_; }
    // The time of one call of a batch of calls calls.
    double batch(int calls) {
        char line[64];
        if (std::fprintf(to_, "%d\n", calls) < 0 || std::fflush(to_) != 0 || !std::fgets(line, sizeof line, from_))
            die("zeep stopped");
        return std::strtod(line, nullptr);
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    bool ok_ = false;
    size_t length_ = 0;
};

// Wall time and peak memory of a command, its output to a file.
struct RunCost {
    // A negative wall marks a command that failed; maxRss is in bytes. Spawner sends the object
    // through a pipe byte by byte, so it must remain plain data without pointers.
    double wall;
    size_t maxRss;
};

// With terminal, its standard error is a pseudo-terminal, read to the end
// meanwhile; else it stays the bench's.
RunCost runCommand(const std::vector<std::string>& argv, const std::string& out, bool terminal) {
    int master = -1, slave = -1;
    if (terminal && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {-1, 0};
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        if (terminal) {
            ::dup2(slave, 2);
            ::close(slave);
            ::close(master);
        }
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        ::execv(a[0], a.data());
        ::_exit(127);
    }
    std::thread drain;
    if (terminal) {
        ::close(slave);
        drain = std::thread([master] {
            char buf[4096];
            while (::read(master, buf, sizeof buf) > 0) {
            }
        });
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (terminal) {
        drain.join();  // the read ends once the command, the terminal's last user, is gone
        ::close(master);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, 0};
    return {wall, static_cast<size_t>(ru.ru_maxrss) * 1024};
}

// Commands are started from a small process forked at the very start: a
// child's peak memory counts the pages it shares with the process it was
// forked from, and by then this one holds every reply of the figures.
class Spawner {
public:
    void start() {
        if (::pipe(ask_) != 0 || ::pipe(answer_) != 0) die("pipe");
        pid_ = ::fork();
        if (pid_ < 0) die("fork");
        if (pid_ != 0) {
            ::close(ask_[0]);
            ::close(answer_[1]);
            ::fcntl(ask_[1], F_SETFD, FD_CLOEXEC);
            ::fcntl(answer_[0], F_SETFD, FD_CLOEXEC);
            return;
        }
        ::close(ask_[1]);
        ::close(answer_[0]);
        // Its commands write to their own files; standard output stays
        // taken, so that no descriptor opened here becomes a command's.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
        for (;;) {
            uint32_t len = 0;
            if (::read(ask_[0], &len, sizeof len) != sizeof len) ::_exit(0);
            std::string msg(len, '\0');
            size_t got = 0;
            while (got < len) {
                const ssize_t k = ::read(ask_[0], msg.data() + got, len - got);
                if (k <= 0) ::_exit(0);
                got += static_cast<size_t>(k);
            }
            std::vector<std::string> parts;
            for (size_t at = 0; at < msg.size();) {
                const size_t end = msg.find('\0', at);
                parts.push_back(msg.substr(at, end - at));
                at = end + 1;
            }
            const std::string out = parts.back();
            parts.pop_back();
            const bool terminal = parts.front() == "terminal";
            parts.erase(parts.begin());
            RunCost c{-1, 0};
            try {
                c = runCommand(parts, out, terminal);
            } catch (...) {
            }
            if (::write(answer_[1], &c, sizeof c) != sizeof c) ::_exit(1);
        }
    }
    RunCost run(const std::vector<std::string>& argv, const std::string& out, bool terminal = false) {
        std::string msg = terminal ? std::string("terminal") + '\0' : std::string("pipe") + '\0';
        for (const auto& a : argv) msg += a + '\0';
        msg += out + '\0';
        const uint32_t len = static_cast<uint32_t>(msg.size());
        if (::write(ask_[1], &len, sizeof len) != sizeof len ||
            ::write(ask_[1], msg.data(), msg.size()) != static_cast<ssize_t>(msg.size()))
            die("spawner");
        RunCost c{};
        if (::read(answer_[0], &c, sizeof c) != sizeof c || c.wall < 0) die("command failed: " + argv[0]);
        return c;
    }

private:
    int ask_[2], answer_[2];
    pid_t pid_ = -1;
};

Spawner g_spawner;

// Two commands in turns, rounds times: the median of the rounds' ratios of
// their wall times, and the largest peak memory of each.
struct RunRatio {
    Ratio wall;
    size_t oursRss = 0, floorRss = 0;
};

RunRatio runsInTurn(int rounds, const std::vector<std::string>& ours, const std::vector<std::string>& floor,
                    const std::string& out, bool oursOnTerminal = false) {
    RunRatio r;
    auto run = [&out](const std::vector<std::string>& argv, size_t& rss, bool terminal) {
        const RunCost c = g_spawner.run(argv, out, terminal);
        rss = std::max(rss, c.maxRss);
        return c.wall;
    };
    r.wall = interleavedRounds([&] { return run(ours, r.oursRss, oursOnTerminal); },
                               [&] { return run(floor, r.floorRss, false); }, rounds);
    return r;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// ---- the figures ----

const size_t kMessage = 10u << 20;

void codec(int first = 0) {
    const size_t sizes[] = {1u << 10, 64u << 10, 1u << 20, 16u << 20};
    const char* names[] = {"1 KB", "64 KB", "1 MB", "16 MB"};
    Util util;
    for (int k = first; k < 4; ++k) {
        const size_t n = g_smoke ? 100 : sizes[k];
        const std::string bytes = randomBytes(n);
        const Value plain(asText(bytes));
        const std::string b64 = base64(bytes);
        const Value encoded(fromUtf8(b64));
        check(util.Encode64(plain) == encoded, "Util.Encode64");
        check(util.Base64Decode(encoded) == plain, "Util.Base64Decode");
        std::vector<unsigned char> out(b64.size() + 4);
        const int batch = static_cast<int>(std::max<size_t>(1, (8u << 20) / n));
        const Ratio enc = interleaved(
            [&] { Value v = util.Encode64(plain); },
            [&] {
                EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n));
            },
            15, batch);
        rowRatio("5", std::string("Util.Encode64, random bytes as text, ") + names[k], enc, 1.0, "EVP_EncodeBlock");
        const Ratio dec = interleaved(
            [&] { Value v = util.Base64Decode(encoded); },
            [&] {
                EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
            },
            15, batch);
        rowRatio("5", std::string("Util.Base64Decode, ") + names[k], dec, 1.0, "EVP_DecodeBlock");
    }
}

// The codec the message calls use (UTF-16 text to Base64 bytes and back)
// beside memcpy writing the same number of bytes. In the rows each side
// writes a new result, as the codec's calls give one: memcpy into a buffer
// made the way the codec makes its own (reserved, huge pages asked for, then
// written once). Under the table both write into buffers they keep.
void codecAgainstMemcpy() {
    const size_t sizes[] = {16u << 20, 256u << 20};
    const char* names[] = {"16 MB", "256 MB"};
    // memcpy of from into a new buffer, reserved and advised as ours is.
    auto copyAfresh = [](const std::string& from) {
        std::string to;
        to.reserve(from.size());
        adviseHugePages(to.data(), from.size());
        to.append(from);
        return to;
    };
    // A buffer of n bytes kept from round to round, in huge pages as the
    // codec's own buffers are, written once before the rounds.
    auto keptBuffer = [](size_t n) {
        std::string b;
        b.reserve(n);
        adviseHugePages(b.data(), n);
        b.resize(n);
        return b;
    };
    auto fact = [](const char* what, const char* name, const Ratio& r) {
        char line[256];
        std::snprintf(line, sizeof line, "Base64 %s of %s against memcpy into a kept buffer: %s against %s, %.2f",
                      what, name, shown(r.ours, "s").c_str(), shown(r.floor, "s").c_str(), r.ratio);
        std::fprintf(stderr, "  %s\n", line);
        if (!g_retaining) g_codecFacts.push_back(line);
    };
    for (int k = 0; k < 2; ++k) {
        const size_t n = g_smoke ? 3000 : sizes[k];
        const std::string bytes = randomBytes(n, 11);
        const BStr plain = asText(bytes);
        const std::string b64 = base64(bytes);
        check(Basico::EncodeBase64Ascii(BStrView(plain)) == b64, "EncodeBase64Ascii");
        check(Basico::DecodeBase64Utf8(std::string_view(b64)) == plain, "DecodeBase64Utf8");
        const int rounds = g_smoke ? 1 : (k == 0 ? 11 : 5);
        {
            const std::string from(b64.size(), 'x');
            const Ratio enc = interleaved([&] { std::string e = Basico::EncodeBase64Ascii(BStrView(plain)); },
                                          [&] { std::string c = copyAfresh(from); }, rounds, 1);
            rowRatio("5", std::string("Base64 encoding of ") + names[k] + " (text to bytes) against memcpy", enc, 2.0,
                     "memcpy of its output's bytes");
            std::fprintf(stderr, "  (page faults of one encoding: %ld, of its memcpy: %ld)\n",
                         faultsOf([&] { std::string e = Basico::EncodeBase64Ascii(BStrView(plain)); }),
                         faultsOf([&] { std::string c = copyAfresh(from); }));
            std::string kept = keptBuffer(b64.size()), to = keptBuffer(b64.size());
            fact("encoding", names[k],
                 interleaved(
                     [&] {
                         kept.clear();
                         base64::appendAscii(BStrView(plain), kept);
                     },
                     [&] { std::memcpy(to.data(), from.data(), from.size()); }, rounds, 1));
        }
        {
            const size_t out = plain.size() * sizeof(char16_t);
            const std::string from(out, 'x');
            const Ratio dec = interleaved([&] { BStr d = Basico::DecodeBase64Utf8(std::string_view(b64)); },
                                          [&] { std::string c = copyAfresh(from); }, rounds, 1);
            rowRatio("5", std::string("Base64 decoding of ") + names[k] + " (bytes to text) against memcpy", dec, 2.0,
                     "memcpy of its output's bytes");
            std::fprintf(stderr, "  (page faults of one decoding: %ld, of its memcpy: %ld)\n",
                         faultsOf([&] { BStr d = Basico::DecodeBase64Utf8(std::string_view(b64)); }),
                         faultsOf([&] { std::string c = copyAfresh(from); }));
            BStrRoom kept;
            check(base64::decodePlainUtf8(b64, kept), "decodePlainUtf8");  // its room, written once
            std::string to = keptBuffer(out);
            fact("decoding", names[k],
                 interleaved([&] { check(base64::decodePlainUtf8(b64, kept), "decodePlainUtf8"); },
                             [&] { std::memcpy(to.data(), from.data(), from.size()); }, rounds, 1));
        }
    }
}

// The per-call figures. main runs them twice: on one CPU with their server
// (and zeep), as the simulator's are, where a call is the work of both sides
// and a switch each way; and with the scheduler placing every thread, where
// it is mostly the wake-up of the other side's (see the note on item 2).
void calls(const ServerProcess& server, bool pinned, Zeep& zeep) {
    const std::string where = pinned ? ", one CPU" : ", free placement";
    soap::HttpRequest last;
    auto ws = client(server.url("/small.wsdl"), &last);
    check(ws->Authenticate(u"bench", u"bench-password", u"B00000000"), "Authenticate");
    const BStr payload = ws->GetEscala(u"ESVLC2026001");  // recorded
    check(payload.size() == 200, "GetEscala payload");
    g_recording = false;
    struct Recording {
        ~Recording() { g_recording = true; }
    } recordAgain;
    // The floor posts the same bytes: the transport adds these two lines.
    std::vector<std::string> lines = headerLines(last);
    lines.push_back("User-Agent: TarvikWS");
    lines.push_back("Accept-Encoding: gzip, deflate");
    BareCurl bare;
    bare.headers(lines);
    const soap::HttpRequest request = last;
    const int batch = 200;
    auto ours = [&] { ws->GetEscala(u"ESVLC2026001"); };
    rowRatio("1", "GetEscala, 200-character payload, one call on a kept-alive connection" + where,
             interleaved(ours, [&] { bare.post(request.url, request.body); }, 15, batch), 1.2,
             "bare libcurl loop, same bytes");
    if (zeep.ok()) {
        ours();
        zeep.batch(1);
        const Ratio z = interleavedRounds([&] { return seconds(ours, g_smoke ? 1 : batch); },
                                          [&] { return zeep.batch(g_smoke ? 1 : 20); }, 15);
        rowRatio("1", "the same call: ours against python3-zeep (zeep at least 7× slower)" + where, z, 1.0 / 7,
                 "zeep");
    }
    if (pinned) {
        // The DLL's trace at the calls level (a line a call, to a file that
        // rotates at its size) against the same call with it off: the same
        // object on the same connection, its trace switched on and off.
        const std::string tracePath = "/tmp/tarvik_perf_" + std::to_string(::getpid()) + ".trace";
        TraceSettings settings;
        settings.path = tracePath;
        const std::shared_ptr<CallTrace> trace = CallTrace::make(settings);
        auto traced = [&] {
            if (ws->trace() != trace) ws->setTrace(trace);
            ws->GetEscala(u"ESVLC2026001");
        };
        auto untraced = [&] {
            if (ws->trace()) ws->setTrace(nullptr);
            ws->GetEscala(u"ESVLC2026001");
        };
        const Ratio on = interleaved(traced, untraced, 15, batch);
        ws->setTrace(nullptr);
        check(std::filesystem::file_size(tracePath) > 0, "the trace was written");
        // A loopback call of some 50 us is the fastest there is; against a
        // platform's milliseconds the same microseconds are below 1%.
        rowRatio("1", "GetEscala with the DLL's trace on (calls level), against it off" + where, on, 1.25,
                 "the same call, trace off");
        std::fprintf(stderr, "  the trace costs %.2f us a call\n", (on.ours - on.floor) * 1e6);
        std::error_code ec;
        for (const char* suffix : {"", ".1", ".2"}) std::filesystem::remove(tracePath + suffix, ec);
    }
    if (pinned && std::getenv("TARVIK_PERF_PROBE")) {
        // What the body's upload through a read callback costs by itself.
        BareCurl viaCallback;
        viaCallback.headers(lines);
        viaCallback.uploadByCallback(request.body);
        const Ratio cb = interleaved([&] { viaCallback.post(request.url, request.body); },
                                     [&] { bare.post(request.url, request.body); }, 15, batch);
        std::fprintf(stderr, "  probe: libcurl with the body through a read callback %.1f us, as POSTFIELDS %.1f us\n",
                     cb.ours * 1e6, cb.floor * 1e6);
        auto transport = soap::makeDefaultTransport();
        soap::TransportSettings settings;
        const Ratio tr = interleaved([&] { transport->send(request, settings); },
                                     [&] { bare.post(request.url, request.body); }, 15, batch);
        std::fprintf(stderr, "  probe: our transport alone %.1f us, bare %.1f us\n", tr.ours * 1e6, tr.floor * 1e6);
        // The engine and the SOAP client without the wire: the same reply
        // handed back at once.
        const soap::HttpResponse canned = transport->send(request, settings);
        soap::HttpRequest wsdlRequest;
        wsdlRequest.method = "GET";
        wsdlRequest.url = server.url("/small.wsdl");
        const soap::HttpResponse wsdl = transport->send(wsdlRequest, settings);
        struct Canned : soap::Transport {
            const soap::HttpResponse *reply, *wsdl;
            soap::HttpResponse send(const soap::HttpRequest& r, const soap::TransportSettings&) override {
                return r.method == "GET" ? *wsdl : *reply;
            }
        };
        auto offline = std::make_unique<TarvikWS>(
            [&canned, &wsdl] {
                auto t = std::make_unique<Canned>();
                t->reply = &canned;
                t->wsdl = &wsdl;
                return soap::makeClient(std::move(t));
            },
            Basico::realSleeper());
        offline->Init(fromUtf8(server.url("/small.wsdl")), u"");
        const double engine = alone([&] { offline->GetEscala(u"ESVLC2026001"); }, 15, 2000);
        std::fprintf(stderr, "  probe: TarvikWS and the SOAP client alone %.2f us\n", engine * 1e6);
    }
}

void pending(const ServerProcess& server) {
    const int entries = g_smoke ? 10 : 32767;
    auto ws = client(server.url("/pending.wsdl"));
    int16_t count = 0;
    auto ours = [&] { count = ws->GetPendingMessagesStringDate(u"20110101000000"); };
    ours();
    check(count == entries, "pending list count");
    check(ws->ListPendingTrkIdItem(static_cast<int16_t>(entries)) == fromUtf8(std::to_string(100000 + entries - 1)),
          "last pending entry");
    Zeep zeep(server.url("/pending.wsdl"), "GetPendingMessages", {"t", "e", "20110101000000"});
    if (!zeep.ok()) {
        std::fprintf(stderr, "  (python3-zeep did not run: its rows are left out)\n");
        return;
    }
    const Ratio r = interleavedRounds([&] { return seconds(ours, g_smoke ? 1 : 5); },
                                      [&] { return zeep.batch(g_smoke ? 1 : 3); }, 11);
    rowRatio("6", "pending list of 32,767 entries, one call", r, 0.5, "zeep, same reply");
}

// The service's description grown to count operations: each added one has
// its two messages, its port type operation and its binding operation, like
// the service's own (what a large real description holds).
std::string largeWsdl(const std::string& endpointUrl, int count) {
    pugi::xml_document doc;
    const std::string small = sim::wsdlDocument(endpointUrl);
    if (!doc.load_buffer(small.data(), small.size())) die("the service description does not parse");
    pugi::xml_node defs = doc.child("definitions");
    pugi::xml_node portType = defs.child("portType"), binding = defs.child("binding");
    const pugi::xml_node message = defs.child("message"), op = portType.child("operation"),
                         bop = binding.child("operation");
    int have = 0;
    for (pugi::xml_node o : portType.children("operation")) have += !o.empty();
    for (int i = have; i < count; ++i) {
        const std::string name = "Filler" + std::to_string(i);
        for (const char* dir : {"Request", "Response"}) {
            pugi::xml_node m = defs.insert_copy_before(message, portType);
            m.attribute("name") = (name + dir).c_str();
        }
        pugi::xml_node o = portType.append_copy(op);
        o.attribute("name") = name.c_str();
        o.child("input").attribute("message") = ("tns:" + name + "Request").c_str();
        o.child("output").attribute("message") = ("tns:" + name + "Response").c_str();
        pugi::xml_node b = binding.append_copy(bop);
        b.attribute("name") = name.c_str();
        b.child("soap:operation").attribute("soapAction") = ("urn:filler#" + name).c_str();
    }
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

// Ours and the floor in turns, round after round; the median of the rounds'
// ratios, with the floor's median time beside it (the row shows ours as that
// ratio times the floor).
std::pair<double, double> medianRatio(const std::function<void()>& ours, const std::function<void()>& floor,
                                      int rounds, int batch) {
    ours();
    floor();
    if (g_smoke) return {seconds(ours, 1), seconds(floor, 1)};
    std::vector<double> ratios, floors;
    for (int r = 0; r < rounds; ++r) {
        const double a = seconds(ours, batch), b = seconds(floor, batch);
        ratios.push_back(a / b);
        floors.push_back(b);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    const double f = median(floors);
    return {median(ratios) * f, f};
}

// Init from descriptions of 10 and 10,000 operations, beside a bare GET of
// the same document (on a new handle, as a new object's Init makes its own
// connection) and, from a file, a read of the same file.
void initLarge(const ServerProcess& server, const std::vector<std::pair<int, std::string>>& files) {
    for (const auto& [count, file] : files) {
        const bool large = count > 100;
        const std::string url = server.url("/ops" + std::to_string(count) + ".wsdl");
        std::string many = std::to_string(count);
        for (size_t at = many.size(); at > 3; at -= 3) many.insert(at - 3, ",");
        const std::string what = "Init from a description of " + many + " operations";
        const int rounds = large ? 11 : 15, batch = large ? 1 : 40;
        check(!BareCurl().get(url).empty(), "the description over HTTP");
        auto [http, get] = medianRatio([&] { client(url); }, [&] { BareCurl().get(url); }, rounds, batch);
        row("7", what + " over HTTP", http, get, "s", large ? 5.0 : 1.5, "bare GET of it");
        auto [local, read] = medianRatio([&] { client(file); }, [&] { check(!readFile(file).empty(), file); }, rounds,
                                         batch);
        row("7", what + " in a file", local, read, "s", large ? 5.0 : 1.5, "reading the file");
    }
}

// The sizes of the large-message figures, each with its route /bigN.
struct MessageSize {
    const char* name;
    size_t bytes;
};
const std::vector<MessageSize>& messageSizes() {
    static const std::vector<MessageSize> full = {
        {"1 KB", 1000}, {"100 KB", 100000}, {"1 MB", 1u << 20}, {"10 MB", 10u << 20}, {"100 MB", 100u << 20}};
    static const std::vector<MessageSize> smoke = {{"1 KB", 1000}, {"3 KB", 3000}};
    return g_smoke ? smoke : full;
}

std::string bigRoute(size_t k) { return "/big" + std::to_string(k); }

struct Message {
    std::string bytes, b64;
};

void largeMessages(const ServerProcess& server, const std::vector<Message>& messages) {
    const auto& sizes = messageSizes();
    const int rounds = g_smoke ? 1 : 9;
    // Ours and the floor at each size, kept for the growth figures.
    std::vector<std::function<void()>> getOurs, sendOurs;
    std::vector<std::unique_ptr<TarvikWS>> objects;
    std::vector<std::unique_ptr<BareCurl>> floors;
    std::vector<BStr> texts;
    texts.reserve(sizes.size());
    for (size_t k = 0; k < sizes.size(); ++k) {
        const std::string& bodyBytes = messages[k].bytes;
        const std::string& bodyB64 = messages[k].b64;
        const std::string name = sizes[k].name;
        const double body = static_cast<double>(bodyBytes.size());
        const int batch = static_cast<int>(std::clamp<size_t>((8u << 20) / bodyBytes.size(), 1, 200));
        soap::HttpRequest last;
        g_recording = true;
        objects.push_back(client(server.url(bigRoute(k) + ".wsdl"), &last));
        TarvikWS& ws = *objects.back();
        {
            const BStr expected = asText(bodyBytes);
            BStr got = ws.GetMessage(u"1_1");  // recorded
            check(got == expected, "GetMessage body");
        }
        g_recording = false;
        BStr got;
        const size_t growth = peakGrowth([&] { got = ws.GetMessage(u"1_1"); });
        got = BStr();
        floors.push_back(std::make_unique<BareCurl>());
        BareCurl& bare = *floors.back();
        bare.headers(headerLines(last));
        const soap::HttpRequest request = last;
        auto decoded = std::make_shared<std::vector<unsigned char>>(bodyB64.size());
        const std::string marker = "00|";
        auto ours = [&ws] { BStr b = ws.GetMessage(u"1_1"); };
        auto floor = [&bare, request, decoded, marker] {
            const std::string& reply = bare.post(request.url, request.body);
            const size_t at = reply.find(marker) + marker.size();
            const size_t end = reply.find('<', at);
            EVP_DecodeBlock(decoded->data(), reinterpret_cast<const unsigned char*>(reply.data() + at),
                            static_cast<int>(end - at));
        };
        getOurs.push_back(ours);
        const Ratio get = interleaved(ours, floor, rounds, batch);
        rowRatio("4", "GetMessage of a " + name + " body", get, 1.0, "libcurl fetch + EVP_DecodeBlock");
        if (bodyBytes.size() >= (10u << 20))
            row("4", "GetMessage of " + name + ": peak memory growth", static_cast<double>(growth), body, "B", 3.4,
                "the body");
        const long getFaults = faultsOf(ours), getFloorFaults = faultsOf(floor);

        texts.push_back(asText(bodyBytes));
        const BStr& message = texts.back();
        int32_t number = 0;
        const size_t sendGrowth =
            peakGrowth([&] { number = ws.SendMessage(u"B00000000", u"IFTMIN", message, u"EDI"); });
        check(number == 4711, "SendMessage result");
        g_recording = true;
        ws.SendMessage(u"B00000000", u"IFTMIN", message, u"EDI");
        g_recording = false;
        // The floor: OpenSSL's Base64 into the same envelope, posted.
        const soap::HttpRequest sent = last;
        last = soap::HttpRequest();
        const size_t at = sent.body.find(bodyB64.substr(0, 64));
        check(at != std::string::npos && sent.body.compare(at, bodyB64.size(), bodyB64) == 0,
              "SendMessage envelope");
        const std::string prefix = sent.body.substr(0, at), suffix = sent.body.substr(at + bodyB64.size());
        floors.push_back(std::make_unique<BareCurl>());
        BareCurl& poster = *floors.back();
        poster.headers(headerLines(sent));
        // The floor's envelope is its own buffer, kept from call to call.
        auto envelope = std::make_shared<std::string>();
        auto sendOursOne = [&ws, &message] { ws.SendMessage(u"B00000000", u"IFTMIN", message, u"EDI"); };
        auto sendFloor = [&poster, &bodyBytes, prefix, suffix, envelope, url = sent.url, n = bodyB64.size()] {
            envelope->clear();
            envelope->reserve(prefix.size() + n + suffix.size() + 1);
            *envelope += prefix;
            envelope->resize(prefix.size() + n + 1);
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(envelope->data() + prefix.size()),
                            reinterpret_cast<const unsigned char*>(bodyBytes.data()),
                            static_cast<int>(bodyBytes.size()));
            envelope->resize(prefix.size() + n);
            *envelope += suffix;
            poster.post(url, *envelope);
        };
        sendOurs.push_back(sendOursOne);
        const Ratio send = interleaved(sendOursOne, sendFloor, rounds, batch);
        rowRatio("4", "SendMessage of a " + name + " body", send, 1.0, "EVP_EncodeBlock + libcurl post");
        if (bodyBytes.size() >= (10u << 20))
            row("4", "SendMessage of " + name + ": peak memory growth", static_cast<double>(sendGrowth), body, "B",
                2.7, "the body");
        const long sendFaults = faultsOf(sendOursOne), sendFloorFaults = faultsOf(sendFloor);
        char fact[256];
        std::snprintf(fact, sizeof fact,
                      "%s: page faults per call, GetMessage %ld (floor %ld), SendMessage %ld (floor %ld)",
                      name.c_str(), getFaults, getFloorFaults, sendFaults, sendFloorFaults);
        std::fprintf(stderr, "  %s\n", fact);
        if (!g_retaining) g_largeFacts.push_back(fact);
    }
    // Growth from the second largest size to the largest (10 MB to 100 MB):
    // linear is their sizes' ratio.
    const size_t a = sizes.size() - 2, b = sizes.size() - 1;
    const double linear = static_cast<double>(sizes[b].bytes) / static_cast<double>(sizes[a].bytes);
    const std::string span = std::string(sizes[a].name) + " to " + sizes[b].name;
    rowRatio("4", "GetMessage, time from " + span, interleaved(getOurs[b], getOurs[a], rounds, 1), linear * 1.1,
             "GetMessage of " + std::string(sizes[a].name));
    rowRatio("4", "SendMessage, time from " + span, interleaved(sendOurs[b], sendOurs[a], rounds, 1), linear * 1.1,
             "SendMessage of " + std::string(sizes[a].name));
}

void compressed(const ServerProcess& server, const std::string& plainReply) {
    auto transport = soap::makeDefaultTransport();
    soap::HttpRequest req;
    req.method = "GET";
    req.url = server.url("/gzip");
    soap::TransportSettings settings;
    const soap::HttpResponse r = transport->send(req, settings);
    check(r.body == plainReply, "compressed reply arrives byte-identical");
    BareCurl bare;
    bare.headers({"Accept-Encoding: gzip"});
    std::string inflated(plainReply.size(), '\0');
    const Ratio gzip = interleaved(
        [&] { soap::HttpResponse x = transport->send(req, settings); },
        [&] {
            const std::string& gz = bare.get(req.url);
            z_stream z{};
            inflateInit2(&z, 16 + MAX_WBITS);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
            z.avail_in = static_cast<uInt>(gz.size());
            z.next_out = reinterpret_cast<Bytef*>(inflated.data());
            z.avail_out = static_cast<uInt>(inflated.size());
            inflate(&z, Z_FINISH);
            inflateEnd(&z);
        },
        15, 1);
    rowRatio("3", "a gzip-compressed reply of 10 MB through the libcurl transport", gzip, 1.0,
             "raw fetch + zlib inflate");
}

// The same calls against the simulator and against the minimal server, both
// in this process, once on one CPU with the client and once placed by the
// scheduler. On one CPU a call is the work of the client and of the server,
// and a switch each way. Across CPUs it is mostly the wake-up of the other
// side's thread, and on this machine (a virtual one, idle CPUs halted) that
// costs 30 to 150 µs depending on where the scheduler has put each thread:
// measured so, the minimal server against a copy of itself read 0.3 to 3.7.
void simulator() {
    for (const bool pinned : {true, false}) {
        const std::string where = pinned ? ", one CPU" : ", free placement";
        auto rows = [&where] {
        sim::Config config = sim::sampleConfig();
        const std::string esnif = config.companies.at(0).esnif;
        config.users.push_back(sim::User::withPassword("bench", "bench-password", {esnif}));
        config.portCalls["ESVLC2026001"] = std::string(200, 'E');
        sim::Simulator s(config);
        s.start();
        Routes routes;
        LoopbackServer server([&routes](const Request& r) -> const Reply& { return routes.replyTo(r); });
        routes.byPath["/small.wsdl"].body = sim::wsdlDocument(server.url("/small"));
        routes.byRoute["/small"]["Authenticate"] = soapReply("Authenticate", "00|T0KEN-0123456789");
        routes.byRoute["/small"]["GetEscala"] = soapReply("GetEscala", "00|" + std::string(200, 'E'));
        auto viaSim = client(s.wsdlUrl());
        check(viaSim->Authenticate(u"bench", u"bench-password", fromUtf8(esnif)), "Authenticate on the simulator");
        check(viaSim->GetEscala(u"ESVLC2026001").size() == 200, "GetEscala on the simulator");
        auto minimal = client(server.url("/small.wsdl"));
        check(minimal->Authenticate(u"bench", u"bench-password", fromUtf8(esnif)), "Authenticate");
        check(minimal->GetEscala(u"ESVLC2026001").size() == 200, "GetEscala on the minimal server");
        // The simulator's console log keeps the last 1000 calls: it is full
        // before the rounds, as it is on a simulator that has served a while.
        for (int i = 0; i < (g_smoke ? 0 : 1000); ++i) viaSim->GetEscala(u"ESVLC2026001");
        rowRatio("2", "GetEscala against the simulator, kept alive" + where,
                 interleaved([&] { viaSim->GetEscala(u"ESVLC2026001"); },
                             [&] { minimal->GetEscala(u"ESVLC2026001"); }, 15, 100),
                 2.0, "minimal server");
        rowRatio("2", "Init over HTTP from the simulator" + where,
                 interleaved([&] { client(s.wsdlUrl()); }, [&] { client(server.url("/small.wsdl")); }, 15, 20), 2.0,
                 "minimal server");
        minimal.reset();
        viaSim.reset();
        s.stop();
        };
        if (pinned) onOneCpu(rows);
        else rows();
    }
}

// ---- servers under load ----

// A server in a child process of its own, which answers over a pipe how much
// CPU time (user and system, all its threads) it has used: what the load
// figures weigh per request, apart from the clients' work in this process.
class MeteredServer {
public:
    // serve runs in the child: it starts a server and gives its description's
    // URL; the server runs until this object is gone. The child's threads
    // carry name, for a profiler.
    MeteredServer(const char* name, const std::function<std::string()>& serve) {
        int ask[2], answer[2];
        if (::pipe(ask) != 0 || ::pipe(answer) != 0) die("pipe");
        std::cout.flush();
        std::cerr.flush();
        pid_ = ::fork();
        if (pid_ < 0) die("fork");
        if (pid_ == 0) {
            ::close(ask[1]);
            ::close(answer[0]);
            ::prctl(PR_SET_NAME, name);
            const std::string url = serve();
            const uint32_t n = static_cast<uint32_t>(url.size());
            if (::write(answer[1], &n, sizeof n) != sizeof n ||
                ::write(answer[1], url.data(), n) != static_cast<ssize_t>(n))
                ::_exit(1);
            char c;
            while (::read(ask[0], &c, 1) == 1) {
                rusage ru{};
                ::getrusage(RUSAGE_SELF, &ru);
                const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
                if (::write(answer[1], &cpu, sizeof cpu) != sizeof cpu) break;
            }
            ::_exit(0);  // the parent is gone: no waiting for its connections
        }
        ::close(ask[0]);
        ::close(answer[1]);
        ask_ = ask[1];
        answer_ = answer[0];
        uint32_t n = 0;
        if (::read(answer_, &n, sizeof n) != sizeof n) die("the metered server did not start");
        url_.resize(n);
        for (size_t got = 0; got < n;) {
            const ssize_t k = ::read(answer_, url_.data() + got, n - got);
            if (k <= 0) die("the metered server did not start");
            got += static_cast<size_t>(k);
        }
    }
    ~MeteredServer() {
        ::close(ask_);
        ::close(answer_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& url() const { return url_; }
    // The CPU time the server has used so far, in seconds.
    double cpu() const {
        double v = 0;
        if (::write(ask_, "?", 1) != 1 || ::read(answer_, &v, sizeof v) != sizeof v) die("the metered server");
        return v;
    }

private:
    pid_t pid_ = -1;
    int ask_ = -1, answer_ = -1;
    std::string url_;
};

// Connections to one server, each posting the bytes of one GetEscala call
// (its login's token in them) from a thread of its own.
struct Load {
    std::vector<std::unique_ptr<BareCurl>> connections;
    soap::HttpRequest request;

    Load(const std::string& wsdlUrl, const std::string& esnif, size_t count) {
        auto ws = client(wsdlUrl, &request);
        check(ws->Authenticate(u"bench", u"bench-password", fromUtf8(esnif)), "Authenticate (load)");
        check(ws->GetEscala(u"ESVLC2026001").size() == 200, "GetEscala (load)");
        std::vector<std::string> lines = headerLines(request);
        lines.push_back("User-Agent: TarvikWS");
        lines.push_back("Accept-Encoding: gzip, deflate");
        for (size_t i = 0; i < count; ++i) {
            connections.push_back(std::make_unique<BareCurl>());
            connections.back()->headers(lines);
            check(!connections.back()->post(request.url, request.body).empty(), "a reply (load)");
        }
    }
    // Every connection makes calls calls at once; the server's CPU time per
    // request.
    double cpuPerRequest(const MeteredServer& server, int calls) {
        const double before = server.cpu();
        std::vector<std::thread> threads;
        for (auto& c : connections)
            threads.emplace_back([this, &c, calls] {
                for (int i = 0; i < calls; ++i) c->post(request.url, request.body);
            });
        for (auto& t : threads) t.join();
        return (server.cpu() - before) / (static_cast<double>(calls) * static_cast<double>(connections.size()));
    }
};

// The simulator's CPU time per request against the minimal server's, with 1
// and with 64 connections calling at once, each server in a process of its
// own; the rounds alternate between them and the figure is the median of
// their ratios.
void simulatorUnderLoad() {
    sim::Config config = sim::sampleConfig();
    const std::string esnif = config.companies.at(0).esnif;
    config.users.push_back(sim::User::withPassword("bench", "bench-password", {esnif}));
    config.portCalls["ESVLC2026001"] = std::string(200, 'E');
    MeteredServer simulator("bench-simulator", [&config] {
        auto* s = new sim::Simulator(config);  // lives until the process ends
        s->start();
        return s->wsdlUrl();
    });
    MeteredServer minimal("bench-minimal", [] {
        const int listener = LoopbackServer::listenOnLoopback();
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        auto* routes = new Routes;
        routes->byPath["/small.wsdl"].body = sim::wsdlDocument(base + "/small");
        routes->byRoute["/small"]["Authenticate"] = soapReply("Authenticate", "00|T0KEN-0123456789");
        routes->byRoute["/small"]["GetEscala"] = soapReply("GetEscala", "00|" + std::string(200, 'E'));
        new LoopbackServer(listener, [routes](const Request& r) -> const Reply& { return routes->replyTo(r); });
        return base + "/small.wsdl";
    });
    for (size_t count : {size_t{1}, size_t{64}}) {
        Load onSim(simulator.url(), esnif, count), onMinimal(minimal.url(), esnif, count);
        // Some 10,000 requests a round at 64 connections, 2,000 at one.
        const int calls = g_smoke ? 1 : count == 1 ? 2000 : 160;
        const int rounds = g_smoke ? 1 : 9;
        std::vector<double> a, b, r;
        for (int i = 0; i < rounds; ++i) {
            double x, y;
            if (i % 2 == 0) {
                x = onSim.cpuPerRequest(simulator, calls);
                y = onMinimal.cpuPerRequest(minimal, calls);
            } else {
                y = onMinimal.cpuPerRequest(minimal, calls);
                x = onSim.cpuPerRequest(simulator, calls);
            }
            a.push_back(x);
            b.push_back(y);
            // A smoke run's few requests may read 0 s of CPU time.
            r.push_back(y > 0 ? x / y : 1);
        }
        const std::string what = count == 1 ? "one connection" : std::to_string(count) + " connections at once";
        rowRatio("2", "the simulator's CPU time per GetEscala, " + what, Ratio{median(a), median(b), median(r)}, 2.0,
                 "the minimal server's");
    }
}

// ---- the DLL under Wine ----

// One architecture of TarvikWS.dll: where it is, and the loader and system
// folder whose script host runs it (a 64-bit program needs the 64-bit loader,
// and C:\windows\system32 is the 32-bit folder under the 32-bit one).
struct WineArch {
    std::string name, dll, loader, sys;
};

std::string windowsPath(const std::string& path) {
    std::string w = "Z:" + path;
    std::replace(w.begin(), w.end(), '/', '\\');
    return w;
}

std::vector<WineArch> wineArchs() {
    std::vector<WineArch> found;
    const std::string wine64 = std::filesystem::exists("/usr/lib/wine/wine64") ? "/usr/lib/wine/wine64" : "";
    const std::string wine = std::filesystem::exists("/usr/bin/wine") ? "/usr/bin/wine" : "";
    const std::string dist = TARVIK_WIN_DIST_DIR;
    if (!wine.empty() && std::filesystem::exists(dist + "/win32/TarvikWS.dll"))
        found.push_back({"32-bit", dist + "/win32/TarvikWS.dll", wine, "C:\\windows\\syswow64"});
    if (!wine64.empty() && std::filesystem::exists(dist + "/win64/TarvikWS.dll"))
        found.push_back({"64-bit", dist + "/win64/TarvikWS.dll", wine64, "C:\\windows\\system32"});
    return found;
}

// Runs a Windows program of the shared Wine prefix (with-wine.sh sets it up
// on first use) and waits for it; its exit status.
int wineRun(const WineArch& a, const std::vector<std::string>& args) {
    std::vector<std::string> argv{TARVIK_WITH_WINE_SCRIPT, TARVIK_WINE_PREFIX_DIR, a.loader};
    argv.insert(argv.end(), args.begin(), args.end());
    std::cout.flush();
    std::cerr.flush();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> v;
        for (auto& x : argv) v.push_back(x.data());
        v.push_back(nullptr);
        ::execv(v[0], v.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// bench/wine_calls.vbs in the script host of one architecture, a process of
// its own asked for each round's calls (through files in a folder of its
// own: Wine's script host reads no standard input); its memory read from
// /proc.
class WineScript {
public:
    WineScript(const WineArch& a, const std::string& wsdlUrl, const std::string& user, const std::string& esnif) {
        char folder[] = "/tmp/tarvik_perf_wine_XXXXXX";
        if (!::mkdtemp(folder)) die("mkdtemp");
        folder_ = folder;
        std::cout.flush();
        std::cerr.flush();
        pid_ = ::fork();
        if (pid_ < 0) die("fork");
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::setenv("TARVIK_BENCH_PASSWORD", "bench-password", 1);
            std::vector<std::string> argv{TARVIK_WITH_WINE_SCRIPT, TARVIK_WINE_PREFIX_DIR, a.loader,
                                          a.sys + "\\cscript.exe", "//nologo",
                                          windowsPath(TARVIK_BENCH_DIR "/wine_calls.vbs"), wsdlUrl, user, esnif,
                                          windowsPath(folder_)};
            std::vector<char*> v;
            for (auto& x : argv) v.push_back(x.data());
            v.push_back(nullptr);
            ::execv(v[0], v.data());
            ::_exit(127);
        }
        const std::string first = answer(0);
        if (first != "ready") die("the script under Wine did not start (" + a.name + "): " + first);
    }
    ~WineScript() {
        request("end");
        int status = 0;
        for (int i = 0; i < 3000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(1000);
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    // Makes calls calls of what ("escala", "get"); the length of the last
    // result.
    size_t calls(const char* what, int calls) {
        const int n = request(std::string(what) + " " + std::to_string(calls));
        const std::string done = answer(n);
        if (done.empty() || done.find_first_not_of("0123456789") != std::string::npos)
            die("the script under Wine: " + done);
        return std::stoul(done);
    }
    // A value of the script host's /proc/PID/status, in bytes.
    size_t status(const char* key) const {
        std::ifstream st("/proc/" + std::to_string(pid_) + "/status");
        std::string l;
        while (std::getline(st, l))
            if (l.rfind(key, 0) == 0) return std::stoul(l.substr(std::strlen(key))) * 1024;
        return 0;
    }
    // Its resident set's peak from now on starts at what it holds now.
    void resetPeak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

private:
    int request(const std::string& text) {
        const int n = ++sent_;
        const std::string path = folder_ + "/" + std::to_string(n);
        writeFile(path + ".tmp", text + "\r\n");
        std::filesystem::rename(path + ".tmp", path + ".req");
        return n;
    }
    // The answer to request n, once it is there; what went wrong when the
    // script ended first or took over ten minutes.
    std::string answer(int n) {
        const std::string path = folder_ + "/" + std::to_string(n) + ".done";
        const auto until = Clock::now() + std::chrono::minutes(10);
        while (!std::filesystem::exists(path)) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return "(the script ended without an answer)";
            if (Clock::now() > until) return "(no answer in ten minutes)";
            ::usleep(200);
        }
        std::string text = readFile(path);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    pid_t pid_ = -1;
    std::string folder_;
    int sent_ = 0;
};

// A batch that takes about target seconds, of calls that take one each.
int batchFor(double one, double target, int most) {
    return static_cast<int>(std::clamp(target / std::max(one, 1e-9), 1.0, static_cast<double>(most)));
}

// The engine in a Windows program under Wine (bench/wine_engine.cpp, built
// by the win32 and win64 presets into their testbin/), a coprocess asked
// for each round's calls on its standard input: one TarvikWS object over
// WinHTTP and one over the bench's test-only one-write Winsock sender.
class WineEngine {
public:
    WineEngine(const WineArch& a, const std::string& exe, const std::string& wsdlUrl, const std::string& user,
               const std::string& esnif) {
        const Coprocess c = startCoprocess(
            {TARVIK_WITH_WINE_SCRIPT, TARVIK_WINE_PREFIX_DIR, a.loader, exe, wsdlUrl, user, esnif},
            {{"TARVIK_BENCH_PASSWORD", "bench-password"}});
        pid_ = c.pid;
        to_ = c.to;
        from_ = c.from;
        const std::string first = line();
        if (first != "ready") die("the engine under Wine did not start (" + a.name + "): " + first);
    }
    ~WineEngine() {
        std::fputs("end\n", to_);
        std::fclose(to_);
        std::fclose(from_);
        int status = 0;
        for (int i = 0; i < 3000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(1000);
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    // Makes calls calls of what ("escala", "get") over transport ("winhttp",
    // "onewrite"); the length of the last result.
    size_t calls(const char* transport, const char* what, int calls) {
        if (std::fprintf(to_, "%s %s %d\n", transport, what, calls) < 0 || std::fflush(to_) != 0)
            die("the engine under Wine stopped");
        const std::string done = line();
        if (done.empty() || done.find_first_not_of("0123456789") != std::string::npos)
            die(std::string("the engine under Wine (") + transport + "): " + done);
        return std::stoul(done);
    }
    // The time of one call of a batch of calls.
    double timed(const char* transport, const char* what, int batch) {
        const auto t0 = Clock::now();
        calls(transport, what, batch);
        return std::chrono::duration<double>(Clock::now() - t0).count() / batch;
    }
    // The program's page faults so far (minor and major), -1 when they cannot
    // be read. with-wine.sh and Wine's loader each exec the next, so the
    // process started is the Windows program itself.
    long faults() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
        const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos) return -1;
        // After the name: the state (field 3) and on, minflt field 10, majflt 12.
        std::istringstream rest(text.substr(close + 1));
        std::string field;
        long count = 0;
        for (int i = 3; i <= 12 && rest >> field; ++i)
            if (i == 10 || i == 12) count += std::atol(field.c_str());
        return count;
    }

private:
    std::string line() {
        char buf[512];
        if (!std::fgets(buf, sizeof buf, from_)) return "(the program ended without an answer)";
        std::string text = buf;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// The engine itself in a Windows program of each architecture, over WinHTTP
// and over the test-only sender that writes each request in one send, beside
// the native engine in the same run: what the engine costs under Wine when
// the request goes out in one write, against what WinHTTP's two writes and
// its reads cost.
void windowsEngine(const WineArch& a, const ServerProcess& server, const ServerProcess& quick, const std::string& esnif,
                   size_t messageBytes) {
    const std::string exe = std::string(TARVIK_WIN_TESTBIN_DIR) + "/" + (a.name == "32-bit" ? "win32" : "win64") +
                            "/testbin/tarvik_wine_engine.exe";
    if (!std::filesystem::exists(exe)) {
        std::fprintf(stderr, "  (no %s: the %s engine rows are left out)\n", exe.c_str(), a.name.c_str());
        return;
    }
    struct Side {
        const char* transport;
        std::string name;
    };
    const Side sides[] = {{"winhttp", "WinHTTP"}, {"onewrite", "the test-only one-write Winsock sender"}};
    const std::string size = messageBytes >= (1u << 20) ? std::to_string(messageBytes >> 20) + " MB"
                                                         : std::to_string(messageBytes) + " bytes";
    struct Target {
        std::string name, wsdl;
    };
    for (const Target& t : {Target{"the minimal server", server.url("/win.wsdl")},
                            Target{"the minimal server acknowledging at once", quick.url("/win.wsdl")}}) {
        const bool plain = t.name == "the minimal server";
        auto native = client(t.wsdl);
        check(native->Authenticate(u"bench", u"bench-password", fromUtf8(esnif)), "Authenticate (native)");
        WineEngine program(a, exe, t.wsdl, "bench", esnif);
        auto escala = [&native] { native->GetEscala(u"ESVLC2026001"); };
        auto message = [&native] { BStr b = native->GetMessage(u"1_1"); };
        message();
        for (const Side& side : sides) {
            // Against the server acknowledging at once only WinHTTP's figures
            // differ: the sender never waits on an acknowledgement.
            if (!plain && std::string(side.transport) != "winhttp") continue;
            const std::string where = " in a " + a.name + " Windows program under Wine, over " + side.name +
                                      ", against " + t.name;
            check(program.calls(side.transport, "escala", 1) == 200, std::string("GetEscala over ") + side.transport);
            check(program.calls(side.transport, "get", 1) == messageBytes,
                  std::string("GetMessage over ") + side.transport);
            const double nativeOne = seconds(escala, 20), wineOne = program.timed(side.transport, "escala", 3);
            const int wineBatch = g_smoke ? 1 : batchFor(wineOne, 0.15, 400);
            const int nativeBatch = g_smoke ? 1 : batchFor(nativeOne, 0.05, 2000);
            const Ratio r = interleavedRounds([&] { return program.timed(side.transport, "escala", wineBatch); },
                                              [&] { return seconds(escala, nativeBatch); }, 9);
            rowRatio("9", "GetEscala through the engine" + where, r, 10.0, "the native engine, same server");
            const Ratio m = interleavedRounds([&] { return program.timed(side.transport, "get", 1); },
                                              [&] { return seconds(message, 1); }, 7);
            rowRatio("9", "GetMessage of " + size + " through the engine" + where, m, 3.0,
                     "the native engine, same server");
            if (plain) {
                // What faulting in fresh memory leaves of it: the page faults
                // of one call, each side's own.
                constexpr int kCalls = 3;
                const long before = program.faults();
                program.calls(side.transport, "get", kCalls);
                const long after = program.faults();
                const long native = faultsOf([&] {
                    for (int i = 0; i < kCalls; ++i) message();
                });
                if (before >= 0 && after >= before) {
                    char fact[300];
                    std::snprintf(fact, sizeof fact,
                                  "GetMessage of %s through the engine in a %s Windows program under Wine, over %s: "
                                  "%ld page faults a call (the native engine: %ld).",
                                  size.c_str(), a.name.c_str(), side.name.c_str(), (after - before) / kCalls,
                                  native / kCalls);
                    std::fprintf(stderr, "  %s\n", fact);
                    g_windowsFacts.push_back(fact);
                }
            }
        }
    }
}

// The DLL of each architecture driven by a script under Wine, beside the
// native engine calling the same server in the same run: per call against the
// minimal server and against the simulator, a 10 MB GetMessage against the
// minimal server, and the script host's peak memory during it.
void windows(const ServerProcess& server, const ServerProcess& quick, size_t messageBytes) {
    const std::vector<WineArch> archs = wineArchs();
    if (archs.empty()) {
        std::fprintf(stderr, "  (no Wine or no Windows build: the Windows rows are left out)\n");
        return;
    }
    sim::Config config = sim::sampleConfig();
    const std::string esnif = config.companies.at(0).esnif;
    config.users.push_back(sim::User::withPassword("bench", "bench-password", {esnif}));
    config.portCalls["ESVLC2026001"] = std::string(200, 'E');
    sim::Simulator simulator(config);
    simulator.start();
    struct Target {
        std::string name, wsdl;
    };
    const Target targets[] = {{"the minimal server", server.url("/win.wsdl")},
                              {"the minimal server acknowledging at once", quick.url("/win.wsdl")},
                              {"the simulator", simulator.wsdlUrl()}};
    for (const WineArch& a : archs) {
        if (wineRun(a, {a.sys + "\\regsvr32.exe", "/s", windowsPath(a.dll)}) != 0)
            die("regsvr32 of the " + a.name + " TarvikWS.dll under Wine failed");
        for (const Target& t : targets) {
            auto native = client(t.wsdl);
            check(native->Authenticate(u"bench", u"bench-password", fromUtf8(esnif)), "Authenticate (native)");
            WineScript script(a, t.wsdl, "bench", esnif);
            check(script.calls("escala", 1) == 200, "GetEscala through the DLL");
            auto ours = [&native] { native->GetEscala(u"ESVLC2026001"); };
            const double nativeOne = seconds(ours, 20), wineOne = [&] {
                const auto t0 = Clock::now();
                script.calls("escala", 3);
                return std::chrono::duration<double>(Clock::now() - t0).count() / 3;
            }();
            const int wineBatch = g_smoke ? 1 : batchFor(wineOne, 0.15, 200);
            const int nativeBatch = g_smoke ? 1 : batchFor(nativeOne, 0.05, 2000);
            const Ratio r = interleavedRounds(
                [&] {
                    const auto t0 = Clock::now();
                    script.calls("escala", wineBatch);
                    return std::chrono::duration<double>(Clock::now() - t0).count() / wineBatch;
                },
                [&] { return seconds(ours, nativeBatch); }, 9);
            rowRatio("9", "GetEscala through the " + a.name + " DLL under Wine, against " + t.name, r, 10.0,
                     "the native engine, same server");
        }
        {
            // The 10 MB GetMessage, against the minimal server that acknowledges
            // at once (the request's two writes cost the other 40 ms).
            auto native = client(targets[1].wsdl);
            check(native->Authenticate(u"bench", u"bench-password", fromUtf8(esnif)), "Authenticate (native)");
            auto ours = [&native] { BStr b = native->GetMessage(u"1_1"); };
            ours();
            WineScript script(a, targets[1].wsdl, "bench", esnif);
            check(script.calls("get", 1) == messageBytes, "GetMessage through the DLL");
            const Ratio r = interleavedRounds(
                [&] {
                    const auto t0 = Clock::now();
                    script.calls("get", 1);
                    return std::chrono::duration<double>(Clock::now() - t0).count();
                },
                [&] { return seconds(ours, 1); }, 7);
            const std::string size = messageBytes >= (1u << 20) ? std::to_string(messageBytes >> 20) + " MB"
                                                                 : std::to_string(messageBytes) + " bytes";
            rowRatio("9", "GetMessage of " + size + " through the " + a.name + " DLL under Wine, against " + targets[1].name,
                     r, 3.0,
                     "the native engine, same server");
            // Its peak memory over that of the script host before its first
            // GetMessage, so that what the component keeps from one call to
            // the next (the room of the last large reply) counts: the body
            // handed on at once (the component's own memory), over a first
            // call and one after it, as the rounds' calls are; then kept in a
            // variable, which the script engine copies once more.
            WineScript fresh(a, targets[1].wsdl, "bench", esnif);
            const size_t before = fresh.status("VmRSS:");
            auto peakOf = [&fresh, before](const char* how, int calls) {
                fresh.resetPeak();
                fresh.calls(how, calls);
                const size_t peak = fresh.status("VmHWM:");
                return static_cast<double>(peak > before ? peak - before : 0);
            };
            const double handedOn = peakOf("len", 2), kept = peakOf("get", 1);
            row("9", "GetMessage of " + size + " through the " + a.name +
                         " DLL: the script host's peak memory growth, the body handed on",
                handedOn, static_cast<double>(messageBytes), "B", 3.5, "the body");
            char fact[200];
            std::snprintf(fact, sizeof fact,
                          "The %s DLL's GetMessage of %s with the body kept in a script variable: the script host's "
                          "peak grows by %.2f× the body.",
                          a.name.c_str(), size.c_str(), kept / static_cast<double>(messageBytes));
            std::fprintf(stderr, "  %s\n", fact);
            g_windowsFacts.push_back(fact);
        }
        wineRun(a, {a.sys + "\\regsvr32.exe", "/s", "/u", windowsPath(a.dll)});
        windowsEngine(a, server, quick, esnif, messageBytes);
    }
    simulator.stop();
}

void commandLine(const std::string& cliWsdl, const std::string& message) {
    const std::string dir = "/tmp/tarvik_perf_" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    const std::string big = dir + "/in10", small = dir + "/in1", out = dir + "/out";
    const size_t n = g_smoke ? 3000 : kMessage;
    writeFile(big, message.empty() ? randomBytes(n, 3) : message);
    writeFile(small, randomBytes(n / 10, 4));
    writeFile(big + ".b64", base64(readFile(big)));
    writeFile(small + ".b64", base64(readFile(small)));
    const std::string tool = TARVIK_TOOL_PATH, coreutils = "/usr/bin/base64";
    const int reps = 7;
    g_spawner.run({tool, "encode", "--raw", big}, out);
    check(readFile(out).rfind(readFile(big + ".b64"), 0) == 0, "tarvikws encode output");
    g_spawner.run({tool, "decode", "--raw", big + ".b64"}, out);
    check(readFile(out) == readFile(big), "tarvikws decode output");
    const RunRatio enc = runsInTurn(reps, {tool, "encode", "--raw", big}, {coreutils, "-w0", big}, out);
    const RunRatio dec = runsInTurn(reps, {tool, "decode", "--raw", big + ".b64"}, {coreutils, "-d", big + ".b64"}, out);
    const RunRatio encSmall =
        runsInTurn(g_smoke ? 1 : 3, {tool, "encode", "--raw", big}, {tool, "encode", "--raw", small}, out);
    const RunRatio decSmall = runsInTurn(g_smoke ? 1 : 3, {tool, "decode", "--raw", big + ".b64"},
                                         {tool, "decode", "--raw", small + ".b64"}, out);
    rowRatio("8", "tarvikws encode --raw of 10 MB, wall time", enc.wall, 1.0, "coreutils base64");
    rowRatio("8", "tarvikws decode --raw of 10 MB, wall time", dec.wall, 1.0, "coreutils base64 -d");
    row("8", "tarvikws encode: peak memory at 10 MB", static_cast<double>(std::max(enc.oursRss, encSmall.oursRss)),
        static_cast<double>(encSmall.floorRss), "B", 1.25, "the same at 1 MB");
    row("8", "tarvikws decode: peak memory at 10 MB", static_cast<double>(std::max(dec.oursRss, decSmall.oursRss)),
        static_cast<double>(decSmall.floorRss), "B", 1.25, "the same at 1 MB");
    std::fprintf(stderr, "  (coreutils base64 peak memory: encode %.1f MiB, decode %.1f MiB)\n",
                 static_cast<double>(enc.floorRss) / 1048576.0, static_cast<double>(dec.floorRss) / 1048576.0);
    if (!cliWsdl.empty()) {
        // get and send of 10 MB with the progress display on a pseudo-terminal
        // against the same with standard error in a pipe (no progress).
        const std::vector<std::string> remote = {tool, "--wsdl", cliWsdl, "--user", "bench", "--retries", "1"};
        auto with = [&remote](std::vector<std::string> more) {
            std::vector<std::string> argv = remote;
            argv.insert(argv.end(), more.begin(), more.end());
            return argv;
        };
        const std::vector<std::string> get = with({"get", "--raw", "1_1"});
        const std::vector<std::string> send = with({"send", "--raw", "B00000000", "IFTMIN", "EDI", big});
        g_spawner.run(get, out, true);
        check(readFile(out) == readFile(big), "tarvikws get output");
        g_spawner.run(send, out, true);
        check(readFile(out).rfind("4711", 0) == 0, "tarvikws send output");
        // More rounds than the others: a round is a tenth of a second.
        const RunRatio g = runsInTurn(11, get, get, out, true);
        const RunRatio sd = runsInTurn(11, send, send, out, true);
        rowRatio("8", "tarvikws get of 10 MB, progress on a pseudo-terminal, wall time", g.wall, 1.05,
                 "the same, no progress");
        row("8", "tarvikws get of 10 MB with progress: peak memory", static_cast<double>(g.oursRss),
            static_cast<double>(g.floorRss), "B", 1.02, "the same, no progress");
        rowRatio("8", "tarvikws send of 10 MB, progress on a pseudo-terminal, wall time", sd.wall, 1.05,
                 "the same, no progress");
        row("8", "tarvikws send of 10 MB with progress: peak memory", static_cast<double>(sd.oursRss),
            static_cast<double>(sd.floorRss), "B", 1.02, "the same, no progress");
    }
    for (const std::string& f : {big, small, big + ".b64", small + ".b64", out}) ::unlink(f.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string writeTo;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") g_smoke = true;
        else if (a == "--write" && i + 1 < argc) writeTo = argv[++i];
        else if (a == "--only" && i + 1 < argc) g_only = argv[++i];
        else die("usage: tarvik_perf [--write FILE] [--smoke]");
    }
    // The command's remote figures log in with this password, and read no
    // config file.
    ::setenv("TARVIK_PASSWORD", "bench-password", 1);
    ::setenv("XDG_CONFIG_HOME", "/nonexistent/tarvik-perf", 1);
    g_spawner.start();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Basico::InitBase64Tables();
    const std::string startedAt = [] {
        char b[64];
        const std::time_t t = std::time(nullptr);
        std::strftime(b, sizeof b, "%Y-%m-%d %H:%M UTC", std::gmtime(&t));
        return std::string(b);
    }();
    const std::string machine = machineText();

    // Every reply the figures need, made before the server starts.
    const size_t body = g_smoke || !wanted("gzip") ? 3000 : kMessage;
    const std::string bodyBytes = randomBytes(body, 7);
    const std::string bodyB64 = base64(bodyBytes);
    std::vector<Message> messages;
    if (wanted("large"))
        for (const MessageSize& m : messageSizes()) {
            messages.push_back({randomBytes(m.bytes, 7), {}});
            messages.back().b64 = base64(messages.back().bytes);
        }
    std::string pendingText = "00|";
    for (int i = 0; i < (g_smoke ? 10 : 32767); ++i) pendingText += std::to_string(100000 + i) + ".EDIFACT.IFTMIN,";
    pendingText += "20110314163045";
    ServerProcess server;
    Routes routes;
    for (const char* name : {"small", "pending", "big"}) {
        const std::string route = std::string("/") + name;
        routes.byPath[route + ".wsdl"].body = sim::wsdlDocument(server.url(route));
        routes.byRoute[route]["Authenticate"] = soapReply("Authenticate", "00|T0KEN-0123456789");
    }
    routes.byRoute["/small"]["GetEscala"] = soapReply("GetEscala", "00|" + std::string(200, 'E'));
    routes.byRoute["/pending"]["GetPendingMessages"] = soapReply("GetPendingMessages", pendingText);
    routes.byRoute["/big"]["GetMessage"] = soapReply("GetMessage", "00|" + bodyB64);
    // The command's get and send: a message of the command-line figures' size.
    // The Windows figures' calls: the same message, and GetEscala.
    const std::string cliMessage =
        wanted("cli") || wanted("windows") ? randomBytes(g_smoke ? 3000 : kMessage, 3) : std::string();
    if (!cliMessage.empty()) {
        for (const char* route : {"/cli", "/win"}) {
            const std::string r = route;
            routes.byPath[r + ".wsdl"].body = sim::wsdlDocument(server.url(r));
            routes.byRoute[r]["Authenticate"] = soapReply("Authenticate", "00|T0KEN-0123456789");
            routes.byRoute[r]["GetMessage"] = soapReply("GetMessage", "00|" + base64(cliMessage));
            routes.byRoute[r]["SendMessage"] = soapReply("SendMessage", "00|4711");
            routes.byRoute[r]["GetEscala"] = soapReply("GetEscala", "00|" + std::string(200, 'E'));
        }
    }
    for (size_t k = 0; k < messages.size(); ++k) {
        const std::string route = bigRoute(k);
        routes.byPath[route + ".wsdl"].body = sim::wsdlDocument(server.url(route));
        routes.byRoute[route]["GetMessage"] = soapReply("GetMessage", "00|" + messages[k].b64);
        routes.byRoute[route]["SendMessage"] = soapReply("SendMessage", "00|4711");
    }
    Reply& gz = routes.byPath["/gzip"];
    gz.body = routes.byRoute["/big"]["GetMessage"].body;
    gz.gzipBody = gzipped(gz.body);
    const std::string plainReply = gz.body;
    std::vector<std::pair<int, std::string>> describedFiles;
    if (wanted("init")) {
        for (int count : {10, g_smoke ? 200 : 10000}) {
            const std::string name = "/ops" + std::to_string(count);
            std::string& text = routes.byPath[name + ".wsdl"].body;
            text = largeWsdl(server.url(name), count);
            describedFiles.emplace_back(count, "/tmp/tarvik_perf_" + std::to_string(::getpid()) + "_" + name.substr(1) + ".wsdl");
            writeFile(describedFiles.back().second, text);
        }
    }
    // The same routes from a server that acknowledges at once, for the
    // Windows figures (its descriptions name its own address).
    ServerProcess quickServer;
    if (wanted("windows") && !cliMessage.empty()) {
        Routes quick;
        quick.byPath["/win.wsdl"].body = sim::wsdlDocument(quickServer.url("/win"));
        quick.byRoute["/win"] = routes.byRoute["/win"];
        quickServer.start(quick, true);
    }
    server.start(routes);
    routes = Routes();  // the child has its copy
    pendingText.clear();

    std::cerr << "tarvik_perf: measuring" << (g_smoke ? " (smoke run)" : "") << "\n";
    if (wanted("calls")) {
        // zeep in a process of its own, on the same CPU as the rest in the
        // pinned rounds.
        Zeep zeep(server.url("/small.wsdl"), "GetEscala", {"token", "B00000000", "ESVLC2026001"});
        if (!zeep.ok()) std::fprintf(stderr, "  (python3-zeep did not run: its rows are left out)\n");
        const auto [allowed, one] = allowedAndOneCpu();
        onOneCpu(
            [&server, &zeep] {
                const auto [here, cpu] = allowedAndOneCpu();
                ::sched_setaffinity(zeep.pid(), sizeof cpu, &cpu);
                calls(server, true, zeep);
            },
            &server);
        ::sched_setaffinity(zeep.pid(), sizeof allowed, &allowed);
        calls(server, false, zeep);
    }
    if (wanted("simulator")) {
        simulator();
        simulatorUnderLoad();
    }
    if (wanted("gzip")) compressed(server, plainReply);
    if (wanted("large")) largeMessages(server, messages);
    if (wanted("codec")) {
        codec();
        codecAgainstMemcpy();
    }
    if (wanted("pending")) pending(server);
    if (wanted("init")) {
        initLarge(server, describedFiles);
    }
    if (wanted("cli")) commandLine(server.url("/cli.wsdl"), cliMessage);
    // The DLL under Wine: make bench's, not the smoke run's (the Wine tests
    // run the DLL; bench.windows runs this group once at a tiny size).
    if (g_only == "windows" || (!g_smoke && wanted("windows"))) windows(server, quickServer, cliMessage.size());
    if (!g_smoke && (wanted("codec") || wanted("large") || wanted("init"))) {
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        g_retaining = true;
        std::cerr << "tarvik_perf: the large figures again, the allocator keeping its memory\n";
        if (wanted("large")) largeMessages(server, messages);
        if (wanted("codec")) codec(3);
        if (wanted("init")) initLarge(server, describedFiles);
        g_retaining = false;
    }
    for (const auto& [count, file] : describedFiles) ::unlink(file.c_str());

    if (!writeTo.empty()) {
        std::ofstream o(writeTo);
        o << "# Performance\n\n"
          << "Written by `make bench` (bench/perf_table.cpp) on " << startedAt << ". Every figure is measured beside "
          << "its floor in the same run: the two sides take turns, round after round, in this process or with a "
          << "process of their own that is asked for each round (zeep, the commands, the servers whose CPU time is "
          << "counted, the DLL's script under Wine), which side goes first alternating; the ratio shown is the median "
          << "of the rounds' ratios, and the times beside it the median of each side's rounds. A goal is a ratio that "
          << "must not be exceeded. Times are per call; memory is the growth of the resident set's peak during one "
          << "call, or a command's or a Wine process's peak. The SOAP figures run against a minimal HTTP/1.1 server on "
          << "the loopback interface (TCP_NODELAY, keep-alive, no compression unless asked), in a child process so "
          << "that its buffers stay out of the memory figures. The per-call figures run twice: on one CPU with their "
          << "server, where a call weighs the work of both sides and a switch each way, and placed by the scheduler, "
          << "where it is mostly the wake-up of the other side's thread. The Base64 figures take random bytes as "
          << "text. The machine is shared, so the figures vary from run to run by some tens of percent; the ratios "
          << "less so.\n\n"
          << "## Machine\n\n" << machine << "\n## Figures\n\n" << tableText();
        const std::string notes = notesText();
        if (!notes.empty()) o << "\n## What holds the missed goals back\n\n" << notes;
        o << "\n## Running it\n\n"
          << "`make bench` runs the table and rewrites this file; `build/linux/bench/tarvik_perf --only GROUP` runs "
          << "one group (calls, simulator, gzip, large, codec, pending, init, cli, windows); `build/linux/bench/tarvik_bench` "
          << "runs the micro-benchmarks of the codec, the pending list, the date text and the envelope. The test "
          << "suite runs both once at a tiny size (`bench.smoke`, `bench.micro`; the Windows figures in `bench.windows`, with the Wine tests) and reads no figure.\n";
    }
    std::cout << tableText();
    return 0;
}

}  // namespace tarvik::bench

// The program's entry point must be in the global namespace, so it passes on to the main defined
// inside tarvik::bench.
int main(int argc, char** argv) { return tarvik::bench::main(argc, argv); }
