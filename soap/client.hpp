// Our SOAP client: reads a WSDL 1.1 description, calls the operations of one
// of its ports by name with text arguments, and holds the connector
// properties (time-outs, proxy, credentials, end point, extra CAs).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/soap_client.hpp"
#include "soap/binding.hpp"
#include "soap/transport.hpp"
#include "soap/wsdl.hpp"
#include "util/kept_room.hpp"

namespace tarvik::soap {

class Client : public SoapClient {
public:
    explicit Client(std::unique_ptr<Transport> transport);
    ~Client() override;

    void init(const BStr& wsdlLocation, const BStr& serviceName, const BStr& portName, const BStr& wsmlFile) override;
    void setProperty(const BStr& name, const Value& value) override;
    Value getProperty(const BStr& name) override;
    BStr invoke(const BStr& operation, const std::vector<BStr>& arguments) override;
    std::string invokeUtf8(const BStr& operation, const std::vector<CallArgument>& arguments) override;
    // A long text of the result, as the parse leaves it out, comes unchecked.
    Utf8Result invokeUtf8Result(const BStr& operation, const std::vector<CallArgument>& arguments) override;
    // The reply's room goes back to the transport.
    void recycle(std::string&& reply) override { transport_->recycle(std::move(reply)); }
    std::optional<std::vector<BStr>> operationNames() const override;
    // An element whose whole content is a secret reads "********", and so does
    // a secret anywhere else (a fault string that echoes it); fault
    // descriptions mask them too. The connector passwords are always secret.
    bool setTrace(TraceSink sink, std::vector<std::string> secrets) override;
    // The transport's figures, at most every kProgressInterval, and the final
    // ones when a reply has arrived whole.
    bool setProgress(ProgressSink sink) override;
    bool setExchangeReport(ProgressSink sink) override;
    static constexpr std::chrono::milliseconds kProgressInterval{100};

    bool isInitialised() const { return port_ != nullptr; }

    // One connector property: its name (matched ignoring case), what it takes,
    // its default and notes as the documentation's table shows them, and how
    // it is read and written (the write checks the value first). Each setting
    // is kept once; this table drives setProperty, getProperty and what the
    // transport is given.
    struct Property {
        std::string_view name, takes, byDefault, notes;
        Value (*read)(const Client&);
        void (*write)(Client&, const BStr& name, const Value& value);
    };
    static const std::vector<Property>& properties();

private:
    HttpResponse exchange(HttpRequest& request, bool description, const TransportSettings& settings);
    void trace(TraceKind kind, std::string text) const;
    std::vector<std::string> secretsRaw() const;
    std::string endpoint() const;
    // The operation named, or the error a call to it fails with.
    const BoundOperation& operation(const BStr& name) const;
    // The request envelope of a call to op.
    std::string envelope(const BoundOperation& op, const std::vector<CallArgument>& arguments);
    // What every call to one operation writes the same: the envelope's fixed
    // text and the headers, made at its first call.
    struct Prepared {
        EnvelopeParts envelope;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    const Prepared& prepared(const BoundOperation& op);
    // Posts body to the port and hands the reply to read, with its deadline.
    template <typename Read>
    auto call(const BoundOperation& op, std::string body, Read&& read);

    static const Property& property(const BStr& name);

    std::unique_ptr<Transport> transport_;
    KeptRoom envelopeRoom_;  // the room of the last large request envelope, for the next one
    TransportSettings settings_;
    BStr proxyServer_;       // as given; settings_.proxy holds it as the transport takes it
    BStr endPointOverride_;  // empty: the port's address
    std::unique_ptr<BoundPort> port_;
    std::unordered_map<const BoundOperation*, Prepared> prepared_;  // for the operations of port_
    // Kept from call to call so that what they hold keeps its room: the
    // request (its URL and headers; its body goes when the call is over) and
    // the views of invoke's arguments (used only while the envelope is written).
    HttpRequest request_;
    std::vector<CallArgument> views_;
    // The operation found last, by the name it was asked for (a program
    // calls one operation many times in a row); reset with the port.
    mutable BStr lastName_;
    mutable const BoundOperation* last_ = nullptr;
    TraceSink trace_;
    std::vector<std::string> secrets_;
    ProgressSink progress_;
    ProgressSink report_;
};

SoapClientPtr makeClient();
SoapClientPtr makeClient(std::unique_ptr<Transport> transport);
SoapClientFactory clientFactory();

}  // namespace tarvik::soap
