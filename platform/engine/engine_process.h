#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/file_descriptor.h"

namespace kavri {

class ProcessBox;

// One engine program running as our child (ChildLauncher: its own process
// group, killed when durnel ends, in its box when it is given one). Its
// output goes to our log, each line tagged "engine:", cut to maxLineBytes and
// at most `logBudget` lines per `logInterval` (one line says how many more
// were left out), and its last lines are kept. It is watched until it ends,
// whether or not it keeps its output open. When it ends without being
// stopped, the exit handler is called once, on the process's own watcher
// thread, after the exit has been reaped; whatever it left behind is ended
// with it.
class EngineProcess {
public:
    struct Exit {
        std::string status;  // "exit status 1", "killed by signal 9"
        std::vector<std::string> lastLines;
    };
    using ExitHandler = std::function<void(const Exit&)>;

    // How many of its last lines are kept, and how long one may be.
    static constexpr std::size_t keptLines = 20;
    static constexpr std::size_t maxLineBytes = 2048;

    struct Options {
        const ProcessBox* box = nullptr;  // the confinement it runs in; none: no box
        std::size_t logBudget = 200;       // lines of its output logged per interval
        std::chrono::milliseconds logInterval{10000};
        // How often a subreaper collects what the program left behind and
        // has ended.
        std::chrono::milliseconds reapInterval{5000};
        Clock* clock = nullptr;  // none: the system's
    };

    // Starts the program; throws std::system_error when it cannot.
    EngineProcess(const std::filesystem::path& program, std::vector<std::string> arguments,
                  const std::filesystem::path& workDir, ExitHandler onExit);
    EngineProcess(const std::filesystem::path& program, std::vector<std::string> arguments,
                  const std::filesystem::path& workDir, ExitHandler onExit, const Options& options);
    // Stops it (SIGKILL at once when still running).
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool exited() const;
    // Waits until it has exited, `timeout` passed or `stop` was requested;
    // true when it has exited.
    bool waitExit(std::chrono::milliseconds timeout, std::stop_token stop = {}) const;
    // The exit, once there is one.
    std::optional<Exit> exit() const;
    std::vector<std::string> lastLines() const;

    // Ends it without calling the exit handler: SIGTERM to its group, SIGKILL
    // when it has not exited after `grace`; returns once it is reaped (or, on
    // the watcher's own thread, once the signals are sent).
    void stop(std::chrono::milliseconds grace);

private:
    void watch();
    // False once the output has ended.
    bool readOutput(bool toEnd);
    void takeLine(std::string line);
    void logLine(const std::string& line);
    void logDropped();
    void reap();

    FileDescriptor output_;   // the read end of its output
    FileDescriptor exitFd_;   // pidfd: readable once it has exited
    FileDescriptor wakeFd_;   // eventfd: the watcher's stop
    pid_t pid_ = -1;
    ExitHandler onExit_;
    std::string partial_;  // output after its last line break
    bool dropping_ = false;  // the current line went past maxLineBytes
    Options options_;
    Clock* clock_;
    Clock::MonoTime windowStart_{};  // of the current log interval
    std::size_t windowLines_ = 0;    // logged in it
    std::size_t dropped_ = 0;        // left out of the log since the last say

    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    bool stopping_ = false;
    std::optional<Exit> exit_;
    std::deque<std::string> lastLines_;
    std::jthread watcher_;
};

}  // namespace kavri
