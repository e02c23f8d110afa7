#pragma once
// scripts/tunnel-shell run by a test: the local tunnel with the engine's tun
// device, in network namespaces of the script's own, and one command in the
// tunnel's namespace. The script makes the namespaces, their links and
// routes and every process in them, and removes them on every exit path: its
// command's end, a failure, SIGINT or SIGTERM, which it also gets when the
// test program ends before it does. This fixture says in one line why a
// machine cannot run it, bounds each run and tells what a run left behind.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
        if ((caps & needed) != needed)
            return "network namespaces and a tunnel device need root (or CAP_NET_ADMIN and CAP_SYS_ADMIN)";
        for (const char* tool : {"ip", "tc", "socat", "python3"})
            if (!onPath(tool)) return std::string("no '") + tool + "' program on PATH";
        return {};
    }

    // Runs `sh -c command` in the tunnel's namespace through the script and
    // waits for the script's end, at most `bound`; then SIGTERM ends it (the
    // script removes what it made) and the run counts as not ended. The
    // script gets `environment` besides the test's; its logs stay in
    // logs() until the next run.
    Run run(const std::string& command, std::chrono::seconds bound = std::chrono::seconds(120),
            const std::map<std::string, std::string>& environment = {}) {
        Run result;
        const auto out = dir_ / ("out-" + std::to_string(++runs_));
        const auto err = dir_ / ("err-" + std::to_string(runs_));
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
            ::setenv("http_proxy", "http://192.0.2.1:9", 1);
            ::setenv("HTTPS_PROXY", "http://192.0.2.1:9", 1);
            ::setenv("KAVRI_RUN_DIR", dir_.path().c_str(), 1);
            for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            const std::string script = KAVRI_SOURCE_DIR "/scripts/tunnel-shell";
            ::execl("/bin/bash", "bash", script.c_str(), "--", "sh", "-c", command.c_str(), nullptr);
            ::_exit(127);
        }
        int waitStatus = 0;
        if (endsWithin(result.pid, bound)) {
            ::waitpid(result.pid, &waitStatus, 0);
            result.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
        } else {
            ::kill(result.pid, SIGTERM);
            ::waitpid(result.pid, &waitStatus, 0);
        }
        result.out = read(out);
        result.err = read(err);
        return result;
    }

    // What a run left on the machine: its namespaces, its resolver file,
    // links of its names outside them, and processes that carry this
    // fixture's mark in their environment (everything the script started
    // does); one line each.
    std::vector<std::string> leftBehind(const Run& run) const {
        std::vector<std::string> left;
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
    // The last run's logs and files (durnel.log, control-plane.log,
    // member-<tag>.log, names.log, ...).
    std::filesystem::path logs() const { return dir_.path() / "tunnel-shell"; }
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

    // Whether the process ends within the bound, seen through a pidfd.
    static bool endsWithin(pid_t pid, std::chrono::seconds bound) {
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) return false;
        pollfd ended{fd, POLLIN, 0};
        const int ready = ::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(bound).count()));
        ::close(fd);
        return ready == 1;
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
