/*
 * Builds, for one test, the controller client, telemetry, run state and group tracker that a
 * tunnel run shares, plus the loops on top of them. The provider's own methods are bound in as the
 * callbacks the self-heal loop, watchdog and telemetry loop call. The watchdog sheds stalls
 * through heal.poll, and the telemetry loop reads heal's path and monitoring state. The
 * constructor ends by giving the controller secret to both the client and telemetry.
 */
#pragma once
// The parts of a tunnel run around one loop under test, wired as the
// provider wires its own: a controller client, telemetry, run state and
// group tracker of their own, and the loops over them. The configuration
// work, tokens and engine reloads are a provider's (started or not).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/network/fake_path_monitor.h"
#include "tunnel/group_tracker.h"
#include "tunnel/member_probe.h"
#include "tunnel/packet_tunnel_provider.h"
#include "tunnel/run_state.h"
#include "tunnel/self_heal.h"
#include "tunnel/stall_watchdog.h"
#include "tunnel/telemetry_loop.h"

namespace kavri::test {

// The defaults use no reload settle delay and the fetcher's standard limits. The factory builds a
// fresh fake path monitor each time it is called.
struct LoopPartsOptions {
    std::chrono::milliseconds reloadSettle{0};
    ConfigFetcher::Limits pollLimits = ConfigFetcher::standardLimits();
    std::function<std::unique_ptr<PathMonitor>()> makePathMonitor = [] {
        return std::make_unique<FakePathMonitor>();
    };
};

struct LoopParts {
    using Options = LoopPartsOptions;

    // provider must outlive these parts because every callback captures it by reference.
    // controllerBase gets a trailing slash for the client but is passed as it is to telemetry.
    LoopParts(PacketTunnelProvider& provider, Clock& clock, const std::string& controllerBase,
              const std::string& secret, Options options = {})
        : clash(ClashClientSettings{controllerBase + "/"}, clock),
          telemetry(clock, KavriStore::shared(), telemetrySettings(controllerBase)),
          group(clock, KavriStore::shared(), clash, telemetry, run, options.reloadSettle),
          heal(clock, KavriStore::shared(), clash, telemetry, run, group,
               {[&provider] { return provider.subToken(); }, [&provider] { return provider.deviceID(); },
                [&provider](const std::string& config, std::stop_token stop) {
                    // The fetched configuration has the provider's local paths applied before the
                    // engine hot-reloads it. The loop's stop token is passed through to the
                    // reload.
                    provider.hotReload(provider.applyLocalPaths(config), stop);
                },
                [&provider](const std::string& config) { provider.learnRuntimeParams(config); },
                [&provider](const ConfigFetcher::Fetched& fetched) { provider.applyServerTunables(fetched); },
                [this, &provider](const std::string& event, const std::optional<std::string>& phase,
                                  Telemetry::Report fields) {
                    // Events go out only while the provider has a subscription token; without one
                    // they are dropped.
                    if (const auto token = provider.subToken()) telemetry.sendEvent(*token, event, phase, fields);
                },
                [&provider] {
                    // Every loop is stopped before the tunnel is cancelled, and the cancel carries
                    // no error.
                    provider.stopAll();
                    provider.cancelTunnelWithError(std::nullopt);
                },
                options.makePathMonitor, nullptr},
               options.pollLimits),
          watchdog(clock, KavriStore::shared(), clash, telemetry, run,
                   {[this](std::stop_token stop) { return heal.poll("stall_shed", true, stop); },
                    [&provider] { return provider.subToken(); }},
                   std::chrono::seconds(20)),
          probe(clock, KavriStore::shared(), clash, telemetry, run, std::chrono::seconds(5)),
          telemetryLoop(clock, KavriStore::shared(), clash, telemetry, run, group,
                        {[&provider] { return provider.subToken(); }, [this] { return heal.currentPath(); },
                         [this] { return heal.monitoring(); }},
                        {}) {
        clash.setSecret(secret);
        telemetry.update([&](Telemetry::Fields& f) { f.clashSecret = secret; });
    }
    // Each loop is cancelled into retired before any member is destroyed. Members are destroyed in
    // reverse order, and the loops hold references to clash, telemetry, run and group.
    ~LoopParts() {
        heal.cancel(retired);
        watchdog.cancel(retired);
        probe.cancel(retired);
        telemetryLoop.cancel(retired);
        retired.clear();  // joined
    }
    static Telemetry::Settings telemetrySettings(const std::string& controllerBase) {
        Telemetry::Settings s;
        s.clashBase = controllerBase;
        return s;
    }

    // The declaration order is the construction order the initializer list relies on. group, heal,
    // the watchdog and the telemetry loop take references to the members declared above them.
    ClashClient clash;
    Telemetry telemetry;
    RunState run;
    GroupTracker group;
    SelfHeal heal;
    StallWatchdog watchdog;
    MemberProbe probe;
    TelemetryLoop telemetryLoop;
    // Collects the tasks each loop's cancel hands back in the destructor.
    std::vector<Task> retired;
};

}  // namespace kavri::test
