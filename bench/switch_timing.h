#pragma once
// What the failover benchmarks share: waiting for the group's switch, and
// the switch times of a benchmark's rounds against their bound.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tunnel/clash_client.h"

namespace kavri::bench {

// Waits (real time, a millisecond between looks) until `condition` holds;
// false when `limit` passed first.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits until the controller's group names `member` as selected, at most
// three times the bound; the time since `from` in milliseconds, or nothing
// when no switch came.
inline std::optional<double> timeToSwitch(const ClashClient& controller, const std::string& member,
                                          std::chrono::steady_clock::time_point from, double boundMs) {
    const bool switched = waitUntil(
        [&] {
            const auto group = controller.groupState();
            return group && group->now == member;
        },
        std::chrono::milliseconds(static_cast<std::int64_t>(3 * boundMs)));
    if (!switched) return std::nullopt;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
}

// The switch times of a benchmark's rounds; reported as its counters, the
// worst against the bound ("worst_to_bound") for the goals.
class SwitchTimes {
public:
    void add(benchmark::State& state, double switchMs) {
        state.SetIterationTime(switchMs / 1000.0);
        totalMs_ += switchMs;
        worstMs_ = std::max(worstMs_, switchMs);
    }
    void report(benchmark::State& state, double boundMs) const {
        if (state.iterations() == 0 || boundMs == 0) return;
        state.counters["switch_ms_mean"] = totalMs_ / static_cast<double>(state.iterations());
        state.counters["switch_ms_worst"] = worstMs_;
        state.counters["bound_ms"] = boundMs;
        state.counters["worst_to_bound"] = worstMs_ / boundMs;
    }

private:
    double totalMs_ = 0, worstMs_ = 0;
};

}  // namespace kavri::bench
