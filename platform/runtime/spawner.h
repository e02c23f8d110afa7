#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace kavri {

// Runs fire-and-forget work (a report, a probe) on threads of its own. Tests
// wait for the work to finish with drain(); destruction stops and joins all.
// Only work whose thread has started is counted: a thread the system refuses
// (no resources) leaves nothing behind, so drain() and stopAll() never wait
// for work that never ran.
class Spawner {
public:
    // Starts a thread for `body`; throws std::system_error when the system
    // refuses one (std::jthread's constructor by default; tests make it fail).
    using StartThread = std::function<std::jthread(std::function<void(std::stop_token)> body)>;

    explicit Spawner(StartThread startThread = {});
    Spawner(const Spawner&) = delete;
    Spawner& operator=(const Spawner&) = delete;
    ~Spawner();

    // Starts `work` on a thread of its own; false (and nothing started, the
    // failure logged) while stopAll() is under way or when no thread can be
    // started. An exception that leaves `work` is logged with `name` (what
    // the work is, for the log) and ends only that work.
    bool spawn(std::string name, std::function<void(std::stop_token)> work);
    bool spawn(std::string name, std::function<void()> work);

    // Waits until no spawned work is running. Returns false on time-out.
    bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Requests stop on all running work and joins it; work offered meanwhile
    // is refused.
    void stopAll();
    std::size_t running() const;

private:
    struct Entry {
        std::jthread thread;
        bool done = false;
    };
    void reapLocked();

    const StartThread startThread_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::list<Entry> entries_;
    std::size_t running_ = 0;
    int stopping_ = 0;
};

}  // namespace kavri
