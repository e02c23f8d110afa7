#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/grant/engine_grant.h"
#include "platform/grant/tunnel_way.h"
#include "platform/sysext/system_extension_request.h"

namespace kavri {

// Takes activation requests for the tunnel extension. Here the extension is
// the program inside the app's bundle, which the tunnel control starts on
// demand, and its system-wide tunnel is the engine's grant: a request checks
// that the program is there and can be started (else it fails with the
// not-found code), then
//   - the local-proxy way (KAVRI_SYSTEM_TUNNEL=0): completed, nothing to
//     approve;
//   - this release's engine granted to the running user: completed;
//   - another release granted: the replacement answer, then approval needed;
//   - no grant, or one that is not as the grant leaves it: approval needed.
// A request whose answer is still queued when a newer one arrives fails as
// superseded.
class SystemExtensionManager {
public:
    // Where the grant is read from; the machine's own by default.
    struct Grant {
        // True when the tunnel runs the local-proxy way only.
        std::function<bool()> localProxyOnly = TunnelWay::localProxyForced;
        // This release's grant for the running user.
        std::function<EngineGrant::Status()> check = [] { return EngineGrant::check(); };
    };

    // The manager for the running app's bundle.
    static SystemExtensionManager& shared();
    explicit SystemExtensionManager(std::filesystem::path appBundle);
    SystemExtensionManager(std::filesystem::path appBundle, Grant grant);

    // Takes the request as the newest at once, checks through `run` (at
    // once on the calling thread when empty; the check reads the engine
    // whole) and answers on the request's queue.
    using Runner = std::function<void(std::function<void()>)>;
    void submitRequest(const std::shared_ptr<SystemExtensionRequest>& request, const Runner& run = {});

private:
    void check(const std::shared_ptr<SystemExtensionRequest>& request);
    std::filesystem::path bundle_;
    Grant grant_;
    std::mutex mutex_;
    std::uint64_t latest_ = 0;
};

}  // namespace kavri
