/*
 * Wraps one seeding callback in std::call_once, so concurrent callers block until the first
 * finishes, and a seed that throws lets the next caller try again.
 */
#include "app/shell/rules_seeding.h"

#include "core/ru_rules.h"
#include "platform/runtime/log.h"

namespace kavri {

RulesSeeding::RulesSeeding(std::function<void()> seed) : seed_(std::move(seed)) {
    if (!seed_) seed_ = [] { RuRules::ensureSeeded(); };
}

void RulesSeeding::ensure() {
    std::call_once(once_, [this] {
        seed_();
        Log::line("[Kavri] rule sets seeded");
    });
}

}  // namespace kavri
