// The watch of one file, and the wait that a wake ends early.
#include "platform/runtime/file_watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/runtime/fake_clock.h"
#include "platform/runtime/wake_signal.h"
#include "tests/support/temp_dir.h"

using namespace kavri;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Counts the watch's reports of "watched" in a fresh folder.
class Watched {
public:
    Watched() : watch_(dir / "watched", [this] { reported(); }) {}

    // Waits (at most 10 s of real time) until the watch has reported more
    // than `n` times; the count then.
    int moreThan(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return count_ > n; });
        return count_;
    }

    test::TempDir dir;
    FileWatch& watch() { return watch_; }

private:
    void reported() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    FileWatch watch_;
};

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

}  // namespace

TEST(FileWatch, ReportsEachChangeOfItsFileAndNoneOfItsNeighbours) {
    Watched w;
    ASSERT_TRUE(w.watch().active());
    const fs::path file = w.dir / "watched";
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"created", [&] { write(file, "a"); }},
        {"written in place", [&] { write(file, "b"); }},
        {"replaced by a rename",
         [&] {
             write(w.dir / "watched.tmp", "c");
             fs::rename(w.dir / "watched.tmp", file);
         }},
        {"removed", [&] { fs::remove(file); }},
    };
    int seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A neighbour changes first: were it reported, the count would run
        // ahead of the changes of the file.
        write(w.dir / "neighbour", c.name);
        c.change();
        seen = w.moreThan(seen);
        EXPECT_EQ(seen, &c - cases.data() + 1);
    }
}

TEST(FileWatch, AFolderThatCannotBeWatchedLeavesItInactive) {
    test::TempDir dir;
    FileWatch watch(dir / "missing" / "watched", [] {});
    EXPECT_FALSE(watch.active());
}

TEST(WakeSignal, AWakeEndsTheWaitOrTheNextOneAndAStopEndsIt) {
    FakeClock clock;
    WakeSignal signal;
    std::stop_source stop;

    // Woken before the wait: the wait returns at once, once.
    signal.wake();
    EXPECT_TRUE(signal.waitFor(clock, 1h, stop.get_token()));

    // Woken during the wait, with no time passing.
    std::jthread waker([&] {
        ASSERT_TRUE(clock.waitForSleepers(1));
        signal.wake();
    });
    EXPECT_TRUE(signal.waitFor(clock, 1h, stop.get_token()));
    waker.join();

    // The deadline ends it as before.
    std::jthread advancer([&] {
        ASSERT_TRUE(clock.waitForSleepers(1));
        clock.advance(1h);
    });
    EXPECT_TRUE(signal.waitFor(clock, 1h, stop.get_token()));
    advancer.join();

    // A stop ends it with false.
    std::jthread stopper([&] {
        ASSERT_TRUE(clock.waitForSleepers(1));
        stop.request_stop();
    });
    EXPECT_FALSE(signal.waitFor(clock, 1h, stop.get_token()));
}
