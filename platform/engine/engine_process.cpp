#include "platform/engine/engine_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/runtime/child_launcher.h"
#include "platform/runtime/log.h"
#include "platform/runtime/thread_body.h"

namespace kavri {
namespace {

// How much of its output one turn of the watcher reads.
constexpr std::size_t kReadBytes = 16 * 1024;
// Reads after the exit: what it wrote last is in the pipe by then.
constexpr int kDrainTurns = 64;

std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// Printable text only: control bytes (colour escapes included) become "?".
std::string printable(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = '?';
    return line;
}

}  // namespace

EngineProcess::EngineProcess(const std::filesystem::path& program, std::vector<std::string> arguments,
                             const std::filesystem::path& workDir, ExitHandler onExit)
    : EngineProcess(program, std::move(arguments), workDir, std::move(onExit), Options{}) {}

EngineProcess::EngineProcess(const std::filesystem::path& program, std::vector<std::string> arguments,
                             const std::filesystem::path& workDir, ExitHandler onExit, const Options& options)
    : onExit_(std::move(onExit)),
      options_(options),
      clock_(options.clock ? options.clock : &Clock::system()) {
    windowStart_ = clock_->monoNow();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    output_ = FileDescriptor(fds[0]);
    FileDescriptor writeEnd(fds[1]);
    wakeFd_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd_) throw std::system_error(errno, std::generic_category(), "eventfd");
    ChildLauncher::Program child;
    child.program = program;
    child.arguments = std::move(arguments);
    child.workDir = workDir;
    child.output = writeEnd.get();
    child.box = options.box;
    pid_ = ChildLauncher::launch(child);
    exitFd_ = FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!exitFd_) {
        const int err = errno;
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ChildLauncher::reap(pid_);
        throw std::system_error(err, std::generic_category(), "pidfd_open");
    }
    ::fcntl(output_.get(), F_SETFL, O_NONBLOCK);
    try {
        watcher_ = std::jthread([this] { ThreadBody::run("the engine's watcher", [this] { watch(); }); });
    } catch (...) {
        ::kill(-pid_, SIGKILL);
        reap();
        throw;
    }
}

EngineProcess::~EngineProcess() { stop(std::chrono::milliseconds(0)); }

bool EngineProcess::exited() const {
    std::lock_guard lock(mutex_);
    return exit_.has_value();
}

bool EngineProcess::waitExit(std::chrono::milliseconds timeout, std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, stop, timeout, [this] { return exit_.has_value(); });
}

std::optional<EngineProcess::Exit> EngineProcess::exit() const {
    std::lock_guard lock(mutex_);
    return exit_;
}

std::vector<std::string> EngineProcess::lastLines() const {
    std::lock_guard lock(mutex_);
    return {lastLines_.begin(), lastLines_.end()};
}

void EngineProcess::stop(std::chrono::milliseconds grace) {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (!exit_) {
            // The group keeps its id until its leader is reaped, which only
            // the watcher does, after the exit and under this lock: no other
            // process is hit. What the program started outside its group
            // (under a session of its own) ends now.
            ChildLauncher::endFamily(pid_);
            ::kill(-pid_, grace.count() > 0 ? SIGTERM : SIGKILL);
        }
    }
    const bool onWatcher = std::this_thread::get_id() == watcher_.get_id();
    if (onWatcher) return;
    if (grace.count() > 0 && !waitExit(grace)) {
        std::lock_guard lock(mutex_);
        if (!exit_) {
            Log::line("[engine] the engine did not end within " + std::to_string(grace.count()) +
                      " ms of SIGTERM: SIGKILL");
            ::kill(-pid_, SIGKILL);
        }
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
    if (watcher_.joinable()) watcher_.join();
}

void EngineProcess::watch() {
    bool reading = true;
    const int timeout = ChildLauncher::isSubreaper() ? static_cast<int>(options_.reapInterval.count()) : -1;
    for (;;) {
        pollfd polled[3] = {{exitFd_.get(), POLLIN, 0}, {reading ? output_.get() : -1, POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
        const int ready = ::poll(polled, 3, timeout);
        if (ready < 0 && errno != EINTR) break;
        if (ready == 0) ChildLauncher::reapAdopted();
        // Its output may end long before it does (closed, or handed to
        // nobody): then only its exit and a stop are watched.
        if (reading && polled[1].revents) reading = readOutput(false);
        if (polled[0].revents) break;
        if (polled[2].revents) {
            // Woken by stop() once its grace has passed: the program ends
            // now, and the watcher reaps it when the kernel says so.
            std::uint64_t count;
            [[maybe_unused]] const ssize_t n = ::read(wakeFd_.get(), &count, sizeof count);
            ::kill(-pid_, SIGKILL);
        }
    }
    if (reading) readOutput(true);
    logDropped();
    reap();
    std::optional<Exit> unexpected;
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) unexpected = exit_;
    }
    if (unexpected && onExit_) onExit_(*unexpected);
}

bool EngineProcess::readOutput(bool toEnd) {
    char buffer[kReadBytes];
    // Keeps what a line says up to maxLineBytes, however its bytes arrive;
    // the rest of an overlong line is dropped, what it began with is kept.
    const auto keep = [this](const char* data, std::size_t size) {
        if (dropping_) return;
        const std::size_t room = maxLineBytes - std::min(maxLineBytes, partial_.size());
        if (size <= room) {
            partial_.append(data, size);
            return;
        }
        partial_.append(data, room);
        partial_ += "…";
        dropping_ = true;
    };
    bool open = true;
    for (int turn = 0; turn < (toEnd ? kDrainTurns : 1); ++turn) {
        const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (n < 0 && errno != EAGAIN)) open = false;
        if (n <= 0) break;
        std::size_t from = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
            if (buffer[i] != '\n') continue;
            keep(buffer + from, i - from);
            takeLine(std::move(partial_));
            partial_.clear();
            dropping_ = false;
            from = i + 1;
        }
        keep(buffer + from, static_cast<std::size_t>(n) - from);
    }
    if ((toEnd || !open) && !partial_.empty()) {
        takeLine(std::move(partial_));
        partial_.clear();
        dropping_ = false;
    }
    return open;
}

void EngineProcess::takeLine(std::string line) {
    line = printable(std::move(line));
    if (line.empty()) return;
    logLine(line);
    std::lock_guard lock(mutex_);
    lastLines_.push_back(std::move(line));
    if (lastLines_.size() > keptLines) lastLines_.pop_front();
}

void EngineProcess::logLine(const std::string& line) {
    const auto now = clock_->monoNow();
    if (now - windowStart_ >= options_.logInterval) {
        logDropped();
        windowStart_ = now;
        windowLines_ = 0;
    }
    if (windowLines_ >= options_.logBudget) {
        ++dropped_;
        return;
    }
    ++windowLines_;
    Log::line("engine: " + line);
}

void EngineProcess::logDropped() {
    if (dropped_ == 0) return;
    Log::line("[engine] " + std::to_string(dropped_) + " more line(s) of the engine's output left out of the log (" +
              std::to_string(options_.logBudget) + " per " + std::to_string(options_.logInterval.count()) + " ms)");
    dropped_ = 0;
}

void EngineProcess::reap() {
    std::lock_guard lock(mutex_);
    // Whatever else of its group lives on ends with it, and so does what it
    // left outside its group; the leader, a zombie by now, holds its id
    // until it is reaped here.
    ::kill(-pid_, SIGKILL);
    ChildLauncher::endFamily(pid_);
    const int status = ChildLauncher::reap(pid_);
    exit_ = Exit{describeStatus(status), {lastLines_.begin(), lastLines_.end()}};
    changed_.notify_all();
}

}  // namespace kavri
