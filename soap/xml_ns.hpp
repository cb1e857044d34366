// Namespace look-ups on pugixml nodes, which keep names as written.
#pragma once

#include <pugixml.hpp>

#include <string>
#include <string_view>

namespace tarvik::soap::xmlns {

inline std::string_view localOf(std::string_view qname) {
    const size_t c = qname.find(':');
    return c == std::string_view::npos ? qname : qname.substr(c + 1);
}

inline std::string_view prefixOf(std::string_view qname) {
    const size_t c = qname.find(':');
    return c == std::string_view::npos ? std::string_view{} : qname.substr(0, c);
}

// The namespace bound to prefix at node (the default namespace for an empty
// prefix, "" when none), or null when the prefix is unbound.
inline const char* lookupNs(pugi::xml_node node, std::string_view prefix) {
    std::string attr = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
    for (pugi::xml_node n = node; n; n = n.parent()) {
        if (n.type() != pugi::node_element) continue;
        if (pugi::xml_attribute a = n.attribute(attr.c_str())) return a.value();
    }
    if (prefix == "xml") return "http://www.w3.org/XML/1998/namespace";
    return prefix.empty() ? "" : nullptr;
}

inline std::string nsOf(pugi::xml_node node) {
    const char* ns = lookupNs(node, prefixOf(node.name()));
    return ns ? ns : "";
}

inline bool is(pugi::xml_node node, std::string_view ns, std::string_view local) {
    return node.type() == pugi::node_element && localOf(node.name()) == local && nsOf(node) == ns;
}

inline pugi::xml_node firstElement(pugi::xml_node parent) {
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_element) return n;
    return {};
}

// The attribute with the given namespace and local name on node, if any.
inline pugi::xml_attribute attribute(pugi::xml_node node, std::string_view ns, std::string_view local) {
    for (pugi::xml_attribute a : node.attributes()) {
        std::string_view name = a.name();
        if (localOf(name) != local) continue;
        std::string_view prefix = prefixOf(name);
        if (prefix.empty() || prefix == "xmlns") continue;
        const char* bound = lookupNs(node, prefix);
        if (bound && ns == bound) return a;
    }
    return {};
}

}  // namespace tarvik::soap::xmlns
