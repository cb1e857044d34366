// The command in-process around one scripted SOAP client: the fixture of
// the command's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli/app.hpp"
#include "tests/support/fake_soap_client.hpp"

namespace tarvik::cli::testing {

using fakes::FakeSoapClient;

// A file's bytes, whole ("" when it cannot be read).
inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Services around one scripted client, which every new TarvikWS object gets
// afresh (without the trace of an earlier one), with a fixed environment and
// no terminal.
inline Services fakeServices(std::shared_ptr<FakeSoapClient> fake, std::map<std::string, std::string> env = {}) {
    Services s;
    s.makeClient = [fake] {
        fake->trace = nullptr;
        fake->secrets.clear();
        return fake;
    };
    s.getenv = [env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    s.promptPassword = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    return s;
}

struct Result {
    int code;
    std::string out, err;
};

class CliTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeSoapClient> state = std::make_shared<FakeSoapClient>();
    std::map<std::string, std::string> env;

    void SetUp() override {
        state->replies["Authenticate"] = [](const std::vector<std::string>& a) {
            return a[1] == "s3cret" ? std::string("00|TOKEN-1") : "01|login refused for " + a[0];
        };
    }

    // Whether standard error, and standard output, count as a terminal.
    bool terminal = false;
    bool stdoutTerminal = false;

    Result run(std::vector<std::string> args, const std::string& input = "") {
        std::istringstream in(input);
        std::ostringstream out, err;
        Services services = fakeServices(state, env);
        const bool onTerminal = terminal;
        services.stderrIsTerminal = [onTerminal] { return onTerminal; };
        const bool outOnTerminal = stdoutTerminal;
        services.stdoutIsTerminal = [outOnTerminal] { return outOnTerminal; };
        const int code = cli::run(args, in, out, err, services);
        return {code, out.str(), err.str()};
    }

    // A new empty folder, removed with everything in it after the test.
    std::filesystem::path tempDir(const std::string& name) {
        const auto path = std::filesystem::path(::testing::TempDir()) /
                          (std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        dirs_.push_back(path);
        return path;
    }

    // A new file that its owner alone can read, as a password file must be.
    std::string tempFile(const std::string& name, const std::string& content) {
        const auto path = std::filesystem::path(::testing::TempDir()) /
                          (std::to_string(::getpid()) + "-" + name);
        std::ofstream(path, std::ios::binary) << content;
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        files_.push_back(path);
        return path.string();
    }

    void TearDown() override {
        for (const auto& f : files_) std::filesystem::remove(f);
        for (const auto& d : dirs_) std::filesystem::remove_all(d);
    }

private:
    std::vector<std::filesystem::path> files_, dirs_;
};

}  // namespace tarvik::cli::testing
