#include "platform/runtime/child_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace kavri {
namespace {

// The thread that makes every child: it waits for work for as long as the
// process lives (its state is never freed, so no exit handler ends it early).
class LauncherThread {
public:
    static LauncherThread& instance() {
        static LauncherThread* launcher = new LauncherThread;
        return *launcher;
    }

    pid_t run(const ChildLauncher::Program& child) {
        std::packaged_task<pid_t()> task([&child] { return forkExec(child); });
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
        }
        changed_.notify_one();
        return result.get();
    }

private:
    LauncherThread() {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        for (;;) {
            std::packaged_task<pid_t()> task;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    static pid_t forkExec(const ChildLauncher::Program& child) {
        // Everything the child uses is made before the fork: between fork
        // and exec only async-signal-safe calls.
        std::vector<std::string> argText{child.program.string()};
        argText.insert(argText.end(), child.arguments.begin(), child.arguments.end());
        std::vector<char*> argv;
        for (auto& a : argText) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string program = child.program.string();
        const std::string workDir = child.workDir.string();
        const pid_t parent = ::getpid();
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0) throw std::system_error(errno, std::generic_category(), "open /dev/null");

        const pid_t pid = ::fork();
        if (pid < 0) {
            const int err = errno;
            ::close(null);
            throw std::system_error(err, std::generic_category(), "fork");
        }
        if (pid == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(126);  // the parent ended already
            sigset_t all;
            sigemptyset(&all);
            ::sigprocmask(SIG_SETMASK, &all, nullptr);
            ::dup2(null, 0);
            if (child.output >= 0) {
                ::dup2(child.output, 1);
                ::dup2(child.output, 2);
            }
            ::syscall(SYS_close_range, 3u, ~0u, 0u);
            if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(126);
            ::execve(program.c_str(), argv.data(), environ);
            ::_exit(127);
        }
        ::close(null);
        ::setpgid(pid, pid);  // also here, so the group exists once we return
        return pid;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::packaged_task<pid_t()>> queue_;
};

}  // namespace

pid_t ChildLauncher::launch(const Program& child) { return LauncherThread::instance().run(child); }

}  // namespace kavri
