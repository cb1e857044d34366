// A simulator on a free loopback port and TarvikWS objects that talk to it
// through our SOAP client, with the pauses between attempts recorded instead
// of slept.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/tarvik_ws.hpp"
#include "sim/simulator.hpp"
#include "soap/client.hpp"
#include "tests/support/error_of.hpp"
#include "util/automation.hpp"

namespace e2e {

using tarvik::BStr;

inline constexpr const char16_t* kAna = u"ana";
inline constexpr const char16_t* kAnaPass = u"ana-sim-1";
inline constexpr const char16_t* kA = u"A12345674";
inline constexpr const char16_t* kBruno = u"bruno";
inline constexpr const char16_t* kBrunoPass = u"bruno-sim-2";
inline constexpr const char16_t* kB = u"B87654321";

// One instance is shared by every client a test creates. The sleeper appends under the mutex, and
// taken() returns a copy made under it, so a test never compares a list that is being written.
struct Pauses {
    std::mutex m;
    std::vector<int32_t> ms;
    std::vector<int32_t> taken() {
        std::lock_guard l(m);
        return ms;
    }
};

class SimFixture : public testing::Test {
protected:
    // The simulator is already listening once this constructor ends, so a derived fixture must
    // pass its configuration and clock here rather than set them later.
    explicit SimFixture(tarvik::sim::Config config = tarvik::sim::sampleConfig(),
                        tarvik::sim::Simulator::Clock clock = nullptr)
        : sim(std::move(config), std::move(clock)) {
        sim.start();
    }

    // A new object, initialised from the simulator's WSDL.
    std::unique_ptr<tarvik::TarvikWS> client() {
        // The sleeper captures its own shared_ptr and not the fixture, so the list lives as long
        // as any client that may still record into it.
        auto p = pauses;
        auto ws = std::make_unique<tarvik::TarvikWS>(tarvik::soap::clientFactory(), [p](int32_t ms) {
            std::lock_guard l(p->m);
            p->ms.push_back(ms);
        });
        ws->Init(tarvik::fromUtf8(sim.wsdlUrl()), u"");
        return ws;
    }

    std::unique_ptr<tarvik::TarvikWS> loggedIn(const char16_t* user, const char16_t* pass, const char16_t* esnif) {
        auto ws = client();
        // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
        // returning void.
        EXPECT_TRUE(ws->Authenticate(user, pass, esnif));
        return ws;
    }

    tarvik::sim::Simulator sim;
    std::shared_ptr<Pauses> pauses = std::make_shared<Pauses>();
};

using tarvik::test::errorOf;

inline std::string u8(const BStr& s) { return tarvik::toUtf8(s); }

}  // namespace e2e
