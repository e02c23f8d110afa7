/*
 * Detects a return from suspend by watching the gap between CLOCK_BOOTTIME and CLOCK_MONOTONIC
 * grow: the constructor records the first gap and starts a task that calls check() on each clock
 * jump or period, passing any slept time to the handler.
 */
#include "platform/ne/wake_detector.h"

#include <time.h>

namespace kavri {
namespace {

std::chrono::nanoseconds read(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

WakeDetector::Readings WakeDetector::kernelReadings() {
    Readings r;
    r.monotonic = read(CLOCK_MONOTONIC);
    r.boottime = read(CLOCK_BOOTTIME);
    return r;
}

WakeDetector::WakeDetector(Config config, Clock& clock, WakeHandler onWake)
    : config_(std::move(config)), clock_(clock), onWake_(std::move(onWake)) {
    if (!config_.readings) config_.readings = kernelReadings;
    const Readings first = config_.readings();
    // The baseline: a sleep before construction is never reported.
    lastGap_ = first.boottime - first.monotonic;
    if (config_.clockJumps) {
        jumps_ = std::make_unique<ClockJumpWatch>([this] { clockJumped(); });
        // A jump watch the kernel cannot back is dropped, so the period below falls to `interval`.
        if (!jumps_->active()) jumps_.reset();
    }
    const Clock::Duration period = jumps_ ? config_.noticedInterval : config_.interval;
    task_ = Task("the wake detector", [this, period](std::stop_token stop) {
        while (signal_.waitFor(clock_, period, stop)) {
            if (auto slept = check(); slept && onWake_) onWake_(*slept);
        }
    });
}

WakeDetector::~WakeDetector() {
    task_.cancelAndJoin();
    jumps_.reset();
}

std::optional<std::chrono::nanoseconds> WakeDetector::check() {
    const Readings now = config_.readings();
    const auto gap = now.boottime - now.monotonic;
    std::lock_guard lock(mutex_);
    // Example: a gap of 2s, then 32s, gives 30s, at least the 1s default threshold, so 30s is
    // returned; a smaller growth is dropped, not summed.
    const auto grown = gap - lastGap_;
    lastGap_ = gap;
    if (grown >= config_.threshold) return grown;
    return std::nullopt;
}

}  // namespace kavri
