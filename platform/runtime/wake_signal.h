#pragma once

#include <mutex>
#include <stop_token>

#include "platform/runtime/clock.h"

namespace kavri {

// A loop's wait for its next deadline that other threads can end early: the
// loop sleeps on its clock until the deadline or a wake(), whichever comes
// first, and then looks at what changed. A wake() while the loop is busy is
// kept for its next wait, which then returns at once.
class WakeSignal {
public:
    // Sleeps on `clock` for `d` or until woken. Returns false when a stop was
    // requested on `stop` (before or during the wait).
    bool waitFor(Clock& clock, Clock::Duration d, std::stop_token stop);
    // Ends the current wait, or the next one when none runs.
    void wake();

private:
    std::mutex mutex_;
    bool pending_ = false;
    std::stop_source* waiting_ = nullptr;  // the wait under way, if any
};

}  // namespace kavri
