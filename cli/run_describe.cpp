// describe: what a service description offers, read with the SOAP client's
// own WSDL reader.
#include <algorithm>

#include "cli/files.hpp"
#include "cli/output.hpp"
#include "cli/runners.hpp"
#include "soap/binding.hpp"
#include "soap/description_fetch.hpp"
#include "soap/url_text.hpp"
#include "soap/wsdl.hpp"

namespace tarvik::cli {

namespace {

// A name with its namespace, as both listings print it: the XML Schema string type comes out as
// "xsd:string", a name in another namespace as "{urn:a}Item", and one without a namespace as its
// bare local part. An empty local name gives an empty text whatever the namespace, which partList
// takes as "no type to show".
std::string shown(std::string_view ns, std::string_view local) {
    if (local.empty()) return {};
    std::string out;
    if (ns == soap::kNsXsd) {
        out = "xsd:";
    } else if (!ns.empty()) {
        out.reserve(ns.size() + local.size() + 2);
        out += '{';
        out += ns;
        out += '}';
    }
    out += local;
    return out;
}

std::string shown(const soap::QName& q) { return shown(q.ns, q.local); }
std::string shown(const soap::QNameView& q) { return shown(q.ns, q.local); }

// One line of a signature. The type holds the name of the part's element instead when a document
// part is shown without being unwrapped.
struct ShownPart {
    std::string name, type;
};

// The parts of a message as a caller sees them: a document part whose
// element wraps a sequence shows the sequence's children.
std::vector<ShownPart> messageParts(const soap::Definitions& defs, const soap::QNameView& message) {
    std::vector<ShownPart> out;
    const soap::Message* m = defs.messages.find(message);
    // An unknown message reads the same as one without parts: an empty list, no error.
    if (!m) return out;
    for (const soap::Part& p : m->parts) {
        // A part declared by type rather than by element has nothing to unwrap.
        if (p.element.empty()) {
            out.push_back({std::string(p.name), shown(p.type)});
            continue;
        }
        const soap::ElementDecl* e = defs.elements.find(p.element);
        // Null means the element cannot be unwrapped. Children given in the element itself win
        // over those of its named type. A complex type that is found but has no children still
        // sets the pointer, so such a part adds nothing to the list, while an element of a simple
        // type is shown as itself.
        const std::span<const soap::ChildElement>* children = nullptr;
        if (e) {
            if (!e->children.empty()) children = &e->children;
            else if (const soap::ComplexType* t = defs.complexTypes.find(e->type)) children = &t->children;
        }
        // Unwrapping is for a message with a single part; with two or more, each keeps its own
        // name, so that children of different elements don't run together.
        if (children && m->parts.size() == 1) {
            for (const auto& c : *children) out.push_back({std::string(c.name.local), shown(c.type)});
        } else {
            out.push_back({std::string(p.name), shown(p.element)});
        }
    }
    return out;
}

// Follows port, binding and port type to the first operation of that name, or gives null as soon
// as one link is missing. The pointer leads into defs and is valid only as long as defs is.
const soap::PortTypeOperation* portTypeOperation(const soap::Definitions& defs, const soap::WsdlPort& port,
                                                 const std::string& name) {
    const soap::Binding* b = defs.bindings.find(port.binding);
    if (!b) return nullptr;
    const std::vector<soap::PortTypeOperation>* pt = defs.portTypes.find(b->portType);
    if (!pt) return nullptr;
    for (const auto& op : *pt)
        if (op.name == name) return &op;
    return nullptr;
}

// For example "id: xsd:string, count: xsd:int"; a part with an empty type is its name alone.
std::string partList(const std::vector<ShownPart>& parts) {
    std::string s;
    for (const auto& p : parts) {
        if (!s.empty()) s += ", ";
        s += p.name;
        if (!p.type.empty()) s += ": " + p.type;
    }
    return s;
}

// Writes the array as the value of the key the caller has just written. Unlike partList, it keeps
// an empty type, as "".
void jsonParts(JsonWriter& w, Output& out, const std::vector<ShownPart>& parts) {
    w.beginArray();
    for (const auto& p : parts)
        w.beginObject().key("name").value(out.clean(p.name)).key("type").value(out.clean(p.type)).endObject();
    w.endArray();
}

}  // namespace

// Reads the whole description first, then walks services, ports and operations once, building the
// text and the JSON side by side; the output mode picks one of them at the end.
void runDescribe(Context& ctx) {
    const Options& o = ctx.o;
    Output& output = ctx.output;
    soap::TransportSettings settings;
    if (o.timeout) settings.timeoutMs = int32_t{*o.timeout} * 1000;
    // The connect limit is already in milliseconds and wins over the general one, which is in
    // seconds: a time-out of 5 alone sets both to 5000.
    if (o.connectTimeoutMs) settings.connectTimeoutMs = *o.connectTimeoutMs;
    else if (o.timeout) settings.connectTimeoutMs = settings.timeoutMs;
    if (o.proxy) settings.proxy = o.proxy->first + ":" + o.proxy->second;
    ConnectorSecrets secrets = obtainConnectorSecrets(ctx, false);
    // The comma keeps both assignments under the if, so a password is set only together with its
    // user name.
    if (o.proxyUser) settings.proxyUser = *o.proxyUser, settings.proxyPassword = secrets.proxyPassword;
    if (o.httpUser) settings.authUser = *o.httpUser, settings.authPassword = secrets.httpPassword;
    if (o.caFile) settings.caFile = *o.caFile;

    // The SOAP client's own reading: the description and its imports under
    // one time-out and one size limit, credentials only to its origin, local
    // files only when they are regular files of a sensible size.
    auto send = [&](soap::HttpRequest& request, const soap::TransportSettings& s) -> soap::HttpResponse {
        // Checked inside the callback, so it fails only once a request is really asked for.
        if (!ctx.services.sendDescriptionRequest)
            throw CommandError{kFileNotFound, "this build cannot fetch " + request.url};
        // Traced before sending, so a request that fails still shows in the trace.
        if (o.trace) output.trace(TraceKind::DescriptionRequest, "GET " + soap::shownUrl(request.url) + "\n", ctx.redactor, true);
        soap::HttpResponse reply = ctx.services.sendDescriptionRequest(request, s);
        if (o.trace)
            output.trace(TraceKind::DescriptionReply, std::to_string(reply.status) + "\n\n" + reply.body, ctx.redactor,
                         o.traceBodies);
        return reply;
    };
    const soap::Definitions defs = soap::readDescription(o.wsdl, settings, send);

    JsonWriter w;
    w.beginObject().key("location").value(output.clean(o.wsdl)).key("services").beginArray();
    std::string text = "Service description: " + o.wsdl + "\n";
    for (const soap::Service& service : defs.services) {
        text += "\nService " + service.name + "\n";
        w.beginObject().key("name").value(output.clean(service.name)).key("ports").beginArray();
        for (const soap::WsdlPort& port : service.ports) {
            w.beginObject().key("name").value(output.clean(port.name));
            soap::BoundPort bound;
            try {
                // Only an AutomationError counts as an unusable port; any other exception ends the
                // command.
                bound = soap::resolvePort(defs, service.name, port.name, o.wsdl);
            } catch (const AutomationError& e) {
                // A port the client cannot call (no SOAP binding, say) is
                // shown with the reason.
                text += "  Port " + port.name + ": not usable: " + toUtf8(e.description()) + "\n";
                // The port's object must be closed here, as the continue skips the closing calls
                // below.
                w.key("usable").value(false).key("reason").value(output.clean(e.description())).endObject();
                continue;
            }
            const char* version = bound.version == soap::SoapVersion::Soap12 ? "1.2" : "1.1";
            text += "  Port " + port.name + ": SOAP " + version + ", " + bound.address + "\n";
            w.key("usable").value(true).key("soap").value(version).key("address").value(output.clean(bound.address));
            w.key("operations").beginArray();
            for (const soap::BoundOperation& op : bound.operations) {
                std::vector<ShownPart> input;
                for (const soap::Param& p : op.params) input.push_back({p.name.local, shown(p.type)});
                std::vector<ShownPart> result;
                // The inputs come from the bound operation, but the result is looked up in the
                // port type. If that lookup fails, the list stays empty.
                if (const soap::PortTypeOperation* pop = portTypeOperation(defs, port, op.name); pop && op.hasOutput)
                    result = messageParts(defs, pop->output);
                const std::string style = std::string(op.style == soap::Style::Rpc ? "rpc" : "document") + "/" +
                                          (op.inputUse == soap::Use::Encoded ? "encoded" : "literal");
                text += "    " + op.name + "(" + partList(input) + ")";
                // An operation without output has no arrow here and null in the JSON; one whose
                // result parts are unknown or absent has a bare arrow and an empty array.
                if (op.hasOutput) text += " -> " + partList(result);
                text += "\n      " + style + ", SOAPAction \"" + op.soapAction + "\"\n";
                w.beginObject().key("name").value(output.clean(op.name)).key("style").value(style);
                w.key("soapAction").value(output.clean(op.soapAction)).key("input");
                jsonParts(w, output, input);
                w.key("output");
                if (op.hasOutput) jsonParts(w, output, result);
                else w.null();
                w.endObject();
            }
            w.endArray().endObject();
        }
        w.endArray().endObject();
    }
    w.endArray().endObject();
    // The text is cleaned here in one go; the JSON values were cleaned one by one as they were
    // written.
    if (output.json()) output.json(w);
    else output.write(output.clean(text));
}

}  // namespace tarvik::cli
