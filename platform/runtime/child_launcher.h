#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kavri {

class ProcessBox;

// The one way this program starts a child: it runs in a process group of its
// own, with standard input from /dev/null, standard output and error into
// one descriptor, and the kernel kills it (SIGKILL) when this process ends,
// however it ends. The parent-death signal follows the thread that made the
// child, so every child is made by one thread that lives as long as the
// process.
//
// A process that calls becomeSubreaper() also adopts whatever its children
// leave behind (a grandchild whose parent ended, one under a session of its
// own): endFamily() ends such a tree, reapAdopted() collects what of it has
// ended.
class ChildLauncher {
public:
    struct Program {
        std::filesystem::path program;  // absolute
        std::vector<std::string> arguments;  // without the program's name
        std::filesystem::path workDir;       // its working directory; none keeps ours
        int output = -1;                     // receives standard output and error; -1: ours
        bool errorOnly = false;              // standard output goes to /dev/null instead
        // Added to (or replacing in) our environment.
        std::map<std::string, std::string> environment;
        // Entered between fork and exec; none: no box.
        const ProcessBox* box = nullptr;
    };

    // The new child's id, once it runs its program. Throws std::system_error
    // when it cannot be made, its box cannot be entered or its program cannot
    // be executed (the child is reaped then). The caller reaps the child it
    // gets, with reap().
    static pid_t launch(const Program& child);
    // Waits for a child that launch() made to end; its wait status.
    static int reap(pid_t pid);

    // Makes this process the reaper of every process its children leave
    // behind. Once per process; durnel does it at start. The children it has
    // already (from before its program ran) stay as they are.
    static void becomeSubreaper();
    static bool isSubreaper();

    // Ends every descendant of `leader` (not `leader` itself), and, in a
    // subreaper, every adopted process: each is stopped first, so that none
    // forks past the walk, then killed; adopted ones are reaped.
    static void endFamily(pid_t leader);
    // Reaps the adopted processes that have ended; how many.
    static int reapAdopted();
};

}  // namespace kavri
