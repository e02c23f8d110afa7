/*
 * Keeps one list entry for each started thread. Each thread marks its entry done and lowers
 * running_ under mutex_, and idle_ wakes drain() and stopAll() once running_ reaches zero.
 * Finished entries are joined and dropped by the next spawn() or by a successful drain().
 * stopAll() takes out whatever entries remain and joins them without the lock.
 */
#include "platform/runtime/spawner.h"

#include <system_error>

#include "platform/runtime/log.h"
#include "platform/runtime/thread_body.h"

namespace kavri {

Spawner::Spawner(StartThread startThread) : startThread_(std::move(startThread)) {}

Spawner::~Spawner() { stopAll(); }

bool Spawner::spawn(std::string name, std::function<void()> work) {
    // The token is ignored, so plain work just runs to its end.
    return spawn(std::move(name), [work = std::move(work)](std::stop_token) { work(); });
}

bool Spawner::spawn(std::string name, std::function<void(std::stop_token)> work) {
    std::lock_guard lock(mutex_);
    if (stopping_ > 0) return false;
    // Joins threads that finished earlier, so that the list does not grow with every spawn.
    reapLocked();
    entries_.emplace_back();
    const auto entry = std::prev(entries_.end());
    // The thread marks its entry done under mutex_, which is held until the
    // entry is counted: it cannot finish before it is.
    std::function<void(std::stop_token)> body = [this, entry, name, work = std::move(work)](std::stop_token stop) {
        ThreadBody::run(name, [&] { work(stop); });
        std::lock_guard inner(mutex_);
        entry->done = true;
        --running_;
        idle_.notify_all();
    };
    try {
        entry->thread = startThread_ ? startThread_(std::move(body)) : std::jthread(std::move(body));
    } catch (const std::system_error& e) {
        // Nothing was counted yet, so removing the entry leaves running_ unchanged.
        entries_.erase(entry);
        Log::line(std::string("[Kavri] !! cannot start a thread: ") + e.what() + " (for " + name + ")");
        return false;
    }
    ++running_;
    return true;
}

void Spawner::reapLocked() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        // The calling thread is skipped, because joining itself would throw.
        if (it->done && it->thread.get_id() != std::this_thread::get_id()) {
            it->thread.join();
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

bool Spawner::drain(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const bool ok = idle_.wait_for(lock, timeout, [&] { return running_ == 0; });
    if (ok) reapLocked();
    return ok;
}

void Spawner::stopAll() {
    std::list<Entry> taken;
    std::unique_lock lock(mutex_);
    // stopping_ is a count, so overlapping stopAll() calls each keep spawn() refused until the
    // last of them ends.
    ++stopping_;
    for (auto& e : entries_) e.thread.request_stop();
    // Finishing work takes the lock to mark itself done.
    idle_.wait(lock, [&] { return running_ == 0; });
    taken.splice(taken.end(), entries_);
    --stopping_;
    // Joined without the lock: a thread that has marked itself done still has to release mutex_
    // and return.
    lock.unlock();
    for (auto& e : taken)
        if (e.thread.joinable() && e.thread.get_id() != std::this_thread::get_id()) e.thread.join();
}

std::size_t Spawner::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

}  // namespace kavri
