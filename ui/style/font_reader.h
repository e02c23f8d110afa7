#pragma once

#include <QFontDatabase>
#include <QString>

#include <future>
#include <latch>
#include <system_error>

#include <fontconfig/fontconfig.h>

namespace kavri {

// Reads the installed fonts on a thread of its own from the start: fontconfig
// parses its configuration (tens of files), then Qt lists every font
// installed, which takes longer than the rest of the start up to the window,
// done meanwhile. Qt's list is read only once the application exists
// (`applicationMade()`); whether Inter is there is known once it is. Without a
// thread to be had, the fonts are read when first asked for. Made before the
// QApplication; `finish()` must run before the application goes (an early
// return included), so the reading never outlives it.
class FontReader {
public:
    FontReader() {
        const auto read = [this] {
            FcInit();
            made_.wait();
            return QFontDatabase::families().contains("Inter");
        };
        try {
            interInstalled_ = std::async(std::launch::async, read);
        } catch (const std::system_error&) {
            interInstalled_ = std::async(std::launch::deferred, read);
        }
    }
    FontReader(const FontReader&) = delete;
    FontReader& operator=(const FontReader&) = delete;

    void applicationMade() { made_.count_down(); }
    // Whether Inter is installed; asked once.
    bool interInstalled() { return interInstalled_.get(); }
    // Waits for the reading, where it was not asked for.
    void finish() {
        if (interInstalled_.valid()) interInstalled_.wait();
    }

private:
    std::latch made_{1};
    std::future<bool> interInstalled_;
};

}  // namespace kavri
