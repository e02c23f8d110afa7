/*
 * Measures each member of the probed group against the service's heartbeat URL and stores the
 * delays in telemetry. The loop wakes every tick and rereads the probe interval from the store;
 * pass then asks the shared RunState whether a probe is due and records the probe once it goes
 * out. A pass is skipped while the engine shows no connections.
 */
#include "tunnel/member_probe.h"

#include <utility>

#include "core/detect_config.h"
#include "core/kavri_defaults_key.h"

namespace kavri {

using json = nlohmann::json;

MemberProbe::MemberProbe(Clock& clock, KavriStore& store, ClashClient& clash, Telemetry& telemetry, RunState& run,
                         std::chrono::milliseconds tick)
    : clock_(clock), store_(store), clash_(clash), telemetry_(telemetry), run_(run), tick_(tick) {}

void MemberProbe::start(std::vector<Task>& retired) {
    // A running task is replaced; the old one goes into `retired` for the owner to join.
    task_.retireInto(retired);
    task_ = Task("the member probe", [this](std::stop_token stop) { loop(stop); });
}

void MemberProbe::cancel(std::vector<Task>& retired) { task_.retireInto(retired); }

void MemberProbe::loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        // Read before the sleep, so each pass uses the interval stored when its tick began.
        const std::int64_t sec = probeSec(store_.object(KavriDefaultsKey::stallWatchRaw));
        clock_.sleepFor(tick_, stop);
        if (stop.stop_requested()) return;
        pass(sec, stop);
    }
}

// Gives 20 when the value is missing, not a dictionary, lacks the key or is neither integer nor
// double; a double that wholeNumber rejects also gives 20. Zero or negative values are returned as
// they are and turn the probe off in pass.
std::int64_t MemberProbe::probeSec(const std::optional<PlistValue>& stallWatchRaw) {
    constexpr std::int64_t kDefault = 20;
    if (!stallWatchRaw) return kDefault;
    const auto* dict = stallWatchRaw->get<PlistValue::Dict>();
    if (!dict) return kDefault;
    const auto it = dict->find("member_probe_sec");
    if (it == dict->end()) return kDefault;
    if (const auto* i = it->second.get<std::int64_t>()) return *i;
    if (const auto* d = it->second.get<double>()) return ClashClient::wholeNumber(json(*d)).value_or(kDefault);
    return kDefault;
}

std::map<std::string, std::int64_t> MemberProbe::delaysOf(const json& reply) {
    std::map<std::string, std::int64_t> delays;
    if (!reply.is_object()) return delays;
    for (const auto& [member, value] : reply.items())
        if (const auto ms = ClashClient::wholeNumber(value); ms && *ms >= 1) delays[member] = *ms;
    return delays;
}

void MemberProbe::pass(std::int64_t probeSec, std::stop_token stop) {
    if (probeSec < 1) return;
    const auto now = clock_.wallNow();
    if (!run_.groupProbeDue(now, probeSec)) return;
    // Only while connections exist; otherwise the probe runs as soon as some appear.
    const auto table = clash_.clashGET("connections", stop);
    const json* list = table ? ClashClient::connectionList(*table) : nullptr;
    if (!list || list->empty()) return;
    // Noted only once connections are seen, so a pass without them leaves the probe due for the
    // next tick.
    run_.noteGroupProbe(now);
    // Against the service's own heartbeat URL: without one the engine tests
    // every member against a third party's site.
    const auto reply = clash_.clashGET("group/" + ClashClient::encode(clash_.probeTag()) + "/delay?timeout=3000&url=" +
                                           ClashClient::encode(DetectConfig::current(store_).hbURL),
                                       stop);
    if (!reply) return;  // the previous delays stay
    // The whole map is replaced, so members missing from the reply drop out.
    telemetry_.update([&](Telemetry::Fields& f) { f.memberDelays = delaysOf(*reply); });
}

}  // namespace kavri
