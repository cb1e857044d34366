/*
 * Turns the options of the sim command into sim::ProgramOptions, refuses bad ones, and runs
 * sim::serve in this process or in a forked child. What happens while serving comes back through
 * hooks that share local variables of runSimulator. In the background, the ready hook composes a
 * message, the serving hook sends it through a pipe, and the waiting parent prints it and returns.
 * It relies on POSIX calls throughout.
 */
#include "cli/sim_runner.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <stdexcept>
#include <string>

#include "cli/json.hpp"
#include "cli/output.hpp"
#include "sim/program.hpp"
#include "sim/simulator.hpp"

namespace tarvik::cli {

namespace {

// A text as a shell reads it back: in single quotes.
std::string shellQuoted(const std::string& text) {
    // A quote inside closes the quoting, adds an escaped quote and opens it again: a'b becomes
    // 'a'\''b'.
    std::string r = "'";
    for (char c : text) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// A write may take only part of the text or be interrupted by a signal, so it goes on from where
// it stopped. On any other error it gives up without a report.
void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// After a successful fork this returns in both processes: in the parent once the child listens or
// has ended, in the child when serving is over.
int runSimulator(const SimOptions& options, std::ostream& out, std::ostream& err) {
    // Reports a failure and hands the status back, so that callers can return it directly.
    auto failure = [&](int status, const std::string& text) {
        if (options.json) {
            JsonWriter w;
            w.beginObject().key("error").beginObject();
            w.key("number").value(status).key("source").value("tarvikws sim").key("description").value(text);
            w.endObject().endObject();
            out << w.str() << '\n';
        } else {
            err << "tarvikws: " << terminalText(text) << '\n';
        }
        out.flush();
        err.flush();
        return status;
    };
    sim::ProgramOptions o;
    o.host = options.host;
    o.port = options.port;
    o.configPath = options.configFile;
    o.statePath = options.stateFile;
    o.noControl = options.noControl;
    // Without the option the default of ProgramOptions stands; the same goes for --compress below.
    if (!options.allowHosts.empty()) {
        try {
            o.allowedHosts = sim::parseAllowedHosts(options.allowHosts);
        } catch (const std::invalid_argument& e) {
            return failure(sim::kServeBadConfig, e.what());
        }
    }
    if (!options.compress.empty()) {
        if (options.compress != "gzip" && options.compress != "off")
            return failure(sim::kServeBadConfig, "--compress takes gzip or off");
        o.gzip = options.compress == "gzip";
    }
    o.recordPath = options.recordFile;
    o.upstreamUrl = options.upstream;
    o.replayPath = options.replayFile;
    try {
        if (!options.upstreamTimeout.empty()) {
            const std::string& v = options.upstreamTimeout;
            // Length and digits are tested before std::stoi, which therefore neither throws nor
            // overflows: 10000 fails by its length, 0 and 3601 by the range.
            if (v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) < 1 ||
                std::stoi(v) > 3600)
                throw std::invalid_argument("--upstream-timeout takes whole seconds, 1 to 3600");
            o.upstreamTimeoutSeconds = std::stoi(v);
        }
        // Comes once all the fields of o are set, and inside the try so that a
        // std::invalid_argument from it is reported like the others.
        sim::checkRecordingOptions(o);
    } catch (const std::invalid_argument& e) {
        return failure(sim::kServeBadConfig, e.what());
    }
    // After the option checks, so bad options fail here too, and before the fork, so nothing is
    // started.
    if (options.printConfig) {
        out << sim::sampleConfigText();
        out.flush();
        return 0;
    }
    std::string failed;
    std::string readyText;
    // --background: the simulator runs in a child of a session of its own
    // (so a Ctrl-C or the terminal's hang-up for the shell that started it
    // does not stop it), which tells this process through a pipe that it
    // listens; this process prints what a shell needs and returns.
    int readyPipe[2] = {-1, -1};
    pid_t child = 0;
    if (options.background) {
        // Text still buffered at the fork would exist in both processes and could be written
        // twice.
        out.flush();
        err.flush();
        if (::pipe2(readyPipe, O_CLOEXEC) != 0) return failure(sim::kServeCannotStart, "cannot start in the background: no pipe");
        child = ::fork();
        if (child < 0) {
            ::close(readyPipe[0]);
            ::close(readyPipe[1]);
            return failure(sim::kServeCannotStart, "cannot start in the background: no process");
        }
        // The parent closes its copy of the write end first; otherwise its read would never see
        // the end. That end comes when the child closes the pipe or exits.
        if (child > 0) {
            ::close(readyPipe[1]);
            std::string said;
            char buffer[512];
            for (;;) {
                ssize_t n = ::read(readyPipe[0], buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                said.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(readyPipe[0]);
            // The message is the WSDL URL and the console URL, each with a newline, the second
            // possibly empty. For "u\nc\n" the size is 4 and newline is 1, so the console is 1
            // character from position 2.
            auto newline = said.find('\n');
            if (newline == std::string::npos || said.back() != '\n') {
                // It ended before it listened, and said why itself.
                int status = 0;
                while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
                }
                // The child's exit status becomes this one's; a child ended by a signal has none
                // and counts as unable to start.
                return WIFEXITED(status) ? WEXITSTATUS(status) : sim::kServeCannotStart;
            }
            std::string wsdl = said.substr(0, newline);
            std::string console = said.substr(newline + 1, said.size() - newline - 2);
            if (options.json) {
                JsonWriter w;
                w.beginObject().key("wsdl").value(wsdl);
                if (!console.empty()) w.key("console").value(console);
                w.key("pid").value(static_cast<int64_t>(child));
                w.endObject();
                out << w.str() << '\n';
            } else {
                // Lines for a shell to evaluate, hence the quoting. The console's address is not
                // among them: the child writes it to err itself.
                out << "export TARVIK_WSDL=" << shellQuoted(wsdl) << '\n'
                    << "export TARVIK_SIM_PID=" << child << '\n';
            }
            out.flush();
            return 0;
        }
        ::close(readyPipe[0]);
        ::setsid();
        // The background process must not read the input of the shell that started it.
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, 0);
            ::close(null);
        }
    }
    // The hooks capture locals by reference, which holds because sim::serve runs within this call.
    // In the background ready has to come before serving, which sends the text ready composed.
    sim::ServeHooks hooks;
    hooks.ready = [&](const std::string& wsdl, const std::string& console) {
        if (options.background) {
            if (!console.empty() && !options.quiet) err << "tarvikws: web console at " << console << '\n';
        } else if (options.json) {
            JsonWriter w;
            w.beginObject().key("wsdl").value(wsdl);
            if (!console.empty()) w.key("console").value(console);
            w.endObject();
            out << w.str() << '\n';
        } else {
            out << wsdl << '\n';
            if (!console.empty() && !options.quiet) err << "tarvikws: web console at " << console << '\n';
        }
        // Flushed before descriptor 1 is replaced below, so that nothing buffered ends up in
        // /dev/null.
        out.flush();
        err.flush();
        if (options.background) {
            // Standard output is the caller's (a shell's command substitution
            // waits for it to close): the parent writes there, not this process.
            int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null >= 0) {
                ::dup2(null, 1);
                ::close(null);
            }
            readyText = wsdl + '\n' + console + '\n';
        }
    };
    hooks.serving = [&](const sim::Config& config) {
        if (options.stderrTerminal && !options.quiet) {
            err << terminalText(
                sim::servingSummary(config, options.configFile, "tarvikws sim --print-config", "tarvikws: "),
                Shown::Lines);
            if (options.background)
                err << "tarvikws: running in the background as process " << ::getpid() << "; kill " << ::getpid()
                    << " stops it\n";
            else
                err << "tarvikws: Ctrl-C stops it\n";
            err.flush();
        }
        if (options.background) {
            // Sent after the summary has been flushed, so the parent returns to the shell only
            // once that is written. The -1 then keeps the pipe from being closed again after
            // sim::serve.
            writeAll(readyPipe[1], readyText);
            ::close(readyPipe[1]);
            readyPipe[1] = -1;
        }
    };
    hooks.warning = [&](const std::string& text) {
        err << "tarvikws: " << terminalText(text) << '\n';
        err.flush();
    };
    // Only kept here; it is reported with the status once sim::serve has returned.
    hooks.failed = [&](const std::string& text) { failed = text; };
    int status = sim::serve(o, hooks);
    // Still open only if serving never ran in the background child. Closing it without a message
    // tells the parent that the start failed.
    if (readyPipe[1] >= 0) ::close(readyPipe[1]);
    if (status != sim::kServeStopped) return failure(status, failed);
    return 0;
}

}  // namespace tarvik::cli
