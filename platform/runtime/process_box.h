#pragma once

#include <filesystem>
#include <vector>

#include "platform/runtime/file_descriptor.h"

namespace kavri {

// The confinement of a child that runs what outside input says: no new
// privileges (no set-user-id gain, whatever it executes), files it makes
// readable by its owner only (umask 077), and, where the kernel has Landlock,
// file access only as its rules allow: it changes files only inside its
// writable folders (or those files alone), reads only what it is given, and executes only its own
// program. What Landlock does not cover (the network, already open
// descriptors) is left as it was.
//
// The rules are made in the parent, before the fork; the child enters the box
// between fork and exec with system calls only (enter()).
class ProcessBox {
public:
    struct Rules {
        std::filesystem::path program;                 // the one program it may execute
        std::vector<std::filesystem::path> writable;   // folders and files it may read and change
        std::vector<std::filesystem::path> readable;   // files and folders it may read
        std::vector<std::filesystem::path> executable;  // further files it may execute (a loader)
        std::vector<std::filesystem::path> devices;     // devices it may open and drive (a tunnel's)
    };

    // The engine's rules: its working folder readable, and of it only the
    // `changeable` files (which must exist) writable; its program; the
    // `readable` folders (the rules folder); the system's certificates and
    // resolver files, time zones, and what the Go runtime reads
    // (/proc/self, transparent huge pages, its cgroup limits, /dev/null,
    // /dev/urandom).
    static Rules engine(const std::filesystem::path& program, const std::filesystem::path& workDir,
                        const std::vector<std::filesystem::path>& readable,
                        const std::vector<std::filesystem::path>& changeable = {});

    // The Landlock version the kernel offers; 0 when it has none (or it is
    // turned off).
    static int landlockVersion();

    // Makes the rules. Paths that do not exist are left out. Without Landlock
    // the box is the rest alone, and the log says so once.
    explicit ProcessBox(const Rules& rules);
    ProcessBox(const ProcessBox&) = delete;
    ProcessBox& operator=(const ProcessBox&) = delete;

    // Whether Landlock confines the child's files.
    bool landlocked() const { return static_cast<bool>(ruleset_); }

    // In the child, between fork and exec (async-signal-safe: system calls
    // only). 0 once inside; otherwise the errno of the step that failed, and
    // the child must not go on.
    int enter() const noexcept;

private:
    FileDescriptor ruleset_;
    unsigned long long handled_ = 0;
};

}  // namespace kavri
