#pragma once

#include <functional>
#include <thread>

#include "platform/runtime/file_descriptor.h"

namespace kavri {

// Tells, without polling, when the real-time clock jumps: set by hand or by
// a time service, and on every resume from suspend, which the kernel treats
// as such a jump (the time slept is added to the real-time clock and not to
// the monotonic one). A timer far in the future that the kernel cancels at
// each jump (timerfd, TFD_TIMER_CANCEL_ON_SET). `jumped` runs on the
// watch's own thread after each jump.
class ClockJumpWatch {
public:
    explicit ClockJumpWatch(std::function<void()> jumped);
    // Stops the thread and waits for it (never call from `jumped`).
    ~ClockJumpWatch();
    ClockJumpWatch(const ClockJumpWatch&) = delete;
    ClockJumpWatch& operator=(const ClockJumpWatch&) = delete;

    // False when the watch could not be set up (no timer or thread to be
    // had): the owner has to look for jumps itself. The reason was logged.
    bool active() const { return thread_.joinable(); }

private:
    // Sets the timer again, a year ahead.
    bool arm();
    void run();

    std::function<void()> jumped_;
    FileDescriptor timer_;
    FileDescriptor stop_;  // an eventfd the destructor writes
    std::thread thread_;
};

}  // namespace kavri
