#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/detect_config.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "platform/runtime/wake_signal.h"
#include "tunnel/clash_client.h"

namespace kavri {

// Everything the heartbeat needs of the provider: eight operations, and three
// more for the engine and the members beyond the ring (each may be left
// empty: the heartbeat then does without it). The blocking ones take a stop
// token so that a stopped heartbeat does not wait for a request in flight.
struct KavriHeartbeatDeps {
    // The proxy group: its members in the group's order, the member now
    // selected and the group's type.
    using Group = ClashClient::Group;

    // The detection settings in force (heartbeat disabled without the inbound).
    std::function<DetectConfig()> cfg;
    // The app's state ("foreground", ...), when known.
    std::function<std::optional<std::string>()> appState;
    // Nothing when the group cannot be read or has fewer than two members.
    std::function<std::optional<Group>(std::stop_token)> groupMembers;
    // Selects a member of the group: true when the engine took it.
    std::function<bool(const std::string& member, std::stop_token)> clashSelect;
    // Records the member the group now uses.
    std::function<void(const std::string& member)> setActiveMember;
    // One fetch of `url` through the heartbeat inbound.
    std::function<ClashClient::HeartbeatResult(const std::string& url, std::int64_t timeoutMs, std::stop_token)>
        heartbeatOnce;
    // The time of the last network change.
    std::function<Clock::WallTime()> netChangeStamp;
    // Sends a telemetry event; returns at once.
    std::function<void(const std::string& name, nlohmann::json fields)> sendEvent;

    // The engine's delay test of one member with `url`: its delay in
    // milliseconds when it passed.
    std::function<std::optional<std::int64_t>(const std::string& member, const std::string& url,
                                              std::int64_t timeoutMs, std::stop_token)>
        memberDelay;
    // Whether the engine's controller answers at all.
    std::function<bool(std::stop_token)> engineAnswers;
    // Ends the engine and starts it again with the same configuration, the
    // group back on the member it used: true once the new one runs.
    std::function<bool(std::stop_token)> restartEngine;
};

// The member heartbeat: at a jittered interval it fetches a small URL through
// the engine's heartbeat inbound, counts missed beats and, after enough
// misses, moves the proxy group to its next member, within the limits on how
// often it may switch. Every beat and every switch decision is reported as a
// telemetry event.
//
// Two faults are not a member's. Once every member has been tried without a
// good beat (the ring is exhausted) it no longer switches blindly, but looks
// for a live member at a growing interval (the engine's delay test of each
// member) and selects the first that answers, within the same hourly limit.
// A miss on which the engine's controller does not answer either is the
// engine's: it counts toward no switch, and after a few such beats the
// engine is started anew with its configuration.
//
// The loop runs on a task of its own and sleeps until its next beat is due or
// it is woken; the state below is written by that task alone (pulseNow
// excepted).
class Heartbeat {
public:
    struct Timing {
        // The wait between looks at the settings while disabled.
        std::chrono::milliseconds disabledWait{2200};
        // When not zero, the loop also looks at its inputs this often: for
        // an owner that cannot tell it of every change (see wake()).
        std::chrono::milliseconds lookEvery{0};
        // The longest wait between two looks for a live member once the ring
        // is exhausted (the first wait is the least switch interval, at
        // least leastHuntWait; each fruitless look doubles it).
        std::chrono::milliseconds huntCap{30000};
    };
    // The least wait before a look for a live member: the least switch
    // interval the detection settings allow.
    static constexpr std::chrono::milliseconds leastHuntWait{5000};
    // Beats in a row on which the engine did not answer that make a new
    // engine (at least this many, and at least the misses that make a switch).
    static constexpr std::int64_t engineSilentBeats = 2;
    // Draws the jitter factor of an interval, from 0.7 ... 1.0.
    using Jitter = std::function<double()>;

    // Success status of a beat.
    static constexpr int okStatus = 204;
    // The window of the hourly switch limit.
    static constexpr std::chrono::seconds switchWindow{3600};

    explicit Heartbeat(KavriHeartbeatDeps d, Clock& clock = Clock::system());
    Heartbeat(KavriHeartbeatDeps d, Clock& clock, Timing timing, Jitter jitter = nullptr);
    // Stops the loop and waits for it.
    ~Heartbeat();
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    // Starts the loop, replacing a running one.
    void start();
    // Asks the loop to stop and returns at once; destroying the heartbeat
    // waits for the loop.
    void cancel();
    // Asks for a beat at once, whatever the interval.
    void pulse() {
        pulseNow_ = true;
        wake_.wake();
    }
    // Tells the loop that its inputs may have changed (the app's state or the
    // settings in the store, the network): it looks at them at once rather
    // than at its next deadline.
    void wake() { wake_.wake(); }

    // A uniform draw from the closed range 0.7 ... 1.0.
    static double drawJitter();

private:
    void loop(std::stop_token stop);
    void beat(const DetectConfig& cfg, std::stop_token stop);
    void switchNext(const DetectConfig& cfg, std::stop_token stop);
    // One look for a live member while the ring is exhausted.
    void hunt(const DetectConfig& cfg, std::stop_token stop);
    void scheduleHunt(std::chrono::milliseconds wait);
    // A beat on which the engine did not answer: reported, counted, and
    // after enough of them the engine is started anew.
    void silentBeat(const ClashClient::HeartbeatResult& probe, const DetectConfig& cfg, std::stop_token stop);
    void prune();
    void clearOutage();
    std::uint64_t baseInterval(const DetectConfig& cfg, const std::optional<std::string>& appState) const;
    static std::int64_t millisBetween(Clock::WallTime from, Clock::WallTime to);

    KavriHeartbeatDeps d_;
    Clock& clock_;
    Timing timing_;
    Jitter jitter_;
    std::mutex taskMutex_;
    Task task_;
    WakeSignal wake_;

    // Loop state.
    std::int64_t missStreak_ = 0;
    Clock::WallTime lastSeenNetChange_;
    std::optional<std::string> lastAppState_;
    std::atomic<bool> pulseNow_{false};
    Clock::WallTime lastSwitchAt_;
    std::vector<Clock::WallTime> switchTimestamps_;
    bool ringExhausted_ = false;
    std::int64_t switchesSinceOk_ = 0;
    std::optional<std::string> recoverFrom_;
    std::optional<Clock::WallTime> recoverStartAt_;
    // Looking for a live member (while ringExhausted_): the next look, and
    // the wait after it when it finds none.
    Clock::MonoTime huntAt_{};
    std::chrono::milliseconds huntWait_{0};
    // Beats in a row on which the engine did not answer.
    std::int64_t engineSilentStreak_ = 0;
};

}  // namespace kavri
