#pragma once
// scripts/tunnel-shell run by a test: the local tunnel with the engine's tun
// device, in network namespaces of the script's own, and one command in the
// tunnel's namespace (or its interactive shell). The script makes the
// namespaces, their links and routes and every process in them; what it
// removes on which exit path is for the tests to show, and leftBehind()
// names what a run left. A test can act while the command runs (capture on
// the link, kill a process, signal the script): the command waits until the
// test's action is done. This fixture says in one line why a machine cannot
// run it, and bounds each run.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/real_engine.h"
#include "tests/support/temp_dir.h"

namespace kavri::test {

class TunnelShell {
public:
    struct Run {
        pid_t pid = -1;   // the script's, which names its namespaces
        int status = -1;  // its exit status; -1 when it did not end by itself within its bound
        std::string out;  // the command's standard output
        std::string err;  // the script's and the command's standard error
    };

    // Why this machine cannot run the script (empty when it can): it makes
    // network namespaces and a tunnel device, which needs CAP_NET_ADMIN and
    // CAP_SYS_ADMIN, with ip, tc, socat and python3.
    static std::string unavailable() {
        std::ifstream status("/proc/self/status");
        std::string line;
        unsigned long long caps = 0;
        while (std::getline(status, line))
            if (line.rfind("CapEff:", 0) == 0) caps = std::stoull(line.substr(7), nullptr, 16);
        const unsigned long long needed = (1ULL << 12) | (1ULL << 21);
        if (::geteuid() != 0 || (caps & needed) != needed)
            return "network namespaces and a tunnel device need root (with CAP_NET_ADMIN and CAP_SYS_ADMIN)";
        for (const char* tool : {"ip", "tc", "socat", "python3"})
            if (!onPath(tool)) return std::string("no '") + tool + "' program on PATH";
        return {};
    }

    // What a test does while the command runs, given the script's pid (its
    // namespaces are kavri-ts<pid>-in, ...): the command goes on once it
    // returns.
    using Inside = std::function<void(pid_t script)>;

    // Runs `sh -c command` in the tunnel's namespace through the script (its
    // interactive shell, fed nothing, when the command is empty) and waits
    // for the script's end, at most `bound`; then SIGTERM ends it and the
    // run counts as not ended. The script gets `environment` besides the
    // test's (TMPDIR is tmp() and KAVRI_RUN_DIR runDir(), unless given); its
    // logs stay in logs() until the next run. With `inside`, that runs first once the command (or the
    // shell) has started.
    Run run(const std::string& command, std::chrono::seconds bound = std::chrono::seconds(120),
            const std::map<std::string, std::string>& environment = {}, const Inside& inside = {}) {
        Run result;
        const auto n = std::to_string(++runs_);
        const auto out = dir_ / ("out-" + n);
        const auto err = dir_ / ("err-" + n);
        const auto ready = dir_ / ("ready-" + n);
        const auto go = dir_ / ("go-" + n);
        // The command tells it has started and waits for the test's action.
        std::string handshake;
        int readyFd = -1;
        if (inside) {
            ::mkfifo(ready.c_str(), 0600);
            ::mkfifo(go.c_str(), 0600);
            readyFd = ::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            handshake = "exec 3<>'" + go.string() + "'; echo >'" + ready.string() + "'; read -r _ <&3; exec 3<&-; ";
        }
        int feed[2] = {-1, -1};
        if (command.empty() && ::pipe2(feed, O_CLOEXEC) != 0) return result;
        const std::filesystem::path tmp = this->tmp();
        std::filesystem::create_directories(tmp);
        // The tunnel's user (not root) reaches the run's folder in tmp().
        for (const auto& folder : {dir_.path(), tmp})
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_exec);
        const pid_t parent = ::getpid();
        result.pid = ::fork();
        if (result.pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            ::setenv("KAVRI_SKIP_BUILD", "1", 1);
            ::setenv("KAVRI_BUILD_DIR", KAVRI_BINARY_DIR, 1);
            ::setenv("KAVRI_ENGINE", realEngine()->path().c_str(), 1);
            ::setenv(kMark, dir_.path().c_str(), 1);
            // Proxy settings of the test's environment lead nowhere: the
            // command gets none.
            for (const char* proxy : {"http_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY", "socks_proxy",
                                      "ALL_PROXY", "no_proxy"})
                ::setenv(proxy, "http://192.0.2.1:9", 1);
            ::setenv("KAVRI_RUN_DIR", runDir().c_str(), 1);
            ::setenv("TMPDIR", tmp.c_str(), 1);
            ::setenv("SHELL", "/bin/bash", 1);
            for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
            const int in = command.empty() ? feed[0] : ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            const std::string script = KAVRI_SOURCE_DIR "/scripts/tunnel-shell";
            const std::string line = handshake + command;
            if (command.empty())
                ::execl("/bin/bash", "bash", script.c_str(), nullptr);
            else
                ::execl("/bin/bash", "bash", script.c_str(), "--", "sh", "-c", line.c_str(), nullptr);
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + bound;
        const int ended = static_cast<int>(::syscall(SYS_pidfd_open, result.pid, 0));
        if (command.empty()) {
            ::close(feed[0]);
            // The shell runs the handshake as its first line, then waits.
            const std::string first = handshake + "\n";
            (void)!::write(feed[1], first.data(), first.size());
        }
        if (inside && ended >= 0) {
            pollfd wait[2] = {{readyFd, POLLIN, 0}, {ended, POLLIN, 0}};
            if (::poll(wait, 2, remaining(deadline)) == 1 && (wait[0].revents & POLLIN)) {
                inside(result.pid);
                const int goFd = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (goFd >= 0) {
                    (void)!::write(goFd, "\n", 1);
                    ::close(goFd);
                }
            }
        }
        if (readyFd >= 0) ::close(readyFd);
        int waitStatus = 0;
        pollfd wait{ended, POLLIN, 0};
        if (ended >= 0 && ::poll(&wait, 1, remaining(deadline)) == 1) {
            ::waitpid(result.pid, &waitStatus, 0);
            result.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
        } else {
            ::kill(result.pid, SIGTERM);
            ::waitpid(result.pid, &waitStatus, 0);
        }
        if (ended >= 0) ::close(ended);
        if (command.empty()) ::close(feed[1]);
        result.out = read(out);
        result.err = read(err);
        return result;
    }

    // What a run left on the machine: its namespaces, its resolver file,
    // its record of a live run, links of its names outside them, processes
    // that carry this fixture's mark in their environment (everything the
    // script started does), anything in tmp() (the run's folders) and key
    // material among the logs; one line each.
    std::vector<std::string> leftBehind(const Run& run) const {
        std::vector<std::string> left;
        if (std::filesystem::exists("/run/kavri-tunnel-shell/" + std::to_string(run.pid)))
            left.push_back("/run/kavri-tunnel-shell/" + std::to_string(run.pid));
        if (std::filesystem::exists(tmp()))
            for (const auto& entry : std::filesystem::directory_iterator(tmp()))
                left.push_back("folder " + entry.path().string());
        if (std::filesystem::exists(logs()))
            for (const auto& entry : std::filesystem::recursive_directory_iterator(logs())) {
                if (!entry.is_regular_file()) continue;
                const std::string text = read(entry.path());
                if (text.find("PRIVATE KEY") != std::string::npos || text.find("private_key") != std::string::npos)
                    left.push_back("key material in " + entry.path().string());
            }
        const std::string name = "kavri-ts" + std::to_string(run.pid);
        for (const char* side : {"-in", "-out", "-far"})
            if (std::filesystem::exists("/run/netns/" + name + side)) left.push_back("namespace " + name + side);
        if (std::filesystem::exists("/etc/netns/" + name + "-in")) left.push_back("/etc/netns/" + name + "-in");
        const std::string link = "kts" + std::to_string(run.pid);
        for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
            const auto device = entry.path().filename().string();
            if (device.rfind(link, 0) == 0 || device == "kavri-tun") left.push_back("link " + device);
        }
        const std::string mark = std::string(kMark) + "=" + dir_.path().string();
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const auto pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string environment = read(entry.path() / "environ");
            std::istringstream variables(environment);
            for (std::string variable; std::getline(variables, variable, '\0');)
                if (variable == mark) {
                    std::string command = read(entry.path() / "cmdline");
                    for (char& c : command)
                        if (c == '\0') c = ' ';
                    left.push_back("process " + pid + " (" + command + ")");
                    break;
                }
        }
        return left;
    }

    const TempDir& dir() const { return dir_; }
    // The TMPDIR and KAVRI_RUN_DIR of each run, with a space in their names
    // as a person's folders may have.
    std::filesystem::path tmp() const { return dir_.path() / "tmp dir"; }
    std::filesystem::path runDir() const { return dir_.path() / "run dir"; }
    // The last run's logs and files (durnel.log, control-plane.log,
    // member-<tag>.log, names.log, ...).
    std::filesystem::path logs() const { return runDir() / "tunnel-shell"; }
    static std::string read(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    static constexpr const char* kMark = "KAVRI_TUNNEL_SHELL_TEST";

    static bool onPath(const std::string& tool) {
        const char* path = std::getenv("PATH");
        std::istringstream folders(std::string(path ? path : "") + ":/usr/sbin:/sbin");
        for (std::string folder; std::getline(folders, folder, ':');)
            if (!folder.empty() && ::access((folder + "/" + tool).c_str(), X_OK) == 0) return true;
        return false;
    }

    static int remaining(std::chrono::steady_clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }

    TempDir dir_;
    int runs_ = 0;
};

}  // namespace kavri::test

// At the top of a test (or SetUp) that runs scripts/tunnel-shell: skips in
// one line where the machine cannot have its namespaces or the real engine.
#define KAVRI_NEEDS_TUNNEL_SHELL()                                                         \
    do {                                                                                   \
        KAVRI_NEEDS_REAL_ENGINE();                                                         \
        if (const std::string why = ::kavri::test::TunnelShell::unavailable(); !why.empty()) \
            GTEST_SKIP() << why;                                                           \
    } while (false)
