/*
 * Runs a command or program through an optional elevating program: run() wraps the command in
 * "/bin/sh -c" and passes it to runProgram(), which builds one argument list and starts the
 * elevator, or the program itself when none is set. The run gets a fixed time limit and the
 * caller's stop token, and run() turns its result into a flag and a one-line reason.
 */
#include "platform/admin/administrator_shell.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavri {

AdministratorShell::AdministratorShell(std::vector<std::string> elevate) : elevate_(std::move(elevate)) {}

AdministratorShell::Result AdministratorShell::run(const std::string& command) const {
    // errno here is the one left by the access() call in available().
    if (!available()) return {false, "cannot start " + elevator() + ": " + std::strerror(errno)};
    const auto result = runProgram("/bin/sh", {"-c", command});
    if (result.status == 0) return {true, {}};
    if (result.status > 0) return {false, "exit status " + std::to_string(result.status)};
    // Past this point the status is negative: a timeout is reported first, else the first line of
    // the collected output, if any.
    if (result.timedOut) return {false, "no end within its time limit"};
    const std::string said = result.output.substr(0, result.output.find('\n'));
    return {false, "did not start or was ended" + (said.empty() ? std::string() : ": " + said)};
}

bool AdministratorShell::available() const {
    return elevate_.empty() || ::access(elevate_.front().c_str(), X_OK) == 0;
}

ProcessRunner::Result AdministratorShell::runProgram(const std::string& program,
                                                     const std::vector<std::string>& arguments,
                                                     std::stop_token stop) const {
    // The elevator's own path is dropped and its extra arguments kept; with {"/usr/bin/pkexec"},
    // "/bin/sh" and {"-c","ls"} this gives {"/bin/sh","-c","ls"}.
    std::vector<std::string> argv(elevate_.begin() + (elevate_.empty() ? 0 : 1), elevate_.end());
    argv.push_back(program);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessRunner::Options options;
    options.timeLimit = programTimeLimit;
    options.stop = std::move(stop);
    // Without an elevator the built list is unused and the program runs directly.
    if (elevate_.empty()) return ProcessRunner::run(program, arguments, options);
    return ProcessRunner::run(elevate_.front(), argv, options);
}

}  // namespace kavri
