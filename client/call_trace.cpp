#include "client/call_trace.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "util/utf8.hpp"

namespace tarvik {

namespace {

constexpr std::string_view kMask = "********";
// How many lines a file takes between two looks at its size.
constexpr int kLinesBetweenSizes = 64;
// An envelope larger than this is cut in the trace, so that one line never
// takes a file of its own.
constexpr size_t kMaxText = 1024 * 1024;

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

// ---- the system's ids and the file

uint64_t defaultProcessId() {
#ifdef _WIN32
    return static_cast<uint64_t>(_getpid());
#else
    return static_cast<uint64_t>(::getpid());
#endif
}

uint64_t defaultThreadId() {
#ifdef _WIN32
    return static_cast<uint64_t>(std::hash<std::thread::id>()(std::this_thread::get_id()));
#else
    thread_local const uint64_t id = static_cast<uint64_t>(::syscall(SYS_gettid));
    return id;
#endif
}

std::filesystem::path fsPath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

int openAppend(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return -1;
#ifdef _WIN32
    const std::wstring wide = fsPath(path).wstring();
    const int fd = ::_wopen(wide.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                            _S_IREAD | _S_IWRITE);
    if (fd < 0) return -1;
    struct _stati64 st {};
    if (::_fstati64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        ::_close(fd);
        return -1;
    }
    return fd;
#else
    // Never waits on a FIFO without a reader; a trace holds what was sent,
    // so it is the user's alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
#endif
}

void closeFd(int fd) {
#ifdef _WIN32
    ::_close(fd);
#else
    ::close(fd);
#endif
}

// The file's size, or -1.
int64_t sizeOf(int fd) {
#ifdef _WIN32
    struct _stati64 st {};
    if (::_fstati64(fd, &st) != 0) return -1;
#else
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
#endif
    return static_cast<int64_t>(st.st_size);
}

// Writes all of data; false when it could not, with written the bytes that
// went out.
bool writeAll(int fd, const char* data, size_t n, size_t& written) {
    written = 0;
    while (n > 0) {
#ifdef _WIN32
        const int chunk = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
        const int r = ::_write(fd, data, static_cast<unsigned>(chunk));
#else
        const ssize_t r = ::write(fd, data, n);
#endif
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) return false;
        data += r;
        n -= static_cast<size_t>(r);
        written += static_cast<size_t>(r);
    }
    return true;
}

bool truncateTo(int fd, int64_t size) {
#ifdef _WIN32
    return ::_chsize_s(fd, size) == 0;
#else
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
#endif
}

// The files of the process by path, made once and never destroyed, so that
// an object released while the library unloads still finds them.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<TraceFile>> files;
};

Registry& registry() {
    static Registry* const r = new Registry;
    return *r;
}

std::atomic<uint64_t> g_nextObject{1};

// XML's escaping of a secret, as the envelope carries it.
std::string xmlEscaped(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\r': out += "&#13;"; break;
        default: out += c;
        }
    }
    return out;
}

void appendDigits(std::string& out, uint64_t n, int width);

void appendNumber(std::string& out, const char* key, int64_t v) {
    out += ",\"";
    out += key;
    out += "\":";
    if (v < 0) {
        out += '-';
        appendDigits(out, static_cast<uint64_t>(-(v + 1)) + 1, 1);
    } else {
        appendDigits(out, static_cast<uint64_t>(v), 1);
    }
}

// n in decimal, at least width digits.
void appendDigits(std::string& out, uint64_t n, int width) {
    char digits[24];
    int k = 0;
    do {
        digits[k++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    while (k < width) digits[k++] = '0';
    while (k > 0) out += digits[--k];
}

// A duration in milliseconds to the microsecond ("12.345"), written by hand:
// formatting is most of what a line costs.
void appendMs(std::string& out, std::chrono::steady_clock::duration d, const char* key = "ms") {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    const uint64_t u = us > 0 ? static_cast<uint64_t>(us) : 0;
    out += ",\"";
    out += key;
    out += "\":";
    appendDigits(out, u / 1000, 1);
    out += '.';
    appendDigits(out, u % 1000, 3);
}

}  // namespace

// ---- the switch

std::optional<TraceSettings> chooseTraceSettings(const std::vector<TraceSwitch>& inOrder) {
    for (const TraceSwitch& place : inOrder) {
        const std::string path = trimmed(place.trace);
        if (path.empty()) continue;
        if (lowerAscii(path) == "off") return std::nullopt;
        TraceSettings s;
        s.path = path;
        s.level = lowerAscii(trimmed(place.level)) == "envelopes" ? TraceLevel::Envelopes : TraceLevel::Calls;
        return s;
    }
    return std::nullopt;
}

const char* traceLevelName(TraceLevel level) { return level == TraceLevel::Envelopes ? "envelopes" : "calls"; }

// ---- JSON pieces

void appendJsonString(std::string& out, std::string_view text) {
    static const char* const hex = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        const size_t n = utf8::sequenceLength(text, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    out += '"';
}

std::string isoTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    int64_t days = ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000;
    const int64_t inDay = ms - days * 86400000;
    // Civil date from the count of days since 1970-01-01.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    std::string out;
    out.reserve(24);
    appendDigits(out, static_cast<uint64_t>(y > 0 ? y : 0), 4);
    out += '-';
    appendDigits(out, static_cast<uint64_t>(m), 2);
    out += '-';
    appendDigits(out, static_cast<uint64_t>(d), 2);
    out += 'T';
    appendDigits(out, static_cast<uint64_t>(inDay / 3600000), 2);
    out += ':';
    appendDigits(out, static_cast<uint64_t>(inDay / 60000 % 60), 2);
    out += ':';
    appendDigits(out, static_cast<uint64_t>(inDay / 1000 % 60), 2);
    out += '.';
    appendDigits(out, static_cast<uint64_t>(inDay % 1000), 3);
    out += 'Z';
    return out;
}

// ---- reading a line back

namespace {

class LineReader {
public:
    explicit LineReader(std::string_view s) : s_(s) {}

    bool object(TraceRecord& out, const std::string& prefix, int depth) {
        if (depth > 4 || !eat('{')) return false;
        space();
        if (eat('}')) return true;
        for (;;) {
            std::string key;
            space();
            if (!string(key)) return false;
            space();
            if (!eat(':')) return false;
            space();
            const std::string name = prefix + key;
            if (peek() == '{') {
                if (!object(out, name + ".", depth + 1)) return false;
            } else if (peek() == '"') {
                std::string v;
                if (!string(v)) return false;
                out[name] = std::move(v);
            } else {
                std::string v;
                if (!scalar(v)) return false;
                out[name] = std::move(v);
            }
            space();
            if (eat('}')) return true;
            if (!eat(',')) return false;
        }
    }
    bool atEnd() {
        space();
        return i_ == s_.size();
    }

private:
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    bool eat(char c) {
        if (peek() != c) return false;
        ++i_;
        return true;
    }
    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
    }
    bool hex4(uint32_t& v) {
        if (i_ + 4 > s_.size()) return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
            else return false;
        }
        return true;
    }
    bool string(std::string& out) {
        if (!eat('"')) return false;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size()) return false;
            const char e = s_[i_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t cp = 0;
                if (!hex4(cp)) return false;
                if (utf8::isHighSurrogate(cp) && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                    const size_t back = i_;
                    i_ += 2;
                    uint32_t low = 0;
                    if (hex4(low) && utf8::isLowSurrogate(low)) cp = utf8::fromSurrogates(cp, low);
                    else i_ = back;
                }
                if (cp >= 0xD800 && cp <= 0xDFFF) cp = utf8::kReplacement;
                utf8::append(out, cp);
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    bool scalar(std::string& out) {
        const size_t start = i_;
        while (i_ < s_.size() && std::string_view("+-.0123456789eEtrufalsn").find(s_[i_]) != std::string_view::npos) ++i_;
        out.assign(s_.substr(start, i_ - start));
        if (out == "true" || out == "false" || out == "null") return true;
        if (out.empty()) return false;
        // A number: digits with at most a sign, a point and an exponent.
        for (char c : out)
            if (std::string_view("+-.0123456789eE").find(c) == std::string_view::npos) return false;
        return true;
    }

    std::string_view s_;
    size_t i_ = 0;
};

}  // namespace

std::optional<TraceRecord> readTraceLine(std::string_view line) {
    LineReader reader(line);
    TraceRecord record;
    if (!reader.object(record, "", 0) || !reader.atEnd()) return std::nullopt;
    return record;
}

// ---- the file

std::shared_ptr<TraceFile> TraceFile::open(const TraceSettings& settings) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.files.begin(); it != r.files.end();)
        it = it->second.expired() ? r.files.erase(it) : std::next(it);
    if (auto found = r.files.find(settings.path); found != r.files.end())
        if (std::shared_ptr<TraceFile> f = found->second.lock()) return f;
    auto f = std::make_shared<TraceFile>(settings);
    r.files[settings.path] = f;
    return f;
}

TraceFile::TraceFile(TraceSettings settings) : settings_(std::move(settings)) {
    if (settings_.files < 1) settings_.files = 1;
}

TraceFile::~TraceFile() { closeFile(); }

void TraceFile::closeFile() {
    if (fd_ >= 0) closeFd(fd_);
    fd_ = -1;
}

bool TraceFile::ensureOpen(std::chrono::steady_clock::time_point now) {
    if (fd_ >= 0) return true;
    if (failedAt_ && now - *failedAt_ < settings_.retryAfter) return false;
    fd_ = openAppend(settings_.path);
    if (fd_ < 0) {
        failedAt_ = now;
        return false;
    }
    failedAt_.reset();
    const int64_t size = sizeOf(fd_);
    size_ = size > 0 ? static_cast<uint64_t>(size) : 0;
    linesSinceSize_ = 0;
    return true;
}

bool TraceFile::rotate() {
    closeFile();
    std::error_code ec;
    const std::filesystem::path base = fsPath(settings_.path);
    auto numbered = [&](int n) {
        std::string name = settings_.path;
        name += '.';
        name += static_cast<char>('0' + n % 10);
        if (n >= 10) name.insert(name.size() - 1, std::to_string(n / 10));
        return fsPath(name);
    };
    if (settings_.files == 1) {
        std::filesystem::remove(base, ec);
        return !ec;
    }
    std::filesystem::remove(numbered(settings_.files - 1), ec);
    for (int n = settings_.files - 1; n >= 2; --n) {
        if (std::filesystem::exists(numbered(n - 1), ec)) std::filesystem::rename(numbered(n - 1), numbered(n), ec);
    }
    ec.clear();
    std::filesystem::rename(base, numbered(1), ec);
    return !ec;
}

bool TraceFile::write(std::string_view line) noexcept {
    try {
        std::string out;
        out.reserve(line.size() + 1);
        out.append(line);
        out += '\n';
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (!ensureOpen(now)) return false;
        // The file's size as this process wrote it, asked of the system again
        // now and then for what other processes add, and before a rotation.
        if (++linesSinceSize_ >= kLinesBetweenSizes || size_ + out.size() > settings_.maxBytes) {
            const int64_t actual = sizeOf(fd_);
            if (actual >= 0) size_ = static_cast<uint64_t>(actual);
            linesSinceSize_ = 0;
        }
        const int64_t size = static_cast<int64_t>(size_);
        if (size > 0 && size_ + out.size() > settings_.maxBytes) {
            if (!rotate()) {
                // A file that cannot be moved aside (another process holds
                // it) is not written past its size.
                failedAt_ = now;
                return false;
            }
            if (!ensureOpen(now)) return false;
        }
        // A line cut short before (a full disk) is ended first, so that the
        // next one stands on its own.
        if (cutShort_) out.insert(out.begin(), '\n');
        size_t written = 0;
        if (!writeAll(fd_, out.data(), out.size(), written)) {
            // What went out of the line is taken back where it can be.
            if (written > 0) {
                const int64_t actual = sizeOf(fd_);
                // Taken back only when no other process wrote in between.
                if (!(actual == size + static_cast<int64_t>(written) && truncateTo(fd_, size))) cutShort_ = true;
            }
            closeFile();
            failedAt_ = now;
            return false;
        }
        size_ += out.size();
        cutShort_ = false;
        return true;
    } catch (...) {
        return false;
    }
}

// ---- one object's trace

CallTrace::CallTrace(const TraceSettings& settings, ErrorNamer namer, ThreadIds ids)
    : file_(TraceFile::open(settings)),
      namer_(std::move(namer)),
      level_(settings.level),
      object_(g_nextObject.fetch_add(1)),
      ids_(ids) {
    if (!ids_.process) ids_.process = defaultProcessId;
    if (!ids_.thread) ids_.thread = defaultThreadId;
    // The process's number does not change while the object lives.
    pid_ = ids_.process();
    emit(head("create"), [this](std::string& line) {
        line += ",\"level\":";
        appendJsonString(line, traceLevelName(level_));
    });
}

CallTrace::~CallTrace() {
    try {
        holding_ = false;
        std::string line = head("release");
        line += '}';
        file_->write(line);
    } catch (...) {
    }
}

std::shared_ptr<CallTrace> CallTrace::make(const std::optional<TraceSettings>& settings, ErrorNamer namer,
                                           ThreadIds ids) {
    if (!settings || settings->path.empty()) return nullptr;
    try {
        return std::make_shared<CallTrace>(*settings, std::move(namer), ids);
    } catch (...) {
        return nullptr;
    }
}

void CallTrace::attach(const std::shared_ptr<CallTrace>& self, SoapClient& client) {
    if (!self) return;
    const std::weak_ptr<CallTrace> weak = self;
    client.setExchangeReport([weak](const TransferProgress& p) {
        if (auto t = weak.lock()) t->onProgress(p);
    });
    if (self->level_ == TraceLevel::Envelopes)
        client.setTrace(
            [weak](TraceKind kind, std::string_view text) {
                if (auto t = weak.lock()) t->onTrace(kind, text);
            },
            {});
}

void CallTrace::detach(SoapClient& client) {
    client.setExchangeReport(nullptr);
    client.setTrace(nullptr, {});
}

std::string CallTrace::head(const char* event) const {
    std::string line;
    line.reserve(320);
    line += "{\"time\":\"";
    line += isoTime(std::chrono::system_clock::now());
    line += '"';
    appendNumber(line, "pid", static_cast<int64_t>(pid_));
    appendNumber(line, "tid", static_cast<int64_t>(ids_.thread()));
    appendNumber(line, "object", static_cast<int64_t>(object_));
    line += ",\"event\":\"";
    line += event;
    line += '"';
    if (method_) {
        line += ",\"method\":\"";
        line += method_;
        line += '"';
    }
    return line;
}

void CallTrace::emit(std::string head, Render render) {
    if (holding_) {
        held_.emplace_back(std::move(head), std::move(render));
        return;
    }
    render(head);
    head += '}';
    file_->write(head);
}

std::string CallTrace::masked(std::string_view text) const {
    std::string out(text);
    auto hide = [&out](std::string_view secret) {
        if (secret.empty()) return;
        for (size_t pos = 0; (pos = out.find(secret, pos)) != std::string::npos; pos += kMask.size())
            out.replace(pos, secret.size(), kMask);
    };
    auto hideForms = [&](const std::string& secret) {
        if (secret.empty()) return;
        const std::string escaped = xmlEscaped(secret);
        // The longer form first, so that neither leaves a piece of the other.
        if (escaped.size() > secret.size()) hide(escaped);
        hide(secret);
    };
    hideForms(password_);
    for (const std::string& token : tokens_) hideForms(token);
    return out;
}

void CallTrace::appendText(std::string& line, const char* key, std::string_view text) const {
    const std::string shown = masked(text);
    line += ",\"";
    line += key;
    line += "\":";
    appendJsonString(line, utf8::cut(shown, kMaxText));
    if (shown.size() > kMaxText) {
        appendNumber(line, "bytes", static_cast<int64_t>(shown.size()));
        line += ",\"truncated\":true";
    }
}

void CallTrace::appendError(std::string& line, const AutomationError* error, bool unknown) const {
    if (!error && !unknown) return;
    line += ",\"error\":{";
    if (error) {
        line += "\"number\":" + std::to_string(error->number());
        const std::string_view name = namer_ ? namer_(error->number()) : std::string_view();
        if (!name.empty()) {
            line += ",\"name\":";
            appendJsonString(line, name);
        }
        if (error->hasSource() && error->source() != error->description()) appendText(line, "source", toUtf8(error->source()));
        appendText(line, "description", toUtf8(error->description()));
    } else {
        line += "\"description\":\"a failure that is no automation error\"";
    }
    line += '}';
}

void CallTrace::appendExchange(std::string& line, const Exchange& e) {
    if (e.status) appendNumber(line, "status", e.status);
    if (e.sent >= 0) appendNumber(line, "sent", e.sent);
    if (e.received >= 0) appendNumber(line, "received", e.received);
}

void CallTrace::begin(const char* method) {
    if (depth_++ > 0) return;
    method_ = method;
    callStart_ = std::chrono::steady_clock::now();
    attempts_ = 0;
    attempt_ = 0;
    lastExchange_ = {};
}

void CallTrace::end(const AutomationError* error, bool unknown) {
    if (depth_ > 0 && --depth_ > 0) return;
    try {
        const auto took = std::chrono::steady_clock::now() - callStart_;
        holding_ = false;
        for (auto& [h, render] : held_) {
            render(h);
            h += '}';
            file_->write(h);
        }
        held_.clear();
        std::string line = head("call");
        appendMs(line, took);
        appendNumber(line, "attempts", attempts_);
        if (attempts_ > 0) appendMs(line, lastAttemptTook_, "attemptMs");
        appendExchange(line, lastExchange_);
        line += error || unknown ? ",\"result\":\"error\"" : ",\"result\":\"ok\"";
        appendError(line, error, unknown);
        line += '}';
        file_->write(line);
    } catch (...) {
    }
    forgetPassword();
    method_ = nullptr;
    attempt_ = 0;
}

void CallTrace::attemptBegin(const char16_t* operation, int attempt) {
    operation_ = operation;
    attempt_ = attempt;
    ++attempts_;
    exchange_ = {};
    attemptStart_ = std::chrono::steady_clock::now();
}

void CallTrace::attemptEnd(const AutomationError* error, bool emptyReply) {
    try {
        const auto took = std::chrono::steady_clock::now() - attemptStart_;
        lastAttemptTook_ = took;
        // An attempt that went through is told by its call's line; one that
        // failed or came back empty (and was tried again) by its own.
        if (!error && !emptyReply) return;
        const Exchange e = exchange_;
        const int attempt = attempt_;
        std::optional<AutomationError> failure;
        if (error) failure = *error;
        emit(head("attempt"), [this, took, e, attempt, failure = std::move(failure), emptyReply,
                               operation = operation_ ? toUtf8(operation_) : std::string()](std::string& line) {
            line += ",\"operation\":";
            appendJsonString(line, operation);
            appendNumber(line, "attempt", attempt);
            appendMs(line, took);
            appendExchange(line, e);
            if (emptyReply) line += ",\"empty\":true";
            appendError(line, failure ? &*failure : nullptr, false);
        });
    } catch (...) {
    }
}

void CallTrace::onProgress(const TransferProgress& p) {
    exchange_.sent = p.sent;
    exchange_.received = p.received;
    if (p.status) exchange_.status = p.status;
    lastExchange_ = exchange_;
}

void CallTrace::onTrace(TraceKind kind, std::string_view text) {
    try {
        std::string shown(text);
        const int attempt = attempt_;
        std::string h = head(kind == TraceKind::DescriptionRequest ? "description request"
                             : kind == TraceKind::DescriptionReply ? "description reply"
                             : kind == TraceKind::Request          ? "request"
                             : kind == TraceKind::Reply            ? "reply"
                                                                   : "failure");
        emit(std::move(h), [this, attempt, shown = std::move(shown)](std::string& line) {
            if (attempt) appendNumber(line, "attempt", attempt);
            appendText(line, "text", shown);
        });
    } catch (...) {
    }
}

void CallTrace::maskPassword(const BStr& password) {
    try {
        forgetPassword();
        password_ = toUtf8(password);
        // The login's lines wait for its token, so that its reply shows it
        // masked too.
        holding_ = true;
    } catch (...) {
    }
}

void CallTrace::forgetPassword() {
    std::fill(password_.begin(), password_.end(), '\0');
    password_.clear();
}

void CallTrace::maskToken(const BStr& token) {
    try {
        std::string t = toUtf8(token);
        if (t.empty() || std::find(tokens_.begin(), tokens_.end(), t) != tokens_.end()) return;
        // A long-lived object that logs in again and again keeps the last few.
        if (tokens_.size() >= 8) tokens_.erase(tokens_.begin());
        tokens_.push_back(std::move(t));
    } catch (...) {
    }
}

}  // namespace tarvik
