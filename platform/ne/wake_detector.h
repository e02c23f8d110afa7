#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/clock.h"
#include "platform/runtime/clock_jump_watch.h"
#include "platform/runtime/task.h"
#include "platform/runtime/wake_signal.h"

namespace kavri {

// Notices that the machine came back from suspend. Linux tells a process no
// such thing, but CLOCK_BOOTTIME keeps counting while the machine sleeps and
// CLOCK_MONOTONIC does not: the gap between them grows by the time slept. A
// cheap check compares the gap with the previous one. It runs when the
// real-time clock jumps, as it does at every resume (ClockJumpWatch), and
// every `noticedInterval` besides; where the kernel tells of no jumps, every
// `interval`.
class WakeDetector {
public:
    struct Readings {
        std::chrono::nanoseconds boottime{};
        std::chrono::nanoseconds monotonic{};
    };
    using ReadingsSource = std::function<Readings()>;
    using WakeHandler = std::function<void(std::chrono::nanoseconds slept)>;

    struct Config {
        Clock::Duration interval = std::chrono::seconds(5);
        // Between two checks while the kernel tells of the clock's jumps: a
        // backstop for a resume that came without one.
        Clock::Duration noticedInterval = std::chrono::seconds(60);
        // Whether to listen for the kernel's word of the clock's jumps.
        bool clockJumps = true;
        // A growth of the gap below this is not counted as sleep.
        std::chrono::nanoseconds threshold = std::chrono::seconds(1);
        // The two clock readings; the kernel's by default.
        ReadingsSource readings;
    };

    static Readings kernelReadings();

    // Takes the first readings at once and checks on a task of its own, at
    // each jump of the clock and every interval of `clock`, until destroyed.
    WakeDetector(Config config, Clock& clock, WakeHandler onWake);
    ~WakeDetector();
    WakeDetector(const WakeDetector&) = delete;
    WakeDetector& operator=(const WakeDetector&) = delete;

    // One check: the time slept since the previous check, when it reaches the
    // threshold (the handler is not called from here).
    std::optional<std::chrono::nanoseconds> check();
    // The real-time clock jumped: the task checks now.
    void clockJumped() { signal_.wake(); }

private:
    Config config_;
    Clock& clock_;
    WakeHandler onWake_;
    std::mutex mutex_;
    std::chrono::nanoseconds lastGap_{};
    WakeSignal signal_;
    std::unique_ptr<ClockJumpWatch> jumps_;
    Task task_;
};

}  // namespace kavri
