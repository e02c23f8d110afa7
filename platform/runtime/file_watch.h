#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/runtime/descriptor_watch.h"
#include "platform/runtime/file_descriptor.h"

namespace kavri {

// Tells when one file changes, without polling: the kernel's notifications
// (inotify) of the file's directory, so that a file replaced by a rename is
// seen as well as one written in place. `changed` runs on the watch's own
// thread after each batch of notifications that touched the file (written
// and closed, renamed onto or away, removed), and also when the
// kernel dropped notifications, since those may have been about it.
class FileWatch {
public:
    FileWatch(std::filesystem::path file, std::function<void()> changed);
    // Stops the thread and waits for it (never call from `changed`).
    ~FileWatch() = default;
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // False when the watch could not be set up (no inotify instance or
    // thread to be had, a directory that cannot be watched): the owner has
    // to look for changes itself. The reason was logged.
    bool active() const { return watch_ != nullptr; }

private:
    // Reads what is queued: true when it touched the file.
    bool drain();

    std::string name_;
    std::function<void()> changed_;
    FileDescriptor notify_;
    std::unique_ptr<DescriptorWatch> watch_;  // ends before notify_ closes
};

}  // namespace kavri
