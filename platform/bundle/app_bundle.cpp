/*
 * Builds the paths of a bundle laid out as X.app/Contents/MacOS, with the running program found
 * through its /proc link, and reads the bundle's Info.plist. The path helpers only join names.
 * readInfoPlist opens without following a link and without blocking, refuses anything but a
 * regular file, and bounds the size both before and during the read, reporting failure through its
 * error argument.
 */
#include "platform/bundle/app_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/runtime/file_descriptor.h"

namespace kavri {

namespace fs = std::filesystem;

fs::path AppBundle::bundleOf(const fs::path& program) {
    const fs::path macos = program.parent_path();
    const fs::path contents = macos.parent_path();
    // "/a/X.app/Contents/MacOS/kavri" gives "/a/X.app"; "/opt/bin/kavri" gives "/opt/bin".
    if (macos.filename() == "MacOS" && contents.filename() == "Contents") return contents.parent_path();
    return macos;
}

fs::path AppBundle::mainBundlePath() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // Falls back to the working directory; if that also fails, an empty path comes back.
    if (ec) return fs::current_path(ec);
    return bundleOf(self);
}

fs::path AppBundle::executable(const fs::path& bundle) { return bundle / "Contents" / "MacOS" / executableName; }

fs::path AppBundle::extensionProgram(const fs::path& bundle) {
    return bundle / "Contents" / "MacOS" / extensionName;
}

fs::path AppBundle::infoPlist(const fs::path& bundle) { return bundle / "Contents" / "Info.plist"; }

fs::path AppBundle::resources(const fs::path& bundle) { return bundle / "Contents" / "Resources"; }

std::optional<std::string> AppBundle::readInfoPlist(const fs::path& bundle, std::size_t maxBytes, int& error) {
    // Cleared so that a successful read reports 0.
    error = 0;
    // Non-blocking so that a pipe at the name cannot hold the reader.
    const FileDescriptor fd(::open(infoPlist(bundle).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        // errno still holds the failure of open or fstat, ELOOP when a link stands at the name.
        error = errno;
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
        return std::nullopt;
    }
    // The length it has now refuses a long file unread; the count below one
    // that grows while it is read.
    if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
        error = EFBIG;
        return std::nullopt;
    }
    std::string out;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A read broken by a signal is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            return std::nullopt;
        }
        if (n == 0) return out;
        // out.size() never exceeds maxBytes, so the subtraction cannot wrap: with maxBytes 20000,
        // out 16384 and n 16384, 16384 > 3616 refuses the file.
        if (static_cast<std::size_t>(n) > maxBytes - out.size()) {
            error = EFBIG;
            return std::nullopt;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace kavri
