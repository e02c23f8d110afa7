#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kavri {

// Starts a program that never outlives this process: it runs in a process
// group of its own, with standard input from /dev/null, standard output and
// error into one descriptor, and the kernel kills it (SIGKILL) when this
// process ends, however it ends. The parent-death signal follows the thread
// that made the child, so every child is made by one thread that lives as
// long as the process.
class ChildLauncher {
public:
    struct Program {
        std::filesystem::path program;  // absolute
        std::vector<std::string> arguments;  // without the program's name
        std::filesystem::path workDir;       // its working directory; none keeps ours
        int output = -1;                     // receives standard output and error
    };

    // The new child's id; throws std::system_error when it cannot be made
    // (the program's own failure to run shows as its exit status 127).
    static pid_t launch(const Program& child);
};

}  // namespace kavri
