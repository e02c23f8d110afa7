/*
 * Runs posted work on a pool of jthreads that grows on demand, all sharing one mutex-guarded deque
 * and one condition variable. post queues work and starts another thread while queued plus running
 * items outnumber the threads; each run loop takes items in order. stop drops queued work, asks
 * every thread to stop and joins them; reopen lets later posts start new threads.
 */
#include "platform/runtime/bounded_worker.h"

#include <exception>
#include <string>
#include <system_error>

#include "platform/runtime/log.h"
#include "platform/runtime/thread_body.h"

namespace kavri {

BoundedWorker::BoundedWorker(std::size_t threads, std::size_t capacity)
    : maxThreads_(threads == 0 ? 1 : threads), capacity_(capacity) {}

BoundedWorker::~BoundedWorker() { stop(); }

bool BoundedWorker::post(std::function<void(std::stop_token)> work) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || queue_.size() >= capacity_) return false;
        queue_.push_back(std::move(work));
        // One more thread while all are busy, up to the limit.
        if (threads_.size() < maxThreads_ && busy_ + queue_.size() > threads_.size()) {
            try {
                threads_.emplace_back([this](std::stop_token stop) { run(stop); });
            } catch (const std::system_error& e) {
                // The threads there are take the work in turn; with none, it
                // would wait for good.
                Log::line(std::string("[Kavri] !! cannot start a thread: ") + e.what());
                if (threads_.empty()) {
                    // Removes the item just pushed, so a refused post leaves nothing behind.
                    queue_.pop_back();
                    return false;
                }
            }
        }
    }
    changed_.notify_all();
    return true;
}

void BoundedWorker::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty(); });
        // Stop is checked before the queue, so a stopped thread leaves any waiting items.
        if (stop.stop_requested()) return;
        auto work = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        // The lock is released while the work runs, so posts and other threads proceed.
        lock.unlock();
        ThreadBody::run("queued work", [&] { work(stop); });
        work = nullptr;  // what it holds goes before the next is taken
        lock.lock();
        --busy_;
        changed_.notify_all();
    }
}

void BoundedWorker::stop() {
    std::vector<std::jthread> threads;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        queue_.clear();
        // The threads are moved out under the lock but joined after it is released, since running
        // threads take mutex_ to finish.
        threads = std::move(threads_);
        threads_.clear();
        for (auto& t : threads) t.request_stop();
    }
    changed_.notify_all();
    for (auto& t : threads) {
        if (!t.joinable()) continue;
        // A stop called from one of the worker's own threads detaches that thread, as joining
        // itself would throw.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

void BoundedWorker::reopen() {
    std::lock_guard lock(mutex_);
    // threads_ is empty after stop, so the next post starts new threads.
    stopped_ = false;
}

bool BoundedWorker::waitIdle(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // Returns false when stop is requested before the worker is idle.
    return changed_.wait(lock, stop, [&] { return queue_.empty() && busy_ == 0; });
}

bool BoundedWorker::drain(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return queue_.empty() && busy_ == 0; });
}

std::size_t BoundedWorker::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

}  // namespace kavri
