#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/engine/engine.h"
#include "platform/engine/engine_config_filter.h"
#include "platform/engine/engine_program.h"
#include "platform/engine/engine_settings.h"
#include "platform/grant/engine_routes.h"
#include "platform/net/endpoint.h"

namespace kavri {

class EngineProcess;

// The real engine (sing-box) as a child process of durnel. Its
// configuration is written 0600 into the working folder and checked by the
// engine itself before each start and reload; a start completes once its
// controller answers. A reload runs the engine anew with the new
// configuration and, when that does not come up, brings the previous one
// back. A start or reload ends with an engine of ours whose controller
// answers as ours (its listener is our child's, it takes the run's secret
// and refuses a request without it), or with an error; after the previous
// engine was stopped, a reload that brings back none reports the engine's
// end. An engine that ends by itself ends the run through the death
// handler.
class SingBoxEngine : public Engine {
public:
    // Called once, on the engine's watcher thread, when the running engine
    // ended without being stopped: why, for the run's error. It must not
    // wait for this object.
    using DeathHandler = std::function<void(const std::string& why)>;

    // What the engine is handed: the configuration made fit for this
    // machine, and where its controller answers.
    struct Prepared {
        std::string text;
        std::optional<Endpoint> controller;
        std::string secret;
        std::vector<Endpoint> inbounds;  // the local inbounds with a port
        // The engine's cache file, when it keeps one: the one file its box
        // lets it change.
        std::optional<std::filesystem::path> cacheFile;
        std::vector<std::string> notes;  // one log line each
        // What each kept "tun" inbound puts into the routing (a
        // system-wide run only).
        std::vector<EngineRoutes> routes;
    };
    // Throws EngineError when the text is not a JSON object (or nests
    // deeper than the engine's configurations do). The configuration is
    // made harmless first (EngineConfigFilter: files only inside `folders`,
    // the first the engine's working folder, no programs, no listeners
    // beyond loopback, a controller secret). Without `systemTunnel` the
    // "tun" inbounds are left out (and with them route's
    // "auto_detect_interface", which only serves a tunnel); with it they are
    // kept, each with a device name of its own (one is given where it names
    // none) and without "auto_redirect", and route's
    // "auto_detect_interface" is set. Every other inbound and the
    // controller listen on loopback whatever they say.
    static Prepared prepare(const std::string& configText, bool systemTunnel,
                            const std::vector<std::filesystem::path>& folders);
    // As this engine's runs get it: its working folder and the shared
    // directory's rules folder.
    Prepared prepare(const std::string& configText, bool systemTunnel) const;

    SingBoxEngine(EngineProgram program, EngineSettings settings, std::filesystem::path workDir,
                  DeathHandler onDeath);
    ~SingBoxEngine() override;

    void start(const std::string& configText) override;
    void reload(const std::string& configText) override;
    // Ends the running engine at once (it may not take signals it can
    // handle: a frozen one) and starts it again with its configuration.
    // Ends with a new engine that answers or, when none comes up, with one
    // report to the death handler (and EngineError engineLost).
    void restart() override;
    void stop() override;
    std::size_t resetNetwork() override;
    std::string describe() const override;

    // The running engine's process id; nothing between runs.
    std::optional<int> pid() const;

    static constexpr const char* configFileName = "engine-config.json";
    static constexpr const char* nextConfigFileName = "engine-config.next.json";

private:
    struct Running;
    // Writes, checks and runs `prepared`; the engine is live once its
    // controller answers. Throws EngineError.
    std::unique_ptr<Running> launch(const Prepared& prepared);
    // The folders its runs use: its working folder, then the rules folder.
    std::vector<std::filesystem::path> folders() const;
    void writeConfig(const std::filesystem::path& file, const std::string& text) const;
    void checkConfig(const std::filesystem::path& file) const;
    void waitReady(Running& running) const;
    // Makes `running` the engine the run relies on; throws EngineError
    // (didNotStart), its routing cleaned, when it has ended already.
    void adopt(std::unique_ptr<Running> running);
    // Takes the running engine out of the run's watch (its end is no death).
    std::unique_ptr<Running> release();
    // Runs `prepared` again once its engine has ended; when it cannot,
    // reports the engine's end and throws EngineError engineLost, whose
    // message is `before` and why, `when` saying after what.
    void relaunch(const Prepared& prepared, const std::string& when, const std::string& before = "");
    // A kept tun inbound's device name, routing numbers and options, as
    // the run gives them.
    static EngineRoutes keepTun(nlohmann::json& inbound, const std::string& tag, std::size_t kept,
                                EngineConfigFilter::Notes& notes);
    // Removes, through the launcher, what the engine's `routes` left in the
    // routing (a system-wide run only).
    void cleanRoutes(const std::vector<EngineRoutes>& routes) const;
    void onExit(std::uint64_t generation, const std::string& status, const std::vector<std::string>& lastLines);

    EngineProgram program_;
    EngineSettings settings_;
    std::filesystem::path workDir_;
    DeathHandler onDeath_;
    std::atomic<std::uint64_t> generations_{0};

    std::mutex lifecycle_;  // start, reload and stop, one at a time
    mutable std::mutex mutex_;
    std::unique_ptr<Running> running_;
    std::uint64_t live_ = 0;  // the generation whose end ends the run; 0: none
};

}  // namespace kavri
