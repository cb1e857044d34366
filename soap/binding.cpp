#include "soap/binding.hpp"

#include <pugixml.hpp>

#include "soap/errors.hpp"
#include "soap/xml_ns.hpp"
#include "soap/xml_text.hpp"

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

void writeParam(std::string& out, const BoundOperation& op, const Param& p, const BStr& value,
                const std::string& scopeNs) {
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
    appendEscaped(out, BStrView(value));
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

std::string buildEnvelope(const BoundOperation& op, const std::vector<BStr>& args) {
    if (args.size() != op.params.size()) {
        fail(Err::WrongArgumentCount, "The operation '" + op.name + "' takes " + std::to_string(op.params.size()) +
                                          " argument" + (op.params.size() == 1 ? "" : "s") + ", " +
                                          std::to_string(args.size()) + " given");
    }
    size_t bytes = 400 + op.name.size() * 2;
    for (size_t i = 0; i < args.size(); ++i) {
        const size_t bad = findInvalidXmlChar(args[i]);
        if (bad != BStrView::npos) {
            fail(Err::InvalidXmlCharacter, "Argument " + std::to_string(i + 1) + " of the operation '" + op.name +
                                               "' holds a character that XML cannot carry (" + hexUnit(args[i][bad]) +
                                               " at position " + std::to_string(bad + 1) + ")");
        }
        bytes += args[i].size() * 3 / 2 + op.params[i].name.local.size() * 2 + 40;
    }

    std::string out;
    out.reserve(bytes);
    const std::string env = envNs(op.version);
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
        for (size_t i = 0; i < args.size(); ++i) writeParam(out, op, op.params[i], args[i], op.wrapper.ns);
        closeTag(out, op.wrapper, op.wrapper.ns);
    } else {
        for (size_t i = 0; i < args.size(); ++i) {
            const Param& p = op.params[i];
            openBodyChild(out, op, p.name, true);
            appendEscaped(out, BStrView(args[i]));
            closeTag(out, p.name, p.name.ns);
        }
    }
    out += "</env:Body></env:Envelope>";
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

std::string masked(std::string s, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (size_t pos = 0; (pos = s.find(secret, pos)) != std::string::npos; pos += 8) s.replace(pos, secret.size(), "********");
    }
    return s;
}

[[noreturn]] void fault(pugi::xml_node f, SoapVersion v, const std::string& url, const std::vector<std::string>& secrets) {
    std::string code, reason;
    if (v == SoapVersion::Soap12) {
        pugi::xml_node c = f.child("Code");
        for (pugi::xml_node n : f.children()) {
            if (is(n, kNsSoapEnv12, "Code")) c = n;
            if (is(n, kNsSoapEnv12, "Reason") && reason.empty()) {
                for (pugi::xml_node t : n.children())
                    if (is(t, kNsSoapEnv12, "Text")) { reason = textOf(t); break; }
            }
        }
        // The code's Value, then each Subcode's Value: "env:Sender / app:Auth".
        for (pugi::xml_node level = c; level;) {
            pugi::xml_node next;
            for (pugi::xml_node n : level.children()) {
                if (is(n, kNsSoapEnv12, "Value")) code += (code.empty() ? "" : " / ") + trimmed(textOf(n));
                if (is(n, kNsSoapEnv12, "Subcode")) next = n;
            }
            level = next;
        }
    } else {
        for (pugi::xml_node n : f.children()) {
            const std::string_view name = localOf(n.name());
            if (name == "faultcode") code = trimmed(textOf(n));
            else if (name == "faultstring") reason = textOf(n);
        }
    }
    std::string d = masked(trimmed(reason), secrets);
    if (d.empty()) d = "(no fault string)";
    if (!code.empty()) d += " [" + masked(code, secrets) + "]";
    fail(Err::SoapFault, "SOAP fault from " + url + ": " + d);
}

[[noreturn]] void httpError(int status, const std::string& url) {
    std::string d = "The service at " + url + " answered HTTP " + std::to_string(status) + " without a SOAP fault";
    if (status == 401) d += " (authentication required, or the credentials were refused)";
    else if (status == 403) d += " (access forbidden)";
    else if (status == 404) d += " (no such address)";
    fail(Err::HttpStatus, d);
}

bool isNil(pugi::xml_node n) {
    // The 1999 schema-instance namespace, which older toolkits still send, says "null".
    std::string_view v = attribute(n, kNsXsi, "nil").value();
    if (v.empty()) v = attribute(n, "http://www.w3.org/1999/XMLSchema-instance", "null").value();
    return v == "true" || v == "1";
}

// Follows an encoded href="#id" reference to its element, within the envelope.
pugi::xml_node dereference(pugi::xml_node n, pugi::xml_node envelope) {
    for (int hops = 0; hops < 8; ++hops) {
        std::string_view href = n.attribute("href").value();
        if (href.size() < 2 || href[0] != '#') return n;
        const std::string id(href.substr(1));
        pugi::xml_node target = envelope.find_node([&](pugi::xml_node x) {
            return x.type() == pugi::node_element && id == x.attribute("id").value();
        });
        if (!target) return {};
        n = target;
    }
    return {};
}

}  // namespace

BStr readReply(const BoundOperation& op, int httpStatus, std::string_view body, const std::string& url,
               const std::vector<std::string>& secrets) {
    pugi::xml_document doc;
    if (!op.hasOutput && body.find_first_not_of(" \t\r\n") == std::string_view::npos && httpStatus >= 200 &&
        httpStatus < 300)
        return {};  // a one-way operation: 202 Accepted and no envelope
    const bool parsed = !body.empty() && doc.load_buffer(body.data(), body.size(),
                                                         pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype);
    // A SOAP message may not carry a document type declaration. The parser
    // expands none of its entities; a reply that declares some is refused
    // rather than read with its references left as they stand.
    for (pugi::xml_node n = doc.first_child(); parsed && n; n = n.next_sibling())
        if (n.type() == pugi::node_doctype)
            fail(Err::NotSoapEnvelope, "The reply of " + url + " to '" + op.name +
                                           "' holds a document type declaration, which SOAP does not allow");
    pugi::xml_node env = parsed ? doc.document_element() : pugi::xml_node();
    SoapVersion v = SoapVersion::Soap11;
    bool isEnvelope = false;
    if (is(env, kNsSoapEnv11, "Envelope")) {
        isEnvelope = true;
    } else if (is(env, kNsSoapEnv12, "Envelope")) {
        isEnvelope = true;
        v = SoapVersion::Soap12;
    }
    pugi::xml_node bodyNode;
    if (isEnvelope)
        for (pugi::xml_node n : env.children())
            if (is(n, envNs(v), "Body")) bodyNode = n;
    if (!bodyNode) {
        if (httpStatus < 200 || httpStatus >= 300) httpError(httpStatus, url);
        fail(Err::NotSoapEnvelope, "The reply of " + url + " to '" + op.name + "' is not a SOAP envelope" +
                                       (parsed ? "" : " (not XML)"));
    }
    pugi::xml_node first = firstElement(bodyNode);
    if (is(first, envNs(v), "Fault")) fault(first, v, url, secrets);
    if (httpStatus < 200 || httpStatus >= 300) httpError(httpStatus, url);
    if (!op.hasOutput) return {};

    pugi::xml_node result = first;
    if (result && op.outputWrapped) {
        result = dereference(result, env);
        pugi::xml_node wrapper = result;
        result = firstElement(wrapper);
        if (!result) {
            if (!wrapper) fail(Err::NotSoapEnvelope, "The reply of " + url + " to '" + op.name + "' has a broken reference");
            return {};  // an empty response wrapper: no result value
        }
    }
    if (!result) fail(Err::NotSoapEnvelope, "The reply of " + url + " to '" + op.name + "' holds no result");
    result = dereference(result, env);
    if (!result) fail(Err::NotSoapEnvelope, "The reply of " + url + " to '" + op.name + "' has a broken reference");
    if (isNil(result)) return {};
    if (firstElement(result))
        fail(Err::ResultNotText, "The result of '" + op.name + "' from " + url + " is a structure, not a text");
    return fromUtf8(textOf(result));
}

}  // namespace tarvik::soap
