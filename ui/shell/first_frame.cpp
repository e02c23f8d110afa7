#include "ui/shell/first_frame.h"

#include <QEvent>
#include <QWidget>

namespace kavri {

FirstFrame::FirstFrame(std::chrono::milliseconds fallback, QObject* parent) : QObject(parent), fallback_(fallback) {
    fallbackTimer_.setSingleShot(true);
    connect(&fallbackTimer_, &QTimer::timeout, this, &FirstFrame::release);
}

void FirstFrame::watch(QWidget& window) {
    if (drawn_ || releasing_) return;
    window.winId();  // makes the native window, whose events are watched
    window_ = window.windowHandle();
    window_->installEventFilter(this);
    fallbackTimer_.start(fallback_);
}

void FirstFrame::later(std::function<void()> work) {
    if (!work) return;
    if (drawn_ && !running_) {
        work();
        return;
    }
    waiting_.push_back(std::move(work));
}

bool FirstFrame::eventFilter(QObject* watched, QEvent* event) {
    if (!releasing_ && event->type() == QEvent::Expose && watched == window_ && window_->isExposed()) {
        // The frame is drawn while this event is handled, and what that
        // posted on the next turn of the loop: what waits runs on the turn
        // after that one.
        releasing_ = true;
        QTimer::singleShot(0, this, [this] { QTimer::singleShot(0, this, &FirstFrame::release); });
    }
    return false;
}

void FirstFrame::release() {
    if (drawn_) return;
    drawn_ = true;
    fallbackTimer_.stop();
    if (window_) window_->removeEventFilter(this);
    // Work given while this runs goes after what waited.
    running_ = true;
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
        auto work = std::move(waiting_[i]);
        work();
    }
    waiting_.clear();
    running_ = false;
}

}  // namespace kavri
