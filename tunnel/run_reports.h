#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/runtime/bounded_worker.h"
#include "platform/runtime/clock.h"
#include "tunnel/telemetry.h"

namespace kavri {

// The run's reports beside its loops: events queued as they happen (a few
// threads and a bounded queue), the connect report of each engine start, and
// the stop's report window. When the window opens, the connect report ends
// its probe and posts what it knew; the stop's own report, the queued reports
// and the connect report then go on together until all of them have ended or
// the window closes.
class RunReports {
public:
    struct Ports {
        // Posts one report; `stop` cuts it short.
        std::function<void(const Telemetry::Report&, std::stop_token)> post;
        // The connect report of one engine start: its probe ends when
        // `probeEnd` is requested, and the report then goes with what the
        // probe knew; `stop` ends it without a report.
        std::function<void(std::int64_t configLoadedMs, std::int64_t tunnelUpMs, std::stop_token probeEnd,
                           std::stop_token stop)>
            connectReport;
    };

    RunReports(Clock& clock, Ports ports, std::chrono::milliseconds window);
    // As cancel().
    ~RunReports();
    RunReports(const RunReports&) = delete;
    RunReports& operator=(const RunReports&) = delete;

    // A new run: reports are taken again.
    void start();
    // Queues a report; false (and counted in the log) when the queue is full
    // or the reports have been cancelled.
    bool post(Telemetry::Report report);
    // Starts the connect report of an engine start.
    void startConnectReport(std::int64_t configLoadedMs, std::int64_t tunnelUpMs);
    // The stop's window: the connect report's probe ends, and `stopReport`
    // (when there is one) goes out beside the reports still waiting and the
    // connect report. Returns once all of them have ended or the window has
    // passed on the clock; what is left goes on until cancel(). Without a
    // thread for the window nothing waits.
    void closeWindow(const std::optional<Telemetry::Report>& stopReport);
    // Refuses reports from now on, drops those waiting, cancels those under
    // way and waits for them: called by the run's owner from its own thread,
    // never from a report.
    void cancel();

private:
    Clock& clock_;
    const Ports ports_;
    const std::chrono::milliseconds window_;
    BoundedWorker queued_{2, 32};
    BoundedWorker connect_{1, 1};
    std::atomic<std::uint64_t> dropped_{0};
    // The probe end of the run's connect report: requested by the window,
    // new with each run.
    std::mutex mutex_;
    std::stop_source probeEnd_;
};

}  // namespace kavri
