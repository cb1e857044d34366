// The simulator's config: the file format (see sim/README.md), the built-in
// sample and the password digests.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "sim/simulator.hpp"

namespace tarvik::sim {

namespace {

// SHA-256 (FIPS 180-4), for the password digests: the simulator's one use of
// a hash, not worth a cryptographic library's start-up in every tarvikws
// command that links the simulator.
class Sha256 {
public:
    // Takes input in pieces of any size. A block is compressed as soon as its 64th byte arrives,
    // so filled_ is back in 0..63 whenever this returns, and finish() relies on that room.
    void add(const unsigned char* p, size_t n) {
        length_ += n;
        while (n > 0) {
            const size_t take = std::min(n, sizeof block_ - filled_);
            std::memcpy(block_ + filled_, p, take);
            filled_ += take;
            p += take;
            n -= take;
            if (filled_ == sizeof block_) {
                compress();
                filled_ = 0;
            }
        }
    }
    // Pads by way of add() itself, so the last compress() happens there. With 3 bytes of input,
    // the 0x80 makes 4, 52 zeros make 56 and the length fills the block. With 60 bytes, the zeros
    // run over into a second block. The state is not reset, so an object gives one digest.
    std::array<unsigned char, 32> finish() {
        // Taken before the padding, because add() counts the padding bytes into length_ as well.
        const uint64_t bits = length_ * 8;
        const unsigned char one = 0x80, zero = 0;
        add(&one, 1);
        while (filled_ != 56) add(&zero, 1);
        unsigned char tail[8];
        // The length goes in with its highest byte first. From position 56 these eight bytes end
        // exactly at 64, which triggers the final compress().
        for (int i = 0; i < 8; ++i) tail[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        add(tail, 8);
        std::array<unsigned char, 32> out{};
        // Each state word gives four bytes, highest first: byte 5 is word 1 shifted right by 16.
        for (int i = 0; i < 32; ++i) out[i] = static_cast<unsigned char>(h_[i / 4] >> (24 - 8 * (i % 4)));
        return out;
    }

private:
    // Needs n in 1..31, since a shift by 32 is undefined for a 32-bit value. The calls below use 2
    // to 25.
    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
    // Folds the full block_ into h_. It leaves filled_ alone; add() sets that back to 0
    // afterwards.
    void compress() {
        static constexpr uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        uint32_t w[64];
        // The words are put together byte by byte, highest first, so the result does not depend on
        // the machine's byte order.
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t{block_[4 * i]} << 24 | uint32_t{block_[4 * i + 1]} << 16 | uint32_t{block_[4 * i + 2]} << 8 |
                   uint32_t{block_[4 * i + 3]};
        // Each further word mixes four earlier ones: w[16] comes from w[0], w[1], w[9] and w[14].
        // The order must therefore be ascending.
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The variables move along by one place, starting from the last, so that each is read
            // before it is overwritten. t1 and t2 are worked out first because they need the old
            // values.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The block's result is added to the state before it, not put in its place: this chains
        // the blocks together.
        h_[0] += a;
        h_[1] += b;
        h_[2] += c;
        h_[3] += d;
        h_[4] += e;
        h_[5] += f;
        h_[6] += g;
        h_[7] += h;
    }

    uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    unsigned char block_[64] = {};
    // Bytes waiting in block_.
    size_t filled_ = 0;
    // All bytes given to add(), in bytes; finish() turns them into bits.
    uint64_t length_ = 0;
};

}  // namespace

// Gives 64 lower-case digits, the form digest() also produces. An empty text has a digest too, so
// an empty digest string in the config means that none was set.
std::string sha256Hex(const std::string& text) {
    Sha256 hash;
    hash.add(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : hash.finish()) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Keeps the digest alone; the password itself does not enter the User.
User User::withPassword(std::string name, const std::string& password,
                        std::vector<std::string> esnifs) {
    return User{std::move(name), sha256Hex(password), std::move(esnifs)};
}

// The names are matched exactly, case included. An unknown one throws std::invalid_argument, not
// the ConfigError of the parser below.
FaultMode parseFaultMode(const std::string& text) {
    if (text == "drop") return FaultMode::Drop;
    if (text == "stall") return FaultMode::Stall;
    if (text == "http500") return FaultMode::Http500;
    if (text == "status") return FaultMode::Status;
    if (text == "empty") return FaultMode::Empty;
    throw std::invalid_argument("unknown fault mode (drop, stall, http500, status, empty)");
}

namespace {

// A text of blanks alone gives an empty one. Line feeds are not stripped.
std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Empty items are dropped, so " a, ,b," gives "a" and "b", and a text of commas and blanks gives
// an empty list.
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
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative,
    // compare below the blank and be refused.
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
    // A "#" inside a word stays: "key = a#1" is kept whole, while "key = a #1" is cut to "key = a
    // ".
    for (std::size_t i = 0; i < line.size(); ++i)
        if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) return line.substr(0, i);
    return line;
}

// What a file left out, so that the sample's sections take their place.
struct Parsed {
    Config config;
    // Set by the first section of each kind. The documents flag covers delivery orders, import
    // manifests, port calls and generic texts together.
    bool companies = false, users = false, documents = false;
    // The line (counted from 0) of each company, each user's company list
    // and the basic-auth user, for errors found once the file is read.
    std::vector<std::size_t> companyLines, userLines;
    std::size_t basicAuthLine = 0;
};

// Reads the text line by line into a Parsed. lineNo_ is the shared cursor: run() advances it,
// hereDocument() moves it over the lines it takes, and fail() reports it. kind_ and name_ tell
// which section the values go to; an empty kind_ means the general settings before the first
// header. An object is good for one run(), which moves its result out.
class Parser {
public:
    // Splits the whole text first, so that hereDocument() can read ahead and errors can point back
    // to an earlier line.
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
            // "<<" counts only when it stands before the first "=": "text << END" opens a
            // multi-line value, while "text = a << b" is a plain one.
            if (auto h = line.find("<<"); h != std::string::npos &&
                                          (line.find('=') == std::string::npos || line.find('=') > h)) {
                key = trim(line.substr(0, h));
                // hereDocument() leaves lineNo_ on the end marker. If the value opens at index 4
                // and its marker is at 7, the swap puts lineNo_ at 4 for error messages and for
                // the lines setValue() records, and start at 7. Putting 7 back lets the loop go on
                // at 8.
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
        // No header follows the last section, so its closing checks are run here.
        finishSection();
        return std::move(p_);
    }

private:
    [[noreturn]] void fail(const std::string& what) const { failAt(lineNo_, what); }

    [[noreturn]] void failAt(std::size_t line, const std::string& what) const {
        throw ConfigError(origin_ + ":" + std::to_string(line + 1) + ": " + what);
    }

    // Takes the lines as they are, with comments, indentation and blank lines; only the end marker
    // is compared trimmed. Lines are joined by a line feed with none at the end: "a" and "b" give
    // "a\nb", and a marker on the very next line gives an empty value.
    std::string hereDocument(const std::string& tag) {
        if (tag.empty()) fail("\"<<\" needs an end marker");
        const std::size_t start = lineNo_;
        std::string text;
        // A test for an empty text would not do: a blank first line leaves text empty, yet needs
        // its line feed before the second.
        bool first = true;
        for (++lineNo_; lineNo_ < lines_.size(); ++lineNo_) {
            if (trim(lines_[lineNo_]) == tag) return text;
            if (!first) text += '\n';
            text += lines_[lineNo_];
            first = false;
        }
        // lineNo_ is past the last line by now, so the error names the line that opened the value.
        failAt(start, "end marker " + tag + " not found");
    }

    // Closes the section before, then makes the new entry at once, so that setValue() can write to
    // the back of its list or to its name in the table.
    void startSection(const std::string& header) {
        finishSection();
        Config& c = p_.config;
        auto sp = header.find_first_of(" \t");
        // Without a blank, sp is npos and the whole header is the kind. An empty header "[]" is
        // refused below as unknown.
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
            // Starts without digest and companies. finishSection() demands the first, validate()
            // the second.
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
                // Creates the entry with an empty text, so that a second section of the same name
                // is found even before a text is set.
                table[name_];
            }
        }
        text_.reset();
    }

    // Must run while kind_ and name_ still describe the section being closed, hence first in
    // startSection(). It does nothing before the first header.
    void finishSection() {
        if (kind_.empty()) return;
        if (kind_ == "user" && p_.config.users.back().passwordSha256.empty())
            failAt(sectionLine_, "user " + name_ + " has no password");
        if (kind_ == "import-manifest" || kind_ == "port-call" || kind_ == "generic" ||
            kind_ == "delivery-order") {
            // Asks whether a text was given, not whether it is empty: "text =" passes.
            if (!text_) failAt(sectionLine_, "[" + kind_ + "] needs a text");
        }
        kind_.clear();
    }

    // Returns whether the word was understood; out is left unchanged if not.
    static bool parseBool(const std::string& v, bool& out) {
        if (v == "on" || v == "true" || v == "yes" || v == "1") return out = true, true;
        if (v == "off" || v == "false" || v == "no" || v == "0") return out = false, true;
        return false;
    }

    // At most 18 digits are let through, and these fit in 64 bits, so std::stoll cannot overflow.
    // A sign is refused, and leading zeros count as digits.
    int64_t parseNumber(const std::string& v, int64_t lo, int64_t hi) const {
        if (v.empty() || v.size() > 18 ||
            !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            fail("expected a whole number");
        int64_t n = std::stoll(v);
        if (n < lo || n > hi) fail("number out of range " + std::to_string(lo) + ".." + std::to_string(hi));
        return n;
    }

    // Routes a value by the open section. A key given again replaces its earlier value, except
    // allow-host, which adds to the list.
    void setValue(const std::string& key, const std::string& v) {
        Config& c = p_.config;
        if (kind_.empty()) {
            // The upper limits keep the casts below from losing anything: 100000000 fits in an int
            // of 32 bits.
            if (key == "token-lifetime") c.tokenLifetimeSeconds = static_cast<int>(parseNumber(v, 0, 100000000));
            else if (key == "first-message") c.firstMessageNumber = parseNumber(v, 0, 1000000000000LL);
            else if (key == "max-messages") c.maxMessagesPerCompany = static_cast<std::size_t>(parseNumber(v, 1, 10000000));
            else if (key == "max-sessions-per-user") c.maxSessionsPerUser = static_cast<std::size_t>(parseNumber(v, 1, 1000000));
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
            else if (key == "allow-host") {
                // The entry is stored as written; hostName() serves here as a check.
                for (const auto& h : splitList(v)) {
                    if (hostName(h).empty()) fail("not a host name or address: " + h);
                    c.allowedHosts.push_back(h);
                }
            }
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

    // Lower-cases the digits, so that a digest written in capitals has the same form as one from
    // sha256Hex().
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
    // The open section; kind_ is empty outside of any.
    std::string kind_, name_;
    std::size_t sectionLine_ = 0;
    // Whether the open document section has had its text; its having a value is what counts.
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
    // A user may be written before the companies it names, which is why this check waits for the
    // whole file.
    std::set<std::string> esnifs;
    for (const auto& co : c.companies) esnifs.insert(co.esnif);
    for (std::size_t i = 0; i < c.users.size(); ++i) {
        const User& u = c.users[i];
        // userLines has entries for users read from the text only. With the sample's users it is
        // empty and must not be indexed.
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

// Parses, fills in what was left out, and validates last, so that a file's own users are checked
// against the sample's companies where it names none.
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
                // Without this, a file with its own companies and no users would fail in
                // validate(), as the sample's users could name companies it lacks.
                std::erase_if(u.esnifs, [&](const std::string& e) { return !esnifs.count(e); });
                if (!u.esnifs.empty()) p.config.users.push_back(std::move(u));
            }
        }
        if (!p.documents) {
            // The four kinds are replaced as one: a file with a single port call gets none of the
            // sample's documents.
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
    // Binary mode leaves line ends as they are; the parser drops the carriage returns.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError(path + ": cannot be read");
    std::ostringstream s;
    s << in.rdbuf();
    if (s.str().size() > (16u << 20)) throw ConfigError(path + ": larger than 16 MiB");
    Config c = parseConfig(s.str(), path);
    // A relative state file lies beside the config that names it.
    if (!c.statePath.empty() && c.statePath.front() != '/') {
        // With "conf/a.conf" and "state.db" this gives "conf/state.db". A path without a slash
        // leaves the name as it is.
        auto slash = path.rfind('/');
        if (slash != std::string::npos) c.statePath = path.substr(0, slash + 1) + c.statePath;
    }
    return c;
}

Config sampleConfig() {
    // The sample holds every kind of section, so nothing is taken from
    // elsewhere; parsed once.
    static const Config sample = [] {
        // Uses the parser directly: parseConfig() may call this function, which would then
        // re-enter the static's own initialisation.
        Parsed p = Parser(kSampleText, "sample").run();
        validate(p, "sample");
        return p.config;
    }();
    // Returned as a copy, so a caller may change its own without touching the shared one.
    return sample;
}

}  // namespace tarvik::sim
