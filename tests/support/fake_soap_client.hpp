// A scripted SOAP client for the engine's and the command's tests: it records
// everything it is asked, in order, and answers each invocation from a
// script. It never reaches a network.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/soap_client.hpp"
#include "util/automation.hpp"

namespace tarvik::fakes {

struct Invocation {
    BStr operation;
    std::vector<BStr> arguments;

    // The same in UTF-8, for tests that speak it.
    std::string name() const { return toUtf8(operation); }
    std::vector<std::string> utf8Arguments() const {
        std::vector<std::string> out;
        for (const BStr& a : arguments) out.push_back(toUtf8(a));
        return out;
    }
};

// One scripted answer of an invocation: a reply text, or an automation error.
using Answer = std::variant<BStr, AutomationError>;

inline Answer fail(int32_t number, const char16_t* description) {
    return AutomationError(number, BStr(u"SoapClient"), BStr(description));
}

class FakeSoapClient : public SoapClient {
public:
    // ---- what the client was asked
    std::vector<std::array<BStr, 4>> inits;              // location, service, port, WSML file
    std::vector<std::pair<BStr, Value>> properties;  // in the order set
    std::vector<Invocation> invocations;
    std::vector<std::string> utf8Calls;  // the operations called through invokeUtf8, in order
    // Everything above in one order: "init", "Timeout=5000", "invoke GetEscala".
    std::vector<std::string> events;
    // What the last setTrace gave.
    TraceSink trace;
    std::vector<std::string> secrets;

    // ---- how it answers
    // An invocation takes the first of answers; when none is left, the reply
    // that replies gives for its operation (name and arguments in UTF-8). An
    // invocation that neither scripts is a fault of the test.
    std::deque<Answer> answers;
    std::map<std::string, std::function<std::string(const std::vector<std::string>&)>> replies;
    std::optional<AutomationError> initFailure;
    std::map<BStr, AutomationError> propertyFailures;  // by the exact name
    std::function<void()> onInvoke;                    // runs before an answer is taken
    bool traces = true;                                 // whether setTrace is accepted
    std::optional<std::vector<BStr>> operations;       // what operationNames answers

    void init(const BStr& wsdl, const BStr& service, const BStr& port, const BStr& wsml) override {
        inits.push_back({wsdl, service, port, wsml});
        events.push_back("init");
        if (initFailure) throw *initFailure;
    }
    void setProperty(const BStr& name, const Value& value) override {
        events.push_back(toUtf8(name) + "=" + toUtf8(value.toText()));
        auto f = propertyFailures.find(name);
        if (f != propertyFailures.end()) throw f->second;
        properties.emplace_back(name, value);
    }
    Value getProperty(const BStr& name) override { return last(name); }
    BStr invoke(const BStr& operation, const std::vector<BStr>& arguments) override {
        invocations.push_back({operation, arguments});
        const Invocation& call = invocations.back();
        events.push_back("invoke " + call.name());
        if (onInvoke) onInvoke();
        if (trace) {
            std::string request = call.name();
            for (const std::string& a : call.utf8Arguments()) request += " <arg>" + a + "</arg>";
            trace(TraceKind::Request, request);
        }
        BStr reply;
        if (!answers.empty()) {
            Answer a = std::move(answers.front());
            answers.pop_front();
            if (auto* e = std::get_if<AutomationError>(&a)) throw *e;
            reply = std::get<BStr>(std::move(a));
        } else if (auto r = replies.find(call.name()); r != replies.end()) {
            reply = fromUtf8(r->second(call.utf8Arguments()));
        } else {
            throw std::logic_error("unscripted invocation of " + call.name());
        }
        if (trace) trace(TraceKind::Reply, "<return>" + toUtf8(reply) + "</return>");
        return reply;
    }
    // A UTF-8 call is recorded by its operation's name in utf8Calls, then
    // made and answered as through invoke.
    std::string invokeUtf8(const BStr& operation, const std::vector<CallArgument>& arguments) override {
        utf8Calls.push_back(toUtf8(operation));
        return invokeThroughText(operation, arguments);
    }
    std::optional<std::vector<BStr>> operationNames() const override { return operations; }
    bool setProgress(ProgressSink) override { return false; }
    bool setExchangeReport(ProgressSink) override { return false; }
    bool setTrace(TraceSink sink, std::vector<std::string> given) override {
        if (!traces) return false;
        trace = std::move(sink);
        secrets = std::move(given);
        return true;
    }

    // The last value set for a property, empty when never set.
    Value last(const BStr& name) const {
        for (auto it = properties.rbegin(); it != properties.rend(); ++it)
            if (it->first == name) return it->second;
        return {};
    }
    // The location and the port of the last init, in UTF-8; empty before one.
    std::string wsdl() const { return inits.empty() ? std::string() : toUtf8(inits.back()[0]); }
    std::string port() const { return inits.empty() ? std::string() : toUtf8(inits.back()[2]); }
};

}  // namespace tarvik::fakes
