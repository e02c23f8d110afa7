/*
 * Watches a file through its parent folder with inotify, because a watch on the file itself
 * follows one inode and is lost when the file is replaced by a rename or deleted and made again. A
 * DescriptorWatch thread calls drain() whenever the inotify descriptor is readable. drain() reads
 * every pending record and reports whether any of them named the file, overflowed the queue or
 * ended the watch. The callback runs at most once per drain, and the thread carries on either way.
 */
#include "platform/runtime/file_watch.h"

#include <sys/inotify.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/runtime/log.h"

namespace kavri {

namespace {

// A file created is reported once written and closed.
constexpr std::uint32_t kEvents = IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_DELETE;

}  // namespace

FileWatch::FileWatch(std::filesystem::path file, std::function<void()> changed)
    : name_(file.filename().string()), changed_(std::move(changed)) {
    // A bare file name has no parent, so the working directory stands for it.
    const auto directory = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    notify_ = FileDescriptor(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    // IN_ONLYDIR makes adding the watch fail when the path is not a folder.
    if (!notify_ || ::inotify_add_watch(notify_.get(), directory.c_str(), kEvents | IN_ONLYDIR) < 0) {
        Log::line("[Kavri] !! no watch on " + file.string() + ": " + std::strerror(errno));
        return;
    }
    try {
        watch_ = std::make_unique<DescriptorWatch>("the watch of " + name_, notify_.get(), [this] {
            if (drain()) changed_();
            return true;
        });
    } catch (const std::system_error& e) {
        Log::line("[Kavri] !! no watch on " + file.string() + ": " + e.what());
    }
}

bool FileWatch::drain() {
    // Aligned for the records the kernel writes; room for several records
    // with names up to NAME_MAX each read.
    alignas(inotify_event) char buffer[16 * 1024];
    bool touched = false;
    while (true) {
        const ssize_t n = ::read(notify_.get(), buffer, sizeof buffer);
        if (n <= 0) return touched;  // EAGAIN: all read
        std::size_t at = 0;
        const auto size = static_cast<std::size_t>(n);
        // Records sit back to back: a fixed header followed by len bytes of name.
        while (at + sizeof(inotify_event) <= size) {
            inotify_event event;
            // Copied out rather than cast, so that a header read at any offset is properly
            // aligned.
            std::memcpy(&event, buffer + at, sizeof event);
            const std::size_t next = at + sizeof(inotify_event) + event.len;
            // Stops at a record whose name would run past the bytes read.
            if (next > size) break;
            // An overflow means records were lost, so the file is taken as changed.
            if (event.mask & IN_Q_OVERFLOW) touched = true;
            if (event.mask & IN_IGNORED) {
                Log::line("[Kavri] !! the watch of " + name_ + " ended: its folder is gone");
                touched = true;
            }
            if (event.len > 0) {
                const char* name = buffer + at + sizeof(inotify_event);
                // The name is padded with NULs up to len, and strnlen trims it: name_ "a.conf"
                // matches a record of len 16 holding "a.conf" and ten NULs.
                if (std::string_view(name, strnlen(name, event.len)) == name_) touched = true;
            }
            at = next;
        }
    }
}

}  // namespace kavri
