#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <functional>
#include <vector>

class QWidget;

namespace kavri {

// Holds back the start-up work that a window's first frame does not need:
// work given before the watched window's first frame was drawn waits for it
// and then runs, in the order given, once the event loop has turned twice
// after the frame (what the frame posted is handled first); work given after
// that runs at once. A window that is not on screen within
// `fallback` of being watched (a desktop that never exposes it) lets the
// work run all the same. Main thread only.
class FirstFrame : public QObject {
public:
    static constexpr std::chrono::milliseconds defaultFallback{2000};

    explicit FirstFrame(std::chrono::milliseconds fallback = defaultFallback, QObject* parent = nullptr);

    // Watches `window`'s first exposure (its native window is made here).
    void watch(QWidget& window);
    // Runs `work` once the first frame is drawn, or now when it was.
    void later(std::function<void()> work);
    // True once the held work has run.
    bool drawn() const { return drawn_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // After the frame: runs what waits, and from then on work at once.
    void release();

    std::chrono::milliseconds fallback_;
    std::vector<std::function<void()>> waiting_;
    QPointer<QWindow> window_;
    QTimer fallbackTimer_;
    bool drawn_ = false;
    bool releasing_ = false;
    bool running_ = false;  // the held work is running
};

}  // namespace kavri
