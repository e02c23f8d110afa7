/*
 * Reads and writes small per-user files, with errors returned as errno values and 0 meaning
 * success. read() takes at most maxBytes from a regular file. writeAtomically() writes a 0600
 * temporary beside the target, syncs it and renames it over the target. asideName() picks a free
 * name for moving a damaged file aside. Lock holds an exclusive flock on a file the user owns for
 * as long as the object lives.
 */
#include "platform/userdata/private_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/runtime/decimal.h"

namespace kavri {
namespace {

// Loops because write() may take fewer bytes than asked. EINTR retries; any other error stops with
// errno set.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A new file at the first free temporary name beside `file`: O_EXCL refuses
// any name that exists, a dangling link included.
int createTemporary(const std::filesystem::path& file, std::filesystem::path& temp) {
    // Names are the file, ".tmp-" and the pid, then "-1", "-2" and so on: for "a.json" in process
    // 42, "a.json.tmp-42" first, then "a.json.tmp-42-1".
    const std::string base = file.string() + ".tmp-" + std::to_string(::getpid());
    for (int n = 0; n < PrivateFile::temporaryNames; ++n) {
        temp = n == 0 ? base : base + "-" + std::to_string(n);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only EEXIST moves on to the next name; success or any other error returns at once with
        // errno intact.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

std::optional<std::string> PrivateFile::read(const std::filesystem::path& file, int& error, std::size_t maxBytes) {
    error = 0;
    // Non-blocking so that a pipe at the name cannot hold the reader.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // When fstat itself failed the mode stays zero and its errno is reported; a file that is
        // not regular gives EINVAL.
        error = st.st_mode == 0 ? errno : EINVAL;
        ::close(fd);
        return std::nullopt;
    }
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        error = EFBIG;
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        // One byte beyond the cap tells a file that grew since fstat.
        const std::size_t room = maxBytes - std::min(out.size(), maxBytes) + 1;
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > maxBytes) {
            error = EFBIG;
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return out;
}

int PrivateFile::writeAtomically(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::path temp;
    const int fd = createTemporary(file, temp);
    if (fd < 0) return errno;
    int failure = 0;
    // fchmod sets exactly 0600 whatever the umask, and fsync puts the data on disk before the
    // rename can make it visible.
    if (::fchmod(fd, 0600) != 0 || !writeAll(fd, bytes) || ::fsync(fd) != 0) failure = errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
    // rename replaces the target in one step, so readers see either the old content or the new,
    // never a part of it.
    if (failure == 0 && ::rename(temp.c_str(), file.c_str()) != 0) failure = errno;
    if (failure != 0) {
        ::unlink(temp.c_str());
        return failure;
    }
    // Make the rename itself durable.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}

std::filesystem::path PrivateFile::asideName(const std::filesystem::path& file,
                                             std::chrono::system_clock::time_point now) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    const std::string base = file.filename().string() + ".corrupt-" + std::to_string(seconds);
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    std::int64_t last = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // The bare base counts as 1, so the next name is base-2. With base-5 present the result is
        // base-6, and with neither the result is the base itself.
        if (name == base) {
            last = std::max<std::int64_t>(last, 1);
        } else if (name.starts_with(base + "-")) {
            const auto number = Decimal::int64(std::string_view(name).substr(base.size() + 1));
            // Suffixes at or above 2^40 are ignored, so last + 1 cannot overflow.
            if (number && *number < (std::int64_t{1} << 40)) last = std::max(last, *number);
        }
    }
    return folder / (last == 0 ? base : base + "-" + std::to_string(last + 1));
}

PrivateFile::Lock::Lock(const std::filesystem::path& lockFile) {
    // O_NONBLOCK keeps a FIFO at the name from holding up the open, and O_NOFOLLOW refuses a
    // symbolic link.
    fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    struct stat st {};
    // A file that is not regular or belongs to another user is not locked; an fd_ of -1 means no
    // lock is held.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    (void)::fchmod(fd_, 0600);  // a lock file left by an older version may be wider
    // flock waits until no other holder remains; only an interruption is retried.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        ::close(fd_);
        fd_ = -1;
        return;
    }
}

PrivateFile::Lock::~Lock() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

}  // namespace kavri
