/*
 * Queues product events from any thread and sends each as a JSON report to the control plane.
 * track() stamps the time under the lock and appends to a bounded deque; the worker thread takes
 * events one at a time, builds each report (with the interval since the previously built one) and
 * hands the serialised body to senders_, whose requests run side by side. send() tries the first
 * host and falls back to the second. shutdown() ends the worker before stopping senders_, so no
 * request starts after they are cancelled.
 */
#include "app/telemetry/app_telemetry.h"

#include <chrono>

#include "api/device_id.h"
#include "core/control_plane.h"
#include "core/kavri_constants.h"
#include "core/kavri_http.h"
#include "core/kavri_token.h"
#include "core/keychain.h"
#include "platform/runtime/log.h"
#include "platform/runtime/system_info.h"

namespace kavri {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// No token in the keychain means no "sub_token" key in the report.
std::optional<std::string> bareToken() {
    const auto token = Keychain::read(Keychain::Item::subToken);
    if (!token) return std::nullopt;
    return KavriToken::bare(*token);
}

}  // namespace

// A function-local static: built on the first call, and its destructor runs shutdown() at process
// exit.
AppTelemetry& AppTelemetry::shared() {
    static AppTelemetry telemetry;
    return telemetry;
}

AppTelemetry::AppTelemetry(KavriStore& store, Clock& clock)
    : AppTelemetry(store, clock, KavriHTTP::apiSession(requestSeconds, resourceSeconds)) {}

AppTelemetry::AppTelemetry(KavriStore& store, Clock& clock, HttpSession session)
    : AppTelemetry(store, clock, std::move(session), Limits{}) {}

// worker_ is declared last, so it starts only after every other member, senders_ included, exists.
AppTelemetry::AppTelemetry(KavriStore& store, Clock& clock, HttpSession session, Limits limits)
    : store_(store),
      clock_(clock),
      session_(std::move(session)),
      limits_(limits),
      senders_(limits.running, limits.waiting),
      worker_([this](std::stop_token stop) { run(stop); }) {}

AppTelemetry::~AppTelemetry() { shutdown(); }

std::string AppTelemetry::appVersion() { return KavriConstants::versionText(); }

void AppTelemetry::track(const std::string& event, std::optional<std::int64_t> elapsedMs,
                         const nlohmann::json& extra) {
    try {
        // Built before taking the lock, so the keychain read never blocks other callers; a
        // non-object `extra` becomes an empty object, adding no keys in build().
        Event e{event, elapsedMs, extra.is_object() ? extra : nlohmann::json::object(), {}, bareToken()};
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            // With the default limit of 64, a 65th event while 64 wait goes to dropped().
            if (queue_.size() < limits_.waiting) {
                // Taken under the lock, so that the queue's order is the
                // order of the capture times.
                e.at = clock_.wallNow();
                queue_.push_back(std::move(e));
                changed_.notify_all();
                return;
            }
        }
        // Called after the lock is released: dropped() locks mutex_ itself, and std::mutex is not
        // recursive.
        dropped(event);
    } catch (...) {
        // Reporting never disturbs the caller.
    }
}

void AppTelemetry::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    // Joining from the worker's own thread would throw, so that case skips the join.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) {
        worker_.request_stop();
        worker_.join();
    }
    // The worker starts no more requests: those under way are cancelled.
    senders_.stop();
}

void AppTelemetry::waitIdle() {
    {
        std::unique_lock lock(mutex_);
        // Returns when the worker holds nothing and the queue is empty, or after shutdown; the
        // reports already posted are then waited for, at most one minute.
        changed_.wait(lock, [&] { return stopped_ || (queue_.empty() && !busy_); });
    }
    senders_.drain(std::chrono::minutes(1));
}

void AppTelemetry::dropped(const std::string& event) {
    std::uint64_t count;
    {
        std::lock_guard lock(mutex_);
        count = ++dropped_;
    }
    Log::line("[Kavri] app telemetry: too many reports waiting, \"" + event + "\" dropped (" +
              std::to_string(count) + " so far)");
}

void AppTelemetry::run(std::stop_token stop) {
    for (;;) {
        Event event;
        {
            std::unique_lock lock(mutex_);
            // Clearing busy_ and notifying is what lets waitIdle() return once the queue is empty.
            busy_ = false;
            changed_.notify_all();
            changed_.wait(lock, stop, [&] { return !queue_.empty(); });
            // Checked before taking an event, so on a stop request any events still queued are
            // abandoned.
            if (stop.stop_requested()) return;
            event = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }
        try {
            // Started in the order built; a full queue of starts drops it.
            if (!senders_.post([this, body = build(event).dump()](std::stop_token stop) { send(body, stop); }))
                dropped(event.name);
        } catch (...) {
            // A report that cannot be built or serialised is dropped.
        }
    }
}

nlohmann::ordered_json AppTelemetry::build(const Event& event) {
    nlohmann::ordered_json report;
    report["report"] = "event";
    report["event"] = event.name;
    report["platform"] = KavriConstants::platformName;
    report["app_version"] = appVersion();
    report["os_version"] = SystemInfo::osVersion();
    report["device_id"] = DeviceID::current(store_);
    report["ts"] = duration_cast<seconds>(event.at.time_since_epoch()).count();
    if (event.token) report["sub_token"] = *event.token;
    // Events captured at 10.0 s and 12.5 s give 2500; the first report built has no interval.
    // lastEventAt_ is touched only here, on the worker, so it needs no lock.
    if (lastEventAt_) report["interval_ms"] = duration_cast<milliseconds>(event.at - *lastEventAt_).count();
    if (event.elapsedMs) report["elapsed_ms"] = *event.elapsedMs;
    // Runs after the fixed keys, so an `extra` key such as "platform" replaces the built value.
    for (auto it = event.extra.begin(); it != event.extra.end(); ++it) report[it.key()] = nlohmann::ordered_json(it.value());
    lastEventAt_ = event.at;
    return report;
}

void AppTelemetry::send(const std::string& body, std::stop_token stop) const {
    std::vector<std::string> endpoints;
    for (const auto& host : ControlPlane::orderedHosts(store_)) {
        // Only the first two hosts that have a base URL are used.
        if (endpoints.size() == 2) break;
        if (const auto base = host.baseURL()) endpoints.push_back(*base + "/telemetry");
    }
    if (endpoints.empty()) return;
    // The second host is tried only when the first did not return 2xx and no stop was requested.
    if (post(endpoints[0], body, stop) || endpoints.size() < 2 || stop.stop_requested()) return;
    post(endpoints[1], body, stop);
}

bool AppTelemetry::post(const std::string& endpoint, const std::string& body, std::stop_token stop) const {
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint;
    request.headers = {{"Content-Type", "application/json"},
                       {"User-Agent", userAgent},
                       {"X-Device-Id", DeviceID::current(store_)}};
    request.body = body;
    request.timeout = postTimeout;
    // The answer's body is never read: a 2xx ends the request as its body
    // begins (however long it is, the report was taken); any other is not
    // kept, and one that goes on past the cap fails the report.
    request.successBodyUnread = true;
    request.bodySink = [](std::string_view) { return true; };
    request.maxBodyBytes = maxReplyBytes;
    try {
        const auto response = session_.send(request, stop);
        // Any status from 200 to 299 counts as taken, e.g. 204; a 301 or 500 does not.
        return response.status >= 200 && response.status <= 299;
    } catch (const std::exception&) {  // no reply, or none within the limits
        return false;
    }
}

}  // namespace kavri
