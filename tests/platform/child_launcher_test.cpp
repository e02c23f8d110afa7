// The one way children are started: they end with their parent, whatever
// started them, and what they leave behind ends with them.
#include "platform/runtime/child_launcher.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "platform/engine/engine_process.h"
#include "platform/runtime/file_descriptor.h"
#include "platform/runtime/process_runner.h"
#include "testing/child_process.h"
#include "tests/support/temp_dir.h"

using namespace kavri;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Waits until the process `pid` (not necessarily our child) has ended, at
// most `limit`; true when it has.
bool waitGone(pid_t pid, std::chrono::milliseconds limit) {
    const FileDescriptor fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd) return errno == ESRCH;
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Waits until `file` holds a line and returns it as a process id.
pid_t waitPid(const fs::path& file, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(file);
        std::string line;
        if (std::getline(in, line) && in.good() && !line.empty()) return static_cast<pid_t>(std::stoi(line));
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

}  // namespace

// The parent of the next test: starts a long child the way it is asked to
// (a check through ProcessRunner, or the engine), then waits to be killed.
TEST(ChildLauncherChildProcess, StartsAChildAndWaits) {
    const char* how = std::getenv("KAVRI_TEST_START");
    const char* pidFile = std::getenv("KAVRI_TEST_PID_FILE");
    if (!how || !pidFile) GTEST_SKIP() << "runs only as the parent of EveryChildEndsWithItsParent";
    const std::string script = std::string("echo $$ > ") + pidFile + ".part && mv " + pidFile + ".part " + pidFile +
                               " && exec sleep 300";
    if (std::string(how) == "runner") {
        ProcessRunner::run("/bin/sh", {"-c", script});
    } else {
        EngineProcess engine("/bin/sh", {"-c", script}, fs::path(pidFile).parent_path(), nullptr);
        engine.waitExit(300s);
    }
}

TEST(ChildLauncher, EveryChildEndsWithItsParent) {
    for (const char* how : {"runner", "engine"}) {
        SCOPED_TRACE(how);
        const test::TempDir dir;
        ChildProcess parent(fs::read_symlink("/proc/self/exe"),
                            {"--gtest_filter=ChildLauncherChildProcess.StartsAChildAndWaits"},
                            {{"KAVRI_TEST_START", how}, {"KAVRI_TEST_PID_FILE", (dir / "child.pid").string()}},
                            dir / "stderr", dir / "stdout");
        const pid_t child = waitPid(dir / "child.pid", 30s);
        ASSERT_GT(child, 0) << parent.output();
        parent.kill(SIGKILL);
        EXPECT_TRUE(waitGone(child, 30s)) << "the child outlived its parent";
    }
}

// An engine program that puts a grandchild under a session of its own (out
// of its group): a subreaper adopts it and ends it with the engine, whether
// it is stopped or ends by itself. A child the process had before (as durnel
// has the shell's logger of its output) is left alone.
TEST(ChildLauncher, WhatTheEngineLeavesBehindEndsWithIt) {
    const test::TempDir own;
    ChildProcess before("/bin/sleep", {"300"}, {}, own / "sleep.err");
    ChildLauncher::becomeSubreaper();
    ASSERT_TRUE(ChildLauncher::isSubreaper());
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped" : "ended by itself");
        const test::TempDir dir;
        // The middle shell starts the grandchild and ends at once, leaving
        // it to us; the engine then waits (or ends once it is told).
        std::ofstream(dir / "grandchild.sh")
            << "echo $$ > grandchild.part && mv grandchild.part grandchild.pid && exec sleep 300\n";
        const std::string script = "sh -c 'setsid sh grandchild.sh > /dev/null 2>&1 &'; "
                                   "while [ ! -e end ]; do sleep 0.05; done";
        std::promise<void> ended;
        EngineProcess engine("/bin/sh", {"-c", script}, dir.path(), [&](const EngineProcess::Exit&) { ended.set_value(); });
        const pid_t grandchild = waitPid(dir / "grandchild.pid", 30s);
        ASSERT_GT(grandchild, 0);
        ASSERT_NE(::getsid(grandchild), ::getsid(engine.pid()));
        if (stopped) {
            engine.stop(1s);
        } else {
            std::ofstream(dir / "end") << "";
            ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
        }
        EXPECT_TRUE(waitGone(grandchild, 30s));
        // Reaped too: no child of ours has ended unreaped.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), 0);
        EXPECT_TRUE(before.running());
    }
}

// A program that closes its output and runs on: its last words (even without
// a line break) are logged once the output ends, and the watcher sleeps until
// the program ends instead of turning on the closed pipe.
TEST(EngineProcess, TheWatcherSeesTheEndOfOutputWhileTheProgramRuns) {
    const test::TempDir dir;
    EngineProcess engine("/bin/sh", {"-c", "printf 'last words'; exec > /dev/null 2>&1; exec sleep 300"}, dir.path(),
                         nullptr);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (engine.lastLines().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(engine.lastLines(), std::vector<std::string>{"last words"});
    // Every thread of this process but this one sleeps: a watcher that
    // turned on the closed pipe would always be running.
    const auto othersAsleep = [] {
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            if (std::stoi(task.path().filename().string()) == static_cast<int>(::gettid())) continue;
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'R') return false;
        }
        return true;
    };
    int asleep = 0;
    while (asleep < 20 && std::chrono::steady_clock::now() < deadline) {
        asleep = othersAsleep() ? asleep + 1 : 0;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(asleep, 20) << "a thread keeps running";
    EXPECT_FALSE(engine.exited());
    engine.stop(1s);
}
