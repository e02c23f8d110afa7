/*
 * Runs a background loop that downloads rule files from the remote API and calls the supplied
 * apply callback whenever the refresh returns true. start hands any previous task to the caller's
 * retired list before starting a new one, and cancel only retires it. The loop first sleeps
 * firstDelay, then sleeps interval after each cycle, or missingInterval while some rule file is
 * absent.
 */
#include "tunnel/rule_refresh.h"

#include <utility>

#include "core/kavri_http.h"
#include "core/ru_rules.h"
#include "platform/runtime/log.h"

namespace kavri {

RuleRefresh::RuleRefresh(Clock& clock, Timing timing, std::function<std::optional<std::string>()> deviceID,
                         std::function<void(std::stop_token)> apply)
    : clock_(clock), timing_(timing), deviceID_(std::move(deviceID)), apply_(std::move(apply)) {}

void RuleRefresh::start(std::vector<Task>& retired) {
    task_.retireInto(retired);
    task_ = Task("the rule refresh", [this](std::stop_token stop) { loop(stop); });
}

void RuleRefresh::cancel(std::vector<Task>& retired) { task_.retireInto(retired); }

void RuleRefresh::loop(std::stop_token stop) {
    clock_.sleepFor(timing_.firstDelay, stop);
    while (!stop.stop_requested()) {
        try {
            // The device ID is read again each cycle. An exception from either the refresh or the
            // apply is caught below.
            if (RuRules::refreshFromRemote(deviceID_(), KavriHTTP::api(), stop, clock_)) apply_(stop);
        } catch (const std::exception& e) {  // the files stay as they are until the next cycle
            Log::line(std::string("[Kavri] !! rules refresh failed: ") + e.what());
        }
        // Measured after this cycle's download and reload.
        const auto wait = RuRules::hasAllFiles() ? timing_.interval : timing_.missingInterval;
        clock_.sleepFor(wait, stop);
    }
}

}  // namespace kavri
