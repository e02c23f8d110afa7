/*
 * Picks, for each run, between the system-wide tunnel and the local proxy: the environment switch
 * is read first, the grant is checked only when the switch leaves the choice open, and the result
 * carries one log line saying why.
 */
#include "platform/grant/tunnel_way.h"

#include <cstdlib>

namespace kavri {

namespace {

// Only the exact text "0" counts; unset (null), empty or "00" leave the choice to the grant.
bool switchedOff(const char* setting) { return setting && std::string(setting) == "0"; }

}  // namespace

bool TunnelWay::localProxyForced() { return switchedOff(std::getenv(switchName)); }

TunnelWay TunnelWay::decide(const char* setting, const std::function<EngineGrant::Status()>& checkGrant) {
    TunnelWay way;
    if (switchedOff(setting)) {
        way.line = std::string("[Kavri] tunnel: local proxy only (") + switchName + "=0)";
        return way;
    }
    way.grant = checkGrant();
    if (way.grant.approved()) {
        way.systemWide = true;
        way.line = "[Kavri] tunnel: system-wide, the approved engine in " + way.grant.folder.string();
        return way;
    }
    // Without a reason from the grant, the line names the folder where no grant was found.
    way.line = "[Kavri] tunnel: local proxy only (" +
               (way.grant.reason.empty() ? "no grant in " + way.grant.folder.string() : way.grant.reason) + ")";
    return way;
}

TunnelWay TunnelWay::now() {
    return decide(std::getenv(switchName), [] { return EngineGrant::check(); });
}

}  // namespace kavri
