/*
 * Turns every input into one view state: a field change in the subscription store, a VPN status
 * change, an extension installer change or a write to the shared store's file each end in
 * recompute(). recompute() builds a fresh MacRootViewState and calls the change callback only when
 * it differs from the last one. Along the way, an account turning expired or a removed device asks
 * the VPN manager to disconnect, through a store call that runs off the main thread. appear()
 * starts the catalog loop on calls_; that loop goes back to the main thread to read the token and
 * to start probes. disappear() and the destructor cancel the loop, and user actions either set a
 * view flag and recompute or hand off to RootFlows.
 */
#include "ui/main/mac_root_presenter.h"

#include "core/kavri_defaults_key.h"
#include "core/kavri_token.h"
#include "platform/runtime/log.h"

namespace kavri {

MacRootPresenter::MacRootPresenter(MainExecutor& main, Deps deps)
    : main_(main), deps_(std::move(deps)), calls_(main) {
    // flows_ is made before any subscription exists, so no callback can reach a presenter whose
    // flows are not there yet.
    flows_ = std::make_unique<RootFlows>(main_, *this,
                                         RootFlows::Ports{deps_.subscription, deps_.vpn, deps_.store, deps_.readToken,
                                                          deps_.stackAPI, deps_.telemetry, deps_.clock});
    // Without a loader, lastActiveState_ stays empty.
    if (deps_.loadLastActiveState) lastActiveState_ = deps_.loadLastActiveState();
    // Seeded with the current state so that the first notification, if the state did not change,
    // is not taken as a change.
    seenState_ = deps_.subscription.state.get();
    // accountStateChanged runs before recompute, so it sees state_.showsSetupGuide as the last
    // recompute left it.
    subscriptionSub_ = deps_.subscription.subscribe([this](std::string_view field) {
        if (field == deps_.subscription.state.name()) accountStateChanged();
        recompute();
    });
    vpnSub_ = deps_.vpn.subscribe([this](std::string_view) { recompute(); });
    sysexSub_ = deps_.sysex.subscribe([this](std::string_view) { recompute(); });
    // The first recompute fills state_ before a view binds; with the device already recorded as
    // removed and the tunnel up, it also asks for the disconnect at start.
    watchStore();
    recompute();
}

// Members are destroyed after this body in reverse order, so calls_ (declared last) ends its calls
// before the stores and holders they use go; the resets here stop new callbacks first.
MacRootPresenter::~MacRootPresenter() {
    storeWatch_.reset();  // no look is posted from here on; those posted find alive_ gone
    loop_.cancel();
    subscriptionSub_.reset();
    vpnSub_.reset();
    sysexSub_.reset();
}

// A missing account state does not block; only expired does, or the store's deviceRemoved flag.
bool MacRootPresenter::isBlocked() const {
    const auto& s = deps_.subscription.state.get();
    if (s && *s == SubscriptionState::expired) return true;
    return deps_.store.boolValue(KavriDefaultsKey::deviceRemoved);
}

// Reasserting and disconnecting tunnels are left alone; only connected and connecting ones are
// asked to go down.
bool MacRootPresenter::disconnectsWhenBlocked(const VPNManager::Status& status) {
    using Kind = VPNManager::Status::Kind;
    return status.kind == Kind::connected || status.kind == Kind::connecting;
}

// The pending flag is atomic because the watch's callback can come from another thread. For
// example, three writes before the main thread runs give one posted look, which reads the file as
// it is by then.
void MacRootPresenter::watchStore() {
    auto pending = std::make_shared<std::atomic<bool>>(false);
    storeWatch_ = std::make_unique<FileWatch>(
        deps_.store.fileURL(), [this, &main = main_, alive = std::weak_ptr<char>(alive_), pending] {
            if (pending->exchange(true)) return;  // the look queued reads this change too
            main.post([this, alive, pending] {
                // Cleared before recompute(), so a write that lands during recompute posts another
                // look rather than being lost.
                pending->store(false);
                if (alive.lock()) recompute();
            });
        });
}

void MacRootPresenter::recompute() {
    using Kind = VPNManager::Status::Kind;
    using SysKind = SystemExtensionInstaller::State::Kind;
    const auto& vpn = deps_.vpn.status.get();
    const auto sysex = deps_.sysex.state->kind;
    const bool deviceRemoved = deps_.store.boolValue(KavriDefaultsKey::deviceRemoved);
    // The setup guide shows in any installer state other than idle, installing or installed.
    const bool showsSetupGuide = !(sysex == SysKind::idle || sysex == SysKind::installing || sysex == SysKind::installed);
    // Runs before the state is derived, so a disconnect it asks for is in place when the view
    // state is built.
    keepDownWhileRemoved(deviceRemoved, showsSetupGuide, vpn);
    const bool blocked = isBlocked();
    const bool busy =
        isToggling_ || vpn.kind == Kind::connecting || vpn.kind == Kind::reasserting || vpn.kind == Kind::disconnecting;

    MacRootViewState s;
    s.showsSetupGuide = showsSetupGuide;
    s.status = RootStatus::of(blocked, isToggling_, vpn);
    s.haloActive = vpn.kind == Kind::connected && !blocked;
    s.connectedSince = deps_.vpn.connectedSince.get();
    s.logoEnabled = !isToggling_;
    s.banner = AccountBanner::choose({deviceRemoved, deps_.subscription.state.get(), deps_.subscription.daysLeft.get(),
                                      deps_.subscription.expiresAt.get(), lastActiveState_},
                                     deps_.clock);
    s.showsStackCard = deps_.subscription.stack->has_value();
    s.stackCardBusy = applyingStack_;
    s.stack = deps_.subscription.stack.get();
    s.connected = vpn.kind == Kind::connected;
    s.connectLabel = s.connected ? "Отключить" : "Подключить";
    s.connectBusy = busy;
    // A blocked account dims the button to 0.4 and disables it, whatever the tunnel does.
    s.connectOpacity = blocked ? 0.4 : 1.0;
    s.connectEnabled = !busy && !blocked;
    s.showMenu = showMenu_;
    s.showPlans = showPlans_;
    s.showDevices = showDevices_;
    s.showStack = showStack_;
    s.stackError = stackError_;
    // Equal states end here, so the view redraws only on a real change.
    if (s == state_) return;
    state_ = std::move(s);
    if (onChange_) onChange_();
}

void MacRootPresenter::accountStateChanged() {
    const auto now = deps_.subscription.state.get();
    if (now == seenState_) return;  // every assignment notifies; only changes count
    seenState_ = now;
    // The handler belongs to the main column: under the setup guide a change writes nothing.
    if (!now || state_.showsSetupGuide) return;
    if (*now != SubscriptionState::expired) {
        lastActiveState_ = std::string(now->rawValue());
        if (deps_.saveLastActiveState) deps_.saveLastActiveState(lastActiveState_);
        return;
    }
    // An expired account is not saved as the last active state; it only disconnects a connected or
    // connecting tunnel.
    if (disconnectsWhenBlocked(deps_.vpn.status.get())) disconnectBlocked("the account expired");
}

void MacRootPresenter::keepDownWhileRemoved(bool removed, bool showsSetupGuide, const VPNManager::Status& status) {
    // Any of the three conditions failing clears the record, so the next time all three hold asks
    // again.
    if (!removed || showsSetupGuide || !disconnectsWhenBlocked(status)) {
        removalAskedAt_.reset();
        return;
    }
    // Once in each status: a stop asked for while the tunnel was coming up
    // is asked for again once it is up.
    if (removalAskedAt_ == status.kind) return;
    // Example: removed while connecting asks at connecting; the tunnel reaching connected is a new
    // kind and asks again; further recomputes while connected ask nothing.
    removalAskedAt_ = status.kind;
    disconnectBlocked("this device was removed from the account");
}

void MacRootPresenter::disconnectBlocked(const char* why) {
    Log::line(std::string("[Kavri] ") + why + " while the tunnel is up: disconnecting it");
    // Runs to its end on its own, also when the view goes away.
    calls_.start([&vpn = deps_.vpn](StoreCalls::Call&) { vpn.disconnect(); });
}

// Pinger and catalog holder are made once and kept across later appear() calls; the old loop is
// cancelled first, so a second appear() never runs two loops.
void MacRootPresenter::appear() {
    if (!pinger_) pinger_ = std::make_unique<StackPinger>(main_, deps_.clock, deps_.connector);
    if (!catalogHolder_)
        catalogHolder_ = std::make_unique<CatalogHolder>(main_, deps_.stackAPI, deps_.track, deps_.clock);
    loop_.cancel();
    loop_ = calls_.start([this](StoreCalls::Call& call) { catalogLoop(call); });
    recompute();
}

void MacRootPresenter::disappear() { loop_.cancel(); }

// Runs off the main thread; the token is read on the main thread through onMain. Without a token
// it only waits for the next round.
void MacRootPresenter::catalogLoop(StoreCalls::Call& call) {
    while (!call.cancelled()) {
        const auto token = call.onMain([&] { return deps_.readToken ? deps_.readToken() : std::nullopt; });
        if (token) {
            const bool ok =
                catalogHolder_->refresh(call, KavriToken::bare(*token), catalogWhy, catalogBudgetSeconds);
            // The probe runs only after a successful refresh and only while the stack sheet is
            // open; with no catalog it probes an empty list.
            if (ok) {
                call.onMain([&] {
                    if (!showStack_) return;
                    const auto& catalog = catalogHolder_->catalog.get();
                    pinger_->probe(catalog ? flows_->probeTargets(catalog->locations)
                                           : std::vector<StackAPI::Catalog::Location>{});
                });
            }
        }
        // The stop token lets cancel() end the 60-second wait at once.
        deps_.clock.sleepFor(catalogInterval, call.stopToken());
    }
}

void MacRootPresenter::menuClicked() {
    showMenu_ = true;
    recompute();
}

// The logo is ignored while a toggle is under way; the connect button goes straight to the flows.
void MacRootPresenter::logoClicked() {
    if (isToggling_) return;
    connectClicked();
}

void MacRootPresenter::connectClicked() { flows_->toggleConnection(); }

// Without a stack there is no sheet to open.
void MacRootPresenter::stackCardClicked() {
    const auto& stack = deps_.subscription.stack.get();
    if (stack) flows_->openStackSheet(stack->manualAllowed);
}

void MacRootPresenter::payClicked() { setShowPlans(true); }

void MacRootPresenter::restoreAccessClicked() {
    showDevices_ = true;
    recompute();
}

void MacRootPresenter::menuPlansChosen() {
    showMenu_ = false;
    showPlans_ = true;
    recompute();
}

void MacRootPresenter::menuDevicesChosen() {
    showMenu_ = false;
    showDevices_ = true;
    recompute();
}

void MacRootPresenter::menuClosed() {
    showMenu_ = false;
    recompute();
}

void MacRootPresenter::plansClosed() { setShowPlans(false); }

void MacRootPresenter::devicesClosed() {
    showDevices_ = false;
    recompute();
}

void MacRootPresenter::stackClosed() { setShowStack(false); }

void MacRootPresenter::alertDismissed() { setStackError(std::nullopt); }

// Each setter recomputes; the view hears of it only if the derived state changed.
void MacRootPresenter::setToggling(bool on) {
    isToggling_ = on;
    recompute();
}

void MacRootPresenter::setApplyingStack(bool on) {
    applyingStack_ = on;
    recompute();
}

void MacRootPresenter::setStackError(std::optional<std::string> message) {
    stackError_ = std::move(message);
    recompute();
}

void MacRootPresenter::setShowStack(bool on) {
    showStack_ = on;
    recompute();
}

void MacRootPresenter::setShowPlans(bool on) {
    showPlans_ = on;
    recompute();
}

}  // namespace kavri
