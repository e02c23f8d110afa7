// The durnel process: serves the tunnel of one packet-tunnel provider on the
// control socket in the shared directory until SIGTERM, SIGINT or SIGHUP.
#include <malloc.h>

#include <cstdlib>
#include <memory>

#include "core/kavri_constants.h"
#include "core/kavri_store.h"
#include "platform/bundle/app_bundle.h"
#include "platform/engine/engine_program.h"
#include "platform/grant/tunnel_way.h"
#include "platform/ne/run_tunnel_host.h"
#include "platform/runtime/child_launcher.h"
#include "platform/runtime/log.h"
#include "tunnel/packet_tunnel_provider.h"

int main() {
    kavri::Log::setProgram("durnel");
    // Its log file (standard error, opened for it by the app, which names it
    // here) never fills the disk.
    if (const char* own = std::getenv("KAVRI_DURNEL_LOG"); own && *own)
        kavri::Log::rotateAt(kavri::Log::durnelCapBytes, own);
    // Whatever the engine leaves behind comes to durnel, which ends it with
    // the engine.
    kavri::ChildLauncher::becomeSubreaper();
    // durnel idles with a score of threads (engine, controller, loops) and
    // little contention among them. One heap arena for all of them: every
    // further arena keeps its own partly used pages resident (about 1 MB
    // here). Blocks of 64 KiB and more (transfer buffers, replies) are mapped
    // on their own and given back when freed, instead of raising glibc's
    // moving threshold and staying in the heap after the burst that needed
    // them (about 0.5 MB).
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    // The version keys of the bundle that holds durnel (the app's: the
    // extension ships inside it), read once, before an update can move it.
    kavri::Log::line("[Kavri] durnel " + kavri::KavriConstants::versionText() + " from " +
                     kavri::AppBundle::mainBundlePath().string());
    kavri::ProviderSettings settings;
    // Local runs and tests may move the engine's controller off its usual
    // port, and its inbounds off the configuration's (a second device of a
    // local run on the same machine): the engine listens where durnel looks.
    if (const char* controller = std::getenv("KAVRI_CONTROLLER"); controller && *controller) {
        settings.controllerBase = std::string("http://") + controller;
        settings.localPorts.controller = controller;
    }
    if (const char* inbounds = std::getenv("KAVRI_INBOUND_PORTS"); inbounds && *inbounds) {
        std::string error;
        if (auto moved = kavri::LocalPorts::parseInbounds(inbounds, error))
            settings.localPorts.inbounds = std::move(*moved);
        else
            kavri::Log::line("[Kavri] !! KAVRI_INBOUND_PORTS ignored: " + error);
    }
    if (!settings.localPorts.empty()) kavri::Log::line("[Kavri] local listeners: " + settings.localPorts.describe());
    // The real engine when it is installed (or KAVRI_ENGINE names it), else
    // the stand-in, for the local-proxy way; the system-wide way runs the
    // engine the person approved.
    std::string why;
    settings.engine.program = kavri::EngineProgram::choose(std::getenv("KAVRI_ENGINE"), why);
    if (settings.engine.program)
        kavri::Log::line("[Kavri] engine: sing-box " + settings.engine.program->version() + " at " +
                         settings.engine.program->path().string());
    else
        kavri::Log::line("[Kavri] engine: the stand-in (plain TCP, no VPN protocol): " + why);
    // Decided at every start, since the grant may be given or taken while
    // durnel runs: system-wide exactly when this release's engine is
    // approved for this user (root never is) and KAVRI_SYSTEM_TUNNEL is not
    // 0; otherwise the local proxy.
    settings.engine.chooseWay = [] { return kavri::TunnelWay::now(); };
    // Each tunnel run gets a provider of its own, as on the platform.
    return kavri::runTunnelHost([settings] { return std::make_unique<kavri::PacketTunnelProvider>(settings); },
                                kavri::KavriStore::directory());
}
