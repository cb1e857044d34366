// Namespace look-ups on pugixml nodes, which keep names as written.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/utf8.hpp"

namespace tarvik::soap::xmlns {

inline constexpr const char* kNsXml = "http://www.w3.org/XML/1998/namespace";

inline std::string_view localOf(std::string_view qname) {
    const size_t c = qname.find(':');
    return c == std::string_view::npos ? qname : qname.substr(c + 1);
}

inline std::string_view prefixOf(std::string_view qname) {
    const size_t c = qname.find(':');
    return c == std::string_view::npos ? std::string_view{} : qname.substr(0, c);
}

namespace detail {

inline bool nameStart(char32_t c) {
    return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

inline bool nameChar(char32_t c) {
    return nameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// The code point at s[i] (UTF-8), advancing i; U+FFFFFFFF for a broken
// sequence (a surrogate among them).
inline char32_t nextCodePoint(std::string_view s, size_t& i) {
    const utf8::Sequence seq = utf8::decode(s, i);
    if (seq.length == 0) {
        ++i;
        return 0xFFFFFFFF;
    }
    i += seq.length;
    return seq.codePoint;
}

}  // namespace detail

// Whether text (UTF-8) is a name token: one or more XML name characters.
inline bool isNmToken(std::string_view text) {
    if (text.empty()) return false;
    for (size_t i = 0; i < text.size();) {
        const char32_t c = detail::nextCodePoint(text, i);
        if (!(c == ':' || detail::nameChar(c))) return false;
    }
    return true;
}

// Whether name (UTF-8) is an XML name without a colon, the local part of a
// qualified name: what an element name written after a prefix must be.
inline bool isNcName(std::string_view name) {
    if (name.empty()) return false;
    // ASCII names, the usual case, by a look at each byte.
    const auto ascii = [](unsigned char c, bool first) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
               (!first && ((c >= '0' && c <= '9') || c == '-' || c == '.'));
    };
    size_t plain = 0;
    while (plain < name.size() && ascii(static_cast<unsigned char>(name[plain]), plain == 0)) ++plain;
    if (plain == name.size()) return true;
    for (size_t i = 0; i < name.size();) {
        const bool first = i == 0;
        const char32_t c = detail::nextCodePoint(name, i);
        if (!(first ? detail::nameStart(c) : detail::nameChar(c))) return false;
    }
    return true;
}

// The prefix an attribute declares ("" for the default namespace), when it is
// a namespace declaration.
inline bool declares(std::string_view attrName, std::string_view& prefix) {
    if (attrName == "xmlns") {
        prefix = {};
        return true;
    }
    if (attrName.size() > 6 && attrName.compare(0, 6, "xmlns:") == 0) {
        prefix = attrName.substr(6);
        return true;
    }
    return false;
}

inline pugi::xml_node firstElement(pugi::xml_node parent) {
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_element) return n;
    return {};
}

inline pugi::xml_node nextElement(pugi::xml_node n) {
    for (n = n.next_sibling(); n; n = n.next_sibling())
        if (n.type() == pugi::node_element) return n;
    return {};
}

// Whether elements nest more than limit levels deep under root (root itself
// is level 1). Walks the tree without recursion, calling tick every 4096
// elements so that a caller may give up on a long read.
template <typename Tick>
bool nestsDeeperThan(pugi::xml_node root, size_t limit, Tick&& tick) {
    if (!root) return false;
    if (limit == 0) return true;
    size_t depth = 1, seen = 0;  // the level of n
    pugi::xml_node n = root;
    for (;;) {
        if ((++seen & 4095) == 0) tick();
        if (pugi::xml_node c = firstElement(n)) {
            n = c;
            if (++depth > limit) return true;
            continue;
        }
        // Climb until an element follows.
        for (;;) {
            if (n == root) return false;
            if (pugi::xml_node s = nextElement(n)) {
                n = s;
                break;
            }
            n = n.parent();
            --depth;
        }
    }
}

// A map kept in place while it holds few entries and in a hash table once it
// grows: a reply has a handful of elements and declarations, a hostile one
// may have tens of thousands. emplace keeps the first value of a key.
template <typename K, typename V, size_t kInPlace = 8>
class SmallMap {
public:
    struct Hit {
        const K* key = nullptr;
        V* value = nullptr;
        explicit operator bool() const { return value != nullptr; }
    };

    Hit find(const K& key) {
        if (hashed_.empty()) {
            for (size_t i = 0; i < count_; ++i)
                if (flat_[i].key == key) return {&flat_[i].key, &flat_[i].value};
            return {};
        }
        auto it = hashed_.find(key);
        return it == hashed_.end() ? Hit{} : Hit{&it->first, &it->second};
    }

    void emplace(const K& key, V value) {
        if (hashed_.empty()) {
            if (find(key)) return;
            if (count_ < kInPlace) {
                flat_[count_++] = {key, value};
                return;
            }
            hashed_.reserve(4 * kInPlace);
            for (size_t i = 0; i < count_; ++i) hashed_.emplace(flat_[i].key, flat_[i].value);
            count_ = 0;
        }
        hashed_.emplace(key, value);
    }

private:
    struct Entry {
        K key{};
        V value{};
    };
    Entry flat_[kInPlace];
    size_t count_ = 0;
    std::unordered_map<K, V> hashed_;
};

// A map from addresses to pointers, kept in place while it holds few entries
// and in one open-addressed table once it grows: a cache with an entry for
// every element of a large document costs a probe or two a look-up and no
// allocation per entry. Keys are never null; emplace keeps the first value.
template <typename V, size_t kInPlace = 16>
class AddressMap {
public:
    V* find(const void* key) {
        if (slots_.empty()) {
            for (size_t i = 0; i < count_; ++i)
                if (flat_[i].key == key) return &flat_[i].value;
            return nullptr;
        }
        for (size_t i = slotOf(key);; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return &slots_[i].value;
            if (!slots_[i].key) return nullptr;
        }
    }

    void emplace(const void* key, V value) {
        if (slots_.empty()) {
            if (find(key)) return;
            if (count_ < kInPlace) {
                flat_[count_++] = {key, value};
                return;
            }
            grow();
        } else if (2 * (count_ + 1) > slots_.size()) {
            grow();
        }
        put(key, value);
    }

private:
    struct Slot {
        const void* key = nullptr;
        V value{};
    };

    size_t slotOf(const void* key) const {
        const auto k = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
        return static_cast<size_t>((k * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }

    // Adds a key not there yet, or keeps the value it has.
    void put(const void* key, V value) {
        for (size_t i = slotOf(key);; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return;
            if (!slots_[i].key) {
                slots_[i] = {key, value};
                ++count_;
                return;
            }
        }
    }

    // Doubles the table (at least four times the entries in place), at most
    // half full after.
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        const size_t size = old.empty() ? 4 * kInPlace : 2 * old.size();
        slots_.assign(size, Slot{});
        mask_ = size - 1;
        shift_ = 64;
        for (size_t n = size; n > 1; n >>= 1) --shift_;
        const size_t entries = old.empty() ? count_ : 0;
        count_ = 0;
        for (size_t i = 0; i < entries; ++i) put(flat_[i].key, flat_[i].value);
        for (const Slot& e : old)
            if (e.key) put(e.key, e.value);
    }

    Slot flat_[kInPlace];
    size_t count_ = 0;  // the entries, in place or in the table
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    unsigned shift_ = 64;
};

// Resolves namespace prefixes within one document. The declarations in force
// on an element (its scope) are worked out once for each element that
// declares, the elements between found by a glance, and each prefix found
// through a scope's ancestors is remembered in the scopes the search passed,
// so a reader that asks about every element pays a bounded amount for each
// element and about once for each declaration, however wide the document
// (tens of thousands of declarations on one element) or deep.
class Resolver {
public:
    Resolver() = default;
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // The namespace bound to prefix at element (the default namespace for an
    // empty prefix, "" when none), or null when the prefix is unbound.
    const char* lookup(pugi::xml_node element, std::string_view prefix) {
        if (prefix == "xml") return kNsXml;
        Scope* start = scopeOf(element);
        const char* found = nullptr;
        Scope* s = start;
        std::string_view key;
        for (; s; s = s->parent) {
            if (auto hit = s->known.find(prefix)) {
                found = *hit.value;
                key = *hit.key;
                break;
            }
        }
        if (found) {
            // Remember it on the way, keyed by the declaring attribute's own
            // (stable) text.
            for (Scope* t = start; t != s; t = t->parent) t->known.emplace(key, found);
            return found;
        }
        return prefix.empty() ? "" : nullptr;
    }

    // The namespace of an element's name; "" when none (or unbound).
    const char* nsOf(pugi::xml_node element) {
        const char* ns = lookup(element, prefixOf(element.name()));
        return ns ? ns : "";
    }

    bool is(pugi::xml_node node, std::string_view ns, std::string_view local) {
        return node.type() == pugi::node_element && localOf(node.name()) == local && nsOf(node) == ns;
    }

    // The attribute with the given namespace and local name on node, if any.
    pugi::xml_attribute attribute(pugi::xml_node node, std::string_view ns, std::string_view local) {
        for (pugi::xml_attribute a : node.attributes()) {
            const std::string_view name = a.name();
            if (localOf(name) != local) continue;
            const std::string_view prefix = prefixOf(name);
            if (prefix.empty() || prefix == "xmlns") continue;
            const char* bound = lookup(node, prefix);
            if (bound && ns == bound) return a;
        }
        return {};
    }

private:
    struct Scope {
        Scope* parent = nullptr;
        // The element's own declarations, then prefixes found further up.
        SmallMap<std::string_view, const char*> known;
    };

    // The scope in force on element: its own when it declares a namespace,
    // its parent's otherwise. Null for a document without any declaration.
    //
    // Only some elements are remembered in scopes_: those that declare, those
    // with more attributes than a glance takes in, and those met further than
    // kShallow steps up from the element asked about. Any other ancestor is
    // passed by a glance at its few attributes, which costs less than a probe
    // into a table with an entry for every element of a large document. So a
    // look-up glances at no more than kShallow elements, and an element's
    // attributes are read in full, and a table entry made for it, once.
    Scope* scopeOf(pugi::xml_node element) {
        while (element && element.type() != pugi::node_element) element = element.parent();
        if (!element) return nullptr;
        if (element.internal_object() == lastElement_) return lastScope_;
        // The ancestors up to the first whose scope is known, nearest first.
        std::vector<Step>& path = path_;
        path.clear();
        Scope* above = nullptr;
        for (pugi::xml_node n = element; n && n.type() == pugi::node_element; n = n.parent()) {
            if (n.internal_object() == lastElement_) {
                above = lastScope_;
                break;
            }
            if (n.internal_object() == lastParent_) {
                above = lastParentScope_;
                break;
            }
            const Glance g = glance(n);
            const bool kept = g != Glance::Plain || path.size() >= kShallow;
            if (kept)
                if (Scope** seen = scopes_.find(n.internal_object())) {
                    above = *seen;
                    break;
                }
            path.push_back({n, g, kept});
        }
        for (auto step = path.rbegin(); step != path.rend(); ++step) {
            if (step->glance != Glance::Plain) {
                Scope* own = nullptr;
                for (pugi::xml_attribute a : step->node.attributes()) {
                    std::string_view prefix;
                    if (!declares(a.name(), prefix)) continue;
                    if (!own) {
                        own = newScope();
                        own->parent = above;
                    }
                    own->known.emplace(prefix, a.value());  // the first of duplicates, as the look-up always did
                }
                if (own) above = own;
            }
            if (step->kept) scopes_.emplace(step->node.internal_object(), above);
        }
        // A plain element's parent has its scope: its siblings, asked about
        // next, find it there.
        if (!path.empty() && path.front().glance == Glance::Plain) {
            lastParent_ = element.parent().internal_object();
            lastParentScope_ = above;
        }
        return remember(element, above);
    }

    // What a glance at an element's first attributes tells: none declares a
    // namespace and there are no more (Plain), one declares (Declares), or
    // there are more than kGlance of them (Wide).
    enum class Glance { Plain, Declares, Wide };
    static constexpr size_t kGlance = 8;
    static Glance glance(pugi::xml_node n) {
        size_t seen = 0;
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
            if (++seen > kGlance) return Glance::Wide;
            const char* name = a.name();
            std::string_view prefix;
            if (name[0] == 'x' && declares(name, prefix)) return Glance::Declares;
        }
        return Glance::Plain;
    }
    // The elements a look-up passes by a glance before it consults scopes_.
    static constexpr size_t kShallow = 16;
    struct Step {
        pugi::xml_node node;
        Glance glance;
        bool kept;  // remembered in scopes_
    };

    // A reader asks about the same element several times in a row (its name,
    // then its attributes' prefixes).
    Scope* remember(pugi::xml_node element, Scope* scope) {
        lastElement_ = element.internal_object();
        lastScope_ = scope;
        return scope;
    }

    AddressMap<Scope*> scopes_;
    const void* lastElement_ = nullptr;
    Scope* lastScope_ = nullptr;
    const void* lastParent_ = nullptr;  // the parent of the last plain element asked about, and its scope
    Scope* lastParentScope_ = nullptr;
    // The scopes: the first few in place (a reply declares namespaces on a
    // handful of elements), the rest in a deque made when needed; neither
    // moves a scope once made.
    Scope* newScope() {
        if (inPlaceUsed_ < kScopesInPlace) return &inPlace_[inPlaceUsed_++];
        if (!more_) more_ = std::make_unique<std::deque<Scope>>();
        return &more_->emplace_back();
    }
    static constexpr size_t kScopesInPlace = 4;
    Scope inPlace_[kScopesInPlace];
    size_t inPlaceUsed_ = 0;
    std::unique_ptr<std::deque<Scope>> more_;
    std::vector<Step> path_;  // scopeOf's working list
};

}  // namespace tarvik::soap::xmlns
