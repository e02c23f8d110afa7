// Member failover with the real engine under durnel and real members: two
// engine servers (Shadowsocks 2022 on loopback) in the group "proxy", the
// selected one killed (SIGKILL, as a crash) at a random moment between two
// beats, timed until the group's selection (GET /proxies/proxy on the
// engine's controller) names the other. With the app in the foreground, and
// with the store's "app_state" unset (the background timings, the interval
// at its least allowed value to keep the run short). Each is held to its own
// bound from the detection settings in force: misses to switch x (beat
// interval + beat timeout). Goal: the worst switch of each within its bound.
#include <benchmark/benchmark.h>

#include <random>

#include "bench/bench_dir.h"
#include "bench/bench_goal.h"
#include "bench/switch_timing.h"
#include "bench/engine_side.h"
#include "core/detect_config.h"
#include "tunnel/clash_client.h"

using namespace kavri;
using namespace kavri::bench;
using namespace std::chrono_literals;

namespace {

void BM_EngineFailover(benchmark::State& state, bool foreground) {
    startIdleTunnel();
    if (!installedEngine()) return state.SkipWithError(BenchGoal::notRun(noEngineReason()).c_str());
    BenchDir dir("kavri-bench-engine-failover");
    TunnelRig rig;
    const nlohmann::json detect{{"hb_url", rig.origin.url("/generate_204")}, {"hb_interval_bg_ms", 5000}};
    std::unique_ptr<DurnelWithEngine> durnel;
    try {
        durnel = std::make_unique<DurnelWithEngine>(dir.path() / "durnel", rig, false, detect, foreground);
    } catch (const std::exception& e) {
        return state.SkipWithError(e.what());
    }
    DetectConfig cfg;
    {
        KavriStore store(durnel->shared());
        cfg = DetectConfig::current(store);
    }
    const std::int64_t intervalMs = foreground ? cfg.hbIntervalMs : cfg.hbIntervalBgMs;
    const double boundMs = static_cast<double>(cfg.hbMissToSwitch * (intervalMs + cfg.hbTimeoutMs));
    ReservedPort mixed;
    std::mt19937 random{std::random_device{}()};
    SwitchTimes times;
    int round = 0;
    for (auto _ : state) {
        // Members of their own each round: the killed one is gone for good.
        std::unique_ptr<EngineServer> first, second;
        try {
            const auto folder = dir.path() / ("round-" + std::to_string(++round));
            first = std::make_unique<EngineServer>(*installedEngine(), folder / "m1", rig.origin.port(),
                                                   EngineServer::Protocol::Shadowsocks2022);
            second = std::make_unique<EngineServer>(*installedEngine(), folder / "m2", rig.origin.port(),
                                                    EngineServer::Protocol::Shadowsocks2022);
        } catch (const std::exception& e) {
            return state.SkipWithError(e.what());
        }
        const auto beatsBefore = rig.origin.hits("/generate_204");
        if (!durnel->start(rig, engineConfiguration(rig, mixed.port(), {{"m1", first.get()}, {"m2", second.get()}},
                                                    false)
                                    .dump()))
            return state.SkipWithError("the tunnel did not connect");
        // A good beat on the first member, then a random moment before the
        // next one (beats come 0.7 to 1.0 intervals apart).
        if (!waitUntil([&] { return rig.origin.hits("/generate_204") > beatsBefore; },
                       std::chrono::milliseconds(3 * intervalMs + 5000))) {
            durnel->stop();
            return state.SkipWithError("no beat through the first member");
        }
        std::uniform_int_distribution<std::int64_t> phase(0, intervalMs * 7 / 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));

        const auto killed = std::chrono::steady_clock::now();
        first->kill();
        ClashClient controller(ClashClientSettings{rig.controllerBase() + "/"});
        controller.setSecret(rig.secret);
        const auto switchMs = timeToSwitch(controller, "m2", killed, boundMs);
        durnel->stop();
        if (!switchMs) return state.SkipWithError("no switch within three times the bound");
        times.add(state, *switchMs);
    }
    times.report(state, boundMs);
}

}  // namespace

BENCHMARK_CAPTURE(BM_EngineFailover, foreground, true)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineFailover, background, false)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

namespace {
using bench::BenchGoal;
const bool goals = BenchGoal::counterAtMost("engine: failover with real members in the foreground within its bound",
                                            "BM_EngineFailover/foreground", "worst_to_bound", 1.0) &&
                   BenchGoal::counterAtMost("engine: failover with real members in the background within its bound",
                                            "BM_EngineFailover/background", "worst_to_bound", 1.0);
}  // namespace
