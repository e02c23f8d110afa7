// The memory of durnel and of its engine on a tunnel that idles beside the
// whole run: started by the first benchmark of the real engine, sampled by
// this benchmark, which runs last (bench/CMakeLists.txt links its file last)
// and waits, when the run was shorter, until the tunnel has idled ten
// minutes (KAVRI_BENCH_IDLE_SECONDS changes that, for a quick look; the
// label says how long it idled). Goal: durnel's own resident memory, at its
// peak, at most 20 MB; the engine's resident memory is recorded, without a
// goal.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "bench/bench_dir.h"
#include "bench/bench_goal.h"
#include "bench/engine_side.h"
#include "platform/runtime/log.h"

using namespace kavri;
using namespace kavri::bench;
using namespace std::chrono_literals;

namespace {

// A tunnel of the service's shape through one member (a Shadowsocks 2022
// engine server on loopback), with no traffic but durnel's own.
struct IdleTunnel {
    BenchDir dir{"kavri-bench-idle"};
    TunnelRig rig;
    ReservedPort mixed;
    EngineServer member{*installedEngine(), dir.path() / "member", rig.origin.port(),
                        EngineServer::Protocol::Shadowsocks2022};
    DurnelWithEngine durnel{dir.path() / "durnel", rig, false};
    std::chrono::steady_clock::time_point started;
    bool up = false;

    IdleTunnel() {
        up = durnel.start(rig, engineConfiguration(rig, mixed.port(), {{"member", &member}}, false).dump());
        started = std::chrono::steady_clock::now();
    }
};

std::unique_ptr<IdleTunnel>& idleTunnel() {
    static std::unique_ptr<IdleTunnel> tunnel;
    return tunnel;
}
std::string& idleTunnelError() {
    static std::string why;
    return why;
}

std::chrono::seconds idleTime() {
    const char* set = std::getenv("KAVRI_BENCH_IDLE_SECONDS");
    const long seconds = set && *set ? std::strtol(set, nullptr, 10) : 600;
    return std::chrono::seconds(seconds > 0 ? seconds : 600);
}

void BM_EngineIdleMemory(benchmark::State& state) {
    startIdleTunnel();
    IdleTunnel* idle = idleTunnel().get();
    if (!idle) return state.SkipWithError(BenchGoal::notRun(idleTunnelError()).c_str());
    if (!idle->up) return state.SkipWithError("the idle tunnel did not connect");
    for (auto _ : state) {
        const auto until = idle->started + idleTime();
        while (std::chrono::steady_clock::now() < until && idle->durnel.enginePid() > 0)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(1s, until - std::chrono::steady_clock::now()));
        const pid_t engine = idle->durnel.enginePid();
        if (engine <= 0) return state.SkipWithError("the idle tunnel's engine ended");
        const double idled = std::chrono::duration<double>(std::chrono::steady_clock::now() - idle->started).count();
        state.counters["durnel_rss_mb"] = statusMb(idle->durnel.pid(), "VmRSS");
        state.counters["durnel_peak_mb"] = statusMb(idle->durnel.pid(), "VmHWM");
        state.counters["engine_rss_mb"] = statusMb(engine, "VmRSS");
        state.counters["idled_s"] = idled;
        state.SetLabel("the tunnel idled " + std::to_string(static_cast<long>(idled)) + " s");
    }
}

}  // namespace

void kavri::bench::startIdleTunnel() {
    static const bool started = [] {
        Log::setQuiet(true);  // the engine servers' output
        if (!installedEngine()) {
            idleTunnelError() = noEngineReason();
            return false;
        }
        try {
            idleTunnel() = std::make_unique<IdleTunnel>();
        } catch (const std::exception& e) {
            idleTunnelError() = std::string("the idle tunnel did not come up: ") + e.what();
        }
        return true;
    }();
    (void)started;
}

BENCHMARK(BM_EngineIdleMemory)->Iterations(1)->Unit(benchmark::kSecond);

namespace {
const bool goals = BenchGoal::counterAtMost("engine: durnel's resident memory beside a running engine at most 20 MB",
                                            "BM_EngineIdleMemory", "durnel_peak_mb", 20);
}  // namespace
