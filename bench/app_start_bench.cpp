// The app's cold start: from starting the program to its first shown window
// (off screen), beside a bare Qt program that shows one window of the same
// size holding one line of text in the app's font, loaded as the app loads
// it, in the same run. Each start gets a fresh runtime and shared folder,
// and a backend on loopback that refuses to provision. Each round starts the
// two programs one right after the other, the app first in one round and the
// bare window first in the next. Goals, each at most 1.3: shown_ratio (the
// median of the rounds' ratios of the time to the first drawn frame),
// time_ratio (the same to the program's end, its teardown included) and
// peak_ratio (the app's peak memory over the bare program's).
#include <benchmark/benchmark.h>

#include "bench/bench_goal.h"
#include "testing/test_control_plane.h"
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Start {
    double seconds = 0;
    double shownSeconds = 0;  // to the first frame, before the teardown
    double peakMB = 0;
    bool ok = false;
};

Start startOnce(const fs::path& program, const std::string& deployment) {
    char pattern[] = "/tmp/kavri-start-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(dir / "deployment.json") << deployment;
    int shown[2];
    int shownFd = -1;  // the pipe's end for the program, without close-on-exec
    if (::pipe2(shown, O_CLOEXEC) == 0) {
        shownFd = ::fcntl(shown[1], F_DUPFD, 3);
        ::close(shown[1]);
        if (shownFd < 0) ::close(shown[0]);
    }
    if (shownFd < 0) {
        fs::remove_all(dir);
        return {};
    }
    const std::string shownFdText = std::to_string(shownFd);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("KAVRI_SHOWN_FD", shownFdText.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
        ::setenv("KAVRI_SHARED_DIR", (dir / "shared").c_str(), 1);
        ::setenv("KAVRI_DATA_DIR", (dir / "data").c_str(), 1);
        ::setenv("KAVRI_KEYCHAIN_DIR", (dir / "keychain").c_str(), 1);
        ::setenv("KAVRI_CONFIG_DIR", (dir / "config").c_str(), 1);
        ::setenv("KAVRI_DEPLOYMENT", (dir / "deployment.json").c_str(), 1);
        ::setenv("KAVRI_APPLICATIONS_DIR", (dir / "Applications").c_str(), 1);
        ::setenv("KAVRI_EXIT_WHEN_SHOWN", "1", 1);
        ::setenv("KAVRI_LOG_QUIET", "1", 1);
        ::execl(program.c_str(), program.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(shownFd);
    char byte = 0;
    ssize_t got = -1;
    while ((got = ::read(shown[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    const auto shownAt = std::chrono::steady_clock::now();
    ::close(shown[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Start s;
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    s.shownSeconds = std::chrono::duration<double>(shownAt - t0).count();
    s.peakMB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == 1;
    fs::remove_all(dir);
    return s;
}

void BM_AppColdStart(benchmark::State& state) {
    const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    const fs::path app = build / "Kavri.app" / "Contents" / "MacOS" / "kavri";
    const fs::path bare = build / "bench" / "kavri-bare-window";
    const kavri::TestControlPlane plane;
    const std::string deployment = plane.deployment().toJson();
    double appSeconds = 0, bareSeconds = 0, appShown = 0, bareShown = 0, appPeak = 0, barePeak = 0;
    std::vector<double> ratios, shownRatios;  // of each pair of starts, one right after the other
    int n = 0;
    for (auto _ : state) {
        const bool bareFirst = n % 2 == 1;
        const Start first = startOnce(bareFirst ? bare : app, deployment);
        const Start second = startOnce(bareFirst ? app : bare, deployment);
        const Start& a = bareFirst ? second : first;
        const Start& b = bareFirst ? first : second;
        if (!a.ok || !b.ok) {
            state.SkipWithError("a program did not show its window");
            return;
        }
        ratios.push_back(a.seconds / b.seconds);
        shownRatios.push_back(a.shownSeconds / b.shownSeconds);
        appSeconds += a.seconds;
        bareSeconds += b.seconds;
        appShown += a.shownSeconds;
        bareShown += b.shownSeconds;
        appPeak = std::max(appPeak, a.peakMB);
        barePeak = std::max(barePeak, b.peakMB);
        ++n;
    }
    if (n == 0) return;
    state.counters["app_ms"] = 1000 * appSeconds / n;
    state.counters["bare_ms"] = 1000 * bareSeconds / n;
    state.counters["time_ratio"] = kavri::bench::BenchGoal::median(ratios);
    state.counters["app_shown_ms"] = 1000 * appShown / n;
    state.counters["bare_shown_ms"] = 1000 * bareShown / n;
    state.counters["shown_ratio"] = kavri::bench::BenchGoal::median(shownRatios);
    state.counters["app_peak_MB"] = appPeak;
    state.counters["bare_peak_MB"] = barePeak;
    state.counters["peak_ratio"] = appPeak / barePeak;
}

}  // namespace

BENCHMARK(BM_AppColdStart)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

namespace {
using kavri::bench::BenchGoal;
const bool goals =
    BenchGoal::counterAtMost("the app's first drawn frame within 1.3x a bare Qt window showing a line in its font",
                             "BM_AppColdStart", "shown_ratio", 1.3) &&
    BenchGoal::counterAtMost("the app's start to its end within 1.3x the bare window's", "BM_AppColdStart",
                             "time_ratio", 1.3) &&
    BenchGoal::counterAtMost("the app's peak memory at start within 1.3x the bare window's", "BM_AppColdStart",
                             "peak_ratio", 1.3);
}  // namespace
