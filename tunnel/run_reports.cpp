/*
 * Sends the run's reports on two bounded workers, queued_ for events and connect_ for each engine
 * start's connect report. A stop_source, probeEnd_, guarded by mutex_, ends the connect probe.
 * start reopens both workers with a fresh probe source. closeWindow ends the probe, sends the stop
 * report on a thread of its own and waits at most window_. cancel stops the probe and both
 * workers.
 */
#include "tunnel/run_reports.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/runtime/log.h"
#include "platform/runtime/thread_body.h"

namespace kavri {

RunReports::RunReports(Clock& clock, Ports ports, std::chrono::milliseconds window)
    : clock_(clock), ports_(std::move(ports)), window_(window) {}

RunReports::~RunReports() { cancel(); }

void RunReports::start() {
    {
        std::lock_guard lock(mutex_);
        // A requested stop_source stays requested, so each run needs a fresh one. Otherwise every
        // new connect probe would end at once.
        probeEnd_ = std::stop_source();
    }
    queued_.reopen();
    connect_.reopen();
}

bool RunReports::post(Telemetry::Report report) {
    if (queued_.post([this, report = std::move(report)](std::stop_token stop) { ports_.post(report, stop); }))
        return true;
    // The first drop is logged and then every tenth, so drops 1, 10, 20 and so on appear in the
    // log, not each one.
    const auto dropped = ++dropped_;
    if (dropped == 1 || dropped % 10 == 0)
        Log::line("[Kavri] !! report queue full: " + std::to_string(dropped) + " reports dropped so far");
    return false;
}

void RunReports::startConnectReport(std::int64_t configLoadedMs, std::int64_t tunnelUpMs) {
    std::stop_token probeEnd;
    {
        std::lock_guard lock(mutex_);
        probeEnd = probeEnd_.get_token();
    }
    connect_.post([this, configLoadedMs, tunnelUpMs, probeEnd](std::stop_token stop) {
        ports_.connectReport(configLoadedMs, tunnelUpMs, probeEnd, stop);
    });
}

void RunReports::closeWindow(const std::optional<Telemetry::Report>& stopReport) {
    {
        std::lock_guard lock(mutex_);
        probeEnd_.request_stop();
    }
    // windowEnd lets the report thread cut the window's sleep short as soon as its work is done.
    std::stop_source windowEnd;
    std::jthread reports;
    try {
        reports = std::jthread([&](std::stop_token stop) {
            // The window ends when the reports are out, or failed to go.
            ThreadBody::run("the stop reports", [&] {
                if (stopReport) ports_.post(*stopReport, stop);
                queued_.waitIdle(stop);
                connect_.waitIdle(stop);
            });
            windowEnd.request_stop();
        });
    } catch (const std::system_error& e) {
        Log::line(std::string("[Kavri] !! no stop report: ") + e.what());
        // When no thread can be started, the method returns at once and neither sends the stop
        // report nor waits.
        return;
    }
    clock_.sleepFor(window_, windowEnd.get_token());
    // Past the window, the thread's token is requested so that its post and waits can return; join
    // then waits for the thread to finish.
    reports.request_stop();
    reports.join();
}

void RunReports::cancel() {
    {
        std::lock_guard lock(mutex_);
        probeEnd_.request_stop();
    }
    connect_.stop();
    queued_.stop();
}

}  // namespace kavri
