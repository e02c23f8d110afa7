#pragma once

#include <functional>
#include <mutex>

namespace kavri {

// The rule sets seeded once per app: the first caller seeds them (the
// start's work after the first frame, or a profile save or a connect that
// comes before it), and every other caller waits until that seeding has
// ended, so that nothing that reads the rule files finds them half written
// or missing. Any thread.
class RulesSeeding {
public:
    // `seed` copies the rule files into place; RuRules::ensureSeeded when empty.
    explicit RulesSeeding(std::function<void()> seed = {});

    // Seeds the rule sets unless that was done; returns once it has ended.
    // A seeding that threw is tried again by the next caller.
    void ensure();

private:
    std::function<void()> seed_;
    std::once_flag once_;
};

}  // namespace kavri
