/*
 * Sets a timerfd on the real-time clock to expire a year ahead with TFD_TIMER_CANCEL_ON_SET, and
 * hands its descriptor to a DescriptorWatch whose thread calls fired() whenever it becomes
 * readable. fired() tells a jump from a plain expiry by the read failing with ECANCELED, then sets
 * the timer again before calling the owner's callback.
 */
#include "platform/runtime/clock_jump_watch.h"

#include <sys/timerfd.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "platform/runtime/log.h"

namespace kavri {

ClockJumpWatch::ClockJumpWatch(std::function<void()> jumped) : jumped_(std::move(jumped)) {
    // Nonblocking, so the read in fired() returns at once when nothing is pending.
    timer_ = FileDescriptor(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer_ || !arm()) {
        Log::line(std::string("[Kavri] !! no watch of the clock's jumps: ") + std::strerror(errno));
        return;
    }
    try {
        watch_ = std::make_unique<DescriptorWatch>("the watch of the clock's jumps", timer_.get(),
                                                   [this] { return fired(); });
    } catch (const std::system_error& e) {
        Log::line(std::string("[Kavri] !! no watch of the clock's jumps: ") + e.what());
    }
}

bool ClockJumpWatch::arm() {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    itimerspec at{};
    // A year ahead, so the timer all but never expires on its own; an expiry is read without
    // ECANCELED and only sets it again.
    at.it_value.tv_sec = now.tv_sec + 365 * 24 * 3600;
    return ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &at, nullptr) == 0;
}

bool ClockJumpWatch::fired() {
    std::uint64_t expirations = 0;
    // Otherwise the year ran out, or there was nothing to read.
    const bool jumped = ::read(timer_.get(), &expirations, sizeof expirations) < 0 && errno == ECANCELED;
    // Returning false ends the watch's thread, so no later jump is reported.
    if (!arm()) {
        Log::line(std::string("[Kavri] !! the watch of the clock's jumps ended: ") + std::strerror(errno));
        return false;
    }
    if (jumped) jumped_();
    return true;
}

}  // namespace kavri
