#include "soap/binding.hpp"


#include <array>
#include <cstring>

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "soap/errors.hpp"
#include "soap/url_text.hpp"
#include "soap/xml_encoding.hpp"
#include "soap/xml_ns.hpp"
#include "soap/xml_text.hpp"
#include "util/codec_kernels.hpp"
#include "util/huge_pages.hpp"

namespace tarvik::soap {

using namespace xmlns;

namespace {

const char* envNs(SoapVersion v) { return v == SoapVersion::Soap12 ? kNsSoapEnv12 : kNsSoapEnv11; }

std::string hexUnit(char16_t c) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s = "U+";
    for (int shift = 12; shift >= 0; shift -= 4) s.push_back(digits[(c >> shift) & 0xF]);
    return s;
}

// Writes the start tag of an element named name, where "m" is bound to
// scopeNs. Other namespaces get a prefix of their own, declared on the tag.
void openTag(std::string& out, const QName& name, const std::string& scopeNs) {
    out += '<';
    if (name.ns.empty()) {
        out += name.local;
    } else if (name.ns == scopeNs) {
        out += "m:";
        out += name.local;
    } else {
        out += "p:";
        out += name.local;
        out += " xmlns:p=\"";
        appendEscaped(out, name.ns);
        out += '"';
    }
}

void closeTag(std::string& out, const QName& name, const std::string& scopeNs) {
    out += "</";
    if (!name.ns.empty()) out += name.ns == scopeNs ? "m:" : "p:";
    out += name.local;
    out += '>';
}

// An argument's text escaped into the envelope: UTF-16, or UTF-8 that has
// passed the check in writeEnvelope (plain ASCII).
void appendArgument(std::string& out, const CallArgument& value) {
    if (const auto* wide = std::get_if<BStrView>(&value)) appendEscaped(out, *wide);
    else appendEscaped(out, std::get<std::string_view>(value));
}

template <typename Value>
void writeParam(std::string& out, const BoundOperation& op, const Param& p, Value&& value, const std::string& scopeNs) {
    openTag(out, p.name, scopeNs);
    if (op.inputUse == Use::Encoded) {
        if (p.type.empty() || p.type.ns == kNsXsd) {
            out += " xsi:type=\"xsd:";
            out += p.type.empty() ? std::string("string") : p.type.local;
            out += '"';
        } else {
            out += " xmlns:t=\"";
            appendEscaped(out, p.type.ns);
            out += "\" xsi:type=\"t:";
            out += p.type.local;
            out += '"';
        }
    }
    out += '>';
    value(out);
    closeTag(out, p.name, scopeNs);
}

// Writes the start tag of a child of the body (the wrapper, or a bare part),
// its namespace bound to "m"; encoded, with the encoding style and, for a
// part that carries a value, its type.
void openBodyChild(std::string& out, const BoundOperation& op, const QName& name, bool typedValue) {
    out += '<';
    if (!name.ns.empty()) out += "m:";
    out += name.local;
    if (!name.ns.empty()) {
        out += " xmlns:m=\"";
        appendEscaped(out, name.ns);
        out += '"';
    }
    if (op.inputUse == Use::Encoded) {
        out += " env:encodingStyle=\"";
        appendEscaped(out, op.encodingStyle);
        out += '"';
        if (typedValue) out += " xsi:type=\"xsd:string\"";
    }
    out += '>';
}

}  // namespace

namespace {

// Writes op's envelope, value(out, i) writing the text of argument i where it
// stands.
template <typename Value>
void writeEnvelopeWith(std::string& out, const BoundOperation& op, Value&& value) {
    const char* env = envNs(op.version);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<env:Envelope xmlns:env=\"";
    out += env;
    out += "\" xmlns:xsd=\"";
    out += kNsXsd;
    out += "\" xmlns:xsi=\"";
    out += kNsXsi;
    out += '"';
    if (op.inputUse == Use::Encoded) {
        out += " xmlns:enc=\"";
        appendEscaped(out, op.encodingStyle);
        out += '"';
    }
    out += "><env:Body>";
    if (op.wrapped) {
        openBodyChild(out, op, op.wrapper, false);
        for (size_t i = 0; i < op.params.size(); ++i)
            writeParam(out, op, op.params[i], [&](std::string& o) { value(o, i); }, op.wrapper.ns);
        closeTag(out, op.wrapper, op.wrapper.ns);
    } else {
        for (size_t i = 0; i < op.params.size(); ++i) {
            const Param& p = op.params[i];
            openBodyChild(out, op, p.name, true);
            value(out, i);
            closeTag(out, p.name, p.name.ns);
        }
    }
    out += "</env:Body></env:Envelope>";
}

void checkArgumentCount(const BoundOperation& op, size_t given) {
    if (given != op.params.size()) {
        fail(Err::WrongArgumentCount, "The operation '" + op.name + "' takes " + std::to_string(op.params.size()) +
                                          " argument" + (op.params.size() == 1 ? "" : "s") + ", " +
                                          std::to_string(given) + " given");
    }
}

}  // namespace

EnvelopeParts envelopeParts(const BoundOperation& op) {
    // Only XML names can be written as element and type names.
    for (size_t i = 0; i <= op.params.size(); ++i) {
        const std::string& n = i < op.params.size() ? op.params[i].name.local : op.wrapped ? op.wrapper.local : op.name;
        const std::string& t = i < op.params.size() ? op.params[i].type.local : op.name;
        if (!isNcName(n) || (!t.empty() && !isNcName(t)))
            fail(Err::WsdlMalformed, "The operation '" + op.name + "' uses a name that is not an XML name");
    }
    EnvelopeParts parts;
    std::string piece;
    writeEnvelopeWith(piece, op, [&](std::string& out, size_t) {
        parts.pieces.push_back(std::move(out));
        out.clear();
    });
    parts.pieces.push_back(std::move(piece));
    for (const std::string& p : parts.pieces) parts.bytes += p.size();
    return parts;
}

std::string buildEnvelope(const BoundOperation& op, const std::vector<BStr>& args) {
    std::vector<CallArgument> views(args.begin(), args.end());
    return writeEnvelope(op, views);
}

std::string writeEnvelope(const BoundOperation& op, const std::vector<CallArgument>& given) {
    checkArgumentCount(op, given.size());
    return writeEnvelope(envelopeParts(op), op, given);
}

std::string writeEnvelope(const EnvelopeParts& parts, const BoundOperation& op,
                          const std::vector<CallArgument>& given) {
    checkArgumentCount(op, given.size());
    // A UTF-8 argument of plain ASCII is checked and written as it stands;
    // any other is taken through UTF-16 like a text given in that form, so
    // that both forms of a text give the same envelope and the same errors.
    std::vector<CallArgument> recast;  // given, with the arguments taken through UTF-16
    std::vector<BStr> widened;
    const std::vector<CallArgument>* in = &given;
    auto refuse = [&op](size_t i, char16_t unit, size_t at) {
        fail(Err::InvalidXmlCharacter, "Argument " + std::to_string(i + 1) + " of the operation '" + op.name +
                                           "' holds a character that XML cannot carry (" + hexUnit(unit) +
                                           " at position " + std::to_string(at + 1) + ")");
    };
    size_t bytes = parts.bytes + 16;
    size_t least = parts.bytes;  // what the envelope takes at least
    for (size_t i = 0; i < given.size(); ++i) {
        if (const auto* utf8 = std::get_if<std::string_view>(&given[i])) {
            const size_t stop = firstNonPlainAscii(*utf8);
            if (stop == std::string_view::npos) {
                bytes += utf8->size() * 9 / 8;
                least += utf8->size();
                continue;
            }
            if (static_cast<unsigned char>((*utf8)[stop]) < 0x80) refuse(i, static_cast<char16_t>((*utf8)[stop]), stop);
            if (recast.empty()) {
                recast = given;
                widened.reserve(given.size());  // the views into it stay valid
                in = &recast;
            }
            widened.push_back(fromUtf8(*utf8));
            recast[i] = BStrView(widened.back());
        }
        const BStrView wide = std::get<BStrView>((*in)[i]);
        const size_t bad = findInvalidXmlChar(wide);
        if (bad != BStrView::npos) refuse(i, wide[bad], bad);
        bytes += wide.size() * 3 / 2;
        least += wide.size();
    }

    const std::vector<CallArgument>& args = *in;
    std::string out;
    out.reserve(bytes);
    // Huge pages only over what is surely written: the room left for
    // escapes stays in small pages, untouched unless it is needed.
    adviseHugePages(out.data(), least);
    out += parts.pieces[0];
    for (size_t i = 0; i < args.size(); ++i) {
        appendArgument(out, args[i]);
        out += parts.pieces[i + 1];
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> requestHeaders(const BoundOperation& op) {
    std::vector<std::pair<std::string, std::string>> h;
    if (op.version == SoapVersion::Soap12) {
        std::string ct = "application/soap+xml; charset=utf-8";
        if (!op.soapAction.empty()) ct += "; action=\"" + op.soapAction + "\"";
        h.emplace_back("Content-Type", std::move(ct));
    } else {
        h.emplace_back("Content-Type", "text/xml; charset=utf-8");
        h.emplace_back("SOAPAction", "\"" + op.soapAction + "\"");
    }
    return h;
}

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

// Characters --------------------------------------------------------------

bool isXmlChar(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

std::string codePoint(uint32_t c) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (int shift = 20; shift >= 0; shift -= 4)
        if (s.size() || (c >> shift) || shift <= 12) s.push_back(digits[(c >> shift) & 0xF]);
    return "U+" + s;
}

struct Forbidden {
    size_t offset = std::string_view::npos;
    uint32_t code = 0;
    bool reference = false;
    explicit operator bool() const { return offset != std::string_view::npos; }
};

bool startsAt(std::string_view s, size_t i, std::string_view what) { return s.compare(i, what.size(), what) == 0; }

// The first character XML 1.0 cannot carry in text, raw or as a character
// reference (references inside comments, CDATA sections and processing
// instructions are plain text and do not count). utf8: the text is UTF-8, so
// raw U+FFFE, U+FFFF and encoded surrogates count too; otherwise it is a
// single-byte encoding in which only the control bytes can be wrong.
// References to the two halves of a surrogate pair, the high one followed at
// once by the low one (&#xD83D;&#xDE00;, as some stacks write a character
// outside the Basic Multilingual Plane), stand for that one character; paired
// is then set, and the parser's texts hold each half as a sequence of its own
// until joinSurrogates joins them. A lone half is a character XML cannot
// carry.
Forbidden findForbidden(std::string_view s, bool utf8, bool* paired = nullptr) {
    std::string_view until;  // inside a comment, a CDATA section or a processing instruction: its end
    const size_t n = s.size();
    // A character XML cannot carry, written out, at i: a control, or in
    // UTF-8 U+FFFE, U+FFFF or an encoded surrogate.
    auto badAt = [&](size_t i) -> Forbidden {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 && b != 0x9 && b != 0xA && b != 0xD) return {i, b, false};
        if (utf8 && b == 0xEF && i + 2 < n && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE)
            return {i, 0xFFFEu | (static_cast<unsigned char>(s[i + 2]) & 1u), false};
        if (utf8 && b == 0xED && i + 2 < n && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0)
            return {i, 0xD000u | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 2]) & 0x3Fu),
                    false};
        return {};
    };
    for (size_t i = 0; i < n;) {
        if (!until.empty()) {
            // Inside a comment, a CDATA section or a processing instruction
            // only the characters count, up to its end.
            const size_t end = std::min(s.find(until, i), n);
            while (i < end) {
                i += kernels::plainXmlBytes(s.data() + i, end - i);
                if (i >= end) break;
                if (const Forbidden f = badAt(i)) return f;
                ++i;
            }
            i = end == n ? n : end + until.size();
            until = {};
            continue;
        }
        i += kernels::plainXmlBytes(s.data() + i, n - i);
        if (i >= n) break;
        if (const Forbidden f = badAt(i)) return f;
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == '<') {
            const char after = i + 1 < n ? s[i + 1] : '\0';
            if (after != '!' && after != '?') ++i;  // a tag, the usual case
            else if (startsAt(s, i, "<!--")) until = "-->", i += 4;
            else if (startsAt(s, i, "<![CDATA[")) until = "]]>", i += 9;
            else if (startsAt(s, i, "<?")) until = "?>", i += 2;
            else ++i;
            continue;
        }
        if (b == '&' && i + 1 < n && s[i + 1] == '#') {
            // The reference at k: its value and where it ends (after its
            // ";"), or false when the "&#" starts none.
            auto reference = [&](size_t k, uint64_t& value, size_t& end) {
                size_t j = k + 2;
                const bool hex = j < n && s[j] == 'x';
                if (hex) ++j;
                value = 0;
                size_t digits = 0;
                for (; j < n; ++j, ++digits) {
                    const char c = s[j];
                    int d = -1;
                    if (c >= '0' && c <= '9') d = c - '0';
                    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
                    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
                    if (d < 0) break;
                    value = std::min<uint64_t>(value * (hex ? 16 : 10) + d, 0x110000);
                }
                end = j;
                if (!digits || j >= n || s[j] != ';') return false;
                end = j + 1;
                return true;
            };
            uint64_t value = 0;
            size_t end = 0;
            if (reference(i, value, end) && !isXmlChar(static_cast<uint32_t>(value))) {
                uint64_t low = 0;
                size_t lowEnd = 0;
                if (value >= 0xD800 && value <= 0xDBFF && end + 1 < n && s[end] == '&' && s[end + 1] == '#' &&
                    reference(end, low, lowEnd) && low >= 0xDC00 && low <= 0xDFFF) {
                    if (paired) *paired = true;
                    i = lowEnd;
                    continue;
                }
                return {i, static_cast<uint32_t>(value), true};
            }
            i = end;
            continue;
        }
        ++i;
    }
    return {};
}

void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The parser writes a reference to a surrogate as the three bytes UTF-8
// would give that code point alone: each pair of them that findForbidden let
// through becomes the four bytes of the character the pair stands for, in
// place. Returns the new length of text[0..n).
size_t joinSurrogates(char* text, size_t n) {
    auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    size_t out = 0;
    for (size_t i = 0; i < n;) {
        if (at(i) == 0xED && i + 5 < n && (at(i + 1) & 0xF0) == 0xA0 && at(i + 3) == 0xED &&
            (at(i + 4) & 0xF0) == 0xB0) {
            const uint32_t high = 0xD000u | ((at(i + 1) & 0x3Fu) << 6) | (at(i + 2) & 0x3Fu);
            const uint32_t low = 0xD000u | ((at(i + 4) & 0x3Fu) << 6) | (at(i + 5) & 0x3Fu);
            const uint32_t c = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
            text[out++] = static_cast<char>(0xF0 | (c >> 18));
            text[out++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            text[out++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text[out++] = static_cast<char>(0x80 | (c & 0x3F));
            i += 6;
        } else {
            text[out++] = text[i++];
        }
    }
    return out;
}

void joinSurrogates(std::string& text) { text.resize(joinSurrogates(text.data(), text.size())); }

// A reply in UTF-16 or UTF-32 (by its byte order mark, or by how "<" is
// written), recoded as UTF-8; a unit that stands for no character (an unpaired
// surrogate, a value past U+10FFFF) is reported in bad. False when the reply
// is in an encoding that writes ASCII as it is.
bool recodeWide(std::string_view s, std::string& out, Forbidden& bad) {
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
    auto has = [&](std::initializer_list<int> bytes) {
        size_t i = 0;
        for (int b : bytes)
            if (i >= s.size() || byte(i++) != static_cast<uint32_t>(b)) return false;
        return true;
    };
    int width = 0;
    bool big = false;
    size_t skip = 0;
    if (has({0x00, 0x00, 0xFE, 0xFF})) width = 4, big = true, skip = 4;
    else if (has({0xFF, 0xFE, 0x00, 0x00})) width = 4, skip = 4;
    else if (has({0xFE, 0xFF})) width = 2, big = true, skip = 2;
    else if (has({0xFF, 0xFE})) width = 2, skip = 2;
    else if (has({0x3C, 0x00, 0x00, 0x00})) width = 4;
    else if (has({0x00, 0x00, 0x00, 0x3C})) width = 4, big = true;
    else if (has({0x3C, 0x00})) width = 2;
    else if (has({0x00, 0x3C})) width = 2, big = true;
    if (!width) return false;
    auto unit = [&](size_t i) {
        uint32_t v = 0;
        for (int k = 0; k < width; ++k) v |= byte(i + k) << (8 * (big ? width - 1 - k : k));
        return v;
    };
    out.clear();
    out.reserve(s.size());
    const size_t end = skip + (s.size() - skip) / width * width;
    for (size_t i = skip; i < end; i += width) {
        uint32_t c = unit(i);
        if (width == 2 && c >= 0xD800 && c <= 0xDBFF && i + 2 * width <= end) {
            const uint32_t low = unit(i + width);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += width;
            }
        }
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            if (!bad) bad = {i, c, false};
            c = 0xFFFD;
        }
        appendUtf8(out, c);
    }
    return true;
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
std::optional<TextRun> longestPlainText(std::string_view s) {
    std::optional<TextRun> best;
    for (size_t lt = s.find('<'); lt != std::string_view::npos;) {
        const size_t next = s.find('<', lt + 1);
        if (next == std::string_view::npos) break;
        if (next - lt > kLongText && (!best || next - lt > best->length)) {
            const size_t gt = s.find('>', lt + 1);
            if (gt < next && next - (gt + 1) >= kLongText) {
                const std::string_view text = s.substr(gt + 1, next - (gt + 1));
                if (text.find('&') == std::string_view::npos && text.find('\r') == std::string_view::npos)
                    best = TextRun{gt + 1, text.size()};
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
    } else if (const DocumentEncoding e = documentEncoding(body); e.kind == DocumentEncoding::Kind::Unknown) {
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
    if (bad) {
        malformed(std::string("is not well-formed XML: it holds ") + (bad.reference ? "a reference to " : "") +
                  codePoint(bad.code) + ", a character XML cannot carry, at offset " + std::to_string(bad.offset) +
                  status);
    }
    checked_ = true;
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
    // Up to the run, the parser reads both texts alike; where the one
    // character stands as a text of its own, the whole run does in the
    // reply, and the rest is the same again.
    std::string skeleton;
    skeleton.reserve(body.size() - run->length + 1);
    skeleton.append(body.substr(0, run->at)).append(1, 'x').append(body.substr(run->at + run->length));
    try {
        ReplyReader quick(op_, url_, secrets_, deadline_);
        quick.checked_ = true;
        const pugi::xml_node r = quick.result(httpStatus, skeleton, skeleton.data());
        const pugi::xml_node only = r ? onlyText(r) : pugi::xml_node();
        if (only && only.type() == pugi::node_pcdata && only.value() == skeleton.data() + run->at)
            return TextRun{run->at, run->length, quick.base64_};
    } catch (const AutomationError&) {
        // The whole reading fails the same way, or reads the run elsewhere.
    }
    return std::nullopt;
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

// A result in UTF-8 as reading it as text gives it: a byte sequence that is
// not UTF-8 reads U+FFFD there, and so it does here. (A reply whose texts are
// not the UTF-8 it claims is read, not refused.)
std::string asText(std::string text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, text.data() + i, sizeof w);
        if (w & 0x8080808080808080ull) break;
        i += 8;
    }
    while (i < n) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const char32_t c = detail::nextCodePoint(text, i);
        if (c == 0xFFFFFFFF || (c >= 0xD800 && c <= 0xDFFF)) return toUtf8(fromUtf8(text));
    }
    return text;
}

}  // namespace

BStr readReply(const BoundOperation& op, int httpStatus, std::string_view body, const std::string& url,
               const std::vector<std::string>& secrets, std::chrono::steady_clock::time_point deadline) {
    return ReplyReader(op, url, secrets, deadline).read(httpStatus, body);
}

BStr readReplyInPlace(const BoundOperation& op, int httpStatus, std::string& body, const std::string& url,
                      const std::vector<std::string>& secrets, std::chrono::steady_clock::time_point deadline) {
    return ReplyReader(op, url, secrets, deadline).read(httpStatus, body, body.data());
}

std::string readReplyUtf8InPlace(const BoundOperation& op, int httpStatus, std::string& body, const std::string& url,
                                 const std::vector<std::string>& secrets,
                                 std::chrono::steady_clock::time_point deadline) {
    return asText(ReplyReader(op, url, secrets, deadline).readUtf8(httpStatus, body));
}

}  // namespace tarvik::soap
