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

#include "platform/runtime/file_descriptor.h"

namespace kavri {

// One engine program running as our child (ChildLauncher: its own process
// group, killed when durnel ends). Its output goes to our log, each line
// tagged "engine:", and its last lines are kept. When it ends without being
// stopped, the exit handler is called once, on the process's own watcher
// thread, after the exit has been reaped.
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

    // Starts the program; throws std::system_error when it cannot.
    EngineProcess(const std::filesystem::path& program, std::vector<std::string> arguments,
                  const std::filesystem::path& workDir, ExitHandler onExit);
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
    void readOutput(bool toEnd);
    void takeLine(std::string line);
    void reap();

    FileDescriptor output_;   // the read end of its output
    FileDescriptor exitFd_;   // pidfd: readable once it has exited
    FileDescriptor wakeFd_;   // eventfd: the watcher's stop
    pid_t pid_ = -1;
    ExitHandler onExit_;
    std::string partial_;  // output after its last line break
    bool dropping_ = false;  // the current line went past maxLineBytes

    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    bool stopping_ = false;
    std::optional<Exit> exit_;
    std::deque<std::string> lastLines_;
    std::jthread watcher_;
};

}  // namespace kavri
