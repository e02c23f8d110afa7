/*
 * Runs one thread that polls the caller's descriptor together with an eventfd of its own, calling
 * the callback each time the descriptor is ready. The destructor writes the eventfd and joins the
 * thread, so the callback never runs once destruction is done.
 */
#include "platform/runtime/descriptor_watch.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "platform/runtime/log.h"
#include "platform/runtime/thread_body.h"

namespace kavri {

DescriptorWatch::DescriptorWatch(std::string what, int fd, std::function<bool()> readable)
    : what_(std::move(what)), fd_(fd), readable_(std::move(readable)) {
    stop_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_) throw std::system_error(errno, std::generic_category(), "eventfd");
    thread_ = std::thread([this] { ThreadBody::run(what_, [this] { run(); }); });
}

DescriptorWatch::~DescriptorWatch() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
}

void DescriptorWatch::run() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    while (true) {
        fds[0].revents = fds[1].revents = 0;
        // With no timeout, the thread sleeps until one of the two descriptors is ready or a signal
        // interrupts the wait.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            Log::line("[Kavri] !! " + what_ + " ended: " + std::strerror(errno));
            return;
        }
        // The stop signal wins over a descriptor that is ready at the same time.
        if (fds[1].revents != 0) return;
        // A hang-up or error on the watched descriptor ends the thread without a log line.
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        if (!readable_()) return;
    }
}

}  // namespace kavri
