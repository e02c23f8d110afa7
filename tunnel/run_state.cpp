/*
 * Implements the state shared by a run's loops, with each accessor taking the single mutex_ for
 * one read or write. The poll, wake and network-change times start in the distant past, so the
 * first poll passes the throttle. The stall watchdog's decisions and switch notes go through
 * StallWatch, using the state kept here. A failed-at-start configuration is remembered by its size
 * and hash, not its text.
 */
#include "tunnel/run_state.h"

#include <functional>

#include <utility>

namespace kavri {

RunState::RunState()
    : lastPollAt_(StallWatch::distantPast()),
      lastWakeAt_(StallWatch::distantPast()),
      lastNetChangeAt_(StallWatch::distantPast()) {}

bool RunState::beginPoll(Clock::WallTime now) {
    std::lock_guard lock(mutex_);
    // For example, a poll 15 s after the last one is refused and leaves lastPollAt_ unchanged. One
    // at 20 s or later passes and becomes the new last poll.
    if (now - lastPollAt_ < pollThrottle) return false;
    lastPollAt_ = now;
    return true;
}

void RunState::resetPollThrottle() {
    std::lock_guard lock(mutex_);
    // Moving the last poll back to the distant past makes the next beginPoll pass regardless of
    // timing.
    lastPollAt_ = StallWatch::distantPast();
}

bool RunState::claimRunEnd() {
    std::lock_guard lock(mutex_);
    // std::exchange sets the flag and returns its old value, so only the first caller since
    // reopenRun gets true.
    return !std::exchange(runEnding_, true);
}

void RunState::reopenRun() {
    std::lock_guard lock(mutex_);
    runEnding_ = false;
}

bool RunState::ending() const {
    std::lock_guard lock(mutex_);
    return runEnding_;
}

StallWatch::Decision RunState::decideStall(const StallWatch::Config& config, const StallWatch::Snapshot& sample,
                                           Clock::WallTime now, bool foreground) {
    std::lock_guard lock(mutex_);
    // The ladder is relaxed for the time that has passed before decide reads it, both under the
    // same lock.
    StallWatch::relaxLadder(stallState_, now);
    return StallWatch::decide(config, stallState_, sample, now, foreground, lastNetChangeAt_);
}

void RunState::noteSwitched(const StallWatch::Config& config, Clock::WallTime now) {
    std::lock_guard lock(mutex_);
    StallWatch::noteSwitched(config, stallState_, now);
}

bool RunState::groupProbeDue(Clock::WallTime now, std::int64_t probeSec) const {
    std::lock_guard lock(mutex_);
    // The gap is compared in fractional seconds: for example, 29.5 s elapsed with probeSec 30 is
    // not yet due. lastGroupProbeAt_ starts at the clock's epoch, not in the distant past.
    return std::chrono::duration<double>(now - lastGroupProbeAt_).count() >= static_cast<double>(probeSec);
}

void RunState::noteGroupProbe(Clock::WallTime now) {
    std::lock_guard lock(mutex_);
    lastGroupProbeAt_ = now;
}

std::optional<std::string> RunState::activeMember() const {
    std::lock_guard lock(mutex_);
    return activeMember_;
}

bool RunState::setActiveMember(const std::optional<std::string>& member) {
    std::lock_guard lock(mutex_);
    // An unknown current member always counts as a change, even when `member` is also empty.
    if (activeMember_ && activeMember_ == member) return false;
    activeMember_ = member;
    return true;
}

Clock::WallTime RunState::noteWake(Clock::WallTime now) {
    std::lock_guard lock(mutex_);
    return std::exchange(lastWakeAt_, now);
}

Clock::WallTime RunState::lastWakeAt() const {
    std::lock_guard lock(mutex_);
    return lastWakeAt_;
}

void RunState::noteNetChange(Clock::WallTime now) {
    std::lock_guard lock(mutex_);
    lastNetChangeAt_ = now;
}

Clock::WallTime RunState::lastNetChangeAt() const {
    std::lock_guard lock(mutex_);
    return lastNetChangeAt_;
}

void RunState::setRunningConfig(std::string text) {
    std::lock_guard lock(mutex_);
    runningConfig_ = std::move(text);
}

bool RunState::runs(const std::string& text) const {
    std::lock_guard lock(mutex_);
    // With no running text recorded yet, every text counts as running.
    return !runningConfig_ || *runningConfig_ == text;
}

namespace {
std::pair<std::size_t, std::size_t> fingerprint(const std::string& text) {
    // Texts with equal size and equal std::hash count as the same configuration.
    return {text.size(), std::hash<std::string>{}(text)};
}
}  // namespace

void RunState::noteFailedAtStart(const std::string& text) {
    const auto print = fingerprint(text);
    std::lock_guard lock(mutex_);
    failedAtStart_ = print;
}

bool RunState::failedAtStart(const std::string& text) const {
    const auto print = fingerprint(text);
    std::lock_guard lock(mutex_);
    return failedAtStart_ == print;
}

void RunState::setControllerSecret(std::string secret) {
    std::lock_guard lock(mutex_);
    controllerSecret_ = std::move(secret);
}

std::string RunState::controllerSecret() const {
    std::lock_guard lock(mutex_);
    return controllerSecret_;
}

}  // namespace kavri
