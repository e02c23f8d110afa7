#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <unistd.h>

#include <cstdlib>

namespace kavri {

// Ends the program once a window is first on screen and its first frame was
// drawn: what the start-up benchmark measures. With KAVRI_SHOWN_FD naming an
// open descriptor, one byte is written to it at that moment, before the
// program's teardown, so that the benchmark can time the start apart from
// the exit.
class ExitWhenExposed : public QObject {
public:
    explicit ExitWhenExposed(QWidget& window) : QObject(&window) {
        window.winId();  // makes the native window, whose events are watched
        window.windowHandle()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
            QTimer::singleShot(0, qApp, [] {
                if (const char* fd = std::getenv("KAVRI_SHOWN_FD")) {
                    char* end = nullptr;
                    const long n = std::strtol(fd, &end, 10);
                    if (end != fd && *end == '\0' && n > 2 && n < 1024) {
                        [[maybe_unused]] const auto written = ::write(static_cast<int>(n), "1", 1);
                    }
                }
                QCoreApplication::exit(0);
            });
        }
        return false;
    }
};

}  // namespace kavri
