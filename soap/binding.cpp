// The binding of a port: the port chosen from a description by its service
// and name, and its SOAP binding resolved, with the port type and messages it
// refers to, into the operations a client can call.
#include "soap/binding.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "soap/errors.hpp"
#include "soap/url_text.hpp"
#include "soap/xml_ns.hpp"

namespace tarvik::soap {

using namespace xmlns;

namespace {

// A name's hash, as it is or regardless of ASCII case.
template <bool kNoCase>
size_t nameHash(std::string_view name) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (const char c : name) {
        h ^= static_cast<unsigned char>(kNoCase ? lowerAscii(c) : c);
        h *= 0x100000001B3ull;
    }
    return static_cast<size_t>(h ^ (h >> 29));
}

template <bool kNoCase>
bool sameName(std::string_view a, std::string_view b) {
    return kNoCase ? equalsNoCase(a, b) : a == b;
}

// The position + 1 of the operation named name in table (0 for none).
template <bool kNoCase>
uint32_t positionOf(const std::vector<uint32_t>& table, const std::vector<BoundOperation>& operations,
                    std::string_view name) {
    if (table.empty()) return 0;
    const size_t mask = table.size() - 1;
    for (size_t i = nameHash<kNoCase>(name) & mask;; i = (i + 1) & mask) {
        const uint32_t at = table[i];
        if (at == 0 || sameName<kNoCase>(operations[at - 1].name, name)) return at;
    }
}

// Adds position (+ 1) unless an operation of that name is there already.
template <bool kNoCase>
void addPosition(std::vector<uint32_t>& table, const std::vector<BoundOperation>& operations, uint32_t position) {
    const std::string_view name = operations[position - 1].name;
    const size_t mask = table.size() - 1;
    for (size_t i = nameHash<kNoCase>(name) & mask;; i = (i + 1) & mask) {
        uint32_t& at = table[i];
        if (at == 0) {
            at = position;
            return;
        }
        if (sameName<kNoCase>(operations[at - 1].name, name)) return;
    }
}

}  // namespace

const BoundOperation* BoundPort::find(std::string_view name) const {
    if (const uint32_t exact = positionOf<false>(byName_, operations, name)) return &operations[exact - 1];
    const uint32_t loose = positionOf<true>(byLowerName_, operations, name);
    return loose ? &operations[loose - 1] : nullptr;
}

void BoundPort::index() {
    // At most half full.
    size_t size = 16;
    while (size < 2 * operations.size()) size *= 2;
    byName_.assign(size, 0);
    byLowerName_.assign(size, 0);
    for (size_t i = 0; i < operations.size(); ++i) {
        addPosition<false>(byName_, operations, static_cast<uint32_t>(i + 1));
        addPosition<true>(byLowerName_, operations, static_cast<uint32_t>(i + 1));
    }
}

namespace {

// The child elements of a document-style wrapper element, when it is one.
const std::span<const ChildElement>* wrapperChildren(const Definitions& defs, const QNameView& element) {
    const ElementDecl* e = defs.elements.find(element);
    if (!e) return nullptr;
    if (e->complex) return &e->children;
    if (!e->type.empty()) {
        if (const ComplexType* t = defs.complexTypes.find(e->type)) return &t->children;
    }
    return nullptr;
}

// Whether a type is the schema's string (in any year's schema namespace, or
// as the SOAP encoding repeats it).
bool isStringType(const QNameView& type) {
    return type.local == "string" &&
           (type.ns == kNsXsd || type.ns == "http://www.w3.org/1999/XMLSchema" ||
            type.ns == "http://www.w3.org/2000/10/XMLSchema" || type.ns == kNsSoapEnc11);
}

// Whether the output message declares its result a string: rpc, the type of
// the first part in the body; document, the type of the part's element, or of
// the first child of the wrapper it is.
bool declaresTextResult(const Definitions& defs, const QNameView& output, const BodyUse& use, Style style) {
    const Message* msg = defs.messages.find(output);
    if (!msg) return false;
    const Part* part = nullptr;
    for (const Part& p : msg->parts)
        if (!use.hasParts || std::find(use.parts.begin(), use.parts.end(), p.name) != use.parts.end()) {
            part = &p;
            break;
        }
    if (!part) return false;
    if (style == Style::Rpc || part->element.empty()) return isStringType(part->type);
    if (const std::span<const ChildElement>* children = wrapperChildren(defs, part->element))
        return !children->empty() && isStringType(children->front().type);
    const ElementDecl* e = defs.elements.find(part->element);
    return e && !e->complex && isStringType(e->type);
}

}  // namespace

BoundPort resolvePort(const Definitions& defs, const std::string& serviceName, const std::string& portName,
                      const std::string& location) {
    const Service* service = nullptr;
    if (serviceName.empty()) {
        if (defs.services.empty()) fail(Err::ServiceNotFound, "The service description " + location + " defines no service");
        service = &defs.services.front();
    } else {
        for (const Service& s : defs.services)
            if (s.name == serviceName) service = &s;
        if (!service) fail(Err::ServiceNotFound, "The service description " + location + " has no service '" + serviceName + "'");
    }
    const WsdlPort* port = nullptr;
    if (portName.empty() && !service->ports.empty()) port = &service->ports.front();
    for (const WsdlPort& p : service->ports)
        if (p.name == portName) port = &p;
    if (!port) {
        std::string names;
        for (const WsdlPort& p : service->ports) names += (names.empty() ? "" : ", ") + p.name;
        fail(Err::PortNotFound, "The service '" + service->name + "' of " + location + " has no port '" + portName +
                                    "' (ports: " + (names.empty() ? "none" : names) + ")");
    }
    const std::string where = "port '" + port->name + "' of service '" + service->name + "' in " + location;
    const Binding* b = defs.bindings.find(port->binding);
    if (!b)
        fail(Err::PortUnusable, "The binding '" + std::string(port->binding.local) + "' of " + where + " is not defined");
    if (!b->isSoap) fail(Err::PortUnusable, "The " + where + " has no SOAP binding");
    if (port->address.empty()) fail(Err::PortUnusable, "The " + where + " has no SOAP address");
    const std::vector<PortTypeOperation>* pt = defs.portTypes.find(b->portType);
    if (!pt)
        fail(Err::PortUnusable, "The port type '" + std::string(b->portType.local) + "' of " + where + " is not defined");

    BoundPort out;
    out.service = service->name;
    out.port = port->name;
    out.address = port->address;
    out.version = b->version;
    // The port type's operations by name (the last of equal names, as a
    // search through them all found).
    ByQName<const PortTypeOperation*> portTypeOps;
    portTypeOps.reserve(pt->size());
    for (const PortTypeOperation& o : *pt) portTypeOps[QNameView{{}, o.name}] = &o;
    out.operations.reserve(b->operations.size());
    // The parts of each operation in turn, and the small ordering's working
    // lists, kept from one operation to the next.
    std::vector<const Part*> parts, ordered;
    std::vector<bool> placed;
    for (const BindingOperation& bop : b->operations) {
        const PortTypeOperation* const* found = portTypeOps.find(QNameView{{}, bop.name});
        const PortTypeOperation* pop = found ? *found : nullptr;
        if (!pop)
            fail(Err::PortUnusable, "The operation '" + std::string(bop.name) + "' of the binding of " + where +
                                        " is not in its port type");
        BoundOperation op;
        op.name = bop.name;
        op.version = out.version;
        op.style = bop.hasStyle ? bop.style : b->style;
        op.inputUse = bop.input.use;
        op.outputUse = bop.output.use;
        op.soapAction = bop.soapAction;
        op.hasOutput = !pop->output.empty();
        if (op.inputUse == Use::Encoded) {
            op.encodingStyle = bop.input.encodingStyle.empty()
                                   ? (op.version == SoapVersion::Soap12 ? kNsSoapEnc12 : kNsSoapEnc11)
                                   : std::string(bop.input.encodingStyle.substr(0, bop.input.encodingStyle.find(' ')));
        }
        const Message* in = defs.messages.find(pop->input);
        if (!in)
            fail(Err::PortUnusable, "The input message '" + std::string(pop->input.local) + "' of operation '" + op.name +
                                        "' in " + location + " is not defined");
        // The parts that go into the body, in call order.
        parts.clear();
        parts.reserve(in->parts.size());
        if (!bop.input.hasParts) {
            for (const Part& p : in->parts) parts.push_back(&p);
        } else {
            const std::unordered_set<std::string_view> listed(bop.input.parts.begin(), bop.input.parts.end());
            for (const Part& p : in->parts)
                if (listed.count(p.name)) parts.push_back(&p);
        }
        if (!pop->parameterOrder.empty() && parts.size() * pop->parameterOrder.size() <= 64) {
            // The same order as below, by comparing names: an operation has
            // a few parameters, and tables for them would cost more than
            // the comparisons.
            ordered.clear();
            placed.assign(parts.size(), false);
            for (const std::string_view name : pop->parameterOrder)
                for (size_t i = 0; i < parts.size(); ++i)
                    if (parts[i]->name == name) {
                        ordered.push_back(parts[i]);
                        placed[i] = true;
                    }
            for (size_t i = 0; i < parts.size(); ++i)
                if (!placed[i]) ordered.push_back(parts[i]);
            parts.swap(ordered);
        } else if (!pop->parameterOrder.empty()) {
            // The named parts in the order given (each name takes every part
            // of that name), then the others in message order.
            std::unordered_map<std::string_view, std::vector<const Part*>> byPartName;
            for (const Part* p : parts) byPartName[p->name].push_back(p);
            std::vector<const Part*> ordered;
            std::unordered_set<const Part*> placed;
            for (const std::string_view name : pop->parameterOrder) {
                auto it = byPartName.find(name);
                if (it == byPartName.end()) continue;
                for (const Part* p : it->second) {
                    ordered.push_back(p);
                    placed.insert(p);
                }
            }
            for (const Part* p : parts)
                if (!placed.count(p)) ordered.push_back(p);
            parts = std::move(ordered);
        }
        op.params.reserve(parts.size());
        if (op.style == Style::Rpc) {
            op.wrapped = true;
            op.wrapper = QName{std::string(bop.input.ns), op.name};
            for (const Part* p : parts) {
                if (!isNcName(p->name))
                    fail(Err::WsdlMalformed, "The part name '" + std::string(p->name) + "' of rpc operation '" + op.name +
                                                 "' in " + location + " is not an XML name, and cannot name its element");
                op.params.push_back(Param{QName{{}, std::string(p->name)}, owned(p->type)});
            }
        } else {
            const std::span<const ChildElement>* children =
                parts.size() == 1 && !parts[0]->element.empty() ? wrapperChildren(defs, parts[0]->element) : nullptr;
            if (children) {
                op.wrapped = true;
                op.wrapper = owned(parts[0]->element);
                op.params.reserve(children->size());
                for (const ChildElement& c : *children) op.params.push_back(Param{owned(c.name), owned(c.type)});
            } else {
                op.wrapped = false;
                for (const Part* p : parts) {
                    if (p->element.empty())
                        fail(Err::PortUnusable, "The part '" + std::string(p->name) + "' of document-style operation '" +
                                                    op.name + "' in " + location + " names no element");
                    op.params.push_back(Param{owned(p->element), owned(p->type)});
                }
            }
            op.outputWrapped = false;
            if (op.hasOutput) {
                const Message* outMsg = defs.messages.find(pop->output);
                if (outMsg && !outMsg->parts.empty() && !outMsg->parts[0].element.empty())
                    op.outputWrapped = wrapperChildren(defs, outMsg->parts[0].element) != nullptr;
            }
        }
        if (op.hasOutput) op.textResult = declaresTextResult(defs, pop->output, bop.output, op.style);
        out.operations.push_back(std::move(op));
    }
    out.index();
    return out;
}

}  // namespace tarvik::soap
