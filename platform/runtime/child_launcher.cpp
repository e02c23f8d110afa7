#include "platform/runtime/child_launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/runtime/file_descriptor.h"
#include "platform/runtime/log.h"
#include "platform/runtime/process_box.h"

extern char** environ;

namespace kavri {
namespace {

// The children launch() made and their owners have not reaped yet: never
// taken for adopted ones. Also held across a fork, so that a child is listed
// before anyone can see it.
std::mutex& ownedMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::set<pid_t>& owned() {
    static auto* s = new std::set<pid_t>;
    return *s;
}
// The children this process had before it became a subreaper (a process
// substitution of the shell that started it, say): its own, never adopted.
// Their ids stay theirs, as nobody reaps them here.
std::set<pid_t>& inherited() {
    static auto* s = new std::set<pid_t>;
    return *s;
}
std::atomic<bool> subreaperFlag{false};

// How many rounds endFamily walks the tree while it still finds more.
constexpr int kFamilyRounds = 64;

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';
};

// One line of /proc/<pid>/stat: "pid (name) S ppid ...", the name may hold
// anything, the fields after it follow its last ')'.
bool readEntry(pid_t pid, ProcessEntry& entry) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char text[1024];
    const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0) return false;
    const std::string_view line(text, static_cast<std::size_t>(n));
    const auto close = line.rfind(')');
    if (close == std::string_view::npos || close + 4 >= line.size()) return false;
    entry.pid = pid;
    entry.state = line[close + 2];
    long parent = 0;
    for (std::size_t i = close + 4; i < line.size() && line[i] >= '0' && line[i] <= '9' && parent < (1L << 30); ++i)
        parent = parent * 10 + (line[i] - '0');
    entry.parent = static_cast<pid_t>(parent);
    return true;
}

// Every process the system shows now.
std::vector<ProcessEntry> processTable() {
    std::vector<ProcessEntry> table;
    DIR* dir = ::opendir("/proc");
    if (!dir) return table;
    while (const dirent* e = ::readdir(dir)) {
        long pid = 0;
        const char* c = e->d_name;
        for (; *c >= '0' && *c <= '9' && pid < (1L << 30); ++c) pid = pid * 10 + (*c - '0');
        if (*c != '\0' || pid <= 0) continue;
        ProcessEntry entry;
        if (readEntry(static_cast<pid_t>(pid), entry)) table.push_back(entry);
    }
    ::closedir(dir);
    return table;
}

// The descendants of `root` in `table` (without it), walked without
// recursion.
std::vector<pid_t> descendants(const std::vector<ProcessEntry>& table, pid_t root) {
    std::vector<pid_t> found;
    std::vector<pid_t> queue{root};
    std::set<pid_t> seen{root};
    while (!queue.empty()) {
        const pid_t parent = queue.back();
        queue.pop_back();
        for (const auto& e : table)
            if (e.parent == parent && seen.insert(e.pid).second) {
                found.push_back(e.pid);
                queue.push_back(e.pid);
            }
    }
    return found;
}

// Our children that launch() did not make (ownedMutex() held).
std::vector<ProcessEntry> adoptedLocked(const std::vector<ProcessEntry>& table) {
    std::vector<ProcessEntry> found;
    const pid_t self = ::getpid();
    for (const auto& e : table)
        if (e.parent == self && !owned().count(e.pid) && !inherited().count(e.pid)) found.push_back(e);
    return found;
}

void reapAdoptedOne(pid_t pid, bool wait) {
    int status = 0;
    while (::waitpid(pid, &status, wait ? 0 : WNOHANG) < 0 && errno == EINTR) {
    }
}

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
        std::vector<std::string> envText;
        for (char** e = environ; e && *e; ++e) {
            const std::string entry(*e);
            if (!child.environment.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
        }
        for (const auto& [k, v] : child.environment) envText.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string program = child.program.string();
        const std::string workDir = child.workDir.string();
        const pid_t parent = ::getpid();
        const FileDescriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null) throw std::system_error(errno, std::generic_category(), "open /dev/null");
        // Tells the parent why the child could not get to its program (its
        // errno and the step); closed by a successful exec.
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        FileDescriptor reportRead(report[0]);
        FileDescriptor reportWrite(report[1]);
        const ProcessBox* box = child.box;

        pid_t pid;
        {
            std::lock_guard owners(ownedMutex());
            pid = ::fork();
            if (pid == 0) {
                const auto fail = [&](int step, int err) {
                    const int words[2] = {step, err};
                    [[maybe_unused]] const ssize_t n = ::write(reportWrite.get(), words, sizeof words);
                    ::_exit(127);
                };
                ::setpgid(0, 0);
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent) ::_exit(126);  // the parent ended already
                sigset_t all;
                sigemptyset(&all);
                ::sigprocmask(SIG_SETMASK, &all, nullptr);
                ::dup2(null.get(), 0);
                if (child.output >= 0) {
                    ::dup2(child.errorOnly ? null.get() : child.output, 1);
                    ::dup2(child.output, 2);
                }
                if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) fail(1, errno);
                if (box)
                    if (const int err = box->enter(); err != 0) fail(2, err);
                // Only the report and the descriptors above go to the
                // program (the report closes at exec).
                const int keep = reportWrite.get();
                if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
                ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
                if (keep < 3) ::syscall(SYS_close_range, 3u, ~0u, 0u);
                ::execve(program.c_str(), argv.data(), envp.data());
                fail(3, errno);
            }
            if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
            owned().insert(pid);
        }
        ::setpgid(pid, pid);  // also here, so the group exists once we return
        reportWrite = FileDescriptor();
        int words[2] = {0, 0};
        ssize_t n;
        do {
            n = ::read(reportRead.get(), words, sizeof words);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof words)) {
            ChildLauncher::reap(pid);
            static const char* const steps[] = {"", "enter its working folder ", "enter its box: ", "execute "};
            const int step = words[0] >= 1 && words[0] <= 3 ? words[0] : 3;
            throw std::system_error(words[1], std::generic_category(),
                                    std::string("cannot ") + steps[step] + (step == 2 ? "" : program));
        }
        return pid;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::packaged_task<pid_t()>> queue_;
};

}  // namespace

pid_t ChildLauncher::launch(const Program& child) { return LauncherThread::instance().run(child); }

int ChildLauncher::reap(pid_t pid) {
    // Waits for its end without reaping it, so that its id stays its own
    // until it is reaped and unlisted in one step.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int status = 0;
    std::lock_guard lock(ownedMutex());
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    owned().erase(pid);
    return status;
}

void ChildLauncher::becomeSubreaper() {
    {
        const auto table = processTable();
        std::lock_guard lock(ownedMutex());
        for (const auto& e : table)
            if (e.parent == ::getpid() && !owned().count(e.pid)) inherited().insert(e.pid);
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) {
        subreaperFlag = true;
        return;
    }
    Log::line("[Kavri] !! cannot become the reaper of the engine's processes: " +
              std::system_category().message(errno));
}

bool ChildLauncher::isSubreaper() { return subreaperFlag.load(); }

void ChildLauncher::endFamily(pid_t leader) {
    std::set<pid_t> ended;
    std::set<pid_t> adopted;
    for (int round = 0; round < kFamilyRounds; ++round) {
        const auto table = processTable();
        std::vector<pid_t> found = descendants(table, leader);
        if (isSubreaper()) {
            std::lock_guard lock(ownedMutex());
            for (const auto& e : adoptedLocked(table)) {
                found.push_back(e.pid);
                adopted.insert(e.pid);
            }
        }
        bool more = false;
        for (const pid_t pid : found)
            if (pid != leader && ended.insert(pid).second) {
                ::kill(pid, SIGSTOP);
                more = true;
            }
        if (!more) break;
    }
    for (const pid_t pid : ended) ::kill(pid, SIGKILL);
    if (!ended.empty())
        Log::line("[Kavri] ended " + std::to_string(ended.size()) + " process(es) that pid " + std::to_string(leader) +
                  " started");
    // Those that are ours now; the others come to us when their parents end.
    for (const pid_t pid : adopted) reapAdoptedOne(pid, true);
    reapAdopted();
}

int ChildLauncher::reapAdopted() {
    if (!isSubreaper()) return 0;
    int reaped = 0;
    const auto table = processTable();
    std::lock_guard lock(ownedMutex());
    for (const auto& e : adoptedLocked(table))
        if (e.state == 'Z') {
            reapAdoptedOne(e.pid, false);
            ++reaped;
        }
    return reaped;
}

}  // namespace kavri
