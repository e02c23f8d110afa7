#pragma once
// Runs this process out of file descriptors for a while: no new descriptor
// numbered at or above a limit can be made while a DescriptorLimit lives
// (the soft RLIMIT_NOFILE, given back after).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavri::test {

class DescriptorLimit {
public:
    explicit DescriptorLimit(int limit) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(limit);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0) << std::strerror(errno);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    // The lowest descriptor number free now: with a limit there, every
    // descriptor below it is in use and none can be made.
    static int lowestFree() {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(fd);
        return fd;
    }

private:
    rlimit saved_{};
};

}  // namespace kavri::test
