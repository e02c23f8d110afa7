#pragma once

#include <stdexcept>
#include <string>

namespace kavri {

// The engine refused a configuration or could not start or reload with it.
class EngineError : public std::runtime_error {
public:
    // Whose fault a failure was, for callers that act on it.
    enum class Kind {
        // Anything else: a file that cannot be written, no program, a
        // cancelled reload.
        other,
        // The engine's own check refused the configuration.
        refused,
        // The configuration passed the check, but the engine given it did
        // not come up (a port taken, a file it cannot open, no answer).
        didNotStart,
        // No engine runs any more: its end was reported to the run.
        engineLost,
    };

    explicit EngineError(const std::string& message, Kind kind = Kind::other)
        : std::runtime_error(message), kind_(kind) {}

    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

}  // namespace kavri
