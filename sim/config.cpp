// The simulator's config: the file format (see sim/README.md), the built-in
// sample and the password digests.
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "sim/simulator.hpp"

namespace tarvik::sim {

std::string sha256Hex(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

User User::withPassword(std::string name, const std::string& password,
                        std::vector<std::string> esnifs) {
    return User{std::move(name), sha256Hex(password), std::move(esnifs)};
}

FaultMode parseFaultMode(const std::string& text) {
    if (text == "drop") return FaultMode::Drop;
    if (text == "stall") return FaultMode::Stall;
    if (text == "http500") return FaultMode::Http500;
    if (text == "status") return FaultMode::Status;
    if (text == "empty") return FaultMode::Empty;
    throw std::invalid_argument("unknown fault mode (drop, stall, http500, status, empty)");
}

namespace {

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
        if (auto t = trim(item); !t.empty()) out.push_back(t);
    return out;
}

// Identifiers end up inside pending-list entries ("N_1.TYPE.FORMAT.SENDER")
// and in reply texts: they hold no separator, blank or control character.
bool validIdentifier(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    return std::none_of(s.begin(), s.end(), [](char c) {
        return c == ',' || c == '.' || c == '|' || static_cast<unsigned char>(c) <= ' ';
    });
}

// Texts travel inside XML 1.0: no control characters but tab and line breaks.
bool validText(const std::string& s) {
    return std::none_of(s.begin(), s.end(), [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return u < 0x20 && c != '\t' && c != '\n' && c != '\r';
    });
}

// A "#" that starts the line or follows a blank starts a comment.
std::string withoutComment(const std::string& line) {
    for (std::size_t i = 0; i < line.size(); ++i)
        if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) return line.substr(0, i);
    return line;
}

// What a file left out, so that the sample's sections take their place.
struct Parsed {
    Config config;
    bool companies = false, users = false, documents = false;
    // The line (counted from 0) of each company, each user's company list
    // and the basic-auth user, for errors found once the file is read.
    std::vector<std::size_t> companyLines, userLines;
    std::size_t basicAuthLine = 0;
};

class Parser {
public:
    Parser(const std::string& text, std::string origin) : origin_(std::move(origin)) {
        std::stringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines_.push_back(line);
        }
    }

    Parsed run() {
        for (lineNo_ = 0; lineNo_ < lines_.size(); ++lineNo_) {
            std::string line = trim(withoutComment(lines_[lineNo_]));
            if (line.empty()) continue;
            if (line.front() == '[') {
                if (line.back() != ']') fail("a section header ends with \"]\"");
                startSection(trim(line.substr(1, line.size() - 2)));
                continue;
            }
            std::string key, value;
            if (auto h = line.find("<<"); h != std::string::npos &&
                                          (line.find('=') == std::string::npos || line.find('=') > h)) {
                key = trim(line.substr(0, h));
                std::size_t start = lineNo_;
                value = hereDocument(trim(line.substr(h + 2)));
                std::swap(start, lineNo_);  // the value's errors belong to its first line
                if (!validText(value)) fail("control characters are not allowed in values");
                setValue(key, value);
                lineNo_ = start;
                continue;
            }
            auto eq = line.find('=');
            if (eq == std::string::npos) fail("expected key = value");
            key = trim(line.substr(0, eq));
            value = trim(line.substr(eq + 1));
            if (!validText(value)) fail("control characters are not allowed in values");
            setValue(key, value);
        }
        finishSection();
        return std::move(p_);
    }

private:
    [[noreturn]] void fail(const std::string& what) const { failAt(lineNo_, what); }

    [[noreturn]] void failAt(std::size_t line, const std::string& what) const {
        throw ConfigError(origin_ + ":" + std::to_string(line + 1) + ": " + what);
    }

    std::string hereDocument(const std::string& tag) {
        if (tag.empty()) fail("\"<<\" needs an end marker");
        const std::size_t start = lineNo_;
        std::string text;
        bool first = true;
        for (++lineNo_; lineNo_ < lines_.size(); ++lineNo_) {
            if (trim(lines_[lineNo_]) == tag) return text;
            if (!first) text += '\n';
            text += lines_[lineNo_];
            first = false;
        }
        failAt(start, "end marker " + tag + " not found");
    }

    void startSection(const std::string& header) {
        finishSection();
        Config& c = p_.config;
        auto sp = header.find_first_of(" \t");
        kind_ = header.substr(0, sp);
        name_ = sp == std::string::npos ? "" : trim(header.substr(sp));
        sectionLine_ = lineNo_;
        static const std::set<std::string> named = {"company", "user", "import-manifest",
                                                    "port-call", "generic"};
        if (kind_ == "delivery-order") {
            if (!name_.empty()) fail("[delivery-order] takes no name");
            c.deliveryOrders.emplace_back();
        } else if (named.count(kind_)) {
            if (name_.empty()) fail("[" + kind_ + "] needs a name");
        } else {
            fail("unknown section [" + kind_ + "]");
        }
        if (kind_ == "company") {
            if (!validIdentifier(name_)) fail("a company identifier holds no \",\", \".\", \"|\" or blank");
            for (const auto& co : c.companies)
                if (co.esnif == name_) fail("company " + name_ + " appears twice");
            c.companies.push_back({name_, ""});
            p_.companyLines.push_back(lineNo_);
            p_.companies = true;
        } else if (kind_ == "user") {
            if (!validText(name_)) fail("invalid user name");
            for (const auto& u : c.users)
                if (u.name == name_) fail("user " + name_ + " appears twice");
            c.users.push_back({name_, "", {}});
            p_.userLines.push_back(lineNo_);
            p_.users = true;
        } else {
            p_.documents = true;
            if (kind_ != "delivery-order") {
                auto& table = kind_ == "generic"     ? c.genericTexts
                              : kind_ == "port-call" ? c.portCalls
                                                     : c.importManifests;
                if (table.count(name_)) fail("[" + kind_ + " " + name_ + "] appears twice");
                table[name_];
            }
        }
        text_.reset();
    }

    void finishSection() {
        if (kind_.empty()) return;
        if (kind_ == "user" && p_.config.users.back().passwordSha256.empty())
            failAt(sectionLine_, "user " + name_ + " has no password");
        if (kind_ == "import-manifest" || kind_ == "port-call" || kind_ == "generic" ||
            kind_ == "delivery-order") {
            if (!text_) failAt(sectionLine_, "[" + kind_ + "] needs a text");
        }
        kind_.clear();
    }

    static bool parseBool(const std::string& v, bool& out) {
        if (v == "on" || v == "true" || v == "yes" || v == "1") return out = true, true;
        if (v == "off" || v == "false" || v == "no" || v == "0") return out = false, true;
        return false;
    }

    int64_t parseNumber(const std::string& v, int64_t lo, int64_t hi) const {
        if (v.empty() || v.size() > 18 ||
            !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            fail("expected a whole number");
        int64_t n = std::stoll(v);
        if (n < lo || n > hi) fail("number out of range " + std::to_string(lo) + ".." + std::to_string(hi));
        return n;
    }

    void setValue(const std::string& key, const std::string& v) {
        Config& c = p_.config;
        if (kind_.empty()) {
            if (key == "token-lifetime") c.tokenLifetimeSeconds = static_cast<int>(parseNumber(v, 0, 100000000));
            else if (key == "first-message") c.firstMessageNumber = parseNumber(v, 0, 1000000000000LL);
            else if (key == "max-messages") c.maxMessagesPerCompany = static_cast<std::size_t>(parseNumber(v, 1, 10000000));
            else if (key == "max-request-bytes") c.maxRequestBytes = static_cast<std::size_t>(parseNumber(v, 1024, 1LL << 30));
            else if (key == "read-deadline") c.readDeadlineSeconds = static_cast<int>(parseNumber(v, 1, 3600));
            else if (key == "compress") {
                if (v == "gzip") c.gzip = true;
                else if (v == "off" || v == "none") c.gzip = false;
                else fail("expected gzip or off");
            }
            else if (key == "state") {
                if (v.empty()) fail("state names a file");
                c.statePath = v;
            }
            else if (key == "control") { if (!parseBool(v, c.controlEndpoint)) fail("expected on or off"); }
            else if (key == "keep-alive") { if (!parseBool(v, c.keepAlive)) fail("expected on or off"); }
            else if (key == "basic-auth-user") c.basicAuthUser = v, p_.basicAuthLine = lineNo_;
            else if (key == "basic-auth-password") c.basicAuthPasswordSha256 = sha256Hex(v);
            else if (key == "basic-auth-password-sha256") c.basicAuthPasswordSha256 = digest(v);
            else fail("unknown setting " + key);
            return;
        }
        if (kind_ == "company") {
            if (key == "name") c.companies.back().name = v;
            else fail("unknown company key " + key);
        } else if (kind_ == "user") {
            User& u = c.users.back();
            if (key == "password") u.passwordSha256 = sha256Hex(v);
            else if (key == "password-sha256") u.passwordSha256 = digest(v);
            else if (key == "companies") u.esnifs = splitList(v), p_.userLines.back() = lineNo_;
            else fail("unknown user key " + key);
        } else if (kind_ == "delivery-order") {
            DeliveryOrder& d = c.deliveryOrders.back();
            if (key == "tipo-doc") d.tipoDoc = v;
            else if (key == "nif") d.nif = v;
            else if (key == "number") d.number = v;
            else if (key == "reference") d.reference = v;
            else if (key == "text") d.text = v, text_ = true;
            else fail("unknown delivery-order key " + key);
        } else {
            if (key != "text") fail("unknown key " + key + " (only text)");
            auto& table = kind_ == "generic"     ? c.genericTexts
                          : kind_ == "port-call" ? c.portCalls
                                                 : c.importManifests;
            table[name_] = v;
            text_ = true;
        }
    }

    std::string digest(const std::string& v) const {
        std::string d = v;
        std::transform(d.begin(), d.end(), d.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (d.size() != 64 || d.find_first_not_of("0123456789abcdef") != std::string::npos)
            fail("expected 64 hexadecimal digits");
        return d;
    }

    std::string origin_;
    std::vector<std::string> lines_;
    std::size_t lineNo_ = 0;
    std::string kind_, name_;
    std::size_t sectionLine_ = 0;
    std::optional<bool> text_;
    Parsed p_;
};

const char* const kSampleText =
#include "sim/sample_conf.inc"
    ;

// Checks what needs the whole file: the companies a user names, the basic
// authentication's password. Entries taken from the sample have no line.
void validate(const Parsed& p, const std::string& origin) {
    const Config& c = p.config;
    auto failAt = [&](bool fromFile, std::size_t line, const std::string& what) {
        if (fromFile) throw ConfigError(origin + ":" + std::to_string(line + 1) + ": " + what);
        throw ConfigError(origin + ": " + what);
    };
    std::set<std::string> esnifs;
    for (const auto& co : c.companies) esnifs.insert(co.esnif);
    for (std::size_t i = 0; i < c.users.size(); ++i) {
        const User& u = c.users[i];
        const std::size_t line = p.users ? p.userLines[i] : 0;
        const std::string who = "user " + u.name;
        if (u.esnifs.empty()) failAt(p.users, line, who + " may act for no company");
        for (const auto& e : u.esnifs)
            if (!esnifs.count(e)) failAt(p.users, line, who + " names unknown company " + e);
    }
    if (!c.basicAuthUser.empty() && c.basicAuthPasswordSha256.empty())
        failAt(true, p.basicAuthLine, "basic-auth-user needs basic-auth-password");
}

}  // namespace

const char* sampleConfigText() { return kSampleText; }

Config parseConfig(const std::string& text, const std::string& origin) {
    Parsed p = Parser(text, origin).run();
    // Sections a file leaves out are the sample's.
    if (!p.companies || !p.users || !p.documents) {
        Config sample = sampleConfig();
        if (!p.companies) p.config.companies = sample.companies;
        if (!p.users) {
            // The sample's users, for those of their companies the config has.
            std::set<std::string> esnifs;
            for (const auto& co : p.config.companies) esnifs.insert(co.esnif);
            for (User u : sample.users) {
                std::erase_if(u.esnifs, [&](const std::string& e) { return !esnifs.count(e); });
                if (!u.esnifs.empty()) p.config.users.push_back(std::move(u));
            }
        }
        if (!p.documents) {
            p.config.deliveryOrders = sample.deliveryOrders;
            p.config.importManifests = sample.importManifests;
            p.config.portCalls = sample.portCalls;
            p.config.genericTexts = sample.genericTexts;
        }
    }
    validate(p, origin);
    return std::move(p.config);
}

Config loadConfig(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError(path + ": cannot be read");
    std::ostringstream s;
    s << in.rdbuf();
    if (s.str().size() > (16u << 20)) throw ConfigError(path + ": larger than 16 MiB");
    Config c = parseConfig(s.str(), path);
    // A relative state file lies beside the config that names it.
    if (!c.statePath.empty() && c.statePath.front() != '/') {
        auto slash = path.rfind('/');
        if (slash != std::string::npos) c.statePath = path.substr(0, slash + 1) + c.statePath;
    }
    return c;
}

Config sampleConfig() {
    // The sample holds every kind of section, so nothing is taken from
    // elsewhere; parsed once.
    static const Config sample = [] {
        Parsed p = Parser(kSampleText, "sample").run();
        validate(p, "sample");
        return p.config;
    }();
    return sample;
}

}  // namespace tarvik::sim
