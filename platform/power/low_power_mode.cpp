#include "platform/power/low_power_mode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/runtime/file_descriptor.h"

namespace kavri {

bool LowPowerMode::isOn(const std::string& profilePath) {
    // Read on every report: a plain read of a few bytes, no stream set up.
    // A profile's name is a short word; whatever the file holds past the
    // first bytes is never read.
    const FileDescriptor fd(::open(profilePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return false;
    char bytes[64];
    ssize_t n;
    do {
        n = ::read(fd.get(), bytes, sizeof bytes);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    // The first word, as a stream would read it.
    std::string_view text(bytes, static_cast<std::size_t>(n));
    constexpr std::string_view space = " \t\n\v\f\r";
    const auto begin = text.find_first_not_of(space);
    if (begin == std::string_view::npos) return false;
    text.remove_prefix(begin);
    return text.substr(0, text.find_first_of(space)) == "low-power";
}

}  // namespace kavri
