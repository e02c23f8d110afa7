#pragma once

#include <functional>
#include <memory>

#include "platform/runtime/descriptor_watch.h"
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
    ~ClockJumpWatch() = default;
    ClockJumpWatch(const ClockJumpWatch&) = delete;
    ClockJumpWatch& operator=(const ClockJumpWatch&) = delete;

    // False when the watch could not be set up (no timer or thread to be
    // had): the owner has to look for jumps itself. The reason was logged.
    bool active() const { return watch_ != nullptr; }

private:
    // Sets the timer again, a year ahead.
    bool arm();
    // The timer fired or was cancelled: false when it cannot be set again.
    bool fired();

    std::function<void()> jumped_;
    FileDescriptor timer_;
    std::unique_ptr<DescriptorWatch> watch_;  // ends before timer_ closes
};

}  // namespace kavri
