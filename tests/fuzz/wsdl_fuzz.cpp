// The WSDL reader on hostile descriptions. The input is one or more documents
// separated by a line "--8<--": the first is the description (fuzz/main.wsdl),
// the n-th answers the location fuzz/docN.xml, so imports can be followed
// (see fuzz::expand for the large ones).
// Every port the reader accepts is resolved, and every operation of it writes
// a request that must be namespace-well-formed XML with headers HTTP can carry.
#include <pugixml.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "soap/binding.hpp"
#include "soap/errors.hpp"
#include "soap/wsdl.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace tarvik;
using namespace tarvik::soap;

namespace {

// Used three ways that have to agree: the location parseWsdl starts from, the one the loader
// answers with the first document, and the one resolvePort is given.
constexpr const char* kTop = "fuzz/main.wsdl";

// The views point into the caller's text, which must outlive them. The result holds at least one
// element: for empty input find returns npos and the whole, empty rest is pushed, so docs[0]
// exists.
std::vector<std::string_view> documents(std::string_view in) {
    std::vector<std::string_view> docs;
    constexpr std::string_view cut = "\n--8<--\n";
    for (;;) {
        const size_t at = in.find(cut);
        docs.push_back(in.substr(0, at));
        if (at == std::string_view::npos) break;
        // The cut includes both line breaks, so two separator lines in a row share one: after the
        // first is removed, the second lacks its leading line break and stays as text of the next
        // document.
        in.remove_prefix(at + cut.size());
    }
    return docs;
}

bool soapNumber(const AutomationError& e, std::initializer_list<Err> allowed) {
    for (Err a : allowed)
        if (e.number() == errorNumber(a)) return true;
    return false;
}

// Every prefix of an element or attribute name is declared in scope.
void checkNamespaces(pugi::xml_node n) {
    // Walks the siblings and recurses into the children of each element, so one call on the
    // document's first child covers the whole tree.
    for (; n; n = n.next_sibling()) {
        if (n.type() != pugi::node_element) continue;
        auto declared = [&](std::string_view qname) {
            const size_t c = qname.find(':');
            if (c == std::string_view::npos) return true;
            const std::string prefix(qname.substr(0, c));
            // These two prefixes are bound by the XML namespace rules themselves. Without this
            // line a declaration such as xmlns:tns would need an xmlns:xmlns somewhere.
            if (prefix == "xmlns" || prefix == "xml") return true;
            const std::string attr = "xmlns:" + prefix;
            // The search starts at the element itself, since a declaration there already covers
            // its own name and attributes, and ends at the null parent above the document node.
            for (pugi::xml_node a = n; a; a = a.parent())
                if (a.attribute(attr.c_str())) return true;
            return false;
        };
        fuzz::check(declared(n.name()), "request element with an undeclared prefix", n.name());
        fuzz::check(std::string_view(n.name()).find(':') == std::string_view::npos ||
                        std::string_view(n.name()).find(':') == std::string_view(n.name()).rfind(':'),
                    "request element name with two colons", n.name());
        for (pugi::xml_attribute a : n.attributes())
            fuzz::check(declared(a.name()), "request attribute with an undeclared prefix", a.name());
        checkNamespaces(n.first_child());
    }
}

void exercise(const BoundPort& port) {
    size_t opsDone = 0;
    for (const BoundOperation& op : port.operations) {
        // The cap bounds the time one input can take: the operations from the 65th on are left
        // out.
        if (++opsDone > 64) break;
        fuzz::check(port.find(op.name) != nullptr, "a bound operation is not found by its name", op.name);
        std::vector<BStr> args;
        // Each value holds the characters that need escaping in XML text and ends in its index
        // modulo 10: argument 12 is "v&<]]>2". An operation with more than 512 parameters ends up
        // with too few values and is skipped on the next line.
        for (size_t i = 0; i < op.params.size() && i < 512; ++i) args.push_back(u"v&<]]>" + BStr(1, u'0' + i % 10));
        if (args.size() != op.params.size()) continue;
        std::string envelope;
        try {
            envelope = buildEnvelope(op, args);
        } catch (const AutomationError&) {
            continue;  // refused before anything is sent
        }
        pugi::xml_document doc;
        const pugi::xml_parse_result r = doc.load_buffer(envelope.data(), envelope.size());
        fuzz::check(static_cast<bool>(r), "the request is not well-formed XML", fuzz::shown(envelope, 600));
        checkNamespaces(doc.first_child());
        // Each argument comes back as the text of one element.
        struct Values : pugi::xml_tree_walker {
            size_t count = 0;
            bool for_each(pugi::xml_node& n) override {
                // Compares the six characters before the digit, after the parser has undone the
                // escaping. The check is therefore on how many arguments arrive, not on their
                // order.
                if (n.type() == pugi::node_pcdata && std::string_view(n.value()).substr(0, 6) == "v&<]]>") ++count;
                return true;
            }
        } values;
        doc.traverse(values);
        fuzz::check(values.count == args.size(), "the request does not carry every argument as a text",
                    std::to_string(values.count) + " of " + std::to_string(args.size()));
        for (const auto& [name, value] : requestHeaders(op)) {
            // The cast keeps bytes from 0x80 up from turning negative where char is signed, which
            // would make them look like control characters. CR, LF and tab are refused.
            for (char c : name + value)
                fuzz::check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "a request header holds a control character",
                            fuzz::shown(name + ": " + value));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz::expand(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::vector<std::string_view> docs = documents(text);
    // Numbering follows the index in docs, so fuzz/doc1.xml is the second document and
    // fuzz/doc0.xml does not exist.
    const DocumentLoader load = [&docs](const std::string& location) -> std::string {
        if (location == kTop) return std::string(docs[0]);
        for (size_t i = 1; i < docs.size(); ++i)
            if (location == "fuzz/doc" + std::to_string(i) + ".xml") return std::string(docs[i]);
        // WsdlUnreadable is one of the two numbers the reader may fail with below, so an import of
        // an absent document is an accepted outcome.
        fail(Err::WsdlUnreadable, "no document at " + location);
    };
    Definitions defs;
    try {
        defs = parseWsdl(kTop, load);
    } catch (const AutomationError& e) {
        fuzz::check(soapNumber(e, {Err::WsdlMalformed, Err::WsdlUnreadable}), "the reader fails with another number",
                    std::to_string(e.number()));
        fuzz::check(!e.description().empty(), "the reader fails without a description");
        return 0;
    }
    // The pair of empty names asks for a port without naming a service or port. It comes first, so
    // the cut to 16 keeps it along with at most 15 named ports.
    std::vector<std::pair<std::string, std::string>> choices = {{"", ""}};
    for (const Service& s : defs.services)
        for (const WsdlPort& p : s.ports) choices.emplace_back(s.name, p.name);
    if (choices.size() > 16) choices.resize(16);
    for (const auto& [service, port] : choices) {
        try {
            // The handler covers exercise as well, so an AutomationError that leaves it, for
            // instance from requestHeaders, is held to the same four numbers.
            exercise(resolvePort(defs, service, port, kTop));
        } catch (const AutomationError& e) {
            fuzz::check(soapNumber(e, {Err::ServiceNotFound, Err::PortNotFound, Err::PortUnusable, Err::WsdlMalformed}),
                        "resolving a port fails with another number", std::to_string(e.number()));
        }
    }
    return 0;
}
