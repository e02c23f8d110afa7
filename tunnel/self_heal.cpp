/*
 * Keeps the engine's configuration current from the control plane. A loop polls at an interval,
 * and each poll passes the throttle, needs a subscription token, and fetches a configuration. It
 * then records account notices and tunables and hot-reloads the text when it is new, plausible and
 * not the one that failed at start. A path monitor, started with the loop, feeds telemetry and
 * reports changes of the primary interface. A revoked subscription (HTTP 401 to 403) ends the run
 * once, while a failed reload keeps the last-good text and reports why. mutex_ guards the monitor
 * and the task for start, cancel and the readers.
 */
#include "tunnel/self_heal.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/control_plane.h"
#include "core/detect_config.h"
#include "core/kavri_constants.h"
#include "core/kavri_defaults_key.h"
#include "core/kavri_http.h"
#include "core/ru_rules.h"
#include "core/utf8.h"
#include "platform/engine/engine_error.h"
#include "platform/runtime/json_depth.h"
#include "platform/runtime/log.h"
#include "platform/runtime/log_excerpt.h"
#include "tunnel/account_notices.h"

namespace kavri {
namespace {

// The error's own words, with the last host's error for an exhausted walk.
std::string describe(std::exception_ptr error) {
    try {
        // Rethrowing is how the exception's type is recovered from an exception_ptr. Nested causes
        // are described recursively.
        std::rethrow_exception(error);
    } catch (const ControlPlane::Exhausted& e) {
        if (e.lastError) return std::string(e.what()) + ": " + describe(e.lastError);
        return e.what();
    } catch (const ControlPlane::RetryNextHost& e) {
        // A retry wrapper that carries a cause is described by that cause alone.
        if (e.underlying) return describe(e.underlying);
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

AccountNotices::Facts factsOf(const ConfigFetcher::Fetched& f) {
    return {f.state, f.priceMonth, f.currency, f.expiresAtUnix, f.trialNotice};
}

}  // namespace

SelfHeal::SelfHeal(Clock& clock, KavriStore& store, ClashClient& clash, Telemetry& telemetry, RunState& run,
                   GroupTracker& group, Ports ports, ConfigFetcher::Limits pollLimits)
    : clock_(clock),
      store_(store),
      clash_(clash),
      telemetry_(telemetry),
      run_(run),
      group_(group),
      ports_(std::move(ports)),
      pollLimits_(std::move(pollLimits)) {}

// ---- Path monitor and loop ------------------------------------------------------

void SelfHeal::start(std::vector<Task>& retired) {
    // Cancelling first retires any previous loop and monitor, so a repeated start does not leave
    // two of them running.
    cancel(retired);
    auto monitor = ports_.makePathMonitor();
    // Touched only by the monitor's reports, which come one at a time.
    auto lastType = std::make_shared<std::optional<NetworkPath::InterfaceType>>();
    monitor->start([this, lastType](const NetworkPath& path) { pathUpdated(path, *lastType); });
    std::lock_guard lock(mutex_);
    monitor_ = std::move(monitor);
    task_ = Task("self-heal polling", [this](std::stop_token stop) { loop(stop); });
}

void SelfHeal::cancel(std::vector<Task>& retired) {
    std::lock_guard lock(mutex_);
    task_.retireInto(retired);
    if (monitor_) monitor_->cancel();
    monitor_.reset();
}

std::optional<NetworkPath> SelfHeal::currentPath() const {
    std::lock_guard lock(mutex_);
    if (!monitor_) return std::nullopt;
    return monitor_->currentPath();
}

bool SelfHeal::monitoring() const {
    std::lock_guard lock(mutex_);
    return monitor_ != nullptr;
}

void SelfHeal::pathUpdated(const NetworkPath& path, std::optional<NetworkPath::InterfaceType>& lastType) {
    const auto kind = Telemetry::networkType(path);
    telemetry_.update([&](Telemetry::Fields& f) {
        f.pathSatisfied = path.status == NetworkPath::Status::satisfied;
        f.networkType = kind;
        // radioTech is "wifi" only for a wifi path and cleared for every other kind.
        f.radioTech = kind == "wifi" ? std::optional<std::string>("wifi") : std::nullopt;
    });
    std::optional<NetworkPath::InterfaceType> primary;
    if (!path.availableInterfaces.empty()) primary = path.availableInterfaces.front().type;
    // A change needs an earlier report. Wifi followed by cellular counts, and so does an empty
    // interface list after wifi, since primary becomes empty.
    if (lastType && lastType != primary) {
        // A change of the primary interface.
        const auto now = clock_.wallNow();
        run_.noteNetChange(now);
        telemetry_.update([&](Telemetry::Fields& f) {
            f.pathChangedAt = now;
            f.pathChangesSinceLast += 1;
        });
        if (ports_.netChanged) ports_.netChanged();
    }
    lastType = primary;
}

bool SelfHeal::isPlausibleConfig(const std::string& config) { return !implausibility(config); }

std::optional<std::string> SelfHeal::implausibility(const std::string& config) {
    // Texts of 200 bytes or fewer are rejected before any parsing.
    if (config.size() <= 200) return "too_short";
    // Nested deeper than any configuration: not parsed.
    if (!JsonDepth::within(config, RuRules::kMaxNesting)) return "not_an_object";
    // Parsing with exceptions off yields a discarded value on bad JSON, which then fails
    // is_object.
    const nlohmann::json root = nlohmann::json::parse(config, nullptr, false);
    if (!root.is_object()) return "not_an_object";
    const auto outbounds = root.find("outbounds");
    if (outbounds == root.end() || !outbounds->is_array() || outbounds->empty() ||
        !std::all_of(outbounds->begin(), outbounds->end(), [](const nlohmann::json& o) { return o.is_object(); }))
        return "no_outbounds";
    const auto route = root.find("route");
    if (route == root.end() || !route->is_object()) return "no_route";
    return std::nullopt;
}

std::chrono::seconds SelfHeal::interval(std::int64_t configPollSec, std::int64_t serverIntervalSec) {
    // The server's interval is used only when it is at least 20 s and shorter than the configured
    // one. For example, config 300 with server 60 gives 60, while server 10 or 600 gives 300.
    if (serverIntervalSec >= 20 && serverIntervalSec < configPollSec) return std::chrono::seconds(serverIntervalSec);
    return std::chrono::seconds(configPollSec);
}

void SelfHeal::loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        const auto wait = interval(DetectConfig::current(store_).configPollSec,
                                   store_.integer(KavriDefaultsKey::nePollIntervalSec));
        // After the sleep, a stop ends the loop before any poll starts.
        clock_.sleepFor(wait, stop);  // cut short only by the stop
        if (stop.stop_requested()) return;
        poll("interval", false, stop);
    }
}

// ---- Poll -------------------------------------------------------------------------

bool SelfHeal::poll(const std::string& reason, bool shed, std::stop_token stop) {
    // A throttled poll returns false without fetching; see RunState::beginPoll.
    if (!run_.beginPoll(clock_.wallNow())) return false;

    const auto token = ports_.subToken();
    if (!token) {
        Log::line("[Kavri] self-heal: НЕТ sub-токена — поллинг невозможен");
        return false;
    }
    const auto device = ports_.deviceID();

    ConfigFetcher::Fetched fetched;
    try {
        fetched = ConfigFetcher::fetch(*token, device, shed, false, false, KavriHTTP::api(), stop, pollLimits_,
                                       clock_, store_);
    } catch (const ConfigFetcher::FetchError& e) {
        // HTTP 401, 402 and 403 are taken as a subscription that is no longer valid.
        if (e.kind() == ConfigFetcher::FetchError::Kind::Http && e.status() >= 401 && e.status() <= 403) {
            // Polls that meet it together end the run once.
            if (!run_.claimRunEnd()) return false;
            Log::line("[Kavri] подписка недействительна (HTTP " + std::to_string(e.status()) +
                      ") — останавливаем туннель");
            telemetry_.sendEvent(*token, "sub_invalid", std::to_string(e.status()), Telemetry::Report::object(), stop);
            ports_.endRun();
            return false;
        }
        Log::line("[Kavri] self-heal fetch failed (" + reason +
                  "), keep last-good: " + LogExcerpt::of(e.what(), LogExcerpt::errorBytes));
        return false;
    } catch (...) {
        Log::line("[Kavri] self-heal fetch failed (" + reason +
                  "), keep last-good: " + LogExcerpt::of(describe(std::current_exception()), LogExcerpt::errorBytes));
        return false;
    }

    // The run is stopping: a reply that came in meanwhile changes nothing.
    if (stop.stop_requested()) return false;

    // Taken whatever the new text turns out to be.
    store_.set(KavriDefaultsKey::configAppliedAt, clock_.wallNow());
    store_.set(KavriDefaultsKey::pendingConfigRefresh, false);
    {
        // Notices are posted from the fetched facts before the text is judged, so even an
        // implausible configuration updates them.
        AccountNotices notices(store_, clock_);
        notices.postChargeFailedNotice(factsOf(fetched));
        notices.postTrialNotice(factsOf(fetched));
    }
    ports_.applyTunables(fetched);

    // Plausibility is computed here but acted on only after the unchanged check. An unchanged text
    // that the engine already runs therefore returns true without being judged.
    const auto implausible = implausibility(fetched.config);
    std::optional<std::string> previousMember;
    bool fresh = false;  // a new epoch: applied without comparison or re-selection
    // A missing epoch, or one not above the stored value, leaves fresh false. For example, stored
    // 3 and fetched 4 starts a new epoch.
    if (fetched.configEpoch && store_.integer(KavriDefaultsKey::configEpoch) < *fetched.configEpoch) {
        // A new epoch voids the last-good text (in the same write): the
        // engine keeps running what it has until the fresh text is applied
        // below.
        store_.setAll({{KavriDefaultsKey::configEpoch, PlistValue(*fetched.configEpoch)},
                       {KavriDefaultsKey::cachedSingboxConfig, std::nullopt}});
        Log::line("[Kavri] config_epoch вырос → кэш last-good выброшен, применяем свежий безусловно");
        fresh = true;
    }

    // A shed poll skips the unchanged check and reloads even the same text.
    if (!fresh && !shed) {
        // Nothing to do only when the engine runs this text too: the app may
        // have stored it already without the tunnel taking it.
        if (const auto stored = store_.data(KavriDefaultsKey::cachedSingboxConfig);
            stored && Utf8::isValid(*stored) && *stored == fetched.config && run_.runs(fetched.config))
            return true;
    }

    if (implausible) {
        Log::line("[Kavri] self-heal: new config implausible, keep last-good");
        ports_.sendEvent("config_refresh_fail", "implausible", {{"reason", *implausible}});
        return false;
    }
    // A configuration the engine could not start with is not tried again
    // (each try stops the running engine) until the server sends another.
    if (run_.failedAtStart(fetched.config)) {
        Log::line("[Kavri] self-heal: the server's configuration is the one the engine could not start with "
                  "(" + reason + "), keep last-good until it changes");
        ports_.sendEvent("config_refresh_fail", "hot_reload", {{"reason", "failed_at_start_before"}});
        return false;
    }
    // The current member is read before the reload so that reselect can return the group to it.
    // For a fresh epoch it stays empty.
    if (!fresh) previousMember = group_.now(stop);

    try {
        ports_.reload(fetched.config, stop);
    } catch (...) {
        // A reload cut short by the run's stop is not reported as a failure.
        if (stop.stop_requested()) return false;  // cut short by the run's stop
        reloadFailed(fetched.config, std::current_exception());
        return false;
    }

    // The running text, the cache, the version and the learned parameters change only after a
    // successful reload. A failed reload therefore leaves the last-good state as it was.
    run_.setRunningConfig(fetched.config);
    store_.set(KavriDefaultsKey::cachedSingboxConfig, Data{fetched.config});
    noteVersion(fetched);
    ports_.learn(fetched.config);
    group_.reselect(previousMember, stop);
    if (stop.stop_requested()) return true;  // the run's connections end with it; nothing more to report
    // Connections are closed only after reselect, and not at all when the run is stopping.
    clash_.closeAllConnections(stop);
    Log::line("[Kavri] self-heal: hot-reloaded new config (" + reason + ") + сброс старых соединений");
    ports_.sendEvent("config_refresh_ok", std::nullopt, Telemetry::Report::object());
    return true;
}

void SelfHeal::reloadFailed(const std::string& config, std::exception_ptr error) {
    std::string what = "unknown error";
    std::string why = "error";
    // why stays "error" for non-engine exceptions and for EngineError::Kind::other. what stays
    // "unknown error" for exceptions that are not std::exception.
    try {
        std::rethrow_exception(error);
    } catch (const EngineError& e) {
        what = e.what();
        switch (e.kind()) {
            case EngineError::Kind::refused: why = "refused"; break;
            case EngineError::Kind::didNotStart: why = "did_not_start"; break;
            case EngineError::Kind::engineLost: why = "engine_lost"; break;
            case EngineError::Kind::other: break;
        }
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    if (why == "engine_lost") {
        // Nothing runs any more: the run ends with the engine's end, which
        // its own report names.
        Log::line("[Kavri] !! self-heal: hotReload failed and no engine runs any more: " +
                  LogExcerpt::of(what, LogExcerpt::errorBytes));
    } else {
        Log::line("[Kavri] self-heal: hotReload failed, keep last-good: " +
                  LogExcerpt::of(what, LogExcerpt::errorBytes));
    }
    if (why == "did_not_start") {
        // Only did_not_start marks the text, so a refused reload may be tried again on a later
        // poll. poll checks this mark before reloading.
        run_.noteFailedAtStart(config);
        Log::line("[Kavri] self-heal: this configuration is not tried again until the server sends another");
    }
    ports_.sendEvent("config_refresh_fail", "hot_reload", {{"reason", why}});
}

void SelfHeal::noteVersion(const ConfigFetcher::Fetched& fetched) {
    // Without a version from the server, neither telemetry nor the stored metadata changes.
    if (!fetched.configVersion) return;
    const std::int64_t version = *fetched.configVersion;
    telemetry_.update([&](Telemetry::Fields& f) { f.configVersion = version; });
    // The stored metadata keeps what the app wrote, with the version that
    // runs now.
    nlohmann::json meta;
    // Stored metadata that is too large, too deep or not valid JSON is replaced by an object
    // holding only the version.
    if (const auto stored = store_.data(KavriDefaultsKey::cachedSubscriptionMeta);
        stored && stored->size() <= KavriConstants::maxSubscriptionReplyBytes &&
        JsonDepth::within(*stored, RuRules::kMaxNesting))
        meta = nlohmann::json::parse(*stored, nullptr, false);
    if (!meta.is_object()) meta = nlohmann::json::object();
    // The write and the log line are skipped when the stored version already matches.
    if (meta.contains("version") && meta["version"] == version) return;
    meta["version"] = version;
    store_.set(KavriDefaultsKey::cachedSubscriptionMeta, Data{meta.dump()});
    Log::line("[Kavri] self-heal: config_version " + std::to_string(version));
}

}  // namespace kavri
