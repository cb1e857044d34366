// The SOAP client as a COM object, for the `soap` member of TarvikWS and
// GetSOAP: MSSoapInit, ConnectorProperty and, once initialised, every
// operation of the port by name through IDispatch. And the other direction:
// any SOAP client object with those members, driven by name, as the engine's
// SoapClient.
#pragma once

#include "com/comptr.hpp"
#include "com/win.hpp"
#include "client/soap_client.hpp"

namespace tarvik::com {

// A new COM object over client.
ComPtr<IDispatch> makeSoapObject(SoapClientPtr client);
// The client behind one of our own SOAP objects; null for any other object.
SoapClientPtr soapClientOf(IDispatch* object);

// The engine's SoapClient over an outside automation object.
class DispatchSoapClient final : public SoapClient {
public:
    explicit DispatchSoapClient(ComPtr<IDispatch> object) : object_(std::move(object)) {}

    void init(const BStr& wsdlLocation, const BStr& serviceName, const BStr& portName,
              const BStr& wsmlFile) override;
    void setProperty(const BStr& name, const Value& value) override;
    Value getProperty(const BStr& name) override;
    BStr invoke(const BStr& operation, const std::vector<BStr>& arguments) override;
    // An outside object speaks text only; it reports no progress of its own.
    std::string invokeUtf8(const BStr& operation, const std::vector<CallArgument>& arguments) override {
        return invokeThroughText(operation, arguments);
    }
    bool setProgress(ProgressSink) override { return false; }
    bool setExchangeReport(ProgressSink) override { return false; }
    // The object names its own members, and its exchanges are its own.
    std::optional<std::vector<BStr>> operationNames() const override;
    bool setTrace(TraceSink sink, std::vector<std::string> secrets) override;

    IDispatch* object() const noexcept { return object_.get(); }

private:
    DISPID idOf(const BStr& name);
    // Calls member id with args in their declared order; the result into result.
    void call(DISPID id, WORD flags, VariantList& args, bool namedPut, VARIANT* result);

    ComPtr<IDispatch> object_;
};

}  // namespace tarvik::com
