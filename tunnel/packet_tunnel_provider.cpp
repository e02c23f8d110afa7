/*
 * Runs one tunnel run for the platform: it prepares the start options, starts the engine through
 * ExtensionProvider, then starts the run's loops (path monitor and heal, telemetry, rules,
 * heartbeat, stall watch, member probe), which share the store, controller client, telemetry and
 * RunState built in the constructor. Platform start and stop each run their body on a thread from
 * events_ and call their completion whether the body returns or throws. Loops start and are
 * cancelled under tasksMutex_, and run_.ending() is checked under that lock before each start, so
 * no loop starts once the run has ended. Cancelled tasks and heartbeats are parked in retired
 * lists that joinStoppedTasks joins outside the lock.
 */
#include "tunnel/packet_tunnel_provider.h"

#include <cmath>
#include <future>
#include <nlohmann/json.hpp>

#include "core/detect_config.h"
#include "core/kavri_defaults_key.h"
#include "core/utf8.h"
#include "platform/engine/file_path.h"
#include "platform/network/netlink_path_monitor.h"
#include "platform/runtime/log.h"
#include "platform/runtime/random_secret.h"
#include "platform/runtime/uuid.h"
#include "tunnel/start_options.h"

namespace kavri {
namespace {

using json = nlohmann::json;

// Falls back to the shared store when the settings name none.
KavriStore& storeOf(const ProviderSettings& s) { return s.store ? *s.store : KavriStore::shared(); }

Telemetry::Settings telemetrySettings(const ProviderSettings& s) {
    Telemetry::Settings t;
    t.clashBase = s.controllerBase;
    return t;
}

ClashClientSettings clashSettings(const ProviderSettings& s) {
    ClashClientSettings c;
    // The client's base ends in a slash, while telemetry's base above is the bare controllerBase.
    c.controllerBase = s.controllerBase + "/";
    return c;
}

}  // namespace

// The base class is built from `settings` before it is moved into settings_, and every later
// initializer reads settings_. The callbacks handed to the loops capture `this` and reach members
// only when called, not while the provider is being built.
PacketTunnelProvider::PacketTunnelProvider(ProviderSettings settings)
    : ExtensionProvider(*settings.clock, settings.engine),
      settings_(std::move(settings)),
      clock_(*settings_.clock),
      store_(storeOf(settings_)),
      telemetry_(clock_, store_, telemetrySettings(settings_)),
      clash_(clashSettings(settings_), clock_),
      group_(clock_, store_, clash_, telemetry_, run_, settings_.reloadSettle),
      heal_(clock_, store_, clash_, telemetry_, run_, group_,
            {[this] { return subToken(); }, [this] { return deviceID(); },
             [this](const std::string& config, std::stop_token stop) { hotReload(applyLocalPaths(config), stop); },
             [this](const std::string& config) { learnRuntimeParams(config); },
             [this](const ConfigFetcher::Fetched& fetched) { applyServerTunables(fetched); },
             [this](const std::string& event, const std::optional<std::string>& phase, Telemetry::Report fields) {
                 // Heal's events go out through reports_, and are dropped when there is no
                 // subscription token.
                 sendEventDetached(event, phase, std::move(fields));
             },
             [this] {
                 // Heal's way to end the run: every loop is cancelled first, then the tunnel is
                 // cancelled without an error.
                 stopAll();
                 cancelTunnelWithError(std::nullopt);
             },
             [this] { return settings_.makePathMonitor(); }, [this] { wakeHeartbeat(); }},
            settings_.pollLimits),
      stall_(clock_, store_, clash_, telemetry_, run_,
             {[this](std::stop_token stop) { return heal_.poll("stall_shed", true, stop); },
              [this] { return subToken(); }},
             settings_.shedRetrySpacing),
      members_(clock_, store_, clash_, telemetry_, run_, settings_.memberProbeTick),
      telemetryLoop_(clock_, store_, clash_, telemetry_, run_, group_,
                     {[this] { return subToken(); }, [this] { return heal_.currentPath(); },
                      [this] { return heal_.monitoring(); }},
                     {settings_.telemetryFirstDelay, settings_.telemetryInterval, settings_.firstByteProbeLimit,
                      settings_.firstByteRetryPause}),
      rules_(clock_, {settings_.rulesFirstDelay, settings_.rulesInterval, settings_.rulesMissingInterval},
             [this] { return deviceID(); }, [this](std::stop_token stop) { applyNewRules(stop); }),
      spawner_(settings_.startThread),
      reports_(clock_,
               {[this](const Telemetry::Report& report, std::stop_token stop) { telemetry_.post(report, stop); },
                [this](std::int64_t configLoadMs, std::int64_t tunnelUpMs, std::stop_token probeEnd,
                       std::stop_token stop) {
                    telemetryLoop_.connectReport(configLoadMs, tunnelUpMs, probeEnd, stop);
                }},
               settings_.stopReportLimit),
      events_(settings_.startThread) {
    // Set after heal_ is built; heal's callback reads settings_.makePathMonitor each time it is
    // called, so it sees this default.
    if (!settings_.makePathMonitor)
        settings_.makePathMonitor = [] { return std::make_unique<NetlinkPathMonitor>(); };
    if (settings_.notificationCenter) NotificationCenter::install(settings_.notificationCenter);
}

PacketTunnelProvider::~PacketTunnelProvider() {
    // The start and stop threads are stopped first, then the loops, detached work and reports;
    // last, every retired task and heartbeat is joined.
    events_.stopAll();
    stopAll();
    spawner_.stopAll();
    reports_.cancel();
    joinStoppedTasks();
}

void PacketTunnelProvider::detach(std::string name, std::function<void(std::stop_token)> work) {
    spawner_.spawn(std::move(name), std::move(work));
}

void PacketTunnelProvider::sendEventDetached(const std::string& event, const std::optional<std::string>& failPhase,
                                             Telemetry::Report fields) {
    // Without a subscription token the event is not sent at all.
    const auto token = subToken();
    if (!token) return;
    reports_.post(telemetry_.event(*token, event, failPhase, fields));
}

std::int64_t PacketTunnelProvider::millisSince(Clock::MonoTime t0) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monoNow() - t0).count();
}

// ---- Platform events ------------------------------------------------------

void PacketTunnelProvider::startTunnel(TunnelOptions options, StartCompletion completion) {
    // The completion is held in a shared_ptr so that the task's lambda and the fallback below both
    // call one and the same callback.
    auto complete = std::make_shared<StartCompletion>(std::move(completion));
    const bool started =
        events_.spawn("the tunnel's start", [this, options = std::move(options), complete](std::stop_token) mutable {
            std::optional<std::string> error;
            try {
                // Exceptions become error text, so the completion is called with an error rather
                // than skipped.
                error = startTunnelBody(std::move(options));
            } catch (const std::exception& e) {
                error = std::string("the start failed: ") + e.what();
            } catch (...) {
                error = std::string("the start failed with an unknown error");
            }
            (*complete)(std::move(error));
        });
    if (!started) (*complete)(std::string("the start failed: no thread could be started for it"));
}

void PacketTunnelProvider::stopTunnel(ProviderStopReason reason, StopCompletion completion) {
    auto complete = std::make_shared<StopCompletion>(std::move(completion));
    // Same pattern as the start: an exception is logged and the completion still runs.
    auto stop = [this, reason, complete] {
        try {
            stopTunnelBody(reason);
        } catch (const std::exception& e) {
            Log::line(std::string("[Kavri] !! the stop failed: ") + e.what());
        } catch (...) {
            Log::line("[Kavri] !! the stop failed with an unknown error");
        }
        (*complete)();
    };
    // Without a thread of its own the stop runs here: it must end either way.
    if (!events_.spawn("the tunnel's stop", stop)) stop();
}

void PacketTunnelProvider::wake() { handleWake(); }

// ---- Start ------------------------------------------------------------------

std::optional<std::string> PacketTunnelProvider::startTunnelBody(TunnelOptions options) {
    Log::line("[Kavri] >> startTunnel (тонкий клиент)");
    // A configuration no engine should parse: nothing of the run begins.
    if (auto refusal = StartOptions::refusal(options)) return refusal;
    // Set at each start, from the directory that holds the store file.
    FilePath::setSharedDirectory(store_.fileURL().parent_path());
    StartTimes times{clock_.monoNow(), 0};
    // A controller secret of the run's own, for a configuration that names
    // none: the engine and this extension's requests use the same one.
    run_.setControllerSecret(RandomSecret::make());

    // Options that are not an object are replaced by an empty object, so the keys below can be
    // set; empty options skip the configuration step.
    if (!options.is_object()) options = json::object();
    if (!options.empty()) {
        if (const auto it = options.find("configContent"); it != options.end() && it->is_string()) {
            // The run records the configuration text as received, while the engine is given what
            // prepareConfiguration makes of it.
            run_.setRunningConfig(it->get<std::string>());
            options["configContent"] = prepareConfiguration(it->get<std::string>());
        }
    }
    options["ignoreMemoryLimit"] = DetectConfig::current(store_).ignoreMemoryLimit;
    // Measured from t0, so it covers the refusal check, the secret and the preparation of the
    // configuration.
    times.configLoadMs = millisSince(times.t0);
    StartOptions::log(options);

    // configVersion is cleared at each start and kept only for a finite, non-boolean number under
    // about 9.2e18 in magnitude, truncated: 12.9 gives 12, and a string "12" gives none.
    telemetry_.update([&](Telemetry::Fields& f) {
        const auto version = options.find("configVersion");
        f.configVersion = std::nullopt;
        if (version != options.end() && version->is_number() && !version->is_boolean()) {
            const double v = version->get<double>();
            if (std::isfinite(v) && std::fabs(v) < 9.2e18) f.configVersion = static_cast<std::int64_t>(v);
        }
        f.deviceID = deviceID(&options);
        f.sessionID = Uuid::make();
    });

    // Read before it is set: a flag still true from an earlier run, which neither a stop nor a
    // failed start cleared, turns into a late tunnel_stop reported as system_killed.
    const bool wasDirty = store_.boolValue(KavriDefaultsKey::sessionDirty);
    store_.set(KavriDefaultsKey::sessionDirty, true);
    run_.reopenRun();
    reports_.start();

    // Without a subscription token neither event is posted.
    if (const auto token = subToken(&options)) {
        reports_.post(telemetry_.event(*token, "connect_start"));
        if (wasDirty)
            reports_.post(telemetry_.event(
                *token, "tunnel_stop", std::nullopt,
                {{"stop_reason", "system_killed"}, {"user_initiated", false}, {"detected_late", true}}));
    }

    std::promise<std::optional<std::string>> started;
    ExtensionProvider::startTunnel(std::move(options),
                                   [&started](std::optional<std::string> error) { started.set_value(std::move(error)); });
    // The start thread blocks here until the engine start reports, so didStartEngine or
    // didFailEngineStart runs on this thread.
    const auto error = started.get_future().get();
    if (error) return didFailEngineStart(*error, times);
    didStartEngine(times);
    return std::nullopt;
}

void PacketTunnelProvider::didStartEngine(const StartTimes& times) {
    // Measured from the same t0 as configLoadMs, so it includes the configuration time.
    const std::int64_t tunnelUpMs = millisSince(times.t0);
    telemetry_.update([&](Telemetry::Fields& f) { f.handshakeMs = tunnelUpMs; });
    Log::line("[Kavri] >> sing-box СТАРТОВАЛ успешно (" + std::to_string(tunnelUpMs) + " мс)");
    reports_.startConnectReport(times.configLoadMs, tunnelUpMs);
    // Runs on a detached task, which the stop cancels through spawner_.stopAll().
    detach("the engine's tunables",
           [this](std::stop_token stop) { clash_.pushEngineTunables(DetectConfig::rawDict(store_), stop); });
    // A poll that met a revoked subscription may have ended the run already
    // (the app's "poll-now" while the engine came up, or the pending poll
    // below): no loop starts after that end. Each start checks under the
    // lock the end's stopAll() takes, so a loop either sees the end or is
    // cancelled by it.
    if (run_.ending()) {
        Log::line("[Kavri] the run has ended (subscription revoked): its loops do not start");
        return;
    }
    // This call first cancels every loop of the provider, so the loops started below begin fresh.
    startPathMonitorAndHealLoop();
    if (store_.boolValue(KavriDefaultsKey::pendingConfigRefresh))
        detach("a poll for the pending selection",
               [this](std::stop_token stop) { heal_.poll("pending_select", false, stop); });
    {
        // The telemetry and rules loops start together under one check of ending().
        std::lock_guard lock(tasksMutex_);
        if (run_.ending()) return;
        telemetryLoop_.start(retiredTasks_);
        rules_.start(retiredTasks_);
    }
    // Called outside tasksMutex_: startHeartbeat takes the lock itself and destroys the previous
    // heartbeat outside it.
    startHeartbeat();
    std::lock_guard lock(tasksMutex_);
    if (run_.ending()) return;
    // The stall watch is told whether the store file is being watched.
    stall_.start(retiredTasks_, storeWatch_ && storeWatch_->active());
    members_.start(retiredTasks_);
}

std::optional<std::string> PacketTunnelProvider::didFailEngineStart(const std::string& error, const StartTimes& times) {
    Log::line("[Kavri] !! ОШИБКА СТАРТА sing-box: " + error);
    // Cleared so that the next start does not report this run as system_killed.
    store_.set(KavriDefaultsKey::sessionDirty, false);
    if (const auto token = subToken()) {
        Telemetry::Report r = telemetry_.envelope(*token);
        r["report"] = "connect_report";
        r["t_config_loaded_ms"] = times.configLoadMs;
        r["connect_outcome"] = "failed";
        r["retries"] = 0;
        // The trace is cut with Utf8::prefix to at most 400 units.
        r["trace"] = Utf8::prefix("start: " + error, 400);
        telemetry_.post(r);
    }
    return error;
}

// ---- Stop -------------------------------------------------------------------

std::string PacketTunnelProvider::stopReasonName(int raw) {
    // Indexed by the raw stop reason from 0 to 16; any other value gives text such as
    // "unknown(20)".
    static const char* kNames[] = {"none",           "user_initiated", "provider_failed",   "no_network",
                                   "network_change", "provider_disabled", "auth_canceled",  "config_failed",
                                   "idle_timeout",   "config_disabled",   "config_removed", "superceded",
                                   "user_logout",    "user_switch",       "connection_failed", "sleep",
                                   "app_update"};
    if (raw >= 0 && raw <= 16) return kNames[raw];
    return "unknown(" + std::to_string(raw) + ")";
}

void PacketTunnelProvider::stopTunnelBody(ProviderStopReason reason) {
    const int raw = static_cast<int>(reason);
    const std::string name = stopReasonName(raw);
    // The reason and the cleared dirty flag are written before any of the stop's work.
    store_.set(KavriDefaultsKey::lastStopReason, name);
    store_.set(KavriDefaultsKey::sessionDirty, false);

    // The stop's report, the reports still waiting and the connect report
    // (its probe ended) go on together until all have ended or the window
    // closes; what is left is cancelled below.
    std::optional<Telemetry::Report> stopReport;
    if (const auto token = subToken())
        stopReport = telemetry_.event(*token, "tunnel_stop", std::nullopt,
                                      {{"stop_reason", name}, {"user_initiated", raw == 1}});
    reports_.closeWindow(stopReport);

    // The run's work ends before the engine: nothing of it reloads the
    // engine or writes the store once the stop has passed.
    stopAll();
    // After the loops come the detached work, then the reports; joinStoppedTasks then waits for
    // all of them, and only after that is the engine stopped and waited for.
    spawner_.stopAll();
    reports_.cancel();
    joinStoppedTasks();
    std::promise<void> stopped;
    ExtensionProvider::stopTunnel(reason, [&stopped] { stopped.set_value(); });
    stopped.get_future().get();
}

// ---- Wake -------------------------------------------------------------------

void PacketTunnelProvider::handleWake() {
    // The base class handles the wake first; the reset below is decided afterwards.
    ExtensionProvider::wake();
    const auto now = clock_.wallNow();
    // elapsed is the time in seconds from the wall time noteWake returns to now.
    const double elapsed = std::chrono::duration<double>(now - run_.noteWake(now)).count();
    const DetectConfig detect = DetectConfig::current(store_);
    // A wakeResetSec below 1 turns the reset off; with 60 and an elapsed time of 45 s nothing
    // happens.
    if (detect.wakeResetSec < 1 || elapsed < static_cast<double>(detect.wakeResetSec)) return;

    const DetectConfig again = DetectConfig::current(store_);
    const std::string phase = std::to_string(static_cast<std::int64_t>(elapsed));
    const auto lastDownMove = telemetry_.fields().lastDownMoveAt;
    // A recent download skips the reset: with wakeSkipIfTrafficSec 30 and the last down move 10 s
    // ago, only wake_reset_skipped is sent.
    if (again.wakeSkipIfTrafficSec >= 1 && lastDownMove &&
        std::chrono::duration<double>(now - *lastDownMove).count() < static_cast<double>(again.wakeSkipIfTrafficSec)) {
        sendEventDetached("wake_reset_skipped", phase);
        return;
    }
    char secs[32];
    // The log rounds while the phase above truncates: 59.6 s is logged as 60 but sent as phase
    // "59".
    std::snprintf(secs, sizeof secs, "%.0f", elapsed);
    Log::line(std::string("[Kavri] сон ") + secs + " с → рвём соединения");
    sendEventDetached("wake_reset", phase);
    // Connections are reset only when a command server exists.
    if (const auto server = commandServer()) server->resetNetwork();
}

// ---- Loops ----------------------------------------------------------------------

void PacketTunnelProvider::startPathMonitorAndHealLoop() {
    // stopAll takes tasksMutex_ itself and releases it, so ending() is checked again after the
    // lock is taken here.
    stopAll();
    std::lock_guard lock(tasksMutex_);
    if (run_.ending()) return;
    heal_.start(retiredTasks_);
}

void PacketTunnelProvider::startHeartbeat() {
    // The old heartbeat is taken out under the lock but destroyed outside it, since its destructor
    // waits for its loop.
    std::unique_ptr<Heartbeat> previous;
    Heartbeat::Timing timing{settings_.heartbeatDisabledWait};
    {
        std::lock_guard lock(tasksMutex_);
        // Cleared first, so a store change no longer wakes the heartbeat being replaced.
        setWakeable(nullptr);
        previous = std::move(heartbeat_);
        // The store watch is made once per provider and reused; when it is not active, the
        // heartbeat looks at its inputs every heartbeatUnwatchedLook instead.
        if (!storeWatch_) storeWatch_ = std::make_unique<FileWatch>(store_.fileURL(), [this] { storeChanged(); });
        if (!storeWatch_->active()) timing.lookEvery = settings_.heartbeatUnwatchedLook;
    }
    previous.reset();  // stopped and joined before the new one beats
    // Built outside the lock; if the run ends meanwhile, it is destroyed unstarted on return.
    auto heartbeat = std::make_unique<Heartbeat>(makeHeartbeatDeps(), clock_, timing);
    std::lock_guard lock(tasksMutex_);
    if (run_.ending()) return;
    heartbeat_ = std::move(heartbeat);
    heartbeat_->start();
    setWakeable(heartbeat_.get());
}

// setWakeable is called under tasksMutex_ and takes wakeMutex_ inside it, while wakeHeartbeat
// takes only wakeMutex_; that keeps one order of the two locks.
void PacketTunnelProvider::setWakeable(Heartbeat* heartbeat) {
    std::lock_guard lock(wakeMutex_);
    wakeable_ = heartbeat;
}

void PacketTunnelProvider::storeChanged() {
    wakeHeartbeat();
    stall_.storeChanged();
}

void PacketTunnelProvider::wakeHeartbeat() {
    std::lock_guard lock(wakeMutex_);
    // Called under wakeMutex_: a heartbeat is cleared here before it is moved away, so the pointer
    // cannot be cleared while a wake is being delivered.
    if (wakeable_) wakeable_->wake();
}

void PacketTunnelProvider::stopAll() {
    std::lock_guard lock(tasksMutex_);
    // Cancelled in this order; none is waited for here, so that a loop may
    // end the run from its own thread while another does the same.
    heal_.cancel(retiredTasks_);
    stall_.cancel(retiredTasks_);
    members_.cancel(retiredTasks_);
    telemetryLoop_.cancel(retiredTasks_);
    rules_.cancel(retiredTasks_);
    if (heartbeat_) {
        setWakeable(nullptr);
        // The heartbeat is only asked to stop; it is parked and waited for when joinStoppedTasks
        // destroys it.
        heartbeat_->cancel();
        retiredHeartbeats_.push_back(std::move(heartbeat_));
    }
}

void PacketTunnelProvider::joinStoppedTasks() {
    std::vector<Task> tasks;
    std::vector<std::unique_ptr<Heartbeat>> heartbeats;
    {
        std::lock_guard lock(tasksMutex_);
        tasks = std::move(retiredTasks_);
        // Moved-from vectors are cleared so that the retired lists start empty again.
        retiredTasks_.clear();
        heartbeats = std::move(retiredHeartbeats_);
        retiredHeartbeats_.clear();
    }
    for (auto& task : tasks) task.cancelAndJoin();  // never waits on the calling thread
    // Each heartbeat's destructor waits for its loop here, outside tasksMutex_.
    heartbeats.clear();
}

void PacketTunnelProvider::applyNewRules(std::stop_token stop) {
    const auto config = currentConfigText();
    // Without a running configuration the new rules are not applied.
    if (!config) return;
    // The member in use before the reload, selected again once it succeeds.
    const auto previousMember = group_.now(stop);
    const std::string prepared = applyLocalPaths(*config);
    try {
        hotReload(prepared, stop);
    } catch (const std::exception& e) {
        // A reload cut short by the run's stop ends silently; other failures are logged.
        if (stop.stop_requested()) return;  // cut short by the run's stop
        Log::line(std::string("[Kavri] rules hot-reload failed: ") + e.what());
        return;
    }
    // The running configuration is recorded only after a successful reload, so a failure leaves
    // the previous text in place.
    run_.setRunningConfig(*config);
    group_.reselect(previousMember, stop);
    if (const auto token = subToken()) {
        Telemetry::Report r = telemetry_.envelope(*token);
        r["report"] = "event";
        r["event"] = "rules_refresh";
        telemetry_.post(r, stop);
    }
    Log::line("[Kavri] rules: обновлён union .srs, hot-reload");
}

}  // namespace kavri
