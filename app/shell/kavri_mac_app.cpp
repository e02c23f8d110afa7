/*
 * Wires the app's stores together and runs its background steps. The constructor defers rule
 * seeding and the open report until the first frame. startupTask and openURL queue chains of steps
 * on the shared StoreCalls, and each step goes through runStep: an ordinary failure is logged and
 * the chain goes on, while a cancellation or a stopped main thread still ends it. updateProfile
 * hands the cached configuration to the VPN manager only once a subscription is known. The
 * startupRequests_ counter and the alive_ token keep deferred work from running once it was
 * superseded or the app is gone.
 */
#include "app/shell/kavri_mac_app.h"

#include "app/updater/mac_updater.h"
#include "core/kavri_constants.h"
#include "core/kavri_defaults_key.h"
#include "core/kavri_store.h"
#include "platform/http/url.h"
#include "platform/runtime/log.h"
#include "platform/runtime/log_excerpt.h"
#include "platform/workspace/application_menu_entry.h"

namespace kavri {
namespace {

// A URL for the log: what comes before its query as logs show URLs (a path
// past its first segment may hold a token), shortened; the query (a link's
// token rides in it) only as "?…".
std::string urlForLog(std::string_view url) {
    // find_first_of also stops at a fragment, so a "#…" tail is hidden like a query; a URL with
    // neither is shortened whole.
    const auto query = url.find_first_of("?#");
    if (query == std::string_view::npos) return LogExcerpt::of(Url::shown(url));
    return LogExcerpt::of(Url::shown(url.substr(0, query))) + "?…";
}

}  // namespace

KavriMacApp::KavriMacApp(MainExecutor& main, Deps deps)
    : main_(main), afterFirstFrame_(std::move(deps.afterFirstFrame)), calls_(main) {
    // The work captures this; afterFirstFrame drops it if alive_ was already released with the
    // app.
    afterFirstFrame([this, report = std::move(deps.reportAppOpen)] {
        // Six synced writes on a first start: not on the main thread.
        calls_.start([rules = rules_](StoreCalls::Call&) { rules->ensure(); });
        if (report) report();
    });
    // The VPN manager gets the same RulesSeeding, so a profile save before the first frame seeds
    // the rules itself, and the later ensure() after the frame returns at once.
    deps.vpn.waitForRules = [rules = rules_] { rules->ensure(); };
    subscription_ = std::make_unique<SubscriptionStore>(main, std::move(deps.client), std::move(deps.api));
    vpn_ = std::make_unique<VPNManager>(main, std::move(deps.vpn));
    settings_ = std::make_unique<SettingsStore>(main);
    sysex_ = std::make_unique<SystemExtensionInstaller>(main, std::move(deps.sysex));
}

void KavriMacApp::afterFirstFrame(std::function<void()> work) {
    if (!afterFirstFrame_) {
        work();
        return;
    }
    // Only a weak_ptr is captured, so the hook holding this work does not keep alive_ alive; once
    // the destructor released it, lock() fails and the work is skipped.
    afterFirstFrame_([alive = std::weak_ptr<char>(alive_), work = std::move(work)] {
        if (alive.lock()) work();
    });
}

void KavriMacApp::reportOpen(AppTelemetry& telemetry) {
    if (telemetry.didSendOpen) return;
    telemetry.didSendOpen = true;
    telemetry.track("app_open");
}

// The stores are still in place while this body runs, so running tasks are cancelled and then
// waited for before anything they use is destroyed.
KavriMacApp::~KavriMacApp() {
    calls_.cancelAll();
    calls_.waitIdle();
}

void KavriMacApp::startupTask() {
    cancelStartup();
    MacUpdater::cleanupLeftovers(sysex_->bundle());
    // A menu entry of an app that was removed goes with it.
    ApplicationMenuEntry::removeStale();
    sysex_->activate();
    // The request count is captured now and compared when the frame arrives: two startupTask calls
    // before it run the chain once, and a cancelStartup in between means it does not run at all.
    afterFirstFrame([this, request = startupRequests_] {
        if (request != startupRequests_) return;  // cancelled, or asked for anew
        startup_ = calls_.start([this](StoreCalls::Call& call) {
            runStep(call, "ensureProvisioned", [&] { subscription_->ensureProvisioned(call); });
            runStep(call, "refresh", [&] { subscription_->refresh(call); });
            runStep(call, "refreshStatus", [&] { subscription_->refreshStatus(call); });
            updateProfile(call);
        });
    });
}

void KavriMacApp::cancelStartup() {
    ++startupRequests_;
    // Bumping the count drops work still waiting for the first frame; cancel() stops a chain that
    // already started.
    startup_.cancel();
}

void KavriMacApp::openURL(const std::string& url) {
    const std::string scheme = std::string(KavriConstants::urlScheme) + ":";
    if (!url.starts_with(scheme)) {
        Log::line("[Kavri] URL received, not of this app: " + urlForLog(url));
        return;
    }
    Log::line("[Kavri] URL received: " + urlForLog(url));
    // "paid" only refreshes the account status; any other host of the scheme is pulled as a token
    // link.
    if (Url::host(url) == "paid") {
        calls_.start([this](StoreCalls::Call& call) {
            runStep(call, "refreshStatus", [&] { subscription_->refreshStatus(call); });
        });
        return;
    }
    calls_.start([this, url](StoreCalls::Call& call) {
        runStep(call, "pull", [&] { subscription_->pull(call, url); });
        updateProfile(call);
    });
}

void KavriMacApp::runStep(StoreCalls::Call& call, const char* name, const std::function<void()>& step) {
    // Checked before each step, so a cancelled chain skips the steps it has not started yet.
    if (call.cancelled()) throw StoreCalls::Cancelled();
    try {
        step();
    } catch (const StoreCalls::Cancelled&) {
        throw;
    } catch (const MainExecutor::Stopped&) {
        throw;
    } catch (const std::exception& e) {
        // A step that failed because the call was cancelled meanwhile ends the chain as a
        // cancellation instead of being logged as an error.
        if (call.cancelled()) throw StoreCalls::Cancelled();
        Log::line(std::string("[Kavri] ") + name + ": " + e.what());
    }
}

void KavriMacApp::updateProfile(StoreCalls::Call& call) {
    // hasSubscription is read on the main thread, where the store lives; without a subscription no
    // profile is saved even when old bytes are cached.
    if (!call.onMain([&] { return subscription_->hasSubscription.get(); })) return;
    const auto configuration = KavriStore::shared().data(KavriDefaultsKey::cachedSingboxConfig);
    if (!configuration) return;
    runStep(call, "saveConfiguration", [&] { vpn_->saveConfiguration(*configuration); });
}

}  // namespace kavri
