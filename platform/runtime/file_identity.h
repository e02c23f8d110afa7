#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace kavri {

// A file as it is: one whose device, inode, size and times of change are the
// same holds the same bytes (a write moves its time of status change, which
// no one can set back). What is worked out of a file once (its checksum,
// what it says of itself) is kept by this.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    std::int64_t modified = 0, changed = 0;  // nanoseconds

    static FileIdentity of(const struct stat& st) {
        const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
        return {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
    }
    bool operator==(const FileIdentity&) const = default;
};

}  // namespace kavri
