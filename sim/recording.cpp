/*
 * Forwards SOAP calls to a platform and records each exchange as one line of JSON, or answers
 * calls from such a recording. Upstream sends a request through libcurl and hands back the reply;
 * Recorder masks the secrets it has come to know and appends the line; Replayer reads a file once
 * and then looks answers up. callKey() and secretArgument() are what makes a call findable again:
 * it is known by its operation and its arguments other than the secret one. The JSON reader takes
 * one line of a recording at a time.
 */
#include "sim/recording.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <variant>

#include "sim/console.hpp"
#include "sim/envelope.hpp"
#include "sim/platform.hpp"
#include "util/shared_library.hpp"
#include "util/utf8.hpp"

namespace tarvik::sim {

namespace {

// --- libcurl, loaded the first time a simulator forwards ---

struct Curl {
    // Only the types come from the libcurl header: decltype neither calls nor links the functions.
    // curl() fills the pointers and hands out the table only when all of them were found.
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

constexpr const char* kCurlLibrary = "libcurl.so.4";

// The first call loads the library; the static makes that happen once even when several threads
// arrive together. A failure is kept as text instead of thrown inside the initialiser, which would
// make each later call try the load again; this way later calls throw the same text.
const Curl& curl() {
    struct Loaded {
        Curl lib;
        std::string why;
    };
    static const Loaded loaded = [] {
        Loaded l;
        void* handle = openLibrary("the library", kCurlLibrary, l.why);
        if (!handle) return l;
        // Does nothing after the first failure, so why names the first function that was not
        // found.
        auto resolve = [&](const char* name, auto& slot) {
            if (l.why.empty() && !resolveFunction(handle, name, slot))
                l.why = std::string("the library ") + kCurlLibrary + " has no function " + name;
        };
        resolve("curl_global_init", l.lib.global_init);
        resolve("curl_easy_init", l.lib.easy_init);
        resolve("curl_easy_cleanup", l.lib.easy_cleanup);
        resolve("curl_easy_setopt", l.lib.easy_setopt);
        resolve("curl_easy_getinfo", l.lib.easy_getinfo);
        resolve("curl_easy_perform", l.lib.easy_perform);
        resolve("curl_easy_strerror", l.lib.easy_strerror);
        resolve("curl_slist_append", l.lib.slist_append);
        resolve("curl_slist_free_all", l.lib.slist_free_all);
        if (l.why.empty() && l.lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            l.why = std::string("the library ") + kCurlLibrary + " cannot be initialised";
        return l;
    }();
    if (!loaded.why.empty()) throw std::runtime_error(loaded.why);
    return loaded.lib;
}

// Decodes in one pass, so "p%40s" gives "p@s" and "%2541" gives "%41", not "A". A "%" without two
// hex digits after it stays as it is, as in "50%".
std::string percentDecoded(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits three bytes into four groups of six bits. One byte left over, such as "M" (0x4D), gives
// the indexes 19 and 16 and then padding: "TQ==".
std::string base64(std::string_view in) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        // The casts matter: a negative char would set the high bits and put the index outside the
        // table.
        uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += abc[v & 63];
    }
    if (std::size_t rest = in.size() - i) {
        uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += rest == 2 ? abc[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Collects six bits per character and gives out a byte whenever eight are there: "TWE=" gives
// "Ma", and the two bits left at the end are dropped. An empty text gives an empty result, not a
// failure.
std::optional<std::string> unbase64(std::string_view in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (in.size() % 4) return std::nullopt;
    std::string out;
    uint32_t buf = 0;
    int bits = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '=') {
            // Padding may start only at the last two characters: in "TQ==" it starts at index 2
            // and ends the loop, while at index 1 it would be refused.
            if (i + 2 < in.size()) return std::nullopt;
            break;
        }
        int v = val(in[i]);
        if (v < 0) return std::nullopt;
        buf = (buf << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buf >> bits) & 0xFF);
        }
    }
    return out;
}

// A JSON string as a person reads it best: only quotes, backslashes and
// control characters escaped (an envelope's "<" stays "<"). A text that is
// not UTF-8 gets its bad bytes as U+FFFD.
std::string jsonText(std::string_view s) {
    if (!utf8::isValid(s)) return console::json(s);
    std::string out = "\"";
    out.reserve(s.size() + 16);
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            // Escaped line breaks keep each exchange on one line, which Replayer relies on when it
            // splits the file with std::getline().
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// Every occurrence of a secret replaced, the longest secrets first.
std::string maskedText(std::string text, const std::vector<std::string>& secrets) {
    // Goes by the order it is given and does not sort. With "abc" and "abcdef" the longer one has
    // to come first, or masking "abc" would leave "def" readable.
    for (const auto& secret : secrets) {
        // An empty text is found at every position and would put the mask in all over.
        if (secret.empty()) continue;
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 8))
            text.replace(at, secret.size(), kMasked);
    }
    return text;
}

// A reply's body with its secrets masked: read as XML where it is (a
// secret written with character references is found too), as plain text
// where it is not.
std::string maskedBody(const std::string& body, const std::vector<std::string>& secrets) {
    if (body.empty() || secrets.empty()) return body;
    std::string xml = maskedXmlEnvelope(body, secrets, static_cast<std::size_t>(-1));
    // A result that opens with "(" when the body does not is taken to be something other than the
    // document, and the raw body is masked instead.
    if (xml.size() && xml.front() == '(' && body.front() != '(') return maskedText(body, secrets);
    // A serialised document may spell a secret in a way the raw text does
    // not; whatever it spells, no secret is left in the raw text either.
    return maskedText(std::move(xml), secrets);
}

// Seconds and milliseconds come from one reading of the clock, so they belong together; five
// milliseconds after the epoch gives "1970-01-01T00:00:00.005Z". gmtime_r() fills the local tm, so
// threads do not share a buffer.
std::string utcNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return text;
}

// --- a small JSON reader, for the recordings this file writes ---

// A member is a struct of its own rather than a std::pair, so that the
// object's vector names a type that may still be incomplete where Json is
// defined (clang refuses a std::pair of a type still incomplete there).
struct Json;
struct JsonMember;
using JsonObject = std::vector<JsonMember>;
struct Json {
    // nullptr_t stands first so that a default Json is null. Numbers are kept as double, whole
    // ones exact up to 2^53.
    std::variant<std::nullptr_t, bool, double, std::string, JsonObject, std::vector<Json>> v;
    const Json* member(std::string_view name) const;
};
struct JsonMember {
    std::string name;
    Json value;
};

// nullptr stands both for a missing member and for a value that is no object, so callers need not
// test the type first. The first of two equal names wins. The pointer goes into this Json and
// lasts no longer than it does.
const Json* Json::member(std::string_view name) const {
    if (auto* o = std::get_if<JsonObject>(&v))
        for (const auto& [k, value] : *o)
            if (k == name) return &value;
    return nullptr;
}

// Recursive descent over one text, with i_ at the next unread byte. The text is only viewed and
// must outlive the reader, but the Json that comes out owns its strings. A syntax problem ends the
// reading by an exception from fail(), so no half-read value is returned.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : s_(text) {}

    Json document() {
        Json j = value(0);
        blanks();
        if (i_ != s_.size()) fail("text after the value");
        return j;
    }

private:
    [[noreturn]] void fail(const std::string& what) {
        throw std::invalid_argument(what + " at column " + std::to_string(i_ + 1));
    }
    void blanks() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
    }
    // Skips blanks even when the character does not match, and consumes the character only on a
    // match.
    bool take(char c) {
        blanks();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    Json value(int depth) {
        // Bounds the recursion, and so the stack, whatever the input. A recording line needs depth
        // 2: the object at 0, its arguments at 1, their texts at 2.
        if (depth > 16) fail("values nested too deep");
        blanks();
        if (i_ >= s_.size()) fail("a value expected");
        const char c = s_[i_];
        if (c == '{') {
            ++i_;
            JsonObject o;
            if (take('}')) return Json{std::move(o)};
            do {
                blanks();
                // string() skips its first byte unread, so the quote has to be checked here. A
                // comma right before "}" fails here too, since another name is expected after it.
                if (i_ >= s_.size() || s_[i_] != '"') fail("a member name expected");
                std::string name = string();
                if (!take(':')) fail("\":\" expected");
                o.push_back(JsonMember{std::move(name), value(depth + 1)});
            } while (take(','));
            if (!take('}')) fail("\"}\" expected");
            return Json{std::move(o)};
        }
        if (c == '[') {
            ++i_;
            std::vector<Json> a;
            if (take(']')) return Json{std::move(a)};
            do a.push_back(value(depth + 1));
            while (take(','));
            if (!take(']')) fail("\"]\" expected");
            return Json{std::move(a)};
        }
        if (c == '"') return Json{string()};
        // Only the start of the word is compared; in "truex" the "x" then fails in the caller,
        // which expects a comma, a closing bracket or the end.
        for (auto [word, j] : {std::pair{"true", Json{true}}, std::pair{"false", Json{false}},
                               std::pair{"null", Json{nullptr}}}) {
            if (s_.substr(i_, std::strlen(word)) == word) {
                i_ += std::strlen(word);
                return j;
            }
        }
        const std::size_t start = i_;
        while (i_ < s_.size() && std::strchr("+-0123456789.eE", s_[i_])) ++i_;
        if (start == i_) fail("a value expected");
        const std::string number(s_.substr(start, i_ - start));
        char* end = nullptr;
        double d = std::strtod(number.c_str(), &end);
        // strtod() stops at what it cannot read, so "1-2" leaves "-2" and fails; "1e999" overflows
        // to infinity and fails as well.
        if (*end || !std::isfinite(d)) fail("not a number");
        return Json{d};
    }
    // Expects i_ on the opening quote and leaves it after the closing one. Plain bytes are copied
    // as they are, without a UTF-8 check.
    std::string string() {
        ++i_;  // the quote
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) fail("an unterminated string");
            const char c = s_[i_++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) fail("a control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size()) fail("an unterminated string");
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
                uint32_t cp = hex4();
                if (utf8::isHighSurrogate(cp)) {
                    if (s_.substr(i_, 2) != "\\u") fail("a lone surrogate");
                    i_ += 2;
                    uint32_t low = hex4();
                    if (!utf8::isLowSurrogate(low)) fail("a lone surrogate");
                    cp = utf8::fromSurrogates(cp, low);
                } else if (utf8::isLowSurrogate(cp)) {
                    fail("a lone surrogate");
                }
                utf8::append(out, cp);
                break;
            }
            default: fail("an unknown escape");
            }
        }
    }
    // Each digit shifts the value by four bits: "00e9" goes 0, 0, 0xE, 0xE9. The length is checked
    // once up front, so the loop can read four characters without looking at the end.
    uint32_t hex4() {
        if (i_ + 4 > s_.size()) fail("a short \\u escape");
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
            else fail("a bad \\u escape");
        }
        return v;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

constexpr const char* kFormatName = "tarvikws-sim recording";
// Replayer accepts this number only, so raising it turns away the recordings made before.
constexpr int kFormatVersion = 1;
// Secrets looked for in every later exchange, at most: each costs a pass over
// every text recorded after it.
constexpr std::size_t kMaxRememberedSecrets = 1000;

// The key a call is found under: the operation and the arguments that are
// compared (the secret ones left out).
std::string callKey(const std::string& operation, const std::vector<std::string>& arguments) {
    // A login of "demo" for the company "X1" gives "Authenticate", NUL, "4:demo", NUL, nothing,
    // NUL, "2:X1". The secret's place stays empty, so a call with another password or token finds
    // the same recording. The lengths keep neighbouring arguments apart even when one holds a NUL
    // itself.
    std::string key = operation;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        key += '\0';
        if (!secretArgument(operation, i)) key += std::to_string(arguments[i].size()) + ":" + arguments[i];
    }
    return key;
}

}  // namespace

// One position per operation: the second argument of Authenticate, the first of the others.
// Recorder's masking, describeCall() and callKey() all go by this, so a change here also changes
// the keys under which calls are found.
bool secretArgument(const std::string& operation, std::size_t index) {
    return operation == "Authenticate" ? index == 1 : index == 0;
}

// Builds a line for people, such as name(part="value"), with the mask in place of the secret
// argument. Long values are shortened, so that a message body does not fill the line; arguments
// without a known part name are numbered from 1.
std::string describeCall(const std::string& operation, const std::vector<std::string>& arguments) {
    const Operation* op = findOperation(operation);
    std::string out = operation + "(";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i) out += ", ";
        out += op && i < op->parts.size() ? op->parts[i] : "argument" + std::to_string(i + 1);
        out += "=";
        if (secretArgument(operation, i)) {
            out += kMasked;
            continue;
        }
        const std::string& a = arguments[i];
        std::string shown;
        // A shortened value ends in the full length, not in what was left out: 100 ASCII bytes
        // show their start and then "... (100 bytes)".
        const std::size_t cut = utf8::cutPoint(a, 60);
        for (char c : a.substr(0, cut)) {
            if (c == '"' || c == '\\') shown += '\\';
            if (c == '\n') shown += "\\n";
            else if (c == '\r') shown += "\\r";
            else if (static_cast<unsigned char>(c) < 0x20) shown += '?';
            else shown += c;
        }
        out += "\"" + shown + "\"";
        if (cut < a.size()) out += "... (" + std::to_string(a.size()) + " bytes)";
    }
    return out + ")";
}

// --- Upstream ---

Upstream::Upstream(const std::string& url, int timeoutMs, std::size_t maxReplyBytes)
    : timeoutMs_(timeoutMs), maxReplyBytes_(maxReplyBytes) {
    // Splits and checks the URL without connecting. An authority of "demo:p%40s@host:8443" gives
    // the user "demo", the password "p@s" and the host "host:8443"; scheme and host name are
    // compared in lower case.
    std::string_view u(url);
    std::size_t schemeEnd = u.find("://");
    std::string scheme(schemeEnd == std::string_view::npos ? std::string_view() : u.substr(0, schemeEnd));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    // A text without "://" has an empty scheme and ends here, so the position three characters
    // further on is valid below.
    if (scheme != "http" && scheme != "https")
        throw std::invalid_argument("the upstream URL must start with http:// or https://");
    for (char c : u)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F)
            throw std::invalid_argument("the upstream URL holds a blank or control character");
    std::size_t authority = schemeEnd + 3;
    std::size_t authorityEnd = u.find_first_of("/?#", authority);
    if (authorityEnd == std::string_view::npos) authorityEnd = u.size();
    std::string_view host = u.substr(authority, authorityEnd - authority);
    std::string_view rest = u.substr(authorityEnd);
    // The last "@" ends the credentials and the first ":" in them ends the user, so a password may
    // hold either character.
    if (std::size_t at = host.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = host.substr(0, at);
        host = host.substr(at + 1);
        std::size_t colon = userinfo.find(':');
        user_ = percentDecoded(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) password_ = percentDecoded(userinfo.substr(colon + 1));
        if (user_.empty()) throw std::invalid_argument("the upstream URL names no user before \"@\"");
        // The password can turn up in three spellings: decoded, inside the Basic credentials, and
        // percent-encoded as in the URL. Each is listed for masking, the last only where it
        // differs from the first.
        if (!password_.empty()) secrets_.push_back(password_);
        secrets_.push_back(base64(user_ + ":" + password_));
        std::string raw(userinfo.substr(colon == std::string_view::npos ? userinfo.size() : colon + 1));
        if (!raw.empty() && raw != password_) secrets_.push_back(raw);
    }
    if (host.empty()) throw std::invalid_argument("the upstream URL names no host");
    if (rest.find('#') != std::string_view::npos) rest = rest.substr(0, rest.find('#'));
    // Put together without the user and password, which forward() sets as options of their own, so
    // messages can show the URL without them.
    curlUrl_ = scheme + "://" + std::string(host) + std::string(rest);
    // A proxy from the environment is used as libcurl uses it, but never
    // for a platform on this machine (a test's).
    std::string name(host.substr(0, host.front() == '[' ? host.find(']') + 1 : host.find(':')));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // The port is already cut off, for an IPv6 address after the bracket because its own colons
    // come first: "[::1]:8080" leaves "[::1]".
    loopback_ = name == "localhost" || name.rfind("127.", 0) == 0 || name == "[::1]";
    shownUrl_ = curlUrl_;
    // libcurl takes a time-out of 0 as no limit at all, so 0 is refused along with negative
    // values.
    if (timeoutMs_ <= 0) throw std::invalid_argument("the upstream time-out must be positive");
}

Upstream::~Upstream() = default;

// Sends one POST and waits for the reply. Each call has its own handle and buffers, so threads can
// share an Upstream. An HTTP error status is a reply like any other and is returned; exceptions
// are left for a missing library, a failed set-up, no reply and a reply over the limit.
UpstreamReply Upstream::forward(const UpstreamRequest& request) const {
    const Curl& lib = curl();
    struct Easy {
        const Curl& lib;
        CURL* h;
        curl_slist* headers = nullptr;
        // Runs on every way out, the exceptions included. The header list has to live until the
        // transfer is over, because libcurl uses it in place.
        ~Easy() {
            if (headers) lib.slist_free_all(headers);
            if (h) lib.easy_cleanup(h);
        }
    } easy{lib, lib.easy_init()};
    if (!easy.h) throw std::runtime_error("the upstream request cannot be set up");
    CURL* c = easy.h;

    struct Sink {
        std::string body;
        std::size_t limit;
        bool over = false;
        std::string challenge;
    } sink{{}, maxReplyBytes_, false, {}};
    // The + turns the lambda into a plain function pointer, which the variadic curl_easy_setopt()
    // needs; the Sink therefore arrives through the user pointer. libcurl calls this once per
    // header line, the status line included.
    auto header = +[](char* data, size_t size, size_t count, void* user) -> size_t {
        auto* s = static_cast<Sink*>(user);
        const size_t n = size * count;
        std::string_view line(data, n);
        if (line.rfind("HTTP/", 0) == 0) s->challenge.clear();  // a new response (after a 100)
        constexpr std::string_view name = "www-authenticate:";
        if (line.size() > name.size() && s->challenge.size() < 4096 &&
            std::equal(name.begin(), name.end(), line.begin(),
                       [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
            std::string_view v = line.substr(name.size());
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
            if (s->challenge.empty()) s->challenge = v;
        }
        return n;
    };
    auto write = +[](char* data, size_t size, size_t count, void* user) -> size_t {
        auto* s = static_cast<Sink*>(user);
        const size_t n = size * count;
        // Taking fewer bytes than offered makes libcurl stop the transfer with a write error; over
        // tells that case from other failures below.
        if (s->body.size() + n > s->limit) {
            s->over = true;
            return 0;
        }
        s->body.append(data, n);
        return n;
    };

    auto add = [&](const std::string& header) {
        // On failure the old list stays valid and is still freed by Easy, so it is replaced only
        // after the check.
        curl_slist* next = lib.slist_append(easy.headers, header.c_str());
        if (!next) throw std::runtime_error("the upstream request cannot be set up");
        easy.headers = next;
    };
    // Without line breaks a value cannot start a header line of its own.
    auto headerValue = [](const std::string& v) {
        std::string out;
        for (char ch : v)
            if (ch != '\r' && ch != '\n') out += ch;
        return out;
    };
    add("Content-Type: " + (request.contentType.empty() ? std::string("text/xml; charset=utf-8")
                                                         : headerValue(request.contentType)));
    add("SOAPAction: " + headerValue(request.soapAction));
    // Credentials in the upstream URL take the place of the caller's, which would otherwise go out
    // beside them.
    if (user_.empty() && !request.authorization.empty())
        add("Authorization: " + headerValue(request.authorization));
    // A header without a value is taken out. libcurl may otherwise announce a larger body with
    // Expect: 100-continue and hold it back for the answer.
    add("Expect:");

    char error[CURL_ERROR_SIZE] = {};
    lib.easy_setopt(c, CURLOPT_URL, curlUrl_.c_str());
    lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect goes back to the caller as the reply; the body and the credentials are not sent
    // on to another place.
    lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Needed with several threads, since libcurl may otherwise use signals for time-outs in name
    // lookups.
    lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy this body, so request has to last until easy_perform() returns. The
    // size is given apart because a body may hold NUL bytes.
    lib.easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    lib.easy_setopt(c, CURLOPT_HTTPHEADER, easy.headers);
    lib.easy_setopt(c, CURLOPT_USERAGENT, request.userAgent.empty() ? "tarvikws-sim" : headerValue(request.userAgent).c_str());
    lib.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs_));
    // Connecting gets at most 30 s of the whole: a time-out of 60000 ms gives 30000, one of 5000
    // stays 5000.
    lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(timeoutMs_, 30000)));
    // Stops early when the announced length is too large; the write callback covers a reply that
    // announces none.
    lib.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxReplyBytes_));
    lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
    lib.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, header);
    lib.easy_setopt(c, CURLOPT_HEADERDATA, &sink);
    lib.easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    if (loopback_) lib.easy_setopt(c, CURLOPT_PROXY, "");
    if (!user_.empty()) {
        lib.easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        lib.easy_setopt(c, CURLOPT_USERNAME, user_.c_str());
        lib.easy_setopt(c, CURLOPT_PASSWORD, password_.c_str());
    }
    const CURLcode rc = lib.easy_perform(c);
    // Looked at before the other codes, because the write callback's stop would otherwise be
    // reported as a plain write error.
    if (sink.over || rc == CURLE_FILESIZE_EXCEEDED)
        throw std::runtime_error("the platform's reply is larger than " + std::to_string(maxReplyBytes_) + " bytes");
    if (rc != CURLE_OK) {
        std::string why = error[0] ? error : lib.easy_strerror(rc);
        if (rc == CURLE_OPERATION_TIMEDOUT)
            why = "no reply within " + std::to_string(timeoutMs_ / 1000.0).substr(0, 6) + " s (" + why + ")";
        throw std::runtime_error(maskedText("the platform at " + shownUrl_ + " gave no reply: " + why, secrets_));
    }
    UpstreamReply reply;
    long status = 0;
    lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    reply.status = static_cast<int>(status);
    char* type = nullptr;
    // The text belongs to the handle and is copied before Easy frees it; it is null when the reply
    // names no type.
    if (lib.easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) reply.contentType = type;
    reply.body = std::move(sink.body);
    reply.wwwAuthenticate = std::move(sink.challenge);
    return reply;
}

// --- Recorder ---

Recorder::Recorder(const std::string& path, const std::string& upstreamUrl, std::vector<std::string> secrets)
    : path_(path) {
    // O_EXCL makes the test for an existing file and its creation one step, mode 0600 gives access
    // to the owner alone, and O_APPEND puts each write at the end.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_APPEND, 0600);
    if (fd_ < 0) {
        const int e = errno;
        if (e == EEXIST)
            throw std::runtime_error("the recording " + path + " already exists (a recording is never overwritten)");
        throw std::runtime_error("the recording " + path + " cannot be created: " + std::strerror(e));
    }
    // known_ answers whether a secret was seen before and secrets_ holds the texts to mask; a
    // secret goes into both or neither.
    for (auto& s : secrets)
        if (!s.empty() && known_.insert(s).second) secrets_.push_back(std::move(s));
    std::string line = "{\"recording\": " + jsonText(kFormatName) + ", \"version\": " +
                       std::to_string(kFormatVersion) + ", \"upstream\": " +
                       jsonText(maskedText(upstreamUrl, secrets_)) + ", \"started\": " + jsonText(utcNow()) +
                       "}\n";
    // The destructor does not run for a constructor that throws, so the file is closed here.
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        ::close(fd_);
        throw std::runtime_error("the recording " + path + " cannot be written");
    }
}

Recorder::~Recorder() {
    if (fd_ >= 0) ::close(fd_);
}

RecordedExchange Recorder::record(const std::string& operation, const std::vector<std::string>& arguments,
                                  const UpstreamReply& reply, double ms, const std::string& error,
                                  const std::string& authorization, const std::vector<std::string>& written) {
    // Held to the end, so that entry numbers and lines in the file have the same order and two
    // lines never mix. The secrets are gathered before the first text is masked, because a token
    // that only the reply reveals may stand in other texts of this exchange.
    std::lock_guard lock(mutex_);
    // This exchange's own secrets are always masked in it; past the bound,
    // a new one is no longer looked for in later exchanges.
    std::vector<std::string> current;
    auto remember = [&](const std::string& s) {
        if (s.empty()) return;
        current.push_back(s);
        if (known_.size() >= kMaxRememberedSecrets || !known_.insert(s).second) return;
        secrets_.push_back(s);
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (!secretArgument(operation, i)) continue;
        remember(arguments[i]);
        if (i < written.size()) remember(written[i]);
    }
    // The caller's basic credentials: the Base64 text and the password in it.
    if (authorization.size() > 6 && authorization.compare(0, 6, "Basic ") == 0) {
        std::string blob = authorization.substr(6);
        while (!blob.empty() && blob.front() == ' ') blob.erase(0, 1);
        while (!blob.empty() && blob.back() == ' ') blob.pop_back();
        remember(blob);
        if (auto cred = unbase64(blob)) {
            auto colon = cred->find(':');
            // "demo:pw" gives "pw": the first colon ends the user, and the password may hold more
            // of them.
            if (colon != std::string::npos) remember(cred->substr(colon + 1));
        }
    } else if (!authorization.empty()) {
        // For another scheme the part after its name is the secret, as "xyz" in "Bearer xyz";
        // without a blank the whole value is taken.
        auto blank = authorization.find(' ');
        remember(blank == std::string::npos ? authorization : authorization.substr(blank + 1));
    }
    std::optional<std::string> result;
    if (error.empty()) result = replyResult(reply.body);
    // A login that worked returns "00|" and then the token. It is remembered before the masking,
    // so it is hidden in this very reply as well as in later calls.
    if (operation == "Authenticate" && result && result->rfind("00|", 0) == 0) remember(result->substr(3));
    auto longestFirst = [](const std::string& a, const std::string& b) { return a.size() > b.size(); };
    std::stable_sort(secrets_.begin(), secrets_.end(), longestFirst);
    std::vector<std::string> masks = secrets_;
    // Only secrets that found no room in secrets_ are added, for this exchange alone. They come in
    // at the end, so the list has to be sorted again.
    for (auto& s : current)
        if (std::find(secrets_.begin(), secrets_.end(), s) == secrets_.end()) masks.push_back(std::move(s));
    std::stable_sort(masks.begin(), masks.end(), longestFirst);

    RecordedExchange e;
    e.entry = ++entries_;
    e.time = utcNow();
    e.ms = ms;
    e.operation = operation;
    for (std::size_t i = 0; i < arguments.size(); ++i)
        e.arguments.push_back(secretArgument(operation, i) ? std::string(kMasked) : maskedText(arguments[i], masks));
    e.status = reply.status;
    e.contentType = reply.contentType;
    e.wwwAuthenticate = maskedText(reply.wwwAuthenticate, masks);
    e.body = maskedBody(reply.body, masks);
    if (result) e.result = maskedText(*result, masks);
    e.error = maskedText(error, masks);

    const Operation* op = findOperation(operation);
    char msText[32];
    std::snprintf(msText, sizeof msText, "%.3f", ms);
    std::string line = "{\"entry\": " + std::to_string(e.entry) + ", \"time\": " + jsonText(e.time) +
                       ", \"ms\": " + msText + ", \"operation\": " + jsonText(operation) + ", \"arguments\": {";
    for (std::size_t i = 0; i < e.arguments.size(); ++i) {
        line += i ? ", " : "";
        line += jsonText(op && i < op->parts.size() ? op->parts[i] : "argument" + std::to_string(i + 1));
        line += ": " + jsonText(e.arguments[i]);
    }
    line += "}, \"http\": " + std::to_string(e.status) + ", \"contentType\": " + jsonText(e.contentType);
    if (!e.wwwAuthenticate.empty()) line += ", \"wwwAuthenticate\": " + jsonText(e.wwwAuthenticate);
    // null says that no result was read, which differs from an empty result text; Replayer leaves
    // its result unset for it.
    line += ", \"result\": " + (e.result ? jsonText(*e.result) : std::string("null"));
    if (!e.error.empty()) line += ", \"error\": " + jsonText(e.error);
    // A body that is not UTF-8 (a platform answering in ISO-8859-1) is kept
    // byte for byte, as Base64.
    if (utf8::isValid(e.body)) line += ", \"reply\": " + jsonText(e.body);
    else line += ", \"replyBase64\": " + jsonText(base64(e.body));
    line += "}\n";
    // write() may take only part of the line, or be interrupted before taking any; the loop goes
    // on from done until the line is complete.
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the recording " + path_ + " cannot be written: " + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    return e;
}

// --- Replayer ---

Replayer::Replayer(const std::string& path) : path_(path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("the recording " + path + " cannot be read: " + std::strerror(errno));
    std::string line;
    int lineNumber = 0;
    bool header = false;
    auto problem = [&](const std::string& what) {
        return std::runtime_error(path + " line " + std::to_string(lineNumber) + ": " + what);
    };
    while (std::getline(in, line)) {
        // Counted before blank lines are skipped, so the number in a message matches the one an
        // editor shows.
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        Json j;
        try {
            j = JsonReader(line).document();
        } catch (const std::invalid_argument& e) {
            throw problem(std::string("not JSON: ") + e.what());
        }
        // A missing member and a null are treated alike: an error when required, else an empty
        // text. A value of another type is an error in both cases.
        auto text = [&](const char* name, bool required) -> std::string {
            const Json* m = j.member(name);
            if (!m || std::holds_alternative<std::nullptr_t>(m->v)) {
                if (required) throw problem(std::string("no ") + name);
                return {};
            }
            if (auto* s = std::get_if<std::string>(&m->v)) return *s;
            throw problem(std::string(name) + " is not a text");
        };
        auto number = [&](const char* name) -> double {
            const Json* m = j.member(name);
            if (!m) throw problem(std::string("no ") + name);
            if (auto* d = std::get_if<double>(&m->v)) return *d;
            throw problem(std::string(name) + " is not a number");
        };
        if (!header) {
            // Asked for as not required, so that JSON of another kind gets the message about the
            // recording and not one about a missing member.
            if (text("recording", false) != kFormatName) throw problem("not a recording of tarvikws-sim");
            if (number("version") != kFormatVersion)
                throw problem("a recording of another version (this simulator reads version " +
                              std::to_string(kFormatVersion) + ")");
            header = true;
            continue;
        }
        RecordedExchange e;
        // Numbered by place in the file, not by the line's own "entry", so the numbers have no
        // gaps after lines were taken out by hand.
        e.entry = static_cast<int64_t>(exchanges_.size()) + 1;
        e.operation = text("operation", true);
        const Operation* op = findOperation(e.operation);
        if (!op) throw problem("unknown operation " + e.operation);
        const Json* args = j.member("arguments");
        if (!args || !std::holds_alternative<JsonObject>(args->v)) throw problem("no arguments");
        // Arguments are found by name and put in the order of the operation's parts, whatever
        // their order in the line; callKey() depends on that order.
        for (const auto& part : op->parts) {
            const Json* a = args->member(part);
            const std::string* s = a ? std::get_if<std::string>(&a->v) : nullptr;
            if (!s) throw problem(e.operation + " has no text argument " + part);
            e.arguments.push_back(*s);
        }
        // Each part was found above, so a different count means an extra or repeated name.
        if (std::get<JsonObject>(args->v).size() != op->parts.size())
            throw problem(e.operation + " takes " + std::to_string(op->parts.size()) + " arguments");
        const double status = number("http");
        // Checked as a double before the cast: 99, 600 and 200.5 are refused.
        if (status < 100 || status > 599 || status != std::floor(status)) throw problem("http is no HTTP status");
        e.status = static_cast<int>(status);
        e.contentType = text("contentType", false);
        e.wwwAuthenticate = text("wwwAuthenticate", false);
        e.time = text("time", false);
        if (const Json* r = j.member("result"); r && std::holds_alternative<std::string>(r->v))
            e.result = std::get<std::string>(r->v);
        e.error = text("error", false);
        if (j.member("replyBase64")) {
            auto bytes = unbase64(text("replyBase64", true));
            if (!bytes) throw problem("replyBase64 is not Base64");
            e.body = std::move(*bytes);
        } else {
            e.body = text("reply", true);
        }
        if (const Json* m = j.member("ms"))
            if (auto* d = std::get_if<double>(&m->v)) e.ms = *d;
        // size() is the index this exchange gets from the push_back() after it, which also moves e
        // away, so the two steps have to stay in this order. Indexes stay right while the vector
        // grows, as pointers would not.
        queues_[callKey(e.operation, e.arguments)].exchanges.push_back(exchanges_.size());
        exchanges_.push_back(std::move(e));
    }
    if (!header) throw std::runtime_error(path + ": empty, not a recording of tarvikws-sim");
}

// Calls with the same key are answered in recorded order, and then the last answer repeats: three
// exchanges give the first, second, third, third and so on. nullptr means the call was not
// recorded. The pointer goes into exchanges_, which the constructor fills and this method leaves
// alone, so it can be used after the lock is released.
const RecordedExchange* Replayer::answer(const std::string& operation, const std::vector<std::string>& arguments) {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(callKey(operation, arguments));
    if (it == queues_.end()) return nullptr;
    Queue& q = it->second;
    // A queue gets its first index in the same step that creates it, so size() - 1 does not wrap
    // below zero.
    const std::size_t index = q.exchanges[std::min(q.next, q.exchanges.size() - 1)];
    if (q.next < q.exchanges.size()) ++q.next;
    return &exchanges_[index];
}

}  // namespace tarvik::sim
