#include "soap/wsdl.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "soap/errors.hpp"
#include "soap/url_text.hpp"
#include "soap/xml_encoding.hpp"
#include "soap/xml_ns.hpp"

namespace tarvik::soap {

struct Definitions::Document {
    std::string text;         // parsed where it stands
    pugi::xml_document tree;  // holds its own copy of a text it recoded
};

void* Arena::take(size_t bytes, size_t align) {
    // Blocks of 64 KiB, or one of its own for a larger array.
    constexpr size_t kBlock = 64 * 1024;
    size_t pad = reinterpret_cast<uintptr_t>(next_) % align ? align - reinterpret_cast<uintptr_t>(next_) % align : 0;
    if (!next_ || pad + bytes > left_) {
        const size_t size = std::max(kBlock, bytes + align);
        blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
        next_ = blocks_.back().get();
        left_ = size;
        pad = reinterpret_cast<uintptr_t>(next_) % align ? align - reinterpret_cast<uintptr_t>(next_) % align : 0;
    }
    std::byte* at = next_ + pad;
    next_ = at + bytes;
    left_ -= pad + bytes;
    return at;
}

namespace {

using namespace xmlns;

class Parser {
public:
    Parser(Definitions& defs, const DocumentLoader& load) : defs_(defs), load_(load) {}

    // Bounds on what a description may pull in: real ones import a handful of
    // documents a level or two deep, and one that goes on and on would
    // otherwise exhaust the stack or fetch without end.
    static constexpr int kMaxImportDepth = 32;
    // The top document counts too: the 257th distinct location is refused.
    static constexpr size_t kMaxDocuments = 256;

    void document(const std::string& location, bool top) {
        if (seen_.count(location)) return;
        if (depth_ >= kMaxImportDepth)
            malformed("its imports nest deeper than " + std::to_string(kMaxImportDepth) + " documents");
        if (seen_.size() >= kMaxDocuments)
            malformed("it imports more than " + std::to_string(kMaxDocuments) + " documents");
        seen_.insert(location);
        struct Nested {
            int& depth;
            explicit Nested(int& d) : depth(++d) {}
            ~Nested() { --depth; }
        } nested(depth_);
        const std::string shown = shownUrl(location);
        // The definitions read from it are views into its text (or into the
        // parser's copy of it): both live as long as the definitions.
        auto kept = std::make_shared<Definitions::Document>();
        kept->text = load_(location);
        std::string& text = kept->text;
        // Read as the encoding it declares: the parser itself would read
        // anything it does not know as UTF-8.
        pugi::xml_encoding encoding = pugi::encoding_utf8;
        const DocumentEncoding declared = documentEncoding(text);
        if (declared.kind == DocumentEncoding::Kind::Wide) {
            encoding = pugi::encoding_auto;
        } else if (declared.kind == DocumentEncoding::Kind::Unknown) {
            fail(Err::WsdlMalformed, "The service description " + shown + " " + unknownEncodingText(declared));
        } else if (declared.kind == DocumentEncoding::Kind::SingleByte) {
            std::string utf8;
            std::optional<size_t> missing;
            if (recodeToUtf8(text, declared, utf8, missing)) text = std::move(utf8);
            if (missing)
                fail(Err::WsdlMalformed, "The service description " + shown + " is not well-formed XML: its byte at offset " +
                                             std::to_string(*missing) + " is no character of " + declared.name +
                                             ", the encoding it declares");
        }
        // The text is this reading's own: the parser works in it rather than
        // in a copy (for a wide encoding it makes its own UTF-8 copy anyway).
        pugi::xml_document& doc = kept->tree;
        defs_.documents.push_back(kept);
        pugi::xml_parse_result r = doc.load_buffer_inplace(text.data(), text.size(), pugi::parse_default, encoding);
        if (!r) {
            fail(Err::WsdlMalformed, "The service description " + shown + " is not well-formed XML (" +
                                         r.description() + " at offset " + std::to_string(r.offset) + ")");
        }
        pugi::xml_node root = doc.document_element();
        loc_ = shown;
        Namespaces names(root);
        struct Current {
            Namespaces*& at;
            Namespaces* saved;
            Current(Namespaces*& a, Namespaces* now) : at(a), saved(a) { at = now; }
            ~Current() { at = saved; }
        } current(ns_, &names);
        if (is(root, kNsWsdl, "definitions")) {
            definitions(root, location, top);
        } else if (is(root, kNsXsd, "schema") && !top) {
            schema(root, location);
        } else {
            fail(Err::WsdlMalformed, "The document " + shown + " is not a WSDL 1.1 description (root element <" +
                                         std::string(root.name()) + ">)");
        }
    }

private:
    // The namespaces of one document. Most descriptions declare them all on
    // their root element: a look-up then reads the root's declarations, which
    // one pass over the document's elements finds to be the only ones.
    // Otherwise the resolver works out each element's scope.
    class Namespaces {
    public:
        explicit Namespaces(pugi::xml_node root) {
            if (declaresBelow(root)) return;
            onlyRoot_ = true;
            for (pugi::xml_attribute a = root.first_attribute(); a; a = a.next_attribute()) {
                std::string_view prefix;
                if (!declares(a.name(), prefix)) continue;
                // The first of duplicates, as the resolver takes.
                bool known = false;
                for (const auto& [p, ns] : root_) known = known || p == prefix;
                if (!known) root_.emplace_back(prefix, a.value());
            }
        }

        // As Resolver::lookup.
        const char* lookup(pugi::xml_node element, std::string_view prefix) {
            if (!onlyRoot_) return resolver_.lookup(element, prefix);
            if (prefix == "xml") return kNsXml;
            for (const auto& [p, ns] : root_)
                if (p == prefix) return ns;
            return prefix.empty() ? "" : nullptr;
        }

    private:
        // Whether an element below root declares a namespace (one pass, no
        // recursion, each attribute looked at once).
        static bool declaresBelow(pugi::xml_node root) {
            pugi::xml_node n = root.first_child();
            while (n) {
                if (n.type() == pugi::node_element) {
                    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
                        std::string_view prefix;
                        if (declares(a.name(), prefix)) return true;
                    }
                    if (pugi::xml_node c = n.first_child()) {
                        n = c;
                        continue;
                    }
                }
                while (n && n != root && !n.next_sibling()) n = n.parent();
                if (!n || n == root) break;
                n = n.next_sibling();
            }
            return false;
        }

        bool onlyRoot_ = false;
        std::vector<std::pair<std::string_view, const char*>> root_;
        Resolver resolver_;
    };

    // Where an import points, seen from the document that names it. A document
    // that came over the network may import only from the network: it must not
    // make us read files of this machine.
    std::string importedLocation(const std::string& base, const std::string& where) {
        // The check is made on the resolved location: a relative one such as "types.xsd" only
        // shows whether it is a network URL once joined to its base. A local document may import
        // from either place.
        std::string resolved = resolveLocation(base, where);
        if (isNetworkUrl(base) && !isNetworkUrl(resolved))
            malformed("it imports " + shownUrl(resolved) + ", which is not an http or https URL");
        return resolved;
    }

    // Blames the document in loc_, which is why the callers of document() set loc_ back after an
    // import.
    [[noreturn]] void malformed(const std::string& what) {
        fail(Err::WsdlMalformed, "The service description " + loc_ + " is invalid: " + what);
    }

    bool is(pugi::xml_node n, std::string_view ns, std::string_view local) {
        return n.type() == pugi::node_element && localOf(n.name()) == local && nsOf(n) == ns;
    }

    // An element's local name when it is in namespace ns, else empty: the
    // namespace looked up once for an element tried against several names.
    std::string_view localIn(pugi::xml_node n, const char* ns) {
        if (n.type() != pugi::node_element) return {};
        const std::string_view name = n.name();
        return sameNamespace(nsOf(n), ns) ? localOf(name) : std::string_view{};
    }

    // Whether a namespace found in the document is ns: by the address of the
    // last declaration's text found to be ns, else by its text.
    bool sameNamespace(const char* bound, const char* ns) {
        Same* slot = nullptr;
        for (Same& s : same_)
            if (s.ns == ns) {
                if (s.bound == bound) return true;
                slot = &s;
                break;
            }
        if (bound != ns && std::strcmp(bound, ns) != 0) return false;
        if (!slot) {
            slot = &same_[nextSame_];
            nextSame_ = (nextSame_ + 1) % std::size(same_);
        }
        *slot = {ns, bound};
        return true;
    }

    // The first attribute of n with that name (pugixml's own search, with
    // the comparison in line).
    template <size_t N>
    static pugi::xml_attribute attr(pugi::xml_node n, const char (&name)[N]) {
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
            const char* at = a.name();
            size_t i = 0;
            while (i < N && at[i] == name[i]) ++i;
            if (i == N) return a;
        }
        return {};
    }

    // The namespace of an element's name; "" when none (or unbound).
    const char* nsOf(pugi::xml_node element) {
        const char* ns = lookup(element, prefixOf(element.name()));
        return ns ? ns : "";
    }

    const char* lookup(pugi::xml_node at, std::string_view prefix) { return ns_->lookup(at, prefix); }

    QNameView qname(pugi::xml_node at, std::string_view text) {
        if (text.empty()) return {};
        const std::string_view prefix = prefixOf(text);
        const char* ns = lookup(at, prefix);
        if (!ns) malformed("the prefix '" + std::string(prefix) + "' of '" + std::string(text) + "' is not declared");
        return QNameView{ns, localOf(text)};
    }

    // The element children of n.
    static size_t elementCount(pugi::xml_node n) {
        size_t count = 0;
        for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) count += c.type() == pugi::node_element;
        return count;
    }

    // The items of a list separated by white space (or by blanks only), in
    // an array of the arena.
    std::span<const std::string_view> list(std::string_view text, bool anyWhiteSpace) {
        const auto separates = [anyWhiteSpace](char c) {
            return c == ' ' || (anyWhiteSpace && (c == '\t' || c == '\r' || c == '\n'));
        };
        size_t count = 0;
        for (size_t i = 0; i < text.size();) {
            while (i < text.size() && separates(text[i])) ++i;
            if (i == text.size()) break;
            ++count;
            while (i < text.size() && !separates(text[i])) ++i;
        }
        std::span<std::string_view> out = defs_.arena.make<std::string_view>(count);
        size_t k = 0;
        for (size_t i = 0; i < text.size();) {
            while (i < text.size() && separates(text[i])) ++i;
            if (i == text.size()) break;
            const size_t start = i;
            while (i < text.size() && !separates(text[i])) ++i;
            out[k++] = text.substr(start, i - start);
        }
        return out;
    }

    // Names that become element names (or type names) in a request must be
    // XML names: anything else would make the envelope malformed.
    // (what names the thing for the message only: a literal, not a string
    // made for every name read.)
    std::string_view xmlName(std::string_view name, std::string_view what) {
        if (!isNcName(name)) malformed(std::string(what) + " '" + std::string(name) + "' is not an XML name");
        return name;
    }

    // A qualified name whose local part goes into a request.
    QNameView xmlQName(pugi::xml_node at, std::string_view text, std::string_view what) {
        QNameView q = qname(at, text);
        if (!text.empty()) xmlName(q.local, what);
        return q;
    }

    void definitions(pugi::xml_node root, const std::string& location, bool top) {
        const std::string_view tns = attr(root, "targetNamespace").value();
        if (top) defs_.targetNamespace = tns;
        // Imports first, so that this document may refer to what they define.
        size_t children = 0;
        for (pugi::xml_node n : root.children()) {
            ++children;
            if (is(n, kNsWsdl, "import")) {
                const std::string where = attr(n, "location").value();
                if (where.empty()) malformed("a wsdl:import without a location");
                document(importedLocation(location, where), false);
                loc_ = shownUrl(location);
            }
        }
        // Most children of a large description are messages, two for each
        // operation.
        defs_.messages.reserve(defs_.messages.size() + children);
        for (pugi::xml_node n : root.children()) {
            const std::string_view kind = localIn(n, kNsWsdl);
            if (kind == "types") {
                for (pugi::xml_node s : n.children())
                    if (is(s, kNsXsd, "schema")) schema(s, location);
            } else if (kind == "message") {
                message(n, tns);
            } else if (kind == "portType") {
                portType(n, tns);
            } else if (kind == "binding") {
                binding(n, tns);
            } else if (kind == "service") {
                service(n);
            }
        }
    }

    void message(pugi::xml_node n, std::string_view tns) {
        std::span<Part> parts = defs_.arena.make<Part>(elementCount(n));
        size_t count = 0;
        for (pugi::xml_node p : n.children()) {
            if (localIn(p, kNsWsdl) != "part") continue;
            Part& part = parts[count];
            part.name = attr(p, "name").value();
            part.element = xmlQName(p, attr(p, "element").value(), "the element of a part");
            part.type = xmlQName(p, attr(p, "type").value(), "the type of a part");
            if (part.name.empty()) malformed("a part without a name in message " + std::string(attr(n, "name").value()));
            // A name token; in rpc style it becomes an element name as well,
            // which resolvePort checks.
            if (!isNmToken(part.name)) malformed("the part name '" + std::string(part.name) + "' is not an XML name");
            ++count;
        }
        defs_.messages[QNameView{tns, xmlName(attr(n, "name").value(), "the message name")}] =
            Message{parts.first(count)};
    }

    // The children of n named operation (in whatever namespace): room for
    // the operations read from them, no more than those could take.
    static size_t operationCount(pugi::xml_node n) {
        size_t count = 0;
        for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
            count += c.type() == pugi::node_element && localOf(c.name()) == "operation";
        return count;
    }

    void portType(pugi::xml_node n, std::string_view tns) {
        std::vector<PortTypeOperation> ops;
        ops.reserve(operationCount(n));
        for (pugi::xml_node o : n.children()) {
            if (localIn(o, kNsWsdl) != "operation") continue;
            PortTypeOperation op;
            op.name = xmlName(attr(o, "name").value(), "the operation name");
            for (pugi::xml_node io : o.children()) {
                const std::string_view kind = localIn(io, kNsWsdl);
                if (kind == "input") op.input = qname(io, attr(io, "message").value());
                else if (kind == "output") op.output = qname(io, attr(io, "message").value());
            }
            op.parameterOrder = list(attr(o, "parameterOrder").value(), true);
            ops.push_back(op);
        }
        defs_.portTypes[QNameView{tns, attr(n, "name").value()}] = std::move(ops);
    }

    BodyUse body(pugi::xml_node io, const char* soapNs) {
        BodyUse b;
        for (pugi::xml_node x : io.children()) {
            if (localIn(x, soapNs) != "body") continue;
            b.use = std::string_view(attr(x, "use").value()) == "encoded" ? Use::Encoded : Use::Literal;
            b.ns = attr(x, "namespace").value();
            b.encodingStyle = attr(x, "encodingStyle").value();
            if (pugi::xml_attribute parts = attr(x, "parts")) {
                b.hasParts = true;
                const std::span<const std::string_view> more = list(parts.value(), false);
                if (b.parts.empty()) {
                    b.parts = more;
                } else {
                    // A second body's list adds to the first's.
                    std::span<std::string_view> both = defs_.arena.make<std::string_view>(b.parts.size() + more.size());
                    std::copy(more.begin(), more.end(), std::copy(b.parts.begin(), b.parts.end(), both.begin()));
                    b.parts = both;
                }
            }
        }
        return b;
    }

    static Style styleOf(pugi::xml_node x, Style dflt) {
        std::string_view s = attr(x, "style").value();
        return s == "rpc" ? Style::Rpc : s == "document" ? Style::Document : dflt;
    }

    void binding(pugi::xml_node n, std::string_view tns) {
        Binding b;
        b.portType = qname(n, attr(n, "type").value());
        const char* soapNs = kNsWsdlSoap11;
        for (pugi::xml_node x : n.children()) {
            if (is(x, kNsWsdlSoap11, "binding") || is(x, kNsWsdlSoap12, "binding")) {
                b.isSoap = true;
                if (is(x, kNsWsdlSoap12, "binding")) {
                    b.version = SoapVersion::Soap12;
                    soapNs = kNsWsdlSoap12;
                }
                b.style = styleOf(x, Style::Document);
            }
        }
        b.operations.reserve(operationCount(n));
        for (pugi::xml_node o : n.children()) {
            if (localIn(o, kNsWsdl) != "operation") continue;
            BindingOperation op;
            op.name = xmlName(attr(o, "name").value(), "the operation name");
            for (pugi::xml_node x : o.children()) {
                if (x.type() != pugi::node_element) continue;
                const char* ns = nsOf(x);
                const std::string_view kind = localOf(x.name());
                if (kind == "operation" && sameNamespace(ns, soapNs)) {
                    op.soapAction = attr(x, "soapAction").value();
                    // It travels in an HTTP header, quoted.
                    for (const char c : op.soapAction)
                        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '"' || c == '\\')
                            malformed("the soapAction of operation '" + std::string(op.name) +
                                      "' holds a character an HTTP header cannot carry");
                    if (attr(x, "style")) {
                        op.hasStyle = true;
                        op.style = styleOf(x, b.style);
                    }
                } else if (kind == "input" && sameNamespace(ns, kNsWsdl)) {
                    op.input = body(x, soapNs);
                } else if (kind == "output" && sameNamespace(ns, kNsWsdl)) {
                    op.output = body(x, soapNs);
                }
            }
            b.operations.push_back(op);
        }
        defs_.bindings[QNameView{tns, attr(n, "name").value()}] = std::move(b);
    }

    void service(pugi::xml_node n) {
        Service s;
        s.name = attr(n, "name").value();
        for (pugi::xml_node p : n.children()) {
            if (localIn(p, kNsWsdl) != "port") continue;
            WsdlPort port;
            port.name = attr(p, "name").value();
            port.binding = qname(p, attr(p, "binding").value());
            for (pugi::xml_node a : p.children())
                if (is(a, kNsWsdlSoap11, "address") || is(a, kNsWsdlSoap12, "address"))
                    port.address = attr(a, "location").value();
            s.ports.push_back(std::move(port));
        }
        defs_.services.push_back(std::move(s));
    }

    // Reads the children of a sequence (or all/choice) of a complex type.
    // The groups of a complex type whose elements it reads.
    bool isGroup(pugi::xml_node g) {
        const std::string_view kind = localIn(g, kNsXsd);
        return kind == "sequence" || kind == "all" || kind == "choice";
    }

    // Reads the children of a sequence (or all/choice) of a complex type
    // into an array of the arena, after those of an earlier one (out).
    void sequence(pugi::xml_node ct, std::string_view tns, bool qualified, std::span<const ChildElement>& out) {
        size_t room = out.size();
        for (pugi::xml_node g : ct.children())
            if (isGroup(g)) room += elementCount(g);
        if (room == out.size()) return;
        std::span<ChildElement> all = defs_.arena.make<ChildElement>(room);
        size_t count = std::copy(out.begin(), out.end(), all.begin()) - all.begin();
        for (pugi::xml_node g : ct.children()) {
            if (!isGroup(g)) continue;
            for (pugi::xml_node e : g.children()) {
                if (localIn(e, kNsXsd) != "element") continue;
                ChildElement& c = all[count];
                if (pugi::xml_attribute ref = attr(e, "ref")) {
                    c.name = qname(e, ref.value());
                    xmlName(c.name.local, "the element reference");
                } else {
                    std::string_view form = attr(e, "form").value();
                    const bool q = form.empty() ? qualified : form == "qualified";
                    c.name = QNameView{q ? tns : std::string_view(), xmlName(attr(e, "name").value(), "the element name")};
                    c.type = xmlQName(e, attr(e, "type").value(), "the element type");
                }
                ++count;
            }
        }
        out = all.first(count);
    }

    void schema(pugi::xml_node s, const std::string& location) {
        const std::string_view tns = attr(s, "targetNamespace").value();
        const bool qualified = std::string_view(attr(s, "elementFormDefault").value()) == "qualified";
        for (pugi::xml_node n : s.children()) {
            const std::string_view kind = localIn(n, kNsXsd);
            if (kind == "import" || kind == "include") {
                const std::string where = attr(n, "schemaLocation").value();
                if (!where.empty()) {
                    document(importedLocation(location, where), false);
                    loc_ = shownUrl(location);
                }
            } else if (kind == "element") {
                ElementDecl d;
                d.type = qname(n, attr(n, "type").value());
                const std::string_view name = attr(n, "name").value();
                if (!name.empty()) xmlName(name, "the element name");
                for (pugi::xml_node ct : n.children()) {
                    if (is(ct, kNsXsd, "complexType")) {
                        d.complex = true;
                        sequence(ct, tns, qualified, d.children);
                    }
                }
                defs_.elements[QNameView{tns, name}] = d;
            } else if (kind == "complexType") {
                ComplexType t;
                sequence(n, tns, qualified, t.children);
                defs_.complexTypes[QNameView{tns, attr(n, "name").value()}] = t;
            }
        }
    }

    Definitions& defs_;
    const DocumentLoader& load_;
    std::set<std::string> seen_;
    int depth_ = 0;
    std::string loc_;
    Namespaces* ns_ = nullptr;  // the namespaces of the document being read
    // Declarations' texts found to be one of the namespaces looked for (the
    // documents read stay in memory until the end, so an address found
    // equal stays so).
    struct Same {
        const char* ns = nullptr;
        const char* bound = nullptr;
    };
    Same same_[4];
    size_t nextSame_ = 0;
};

// The part before the first colon must look like a scheme. In "sub/a:b.xsd" the colon is at 5, but
// the slash before it makes this a relative path.
bool hasScheme(std::string_view s) {
    const size_t c = s.find(':');
    if (c == std::string_view::npos || c < 2) return false;  // "C:" is a drive, not a scheme
    for (size_t i = 0; i < c; ++i) {
        const char ch = s[i];
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.')) return false;
    }
    return true;
}

// Accepts both Unix and Windows forms whatever the platform. "C:/x" and "C:\x" are absolute, "C:x"
// is not, as it depends on the drive's current directory.
bool isAbsolutePath(std::string_view s) {
    if (!s.empty() && (s[0] == '/' || s[0] == '\\')) return true;
    return s.size() > 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' &&
           (s[2] == '/' || s[2] == '\\');
}

}  // namespace

std::string resolveLocation(const std::string& base, const std::string& location) {
    if (hasScheme(location)) return location;
    if (hasScheme(base)) {
        const size_t authority = base.find("//");
        // Without "//" the path begins right after the colon, as in "file:/d/s.wsdl".
        const size_t pathStart = authority == std::string::npos ? base.find(':') + 1 : base.find('/', authority + 2);
        std::string root = pathStart == std::string::npos ? base : base.substr(0, pathStart);
        std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
        // The query has to go before the last slash is searched for, since it may hold slashes
        // itself: "/s.wsdl?p=/a/b" would otherwise give the directory "/s.wsdl?p=/a/".
        path = path.substr(0, path.find_first_of("?#"));
        if (!location.empty() && location[0] == '/') return root + location;
        path = path.substr(0, path.rfind('/') + 1);
        std::string rel = location;
        // The size test keeps the root slash from being removed.
        while (rel.rfind("../", 0) == 0 && path.size() > 1) {
            path.pop_back();
            path = path.substr(0, path.rfind('/') + 1);
            rel.erase(0, 3);
        }
        while (rel.rfind("./", 0) == 0) rel.erase(0, 2);
        return root + path + rel;
    }
    if (isAbsolutePath(location)) return location;
    // Either kind of slash ends the directory. If base has none, location is returned as it
    // stands, relative to the working directory.
    const size_t slash = base.find_last_of("/\\");
    return slash == std::string::npos ? location : base.substr(0, slash + 1) + location;
}

Definitions parseWsdl(const std::string& location, const DocumentLoader& load) {
    Definitions defs;
    Parser(defs, load).document(location, true);
    return defs;
}

}  // namespace tarvik::soap
