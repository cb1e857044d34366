#include "cli/terminal.hpp"

#include <algorithm>
#include <cstdio>

#ifdef _WIN32
#include <conio.h>
#include <io.h>
#else
#include <csignal>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

#include "util/automation.hpp"

namespace tarvik::cli {

#ifdef _WIN32

std::optional<std::string> promptWithoutEcho(const std::string& prompt) {
    if (!_isatty(_fileno(stdin)) && !_isatty(_fileno(stderr))) return std::nullopt;
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    std::u16string typed;
    for (;;) {
        const wint_t c = _getwch();
        if (c == L'\r' || c == L'\n') break;
        if (c == 3) {  // Ctrl-C
            std::fputs("\n", stderr);
            return std::nullopt;
        }
        if (c == L'\b') {
            if (!typed.empty()) typed.pop_back();
            continue;
        }
        if (c == 0 || c == 0xE0) {  // a function or arrow key: its second code follows
            (void)_getwch();
            continue;
        }
        typed.push_back(static_cast<char16_t>(c));
    }
    std::fputs("\n", stderr);
    std::string result = toUtf8(typed);
    std::fill(typed.begin(), typed.end(), u'\0');
    return result;
}

bool stderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }
bool stdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

#else

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }
bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }

namespace {

// The terminal's settings while echo is off, so that a signal that ends the
// program during the prompt gives the terminal its echo back.
int ttyFd = -1;
termios ttySaved{};

// The default action is put back before the signal is raised again, so the program ends by that
// signal instead of entering this handler once more.
extern "C" void restoreTerminal(int sig) {
    if (ttyFd >= 0) ::tcsetattr(ttyFd, TCSAFLUSH, &ttySaved);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

std::optional<std::string> promptWithoutEcho(const std::string& prompt) {
    // /dev/tty reaches the terminal even when standard input and output are redirected.
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still shows the newline of the Enter key, so later output starts on a fresh line.
    // Line editing stays with the terminal, since ICANON is left as it was.
    quiet.c_lflag |= ECHONL;
    (void)!::write(fd, prompt.data(), prompt.size());
    // Both are set before the handlers are installed, and the settings before the descriptor that
    // marks them as valid.
    ttySaved = saved;
    ttyFd = fd;
    struct sigaction restore {}, oldInt {}, oldTerm {}, oldHup {};
    restore.sa_handler = restoreTerminal;
    sigemptyset(&restore.sa_mask);
    ::sigaction(SIGINT, &restore, &oldInt);
    ::sigaction(SIGTERM, &restore, &oldTerm);
    ::sigaction(SIGHUP, &restore, &oldHup);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
    std::string line;
    bool ended = false;
    char c;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) break;
        if (c == '\n') {
            ended = true;
            break;
        }
        line.push_back(c);
    }
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::sigaction(SIGHUP, &oldHup, nullptr);
    // Cleared once the old handlers are back and before the close, so restoreTerminal never sees a
    // closed descriptor.
    ttyFd = -1;
    ::close(fd);
    std::fill(&c, &c + 1, '\0');
    // End of input with nothing typed gives nullopt, whereas Enter alone gives an empty password.
    // Text cut off by end of input is still returned.
    if (!ended && line.empty()) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

#endif

}  // namespace tarvik::cli
