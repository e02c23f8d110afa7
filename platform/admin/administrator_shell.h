#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/runtime/process_runner.h"

namespace kavri {

// Runs a shell command, or one program with its arguments, with
// administrator rights: pkexec asks the user for an administrator's password
// through the desktop's authentication agent, then "/bin/sh -c <command>",
// or the program itself (its arguments as they are, no shell between), runs
// as root. pkexec ends with 126 when the person closed its window and 127
// when the rights were refused.
class AdministratorShell {
public:
    struct Result {
        bool ok = false;    // the command ran and exited with status 0
        std::string error;  // why not, when it did not
    };

    // `elevate` is the program (and its arguments) that grants the rights;
    // empty runs the command with the caller's own rights.
    explicit AdministratorShell(std::vector<std::string> elevate = {"/usr/bin/pkexec"});

    // Runs the command ("/bin/sh -c <command>", through runProgram) and
    // waits for it to end.
    Result run(const std::string& command) const;

    // How long a program run with administrator rights may take, the time
    // the person needs to type the password included.
    static constexpr std::chrono::minutes programTimeLimit{10};
    // The program that grants the rights, or none.
    std::string elevator() const { return elevate_.empty() ? std::string() : elevate_.front(); }
    // Whether that program is there and may be run (true without one).
    bool available() const;
    // Runs `program` (an absolute path) with `arguments` and waits for it to
    // end, its output and error collected; a stop ends the wait at once.
    ProcessRunner::Result runProgram(const std::string& program, const std::vector<std::string>& arguments,
                                     std::stop_token stop = {}) const;

private:
    std::vector<std::string> elevate_;
};

}  // namespace kavri
