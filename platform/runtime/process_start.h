#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace kavri {

// When a process started, as the kernel counts it (clock ticks after boot,
// field 22 of /proc/<pid>/stat). A process id names one process only
// together with this: once a process has ended, its id may go to another.
class ProcessStart {
public:
    // The start time of the process `pid`; nothing when there is no such
    // process or its stat line cannot be read.
    static std::optional<std::uint64_t> of(pid_t pid);
};

}  // namespace kavri
