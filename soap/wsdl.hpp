// The service description: a WSDL 1.1 definitions model (messages, port
// types, bindings, services and the schema elements that document-style
// operations wrap their parameters in) and its parser. The operations of one
// port, resolved from it, are soap/binding.hpp's.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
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

struct QNameHash {
    size_t operator()(const QName& q) const {
        const size_t ns = std::hash<std::string_view>()(q.ns);
        return ns ^ (std::hash<std::string_view>()(q.local) + 0x9E3779B97F4A7C15ull + (ns << 6) + (ns >> 2));
    }
};

// The definitions of a description by their qualified names.
template <typename T>
using ByQName = std::unordered_map<QName, T, QNameHash>;

enum class SoapVersion { Soap11, Soap12 };
enum class Style { Rpc, Document };
enum class Use { Literal, Encoded };

struct Part {
    std::string name;
    QName element;  // document style
    QName type;     // rpc style
};

struct Message {
    std::vector<Part> parts;
};

struct PortTypeOperation {
    std::string name;
    QName input, output;  // message names; output empty for one-way operations
    std::vector<std::string> parameterOrder;
};

struct BodyUse {
    Use use = Use::Literal;
    std::string ns;             // rpc: namespace of the wrapper element
    std::string encodingStyle;  // encoded: the encodingStyle attribute
    std::vector<std::string> parts;  // parts="..." restriction; empty: all
    bool hasParts = false;
};

struct BindingOperation {
    std::string name;
    std::string soapAction;
    bool hasStyle = false;
    Style style = Style::Document;
    BodyUse input, output;
};

struct Binding {
    QName portType;
    bool isSoap = false;
    SoapVersion version = SoapVersion::Soap11;
    Style style = Style::Document;
    std::vector<BindingOperation> operations;
};

struct WsdlPort {
    std::string name;
    QName binding;
    std::string address;  // empty when the port has no SOAP address
};

struct Service {
    std::string name;
    std::vector<WsdlPort> ports;
};

// A child of a schema element's sequence: its qualified name (empty namespace
// when unqualified) and type.
struct ChildElement {
    QName name;
    QName type;
};

struct ElementDecl {
    QName type;                      // a named type, or empty when inline
    bool complex = false;            // inline complexType, or resolved to one
    std::vector<ChildElement> children;
};

struct ComplexType {
    std::vector<ChildElement> children;
};

struct Definitions {
    std::string targetNamespace;
    ByQName<Message> messages;
    ByQName<std::vector<PortTypeOperation>> portTypes;
    ByQName<Binding> bindings;
    std::vector<Service> services;  // in document order
    ByQName<ElementDecl> elements;
    ByQName<ComplexType> complexTypes;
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
