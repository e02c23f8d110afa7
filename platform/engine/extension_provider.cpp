/*
 * Runs one engine per tunnel run. startTunnel logs the options and refuses when an engine already
 * runs or no configContent text is given. Otherwise it builds an engine with makeEngine, starts
 * it, and only then publishes it with its command server. lifecycle_ makes start, stop, reload and
 * restart take turns, while mutex_ guards only the shared fields, so the getters answer even
 * during a slow start. Stop and the destructor take the engine out under mutex_ and stop it
 * outside that lock.
 */
#include "platform/engine/extension_provider.h"

#include "platform/engine/engine_error.h"
#include "platform/engine/file_path.h"
#include "platform/engine/sing_box_engine.h"
#include "platform/runtime/log.h"
#include "platform/runtime/log_excerpt.h"

namespace kavri {
namespace {

// Keys the start-up line names; the rest are counted.
constexpr std::size_t kDescribedKeys = 32;

// The options as the framework received them: every key with its value, texts
// (configuration, token) only by their type; keys and values cut short.
std::string describe(const TunnelOptions& options) {
    std::string out;
    std::size_t shown = 0;
    for (const auto& [key, value] : options.items()) {
        // Example: with 40 keys, the 32 shown are followed by " (+8 more)".
        if (shown == kDescribedKeys) {
            out += " (+" + std::to_string(options.size() - shown) + " more)";
            break;
        }
        if (shown++) out += ' ';
        // Every string value, configContent included, is logged only as "<text>", so no
        // configuration or token text reaches the log.
        out += LogExcerpt::of(key) + "=" + (value.is_string() ? std::string("<text>") : LogExcerpt::of(value));
    }
    return out;
}

}  // namespace

ExtensionProvider::ExtensionProvider(Clock& clock, EngineSettings settings)
    : clock_(clock), settings_(std::move(settings)) {}

ExtensionProvider::~ExtensionProvider() {
    std::shared_ptr<Engine> engine;
    {
        std::lock_guard lock(mutex_);
        engine = std::move(engine_);
        commandServer_.reset();
    }
    // Stopped outside mutex_, since a real engine's stop can wait out its grace.
    if (engine) engine->stop();
}

void ExtensionProvider::startTunnel(TunnelOptions options, StartCompletion completion) {
    // Waited before lifecycle_ is taken, so a start held by the script does not hold up a stop
    // meanwhile.
    script_.waitToStart();
    std::optional<std::string> error;
    {
        std::lock_guard life(lifecycle_);
        {
            std::lock_guard lock(mutex_);
            // Stored even when the start then fails, so tunnelOptions reports the options of the
            // last attempt.
            options_ = options;
        }
        if (options.is_object()) Log::line("[engine] start options: " + describe(options));
        const auto config = options.is_object() ? options.find("configContent") : options.end();
        // Checked under lifecycle_, so two starts cannot both find no engine and both start one.
        if (runningEngine()) {
            error = "the engine is already running";
        } else if (!options.is_object() || config == options.end() || !config->is_string()) {
            error = "the start options hold no configContent text";
        } else {
            auto engine = makeEngine();
            Log::line("[engine] engine: " + engine->describe());
            try {
                engine->start(config->get<std::string>());
                // Published only after start returns; a start that throws EngineError leaves
                // engine_ empty and sends its message to the completion.
                std::lock_guard lock(mutex_);
                engine_ = engine;
                commandServer_ = std::make_shared<LibboxCommandServer>(engine);
            } catch (const EngineError& e) {
                error = e.what();
            }
        }
    }
    if (error) Log::line("[engine] start failed: " + *error);
    // Called after every lock is released.
    completion(error);
}

void ExtensionProvider::stopTunnel(ProviderStopReason, StopCompletion completion) {
    {
        std::lock_guard life(lifecycle_);
        std::shared_ptr<Engine> engine;
        {
            std::lock_guard lock(mutex_);
            engine = std::move(engine_);
            commandServer_.reset();
        }
        if (engine) engine->stop();
    }
    completion();
}

void ExtensionProvider::wake() {}

void ExtensionProvider::handleAppMessage(std::string, MessageCompletion completion) { completion(std::nullopt); }

std::optional<TunnelOptions> ExtensionProvider::tunnelOptions() const {
    std::lock_guard lock(mutex_);
    return options_;
}

void ExtensionProvider::hotReload(const std::string& configContent, std::stop_token stop) {
    std::lock_guard life(lifecycle_);
    const auto running = runningEngine();
    if (!running) throw EngineError("the engine is not running");
    // Waited under lifecycle_, so a stop asked for meanwhile waits until the reload runs or is
    // cancelled.
    if (!script_.waitToReload(stop)) throw EngineError("the reload was cancelled");
    running->reload(configContent);
}

void ExtensionProvider::restartEngine() {
    std::lock_guard life(lifecycle_);
    const auto running = runningEngine();
    if (!running) throw EngineError("the engine is not running");
    running->restart();
}

std::shared_ptr<LibboxCommandServer> ExtensionProvider::commandServer() const {
    std::lock_guard lock(mutex_);
    return commandServer_;
}

std::shared_ptr<ProxyEngine> ExtensionProvider::engine() const {
    std::lock_guard lock(mutex_);
    return std::dynamic_pointer_cast<ProxyEngine>(engine_);
}

std::shared_ptr<Engine> ExtensionProvider::runningEngine() const {
    std::lock_guard lock(mutex_);
    return engine_;
}

std::shared_ptr<Engine> ExtensionProvider::makeEngine() {
    // A copy, so the way chosen here changes only this run's program and launcher.
    EngineSettings settings = settings_;
    if (settings_.chooseWay) {
        const TunnelWay way = settings_.chooseWay();
        Log::line(way.line);
        // Cleared first, so a local-proxy way never keeps a launcher from the settings.
        settings.launcher.reset();
        if (way.systemWide) {
            settings.program = EngineProgram(way.grant.engine());
            settings.launcher = way.grant.launcher();
        }
    }
    if (!settings.program) return std::make_shared<ProxyEngine>(script_, clock_, settings);
    // An engine that ends by itself ends the run, as a failed tunnel.
    return std::make_shared<SingBoxEngine>(*settings.program, settings, FilePath::sharedDirectory(),
                                           [this](const std::string& why) { cancelTunnelWithError(why); });
}

}  // namespace kavri
