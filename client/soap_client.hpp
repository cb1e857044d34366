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
#include "util/value.hpp"

namespace tarvik {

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

// How far one exchange with the service has got, in bytes: the request's
// body sent, of its size; the reply's body received, of the size the reply
// announced (0 when it announced none: a chunked or compressed reply, which
// is counted as it is inflated).
struct TransferProgress {
    int64_t sent = 0, sendTotal = 0;
    int64_t received = 0, receiveTotal = 0;
    int status = 0;  // the reply's HTTP status, in the final report only
};

// Receives the progress of each exchange: a few times a second at most
// while it runs, and once more when its reply has arrived whole, with the
// final figures (received and receiveTotal then both the body's size) and
// the reply's status.
using ProgressSink = std::function<void(const TransferProgress& progress)>;

// The Base64 text (ASCII) of a text's code-page bytes, as an argument: the
// writer of the envelope encodes it where it stands in the envelope, so that
// a message body is never held as Base64 text of its own beside it.
struct Base64Argument {
    BStrView plain;
};

// An argument of a call: a text, the same text in UTF-8, or the Base64 text
// of a text. The engine gives its large texts (the message bodies) in UTF-8
// or to be encoded, which spares their UTF-16 copies.
using CallArgument = std::variant<BStrView, std::string_view, Base64Argument>;

// A call's result in UTF-8 where it stands in the buffer its reply came in:
// text() is buffer[at, at + length). A long text may come unchecked: the
// client has checked the rest of its reply but not that text's characters,
// so that the reader's one pass over them (decoding it) checks them. Such a
// result is read as it stands only where every character of it is one that
// XML text carries as it stands (ASCII from the space on but "&" and "<",
// tab and LF); a reader that meets any other, or that would use it for
// anything but that pass, calls check() first, which checks it as the client
// would have, throwing the client's error or leaving text() what invokeUtf8
// returns.
struct Utf8Result {
    std::string buffer;
    size_t at = 0, length = 0;
    // The client's check, empty when there is nothing left to check.
    std::function<void(Utf8Result&)> checker;

    std::string_view text() const { return std::string_view(buffer).substr(at, length); }
    bool unchecked() const { return static_cast<bool>(checker); }
    bool empty() const { return length == 0; }
    void check() {
        if (!checker) return;
        const std::function<void(Utf8Result&)> c = std::move(checker);
        checker = nullptr;
        c(*this);
    }
    // The result as invokeUtf8 returns it, checked: buffer cut to text().
    std::string take() {
        check();
        buffer.erase(0, at);
        buffer.resize(length);
        at = 0;
        return std::move(buffer);
    }
};

class SoapClient {
public:
    virtual ~SoapClient() = default;

    // Reads the service description and selects the port ("MSSoapInit").
    virtual void init(const BStr& wsdlLocation, const BStr& serviceName, const BStr& portName,
                      const BStr& wsmlFile) = 0;

    // Connector properties ("ConnectorProperty"): the names are case-insensitive.
    // The engine sets "Timeout" and "ConnectTimeout" as 32-bit milliseconds and
    // "ProxyServer" as text.
    virtual void setProperty(const BStr& name, const Value& value) = 0;
    virtual Value getProperty(const BStr& name) = 0;

    // Calls an operation of the port by name, arguments in order; the reply
    // read as text.
    virtual BStr invoke(const BStr& operation, const std::vector<BStr>& arguments) = 0;

    // The same call with each argument as UTF-16 or UTF-8 and the reply's
    // text in UTF-8, for messages too large to keep in UTF-16 as well. The
    // same envelope goes out and the same errors come back as through
    // invoke. Every client says how it does this: one that speaks UTF-16
    // only answers with invokeThroughText, and a wrapper derives from
    // ForwardingSoapClient, so that none falls back to the converting path
    // unawares.
    virtual std::string invokeUtf8(const BStr& operation, const std::vector<CallArgument>& arguments) = 0;

    // The same call, its result where it stands and a long text of it
    // possibly unchecked (Utf8Result). A client that has no such result
    // gives invokeUtf8's, checked.
    virtual Utf8Result invokeUtf8Result(const BStr& operation, const std::vector<CallArgument>& arguments) {
        Utf8Result r;
        r.buffer = invokeUtf8(operation, arguments);
        r.length = r.buffer.size();
        return r;
    }

    // Gives back a string invokeUtf8 returned, once its reader is done with
    // it: the client may take its room for a later reply instead of fresh
    // memory. One that keeps nothing lets it go.
    virtual void recycle(std::string&& reply) { std::string().swap(reply); }

    // The operations of the port the client was initialised with, in the
    // order of its binding; empty before the client is initialised. Nothing
    // when the client cannot list them and answers for any name itself.
    virtual std::optional<std::vector<BStr>> operationNames() const = 0;

    // Sends every exchange from now on to sink (null: none), with each text of
    // secrets (UTF-8) and the client's own passwords masked wherever they
    // show. False when the client cannot show its exchanges.
    virtual bool setTrace(TraceSink sink, std::vector<std::string> secrets) = 0;

    // Sends the progress of every exchange from now on (the description's
    // fetch and each call) to sink (null: none). False when the client cannot
    // report it.
    virtual bool setProgress(ProgressSink sink) = 0;

    // Sends the final figures of every exchange from now on (the bytes of the
    // request's body and of the reply's, and the reply's HTTP status) to sink
    // (null: none), once each, when its reply has come. Unlike setProgress it
    // asks the transport for nothing while the exchange runs. False when the
    // client cannot report them.
    virtual bool setExchangeReport(ProgressSink sink) = 0;

protected:
    // invokeUtf8 for a client that speaks UTF-16 only: the arguments
    // converted and passed to invoke, its reply converted back.
    std::string invokeThroughText(const BStr& operation, const std::vector<CallArgument>& arguments);
};

using SoapClientPtr = std::shared_ptr<SoapClient>;

// A client that passes every member on to another: the base of a wrapper,
// which overrides what it changes and leaves the rest, the UTF-8 calls and
// the reports included, on the inner client's own path.
class ForwardingSoapClient : public SoapClient {
public:
    explicit ForwardingSoapClient(SoapClientPtr inner) : inner_(std::move(inner)) {}

    void init(const BStr& wsdlLocation, const BStr& serviceName, const BStr& portName,
              const BStr& wsmlFile) override {
        inner_->init(wsdlLocation, serviceName, portName, wsmlFile);
    }
    void setProperty(const BStr& name, const Value& value) override { inner_->setProperty(name, value); }
    Value getProperty(const BStr& name) override { return inner_->getProperty(name); }
    BStr invoke(const BStr& operation, const std::vector<BStr>& arguments) override {
        return inner_->invoke(operation, arguments);
    }
    std::string invokeUtf8(const BStr& operation, const std::vector<CallArgument>& arguments) override {
        return inner_->invokeUtf8(operation, arguments);
    }
    Utf8Result invokeUtf8Result(const BStr& operation, const std::vector<CallArgument>& arguments) override {
        return inner_->invokeUtf8Result(operation, arguments);
    }
    void recycle(std::string&& reply) override { inner_->recycle(std::move(reply)); }
    std::optional<std::vector<BStr>> operationNames() const override { return inner_->operationNames(); }
    bool setTrace(TraceSink sink, std::vector<std::string> secrets) override {
        return inner_->setTrace(std::move(sink), std::move(secrets));
    }
    bool setProgress(ProgressSink sink) override { return inner_->setProgress(std::move(sink)); }
    bool setExchangeReport(ProgressSink sink) override { return inner_->setExchangeReport(std::move(sink)); }

protected:
    SoapClient& inner() const { return *inner_; }

private:
    SoapClientPtr inner_;
};
using SoapClientFactory = std::function<SoapClientPtr()>;

}  // namespace tarvik
