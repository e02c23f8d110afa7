#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kavri_store.h"
#include "core/stall_watch.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "platform/runtime/wake_signal.h"
#include "tunnel/clash_client.h"
#include "tunnel/run_state.h"
#include "tunnel/telemetry.h"

namespace kavri {

// The stall watchdog: at the stored period it samples the engine's
// connection table, feeds the sample to the stall decision (its memory is the
// run state's) and carries out the verdict: drop every connection, or ask
// the backend for a configuration that sheds the current server. Each action
// is reported as a "heal" event when a subscription token is known. Switched
// off, it only rereads its settings: where changes of the store are watched,
// it does so when one comes (or after a minute at the latest) rather than
// every period.
class StallWatchdog {
public:
    struct Ports {
        // One configuration poll that asks the backend to shed the current
        // server: true when the engine now runs the newest configuration.
        std::function<bool(std::stop_token)> shedPoll;
        // The subscription token, when known.
        std::function<std::optional<std::string>()> subToken;
    };

    // `shedRetrySpacing`: least time from a failed shed poll to the next.
    StallWatchdog(Clock& clock, KavriStore& store, ClashClient& clash, Telemetry& telemetry, RunState& run,
                  Ports ports, std::chrono::milliseconds shedRetrySpacing);

    // Starts the loop (or starts it over). A running loop is cancelled, not
    // waited for, and handed to `retired` for its owner to join.
    // `storeWatched`: storeChanged() is called on every change of the store.
    void start(std::vector<Task>& retired, bool storeWatched = false);
    // Cancels the loop without waiting; its task goes to `retired`.
    void cancel(std::vector<Task>& retired);

    // The store changed: a switched-off loop reads its settings again.
    void storeChanged();

    // One pass after the loop's sleep: sample, decide, act, report.
    void pass(const StallWatch::Config& config, std::stop_token stop = {});
    // A connection table as a stall sample.
    static StallWatch::Snapshot snapshotOf(const nlohmann::json& table);

private:
    // `storeChange`: the wait of a switched-off loop; none when the store is
    // not watched.
    void loop(std::stop_token stop, const std::shared_ptr<WakeSignal>& storeChange);

    Clock& clock_;
    KavriStore& store_;
    ClashClient& clash_;
    Telemetry& telemetry_;
    RunState& run_;
    Ports ports_;
    std::chrono::milliseconds shedRetrySpacing_;
    Task task_;

    std::mutex mutex_;
    // The running loop's own: a loop started over never shares the wait of
    // the one it replaces.
    std::shared_ptr<WakeSignal> storeChange_;
    // When the last shed poll failed; none after a success.
    std::optional<Clock::WallTime> lastFailedShedAt_;
};

}  // namespace kavri
