// The real engine under durnel beside the same engine started by hand with
// the configuration durnel ran it with (the file durnel writes for it,
// copied; started once durnel's tunnel is stopped, on the same ports), in the
// same run:
// - a connect until the first byte of the origin's reply through the engine,
//   timed on both sides from the moment the engine is asked for (durnel: the
//   start request over its socket, as the app's connect sends it; bare: its
//   spawn) to the first byte through the mixed (or tun) inbound, asked for
//   from that same moment in the same way, whatever durnel replies meanwhile
//   (goal: within 1.2x);
// - a download of 200 MB through a member (the same engine as a Shadowsocks
//   2022 server on loopback) from the origin (goal: durnel's at least 0.9x
//   the bare engine's throughput, so its time within 1/0.9x), and durnel's
//   own CPU time meanwhile, its engine child aside, against its engine's
//   (goal: at most 1%);
// each through the mixed inbound on loopback, and through the tun inbound in
// a network namespace of the run's own (the member and the origin in a
// second one, reached over a veth pair; documentation addresses only),
// where the bare engine runs in the same namespace. The tun benchmarks need
// root and `ip`; without them they are not run, saying why.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "bench/bench_dir.h"
#include "bench/bench_goal.h"
#include "bench/engine_side.h"

using namespace kavri;
using namespace kavri::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr long long kDownloadBytes = 200LL * 1024 * 1024;

enum class Placement { loopback, tun };
enum class Side { durnel, bare };

// One placement's servers, durnel and bare engine, kept for the whole run;
// one of the two engines runs at a time.
class SideBySide {
public:
    explicit SideBySide(Placement placement) : dir_(placement == Placement::tun ? "kavri-bench-tun" : "kavri-bench-engine") {
        const EngineProgram& engine = *installedEngine();
        if (placement == Placement::loopback) {
            rig_ = std::make_unique<TunnelRig>();
            member_ = std::make_unique<EngineServer>(engine, dir_.path() / "member", rig_->origin.port(),
                                                     EngineServer::Protocol::Shadowsocks2022);
            durnel_ = std::make_unique<DurnelWithEngine>(dir_.path() / "durnel", *rig_, false);
            path_ = {"127.0.0.1", rig_->origin.port(), mixed_.port()};
        } else {
            // in: durnel, its engine (and the bare one), the clients; out: the
            // member on the link, the origin on an address of its own.
            in_ = std::make_unique<NetNamespace>("in");
            out_ = std::make_unique<NetNamespace>("out");
            const std::string link = "kb" + std::to_string(::getpid());
            if (!ip("link add " + link + "i netns " + in_->name() + " type veth peer name " + link + "o netns " +
                    out_->name()))
                throw std::runtime_error("cannot link the namespaces");
            in_->run("addr add 198.51.100.2/24 dev " + link + "i");
            in_->run("link set " + link + "i up");
            in_->run("route add default via 198.51.100.1");
            // The origin only through the tun device: before its routes,
            // nothing (a rule after the engine's own, which look up the
            // main table's routes other than the default one first).
            in_->run("rule add pref 32000 to 203.0.113.0/24 prohibit");
            out_->run("addr add 198.51.100.1/24 dev " + link + "o");
            out_->run("link set " + link + "o up");
            out_->run("addr add 203.0.113.10/32 dev lo");
            {
                NetNamespace::Inside inside(*out_);
                farOrigin_ = std::make_unique<OriginServer>(0, "203.0.113.10");
                member_ = std::make_unique<EngineServer>(engine, dir_.path() / "member", farOrigin_->port(),
                                                         EngineServer::Protocol::Shadowsocks2022, 0, 0,
                                                         "198.51.100.1", out_->name());
            }
            NetNamespace::Inside inside(*in_);
            rig_ = std::make_unique<TunnelRig>();
            durnel_ = std::make_unique<DurnelWithEngine>(dir_.path() / "durnel", *rig_, true,
                                                         nlohmann::json{{"hb_url", farOrigin_->url("/generate_204")}});
            path_ = {farOrigin_->host(), farOrigin_->port(), 0};
        }
        configuration_ = engineConfiguration(*rig_, mixed_.port(), {{"member", member_.get()}},
                                             placement == Placement::tun)
                             .dump();
        fs::create_directories(dir_.path() / "bare");
    }

    // The placement's rig, made on first use; null (and `why`) when it
    // cannot be had here.
    // `why` is BenchGoal::notRun's when it cannot run on this machine.
    static SideBySide* get(Placement placement, std::string& why) {
        static std::string loopbackWhy, tunWhy;
        if (placement == Placement::loopback) {
            static std::unique_ptr<SideBySide> loopback = make(Placement::loopback, loopbackWhy);
            why = loopbackWhy;
            return loopback.get();
        }
        static std::unique_ptr<SideBySide> tun = make(Placement::tun, tunWhy);
        why = tunWhy;
        return tun.get();
    }

    const Path& path() const { return path_; }
    DurnelWithEngine& durnel() { return *durnel_; }
    BareEngine* bare() { return bare_.get(); }

    // The calling thread inside the clients' namespace, for the tun.
    void enter(std::optional<NetNamespace::Inside>& inside) const {
        if (in_) inside.emplace(*in_);
    }

    // Nothing running: neither durnel's tunnel nor the bare engine, nor
    // durnel's engine still on its way out (which could answer for the next
    // start).
    void stopBoth() {
        bare_.reset();
        if (durnel_->up()) durnel_->stop();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (durnel_->enginePid() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
    }

    // durnel's tunnel started (the bare engine stopped first); false when it
    // did not connect. Keeps a copy of the engine's configuration for the
    // bare engine.
    bool startDurnel() {
        bare_.reset();
        if (!durnel_->start(*rig_, configuration_)) return false;
        if (bareConfig_.empty()) {
            bareConfig_ = dir_.path() / "bare" / SingBoxEngine::configFileName;
            std::error_code failed;
            fs::copy_file(durnel_->engineConfigFile(), bareConfig_, fs::copy_options::overwrite_existing, failed);
            if (failed) {
                bareConfig_.clear();
                return false;
            }
        }
        return true;
    }

    // The bare engine started (durnel's tunnel stopped first), not waited
    // for; false without durnel's configuration to start it with.
    bool startBare() {
        if (bareConfig_.empty() && (!startDurnel() || bareConfig_.empty())) return false;
        stopBoth();
        std::optional<NetNamespace::Inside> inside;
        enter(inside);
        bare_ = std::make_unique<BareEngine>(bareConfig_, dir_.path() / "bare");
        return true;
    }

private:
    static std::unique_ptr<SideBySide> make(Placement placement, std::string& why) {
        if (!installedEngine()) {
            why = BenchGoal::notRun(noEngineReason());
            return nullptr;
        }
        if (placement == Placement::tun)
            if (const auto missing = namespacesUnavailable()) {
                why = BenchGoal::notRun(*missing);
                return nullptr;
            }
        try {
            return std::make_unique<SideBySide>(placement);
        } catch (const std::exception& e) {
            why = std::string("the rig did not come up: ") + e.what();
            return nullptr;
        }
    }

    BenchDir dir_;
    // Members below go first: processes and sockets before their namespaces.
    std::unique_ptr<NetNamespace> in_, out_;
    std::unique_ptr<OriginServer> farOrigin_;
    ReservedPort mixed_;
    std::unique_ptr<TunnelRig> rig_;
    std::unique_ptr<EngineServer> member_;
    std::unique_ptr<DurnelWithEngine> durnel_;
    std::unique_ptr<BareEngine> bare_;
    std::string configuration_;
    fs::path bareConfig_;
    Path path_;
};

// The rig of the benchmark, or null after skipping it with the reason.
SideBySide* rigFor(benchmark::State& state, Placement placement) {
    startIdleTunnel();
    std::string why;
    SideBySide* rig = SideBySide::get(placement, why);
    if (!rig) {
        state.SkipWithError(why.c_str());
        return nullptr;
    }
    return rig;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// From the moment the engine is asked for until the first byte of the
// origin's reply through it, the same span on both sides: durnel's start
// request goes out on a thread of its own while the first byte is asked for
// from the same moment as after the bare engine's spawn; the start's reply
// (it must say connected) is waited for outside the timing. Each round stops
// the engine again, outside the timing.
void firstByteRounds(benchmark::State& state, Placement placement, Side side) {
    SideBySide* rig = rigFor(state, placement);
    if (!rig) return;
    for (auto _ : state) {
        rig->stopBoth();
        std::optional<NetNamespace::Inside> inside;
        rig->enter(inside);
        const auto started = std::chrono::steady_clock::now();
        std::future<bool> durnelUp;
        if (side == Side::durnel)
            durnelUp = std::async(std::launch::async, [rig] { return rig->startDurnel(); });
        else if (!rig->startBare())
            return state.SkipWithError("the engine did not start");
        const bool replied = firstByte(rig->path(), started + 30s);
        const double took = secondsSince(started);
        if (durnelUp.valid() && !durnelUp.get()) return state.SkipWithError("the engine did not start");
        if (!replied) return state.SkipWithError("no reply within 30 s");
        state.SetIterationTime(took);
    }
    rig->stopBoth();
}

// 200 MB from the origin through a running engine (started before, outside
// the timing, and kept for the next round of the same side); the CPU time of
// durnel's process and of the engine meanwhile.
void downloadRounds(benchmark::State& state, Placement placement, Side side) {
    SideBySide* rig = rigFor(state, placement);
    if (!rig) return;
    const bool running = side == Side::durnel ? rig->durnel().up() && !rig->bare() : rig->bare() && rig->bare()->running();
    if (!running && !(side == Side::durnel ? rig->startDurnel() : rig->startBare()))
        return state.SkipWithError("the engine did not start");
    std::optional<NetNamespace::Inside> inside;
    rig->enter(inside);
    if (!firstByte(rig->path(), std::chrono::steady_clock::now() + 30s))
        return state.SkipWithError("no reply through the engine within 30 s");
    const pid_t engine = side == Side::durnel ? rig->durnel().enginePid() : rig->bare()->pid();
    const pid_t durnel = rig->durnel().pid();
    if (engine <= 0) return state.SkipWithError("no engine process");
    double durnelCpu = 0, engineCpu = 0, seconds = 0;
    for (auto _ : state) {
        const double durnelBefore = cpuSeconds(durnel), engineBefore = cpuSeconds(engine);
        const auto started = std::chrono::steady_clock::now();
        const long long got = download(rig->path(), kDownloadBytes);
        const double took = secondsSince(started);
        durnelCpu += cpuSeconds(durnel) - durnelBefore;
        engineCpu += cpuSeconds(engine) - engineBefore;
        if (got != kDownloadBytes)
            return state.SkipWithError(("the download broke off after " + std::to_string(got) + " bytes").c_str());
        seconds += took;
        state.SetIterationTime(took);
    }
    const double bytes = static_cast<double>(kDownloadBytes) * static_cast<double>(state.iterations());
    state.counters["MB_per_s"] = bytes / seconds / 1e6;
    state.counters["engine_cpu_s"] = engineCpu;
    if (side == Side::durnel) {
        state.counters["durnel_cpu_s"] = durnelCpu;
        state.counters["durnel_per_engine_cpu"] = engineCpu > 0 ? durnelCpu / engineCpu : 1;
    }
}

void BM_EngineFirstByte(benchmark::State& state, Side side) { firstByteRounds(state, Placement::loopback, side); }
void BM_EngineDownload(benchmark::State& state, Side side) { downloadRounds(state, Placement::loopback, side); }
void BM_EngineTunFirstByte(benchmark::State& state, Side side) { firstByteRounds(state, Placement::tun, side); }
void BM_EngineTunDownload(benchmark::State& state, Side side) { downloadRounds(state, Placement::tun, side); }

}  // namespace

BENCHMARK_CAPTURE(BM_EngineFirstByte, durnel, Side::durnel)
    ->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineFirstByte, bare, Side::bare)
    ->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineDownload, durnel, Side::durnel)
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineDownload, bare, Side::bare)
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineTunFirstByte, durnel, Side::durnel)
    ->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineTunFirstByte, bare, Side::bare)
    ->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineTunDownload, durnel, Side::durnel)
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineTunDownload, bare, Side::bare)
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

namespace {
using kavri::bench::BenchGoal;
const bool goals =
    BenchGoal::timeWithin("engine: connect to the first byte within 1.2x the bare engine (mixed inbound)",
                          "BM_EngineFirstByte/durnel", "BM_EngineFirstByte/bare", 1.2) &&
    BenchGoal::timeWithin("engine: 200 MB download at least 0.9x the bare engine's throughput (mixed inbound)",
                          "BM_EngineDownload/durnel", "BM_EngineDownload/bare", 1 / 0.9) &&
    BenchGoal::counterAtMost("engine: durnel's CPU during the download at most 1% of the engine's (mixed inbound)",
                             "BM_EngineDownload/durnel", "durnel_per_engine_cpu", 0.01) &&
    BenchGoal::timeWithin("engine: connect to the first byte within 1.2x the bare engine (tun inbound)",
                          "BM_EngineTunFirstByte/durnel", "BM_EngineTunFirstByte/bare", 1.2) &&
    BenchGoal::timeWithin("engine: 200 MB download at least 0.9x the bare engine's throughput (tun inbound)",
                          "BM_EngineTunDownload/durnel", "BM_EngineTunDownload/bare", 1 / 0.9) &&
    BenchGoal::counterAtMost("engine: durnel's CPU during the download at most 1% of the engine's (tun inbound)",
                             "BM_EngineTunDownload/durnel", "durnel_per_engine_cpu", 0.01);
}  // namespace
