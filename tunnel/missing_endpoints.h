#pragma once

#include <mutex>
#include <set>
#include <string>

namespace kavri {

// The engine's own endpoints ("kavri/config", "kavri/diag",
// "kavri/stall_dump") that this run's engine does not serve: a request to one
// takes its failure path every time, and the log says so once per run.
class MissingEndpoints {
public:
    // Notes a reply of `status` to `path`; a 404 is logged the first time
    // for that path, with what goes without it.
    void note(const std::string& path, int status, const std::string& consequence) {
        if (status != 404) return;
        {
            std::lock_guard lock(mutex_);
            if (!logged_.insert(path).second) return;
        }
        logLine(path, consequence);
    }

private:
    static void logLine(const std::string& path, const std::string& consequence);

    std::mutex mutex_;
    std::set<std::string> logged_;
};

}  // namespace kavri
