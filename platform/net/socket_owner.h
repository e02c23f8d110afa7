#pragma once

#include <sys/types.h>

#include <cstdint>

namespace kavri {

// Which process holds a listening TCP socket: the kernel's socket tables
// (/proc/net/tcp and tcp6) give the socket's inode, a process's open files
// (/proc/<pid>/fd) name the inodes it holds. So a program can tell that the
// listener on a port is its child's, not another program's that took the
// port first.
class SocketOwner {
public:
    // True when a TCP socket listening on `port` (any local address) is open
    // in the process `group` or in a process of its process group.
    static bool listensOn(pid_t group, std::uint16_t port);
    // True when a TCP socket listening on `port` belongs to the user `user`
    // (the socket tables name each socket's user). For a child that holds a
    // capability its parent lacks: the kernel does not show the parent the
    // open files of such a child.
    static bool listensAs(uid_t user, std::uint16_t port);
};

}  // namespace kavri
