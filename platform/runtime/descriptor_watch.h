#pragma once

#include <functional>
#include <string>
#include <thread>

#include "platform/runtime/file_descriptor.h"

namespace kavri {

// A thread that waits, without polling, for one descriptor to become
// readable and calls `readable` each time, until it is destroyed, the
// descriptor fails or hangs up, or `readable` returns false. `what` names it
// ("the watch of ...") in its log lines and its thread's. The descriptor
// belongs to the caller and must outlive the watch.
class DescriptorWatch {
public:
    // Throws std::system_error when no stop signal or thread can be had.
    DescriptorWatch(std::string what, int fd, std::function<bool()> readable);
    // Stops the thread and waits for it (never call from `readable`).
    ~DescriptorWatch();
    DescriptorWatch(const DescriptorWatch&) = delete;
    DescriptorWatch& operator=(const DescriptorWatch&) = delete;

private:
    void run();

    std::string what_;
    int fd_;
    std::function<bool()> readable_;
    FileDescriptor stop_;  // an eventfd the destructor writes
    std::thread thread_;
};

}  // namespace kavri
