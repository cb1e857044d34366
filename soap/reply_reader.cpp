// Reading a reply: its result as text, or its fault as an error.
//
// A small reply written the usual way is read in one pass over its bytes,
// without building a document (QuickReader, below); every other reply, and
// any the quick reading has a doubt about, is read the whole way.
//
// The whole reading takes three steps. Its characters are checked first
// (ReplyReader::checkCharacters, with reply_characters.hpp), and a reply in
// UTF-16, UTF-32 or a single-byte encoding is recoded to UTF-8 on the way. It
// is then parsed, in place in the caller's buffer when the caller allows it,
// and walked: the envelope, its body, the first body entry not marked
// root="0", a fault or the result inside it, following encoded references
// (href, enc:ref) wherever they lead. Last, the result's text is settled:
// surrogate pairs written as two references are joined, and a result typed as
// Base64 for a text the description declares a string is decoded.
//
// The long-text path, for a reply read in place. A message body of megabytes
// comes as one long text in the result, and parsing it would only copy it byte
// for byte. When a reply holds a run of at least kLongText bytes between a '>'
// and the next '<' with no '&' and no CR in it (longestPlainText), the parser
// would take that run as it stands. ReplyReader::longResult then parses a
// "skeleton" of the reply instead: the reply with the run replaced by one
// character 'x'. If the skeleton's result is exactly that one character,
// standing where the run stood, the run is the result and is taken from the
// reply itself, without parsing it (its characters were checked with the whole
// reply's); the skeleton has given every other answer (the envelope, a fault,
// the HTTP status, the result's type) as the whole reply would. In any other
// case (the run is not the result, the skeleton fails to read, the reply had
// to be recoded) the whole reply is read the ordinary way, so the shortcut
// never changes a result or an error, only how fast it comes.
#include "soap/binding.hpp"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "soap/errors.hpp"
#include "soap/reply_characters.hpp"
#include "soap/url_text.hpp"
#include "soap/xml_encoding.hpp"
#include "soap/xml_ns.hpp"
#include "soap/xml_text.hpp"
#include "util/codec_kernels.hpp"
#include "util/utf8.hpp"

namespace tarvik::soap {

using namespace xmlns;

namespace {

// Replies whose elements nest deeper than this are refused as malformed. A
// SOAP reply needs four levels for its result, a few more for headers and
// faults; the bound leaves ample room and keeps every walk over a reply short.
constexpr size_t kMaxReplyDepth = 256;

// The most references followed from one accessor to the value it stands for.
constexpr int kMaxReferenceHops = 32;

constexpr const char* kNsSoapRpc = "http://www.w3.org/2003/05/soap-rpc";

std::string textOf(pugi::xml_node n) {
    std::string s;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += c.value();
    return s;
}

std::string trimmed(std::string s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Reading one reply -------------------------------------------------------

// A stretch of a reply: its offset and length.
struct TextRun {
    size_t at = 0, length = 0;
    bool base64 = false;  // a result typed as Base64, for a result declared a string
};

// Texts shorter than this are parsed with the rest of the reply.
constexpr size_t kLongText = 64 * 1024;

// The longest text of at least kLongText bytes that follows a '>' and ends at
// the next '<', holding neither '&' nor CR: what the parser would take byte
// for byte as one text, if it stands where text does (which the caller
// checks).
// (The searches go through kernels::findByte: over a large reply they read
// every byte of it, and the C runtime of the Windows builds looks at one byte
// at a time.) checkRun false: the longest such run whatever it holds, left
// for the caller to check.
std::optional<TextRun> longestPlainText(std::string_view s, bool checkRun = true) {
    auto find = [s](char c, size_t from) {
        const size_t at = from + kernels::findByte(s.data() + from, s.size() - from, c);
        return at < s.size() ? at : std::string_view::npos;
    };
    auto holds = [](std::string_view text, char c) { return kernels::findByte(text.data(), text.size(), c) < text.size(); };
    std::optional<TextRun> best;
    for (size_t lt = find('<', 0); lt != std::string_view::npos;) {
        const size_t next = find('<', lt + 1);
        if (next == std::string_view::npos) break;
        if (next - lt > kLongText && (!best || next - lt > best->length)) {
            const size_t gt = s.find('>', lt + 1);
            if (gt < next && next - (gt + 1) >= kLongText) {
                const std::string_view text = s.substr(gt + 1, next - (gt + 1));
                if (!checkRun || (!holds(text, '&') && !holds(text, '\r'))) best = TextRun{gt + 1, text.size()};
            }
        }
        lt = next;
    }
    return best;
}

class ReplyReader {
public:
    ReplyReader(const BoundOperation& op, const std::string& url, const std::vector<std::string>& secrets,
                std::chrono::steady_clock::time_point deadline)
        : op_(op), url_(url), secrets_(secrets), deadline_(deadline) {}

    // writable: body's own characters, which the parser may then use in
    // place instead of copying them; null when body must stay as it is.
    BStr read(int httpStatus, std::string_view body, char* writable = nullptr);

    // The same result in UTF-8, read from body in place: a result that is
    // one text is moved to the front of body and body itself is returned.
    std::string readUtf8(int httpStatus, std::string& body);

private:
    // The element whose text is the result, or null for the empty text (a
    // one-way operation, xsi:nil, an empty response wrapper).
    pugi::xml_node result(int httpStatus, std::string_view body, char* writable);

    // Where the result stands in body when it is one long text that the
    // parse can leave out (a message body of megabytes): the reply is parsed
    // without it, with one character in its place, and the run is the result
    // when that character turns out to be the result's only text. Nothing
    // when the reply has no such run or the result is something else; body
    // is left as it is.
    std::optional<TextRun> longResult(int httpStatus, std::string_view body);
    // Whether run is the result's one text: the reply read with one
    // character in the run's place has that character as its result's only
    // text. Whether the result is typed as Base64 when it is; nothing when it
    // is not, or when that reading fails.
    std::optional<bool> runIsTheResult(int httpStatus, std::string_view body, const TextRun& run);

public:
    // The same run with its own characters left unchecked, for the caller's
    // one pass over them (Utf8Result): the rest of the reply is checked as a
    // whole reply is, the run not even for "&" or CR. Nothing when the reply
    // is to be read the ordinary way: no such run, not the result, a result
    // typed as Base64, a reply to recode, or a character XML cannot carry
    // after the run (which the whole reading reports, or one before it).
    std::optional<TextRun> uncheckedLongResult(int httpStatus, std::string_view body);

private:
    // The error of a character XML cannot carry.
    [[noreturn]] void refuse(const Forbidden& bad, int httpStatus);

    // Refuses a reply that holds a character XML cannot carry (the parser
    // would cut a text at &#0; and let the others through), and notes how it
    // is to be read: recoded from UTF-16, UTF-32 or the single-byte encoding
    // it declares. One that declares an encoding not read here is refused.
    void checkCharacters(int httpStatus, std::string_view body);

    // Whether n's xsi:type says Base64 (xsd:base64Binary, or the SOAP
    // encoding's base64), says another type, or is not there (nothing).
    std::optional<bool> typedBase64(pugi::xml_node n);

    // A result's text text[0..n) as the caller gets it, rewritten in place:
    // surrogate pairs joined, and when the result came typed as Base64 for a
    // string, decoded and checked as UTF-8 text. Returns its new length.
    size_t settle(char* text, size_t n);
    void settle(std::string& text) { text.resize(settle(text.data(), text.size())); }
    // Base64 text[0..n) decoded in place and checked to be UTF-8 text XML can
    // carry; anything else makes the reply malformed.
    size_t decodeText(char* text, size_t n);

    // n's text, with surrogate pairs joined.
    std::string text(pugi::xml_node n) {
        std::string t = textOf(n);
        if (paired_) joinSurrogates(t);
        return t;
    }

    // body cut to its stretch [text, text + n) and handed over as the result.
    static std::string cutTo(std::string& body, const char* text, size_t n) {
        std::memmove(body.data(), text, n);
        body.resize(n);
        return std::move(body);
    }

    // The result's only child when that is one text (the usual case).
    static pugi::xml_node onlyText(pugi::xml_node result) {
        const pugi::xml_node only = result.first_child();
        if (only && !only.next_sibling() && (only.type() == pugi::node_pcdata || only.type() == pugi::node_cdata))
            return only;
        return {};
    }

    [[noreturn]] void malformed(const std::string& what) {
        fail(Err::NotSoapEnvelope, "The reply of " + shownUrl(url_) + " to '" + op_.name + "' " + what);
    }

    void checkTime() {
        if (std::chrono::steady_clock::now() > deadline_)
            fail(Err::Timeout, "The reply of " + shownUrl(url_) + " to '" + op_.name + "' could not be read within the time-out");
    }

    [[noreturn]] void fault(pugi::xml_node f, SoapVersion v);
    [[noreturn]] void httpError(int status);
    bool isNil(pugi::xml_node n);
    bool notRoot(pugi::xml_node n);
    pugi::xml_node dereference(pugi::xml_node n);
    pugi::xml_node byId(std::string_view id, bool encoded12);
    pugi::xml_node namedResult(pugi::xml_node wrapper, pugi::xml_node rpcResult);

    const BoundOperation& op_;
    const std::string& url_;  // shown in messages without its user information
    const std::vector<std::string>& secrets_;
    std::chrono::steady_clock::time_point deadline_;
    pugi::xml_document doc_;
    bool inPlace_ = false;  // doc_ reads the caller's buffer in place
    // What checkCharacters found: the reply recoded to UTF-8 when it came in
    // UTF-16, UTF-32 or a single-byte encoding other than ASCII (empty
    // otherwise); the parser reads UTF-8 only.
    bool checked_ = false;
    bool paired_ = false;  // the reply holds references to surrogate pairs
    std::string recoded_;
    Resolver ns_;
    bool base64_ = false;  // the result is typed as Base64 for a string
    bool indexed_ = false;
    std::unordered_map<std::string_view, pugi::xml_node> ids_, encIds_;
};

void ReplyReader::fault(pugi::xml_node f, SoapVersion v) {
    // SOAP 1.1's members by their local names, and SOAP 1.2's (Code with its
    // Value and Subcodes, Reason with its Text) in either envelope's
    // namespace or in none. Each version reads its own, and the other's
    // where its own are missing: some stacks write a 1.2-shaped fault in a
    // 1.1 envelope.
    auto shaped12 = [&](pugi::xml_node n, std::string_view local) {
        return ns_.is(n, kNsSoapEnv12, local) || ns_.is(n, kNsSoapEnv11, local) || ns_.is(n, "", local);
    };
    std::string code11, reason11, code12, reason12;
    bool hasCode12 = false, hasReason12 = false;
    for (pugi::xml_node n = firstElement(f); n; n = nextElement(n)) {
        const std::string_view name = localOf(n.name());
        if (name == "faultcode") {
            if (code11.empty()) code11 = trimmed(text(n));
        } else if (name == "faultstring") {
            if (reason11.empty()) reason11 = text(n);
        } else if (!hasCode12 && shaped12(n, "Code")) {
            hasCode12 = true;
            // The code's Value, then each Subcode's Value: "env:Sender / app:Auth".
            for (pugi::xml_node level = n; level;) {
                pugi::xml_node next;
                for (pugi::xml_node c = firstElement(level); c; c = nextElement(c)) {
                    if (shaped12(c, "Value")) code12 += (code12.empty() ? "" : " / ") + trimmed(text(c));
                    if (shaped12(c, "Subcode")) next = c;
                }
                level = next;
            }
        } else if (!hasReason12 && shaped12(n, "Reason")) {
            hasReason12 = true;
            for (pugi::xml_node t = firstElement(n); t; t = nextElement(t))
                if (shaped12(t, "Text")) {
                    reason12 = text(t);
                    break;
                }
        }
    }
    const bool v12 = v == SoapVersion::Soap12;
    std::string reason = trimmed(v12 ? reason12 : reason11);
    if (reason.empty()) reason = trimmed(v12 ? reason11 : reason12);
    std::string code = v12 ? code12 : code11;
    if (code.empty()) code = v12 ? code11 : code12;
    // Masked first, then cut, so that no piece of a secret is left standing.
    std::string d = readable(maskSecrets(reason, secrets_));
    if (d.empty()) d = "(no fault string)";
    if (!code.empty()) d += " [" + readable(maskSecrets(code, secrets_)) + "]";
    fail(Err::SoapFault, "SOAP fault from " + shownUrl(url_) + ": " + d);
}

void ReplyReader::httpError(int status) {
    std::string d = "The service at " + shownUrl(url_) + " answered HTTP " + std::to_string(status) + " without a SOAP fault";
    if (status == 401) d += " (authentication required, or the credentials were refused)";
    else if (status == 403) d += " (access forbidden)";
    else if (status == 404) d += " (no such address)";
    fail(Err::HttpStatus, d);
}

bool ReplyReader::isNil(pugi::xml_node n) {
    // The 1999 schema-instance namespace, which older toolkits still send, says "null".
    std::string_view v = ns_.attribute(n, kNsXsi, "nil").value();
    if (v.empty()) v = ns_.attribute(n, "http://www.w3.org/1999/XMLSchema-instance", "null").value();
    return v == "true" || v == "1";
}

// A body entry marked as not the root of the serialisation (a multiRef that
// the response refers to, say): root="0" in either encoding's namespace.
bool ReplyReader::notRoot(pugi::xml_node n) {
    for (const char* enc : {kNsSoapEnc11, kNsSoapEnc12}) {
        const std::string v = trimmed(ns_.attribute(n, enc, "root").value());
        if (v == "0" || v == "false") return true;
    }
    return false;
}

// The element an encoded reference names, anywhere in the envelope: id="x"
// for href="#x", enc:id="x" for the SOAP 1.2 encoding's enc:ref="x". The
// index is built on the first reference, in one walk.
pugi::xml_node ReplyReader::byId(std::string_view id, bool encoded12) {
    if (!indexed_) {
        indexed_ = true;
        size_t seen = 0;
        pugi::xml_node root = doc_.document_element();
        for (pugi::xml_node n = root; n;) {
            if ((++seen & 4095) == 0) checkTime();
            for (pugi::xml_attribute a : n.attributes()) {
                const std::string_view name = a.name();
                if (name == "id") ids_.emplace(a.value(), n);
                else if (localOf(name) == "id" && prefixOf(name) != "xmlns") {
                    const char* bound = ns_.lookup(n, prefixOf(name));
                    if (bound && std::string_view(bound) == kNsSoapEnc12) encIds_.emplace(a.value(), n);
                }
            }
            // Next element in document order.
            if (pugi::xml_node c = firstElement(n)) {
                n = c;
                continue;
            }
            while (n && n != root && !nextElement(n)) n = n.parent();
            n = n == root ? pugi::xml_node() : nextElement(n);
        }
    }
    const auto& index = encoded12 ? encIds_ : ids_;
    auto it = index.find(id);
    return it == index.end() ? pugi::xml_node() : it->second;
}

// Follows encoded references from n to the element that holds the value.
pugi::xml_node ReplyReader::dereference(pugi::xml_node n) {
    for (int hops = 0; hops <= kMaxReferenceHops; ++hops) {
        pugi::xml_node target;
        const std::string_view href = n.attribute("href").value();
        if (href.size() >= 2 && href[0] == '#') {
            target = byId(href.substr(1), false);
        } else if (pugi::xml_attribute ref = ns_.attribute(n, kNsSoapEnc12, "ref")) {
            target = byId(ref.value(), true);
        } else {
            return n;
        }
        if (!target) malformed("has a broken reference");
        n = target;
    }
    malformed("has references that lead in a circle, or more than " + std::to_string(kMaxReferenceHops) + " deep");
}

// The element of wrapper that an rpc:result names: its text is a qualified
// name, resolved where it stands.
pugi::xml_node ReplyReader::namedResult(pugi::xml_node wrapper, pugi::xml_node rpcResult) {
    const std::string qname = trimmed(textOf(rpcResult));
    const char* ns = qname.empty() ? nullptr : ns_.lookup(rpcResult, prefixOf(qname));
    if (ns) {
        const std::string_view local = localOf(qname);
        for (pugi::xml_node c = firstElement(wrapper); c; c = nextElement(c))
            if (c != rpcResult && ns_.is(c, ns, local)) return c;
    }
    // The name as the reply wrote it, cut short and with any secret masked.
    std::string shown = maskSecrets(qname.substr(0, 80), secrets_);
    if (qname.size() > 80) shown += "...";
    malformed("holds no result (its rpc:result names '" + shown + "', which it does not hold)");
}

void ReplyReader::checkCharacters(int httpStatus, std::string_view body) {
    Forbidden bad;
    const bool ok = httpStatus >= 200 && httpStatus < 300;
    const std::string status = ok ? "" : " (HTTP " + std::to_string(httpStatus) + ")";
    if (recodeWide(body, recoded_, bad)) {
        body = recoded_;
    } else if (DocumentEncoding e = documentEncoding(body); e.kind == DocumentEncoding::Kind::Unknown) {
        // The name as declared, cut short, unless a secret stands in the
        // declaration (a service that echoes the request there): a piece of
        // it could be left at the cut.
        const size_t declared = std::min(body.find("?>"), body.size());
        for (const std::string& secret : secrets_)
            for (const std::string& form : {secret, escaped(secret)})
                if (!form.empty() && body.find(form) < declared) e.name = "********";
        malformed(unknownEncodingText(e) + status);
    } else if (e.kind == DocumentEncoding::Kind::SingleByte) {
        // Read as UTF-8 from here on, like a reply in UTF-16.
        std::optional<size_t> missing;
        if (recodeToUtf8(body, e, recoded_, missing)) body = recoded_;
        if (missing)
            malformed("is not well-formed XML: its byte at offset " + std::to_string(*missing) +
                      " is no character of " + e.name + ", the encoding it declares" + status);
    }
    if (!bad) bad = findForbidden(body, true, &paired_);
    if (bad) refuse(bad, httpStatus);
    checked_ = true;
}

void ReplyReader::refuse(const Forbidden& bad, int httpStatus) {
    const bool ok = httpStatus >= 200 && httpStatus < 300;
    const std::string status = ok ? "" : " (HTTP " + std::to_string(httpStatus) + ")";
    malformed(std::string("is not well-formed XML: it holds ") + (bad.reference ? "a reference to " : "") +
              codePoint(bad.code) + ", a character XML cannot carry, at offset " + std::to_string(bad.offset) +
              status);
}

pugi::xml_node ReplyReader::result(int httpStatus, std::string_view body, char* writable) {
    const bool ok = httpStatus >= 200 && httpStatus < 300;
    if (!op_.hasOutput && body.find_first_not_of(" \t\r\n") == std::string_view::npos && ok)
        return {};  // a one-way operation: 202 Accepted and no envelope

    // The parser would turn &#0; into the end of a text, and lets other
    // characters XML forbids through: such a reply is refused before it is
    // read.
    if (!checked_) checkCharacters(httpStatus, body);
    if (!recoded_.empty()) {
        body = recoded_;
        writable = nullptr;
    }
    const pugi::xml_encoding encoding = pugi::encoding_utf8;

    inPlace_ = writable != nullptr;
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype;
    const bool parsed =
        !body.empty() && (inPlace_ ? doc_.load_buffer_inplace(writable, body.size(), options, encoding)
                              : doc_.load_buffer(body.data(), body.size(), options, encoding));
    checkTime();
    // A SOAP message may not carry a document type declaration. The parser
    // expands none of its entities; a reply that declares some is refused
    // rather than read with its references left as they stand.
    for (pugi::xml_node n = doc_.first_child(); parsed && n; n = n.next_sibling())
        if (n.type() == pugi::node_doctype) malformed("holds a document type declaration, which SOAP does not allow");
    pugi::xml_node env = parsed ? doc_.document_element() : pugi::xml_node();
    if (nestsDeeperThan(env, kMaxReplyDepth, [this] { checkTime(); }))
        malformed("is malformed: its elements nest more than " + std::to_string(kMaxReplyDepth) + " levels deep");

    SoapVersion v = SoapVersion::Soap11;
    bool isEnvelope = false;
    if (ns_.is(env, kNsSoapEnv11, "Envelope")) {
        isEnvelope = true;
    } else if (ns_.is(env, kNsSoapEnv12, "Envelope")) {
        isEnvelope = true;
        v = SoapVersion::Soap12;
    }
    pugi::xml_node bodyNode;
    if (isEnvelope)
        for (pugi::xml_node n : env.children())
            if (ns_.is(n, envNs(v), "Body")) bodyNode = n;
    if (!bodyNode) {
        if (!ok) httpError(httpStatus);
        malformed(std::string("is not a SOAP envelope") + (parsed ? "" : " (not XML)"));
    }
    // The response is the first body entry not marked as an independent
    // element that only stands there to be referred to.
    pugi::xml_node first = firstElement(bodyNode);
    while (first && notRoot(first)) first = nextElement(first);
    if (ns_.is(first, envNs(v), "Fault")) fault(first, v);
    if (!ok) httpError(httpStatus);
    if (!op_.hasOutput) return {};
    if (!first) malformed("holds no result");

    pugi::xml_node result = first;
    if (op_.outputWrapped) {
        pugi::xml_node wrapper = dereference(first);
        result = {};
        for (pugi::xml_node c = firstElement(wrapper); c; c = nextElement(c)) {
            if (ns_.is(c, kNsSoapRpc, "result")) {
                result = namedResult(wrapper, c);
                break;
            }
        }
        if (!result) result = firstElement(wrapper);
        if (!result) return {};  // an empty response wrapper: no result value
    }
    // A result declared a string may come typed as Base64 (some stacks send
    // any text that is not ASCII so): the type where the value stands wins
    // over the accessor's.
    const std::optional<bool> accessorBase64 = op_.textResult ? typedBase64(result) : std::nullopt;
    result = dereference(result);
    if (isNil(result)) return {};
    if (firstElement(result))
        fail(Err::ResultNotText, "The result of '" + op_.name + "' from " + shownUrl(url_) + " is a structure, not a text");
    if (op_.textResult) base64_ = typedBase64(result).value_or(accessorBase64.value_or(false));
    return result;
}

std::optional<bool> ReplyReader::typedBase64(pugi::xml_node n) {
    pugi::xml_attribute type = ns_.attribute(n, kNsXsi, "type");
    if (!type) type = ns_.attribute(n, "http://www.w3.org/1999/XMLSchema-instance", "type");
    if (!type) return std::nullopt;
    const std::string qname = trimmed(type.value());
    const char* ns = ns_.lookup(n, prefixOf(qname));
    if (!ns) return false;
    const std::string_view in(ns), local = localOf(qname);
    if (local == "base64Binary" && (in == kNsXsd || in == "http://www.w3.org/1999/XMLSchema" ||
                                    in == "http://www.w3.org/2000/10/XMLSchema"))
        return true;
    return in == kNsSoapEnc11 && (local == "base64" || local == "base64Binary");
}

size_t ReplyReader::settle(char* text, size_t n) {
    if (paired_) n = joinSurrogates(text, n);
    if (base64_) n = decodeText(text, n);
    return n;
}

size_t ReplyReader::decodeText(char* text, size_t n) {
    static constexpr auto kValues = [] {
        std::array<int8_t, 256> t{};
        t.fill(-1);
        for (int i = 0; i < 26; ++i) t['A' + i] = static_cast<int8_t>(i), t['a' + i] = static_cast<int8_t>(26 + i);
        for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
        t['+'] = 62;
        t['/'] = 63;
        return t;
    }();
    const std::string what = "holds a result typed as Base64 for the text the description declares";
    // Written behind where it is read: three bytes for every four characters.
    size_t out = 0;
    uint32_t group = 0;
    int chars = 0, pads = 0;
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;  // the type allows blanks between them
        const int v = kValues[c];
        if (c == '=' && chars >= 2 && chars + pads < 4) {
            ++pads;
            continue;
        }
        if (v < 0 || pads) malformed(what + ", which is not Base64");
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++chars == 4) {
            text[out++] = static_cast<char>(group >> 16);
            text[out++] = static_cast<char>(group >> 8);
            text[out++] = static_cast<char>(group);
            group = 0;
            chars = 0;
        }
    }
    if (pads && chars + pads != 4) malformed(what + ", which is not Base64");
    if (!pads && chars) malformed(what + ", which is not Base64");
    if (pads) {
        group <<= 6 * pads;
        text[out++] = static_cast<char>(group >> 16);
        if (pads == 1) text[out++] = static_cast<char>(group >> 8);
    }
    const std::string_view bytes(text, out);
    for (size_t i = 0; i < bytes.size();) {
        const size_t at = i;
        const char32_t c = detail::nextCodePoint(bytes, i);
        if (c == 0xFFFFFFFF || (c >= 0xD800 && c <= 0xDFFF))
            malformed(what + ", whose bytes are not UTF-8 (at byte " + std::to_string(at + 1) + ")");
        if (!isXmlChar(c))
            malformed(what + ", whose text holds " + codePoint(c) + ", a character XML cannot carry");
    }
    return out;
}

std::optional<TextRun> ReplyReader::longResult(int httpStatus, std::string_view body) {
    if (body.size() < kLongText) return std::nullopt;
    const std::optional<TextRun> run = longestPlainText(body);
    if (!run) return std::nullopt;
    // The characters are checked on the whole reply, once, for the whole
    // reading too (which a one-way operation's empty acceptance skips).
    if (!op_.hasOutput && httpStatus >= 200 && httpStatus < 300) return std::nullopt;
    checkCharacters(httpStatus, body);
    if (!recoded_.empty()) return std::nullopt;
    if (const std::optional<bool> base64 = runIsTheResult(httpStatus, body, *run))
        return TextRun{run->at, run->length, *base64};
    return std::nullopt;
}

std::optional<bool> ReplyReader::runIsTheResult(int httpStatus, std::string_view body, const TextRun& run) {
    // Up to the run, the parser reads both texts alike; where the one
    // character stands as a text of its own, the whole run does in the
    // reply, and the rest is the same again.
    std::string skeleton;
    skeleton.reserve(body.size() - run.length + 1);
    skeleton.append(body.substr(0, run.at)).append(1, 'x').append(body.substr(run.at + run.length));
    try {
        ReplyReader quick(op_, url_, secrets_, deadline_);
        quick.checked_ = true;
        const pugi::xml_node r = quick.result(httpStatus, skeleton, skeleton.data());
        const pugi::xml_node only = r ? onlyText(r) : pugi::xml_node();
        if (only && only.type() == pugi::node_pcdata && only.value() == skeleton.data() + run.at)
            return quick.base64_;
    } catch (const AutomationError&) {
        // The whole reading fails the same way, or reads the run elsewhere.
    }
    return std::nullopt;
}

std::optional<TextRun> ReplyReader::uncheckedLongResult(int httpStatus, std::string_view body) {
    if (body.size() < kLongText) return std::nullopt;
    if (!op_.hasOutput && httpStatus >= 200 && httpStatus < 300) return std::nullopt;
    // Only a reply read as the UTF-8 it is: none that starts as UTF-16 or
    // UTF-32 may (a byte order mark, or a zero byte), nor one declaring
    // another encoding.
    const auto first = static_cast<unsigned char>(body[0]);
    if (first == 0 || first == 0xFE || first == 0xFF || body[1] == '\0') return std::nullopt;
    if (documentEncoding(body).kind != DocumentEncoding::Kind::Utf8) return std::nullopt;
    const std::optional<TextRun> run = longestPlainText(body, false);
    if (!run) return std::nullopt;
    const std::optional<bool> base64 = runIsTheResult(httpStatus, body, *run);
    if (!base64 || *base64) return std::nullopt;
    // The run is a text between two tags: what stands before it ends
    // outside any markup, and what follows starts a tag. A character XML
    // cannot carry before it is the first of the reply; one after it may come
    // after one in the run, which the whole reading finds first.
    if (const Forbidden bad = findForbidden(body.substr(0, run->at), true, &paired_)) refuse(bad, httpStatus);
    if (findForbidden(body.substr(run->at + run->length), true, &paired_)) return std::nullopt;
    return run;
}

BStr ReplyReader::read(int httpStatus, std::string_view body, char* writable) {
    if (writable)
        if (const std::optional<TextRun> run = longResult(httpStatus, body)) {
            char* text = writable + run->at;
            return fromUtf8Consuming(text, run->base64 ? decodeText(text, run->length) : run->length);
        }
    const pugi::xml_node r = result(httpStatus, body, writable);
    if (!r) return {};
    // A single text node, the usual case, is converted without a copy.
    if (const pugi::xml_node only = onlyText(r)) {
        // Read in place from the reply's own buffer, which nothing reads
        // afterwards: its pages can go as they are converted. (The parser's
        // texts are its own to rewrite, in place or not.)
        char* text = const_cast<char*>(only.value());
        const size_t n = settle(text, std::strlen(text));
        if (inPlace_) return fromUtf8Consuming(text, n);
        return fromUtf8(std::string_view(text, n));
    }
    std::string text = textOf(r);
    settle(text);
    return fromUtf8(text);
}

std::string ReplyReader::readUtf8(int httpStatus, std::string& body) {
    if (const std::optional<TextRun> run = longResult(httpStatus, body)) {
        char* text = body.data() + run->at;
        return cutTo(body, text, run->base64 ? decodeText(text, run->length) : run->length);
    }
    const pugi::xml_node r = result(httpStatus, body, body.data());
    if (!r) return {};
    if (const pugi::xml_node only = onlyText(r); only && inPlace_) {
        // The text already stands in body, decoded: it moves to the front and
        // body becomes the result, with no second buffer of its size.
        char* text = const_cast<char*>(only.value());
        return cutTo(body, text, settle(text, std::strlen(text)));
    }
    std::string text = textOf(r);
    settle(text);
    return text;
}

// The quick reading of a small reply -----------------------------------------
//
// Most replies are small and written alike: an envelope, its body, the
// response and in it the result, one text. QuickReader reads such a reply in
// one pass over its bytes, without building a document, resolving the
// namespaces of the few elements the answer depends on as it goes, and
// checking the characters on the way. It takes a reply only where it knows
// the answer the whole reading would give: a result that is one plain text
// under an HTTP success status, with no reference to follow, no xsi:nil, no
// Base64 type for a string and no rpc:result. Whatever else it meets makes it
// give up: a fault, a comment, a CDATA section, a processing instruction or a
// document type, CR anywhere the parser would rewrite it, a tab or line break
// in an attribute value, an entity other than XML's five, a reference to a
// character XML cannot carry, a raw character XML cannot carry, a name that
// is not plain ASCII, a repeated declaration, a second body, deeper nesting
// than a reply needs, anything malformed. The whole reading then reads the
// reply, and gives its result or its error as it always has.
constexpr size_t kQuickLargest = kLongText;  // larger replies are read the whole way
constexpr size_t kQuickDepth = 32;
constexpr size_t kQuickDeclarations = 32;

// Where the result's text stands in the reply, and whether it holds
// references that are still to be decoded.
struct QuickText {
    size_t at = 0, length = 0;
    bool references = false;
};

class QuickReader {
public:
    QuickReader(const BoundOperation& op, std::string_view s) : op_(op), s_(s) {}

    bool read(int httpStatus, QuickText& out) {
        if (httpStatus < 200 || httpStatus >= 300) return false;
        if (!op_.hasOutput || s_.empty() || s_.size() > kQuickLargest) return false;
        if (!declaration()) return false;
        while (i_ < s_.size()) {
            if (s_[i_] == '<') {
                if (!tag()) return false;
            } else if (!text()) {
                return false;
            }
        }
        // The envelope closed, with its body and a response in it.
        if (depth_ != 0 || !rootClosed_ || !firstEntry_) return false;
        out = QuickText{resultAt_, resultEnd_ - resultAt_, resultReferences_};
        // The parser turns CR into LF.
        return std::memchr(s_.data() + out.at, '\r', out.length) == nullptr;
    }

private:
    enum class Kind : uint8_t { Envelope, Body, Wrapper, Result, Other };
    // A stretch of the reply (plain, so that the tables below cost nothing
    // to set up).
    struct Span {
        const char* p;
        size_t n;
        std::string_view view() const { return {p, n}; }
    };
    struct Open {
        Span name;
        size_t declarations;  // the declarations in force on the parent
        Kind kind;
    };
    struct Declaration {
        Span prefix, uri;
    };
    // A qualified name as read: the whole, its prefix (empty for none) and
    // its local part.
    struct Name {
        std::string_view whole, prefix, local;
    };
    // What the attributes of the element just read say.
    struct Marks {
        bool root = false;       // a root attribute (root="0" marks an entry that is not the response)
        bool reference = false;  // href or a ref: a value held elsewhere
        bool nil = false;        // xsi:nil or the 1999 null
        bool base64 = false;     // typed as Base64
    };

    static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

    // The bytes of the names read here: 2 those that may start one (and its
    // part after a colon), 1 those that may follow.
    static constexpr std::array<uint8_t, 256> kNameBytes = [] {
        std::array<uint8_t, 256> t{};
        for (int c = 0; c < 256; ++c) {
            const bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
            const bool follows = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
            t[static_cast<size_t>(c)] = static_cast<uint8_t>((start ? 2 : 0) | (follows ? 1 : 0));
        }
        return t;
    }();
    bool nameByte(size_t i, uint8_t kind) const {
        return i < s_.size() && (kNameBytes[static_cast<unsigned char>(s_[i])] & kind);
    }

    // The length of the leading run of name bytes ([A-Za-z0-9_.-]) at i.
    size_t nameRun(size_t i) const {
        size_t k = i;
#if defined(__SSE2__)
        for (; k + 16 <= s_.size(); k += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + k));
            // Letters: x | 0x20 in 'a'..'z'; digits; and _ - . (signed
            // comparisons after a shift of the range to the bottom).
            const __m128i lower = _mm_or_si128(x, _mm_set1_epi8(0x20));
            const __m128i letter = _mm_cmplt_epi8(_mm_add_epi8(lower, _mm_set1_epi8(static_cast<char>(0x80 - 'a'))),
                                                  _mm_set1_epi8(static_cast<char>(-128 + 26)));
            const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - '0'))),
                                                 _mm_set1_epi8(static_cast<char>(-128 + 10)));
            __m128i ok = _mm_or_si128(letter, digit);
            ok = _mm_or_si128(ok, _mm_cmpeq_epi8(x, _mm_set1_epi8('_')));
            ok = _mm_or_si128(ok, _mm_cmpeq_epi8(x, _mm_set1_epi8('-')));
            ok = _mm_or_si128(ok, _mm_cmpeq_epi8(x, _mm_set1_epi8('.')));
            const unsigned stop = ~static_cast<unsigned>(_mm_movemask_epi8(ok)) & 0xFFFFu;
            if (stop) return k + static_cast<size_t>(__builtin_ctz(stop)) - i;
        }
#endif
        while (nameByte(k, 1)) ++k;
        return k - i;
    }

    // A name of plain ASCII with at most one colon, inside it; empty when
    // none stands at i_.
    Name name() {
        Name out;
        const size_t start = i_;
        if (!nameByte(i_, 2)) return out;
        i_ += 1 + nameRun(i_ + 1);
        const char* p = s_.data();
        if (i_ + 1 < s_.size() && p[i_] == ':' && nameByte(i_ + 1, 2)) {
            out.prefix = std::string_view(p + start, i_ - start);
            const size_t local = i_ + 1;
            i_ = local + 1 + nameRun(local + 1);
            out.local = std::string_view(p + local, i_ - local);
        } else {
            out.local = std::string_view(p + start, i_ - start);
        }
        out.whole = std::string_view(p + start, i_ - start);
        return out;
    }

    // Whether text is the word w.
    template <size_t N>
    static bool is(std::string_view text, const char (&w)[N]) {
        return text.size() == N - 1 && std::memcmp(text.data(), w, N - 1) == 0;
    }

    // The length of the leading run of printable ASCII in p[0..n) other than
    // quote, '<' and '&': 16 bytes at a time where the processor has vectors.
    static size_t plainValueRun(const char* p, size_t n, char quote) {
        size_t i = 0;
#if defined(__SSE2__)
        const __m128i q = _mm_set1_epi8(quote), lt = _mm_set1_epi8('<'), amp = _mm_set1_epi8('&'),
                      space = _mm_set1_epi8(0x20);
        for (; i + 16 <= n; i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(x, q), _mm_cmpeq_epi8(x, lt));
            stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, amp));
            stop = _mm_or_si128(stop, _mm_cmplt_epi8(x, space));  // signed: the bytes from 0x80 too
            if (const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(stop)))
                return i + static_cast<size_t>(__builtin_ctz(m));
        }
#endif
        for (; i < n; ++i) {
            const auto c = static_cast<unsigned char>(p[i]);
            if (c < 0x20 || c >= 0x80 || c == static_cast<unsigned char>(quote) || c == '<' || c == '&') break;
        }
        return i;
    }

    // Whether the byte at i may stand as it is where it stands (i is a
    // control or a byte from 0x80): tab and LF may, the other controls may
    // not, nor U+FFFE, U+FFFF or a surrogate encoded in UTF-8, which XML
    // cannot carry.
    bool fine(size_t i) const {
        const auto b = static_cast<unsigned char>(s_[i]);
        if (b < 0x20) return b == '\t' || b == '\n';
        if (b != 0xEF && b != 0xED) return true;
        if (i + 2 >= s_.size()) return false;
        const auto b1 = static_cast<unsigned char>(s_[i + 1]), b2 = static_cast<unsigned char>(s_[i + 2]);
        if (b == 0xEF) return !(b1 == 0xBF && (b2 & 0xFE) == 0xBE);  // U+FFFE, U+FFFF
        return (b1 & 0xE0) != 0xA0;                                     // a surrogate
    }

    // The XML declaration, when the reply starts with one: the encoding it
    // declares must be read as UTF-8.
    bool declaration() {
        const char first = s_[0];
        if (first != '<' && !blank(first)) return false;  // a byte order mark, UTF-16, ...
        if (s_.compare(0, 5, "<?xml") != 0) return true;
        if (s_.size() < 7 || !blank(s_[5])) return false;
        const size_t end = s_.find("?>", 6);
        if (end == std::string_view::npos) return false;
        for (size_t k = 5; k < end;) {
            k += plainValueRun(s_.data() + k, end - k, '<');
            if (k < end && (s_[k] == '<' || s_[k] == '&' || !fine(k))) return false;
            if (k < end) ++k;
        }
        if (!declaresUtf8(s_.substr(5, end - 5)) && documentEncoding(s_).kind != DocumentEncoding::Kind::Utf8)
            return false;
        i_ = end + 2;
        return true;
    }

    // Whether a declaration says UTF-8 plainly: no encoding, or encoding
    // "UTF-8" in any case. (Any other is for documentEncoding to judge.)
    static bool declaresUtf8(std::string_view d) {
        const size_t at = d.find("encoding");
        if (at == std::string_view::npos) return true;
        size_t k = at + 8;
        while (k < d.size() && blank(d[k])) ++k;
        if (k >= d.size() || d[k] != '=') return false;
        for (++k; k < d.size() && blank(d[k]);) ++k;
        if (k + 7 > d.size() || (d[k] != '"' && d[k] != '\'') || d[k + 6] != d[k]) return false;
        const std::string_view v = d.substr(k + 1, 5);
        return (v[0] | 0x20) == 'u' && (v[1] | 0x20) == 't' && (v[2] | 0x20) == 'f' && v[3] == '-' && v[4] == '8';
    }

    // Text up to the next tag: checked, and kept when it is the result's.
    bool text() {
        const bool inResult = depth_ && open_[depth_ - 1].kind == Kind::Result;
        const size_t start = i_;
        while (i_ < s_.size()) {
            i_ += kernels::plainXmlBytes(s_.data() + i_, s_.size() - i_);
            if (i_ >= s_.size()) break;
            const char c = s_[i_];
            if (c == '<') break;
            if (c == '&') {
                if (!reference()) return false;
                if (inResult) resultReferences_ = true;
                continue;
            }
            if (!fine(i_)) return false;
            ++i_;
        }
        // Outside the envelope only blanks may stand.
        if (depth_) return true;
        for (size_t k = start; k < i_; ++k)
            if (!blank(s_[k]) && s_[k] != '\r') return false;
        return true;
    }

    // One of XML's five entities or a character reference to a character
    // XML carries (neither half of a surrogate pair), at i_.
    bool reference() {
        const size_t semi = s_.find(';', i_ + 1);
        if (semi == std::string_view::npos || semi - i_ > 12) return false;
        const std::string_view ref = s_.substr(i_ + 1, semi - i_ - 1);
        i_ = semi + 1;
        if (ref == "lt" || ref == "gt" || ref == "amp" || ref == "quot" || ref == "apos") return true;
        if (ref.size() < 2 || ref[0] != '#') return false;
        const bool hex = ref[1] == 'x';
        const std::string_view digits = ref.substr(hex ? 2 : 1);
        if (digits.empty() || digits.size() > 8) return false;
        uint32_t value = 0;
        for (char c : digits) {
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (d < 0) return false;
            value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        }
        return isXmlChar(value);
    }

    // The namespace bound to prefix by the declarations in force: the
    // nearest one, "" for none (an unbound prefix names no namespace either).
    std::string_view bound(std::string_view prefix) const {
        if (is(prefix, "xml")) return kNsXml;
        for (size_t k = declared_; k-- > 0;)
            if (declarations_[k].prefix.view() == prefix) return declarations_[k].uri.view();
        return {};
    }

    bool tag() {
        if (i_ + 1 >= s_.size()) return false;
        const char after = s_[i_ + 1];
        if (after == '!' || after == '?') return false;  // comments, CDATA, instructions, a document type
        if (after == '/') return endTag();
        return startTag();
    }

    bool endTag() {
        if (!depth_) return false;
        const size_t at = i_;
        const std::string_view open = open_[depth_ - 1].name.view();
        i_ += 2;
        if (s_.compare(i_, open.size(), open) != 0) return false;
        i_ += open.size();
        while (i_ < s_.size() && blank(s_[i_])) ++i_;
        if (i_ >= s_.size() || s_[i_] != '>') return false;  // a longer name, or no end
        ++i_;
        close(at);
        return true;
    }

    // The element open last ends at at.
    void close(size_t at) {
        const Open& element = open_[--depth_];
        if (element.kind == Kind::Result) resultEnd_ = at;
        declared_ = element.declarations;
        if (!depth_) rootClosed_ = true;
    }

    bool startTag() {
        if (rootClosed_ || depth_ >= kQuickDepth) return false;
        ++i_;
        const Name element = name();
        if (element.whole.empty() || is(element.prefix, "xmlns")) return false;
        const size_t before = declared_;
        Marks marks;
        bool selfClosing = false;
        for (;;) {
            const size_t blanks = i_;
            while (i_ < s_.size() && blank(s_[i_])) ++i_;
            if (i_ >= s_.size()) return false;
            if (s_[i_] == '>') {
                ++i_;
                break;
            }
            if (s_[i_] == '/') {
                if (i_ + 1 >= s_.size() || s_[i_ + 1] != '>') return false;
                i_ += 2;
                selfClosing = true;
                break;
            }
            if (i_ == blanks) return false;  // attributes stand apart
            if (!attribute(before, marks)) return false;
        }
        const Kind parent = depth_ ? open_[depth_ - 1].kind : Kind::Other;
        Kind kind = Kind::Other;
        const std::string_view local = element.local;
        if (!depth_) {
            const std::string_view ns = bound(element.prefix);
            if (!is(local, "Envelope")) return false;
            if (ns == kNsSoapEnv11) version_ = SoapVersion::Soap11;
            else if (ns == kNsSoapEnv12) version_ = SoapVersion::Soap12;
            else return false;
            kind = Kind::Envelope;
        } else if (parent == Kind::Envelope) {
            if (is(local, "Body") && bound(element.prefix) == envNs(version_)) {
                if (body_) return false;  // the last one counts
                body_ = true;
                kind = Kind::Body;
            }
        } else if (parent == Kind::Body) {
            if (!firstEntry_) {
                firstEntry_ = true;
                if (marks.root || marks.reference) return false;
                if (is(local, "Fault") && bound(element.prefix) == envNs(version_)) return false;
                kind = op_.outputWrapped ? Kind::Wrapper : Kind::Result;
            }
        } else if (parent == Kind::Wrapper) {
            if (is(local, "result") && bound(element.prefix) == kNsSoapRpc) return false;
            if (!result_) kind = Kind::Result;
        } else if (parent == Kind::Result) {
            return false;  // a structure, not a text
        }
        if (kind == Kind::Result) {
            if (marks.reference || marks.nil || (op_.textResult && marks.base64)) return false;
            result_ = true;
            resultAt_ = resultEnd_ = i_;
        }
        open_[depth_++] = Open{{element.whole.data(), element.whole.size()}, before, kind};
        if (selfClosing) close(i_);
        return true;
    }

    // name="value" or name='value': a namespace declaration is put in force,
    // and what the reading must know of the others is marked.
    bool attribute(size_t before, Marks& marks) {
        const Name attr = name();
        if (attr.whole.empty() || i_ + 1 >= s_.size() || s_[i_] != '=') return false;
        const char quote = s_[++i_];
        if (quote != '"' && quote != '\'') return false;
        const size_t start = ++i_;
        for (;;) {
            i_ += plainValueRun(s_.data() + i_, s_.size() - i_, quote);
            if (i_ >= s_.size()) return false;
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == static_cast<unsigned char>(quote)) break;
            // The parser rewrites references, tabs and line breaks here.
            if (c < 0x80 || !fine(i_)) return false;
            ++i_;
        }
        const std::string_view value(s_.data() + start, i_ - start);
        ++i_;
        const std::string_view local = attr.local;
        if (is(attr.whole, "xmlns") || is(attr.prefix, "xmlns")) {
            const std::string_view declared = attr.prefix.empty() ? std::string_view() : local;
            for (size_t k = before; k < declared_; ++k)
                if (declarations_[k].prefix.view() == declared) return false;
            if (declared_ >= kQuickDeclarations) return false;
            declarations_[declared_++] = Declaration{{declared.data(), declared.size()}, {value.data(), value.size()}};
            return true;
        }
        if (is(local, "root")) marks.root = true;
        else if (is(local, "href") || is(local, "ref")) marks.reference = true;
        else if (is(local, "nil") || is(local, "null")) marks.nil = true;
        else if (is(local, "type")) {
            size_t b = 0, e = value.size();
            while (b < e && value[b] == ' ') ++b;
            while (e > b && value[e - 1] == ' ') --e;
            const std::string_view typeLocal = localOf(std::string_view(value.data() + b, e - b));
            if (is(typeLocal, "base64Binary") || is(typeLocal, "base64")) marks.base64 = true;
        }
        return true;
    }

    const BoundOperation& op_;
    std::string_view s_;
    size_t i_ = 0;
    Open open_[kQuickDepth];
    size_t depth_ = 0;
    Declaration declarations_[kQuickDeclarations];
    size_t declared_ = 0;
    SoapVersion version_ = SoapVersion::Soap11;
    bool rootClosed_ = false, body_ = false, firstEntry_ = false, result_ = false;
    size_t resultAt_ = 0, resultEnd_ = 0;
    bool resultReferences_ = false;
};

// The references of an entry's text decoded in place (they were checked as
// the quick reading met them): returns its new length.
size_t decodeReferences(char* text, size_t n) {
    size_t out = 0;
    for (size_t i = 0; i < n;) {
        if (text[i] != '&') {
            text[out++] = text[i++];
            continue;
        }
        const size_t semi = static_cast<size_t>(static_cast<const char*>(std::memchr(text + i, ';', n - i)) - text);
        const std::string_view ref(text + i + 1, semi - i - 1);
        i = semi + 1;
        if (ref[0] == '#') {
            const bool hex = ref[1] == 'x';
            uint32_t value = 0;
            for (char c : ref.substr(hex ? 2 : 1))
                value = value * (hex ? 16 : 10) +
                        static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            out += utf8::encode(value, text + out);
        } else {
            text[out++] = ref == "lt" ? '<' : ref == "gt" ? '>' : ref == "amp" ? '&' : ref == "quot" ? '"' : '\'';
        }
    }
    return out;
}

// The quick reading of body, when it takes it and the reading's time has
// not run out (the whole reading then says so).
bool quick(const BoundOperation& op, int httpStatus, std::string_view body,
           std::chrono::steady_clock::time_point deadline, QuickText& q) {
    if (!QuickReader(op, body).read(httpStatus, q)) return false;
    return deadline == std::chrono::steady_clock::time_point::max() || std::chrono::steady_clock::now() <= deadline;
}

// A result in UTF-8 as reading it as text gives it: a byte sequence that is
// not UTF-8 reads U+FFFD there, and so it does here. (A reply whose texts are
// not the UTF-8 it claims is read, not refused.)
std::string asText(std::string text) {
    if (utf8::isValid(text)) return text;
    return toUtf8(fromUtf8(text));
}

}  // namespace

BStr readReply(const BoundOperation& op, int httpStatus, std::string_view body, const std::string& url,
               const std::vector<std::string>& secrets, std::chrono::steady_clock::time_point deadline) {
    if (QuickText q; quick(op, httpStatus, body, deadline, q)) {
        const std::string_view text = body.substr(q.at, q.length);
        if (!q.references) return fromUtf8(text);
        std::string decoded(text);
        decoded.resize(decodeReferences(decoded.data(), decoded.size()));
        return fromUtf8(decoded);
    }
    return readReplyWhole(op, httpStatus, body, url, secrets, deadline);
}

BStr readReplyWhole(const BoundOperation& op, int httpStatus, std::string_view body, const std::string& url,
                    const std::vector<std::string>& secrets, std::chrono::steady_clock::time_point deadline) {
    return ReplyReader(op, url, secrets, deadline).read(httpStatus, body);
}

bool readSmallReply(const BoundOperation& op, int httpStatus, std::string_view body, std::string& result) {
    QuickText q;
    if (!QuickReader(op, body).read(httpStatus, q)) return false;
    result.assign(body.substr(q.at, q.length));
    if (q.references) result.resize(decodeReferences(result.data(), result.size()));
    return true;
}

BStr readReplyInPlace(const BoundOperation& op, int httpStatus, std::string& body, const std::string& url,
                      const std::vector<std::string>& secrets, std::chrono::steady_clock::time_point deadline) {
    if (QuickText q; quick(op, httpStatus, body, deadline, q)) {
        char* text = body.data() + q.at;
        return fromUtf8(std::string_view(text, q.references ? decodeReferences(text, q.length) : q.length));
    }
    return ReplyReader(op, url, secrets, deadline).read(httpStatus, body, body.data());
}

std::string readReplyUtf8InPlace(const BoundOperation& op, int httpStatus, std::string& body, const std::string& url,
                                 const std::vector<std::string>& secrets,
                                 std::chrono::steady_clock::time_point deadline) {
    if (QuickText q; quick(op, httpStatus, body, deadline, q)) {
        char* text = body.data() + q.at;
        const size_t n = q.references ? decodeReferences(text, q.length) : q.length;
        std::memmove(body.data(), text, n);
        body.resize(n);
        return asText(std::move(body));
    }
    return asText(ReplyReader(op, url, secrets, deadline).readUtf8(httpStatus, body));
}

Utf8Result readReplyUtf8Unchecked(const BoundOperation& op, int httpStatus, std::string& body,
                                  const std::string& url, const std::vector<std::string>& secrets,
                                  std::chrono::steady_clock::time_point deadline) {
    Utf8Result result;
    if (const std::optional<TextRun> run =
            ReplyReader(op, url, secrets, deadline).uncheckedLongResult(httpStatus, body)) {
        result.buffer = std::move(body);
        result.at = run->at;
        result.length = run->length;
        // The check is the whole reading, from the reply as it came: the
        // same result and the same errors as readReplyUtf8InPlace.
        result.checker = [&op, httpStatus, url, secrets, deadline](Utf8Result& r) {
            std::string text = readReplyUtf8InPlace(op, httpStatus, r.buffer, url, secrets, deadline);
            r.buffer = std::move(text);
            r.at = 0;
            r.length = r.buffer.size();
        };
        return result;
    }
    result.buffer = readReplyUtf8InPlace(op, httpStatus, body, url, secrets, deadline);
    result.length = result.buffer.size();
    return result;
}

}  // namespace tarvik::soap
