/*
 * Tests ProcessRunner::run: which streams are collected, the output cap, the exit status and -1
 * for a program that cannot start. It also checks how a run ends while a background child still
 * holds the output, and that a time limit or a stop request ends both the program and the children
 * it started. running reads the process state from /proc, so a reaped or zombie child counts as
 * ended.
 */
#include "platform/runtime/process_runner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/support/fake_bundle.h"
#include "tests/support/temp_dir.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;

// Whether a process still runs (a zombie has ended).
bool running(pid_t pid) {
    // A stat line reads "pid (name) state …". The name may hold spaces or parentheses, so the
    // state is taken two characters after the last ')'. For "123 (sleep) Z …" the ')' is at 10 and
    // the state at 12 is 'Z', giving false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No stat line means the process has been reaped, which also counts as not running.
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(ProcessRunnerTest, CollectsTheStreamsAskedForUpToItsCapAndTheExitStatus) {
    const auto sh = [](const std::string& script, ProcessRunner::Collect collect) {
        return ProcessRunner::run("/bin/sh", {"-c", script}, {}, collect);
    };
    using Collect = ProcessRunner::Collect;
    auto r = sh("echo out; echo err >&2; exit 3", Collect::outputAndError);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.output, "out\nerr\n");

    r = sh("echo out; echo err >&2", Collect::errorOnly);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "err\n");

    // A program that prints past the cap still runs to its end; the rest is dropped.
    r = sh("head -c 3000000 /dev/zero; exit 4", Collect::outputAndError);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.output.size(), ProcessRunner::maxOutputBytes);

    // A program that cannot be started yields status -1.
    EXPECT_EQ(ProcessRunner::run("/no/such/program", {}).status, -1);
}

// The background sleep inherits the output pipe, yet run must return once the shell exits with 2.
// The sleep is then expected to be ended, not left running for 1000 s.
TEST(ProcessRunnerTest, AProgramEndsItsRunThoughAChildOfItsOwnStillHoldsItsOutput) {
    test::TempDir temp;
    const auto r = ProcessRunner::run(
        "/bin/sh", {"-c", "sleep 1000 & echo $! > '" + (temp / "child").string() + "'; echo done; exit 2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, "done\n");
    const pid_t child = std::stoi(test::readFile(temp / "child"));
    EXPECT_TRUE(test::eventually([&] { return !running(child); }));
}

TEST(ProcessRunnerTest, AProgramPastItsTimeLimitOrStoppedIsEndedWithWhatItStarted) {
    for (const bool byStop : {false, true}) {
        SCOPED_TRACE(byStop ? "stopped" : "past its time limit");
        test::TempDir temp;
        const fs::path child = temp / "child";
        // Both the program and its child would run for good.
        const std::string script = "sleep 1000 & echo $! > '" + (child.string() + ".tmp") + "'; mv '" + child.string() +
                                   ".tmp' '" + child.string() + "'; echo started; sleep 1000";
        ProcessRunner::Options options;
        std::stop_source stop;
        options.stop = stop.get_token();
        // In the stop case the default limit leaves only the stop to end the run; otherwise 300 ms
        // with no stop ends it.
        options.timeLimit = byStop ? ProcessRunner::defaultTimeLimit : std::chrono::milliseconds(300);
        std::jthread stopper([&] {
            // The stop is requested only after the child's pid file exists, so a child was surely
            // started before the run is ended.
            if (byStop && test::eventually([&] { return fs::exists(child); })) stop.request_stop();
        });
        const auto r = ProcessRunner::run("/bin/sh", {"-c", script}, options);
        stopper.join();
        // Both ways of ending report status -1, and the stopped and timedOut flags tell them
        // apart.
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.stopped, byStop);
        EXPECT_EQ(r.timedOut, !byStop);
        // (A loaded machine may reach the limit before the child started.)
        if (!fs::exists(child)) continue;
        const pid_t sleeper = std::stoi(test::readFile(child));
        EXPECT_TRUE(test::eventually([&] { return !running(sleeper); }));
    }
}

}  // namespace
}  // namespace kavri
