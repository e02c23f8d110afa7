// The watch of the real-time clock's jumps.
#include "platform/runtime/clock_jump_watch.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

using namespace kavri;
using namespace std::chrono_literals;

// Setting the clock takes the right to (CAP_SYS_TIME): without it, the test
// is skipped. The clock is set a tenth of a millisecond ahead, so that no
// other program sees time go back.
TEST(ClockJumpWatch, TellsEachJumpOfTheRealTimeClock) {
    std::mutex mutex;
    std::condition_variable told;
    int jumps = 0;
    ClockJumpWatch watch([&] {
        std::lock_guard lock(mutex);
        ++jumps;
        told.notify_all();
    });
    ASSERT_TRUE(watch.active());

    for (int expected = 1; expected <= 2; ++expected) {
        timespec now{};
        ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
        now.tv_nsec += 100'000;
        if (now.tv_nsec >= 1'000'000'000) {
            now.tv_nsec -= 1'000'000'000;
            ++now.tv_sec;
        }
        if (::clock_settime(CLOCK_REALTIME, &now) != 0) {
            ASSERT_EQ(errno, EPERM);
            GTEST_SKIP() << "the clock cannot be set here";
        }
        std::unique_lock lock(mutex);
        EXPECT_TRUE(told.wait_for(lock, 10s, [&] { return jumps >= expected; })) << "jump " << expected;
        EXPECT_EQ(jumps, expected);
    }
}
