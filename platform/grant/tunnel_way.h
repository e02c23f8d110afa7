#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/grant/engine_grant.h"

namespace kavri {

// How one tunnel run goes, decided afresh at every start (the grant may be
// given or taken while durnel runs): system-wide, with the engine the
// person approved started through its launcher and the configuration's
// "tun" inbound kept, or through the engine's local proxy inbounds alone.
struct TunnelWay {
    // The switch that forces the local-proxy way with the value "0".
    static constexpr const char* switchName = "KAVRI_SYSTEM_TUNNEL";

    bool systemWide = false;
    // System-wide: the approved release's folder (its launcher and engine).
    EngineGrant::Status grant;
    // Which way and why, the run's one log line.
    std::string line;

    // The decision: `setting` is the switch's value (null when unset);
    // `checkGrant` is asked only when the switch leaves the choice to the
    // grant. "0" is the local proxy always; anything else is system-wide
    // exactly when the grant is approved for the running user.
    static TunnelWay decide(const char* setting, const std::function<EngineGrant::Status()>& checkGrant);
    // Whether this process's environment switches the system-wide way off.
    static bool localProxyForced();
    // The decision for this process now: the switch from its environment,
    // EngineGrant::check() for the grant.
    static TunnelWay now();
};

}  // namespace kavri
