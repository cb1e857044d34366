// The SOAP client that a TarvikWS object drives: initialised from a service
// description, configured through connector properties, and called by
// operation name with text arguments. Failures are AutomationErrors carrying
// the client's own number and a description.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/automation.hpp"

namespace tarvik {

// The value of a connector property: empty, a 16-bit or 32-bit integer, a
// boolean or a text. The engine sets "Timeout"/"ConnectTimeout" as Int32
// milliseconds (Init and SetTimeout) and "ProxyServer" as text.
class PropValue {
public:
    using Storage = std::variant<std::monostate, int16_t, int32_t, bool, BStr>;

    PropValue() = default;
    PropValue(int16_t v) : v_(v) {}
    PropValue(int32_t v) : v_(v) {}
    PropValue(bool v) : v_(v) {}
    PropValue(BStr v) : v_(std::move(v)) {}
    PropValue(const char16_t* v) : v_(BStr(v)) {}

    bool isEmpty() const { return std::holds_alternative<std::monostate>(v_); }
    bool isText() const { return std::holds_alternative<BStr>(v_); }
    bool isInteger() const {
        return std::holds_alternative<int16_t>(v_) || std::holds_alternative<int32_t>(v_);
    }
    const Storage& storage() const { return v_; }

    // The value as a 32-bit integer: integers as they are, booleans as -1/0,
    // texts by decimal conversion. Anything else fails with error 13.
    int32_t toInt32() const;
    // The value as text: integers in decimal, booleans "True"/"False", empty "".
    BStr toText() const;

    bool operator==(const PropValue&) const = default;

private:
    Storage v_;
};

// What one traced event shows. The fetch of a service description (and of
// what it imports) is traced apart from the SOAP requests of the port.
enum class TraceKind {
    DescriptionRequest,  // the request for a description: method, URL, headers
    DescriptionReply,    // its reply: status, body
    Request,             // a SOAP request: method, URL, headers but credentials, body
    Reply,               // its reply: status, body
    Failure,             // the transport failure of the request traced last
};

// "description request", "description reply", "request", "reply", "failure".
const char* traceKindName(TraceKind kind);

// Receives each traced event, its secrets already masked.
using TraceSink = std::function<void(TraceKind kind, std::string_view text)>;

class SoapClient {
public:
    virtual ~SoapClient() = default;

    // Reads the service description and selects the port ("MSSoapInit").
    virtual void init(const BStr& wsdlLocation, const BStr& serviceName, const BStr& portName,
                      const BStr& wsmlFile) = 0;

    // Connector properties ("ConnectorProperty"): the names are case-insensitive.
    virtual void setProperty(const BStr& name, const PropValue& value) = 0;
    virtual PropValue getProperty(const BStr& name) = 0;

    // Calls an operation of the port by name, arguments in order; the reply
    // read as text.
    virtual BStr invoke(const BStr& operation, const std::vector<BStr>& arguments) = 0;

    // The operations of the port the client was initialised with, in the
    // order of its binding; empty before the client is initialised. Nothing
    // when the client cannot list them and answers for any name itself.
    virtual std::optional<std::vector<BStr>> operationNames() const = 0;

    // Sends every exchange from now on to sink (null: none), with each text of
    // secrets (UTF-8) and the client's own passwords masked wherever they
    // show. False when the client cannot show its exchanges.
    virtual bool setTrace(TraceSink sink, std::vector<std::string> secrets) = 0;
};

using SoapClientPtr = std::shared_ptr<SoapClient>;
using SoapClientFactory = std::function<SoapClientPtr()>;

}  // namespace tarvik
