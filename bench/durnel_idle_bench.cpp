// The durnel program with a tunnel up and no traffic but its own heartbeats,
// with the app in the foreground (beats every 1.75-2.5 s) and in the
// background (the store's "app_state" unset, every 31.5-45 s): the share of
// one core it takes and its peak resident memory in bytes, read from /proc
// over the idle window. The engine runs inside durnel, so its memory is
// counted too; of the resident figure, about 15 MB are pages of shared
// libraries (libcrypto, libstdc++, libcurl, ...) that other processes share.
// Goals: a peak of at most 20,000,000 bytes in either state, and in the
// background at most 0.05% of one core (its CPU time over the window).
// The window begins once the run has settled: after the start's one-off
// work, past the first telemetry cycle and the first rule refresh.
// KAVRI_IDLE_SECONDS shortens the window (60 s by default).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/bench_dir.h"
#include "bench/bench_goal.h"
#include "core/kavri_defaults_key.h"
#include "core/kavri_store.h"
#include "platform/ne/tunnel_control_client.h"
#include "testing/child_process.h"
#include "testing/tunnel_rig.h"

using namespace kavri;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The CPU time of a process, all its threads (those that have ended too),
// to the nanosecond: its CPU-time clock, rather than /proc's utime and stime
// in clock ticks (10 ms each, a third of the background bound over a minute).
std::chrono::nanoseconds cpuTime(pid_t pid) {
    clockid_t clock;
    timespec t{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return std::chrono::nanoseconds(-1);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A line in kB of /proc/<pid>/status ("VmHWM", "RssFile") or of another
// file of that form ("smaps_rollup").
long long statusKB(pid_t pid, const std::string& key, const char* file = "status") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
    return -1;
}

// The start's own work, the first telemetry cycle (5 s) and the first rule
// refresh (30 s) are behind the run after this.
constexpr auto settle = 35s;

int idleSeconds() {
    if (const char* v = std::getenv("KAVRI_IDLE_SECONDS")) {
        const int n = std::atoi(v);
        if (n > 0) return n;
    }
    return 60;
}

void BM_DurnelIdle(benchmark::State& state, bool foreground) {
    const fs::path durnelPath = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tunnel" / "durnel";
    const bench::BenchDir temporary("kavri-bench-idle");
    const fs::path dir = temporary.path();
    const fs::path shared = dir / "shared";
    fs::create_directories(shared / "rules");

    TunnelRig rig;
    for (const char* tag : {"geoip-ru", "geosite-category-ru", "ru-extra"}) {
        const std::string file = std::string(tag) + ".srs";
        std::ofstream(shared / "rules" / file, std::ios::binary) << TestControlPlane::ruleFileBytes(file);
    }
    std::ofstream(dir / "deployment.json") << rig.controlPlane.deployment().toJson();
    {
        KavriStore store(shared);
        rig.prepareStore(store);
        if (foreground) store.set(KavriDefaultsKey::appState, "foreground");
    }

    const int seconds = idleSeconds();
    for (auto _ : state) {
        ChildProcess durnel(durnelPath, {},
                            {{"KAVRI_SHARED_DIR", shared.string()},
                             {"KAVRI_DEPLOYMENT", (dir / "deployment.json").string()},
                             {"KAVRI_CONTROLLER", "127.0.0.1:" + std::to_string(rig.controllerPort)},
                             {"KAVRI_SYSTEM_TUNNEL", "0"}},
                            dir / "durnel.log");
        std::unique_ptr<TunnelControlClient> client;
        for (int i = 0; i < 1000 && !client; ++i) {
            try {
                client = std::make_unique<TunnelControlClient>(TunnelControlClient::socketPath(shared), 200ms);
            } catch (const TunnelControlClient::Error&) {
                std::this_thread::sleep_for(20ms);
            }
        }
        if (!client || client->start(rig.options()).status != TunnelStatus::connected) {
            state.SkipWithError("durnel did not start a tunnel");
            break;
        }
        std::this_thread::sleep_for(settle);

        const auto before = cpuTime(durnel.pid());
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const auto after = cpuTime(durnel.pid());
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (before.count() < 0 || after.count() < 0) {
            state.SkipWithError("durnel's CPU time cannot be read");
            break;
        }
        const double cpuSeconds = std::chrono::duration<double>(after - before).count();

        state.counters["cpu_pct"] = 100.0 * cpuSeconds / wall;
        constexpr double kB = 1024.0;
        state.counters["peak_rss_bytes"] = static_cast<double>(statusKB(durnel.pid(), "VmHWM")) * kB;
        state.counters["rss_bytes"] = static_cast<double>(statusKB(durnel.pid(), "VmRSS")) * kB;
        // Of the resident memory, the pages of shared libraries mapped from
        // files, and what is durnel's alone (not shared with any process).
        state.counters["file_rss_bytes"] = static_cast<double>(statusKB(durnel.pid(), "RssFile")) * kB;
        state.counters["private_bytes"] = static_cast<double>(statusKB(durnel.pid(), "Private_Clean", "smaps_rollup") +
                                                              statusKB(durnel.pid(), "Private_Dirty", "smaps_rollup")) *
                                          kB;
        state.counters["idle_s"] = wall;
        state.counters["hb_events"] = static_cast<double>(rig.events("hb").size());
        client->stop();
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_DurnelIdle, foreground, true)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DurnelIdle, background, false)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

namespace {
using bench::BenchGoal;
const bool goals = BenchGoal::counterAtMost("an idle durnel in the foreground peaks at 20,000,000 bytes or less",
                                            "BM_DurnelIdle/foreground", "peak_rss_bytes", 20'000'000) &&
                   BenchGoal::counterAtMost("an idle durnel in the background peaks at 20,000,000 bytes or less",
                                            "BM_DurnelIdle/background", "peak_rss_bytes", 20'000'000) &&
                   // A bound, not a ratio: an idle process has no baseline to
                   // be paired with (a bare program that waits takes nothing).
                   // 0.05% of a core is 30 ms of CPU a minute: room for the
                   // background beats (every 31.5-45 s), the telemetry cycle
                   // and the loops' own intervals, and for nothing that wakes
                   // only to look.
                   BenchGoal::counterAtMost("an idle durnel in the background takes 0.05% of one core or less",
                                            "BM_DurnelIdle/background", "cpu_pct", 0.05);
}  // namespace
