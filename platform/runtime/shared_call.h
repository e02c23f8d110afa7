#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace kavri {

// One call at a time, shared by everyone who asks for it meanwhile: a caller
// that comes while the call runs waits for that call's result instead of
// making one of its own. For idempotent requests (a configuration poll the
// app asks for twice is one poll).
template <class T>
class SharedCall {
public:
    // The result of `call`, run here unless one runs already; then the result
    // of that one (`onJoin` is called first). Nothing when `stop` ends the
    // wait first. An exception of `call` reaches its own caller; those who
    // joined get nothing.
    std::optional<T> run(const std::function<T()>& call, std::stop_token stop,
                         const std::function<void()>& onJoin = {}) {
        std::shared_ptr<Flight> flight;
        bool own = false;
        {
            std::lock_guard lock(mutex_);
            if (!flight_) {
                flight_ = std::make_shared<Flight>();
                own = true;
            }
            flight = flight_;
        }
        if (own) {
            std::optional<T> result;
            try {
                result = call();
            } catch (...) {
                land(*flight, std::nullopt);
                throw;
            }
            land(*flight, result);
            return result;
        }
        if (onJoin) onJoin();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, stop, [&] { return flight->landed; });
        return flight->landed ? flight->result : std::nullopt;
    }

private:
    struct Flight {
        bool landed = false;
        std::optional<T> result;
    };

    void land(Flight& flight, std::optional<T> result) {
        {
            std::lock_guard lock(mutex_);
            flight_.reset();
            flight.landed = true;
            flight.result = std::move(result);
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::shared_ptr<Flight> flight_;  // the call under way
};

}  // namespace kavri
