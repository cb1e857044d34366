// A scripted SOAP client: each operation answers with a reply text (or a
// failure), and every call is recorded.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "client/soap_client.hpp"

namespace tarvik::cli::testing {

struct Call {
    std::string operation;
    std::vector<std::string> arguments;  // UTF-8
};

// Held by shared_ptr in both the test and the client, so a test can script replies before a run
// and read calls afterwards, when the client is gone. Calls and properties add up over successive
// clients on the same state; fakeServices clears just trace and secrets for a new one.
struct FakeState {
    std::map<std::string, std::function<std::string(const std::vector<std::string>&)>> replies;
    std::vector<Call> calls;
    std::map<std::string, PropValue> properties;
    std::string wsdl, port;
    bool failInit = false;
    TraceSink trace;
    std::vector<std::string> secrets;
};

class FakeClient : public SoapClient {
public:
    explicit FakeClient(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}

    void init(const BStr& wsdl, const BStr&, const BStr& port, const BStr&) override {
        // Both are recorded before failInit is looked at, so a test can still check what was asked
        // for when init throws.
        s_->wsdl = toUtf8(wsdl);
        s_->port = toUtf8(port);
        if (s_->failInit) throw AutomationError(-2147217407, u"Init", u"cannot read the service description");
    }
    void setProperty(const BStr& name, const PropValue& value) override { s_->properties[toUtf8(name)] = value; }
    // Reading a name that was never set inserts a default PropValue under it, so properties can
    // also hold names that were merely read.
    PropValue getProperty(const BStr& name) override { return s_->properties[toUtf8(name)]; }
    BStr invoke(const BStr& operation, const std::vector<BStr>& arguments) override {
        Call c{toUtf8(operation), {}};
        for (const auto& a : arguments) c.arguments.push_back(toUtf8(a));
        // Recorded before the reply is looked up, so an unknown operation or a reply that throws
        // still shows in calls.
        s_->calls.push_back(c);
        if (s_->trace) {
            std::string req = c.operation;
            for (const auto& a : c.arguments) req += " <arg>" + a + "</arg>";
            s_->trace(TraceKind::Request, req);
        }
        auto it = s_->replies.find(c.operation);
        // An unscripted operation does not throw but answers with ordinary reply text. A scripted
        // function may throw, and the trace then holds a request without a reply.
        const std::string reply = it == s_->replies.end() ? std::string("99 no such operation") : it->second(c.arguments);
        if (s_->trace) s_->trace(TraceKind::Reply, "<return>" + reply + "</return>");
        return fromUtf8(reply);
    }
    std::optional<std::vector<BStr>> operationNames() const override {
        // Names come in the map's sorted order, not in the order the test scripted them.
        std::vector<BStr> names;
        for (const auto& [name, reply] : s_->replies) names.push_back(fromUtf8(name));
        return names;
    }
    bool setTrace(TraceSink sink, std::vector<std::string> secrets) override {
        s_->trace = std::move(sink);
        s_->secrets = std::move(secrets);
        return true;
    }

private:
    std::shared_ptr<FakeState> s_;
};

// Services around a fake client, with a fixed environment and no terminal.
inline Services fakeServices(std::shared_ptr<FakeState> state, std::map<std::string, std::string> env = {}) {
    Services s;
    s.makeClient = [state] {
        state->trace = nullptr;
        state->secrets.clear();
        return std::make_shared<FakeClient>(state);
    };
    s.getenv = [env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    s.promptPassword = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    return s;
}

}  // namespace tarvik::cli::testing
