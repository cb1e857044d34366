// The service description: a WSDL 1.1 definitions model (messages, port
// types, bindings, services and the schema elements that document-style
// operations wrap their parameters in) and its parser. The operations of one
// port, resolved from it, are soap/binding.hpp's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarvik::soap {

inline constexpr const char* kNsWsdl = "http://schemas.xmlsoap.org/wsdl/";
inline constexpr const char* kNsWsdlSoap11 = "http://schemas.xmlsoap.org/wsdl/soap/";
inline constexpr const char* kNsWsdlSoap12 = "http://schemas.xmlsoap.org/wsdl/soap12/";
inline constexpr const char* kNsXsd = "http://www.w3.org/2001/XMLSchema";
inline constexpr const char* kNsXsi = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const char* kNsSoapEnv11 = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* kNsSoapEnv12 = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr const char* kNsSoapEnc11 = "http://schemas.xmlsoap.org/soap/encoding/";
inline constexpr const char* kNsSoapEnc12 = "http://www.w3.org/2003/05/soap-encoding";

struct QName {
    std::string ns, local;
    bool empty() const { return local.empty(); }
    auto operator<=>(const QName&) const = default;
};

// A qualified name as a description holds it: views into the description's
// own text (or into the namespaces above), valid while its Definitions is.
struct QNameView {
    std::string_view ns, local;
    bool empty() const { return local.empty(); }
    bool operator==(const QNameView&) const = default;
    bool operator==(const QName& q) const { return ns == q.ns && local == q.local; }
};

inline QName owned(const QNameView& q) { return QName{std::string(q.ns), std::string(q.local)}; }

struct QNameHash {
    size_t operator()(const QName& q) const { return (*this)(QNameView{q.ns, q.local}); }
    size_t operator()(const QNameView& q) const {
        const size_t ns = std::hash<std::string_view>()(q.ns);
        return ns ^ (std::hash<std::string_view>()(q.local) + 0x9E3779B97F4A7C15ull + (ns << 6) + (ns >> 2));
    }
};

// The definitions of one kind by their qualified names, in one array with an
// open-addressed index: a description of thousands of operations makes no
// allocation per definition, and frees them at once. Setting a name again
// replaces its definition.
template <typename T>
class ByQName {
public:
    const T* find(const QNameView& name) const {
        if (slots_.empty()) return nullptr;
        for (size_t i = QNameHash()(name) & mask_;; i = (i + 1) & mask_) {
            const uint32_t at = slots_[i];
            if (at == 0) return nullptr;
            if (entries_[at - 1].first == name) return &entries_[at - 1].second;
        }
    }
    size_t count(const QNameView& name) const { return find(name) ? 1 : 0; }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    // The definition of name, made empty when there is none yet.
    T& operator[](const QNameView& name) {
        if (2 * (entries_.size() + 1) > slots_.size()) rehash(entries_.size() + 1);
        for (size_t i = QNameHash()(name) & mask_;; i = (i + 1) & mask_) {
            uint32_t& at = slots_[i];
            if (at == 0) {
                entries_.emplace_back(name, T{});
                at = static_cast<uint32_t>(entries_.size());
                return entries_.back().second;
            }
            if (entries_[at - 1].first == name) return entries_[at - 1].second;
        }
    }

    // Room for n definitions in all.
    void reserve(size_t n) {
        entries_.reserve(n);
        if (2 * n > slots_.size()) rehash(n);
    }

    // The definitions in the order their names first came.
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    // An index at most half full with n entries.
    void rehash(size_t n) {
        size_t size = 16;
        while (size < 2 * n) size *= 2;
        if (size <= slots_.size()) return;
        slots_.assign(size, 0);
        mask_ = size - 1;
        for (size_t e = 0; e < entries_.size(); ++e)
            for (size_t i = QNameHash()(entries_[e].first) & mask_;; i = (i + 1) & mask_)
                if (slots_[i] == 0) {
                    slots_[i] = static_cast<uint32_t>(e + 1);
                    break;
                }
    }

    std::vector<std::pair<QNameView, T>> entries_;
    std::vector<uint32_t> slots_;  // an entry's position + 1; 0 for none
    size_t mask_ = 0;
};

enum class SoapVersion { Soap11, Soap12 };
enum class Style { Rpc, Document };
enum class Use { Literal, Encoded };

// The names and lists of the definitions below are views into the
// description's text (and arrays of its arena), valid while the Definitions
// that holds them is.
struct Part {
    std::string_view name;
    QNameView element;  // document style
    QNameView type;     // rpc style
};

struct Message {
    std::span<const Part> parts;
};

struct PortTypeOperation {
    std::string_view name;
    QNameView input, output;  // message names; output empty for one-way operations
    std::span<const std::string_view> parameterOrder;
};

struct BodyUse {
    Use use = Use::Literal;
    std::string_view ns;             // rpc: namespace of the wrapper element
    std::string_view encodingStyle;  // encoded: the encodingStyle attribute
    std::span<const std::string_view> parts;  // parts="..." restriction; empty: all
    bool hasParts = false;
};

struct BindingOperation {
    std::string_view name;
    std::string_view soapAction;
    bool hasStyle = false;
    Style style = Style::Document;
    BodyUse input, output;
};

struct Binding {
    QNameView portType;
    bool isSoap = false;
    SoapVersion version = SoapVersion::Soap11;
    Style style = Style::Document;
    std::vector<BindingOperation> operations;
};

struct WsdlPort {
    std::string name;
    QNameView binding;
    std::string address;  // empty when the port has no SOAP address
};

struct Service {
    std::string name;
    std::vector<WsdlPort> ports;
};

// A child of a schema element's sequence: its qualified name (empty namespace
// when unqualified) and type.
struct ChildElement {
    QNameView name;
    QNameView type;
};

struct ElementDecl {
    QNameView type;                  // a named type, or empty when inline
    bool complex = false;            // inline complexType, or resolved to one
    std::span<const ChildElement> children;
};

struct ComplexType {
    std::span<const ChildElement> children;
};

// Arrays that never move once made, taken from blocks freed together.
class Arena {
public:
    Arena() = default;
    Arena(Arena&&) = default;
    Arena& operator=(Arena&&) = default;

    // Room for n values of T, each made as T{}.
    template <typename T>
    std::span<T> make(size_t n) {
        static_assert(std::is_trivially_destructible_v<T>, "the arena runs no destructors");
        if (n == 0) return {};
        T* at = static_cast<T*>(take(n * sizeof(T), alignof(T)));
        for (size_t i = 0; i < n; ++i) new (at + i) T{};
        return {at, n};
    }

private:
    void* take(size_t bytes, size_t align);
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::byte* next_ = nullptr;
    size_t left_ = 0;
};

struct Definitions {
    std::string_view targetNamespace;
    ByQName<Message> messages;
    ByQName<std::vector<PortTypeOperation>> portTypes;
    ByQName<Binding> bindings;
    std::vector<Service> services;  // in document order
    ByQName<ElementDecl> elements;
    ByQName<ComplexType> complexTypes;

    // What the views above point into: the documents read (their text and,
    // for a text the parser recoded, the parser's own copy) and the arena.
    struct Document;
    std::vector<std::shared_ptr<const Document>> documents;
    Arena arena;
};

// Reads a document by location (a path or URL, already resolved against its
// referrer). Fails with an AutomationError when it cannot.
using DocumentLoader = std::function<std::string(const std::string& location)>;

// Resolves a location found in a document against the document's own.
std::string resolveLocation(const std::string& base, const std::string& location);

// Parses the WSDL at location and every wsdl:import and xsd:import/include
// with a schemaLocation it reaches. Failures are AutomationErrors
// (WsdlUnreadable, WsdlMalformed) that name the document.
Definitions parseWsdl(const std::string& location, const DocumentLoader& load);

}  // namespace tarvik::soap
