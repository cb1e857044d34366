// The soak: many calls through tarvik::TarvikWS and our SOAP client against
// the simulator (its own process, on loopback), first from one object, then
// from eight objects on eight threads. After a warm-up the resident memory,
// the heap in use and the open files of this process, and the resident
// memory and open files of the simulator, are sampled at every tenth of the
// run; the soak prints them and fails when any grows past its bound, or when
// a call fails or returns something else than it should.
//
//   tarvik_soak SIMULATOR CONFIG [CALLS]     (CALLS: default 100000 per phase)
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/tarvik_ws.hpp"
#include "soap/client.hpp"
#include "util/automation.hpp"

using namespace tarvik;

namespace {

// Growth allowed from the sample after the warm-up to any later one. A leak
// of 24 bytes a call shows in the heap bound over 90,000 calls; the resident
// bound leaves room for the allocator's and the C library's own caches.
constexpr double kHeapBoundMiB = 2.0;
constexpr double kResidentBoundMiB = 8.0;
constexpr long kFilesBound = 2;
constexpr double kSimResidentBoundMiB = 16.0;
constexpr long kSimFilesBound = 8;

const BStr kUser = u"soak", kPass = u"soak-test-pass", kEsnif = u"S1";

struct Sample {
    double residentMiB, heapMiB;
    long files;
    double simResidentMiB;
    long simFiles;
};

double residentMiB(pid_t pid) {
    std::ifstream in("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            in >> kb;
            return kb / 1024;
        }
        in.ignore(4096, '\n');
    }
    return -1;
}

long openFiles(pid_t pid) {
    long n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Bytes in use in every arena of the allocator (mallinfo2 sees the main
// arena only, and the sessions allocate on threads of their own): what the
// arenas hold from the system, less their free chunks, plus mapped blocks.
double heapMiB() {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    if (!f) return -1;
    malloc_info(0, f);
    std::fclose(f);
    const std::string xml(text, size);
    std::free(text);
    // The totals over all arenas follow the last </heap>.
    const std::string totals = xml.substr(std::min(xml.rfind("</heap>"), xml.size()));
    auto value = [&](const std::string& tag) -> double {
        const size_t at = totals.find(tag);
        if (at == std::string::npos) return 0;
        const size_t q = totals.find("size=\"", at);
        return q == std::string::npos ? 0 : std::strtod(totals.c_str() + q + 6, nullptr);
    };
    const double inUse = value("<system type=\"current\"") - value("<total type=\"fast\"") -
                         value("<total type=\"rest\"") + value("<total type=\"mmap\"");
    return inUse / (1024 * 1024);
}

// The simulator, started on a free loopback port and stopped with the soak.
class SimProcess {
public:
    SimProcess(const std::string& binary, const std::string& config) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl(binary.c_str(), binary.c_str(), "--listen", "127.0.0.1:0", "--config", config.c_str(),
                  "--no-control", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        if (line.rfind("http://127.0.0.1:", 0) != 0) {
            stop();
            throw std::runtime_error("the simulator gave no WSDL URL (\"" + line + "\")");
        }
        url_ = line;
    }
    ~SimProcess() { stop(); }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    pid_t pid() const { return pid_; }
    const std::string& url() const { return url_; }

private:
    pid_t pid_ = -1;
    std::string url_;
};

// One object's session: log in, put a few messages in its own queue, then
// cycle through the read-only operations, checking every answer.
class Session {
public:
    explicit Session(const std::string& url) : ws_(soap::clientFactory()) {
        ws_.Init(fromUtf8(url), u"rpcrouter");
        ws_.SetReintentos(1);  // a failure shows at once
        ws_.SetTimeout(30);
        if (!ws_.Authenticate(kUser, kPass, kEsnif)) throw std::runtime_error("the login was refused");
        for (int i = 0; i < 3; ++i) ws_.SendMessage(kEsnif, u"SOAK", u"soak message body", u"TXT");
        if (ws_.GetPendingMessagesStringDate(u"20000101000000") < 3) throw std::runtime_error("the messages are not pending");
        trkId_ = ws_.ListPendingTrkIdItem(1);
    }

    // The i-th call of the cycle; false when its answer is wrong.
    bool call(size_t i, const BStr& echo) {
        switch (i % 6) {
        case 0: {
            // Fetching a message takes it off the list, from whichever object.
            const int16_t n = ws_.GetPendingMessagesStringDate(u"20000101000000");
            return n >= 0 && n == ws_.ListPendingCount() && ws_.LastSyncString().size() == 14;
        }
        case 1: return ws_.GetMessage(trkId_) == u"soak message body";
        case 2: return ws_.GetEscala(u"ESVLC11001") == u"Escala ESVLC11001\nBuque: SOAK DEL MAR";
        case 3: return ws_.GetGenericWS(u"ECHO", echo, u"", u"") == echo;
        case 4: return ws_.GetImportManifest(u"ESVLC11001") == u"Manifiesto de importacion ESVLC11001";
        default:
            return ws_.GetEntregueseAdmitase(u"EA", u"B12345678", u"2011000123", u"") ==
                   u"Entregue se admita: contenedor MSKU1234565";
        }
    }

private:
    TarvikWS ws_;
    BStr trkId_;
};

struct Outcome {
    std::atomic<size_t> done{0}, wrong{0}, failed{0};
    std::mutex mutex;
    std::string firstProblem;
    void problem(const std::string& what) {
        std::lock_guard lock(mutex);
        if (firstProblem.empty()) firstProblem = what;
    }
};

void run(Session& s, size_t calls, size_t thread, Outcome& out) {
    const BStr echo = u"ECHO " + fromUtf8(std::to_string(thread)) + u" " + BStr(1000, u'x') + u" ñ€";
    for (size_t i = 0; i < calls; ++i) {
        try {
            if (!s.call(i, echo)) {
                ++out.wrong;
                out.problem("call " + std::to_string(i % 6) + " of the cycle gave a wrong answer");
            }
        } catch (const AutomationError& e) {
            ++out.failed;
            out.problem("call " + std::to_string(i % 6) + " of the cycle failed: " + e.what());
        }
        ++out.done;
    }
}

bool report(const char* phase, size_t calls, double seconds, const Outcome& out, const std::vector<Sample>& samples) {
    bool ok = out.wrong == 0 && out.failed == 0;
    std::printf("soak: %s: %zu calls in %.1f s (%.0f calls/s), %zu failed, %zu wrong answers\n", phase, calls, seconds,
                calls / seconds, out.failed.load(), out.wrong.load());
    if (!out.firstProblem.empty()) std::printf("soak: %s: first problem: %s\n", phase, out.firstProblem.c_str());
    const Sample& base = samples.front();
    Sample high = base;
    for (const Sample& s : samples) {
        high.residentMiB = std::max(high.residentMiB, s.residentMiB);
        high.heapMiB = std::max(high.heapMiB, s.heapMiB);
        high.files = std::max(high.files, s.files);
        high.simResidentMiB = std::max(high.simResidentMiB, s.simResidentMiB);
        high.simFiles = std::max(high.simFiles, s.simFiles);
    }
    auto line = [&](const char* what, double b, double h, double end, double bound, const char* unit) {
        const bool within = h - b <= bound;
        ok = ok && within;
        std::printf("soak: %s: %-22s after warm-up %8.2f%s, at the end %8.2f%s, highest %8.2f%s: growth %+.2f%s (bound %.0f%s)%s\n",
                    phase, what, b, unit, end, unit, h, unit, h - b, unit, bound, unit, within ? "" : "  EXCEEDED");
    };
    const Sample& end = samples.back();
    line("resident memory", base.residentMiB, high.residentMiB, end.residentMiB, kResidentBoundMiB, " MiB");
    line("heap in use", base.heapMiB, high.heapMiB, end.heapMiB, kHeapBoundMiB, " MiB");
    line("open files", base.files, high.files, end.files, kFilesBound, "");
    line("simulator resident", base.simResidentMiB, high.simResidentMiB, end.simResidentMiB, kSimResidentBoundMiB, " MiB");
    line("simulator open files", base.simFiles, high.simFiles, end.simFiles, kSimFilesBound, "");
    std::printf("soak: %s: samples (resident MiB / heap MiB / files):", phase);
    for (const Sample& s : samples) std::printf(" %.1f/%.2f/%ld", s.residentMiB, s.heapMiB, s.files);
    std::printf("\n");
    std::fflush(stdout);
    return ok;
}

// Runs calls in all over the sessions, one thread each, sampling at every
// tenth once the first tenth (the warm-up) is done.
bool phase(const char* name, const SimProcess& sim, size_t sessions, size_t calls) {
    Outcome out;
    std::vector<std::unique_ptr<Session>> objects;
    std::vector<Sample> samples;
    auto sample = [&] {
        samples.push_back({residentMiB(0), heapMiB(), openFiles(0), residentMiB(sim.pid()), openFiles(sim.pid())});
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    std::atomic<size_t> ready{0};
    for (size_t t = 0; t < sessions; ++t) {
        threads.emplace_back([&, t] {
            // Each object lives and is called on its own thread, as apartments have it.
            std::unique_ptr<Session> s;
            try {
                s = std::make_unique<Session>(sim.url());
            } catch (const std::exception& e) {
                ++out.failed;
                out.problem(std::string("setting up a session failed: ") + e.what());
                out.done += calls / sessions;
                ++ready;
                return;
            }
            ++ready;
            run(*s, calls / sessions, t, out);
        });
    }
    const size_t total = calls / sessions * sessions;
    for (size_t next = 1; next <= 10; ++next) {
        while (out.done < total * next / 10) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        sample();
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return report(name, total, seconds, out, samples);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tarvik_soak SIMULATOR CONFIG [CALLS]\n");
        return 2;
    }
    const size_t calls = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100000;
    if (calls < 100) {
        std::fprintf(stderr, "tarvik_soak: at least 100 calls\n");
        return 2;
    }
    try {
        SimProcess sim(argv[1], argv[2]);
        std::printf("soak: simulator at %s (pid %d); bounds: resident +%.0f MiB, heap +%.0f MiB, files +%ld; "
                    "simulator resident +%.0f MiB, files +%ld\n",
                    sim.url().c_str(), static_cast<int>(sim.pid()), kResidentBoundMiB, kHeapBoundMiB, kFilesBound,
                    kSimResidentBoundMiB, kSimFilesBound);
        std::fflush(stdout);
        bool ok = phase("one object", sim, 1, calls);
        ok = phase("8 objects on 8 threads", sim, 8, calls) && ok;
        std::printf(ok ? "SOAK OK\n" : "SOAK FAILED\n");
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::printf("SOAK FAILED: %s\n", e.what());
        return 1;
    }
}
