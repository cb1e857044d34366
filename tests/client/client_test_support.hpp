// Shared pieces of the engine tests: a rig that makes the scripted SOAP
// clients a TarvikWS object asks for, a recording sleeper, and helpers for
// automation errors.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/tarvik_ws.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/fake_soap_client.hpp"
#include "util/automation.hpp"

namespace tarvik::test {

using fakes::Answer;
using fakes::FakeSoapClient;
using fakes::fail;
using fakes::Invocation;

// Creates the clients a TarvikWS object asks for, and the sleeper it pauses with.
struct Rig {
    std::vector<std::shared_ptr<FakeSoapClient>> created;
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
            created.push_back(std::make_shared<FakeSoapClient>());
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
    FakeSoapClient& client() {
        if (created.empty()) throw std::logic_error("no client was created");
        return *created.back();
    }
};


inline std::string show(const BStr& s) { return toUtf8(s); }

}  // namespace tarvik::test
