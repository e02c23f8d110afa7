/*
 * Keeps the app's view of the tunnel extension's profile. A load started in the constructor takes
 * the first saved profile, and from then on a status observer maps each reported session state
 * into the published status and connectedSince on the main thread. saveConfiguration, connect,
 * disconnect and the probes run on the caller's thread and reach manager_ and savedConfigJSON_
 * only through mainExecutor().invoke, so those fields change on the main thread alone. connect
 * builds its start options from the first non-empty of the saved text, the cached stored
 * configuration and the built-in fallback, and saves on-demand on a second thread while the start
 * runs. Probes send a text message to the running extension and wait on a ReplyGuard that the
 * reply or a time-out thread completes, whichever comes first.
 */
#include "app/vpn_manager/vpn_manager.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "api/device_id.h"
#include "api/subscription_meta.h"
#include "core/kavri_constants.h"
#include "core/kavri_defaults_key.h"
#include "core/kavri_token.h"
#include "core/keychain.h"
#include "core/last_resort_surface.h"
#include "core/utf8.h"
#include "platform/ne/tunnel_provider_error.h"
#include "platform/runtime/decimal.h"
#include "platform/runtime/log.h"

namespace kavri {
namespace {

using Kind = VPNManager::Status::Kind;
using Code = TunnelProviderError::Code;

// Names a status kind for the log lines; the return after the switch covers a value outside the
// enumerators.
const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::failed: return "failed";
        case Kind::disconnected: return "disconnected";
        case Kind::connecting: return "connecting";
        case Kind::connected: return "connected";
        case Kind::reasserting: return "reasserting";
        case Kind::disconnecting: return "disconnecting";
        case Kind::invalid: return "invalid";
    }
    return "unknown";
}

// Fills only the gaps: an empty sharedDirectory becomes the store's directory, and an unset durnel
// log file is taken from KAVRI_DURNEL_LOG when that variable is set and non-empty; values the
// caller gave are kept.
TunnelProviderEnvironment withDefaults(TunnelProviderEnvironment env) {
    if (env.sharedDirectory.empty()) env.sharedDirectory = KavriStore::directory();
    // A local run names the file its first durnel logs to: every durnel the
    // app starts (on demand, after the last one ended) logs there too,
    // rather than into the app's own log.
    if (!env.durnel.logFile) {
        if (const char* log = std::getenv("KAVRI_DURNEL_LOG"); log && *log) env.durnel.logFile = log;
    }
    return env;
}

// Edits the profile in memory only: on gives a single default OnDemandRule, off clears the rules;
// writing them is left to the caller.
void turnOnDemand(TunnelProviderManager& m, bool on) {
    m.edit([on](TunnelProviderProfile& p) {
        p.isOnDemandEnabled = on;
        p.onDemandRules = on ? std::vector<OnDemandRule>{OnDemandRule{}} : std::vector<OnDemandRule>{};
    });
}

// Writes the on-demand setting; a profile saved meanwhile by another writer
// is loaded and written once more. Failures are left to the caller's start
// or stop, which go ahead all the same.
void saveOnDemand(TunnelProviderManager& m, bool on) {
    turnOnDemand(m, on);
    try {
        m.saveToPreferences();
        return;
    } catch (const TunnelProviderError& e) {
        // Only configurationStale gets the second attempt; any other provider error is logged and
        // dropped, and an exception of another type leaves this function.
        if (e.code() != Code::configurationStale) {
            Log::line(std::string("[Kavri] !! VPN: on-demand not saved: ") + e.what());
            return;
        }
    }
    // The reload replaces the in-memory profile with the one saved elsewhere, so the on-demand
    // edit has to be applied again before the second save; a second failure of any code is only
    // logged.
    try {
        m.loadFromPreferences();
        turnOnDemand(m, on);
        m.saveToPreferences();
    } catch (const TunnelProviderError& e) {
        Log::line(std::string("[Kavri] !! VPN: on-demand not saved: ") + e.what());
    }
}

// Only one of the reply, the time-out and a failed send completes a message.
struct ReplyGuard {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::optional<std::string> value;

    // The first call wins: later ones, such as the time-out after a reply, return without touching
    // value, so the waiter in message() reads exactly one result.
    void complete(std::optional<std::string> v) {
        std::lock_guard lock(mutex);
        if (done) return;
        done = true;
        value = v;
        changed.notify_all();
    }
};

// The default for Deps::metadataVersion: any std::exception from decoding yields no version, and
// startOptions then leaves configVersion out.
std::optional<std::int64_t> storedMetadataVersion(std::string_view json) {
    try {
        return SubscriptionMeta::decode(json).version;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// store_ and clock_ are bound from deps_, which is declared before them, so a null pointer in Deps
// falls back to the shared store or the system clock.
VPNManager::VPNManager(MainExecutor& main, Deps deps)
    : ObservableStore(main),
      deps_(std::move(deps)),
      store_(deps_.store ? *deps_.store : KavriStore::shared()),
      clock_(deps_.clock ? *deps_.clock : Clock::system()),
      calls_(main) {
    deps_.tunnel = withDefaults(std::move(deps_.tunnel));
    // The default captures this, so it reads DeviceID::current of whichever store_ this manager
    // was bound to.
    if (!deps_.deviceID) deps_.deviceID = [this] { return DeviceID::current(store_); };
    if (!deps_.metadataVersion) deps_.metadataVersion = storedMetadataVersion;
    // The tunnel environment shares this manager's clock unless the caller gave it one.
    if (!deps_.tunnel.clock) deps_.tunnel.clock = &clock_;
    // The profile is loaded through calls_ and the result applied in call.onMain, so manager_,
    // status and loading_ change on the main thread only, and observe() runs after manager_ is
    // set.
    calls_.start([this](StoreCalls::Call& call) {
        try {
            auto all = TunnelProviderManager::loadAllFromPreferences(deps_.tunnel);
            // With several saved profiles only the first is used; with none, manager_ stays null
            // and updateStatus publishes invalid.
            std::shared_ptr<TunnelProviderManager> first = all.empty() ? nullptr : all.front();
            call.onMain([&] {
                manager_ = first;
                updateStatus();
                observe();
                loading_ = false;
            });
        } catch (const TunnelProviderError& e) {
            Log::line(std::string("[Kavri] !! VPN: the profile could not be loaded: ") + e.what());
            call.onMain([&] {
                // A failed load publishes failed with the error text and registers no observer;
                // loading_ still turns false.
                status = Status::failed(std::string("VPN configuration: ") + e.what());
                loading_ = false;
            });
        }
    });
}

// Pending calls are cancelled and waited for before the observer is removed, so a load that
// finishes late cannot register an observer after stopObserving.
VPNManager::~VPNManager() {
    calls_.cancelAll();
    calls_.waitIdle();
    stopObserving();
}

// ---- Status -----------------------------------------------------------------

void VPNManager::updateStatus(const std::optional<TunnelProviderSession::Snapshot>& reported) {
    // Without a profile or a connection the status is invalid and connectedSince cleared; the log
    // line is written only on the change into invalid.
    const auto connection = manager_ ? manager_->connection() : nullptr;
    if (!connection) {
        connectedSince = std::nullopt;
        if (status->kind != Kind::invalid) Log::line("[Kavri] VPN: status invalid (no profile)");
        status = Status::of(Kind::invalid);
        return;
    }
    // A notification's snapshot is preferred to asking the connection, so status and connected
    // date come from the same report.
    const TunnelStatus platformStatus = reported ? reported->status : connection->status();
    const auto connectedDate = reported ? reported->connectedDate : connection->connectedDate();
    Status next;
    switch (platformStatus) {
        case TunnelStatus::invalid: next = Status::of(Kind::invalid); break;
        case TunnelStatus::disconnected: next = Status::of(Kind::disconnected); break;
        case TunnelStatus::connecting: next = Status::of(Kind::connecting); break;
        case TunnelStatus::connected: next = Status::of(Kind::connected); break;
        case TunnelStatus::reasserting: next = Status::of(Kind::reasserting); break;
        case TunnelStatus::disconnecting: next = Status::of(Kind::disconnecting); break;
        // A platform value outside the known six is published as failed rather than dropped.
        default: next = Status::failed("unknown NEVPNStatus"); break;
    }
    // connectedSince first, so that whoever reads both on a status change
    // sees them agree.
    switch (next.kind) {
        // Connected takes the platform's connected date; without one it keeps an existing
        // connectedSince, or stamps the clock's wall time the first time, so repeated connected
        // reports do not move the start.
        case Kind::connected:
            if (connectedDate)
                connectedSince = *connectedDate;
            else
                connectedSince = connectedSince.get() ? connectedSince.get() : clock_.wallNow();
            break;
        // Connecting and reasserting leave connectedSince as it is, so a reassert keeps the start
        // of the connection it interrupts.
        case Kind::connecting:
        case Kind::reasserting:
            break;
        default:
            connectedSince = std::nullopt;
    }
    // Only a change is logged, with the failure text appended when there is one.
    if (next != status.get())
        Log::line(std::string("[Kavri] VPN: status ") + kindName(next.kind) +
                  (next.failure.empty() ? std::string() : ": " + next.failure));
    status = next;
}

// Replaces any earlier observer. Notifications are posted onto the main executor, and the handler
// checks a weak pointer to alive_, which dies with this object, so a notification that runs after
// destruction does nothing.
void VPNManager::observe() {
    stopObserving();
    const auto connection = manager_ ? manager_->connection() : nullptr;
    if (!connection) return;
    MainExecutor& main = mainExecutor();
    observer_ = connection->observeStatus(
        [&main](std::function<void()> handler) { main.post(std::move(handler)); },
        [this, alive = std::weak_ptr<int>(alive_)](const TunnelProviderSession::Snapshot& reported) {
            if (alive.lock()) updateStatus(reported);
        });
    // Kept so stopObserving removes the observer from the session it was registered on, even once
    // manager_ points elsewhere.
    observed_ = connection;
}

void VPNManager::stopObserving() {
    // With no observed session only the fields are reset; observer_ returns to 0.
    if (observed_) observed_->removeObserver(observer_);
    observed_.reset();
    observer_ = 0;
}

std::shared_ptr<TunnelProviderManager> VPNManager::currentManager() {
    // Reads manager_ on the main thread for a caller on another thread; the returned shared_ptr
    // keeps the manager alive while the caller uses it.
    return mainExecutor().invoke([this] { return manager_; });
}

// ---- Profile ----------------------------------------------------------------

void VPNManager::saveConfiguration(std::string_view config) {
    // The wait comes before the UTF-8 check, so even an invalid text blocks until the rule sets
    // are in place.
    if (deps_.waitForRules) deps_.waitForRules();
    // Non-UTF-8 input throws before anything is kept; an empty text passes and is kept, and
    // chooseConfiguration later treats it as none.
    if (!Utf8::isValid(config)) throw VPNError(VPNError::Kind::invalidConfig);
    const std::string text(config);
    // The text is kept and the current manager read in one main-thread step; if the save below
    // throws, the text stays kept while manager_ is unchanged.
    auto manager = mainExecutor().invoke([&] {
        savedConfigJSON_ = text;
        return manager_;
    });
    // With no profile yet a new manager is made from the tunnel environment; it becomes manager_
    // only after the save succeeds.
    if (!manager) manager = std::make_shared<TunnelProviderManager>(deps_.tunnel);
    manager->edit([](TunnelProviderProfile& p) {
        p.protocolConfiguration = {KavriConstants::tunnelBundleID, "Kavri Proxy"};
        p.localizedDescription = "Каври";
        p.isEnabled = true;
        // On-demand stays as the profile has it: only connect() turns it on,
        // so a save at start-up does not bring back a tunnel the user stopped.
    });
    manager->saveToPreferences();
    Log::line(text.empty() ? std::string("[Kavri] VPN: profile saved (the stored configuration goes at connect)")
                           : "[Kavri] VPN: profile saved with a configuration of " + std::to_string(text.size()) +
                                 " bytes");
    // The profile is read back after the save, before it is published and observed.
    manager->loadFromPreferences();
    mainExecutor().invoke([&] {
        manager_ = manager;
        updateStatus();
        observe();
    });
}

// ---- Connect and disconnect -------------------------------------------------

bool VPNManager::connect() {
    if (deps_.waitForRules) deps_.waitForRules();
    const auto manager = currentManager();
    if (!manager) throw VPNError(VPNError::Kind::notConfigured);
    const auto connection = manager->connection();
    // Already connecting, connected or reasserting returns false before a configuration is chosen,
    // so a running tunnel is not restarted with a different one.
    const TunnelStatus now = connection->status();
    if (now == TunnelStatus::connecting || now == TunnelStatus::connected || now == TunnelStatus::reasserting)
        return false;
    // A missing configuration throws missingConfigContent here, before anything is started or
    // saved.
    const TunnelOptions options = startOptions(chooseConfiguration());
    Log::line("[Kavri] VPN: connect");
    // On-demand is saved beside the start, once the start has checked the
    // profile (a save before that check would make the profile read as
    // saved elsewhere): the start waits for no disk, and connect() returns
    // with both done, the save joined on the way out.
    std::jthread onDemand;
    // Given to both starts as their callback: the joinable check keeps the save to one across the
    // first start and the retry, and a profile already on-demand is not written again.
    const auto saveOnDemandBeside = [&] {
        if (onDemand.joinable() || manager->isOnDemandEnabled()) return;
        const auto save = [manager] {
            try {
                saveOnDemand(*manager, true);
            } catch (const std::exception& e) {
                Log::line(std::string("[Kavri] !! VPN: on-demand not saved: ") + e.what());
            } catch (...) {
                Log::line("[Kavri] !! VPN: on-demand not saved: an unknown error");
            }
        };
        try {
            // onDemand is a jthread, so it is joined when connect() leaves, also when a start
            // throws.
            onDemand = std::jthread(save);
        } catch (const std::system_error&) {
            save();  // no thread to be had: saved here, before the start goes out
        }
    };
    try {
        connection->startVPNTunnel(options, saveOnDemandBeside);
    } catch (const TunnelProviderError& e) {
        // Only a stale profile is retried, once, after a reload; a failure of the second start
        // propagates.
        if (e.code() != Code::configurationStale) throw;
        Log::line("[Kavri] VPN: the profile was saved elsewhere; loading it again before one more start");
        manager->loadFromPreferences();
        connection->startVPNTunnel(options, saveOnDemandBeside);
    }
    return true;
}

std::string VPNManager::chooseConfiguration() {
    // An empty saved text counts as none: the stored and built-in
    // configurations come next.
    auto text = mainExecutor().invoke([this] { return savedConfigJSON_; });
    // The chain stops at the first non-empty candidate.
    if (text && !text->empty()) return *text;
    // A cached configuration that is empty or not valid UTF-8 is passed over.
    if (const auto stored = store_.data(KavriDefaultsKey::cachedSingboxConfig);
        stored && !stored->empty() && Utf8::isValid(*stored))
        return *stored;
    if (const auto fallback = LastResortSurface::config(); fallback && !fallback->empty()) {
        // The built-in fallback is also written to the cache, so later connects find it there.
        store_.set(KavriDefaultsKey::cachedSingboxConfig, Data{*fallback});
        return *fallback;
    }
    // Reached only when all three are missing or empty.
    throw VPNError(VPNError::Kind::missingConfigContent);
}

TunnelOptions VPNManager::startOptions(const std::string& configContent) const {
    // Fixed routing flags plus the configuration; the optional keys below are added only when
    // their sources yield a value.
    TunnelOptions options = {{"configContent", configContent},
                             {"systemProxyEnabled", true},
                             {"excludeDefaultRoute", false},
                             {"autoRouteUseSubRangesByDefault", false},
                             {"excludeAPNsRoute", false},
                             {"includeAllNetworks", false}};
    if (const auto token = Keychain::read(Keychain::Item::subToken)) {
        // subToken is added only when the keychain has a token whose bare form is non-empty.
        if (std::string bare = KavriToken::bare(*token); !bare.empty()) options["subToken"] = std::move(bare);
    }
    // deviceID is always set, from the injected function.
    options["deviceID"] = deps_.deviceID();
    if (const auto meta = store_.data(KavriDefaultsKey::cachedSubscriptionMeta)) {
        // configVersion is added only when the cached metadata decodes to a version.
        if (const auto version = deps_.metadataVersion(*meta)) options["configVersion"] = *version;
    }
    return options;
}

void VPNManager::disconnect() {
    const auto manager = currentManager();
    // Without a profile nothing happens.
    if (!manager) return;
    // On-demand is written off only when it is on; saveOnDemand logs its own failures, so the stop
    // goes out regardless.
    if (manager->isOnDemandEnabled()) saveOnDemand(*manager, false);
    Log::line("[Kavri] VPN: disconnect");
    manager->connection()->stopVPNTunnel();
}

// ---- Probes -----------------------------------------------------------------

std::optional<std::int64_t> VPNManager::probeRTT(const std::string& host, int port) {
    return parseProbeReply(message("ping:" + host + ":" + std::to_string(port), probeTimeout));
}

// Only the exact reply "ok" counts; any other reply, no reply or a time-out gives false.
bool VPNManager::pollNow() { return message("poll-now", pollTimeout) == std::optional<std::string>("ok"); }

std::optional<std::string> VPNManager::message(const std::string& text, Clock::Duration wait) {
    const auto manager = currentManager();
    const auto connection = manager ? manager->connection() : nullptr;
    if (!connection) return std::nullopt;
    const TunnelStatus now = connection->status();
    // Only a connected or reasserting tunnel is sent anything; other states return nothing at
    // once.
    if (now != TunnelStatus::connected && now != TunnelStatus::reasserting) return std::nullopt;

    // The guard is shared with the reply callback and the time-out thread, so it outlives this
    // call when a reply comes late.
    auto guard = std::make_shared<ReplyGuard>();
    try {
        connection->sendProviderMessage(
            text, [guard](std::optional<std::string> reply) { guard->complete(std::move(reply)); });
    } catch (const TunnelProviderError&) {
        return std::nullopt;
    }
    // The thread completes the guard with nothing only when sleepFor returns true; the stop
    // request from the jthread's destructor on return ends its sleep without completing.
    std::jthread timeout([this, guard, wait](std::stop_token stop) {
        if (clock_.sleepFor(wait, stop)) guard->complete(std::nullopt);
    });
    std::unique_lock lock(guard->mutex);
    // The predicate also covers a reply that completed the guard before the wait began.
    guard->changed.wait(lock, [&] { return guard->done; });
    return guard->value;  // the time-out thread is stopped and joined on return
}

std::optional<std::int64_t> VPNManager::parseProbeReply(const std::optional<std::string>& reply) {
    // An absent, empty or non-UTF-8 reply gives nothing; otherwise Decimal::int64 decides.
    if (!reply || reply->empty() || !Utf8::isValid(*reply)) return std::nullopt;
    return Decimal::int64(*reply);
}

}  // namespace kavri
