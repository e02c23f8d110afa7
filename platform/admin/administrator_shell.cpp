#include "platform/admin/administrator_shell.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kavri {

AdministratorShell::AdministratorShell(std::vector<std::string> elevate) : elevate_(std::move(elevate)) {}

AdministratorShell::Result AdministratorShell::run(const std::string& command) const {
    std::vector<std::string> argv = elevate_;
    argv.insert(argv.end(), {"/bin/sh", "-c", command});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (err != 0) return {false, "cannot start " + argv.front() + ": " + std::strerror(err)};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return {false, std::string("wait: ") + std::strerror(errno)};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, {}};
    if (WIFEXITED(status)) return {false, "exit status " + std::to_string(WEXITSTATUS(status))};
    return {false, "ended by signal " + std::to_string(WTERMSIG(status))};
}

bool AdministratorShell::available() const {
    return elevate_.empty() || ::access(elevate_.front().c_str(), X_OK) == 0;
}

ProcessRunner::Result AdministratorShell::runProgram(const std::string& program,
                                                     const std::vector<std::string>& arguments,
                                                     std::stop_token stop) const {
    std::vector<std::string> argv(elevate_.begin() + (elevate_.empty() ? 0 : 1), elevate_.end());
    argv.push_back(program);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessRunner::Options options;
    options.timeLimit = programTimeLimit;
    options.stop = std::move(stop);
    if (elevate_.empty()) return ProcessRunner::run(program, arguments, options);
    return ProcessRunner::run(elevate_.front(), argv, options);
}

}  // namespace kavri
