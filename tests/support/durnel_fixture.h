#pragma once
// A test with the durnel program in a process of its own: a shared directory
// of its own laid out as the app leaves it before a tunnel starts (rule
// files, token, device id, probes to the rig's origin), the rig around it on
// loopback, and launches that wait until the program serves its socket.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "core/kavri_store.h"
#include "platform/ne/tunnel_control_client.h"
#include "testing/child_process.h"
#include "testing/tunnel_rig.h"
#include "tests/support/temp_dir.h"

namespace kavri::test {

class DurnelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir / "deployment.json") << rig.controlPlane.deployment().toJson();
        prepareShared(shared);
    }

    // A shared directory as the app leaves it before a tunnel starts.
    void prepareShared(const std::filesystem::path& folder) const {
        namespace fs = std::filesystem;
        fs::create_directories(folder / "rules");
        for (const auto& e : fs::directory_iterator(fs::path(KAVRI_SOURCE_DIR) / "resources" / "rules"))
            fs::copy_file(e.path(), folder / "rules" / e.path().filename());
        KavriStore store(folder);
        rig.prepareStore(store);
    }

    std::string hbURL() const { return rig.origin.url("/generate_204"); }

    // A new durnel process, once it listens on its socket (a killed run
    // leaves its socket file behind until the new process takes it over; a
    // slow start under a sanitizer only delays the line). Each launch logs
    // to a file of its own.
    // `env` adds to (or replaces) the variables every launch has; `folder`
    // is its shared directory.
    std::unique_ptr<ChildProcess> launch(std::map<std::string, std::string> env = {}) {
        return launch(shared, std::move(env));
    }
    std::unique_ptr<ChildProcess> launch(const std::filesystem::path& folder, std::map<std::string, std::string> env) {
        using namespace std::chrono_literals;
        auto child = start(folder, std::move(env));
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!serves(*child, folder) && child->running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(serves(*child, folder)) << "durnel never listened\n" << child->output();
        return child;
    }
    // A new durnel process, not waited for.
    std::unique_ptr<ChildProcess> start() { return start(shared, {}); }
    std::unique_ptr<ChildProcess> start(const std::filesystem::path& folder, std::map<std::string, std::string> env) {
        const auto log = dir / ("durnel-" + std::to_string(++launches_) + ".log");
        env.merge(std::map<std::string, std::string>(environment));
        env.merge(std::map<std::string, std::string>{
            {"KAVRI_SHARED_DIR", folder.string()},
            {"KAVRI_DEPLOYMENT", (dir / "deployment.json").string()},
            {"KAVRI_CONTROLLER", "127.0.0.1:" + std::to_string(rig.controllerPort)},
            // The machine's own network is never a test's: the local-proxy
            // way unless a test asks for the other.
            {"KAVRI_SYSTEM_TUNNEL", "0"}});
        return std::make_unique<ChildProcess>(std::filesystem::path(KAVRI_BINARY_DIR) / "tunnel" / "durnel",
                                              std::vector<std::string>{}, std::move(env), log);
    }
    // Whether the process logged that it listens on the socket.
    bool serves(const ChildProcess& durnel) const { return serves(durnel, shared); }
    bool serves(const ChildProcess& durnel, const std::filesystem::path& folder) const {
        return durnel.outputHasLine("[Kavri] tunnel host: listening on " +
                                    TunnelControlClient::socketPath(folder).string());
    }

    // A client on the socket of a launched durnel; null (and a failure) when
    // the program never answers or ends.
    std::unique_ptr<TunnelControlClient> connect(ChildProcess& durnel) {
        using namespace std::chrono_literals;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::string lastError;
        while (durnel.running() && std::chrono::steady_clock::now() < deadline) {
            try {
                return std::make_unique<TunnelControlClient>(socket(), 200ms);
            } catch (const TunnelControlClient::Error& e) {
                lastError = e.what();
                std::this_thread::sleep_for(10ms);
            }
        }
        ADD_FAILURE() << "durnel never answered on its socket: " << lastError << "\n" << durnel.output();
        return nullptr;
    }

    std::filesystem::path socket() const { return TunnelControlClient::socketPath(shared); }

    TempDir dir;
    std::filesystem::path shared = dir / "shared";
    TunnelRig rig;
    // Added to every launch's environment (below what a launch names itself):
    // KAVRI_ENGINE naming the real engine, for instance.
    std::map<std::string, std::string> environment;

private:
    int launches_ = 0;
};

}  // namespace kavri::test
