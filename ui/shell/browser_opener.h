#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <string>

namespace kavri {

// Opens an address in the desktop's browser through `xdg-open` and says, on
// the main thread, whether that worked: false when the opener is missing or
// cannot start, or ends with a failure (no browser: `xdg-open` ends with
// status 3); true when it ends well, or is still running after `patience`
// (the browser it started runs in front of it). Without `xdg-open` on the
// PATH the desktop's own way (QDesktopServices) is asked instead.
class BrowserOpener {
public:
    static constexpr std::chrono::milliseconds defaultPatience{3000};

    static void open(const std::string& url, std::function<void(bool opened)> done);
    // With the opener program named, for tests.
    static void open(const QString& program, const std::string& url, std::chrono::milliseconds patience,
                     std::function<void(bool opened)> done);
};

}  // namespace kavri
