// The member heartbeat's view of the provider.
#include "core/detect_config.h"
#include "core/kavri_defaults_key.h"
#include "platform/runtime/log.h"
#include "tunnel/packet_tunnel_provider.h"

namespace kavri {
namespace {

// How long a controller that answers at all takes at the most.
constexpr std::chrono::milliseconds kEngineAnswerLimit{1000};

}  // namespace

// Each field of the returned struct is a lambda that captures `this` or a reference to `store_`,
// so the struct must not be used after the provider is gone. The heartbeat reaches the controller
// client, the group tracker and the run state only through these closures.
KavriHeartbeatDeps PacketTunnelProvider::makeHeartbeatDeps() {
    KavriHeartbeatDeps d;
    d.cfg = [this] {
        DetectConfig cfg = DetectConfig::current(store_);
        // The heartbeat reads as disabled whenever the controller client reports no heartbeat
        // inbound, whatever the stored detection setting says.
        if (!clash_.hbInboundPresent()) cfg.enabled = false;
        return cfg;
    };
    d.appState = [&store = store_] { return store.string(KavriDefaultsKey::appState); };
    d.groupMembers = [this](std::stop_token stop) { return clash_.groupState(stop); };
    d.clashSelect = [this](const std::string& member, std::stop_token stop) { return clash_.clashSelect(member, stop); };
    d.setActiveMember = [this](const std::string& member) { group_.noteActive(member); };
    d.heartbeatOnce = [this](const std::string& url, std::int64_t timeoutMs, std::stop_token stop) {
        return clash_.heartbeatOnce(url, timeoutMs, stop);
    };
    d.netChangeStamp = [this] { return run_.lastNetChangeAt(); };
    d.sendEvent = [this](const std::string& name, nlohmann::json fields) {
        sendEventDetached(name, std::nullopt, std::move(fields));
    };
    d.memberDelay = [this](const std::string& member, const std::string& url, std::int64_t timeoutMs,
                           std::stop_token stop) { return clash_.memberDelay(member, url, timeoutMs, stop); };
    // The liveness check waits at most kEngineAnswerLimit, 1000 ms, before the engine counts as
    // not answering.
    d.engineAnswers = [this](std::stop_token stop) { return clash_.answers(kEngineAnswerLimit, stop); };
    d.restartEngine = [this](std::stop_token stop) {
        // The active member is read before the restart, so the group can be put back on it once
        // the new engine runs.
        const auto member = run_.activeMember();
        try {
            restartEngine();
        } catch (const EngineError& e) {
            Log::line(std::string("[Kavri] !! the engine could not be started anew: ") + e.what());
            // A failed restart is logged and reported as false, and the group is then left as it
            // is.
            return false;
        }
        // A new engine starts on the group's default member.
        group_.reselect(member, stop);
        return true;
    };
    return d;
}

}  // namespace kavri
