#include "sim/envelope.hpp"

#include <pugixml.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string_view>

#include "sim/platform.hpp"

namespace tarvik::sim {

namespace {

// Eight bytes at a time: each of these is nonzero when some byte of w is
// zero, is below n (n at most 128), or is c. None reports a byte that is
// not there, so a word they pass holds no byte of those kinds.
constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
constexpr uint64_t zeroByte(uint64_t w) { return (w - kOnes) & ~w & kHighs; }
constexpr uint64_t byteBelow(uint64_t w, uint64_t n) { return (w - n * kOnes) & ~w & kHighs; }
constexpr uint64_t byteIs(uint64_t w, unsigned char c) { return zeroByte(w ^ (c * kOnes)); }
uint64_t word(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

std::string_view localName(std::string_view n) {
    const void* c = std::memchr(n.data(), ':', n.size());
    if (!c) return n;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(c) - n.data());
    return {n.data() + at + 1, n.size() - at - 1};
}

std::string_view prefixOf(std::string_view n) {
    const void* c = std::memchr(n.data(), ':', n.size());
    return c ? std::string_view(n.data(), static_cast<std::size_t>(static_cast<const char*>(c) - n.data()))
             : std::string_view();
}

// Whether an attribute's name declares the namespace of prefix (the
// default namespace for an empty one).
bool declares(std::string_view name, std::string_view prefix) {
    if (name.size() < 5 || std::memcmp(name.data(), "xmlns", 5) != 0) return false;
    if (prefix.empty()) return name.size() == 5;
    return name.size() == 6 + prefix.size() && name[5] == ':' &&
           std::memcmp(name.data() + 6, prefix.data(), prefix.size()) == 0;
}

// The namespace a prefix stands for at a node, from the nearest declaration.
std::string_view resolve(pugi::xml_node at, std::string_view prefix) {
    for (pugi::xml_node n = at; n; n = n.parent())
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
            if (declares(a.name(), prefix)) return a.value();
    return {};
}

std::string_view namespaceOf(pugi::xml_node n) { return resolve(n, prefixOf(n.name())); }

// The namespace declarations in scope at one element (a call's), nearest
// first, read once for the arguments below it: what resolve() finds for
// any node, the walk up from it stopping at that element.
class Scope {
public:
    Scope() = default;
    explicit Scope(pugi::xml_node at) : at_(at) {
        for (pugi::xml_node n = at; n; n = n.parent())
            for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
                std::string_view name = a.name();
                if (name.size() < 5 || std::memcmp(name.data(), "xmlns", 5) != 0 ||
                    (name.size() != 5 && (name.size() < 7 || name[5] != ':')))
                    continue;
                if (count_ == kMost) {
                    at_ = pugi::xml_node();  // more than calls declare: every look-up walks
                    return;
                }
                decls_[count_++] = {name.size() == 5 ? std::string_view() : name.substr(6), a.value()};
            }
    }

    std::string_view resolve(pugi::xml_node from, std::string_view prefix) const {
        for (pugi::xml_node n = from; n; n = n.parent()) {
            if (at_ && n == at_) {
                for (std::size_t i = 0; i < count_; ++i)
                    if (decls_[i].prefix.size() == prefix.size() &&
                        std::memcmp(decls_[i].prefix.data(), prefix.data(), prefix.size()) == 0)
                        return decls_[i].uri;
                return {};
            }
            for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
                if (declares(a.name(), prefix)) return a.value();
        }
        return {};
    }

private:
    struct Decl {
        std::string_view prefix, uri;
    };
    static constexpr std::size_t kMost = 16;
    pugi::xml_node at_;
    std::array<Decl, kMost> decls_{};
    std::size_t count_ = 0;
};

bool isElement(pugi::xml_node n) { return n.type() == pugi::node_element; }

pugi::xml_node firstElement(pugi::xml_node parent) {
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
        if (isElement(c)) return c;
    return {};
}

bool isNil(pugi::xml_node n, const Scope& scope) {
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        const std::string_view name = a.name();
        if (localName(name) != "nil") continue;
        std::string_view ns = scope.resolve(n, prefixOf(name));
        if (ns.find("XMLSchema-instance") == std::string::npos) continue;
        std::string_view v = a.value();
        return v == "true" || v == "1";
    }
    return false;
}

pugi::xml_node findById(pugi::xml_node root, std::string_view id) {
    return root.find_node([&](pugi::xml_node n) {
        return isElement(n) && std::string_view(n.attribute("id").value()) == id;
    });
}

// Whether an element's xsi:type says Base64: xsd:base64Binary (in any year's
// schema namespace), or the SOAP encoding's base64 or base64Binary.
bool typedBase64(pugi::xml_node n, const Scope& scope) {
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        const std::string_view name = a.name(), prefix = prefixOf(name);
        if (prefix.empty() || localName(name) != "type") continue;
        if (scope.resolve(n, prefix).find("XMLSchema-instance") == std::string_view::npos) continue;
        std::string_view type = a.value();
        while (!type.empty() && std::isspace(static_cast<unsigned char>(type.front()))) type.remove_prefix(1);
        while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.remove_suffix(1);
        const std::string_view local = localName(type);
        const std::string_view ns = scope.resolve(n, prefixOf(type));
        const bool schema = ns.rfind("http://www.w3.org/", 0) == 0 && ns.size() > 12 &&
                            ns.substr(ns.size() - 10) == "/XMLSchema";
        if (schema && local == "base64Binary") return true;
        if (ns == kSoapEncNamespace && (local == "base64" || local == "base64Binary")) return true;
        return false;
    }
    return false;
}

// Standard Base64 with "=" padding; blanks between the characters, which
// the type allows, are passed over. Nothing when the text is no Base64.
std::optional<std::string> decodedBase64(std::string_view text) {
    auto value = [](unsigned char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t group = 0;
    int chars = 0, pads = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '=') {
            // Only at the end of the last group, after two or three characters.
            if (chars + pads < 2) return std::nullopt;
            ++pads;
            if (chars + pads > 4) return std::nullopt;
            continue;
        }
        const int v = value(c);
        if (v < 0 || pads) return std::nullopt;
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++chars == 4) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>(group >> 8);
            out += static_cast<char>(group);
            group = 0;
            chars = 0;
        }
    }
    if (pads) {
        if (chars + pads != 4) return std::nullopt;
        group <<= 6 * pads;
        out += static_cast<char>(group >> 16);
        if (pads == 1) out += static_cast<char>(group >> 8);
    } else if (chars) {
        return std::nullopt;
    }
    return out;
}

std::string notXmlText(std::string_view s, bool document);

// An argument's text into text (its room reused), and into written the
// Base64 the envelope gave for it, if it did.
void argumentText(pugi::xml_node arg, pugi::xml_node body, const std::string& part, std::string& text,
                  std::string& written, const Scope& scope = Scope()) {
    text.clear();
    written.clear();
    // SOAP encoding lets a value stand elsewhere in the Body, as a multiRef.
    bool base64 = typedBase64(arg, scope);
    for (int hops = 0;; ++hops) {
        pugi::xml_attribute ref = arg.attribute("href");
        if (!ref) break;
        std::string_view href = ref.value();
        if (hops > 4 || href.empty() || href[0] != '#')
            throw SoapFault("Client", "argument " + part + " has an unusable href");
        pugi::xml_node target = findById(body, href.substr(1));
        if (!target) throw SoapFault("Client", "argument " + part + " refers to a missing id");
        arg = target;
        base64 = base64 || typedBase64(arg, scope);
    }
    if (isNil(arg, scope)) return;
    for (pugi::xml_node c = arg.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata)
            text += c.value();
        else if (isElement(c))
            throw SoapFault("Client", "argument " + part + " is not a string");
    }
    if (!base64) return;
    // Every part is a string: a client that sends one as Base64 (as some
    // type any text that is not ASCII) means the text its bytes spell.
    std::optional<std::string> bytes = decodedBase64(text);
    written = text;
    if (!bytes) throw SoapFault("Client", "argument " + part + " is typed base64Binary but is not Base64");
    if (notXmlText(*bytes, false) == "a byte sequence that is not UTF-8")
        throw SoapFault("Client", "argument " + part + " is typed base64Binary, and its bytes are not UTF-8 text");
    text = std::move(*bytes);
}

// Raw output, with carriage returns written as references: a parser would
// turn a literal CR (or CR LF) in text into LF. The writer escapes them in
// attributes only, so any CR left in the output stands in text.
std::string serialise(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    std::string xml = out.str();
    if (xml.find('\r') == std::string::npos) return xml;
    std::string fixed;
    fixed.reserve(xml.size());
    for (char c : xml) {
        if (c == '\r')
            fixed += "&#13;";
        else
            fixed += c;
    }
    return fixed;
}

// Whether a character may stand in an XML 1.0 document.
bool xmlChar(uint64_t c) {
    if (c < 0x20) return c == 0x9 || c == 0xA || c == 0xD;
    return !(c >= 0xD800 && c <= 0xDFFF) && c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

// The value of the character reference at s[i] ("&#...;"), or nothing.
std::optional<uint64_t> referenceAt(std::string_view s, size_t i) {
    if (s.compare(i, 2, "&#") != 0) return std::nullopt;
    const bool hex = i + 2 < s.size() && s[i + 2] == 'x';
    uint64_t v = 0;
    size_t j = i + (hex ? 3 : 2);
    const size_t first = j;
    for (; j < s.size() && j - first < 10 && std::isxdigit(static_cast<unsigned char>(s[j])); ++j) {
        const char d = static_cast<char>(std::tolower(static_cast<unsigned char>(s[j])));
        if (!hex && d > '9') return std::nullopt;
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d <= '9' ? d - '0' : d - 'a' + 10);
    }
    if (j == first || j >= s.size() || s[j] != ';') return std::nullopt;
    return v;
}

// What makes a text no XML 1.0 text although the parser reads it: a byte
// sequence that is not UTF-8, a character XML cannot carry, or (in a whole
// document) a reference to one, which the parser delivers as it is, or cuts
// the text at for &#0; (CDATA sections and comments hold no references).
// Empty when there is none.
std::string notXmlText(std::string_view s, bool document) {
    // Printable ASCII and the three blanks below 0x20 are XML characters; of
    // them only "!" (after "<", a CDATA section or a comment starts) and "&"
    // (a reference) need a look, and only in a whole document. Most of a
    // request is made of them, and passed over eight bytes at a time.
    static constexpr auto kPlain = [] {
        std::array<bool, 256> t{};
        for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = c != '!' && c != '&';
        t['\t'] = t['\n'] = t['\r'] = true;
        return t;
    }();
    size_t literalEnd = 0;  // end of the CDATA section or comment i is in
    for (size_t i = 0; i < s.size();) {
#if defined(__SSE2__)
        // Sixteen bytes at a time where there are vectors: as signed bytes,
        // those from 0x80 on are below 0x20 too.
        while (i + 16 <= s.size()) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
            const __m128i odd = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('!')),
                                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
            if (_mm_movemask_epi8(odd) != 0) break;
            i += 16;
        }
#endif
        while (i + 8 <= s.size()) {
            const uint64_t w = word(s.data() + i);
            if ((w & kHighs) | byteBelow(w, 0x20) | byteIs(w, '!') | byteIs(w, '&')) break;
            i += 8;
        }
        if (i == s.size()) break;
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (kPlain[b]) {
            ++i;
            continue;
        }
        if (b == '!' || b == '&') {
            if (document && b == '!' && i > 0 && s[i - 1] == '<' && i - 1 >= literalEnd) {
                if (s.compare(i - 1, 9, "<![CDATA[") == 0) literalEnd = s.find("]]>", i - 1);
                else if (s.compare(i - 1, 4, "<!--") == 0) literalEnd = s.find("-->", i - 1);
            } else if (document && b == '&' && i >= literalEnd) {
                if (std::optional<uint64_t> r = referenceAt(s, i); r && !xmlChar(*r))
                    return "a reference to a character XML cannot carry";
            }
            ++i;
            continue;
        }
        if (b < 0x80) return "a character XML cannot carry";  // a control character
        const size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return "a byte sequence that is not UTF-8";
        uint64_t c = b & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return "a byte sequence that is not UTF-8";
            c = (c << 6) | (t & 0x3F);
        }
        static constexpr uint64_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < kLeast[len]) return "a byte sequence that is not UTF-8";
        if (!xmlChar(c)) return "a character XML cannot carry";
        i += len;
    }
    return {};
}

// A document in UTF-16 or UTF-32: a byte-order mark, or a NUL among the
// first bytes.
bool wideDocument(const std::string& xml) {
    return std::string_view(xml).substr(0, 4).find('\0') != std::string_view::npos ||
           (!xml.empty() && (xml[0] == '\xFE' || xml[0] == '\xFF'));
}

// The SOAPAction header's value without its quotes.
std::string_view unquotedAction(std::string_view action) {
    while (!action.empty() && (action.front() == ' ' || action.front() == '\t')) action.remove_prefix(1);
    while (!action.empty() && (action.back() == ' ' || action.back() == '\t')) action.remove_suffix(1);
    if (action.size() >= 2 && action.front() == '"' && action.back() == '"') action = action.substr(1, action.size() - 2);
    return action;
}

// The operation a SOAPAction names: the description's own action
// ("urn:TarvikWS#Name"), or a name after the last "#" or "/", or the name
// alone.
const Operation* operationOfAction(std::string_view action) {
    action = unquotedAction(action);
    const size_t cut = action.find_last_of("#/");
    return findOperation(cut == std::string_view::npos ? action : action.substr(cut + 1));
}

// What a fault for an unknown operation says of the SOAPAction: printable
// ASCII, cut short.
std::string shownAction(std::string_view action) {
    action = unquotedAction(action);
    if (action.empty()) return "no SOAPAction names one";
    std::string shown;
    for (const char c : action.substr(0, 120)) shown += c >= 0x20 && c < 0x7F ? c : '?';
    return "the SOAPAction \"" + shown + (action.size() > 120 ? "...\"" : "\"") + " names none either";
}

}  // namespace

namespace {

// The text of a request, copied to be parsed in place: a request is read
// once, and a copy into a buffer the thread keeps is cheaper than the one
// the parser would allocate. The copy is wiped once read (it holds the
// caller's credentials) and a large one is given back.
class ParseBuffer {
public:
    explicit ParseBuffer(const std::string& xml) : buffer_(kept().inUse ? own_ : kept().text) {
        if (&buffer_ == &kept().text) kept().inUse = true;
        buffer_.assign(xml);
    }
    ~ParseBuffer() {
        std::fill(buffer_.begin(), buffer_.end(), '\0');
        if (&buffer_ != &kept().text) return;
        if (buffer_.capacity() > kKeptBytes) std::string().swap(buffer_);
        kept().inUse = false;
    }
    ParseBuffer(const ParseBuffer&) = delete;
    ParseBuffer& operator=(const ParseBuffer&) = delete;
    char* data() { return buffer_.data(); }
    std::size_t size() const { return buffer_.size(); }

private:
    static constexpr std::size_t kKeptBytes = 64 * 1024;
    struct Kept {
        std::string text;
        bool inUse = false;
    };
    static Kept& kept() {
        thread_local Kept k;
        return k;
    }
    std::string own_;
    std::string& buffer_;
};

}  // namespace

SoapRequest parseRequest(const std::string& xml, std::string_view soapAction) {
    SoapRequest req;
    parseRequestInto(req, xml, soapAction);
    return req;
}

void parseRequestInto(SoapRequest& req, const std::string& xml, std::string_view soapAction) {
    // A document in UTF-16 or UTF-32 is checked argument by argument once read.
    if (!wideDocument(xml))
        if (std::string what = notXmlText(xml, true); !what.empty())
            throw SoapFault("Client", "the request holds " + what);
    ParseBuffer text(xml);
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer_inplace(text.data(), text.size(),
                                                            pugi::parse_default | pugi::parse_ws_pcdata,
                                                            pugi::encoding_auto);
    if (!parsed) throw SoapFault("Client", std::string("the request is not XML: ") + parsed.description());

    pugi::xml_node env = doc.document_element();
    if (localName(env.name()) != "Envelope")
        throw SoapFault("Client", "the request is not a SOAP envelope");
    if (namespaceOf(env) != kSoapEnvNamespace)
        throw SoapFault("VersionMismatch", "only SOAP 1.1 envelopes are understood");
    pugi::xml_node body;
    for (pugi::xml_node c = env.first_child(); c; c = c.next_sibling()) {
        if (!isElement(c)) continue;
        if (localName(c.name()) == "Header") {
            for (pugi::xml_node h = c.first_child(); h; h = h.next_sibling()) {
                if (!isElement(h)) continue;
                for (pugi::xml_attribute a = h.first_attribute(); a; a = a.next_attribute())
                    if (localName(a.name()) == "mustUnderstand" && std::string_view(a.value()) == "1")
                        throw SoapFault("MustUnderstand", "header " + std::string(localName(h.name())) +
                                                              " is not understood");
            }
        } else if (localName(c.name()) == "Body" && namespaceOf(c) == kSoapEnvNamespace) {
            body = c;
        }
    }
    if (!body) throw SoapFault("Client", "the envelope has no Body");
    pugi::xml_node call = firstElement(body);
    if (!call) throw SoapFault("Client", "the Body names no operation");

    const std::string_view named = localName(call.name());
    const Operation* op = findOperation(named);
    if (!op) {
        // Some clients name the element after the input message (in a
        // namespace of their choosing) rather than the operation: the
        // SOAPAction then says which operation is meant.
        op = operationOfAction(soapAction);
        if (!op)
            throw SoapFault("Client", "unknown operation " + std::string(named) + "; " + shownAction(soapAction));
    } else if (namespaceOf(call) != kServiceNamespace) {
        throw SoapFault("Client", "operation " + op->name + " must be in namespace " + kServiceNamespace);
    }
    req.operation = op->name;

    // The operations take a handful of arguments: the elements given are
    // kept in place, as many as the operation has parts.
    constexpr std::size_t kMostParts = 16;
    const std::size_t parts = op->parts.size();
    if (parts > kMostParts) throw SoapFault("Server", "operation " + op->name + " has too many parts");
    std::array<pugi::xml_node, kMostParts> given{};
    std::size_t count = 0;
    for (pugi::xml_node c = call.first_child(); c; c = c.next_sibling())
        if (isElement(c)) {
            if (count < parts) given[count] = c;
            ++count;
        }
    if (count != parts)
        throw SoapFault("Client", op->name + " takes " + std::to_string(parts) + " arguments, the request has " +
                                      std::to_string(count));

    // By name when every part is there by name, else by position.
    std::array<pugi::xml_node, kMostParts> ordered{};
    std::size_t found = 0;
    for (std::size_t i = 0; i < parts; ++i) {
        for (std::size_t k = 0; k < parts; ++k)
            if (localName(given[k].name()) == op->parts[i]) {
                ordered[found++] = given[k];
                break;
            }
    }
    if (found != parts) ordered = given;
    req.arguments.resize(parts);
    req.written.resize(parts);
    const Scope scope(call);
    for (std::size_t i = 0; i < parts; ++i) {
        argumentText(ordered[i], body, op->parts[i], req.arguments[i], req.written[i], scope);
        if (!notXmlText(req.arguments[i], false).empty())
            throw SoapFault("Client", "argument " + op->parts[i] + " holds a character XML cannot carry");
    }
}

std::optional<std::string> replyResult(const std::string& xml) {
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_auto))
        return std::nullopt;
    pugi::xml_node env = doc.document_element();
    if (localName(env.name()) != "Envelope") return std::nullopt;
    pugi::xml_node body;
    for (pugi::xml_node c = env.first_child(); c; c = c.next_sibling())
        if (isElement(c) && localName(c.name()) == "Body") body = c;
    pugi::xml_node reply = firstElement(body);
    if (!reply || localName(reply.name()) == "Fault") return std::nullopt;
    pugi::xml_node result = firstElement(reply);
    if (!result) return std::nullopt;
    try {
        std::string text, written;
        argumentText(result, body, "return", text, written);
        return text;
    } catch (const SoapFault&) {
        return std::nullopt;
    }
}

namespace {

// The envelope's start, up to and with the Body's start tag (without its
// closing ">").
constexpr std::string_view kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
    "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><SOAP-ENV:Body";
constexpr std::string_view kEnvelopeEnd = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// Appends a text as character data, up to its first NUL (as a C string
// reads): "&", "<" and ">" as entities, the control characters other than
// tab and line feed as two-digit references, a carriage return among them
// (a reader would turn a literal one into a line feed). Everything else,
// bytes of 0x80 and up included, goes out as it is.
void appendText(std::string& out, std::string_view text) {
    static constexpr auto kPlain = [] {
        std::array<bool, 256> t{};
        for (int c = 0x20; c < 0x100; ++c) t[static_cast<size_t>(c)] = c != '&' && c != '<' && c != '>';
        t['\t'] = t['\n'] = true;
        return t;
    }();
    text = text.substr(0, text.find('\0'));
    size_t run = 0;  // start of the plain characters not yet appended
    for (size_t i = 0; i < text.size(); ++i) {
        while (i + 8 <= text.size()) {
            const uint64_t w = word(text.data() + i);
            if (byteBelow(w, 0x20) | byteIs(w, '&') | byteIs(w, '<') | byteIs(w, '>')) break;
            i += 8;
        }
        if (i == text.size()) break;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (kPlain[c]) continue;
        out.append(text, run, i - run);
        run = i + 1;
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else {
            const char ref[] = {'&', '#', static_cast<char>('0' + c / 10), static_cast<char>('0' + c % 10), ';'};
            out.append(ref, sizeof ref);
        }
    }
    out.append(text, run, text.size() - run);
}

}  // namespace

std::string responseEnvelope(const std::string& operation, const std::string& result) {
    std::string out;
    out.reserve(kEnvelopeStart.size() + kEnvelopeEnd.size() + 2 * operation.size() + result.size() + 200);
    out += kEnvelopeStart;
    out += " SOAP-ENV:encodingStyle=\"";
    out += kSoapEncNamespace;
    out += "\"><ns:";
    out += operation;
    out += "Response xmlns:ns=\"";
    out += kServiceNamespace;
    out += "\"><return xsi:type=\"xsd:string\">";
    appendText(out, result);
    out += "</return></ns:";
    out += operation;
    out += "Response>";
    out += kEnvelopeEnd;
    return out;
}

namespace {

// A text with every secret in it, one secret after the other, written as
// "********".
std::string masked(std::string text, const std::vector<std::string>& secrets) {
    std::string out;
    maskSecrets(out, text, secrets);
    return out;
}

void maskedIn(std::string& out, const std::string& xml, const std::vector<std::string>& secrets,
              std::size_t maxBytes, bool knownXml) {
    out.clear();
    if (xml.empty()) return;
    if (xml.size() > maxBytes) {
        out = "(" + std::to_string(xml.size()) + " bytes: too large to show)";
        return;
    }
    // Without a reference ("&") every value of a UTF-8 document stands in the
    // text as it reads, except where line ends and blanks in attributes are
    // normalised; a secret holding none of those is then found in the raw
    // text exactly. That is the common case, and spares a parse. (In UTF-16
    // a secret's bytes differ from those written: it is read and written out
    // again as UTF-8.)
    const bool plainSecrets = std::all_of(secrets.begin(), secrets.end(), [](const std::string& s) {
        return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
    });
    if (plainSecrets && xml.find('&') == std::string::npos && !wideDocument(xml)) {
        if (!knownXml) {
            pugi::xml_document check;
            if (!check.load_buffer(xml.data(), xml.size(), pugi::parse_minimal, pugi::encoding_auto)) {
                out = "(" + std::to_string(xml.size()) + " bytes that are not XML: not shown)";
                return;
            }
        }
        maskSecrets(out, xml, secrets);
        return;
    }
    pugi::xml_document doc;
    auto flags = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_declaration | pugi::parse_comments |
                 pugi::parse_pi;
    if (!doc.load_buffer(xml.data(), xml.size(), flags, pugi::encoding_auto)) {
        out = "(" + std::to_string(xml.size()) + " bytes that are not XML: not shown)";
        return;
    }
    // Values are decoded once read, so a secret written with character
    // references is found as well.
    std::vector<pugi::xml_node> stack{doc};
    while (!stack.empty()) {
        pugi::xml_node n = stack.back();
        stack.pop_back();
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata || n.type() == pugi::node_comment ||
            n.type() == pugi::node_pi)
            n.set_value(masked(n.value(), secrets).c_str());
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
            a.set_value(masked(a.value(), secrets).c_str());
        for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) stack.push_back(c);
    }
    out = serialise(doc);
}

}  // namespace

void maskSecrets(std::string& out, std::string_view text, const std::vector<std::string>& secrets) {
    // Each secret is looked for in what the ones before it left, from just
    // after each mask it wrote. Most texts hold none of them, and are copied
    // once.
    out.clear();
    bool masking = false;  // out holds the text with the secrets so far masked
    std::string next;
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        const std::string_view from = masking ? std::string_view(out) : text;
        std::size_t at = from.find(secret);
        if (at == std::string_view::npos) continue;
        std::string& to = masking ? next : out;
        to.clear();
        to.reserve(from.size());
        std::size_t done = 0;
        for (; at != std::string_view::npos; at = from.find(secret, done)) {
            to.append(from.data() + done, at - done);
            to += "********";
            done = at + secret.size();
        }
        to.append(from.data() + done, from.size() - done);
        if (masking) out.swap(next);
        masking = true;
    }
    if (!masking) out.assign(text.data(), text.size());
}

std::string maskedEnvelope(const std::string& xml, const std::vector<std::string>& secrets,
                           std::size_t maxBytes) {
    std::string out;
    maskedIn(out, xml, secrets, maxBytes, false);
    return out;
}

std::string maskedXmlEnvelope(const std::string& xml, const std::vector<std::string>& secrets,
                              std::size_t maxBytes) {
    std::string out;
    maskedIn(out, xml, secrets, maxBytes, true);
    return out;
}

void maskedXmlEnvelopeInto(std::string& out, const std::string& xml, const std::vector<std::string>& secrets,
                           std::size_t maxBytes) {
    maskedIn(out, xml, secrets, maxBytes, true);
}

std::string faultEnvelope(const std::string& code, const std::string& text) {
    std::string out;
    out.reserve(kEnvelopeStart.size() + kEnvelopeEnd.size() + code.size() + text.size() + 100);
    out += kEnvelopeStart;
    out += "><SOAP-ENV:Fault><faultcode>";
    appendText(out, "SOAP-ENV:" + code);
    out += "</faultcode><faultstring>";
    appendText(out, text);
    out += "</faultstring></SOAP-ENV:Fault>";
    out += kEnvelopeEnd;
    return out;
}

std::string wsdlDocument(const std::string& endpointUrl) {
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    pugi::xml_node defs = doc.append_child("definitions");
    defs.append_attribute("name") = "TarvikWS";
    defs.append_attribute("targetNamespace") = kServiceNamespace;
    defs.append_attribute("xmlns") = "http://schemas.xmlsoap.org/wsdl/";
    defs.append_attribute("xmlns:soap") = "http://schemas.xmlsoap.org/wsdl/soap/";
    defs.append_attribute("xmlns:xsd") = "http://www.w3.org/2001/XMLSchema";
    defs.append_attribute("xmlns:tns") = kServiceNamespace;

    for (const auto& op : operations()) {
        pugi::xml_node in = defs.append_child("message");
        in.append_attribute("name") = (op.name + "Request").c_str();
        for (const auto& part : op.parts) {
            pugi::xml_node p = in.append_child("part");
            p.append_attribute("name") = part.c_str();
            p.append_attribute("type") = "xsd:string";
        }
        pugi::xml_node out = defs.append_child("message");
        out.append_attribute("name") = (op.name + "Response").c_str();
        pugi::xml_node p = out.append_child("part");
        p.append_attribute("name") = "return";
        p.append_attribute("type") = "xsd:string";
    }

    pugi::xml_node portType = defs.append_child("portType");
    portType.append_attribute("name") = "TarvikWSPortType";
    for (const auto& op : operations()) {
        pugi::xml_node o = portType.append_child("operation");
        o.append_attribute("name") = op.name.c_str();
        std::string order;
        for (const auto& part : op.parts) order += (order.empty() ? "" : " ") + part;
        o.append_attribute("parameterOrder") = order.c_str();
        o.append_child("input").append_attribute("message") = ("tns:" + op.name + "Request").c_str();
        o.append_child("output").append_attribute("message") = ("tns:" + op.name + "Response").c_str();
    }

    pugi::xml_node binding = defs.append_child("binding");
    binding.append_attribute("name") = "TarvikWSBinding";
    binding.append_attribute("type") = "tns:TarvikWSPortType";
    pugi::xml_node sb = binding.append_child("soap:binding");
    sb.append_attribute("style") = "rpc";
    sb.append_attribute("transport") = "http://schemas.xmlsoap.org/soap/http";
    for (const auto& op : operations()) {
        pugi::xml_node o = binding.append_child("operation");
        o.append_attribute("name") = op.name.c_str();
        o.append_child("soap:operation").append_attribute("soapAction") =
            (std::string(kServiceNamespace) + "#" + op.name).c_str();
        for (const char* dir : {"input", "output"}) {
            pugi::xml_node b = o.append_child(dir).append_child("soap:body");
            b.append_attribute("use") = "encoded";
            b.append_attribute("namespace") = kServiceNamespace;
            b.append_attribute("encodingStyle") = kSoapEncNamespace;
        }
    }

    pugi::xml_node service = defs.append_child("service");
    service.append_attribute("name") = "TarvikWS";
    pugi::xml_node port = service.append_child("port");
    port.append_attribute("name") = "rpcrouter";
    port.append_attribute("binding") = "tns:TarvikWSBinding";
    port.append_child("soap:address").append_attribute("location") = endpointUrl.c_str();

    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

}  // namespace tarvik::sim
