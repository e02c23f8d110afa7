/*
 * Tracks one saved VPN profile's tunnel through a separate host process: it connects as a client
 * to that host's control socket, mirrors the status snapshots the host sends, and passes start,
 * stop and provider messages along, launching the host when none answers. The snapshot, the
 * current client and the on-demand flags live under mutex_, while attachMutex_ keeps one attach or
 * launch going at a time. The first setProfile with an identifier attaches and starts a watcher
 * thread that notices a host that went away, re-attaches, and restarts a run that ended unasked
 * when the stored profile has on-demand on.
 */
#include "platform/ne/tunnel_provider_session.h"

#include <vector>

#include "platform/ne/tunnel_provider_error.h"
#include "platform/runtime/log.h"
#include "platform/runtime/log_excerpt.h"
#include "platform/runtime/thread_body.h"

namespace kavri {
namespace {

using Code = TunnelProviderError::Code;
using namespace std::chrono_literals;

// Reasserting counts as up, like connected.
bool isUp(TunnelStatus s) { return s == TunnelStatus::connected || s == TunnelStatus::reasserting; }

}  // namespace

// An empty preferencesDirectory means the user's default configuration folder.
TunnelProviderSession::TunnelProviderSession(TunnelProviderEnvironment environment)
    : env_(std::move(environment)),
      preferences_(env_.preferencesDirectory.empty() ? TunnelProviderPreferences::defaultDirectory()
                                                     : env_.preferencesDirectory),
      clock_(env_.clockOrSystem()) {
    snapshot_.status = TunnelStatus::invalid;
}

TunnelProviderSession::~TunnelProviderSession() {
    // Stop is requested first, so the watcher leaves its loop after the look it may be in.
    if (watcher_.joinable()) watcher_.request_stop();
    // A start or message waiting for the host gives up now.
    if (auto client = liveClient()) client->shutdown();
    if (watcher_.joinable()) watcher_.join();
    messages_.stopAll();
    // Moved out under the lock and destroyed when the destructor ends, after the lock is released.
    std::shared_ptr<TunnelControlClient> client;
    {
        std::lock_guard lock(mutex_);
        client = std::move(client_);
    }
}

TunnelStatus TunnelProviderSession::status() const {
    std::lock_guard lock(mutex_);
    return snapshot_.status;
}

std::optional<Clock::WallTime> TunnelProviderSession::connectedDate() const {
    std::lock_guard lock(mutex_);
    return snapshot_.connectedDate;
}

std::optional<std::string> TunnelProviderSession::lastError() const {
    std::lock_guard lock(mutex_);
    return snapshot_.lastError;
}

void TunnelProviderSession::setProfile(const std::string& identifier, std::uint64_t revision, bool enabled) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        // Only the change from no identifier to one counts as first: later calls update the fields
        // without attaching again or starting a second watcher.
        first = identifier_.empty() && !identifier.empty();
        identifier_ = identifier;
        revision_ = revision;
        enabled_ = enabled;
        if (first) applyLocked(Snapshot{}, false);  // saved: disconnected until a host says otherwise
    }
    if (first) {
        tryAttach();
        watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
    }
}

// ---- Requests ---------------------------------------------------------------

void TunnelProviderSession::startVPNTunnel(const TunnelOptions& options, const std::function<void()>& checked) {
    std::string identifier;
    std::uint64_t revision;
    {
        std::lock_guard lock(mutex_);
        if (identifier_.empty()) throw TunnelProviderError(Code::configurationInvalid, "the VPN profile is not saved");
        if (!enabled_) throw TunnelProviderError(Code::configurationDisabled, "the VPN profile is disabled");
        identifier = identifier_;
        revision = revision_;
    }
    // Reloaded from the file, so a profile another writer saved since setProfile is refused, as
    // save would refuse it.
    const auto stored = preferences_.load(identifier);
    if (!stored) throw TunnelProviderError(Code::configurationInvalid, "the VPN profile is gone");
    if (stored->revision != revision)
        throw TunnelProviderError(Code::configurationStale,
                                  "the VPN profile was saved by another writer since it was loaded");
    {
        std::lock_guard lock(mutex_);
        // Kept for on-demand restarts, which repeat the last start made here; clearing the flags
        // drops any restart still pending.
        lastOptions_ = options;
        restartWanted_ = false;
        dropped_ = false;
    }
    // Called once every check has passed, before the host is launched or asked.
    if (checked) checked();
    const auto client = ensureHost();
    try {
        // A start while the previous run is still stopping waits for it at the host.
        client->start(options, env_.startTimeout);
    } catch (const TunnelControlClient::Error& e) {
        throw TunnelProviderError(Code::connectionFailed, e.what());
    }
}

void TunnelProviderSession::stopVPNTunnel() {
    {
        std::lock_guard lock(mutex_);
        restartWanted_ = false;
        dropped_ = false;
    }
    const auto client = liveClient();
    // No live host means no run to stop; this returns without an error.
    if (!client) return;
    try {
        client->stop(ProviderStopReason::userInitiated, env_.stopTimeout);
    } catch (const TunnelControlClient::Error& e) {
        Log::line("[Kavri] !! VPN: the tunnel did not stop: " +
                  LogExcerpt::of(std::string_view(e.what()), LogExcerpt::errorBytes));
    }
}

void TunnelProviderSession::sendProviderMessage(std::string data,
                                                std::function<void(std::optional<std::string>)> responseHandler) {
    const auto client = liveClient();
    // Refused up front unless the host is live and reports connected or reasserting.
    if (!client || !isUp(status()))
        throw TunnelProviderError(Code::connectionFailed, "the tunnel is not connected");
    // The reply is awaited on a task of messages_, so this returns at once; the handler gets
    // nothing when the client reports an error.
    const bool sent = messages_.spawn(
        "a provider message",
        [client, data = std::move(data), handler = std::move(responseHandler), timeout = env_.messageTimeout] {
            std::optional<std::string> reply;
            try {
                reply = client->sendMessage(data, timeout);
            } catch (const TunnelControlClient::Error&) {
                // not delivered (the tunnel went down meanwhile): no reply
            }
            handler(std::move(reply));
        });
    if (!sent) throw TunnelProviderError(Code::connectionFailed, "no thread could be started for the message");
}

// ---- Notifications ----------------------------------------------------------

int TunnelProviderSession::observeStatus(Queue queue, std::function<void(const Snapshot&)> handler) {
    std::lock_guard lock(observersMutex_);
    const int token = nextObserver_++;
    observers_.emplace(token, Observer{std::move(queue), std::move(handler)});
    return token;
}

void TunnelProviderSession::removeObserver(int token) {
    std::lock_guard lock(observersMutex_);
    observers_.erase(token);
}

void TunnelProviderSession::notifyObservers(const Snapshot& snapshot) {
    std::vector<Observer> targets;
    {
        std::lock_guard lock(observersMutex_);
        // Copied so handlers are queued without holding observersMutex_; one removed after the
        // copy may still get this snapshot.
        for (const auto& [token, o] : observers_) targets.push_back(o);
    }
    for (const Observer& o : targets) o.queue([handler = o.handler, snapshot] { handler(snapshot); });
}

// ---- The tunnel host --------------------------------------------------------

std::shared_ptr<TunnelControlClient> TunnelProviderSession::liveClient() const {
    std::lock_guard lock(mutex_);
    // A client whose connection dropped counts as absent, though it stays in client_ until the
    // watcher clears it.
    return client_ && client_->connected() ? client_ : nullptr;
}

bool TunnelProviderSession::tryAttach() {
    // attachMutex_ keeps this and ensureHost from attaching at the same time.
    std::lock_guard attaching(attachMutex_);
    return liveClient() != nullptr || attachLocked();
}

bool TunnelProviderSession::attachLocked() {
    std::shared_ptr<TunnelControlClient> client;
    try {
        client = std::make_shared<TunnelControlClient>(TunnelControlClient::socketPath(env_.sharedDirectory), 2s);
    } catch (const TunnelControlClient::Error&) {
        return false;
    }
    std::shared_ptr<TunnelControlClient> previous;  // ends outside the lock: its reader may be waiting for it
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(client_, client);
        // Reset for the new client, so its greeting below is not skipped.
        sawEvent_ = false;
    }
    previous.reset();
    const TunnelControlClient* raw = client.get();
    // The raw pointer only identifies this client in onEvent, which compares it and never
    // dereferences it.
    client->subscribe([this, raw](const Snapshot& s) { onEvent(raw, s); });
    {
        std::lock_guard lock(mutex_);
        // The greeting, unless a later event already came in.
        if (client_.get() == raw && !sawEvent_) applyLocked(client->latest(), false);
    }
    return true;
}

std::shared_ptr<TunnelControlClient> TunnelProviderSession::ensureHost() {
    std::lock_guard attaching(attachMutex_);
    if (auto client = liveClient()) return client;
    if (attachLocked()) {
        if (auto client = liveClient()) return client;
    }
    try {
        // A host process is launched only after neither a held client nor a fresh connect
        // answered.
        DurnelLauncher::launch(env_.durnel, env_.sharedDirectory);
    } catch (const std::exception& e) {
        throw TunnelProviderError(Code::connectionFailed, std::string("cannot start the tunnel extension: ") + e.what());
    }
    // Real time: the new process needs it whatever the clock says.
    const auto deadline = std::chrono::steady_clock::now() + env_.launchTimeout;
    // With a launchTimeout of 2 s and 20 ms pauses this tries at most about 100 times, each with a
    // new client.
    while (std::chrono::steady_clock::now() < deadline) {
        if (attachLocked()) {
            if (auto client = liveClient()) return client;
        }
        std::this_thread::sleep_for(20ms);
    }
    throw TunnelProviderError(Code::connectionFailed, "the tunnel extension did not answer on " +
                                                          TunnelControlClient::socketPath(env_.sharedDirectory).string());
}

void TunnelProviderSession::onEvent(const TunnelControlClient* from, const Snapshot& snapshot) {
    {
        std::lock_guard lock(mutex_);
        if (client_.get() != from) return;  // an earlier host's
        // Tells attachLocked that the host already spoke, so the older greeting does not overwrite
        // this.
        sawEvent_ = true;
        applyLocked(snapshot, false);
    }
}

void TunnelProviderSession::applyLocked(const Snapshot& next, bool hostGone) {
    const Snapshot previous = snapshot_;
    // With no identifier every snapshot becomes invalid, whatever the host sends.
    snapshot_ = identifier_.empty() ? Snapshot{TunnelStatus::invalid, std::nullopt, std::nullopt} : next;
    notifyObservers(snapshot_);  // under the lock, so that observers get the statuses in order
    // Only a change into disconnected, from any other status, can mark a drop.
    if (snapshot_.status != TunnelStatus::disconnected || previous.status == TunnelStatus::disconnected) return;
    // A run that ended without being asked to: the host went away under it,
    // or the provider cancelled it (the host then reports its error).
    const bool wasRunning = isUp(previous.status) || previous.status == TunnelStatus::connecting;
    // A failed start ends from connecting with an error and is no drop; connected to disconnected
    // with an error is one.
    const bool cancelled = snapshot_.lastError.has_value() && previous.status != TunnelStatus::connecting;
    // When the host went away, a run that was connecting or up counts as dropped, but not one
    // already disconnecting.
    if (hostGone ? wasRunning : cancelled) dropped_ = true;
}

// ---- Watching ---------------------------------------------------------------

void TunnelProviderSession::watch(std::stop_token stop) {
    while (!stop.stop_requested()) {
        // A look that fails is logged; the next one comes as usual.
        ThreadBody::run("a look at the tunnel extension", [this] { watchOnce(); });
        clock_.sleepFor(env_.watchInterval, stop);
    }
}

void TunnelProviderSession::watchOnce() {
    std::shared_ptr<TunnelControlClient> dead;
    {
        std::lock_guard lock(mutex_);
        // A client that lost its connection means the host went away: the status falls to
        // disconnected with hostGone set.
        if (client_ && !client_->connected()) {
            dead = std::move(client_);
            applyLocked(Snapshot{}, true);
        }
    }
    const bool gone = dead != nullptr;
    dead.reset();
    if (gone) Log::line("[Kavri] VPN: the tunnel extension went away");
    bool attached;
    {
        std::lock_guard lock(mutex_);
        attached = client_ != nullptr;
    }
    if (!attached) tryAttach();

    std::string identifier;
    bool decide;
    {
        std::lock_guard lock(mutex_);
        // Taken and cleared together, so each drop is decided once.
        decide = std::exchange(dropped_, false);
        identifier = identifier_;
    }
    if (decide) {
        const bool onDemand = onDemandEnabled(identifier);
        bool known;
        {
            std::lock_guard lock(mutex_);
            known = !lastOptions_.is_null();
            // A restart needs on-demand on in the stored profile and the options of an earlier
            // start made in this process.
            restartWanted_ = onDemand && known;
        }
        if (!onDemand)
            Log::line("[Kavri] VPN: the tunnel went down without a stop; on-demand is off, it stays down");
        else if (!known)
            Log::line("[Kavri] VPN: the tunnel went down without a stop; no start here to repeat, it stays down");
        else
            Log::line("[Kavri] VPN: the tunnel went down without a stop; on-demand starts it again");
    }
    // Called on every look, so a wanted restart that failed or was held back is tried again at the
    // next one.
    restartOnDemand();
}

void TunnelProviderSession::restartOnDemand() {
    TunnelOptions options;
    std::string identifier;
    {
        std::lock_guard lock(mutex_);
        if (!restartWanted_) return;
        if (isUp(snapshot_.status) || snapshot_.status == TunnelStatus::connecting) {
            restartWanted_ = false;  // someone else brought it up
            return;
        }
        const auto now = clock_.monoNow();
        // At most one on-demand start per onDemandInterval on the monotonic clock: with 10 s and a
        // last try at 100 s, a look at 105 s waits and one at 110 s tries.
        if (lastOnDemandStart_ && now - *lastOnDemandStart_ < env_.onDemandInterval) return;
        lastOnDemandStart_ = now;
        options = lastOptions_;
        identifier = identifier_;
    }
    // Checked again from the file, since the profile may have changed since the drop was decided.
    if (!onDemandEnabled(identifier)) {
        std::lock_guard lock(mutex_);
        restartWanted_ = false;
        return;
    }
    Log::line("[Kavri] VPN: on-demand start");
    try {
        const auto client = ensureHost();
        // A host not yet disconnected, such as one still stopping, is left alone; restartWanted_
        // stays set for the next look.
        if (client->latest().status != TunnelStatus::disconnected) return;
        client->start(options, env_.startTimeout);
        std::lock_guard lock(mutex_);
        // Cleared only after the start succeeded; a failure keeps it set for a retry.
        restartWanted_ = false;
    } catch (const std::exception& e) {
        Log::line("[Kavri] !! VPN: the on-demand start failed: " +
                  LogExcerpt::of(std::string_view(e.what()), LogExcerpt::errorBytes));
    }
}

bool TunnelProviderSession::onDemandEnabled(const std::string& identifier) const {
    if (identifier.empty()) return false;
    try {
        const auto stored = preferences_.load(identifier);
        // A missing or disabled profile, or a file that cannot be read, means no on-demand.
        return stored && stored->profile.isEnabled && stored->profile.isOnDemandEnabled;
    } catch (const TunnelProviderError&) {
        return false;
    }
}

}  // namespace kavri
