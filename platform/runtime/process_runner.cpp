#include "platform/runtime/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/runtime/child_launcher.h"
#include "platform/runtime/file_descriptor.h"

namespace kavri {

namespace {

// How often a child is looked at when the system cannot tell of its end.
constexpr std::chrono::milliseconds exitPollInterval{50};

enum class Read { more, nothingNow, ended };

// Appends one read of `fd` (non-blocking) to `output`, up to its cap.
Read readOnce(int fd, std::string& output) {
    char buffer[16384];
    ssize_t n;
    do {
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN ? Read::nothingNow : Read::ended;
    if (n == 0) return Read::ended;
    const std::size_t room = ProcessRunner::maxOutputBytes - output.size();
    output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    return Read::more;
}

}  // namespace

ProcessRunner::Result ProcessRunner::run(const std::string& program, const std::vector<std::string>& arguments,
                                         const std::map<std::string, std::string>& environment, Collect collect) {
    Options options;
    options.environment = environment;
    options.collect = collect;
    return run(program, arguments, options);
}

ProcessRunner::Result ProcessRunner::run(const std::string& program, const std::vector<std::string>& arguments,
                                         const Options& options) {
    const auto deadline = std::chrono::steady_clock::now() + options.timeLimit;
    // Written once a stop is requested; polled beside the program's output.
    const FileDescriptor stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopped) return {};
    const std::stop_callback onStop(options.stop, [fd = stopped.get()] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    });

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    FileDescriptor output(fds[0]);
    pid_t pid = -1;
    {
        const FileDescriptor writeEnd(fds[1]);
        ChildLauncher::Program child{program, arguments, options.workDir, writeEnd.get(),
                                     options.collect == Collect::errorOnly, options.environment, options.box};
        try {
            pid = ChildLauncher::launch(child);
        } catch (const std::system_error&) {
            return {};
        }
    }
    ::fcntl(output.get(), F_SETFL, O_NONBLOCK);

    Result result;
    // Ends what the program started (under a session of its own too), its
    // group, then reaps the program; the program and its group keep their
    // ids until then, so no other process can be hit.
    const auto end = [&](int* status) {
        ChildLauncher::endFamily(pid);
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);  // also when it left the group
        const int reaped = ChildLauncher::reap(pid);
        if (status) *status = reaped;
    };
    // Readable once the program has ended.
    const FileDescriptor exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    bool reading = true;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            end(nullptr);
            result.timedOut = true;
            return result;
        }
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (!exited) wait = std::min(wait, exitPollInterval);
        pollfd polled[3] = {
            {stopped.get(), POLLIN, 0}, {exited.get(), POLLIN, 0}, {reading ? output.get() : -1, POLLIN, 0}};
        const int ready =
            ::poll(polled, 3, static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 60000)));
        if (ready < 0 && errno != EINTR) {
            end(nullptr);
            return result;
        }
        if (polled[0].revents) {
            end(nullptr);
            result.stopped = true;
            return result;
        }
        // One read a turn, so that a program that never stops writing still
        // meets its time limit and its stop.
        if (reading && polled[2].revents) reading = readOnce(output.get(), result.output) != Read::ended;
        siginfo_t info{};
        if (exited ? polled[1].revents != 0
                   : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                         info.si_pid == pid) {
            int status = 0;
            // What the program wrote is in the pipe by now; whatever of its
            // group lives on is ended and not waited for.
            end(&status);
            for (int turn = 0; reading && turn < 64 && readOnce(output.get(), result.output) == Read::more; ++turn) {
            }
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return result;
        }
    }
}

}  // namespace kavri
