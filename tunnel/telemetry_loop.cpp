/*
 * Runs the periodic telemetry cycle on a background task and builds the one-time connect report.
 * start hands any earlier task to retireInto(retired) before launching a new one that runs loop.
 * After a first delay, and then once per interval, loop works only while a subscription token
 * exists. In that case it copies the network type and stall age into Telemetry's shared fields,
 * refreshes the group on some cycles, sends the heartbeat and uploads pending stall dumps.
 * connectReport posts at once when no heartbeat inbound exists; otherwise it probes for a first
 * byte until it succeeds, hits the time limit or is stopped, then posts the result.
 */
#include "tunnel/telemetry_loop.h"

#include <utility>

#include "core/detect_config.h"
#include "core/utf8.h"
#include "platform/runtime/log.h"

namespace kavri {
namespace {

// The run's path monitor as a stall dump sees it: each read asks for the
// path in force, so a monitor replaced or ended meanwhile is never touched.
class PathView final : public PathMonitor {
public:
    explicit PathView(std::function<std::optional<NetworkPath>()> read) : read_(std::move(read)) {}
    // Starting and cancelling do nothing because the view owns no monitor; every currentPath call
    // asks read_ afresh.
    void start(Handler) override {}
    void cancel() override {}
    std::optional<NetworkPath> currentPath() const override { return read_(); }

private:
    std::function<std::optional<NetworkPath>()> read_;
};

}  // namespace

TelemetryLoop::TelemetryLoop(Clock& clock, KavriStore& store, ClashClient& clash, Telemetry& telemetry, RunState& run,
                             GroupTracker& group, Ports ports, Timing timing)
    : clock_(clock),
      store_(store),
      clash_(clash),
      telemetry_(telemetry),
      run_(run),
      group_(group),
      ports_(std::move(ports)),
      timing_(timing) {}

void TelemetryLoop::start(std::vector<Task>& retired) {
    task_.retireInto(retired);
    task_ = Task("the telemetry loop", [this](std::stop_token stop) { loop(stop); });
}

void TelemetryLoop::cancel(std::vector<Task>& retired) { task_.retireInto(retired); }

void TelemetryLoop::loop(std::stop_token stop) {
    if (stop.stop_requested()) return;
    std::int64_t cycle = 0;  // cycles that had a token
    clock_.sleepFor(timing_.firstDelay, stop);
    for (;;) {
        if (stop.stop_requested()) return;
        try {
            if (const auto token = ports_.subToken()) {
                updateNetworkType();
                // Read from the stored detect config on each cycle, so a changed stall age reaches
                // the next heartbeat.
                const std::int64_t stalledAge = DetectConfig::current(store_).stalledAgeSec;
                telemetry_.update([&](Telemetry::Fields& f) { f.stalledAgeSec = stalledAge; });
                ++cycle;
                // cycle counts only cycles that had a token, so the group is refreshed on cycles
                // 1, 6, 11 and so on, starting with the first reported cycle.
                if (cycle % 5 == 1) group_.refresh(stop);
                telemetry_.heartbeatReport(*token, stop);
                if (telemetry_.fields().stallDumpsPending > 0) uploadPendingStallDumps(*token, stop);
            }
        } catch (const std::exception& e) {  // this cycle's report is lost; the next one comes
            Log::line(std::string("[Kavri] !! telemetry cycle failed: ") + e.what());
        }
        // Checked again so that a stop arriving during the cycle ends the loop without waiting a
        // full interval.
        if (stop.stop_requested()) return;
        clock_.sleepFor(timing_.interval, stop);
    }
}

void TelemetryLoop::uploadPendingStallDumps(const std::string& token, std::stop_token stop) {
    // The view wraps ports_.currentPath and is passed on only while monitoring is on; otherwise
    // the upload gets a null path.
    const PathView path(ports_.currentPath);
    ClashClient::uploadStallDump(token, telemetry_, ports_.monitoring() ? &path : nullptr, stop);
}

// Falls back to the last stored type when there is no path or networkType gives nothing. For
// example, an unsatisfied path after "cellular" keeps "cellular". radioTech is set only for "wifi"
// and is cleared for any other type.
std::pair<std::optional<std::string>, std::optional<std::string>> TelemetryLoop::updateNetworkType() {
    std::optional<std::string> type;
    if (const auto path = ports_.currentPath()) type = Telemetry::networkType(*path);
    if (!type) type = telemetry_.fields().networkType;
    std::optional<std::string> radio = type == "wifi" ? std::optional<std::string>("wifi") : std::nullopt;
    telemetry_.update([&](Telemetry::Fields& f) {
        f.networkType = type;
        f.radioTech = radio;
    });
    return {type, radio};
}

void TelemetryLoop::connectReport(std::int64_t configLoadedMs, std::int64_t tunnelUpMs, std::stop_token probeEnd,
                                  std::stop_token stop) {
    const auto token = ports_.subToken();
    if (!token) return;

    // Without the heartbeat inbound there is nothing to probe, so the report goes out at once as
    // "ok" with no first-byte time and 0 retries.
    if (!clash_.hbInboundPresent()) {
        Telemetry::Report r = telemetry_.envelope(*token);
        r["report"] = "connect_report";
        r["t_config_loaded_ms"] = configLoadedMs;
        r["t_tunnel_up_ms"] = tunnelUpMs;
        r["connect_outcome"] = "ok";
        r["retries"] = 0;
        telemetry_.post(r, stop);
        return;
    }

    Log::line("[Kavri] connect_report: старт пробы first_byte");
    // Attempts and pauses end at the probe's end as well as at the report's.
    std::stop_source probing;
    const std::stop_callback endProbe(probeEnd, [&] { probing.request_stop(); });
    const std::stop_callback endReport(stop, [&] { probing.request_stop(); });
    const auto probeStart = clock_.monoNow();
    std::int64_t retries = 0;
    std::optional<std::int64_t> firstByte;
    std::string outcome = "timeout";
    for (;;) {
        // The report cancelled sends nothing; a probe ended early (the
        // tunnel stops) reports what it knew: no first byte so far.
        if (stop.stop_requested()) return;
        // The report still goes out as "timeout", with the retries counted so far.
        if (probeEnd.stop_requested()) {
            Log::line("[Kavri] connect_report: the tunnel stops, the probe ends (retries=" + std::to_string(retries) +
                      ")");
            break;
        }
        if (clock_.monoNow() - probeStart >= timing_.firstByteProbeLimit) break;
        const DetectConfig detect = DetectConfig::current(store_);
        if (clash_.memberDelayProbe(detect.hbURL, detect.hbTimeoutMs, probing.get_token())) {
            const auto probed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monoNow() - probeStart);
            // The time is measured from tunnel up: with tunnelUpMs 800 and a probe that answered
            // 350 ms after probing began, t_first_byte_ms is 1150.
            firstByte = tunnelUpMs + probed.count();
            outcome = "ok";
            break;
        }
        // The next pass reaches the stop or probeEnd check and leaves the loop, so a cut-short
        // attempt is not counted in retries.
        if (probing.stop_requested()) continue;  // cut short: no failed attempt
        ++retries;
        clock_.sleepFor(timing_.firstByteRetryPause, probing.get_token());
    }

    Log::line("[Kavri] connect_report: outcome=" + outcome + " retries=" + std::to_string(retries) +
              " firstByte=" + (firstByte ? std::to_string(*firstByte) : std::string("nil")) + " → POST");

    std::string trace;
    if (outcome != "ok") {
        const Telemetry::Fields f = telemetry_.fields();
        trace = "first_byte timeout surface=" + f.surfaceID.value_or("-") +
                " member=" + run_.activeMember().value_or("-") + " net=" + f.networkType.value_or("-") + "/" +
                f.radioTech.value_or("-") + " retries=" + std::to_string(retries);
        // The trace is bounded via Utf8::prefix so that long surface or member names cannot grow
        // the report.
        trace = Utf8::prefix(trace, 400);
    }

    Telemetry::Report r = telemetry_.envelope(*token);
    r["report"] = "connect_report";
    r["t_config_loaded_ms"] = configLoadedMs;
    r["t_tunnel_up_ms"] = tunnelUpMs;
    if (firstByte) r["t_first_byte_ms"] = *firstByte;
    r["connect_outcome"] = outcome;
    r["retries"] = retries;
    if (!trace.empty()) r["trace"] = trace;
    telemetry_.post(r, stop);
    Log::line("[Kavri] connect_report: POST завершён");

    // The extra connect_fail event goes out whenever no first byte was seen, including when the
    // probe was ended early by the tunnel stopping.
    if (!firstByte) {
        Telemetry::Report fail = telemetry_.envelope(*token);
        fail["report"] = "event";
        fail["event"] = "connect_fail";
        fail["fail_phase"] = "first_byte";
        telemetry_.post(fail, stop);
    }
}

}  // namespace kavri
