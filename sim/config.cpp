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

    Config run() {
        Config c;
        c.companies.clear();
        for (lineNo_ = 0; lineNo_ < lines_.size(); ++lineNo_) {
            std::string line = trim(lines_[lineNo_]);
            if (line.empty() || line[0] == '#') continue;
            if (line.front() == '[') {
                if (line.back() != ']') fail("a section header ends with \"]\"");
                startSection(c, trim(line.substr(1, line.size() - 2)));
                continue;
            }
            std::string key, value;
            if (auto h = line.find("<<"); h != std::string::npos &&
                                          (line.find('=') == std::string::npos || line.find('=') > h)) {
                key = trim(line.substr(0, h));
                value = hereDocument(trim(line.substr(h + 2)));
            } else {
                auto eq = line.find('=');
                if (eq == std::string::npos) fail("expected key = value");
                key = trim(line.substr(0, eq));
                value = trim(line.substr(eq + 1));
            }
            if (!validText(value)) fail("control characters are not allowed in values");
            setValue(c, key, value);
        }
        finishSection(c);
        validate(c);
        return c;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error(origin_ + ":" + std::to_string(lineNo_ + 1) + ": " + what);
    }

    std::string hereDocument(const std::string& tag) {
        if (tag.empty()) fail("\"<<\" needs an end marker");
        std::string text;
        bool first = true;
        for (++lineNo_; lineNo_ < lines_.size(); ++lineNo_) {
            if (trim(lines_[lineNo_]) == tag) return text;
            if (!first) text += '\n';
            text += lines_[lineNo_];
            first = false;
        }
        fail("end marker " + tag + " not found");
    }

    void startSection(Config& c, const std::string& header) {
        finishSection(c);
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
            c.companies.push_back({name_, ""});
        } else if (kind_ == "user") {
            if (!validText(name_)) fail("invalid user name");
            c.users.push_back({name_, "", {}});
        } else if (kind_ == "import-manifest" || kind_ == "port-call" || kind_ == "generic") {
            auto& table = kind_ == "generic"        ? c.genericTexts
                          : kind_ == "port-call"    ? c.portCalls
                                                    : c.importManifests;
            if (table.count(name_)) fail("[" + kind_ + " " + name_ + "] appears twice");
            table[name_];
        }
        text_.reset();
    }

    void finishSection(Config& c) {
        if (kind_.empty()) return;
        if (kind_ == "user" && c.users.back().passwordSha256.empty())
            failAt(sectionLine_, "user " + name_ + " has no password");
        if (kind_ == "import-manifest" || kind_ == "port-call" || kind_ == "generic" ||
            kind_ == "delivery-order") {
            if (!text_) failAt(sectionLine_, "[" + kind_ + "] needs a text");
        }
        kind_.clear();
    }

    [[noreturn]] void failAt(std::size_t line, const std::string& what) {
        lineNo_ = line;
        fail(what);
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

    void setValue(Config& c, const std::string& key, const std::string& v) {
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
            else if (key == "control") { if (!parseBool(v, c.controlEndpoint)) fail("expected on or off"); }
            else if (key == "keep-alive") { if (!parseBool(v, c.keepAlive)) fail("expected on or off"); }
            else if (key == "basic-auth-user") c.basicAuthUser = v;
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
            else if (key == "companies") u.esnifs = splitList(v);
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

    void validate(const Config& c) {
        std::set<std::string> esnifs, users;
        for (const auto& co : c.companies)
            if (!esnifs.insert(co.esnif).second) fail("company " + co.esnif + " appears twice");
        for (const auto& u : c.users) {
            if (!users.insert(u.name).second) fail("user " + u.name + " appears twice");
            if (u.esnifs.empty()) fail("user " + u.name + " may act for no company");
            for (const auto& e : u.esnifs)
                if (!esnifs.count(e)) fail("user " + u.name + " names unknown company " + e);
        }
        if (!c.basicAuthUser.empty() && c.basicAuthPasswordSha256.empty())
            fail("basic-auth-user needs basic-auth-password");
    }

    std::string origin_;
    std::vector<std::string> lines_;
    std::size_t lineNo_ = 0;
    std::string kind_, name_;
    std::size_t sectionLine_ = 0;
    std::optional<bool> text_;
};

}  // namespace

Config parseConfig(const std::string& text, const std::string& origin) {
    return Parser(text, origin).run();
}

Config loadConfig(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot be read");
    std::ostringstream s;
    s << in.rdbuf();
    if (s.str().size() > (16u << 20)) throw std::runtime_error(path + ": larger than 16 MiB");
    return parseConfig(s.str(), path);
}

Config sampleConfig() {
    // The simulator's own sample logins: documented in sim/README.md, valid
    // nowhere but here.
    return parseConfig(R"(# Built-in sample
token-lifetime = 3600
first-message = 1001

[company A12345674]
name = Consignataria Ñandú S.L.

[company B87654321]
name = Transitarios del Puerto S.A.

[company C11223344]
name = Terminal Marítima Norte

[user ana]
password = ana-sim-1
companies = A12345674

[user bruno]
password = bruno-sim-2
companies = B87654321

[user carmen]
password = carmen-sim-3
companies = A12345674, C11223344

[delivery-order]
tipo-doc = E
nif = A12345674
number = 2026000123
reference = MSKU1234565
text <<END
ENTREGUESE 2026000123
Consignatario: Consignataria Ñandú S.L.
Contenedor: MSKU1234565 40HC
Buque: MARÍA DEL MAR / Escala ESVLC26001
END

[delivery-order]
tipo-doc = A
nif = B87654321
number = 2026000456
reference = TGHU7654321
text <<END
ADMITASE 2026000456
Transitario: Transitarios del Puerto S.A.
Contenedor: TGHU7654321 20DV
END

[import-manifest ESVLC26001]
text <<END
MANIFIESTO DE IMPORTACIÓN ESVLC26001
Buque: MARÍA DEL MAR
Partida 1: 12 contenedores, piñas y café
Partida 2: 3 contenedores, maquinaria
END

[port-call ESVLC26001]
text <<END
ESCALA ESVLC26001
Buque: MARÍA DEL MAR (IMO 9321483)
Llegada: 20260112080000
Salida: 20260113180000
Muelle: Príncipe Felipe
END

[port-call ESVLC26002]
text <<END
ESCALA ESVLC26002
Buque: NIÑA DEL SUR (IMO 9456721)
Llegada: 20260115060000
END

[generic TARIFAS]
text <<END
CONCEPTO;IMPORTE
Tasa T-3;12,50 €
Señalización;3,10 €
END
)",
                       "sample");
}

}  // namespace tarvik::sim
