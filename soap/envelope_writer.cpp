// Writing a request: the envelope of an operation with its arguments (checked
// for count and for characters XML can carry), the fixed pieces an envelope is
// made of, and the HTTP headers that go with it.
#include "soap/binding.hpp"

#include <string>
#include <variant>

#include "soap/errors.hpp"
#include "soap/xml_ns.hpp"
#include "soap/xml_text.hpp"
#include "util/base64.hpp"
#include "util/huge_pages.hpp"
#include "util/kept_room.hpp"

namespace tarvik::soap {

using namespace xmlns;

namespace {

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
// passed the check in writeEnvelope (plain ASCII); Base64 text, which needs
// no escape, is encoded where it stands.
void appendArgument(std::string& out, const CallArgument& value) {
    if (const auto* wide = std::get_if<BStrView>(&value)) {
        appendEscaped(out, *wide);
    } else if (const auto* utf8 = std::get_if<std::string_view>(&value)) {
        appendEscaped(out, *utf8);
    } else {
        // Within the room writeEnvelope reserved.
        base64::appendAscii(std::get<Base64Argument>(value).plain, out);
    }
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
    std::string out;
    writeEnvelope(parts, op, given, out);
    return out;
}

void writeEnvelope(const EnvelopeParts& parts, const BoundOperation& op, const std::vector<CallArgument>& given,
                   std::string& out) {
    out.clear();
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
        if (const auto* b64 = std::get_if<Base64Argument>(&given[i])) {
            // The alphabet and "=" are plain ASCII.
            bytes += base64::encodedSize(b64->plain.size());
            least += base64::encodedSize(b64->plain.size());
            continue;
        }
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
    if (KeptRoom::tooLarge(out.capacity(), bytes)) std::string().swap(out);
    out.reserve(bytes);
    // Huge pages only over what is surely written: the room left for
    // escapes stays in small pages, untouched unless it is needed.
    adviseHugePages(out.data(), least);
    out += parts.pieces[0];
    for (size_t i = 0; i < args.size(); ++i) {
        appendArgument(out, args[i]);
        out += parts.pieces[i + 1];
    }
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

}  // namespace tarvik::soap
