#include "platform/runtime/clock_jump_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "platform/runtime/log.h"
#include "platform/runtime/thread_body.h"

namespace kavri {

ClockJumpWatch::ClockJumpWatch(std::function<void()> jumped) : jumped_(std::move(jumped)) {
    timer_ = FileDescriptor(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
    stop_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!timer_ || !stop_ || !arm()) {
        Log::line(std::string("[Kavri] !! no watch of the clock's jumps: ") + std::strerror(errno));
        return;
    }
    try {
        thread_ = std::thread([this] { ThreadBody::run("the watch of the clock's jumps", [this] { run(); }); });
    } catch (const std::system_error& e) {
        Log::line(std::string("[Kavri] !! no watch of the clock's jumps: ") + e.what());
    }
}

ClockJumpWatch::~ClockJumpWatch() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
}

bool ClockJumpWatch::arm() {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    itimerspec at{};
    at.it_value.tv_sec = now.tv_sec + 365 * 24 * 3600;
    return ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &at, nullptr) == 0;
}

void ClockJumpWatch::run() {
    pollfd fds[2] = {{timer_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    while (true) {
        fds[0].revents = fds[1].revents = 0;
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            Log::line(std::string("[Kavri] !! the watch of the clock's jumps ended: ") + std::strerror(errno));
            return;
        }
        if (fds[1].revents != 0) return;
        std::uint64_t expirations = 0;
        // Otherwise the year ran out, or there was nothing to read.
        const bool jumped = ::read(timer_.get(), &expirations, sizeof expirations) < 0 && errno == ECANCELED;
        if (!arm()) {
            Log::line(std::string("[Kavri] !! the watch of the clock's jumps ended: ") + std::strerror(errno));
            return;
        }
        if (jumped) jumped_();
    }
}

}  // namespace kavri
