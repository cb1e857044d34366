// Shared pieces of the engine tests: a scripted SOAP client that records what
// it is asked, a recording sleeper, and helpers for automation errors.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "client/soap_client.hpp"
#include "client/tarvik_ws.hpp"
#include "util/automation.hpp"

namespace tarvik::test {

struct Invocation {
    BStr operation;
    std::vector<BStr> arguments;
};

// One scripted answer of an invocation: a reply text, or an automation error.
using Answer = std::variant<BStr, AutomationError>;

inline Answer fail(int32_t number, const char16_t* description) {
    return AutomationError(number, BStr(u"SoapClient"), BStr(description));
}

class FakeSoap : public SoapClient {
public:
    std::vector<std::array<BStr, 4>> inits;
    std::vector<std::pair<BStr, PropValue>> properties;  // in the order set
    std::vector<Invocation> invocations;
    std::deque<Answer> answers;
    std::optional<AutomationError> initFailure;
    std::map<BStr, AutomationError> propertyFailures;
    std::function<void()> onInvoke;  // runs before an answer is taken

    void init(const BStr& wsdl, const BStr& service, const BStr& port, const BStr& wsml) override {
        inits.push_back({wsdl, service, port, wsml});
        if (initFailure) throw *initFailure;
    }
    void setProperty(const BStr& name, const PropValue& value) override {
        auto f = propertyFailures.find(name);
        if (f != propertyFailures.end()) throw f->second;
        properties.emplace_back(name, value);
    }
    PropValue getProperty(const BStr& name) override {
        for (auto it = properties.rbegin(); it != properties.rend(); ++it)
            if (it->first == name) return it->second;
        return {};
    }
    BStr invoke(const BStr& operation, const std::vector<BStr>& arguments) override {
        invocations.push_back({operation, arguments});
        if (onInvoke) onInvoke();
        if (answers.empty()) throw std::logic_error("unscripted invocation");
        Answer a = std::move(answers.front());
        answers.pop_front();
        if (auto* e = std::get_if<AutomationError>(&a)) throw *e;
        return std::get<BStr>(a);
    }

    std::optional<std::vector<BStr>> operationNames() const override { return std::nullopt; }
    bool setTrace(TraceSink, std::vector<std::string>) override { return false; }

    // The last value set for a property, empty when never set.
    PropValue last(const BStr& name) { return getProperty(name); }
};

// Creates the clients a TarvikWS object asks for, and the sleeper it pauses with.
struct Rig {
    std::vector<std::shared_ptr<FakeSoap>> created;
    std::vector<int32_t> pauses;  // milliseconds, in order
    std::deque<std::optional<AutomationError>> creationFailures;
    std::vector<Answer> scriptForNew;  // answers every newly created client starts with

    SoapClientFactory factory() {
        return [this]() -> SoapClientPtr {
            if (!creationFailures.empty()) {
                auto f = creationFailures.front();
                creationFailures.pop_front();
                if (f) throw *f;
            }
            created.push_back(std::make_shared<FakeSoap>());
            for (const auto& a : scriptForNew) created.back()->answers.push_back(a);
            return created.back();
        };
    }
    Sleeper sleeper() {
        return [this](int32_t ms) { pauses.push_back(ms); };
    }
    std::unique_ptr<TarvikWS> make() { return std::make_unique<TarvikWS>(factory(), sleeper()); }

    // A new object that went through Init, whose client answers as scripted.
    std::unique_ptr<TarvikWS> ready(std::initializer_list<Answer> script = {}) {
        auto ws = make();
        ws->Init(u"", u"");
        for (const auto& a : script) client().answers.push_back(a);
        return ws;
    }
    FakeSoap& client() {
        if (created.empty()) throw std::logic_error("no client was created");
        return *created.back();
    }
};

// The automation error that f raises; a test failure when it raises none.
template <class F>
AutomationError errorOf(F&& f) {
    try {
        f();
    } catch (const AutomationError& e) {
        return e;
    }
    ADD_FAILURE() << "expected an automation error";
    return AutomationError(0, BStr(u"none"), BStr(u"none"));
}

inline std::string show(const BStr& s) { return toUtf8(s); }

}  // namespace tarvik::test
