#include "platform/runtime/wake_signal.h"

namespace kavri {

bool WakeSignal::waitFor(Clock& clock, Clock::Duration d, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    // The clock's sleep ends on a stop of its token: one source that either
    // a wake or the loop's own stop requests.
    std::stop_source wait;
    {
        std::lock_guard lock(mutex_);
        if (pending_) {
            pending_ = false;
            return true;
        }
        waiting_ = &wait;
    }
    {
        std::stop_callback onStop(stop, [&wait] { wait.request_stop(); });
        clock.sleepFor(d, wait.get_token());
    }
    std::lock_guard lock(mutex_);
    waiting_ = nullptr;
    pending_ = false;
    return !stop.stop_requested();
}

void WakeSignal::wake() {
    std::lock_guard lock(mutex_);
    if (waiting_)
        waiting_->request_stop();
    else
        pending_ = true;
}

}  // namespace kavri
