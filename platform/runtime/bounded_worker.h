#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace kavri {

// A few threads that run queued fire-and-forget work (reports) in order. The
// queue holds at most `capacity` items: what does not fit is refused, so a
// backlog (a control plane that never answers) costs neither threads nor
// memory. The threads start with the first work. Work that throws is logged
// and the thread goes on with the next.
class BoundedWorker {
public:
    BoundedWorker(std::size_t threads, std::size_t capacity);
    ~BoundedWorker();
    BoundedWorker(const BoundedWorker&) = delete;
    BoundedWorker& operator=(const BoundedWorker&) = delete;

    // Queues `work`; false when the queue is full, the worker is stopped, or
    // no thread runs and none can be started.
    bool post(std::function<void(std::stop_token)> work);
    // Refuses work from now on, drops what waits, cancels what runs and
    // waits for it (never call it from the work itself). The worker stays
    // stopped until reopen(): nothing offered after the stop begins runs.
    void stop();
    // Takes work again after a stop.
    void reopen();
    // Waits until nothing waits or runs. False on time-out.
    bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits until nothing waits or runs, or `stop` is requested; true when
    // idle.
    bool waitIdle(std::stop_token stop);
    // Threads started so far.
    std::size_t threads() const;

private:
    void run(std::stop_token stop);

    const std::size_t maxThreads_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<std::function<void(std::stop_token)>> queue_;
    std::size_t busy_ = 0;
    bool stopped_ = false;
    std::vector<std::jthread> threads_;
};

}  // namespace kavri
