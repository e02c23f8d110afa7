/*
 * Answers activation requests in two steps. check() looks at the bundle's extension program and,
 * unless the local-proxy way is forced, at the engine grant. It then posts the answer onto the
 * request's own queue. latest_ holds the serial of the newest request submitted. The answer
 * compares against it when it is delivered, so a request overtaken while its check or answer was
 * pending fails as superseded. Grant reads go through grant_, whose functions default to the
 * machine's own checks.
 */
#include "platform/sysext/system_extension_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "platform/bundle/app_bundle.h"
#include "platform/runtime/log.h"

namespace kavri {

namespace {

// A program counts as startable when it is a regular file for which access() grants execute. A
// directory, a missing path or a file that cannot be executed counts as not found.
bool canStart(const std::filesystem::path& program) {
    struct stat st {};
    return ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(program.c_str(), X_OK) == 0;
}

}  // namespace

SystemExtensionManager& SystemExtensionManager::shared() {
    static SystemExtensionManager manager(AppBundle::mainBundlePath());
    return manager;
}

SystemExtensionManager::SystemExtensionManager(std::filesystem::path appBundle)
    : SystemExtensionManager(std::move(appBundle), Grant{}) {}

SystemExtensionManager::SystemExtensionManager(std::filesystem::path appBundle, Grant grant)
    : bundle_(std::move(appBundle)), grant_(std::move(grant)) {}

void SystemExtensionManager::submitRequest(const std::shared_ptr<SystemExtensionRequest>& request,
                                           const Runner& run) {
    {
        std::lock_guard lock(mutex_);
        // The serial is recorded before the check runs, so an older check that is still under way
        // is superseded even if it answers later.
        latest_ = request->serial();
    }
    if (run)
        run([this, request] { check(request); });
    else
        check(request);
}

void SystemExtensionManager::check(const std::shared_ptr<SystemExtensionRequest>& request) {
    const std::filesystem::path program = AppBundle::extensionProgram(bundle_);
    const bool found = canStart(program);
    // Nothing when the tunnel runs the local-proxy way.
    std::optional<EngineGrant::Status> grant;
    // The grant is read only when the program exists; without the program the answer is not-found
    // either way.
    if (found) {
        if (grant_.localProxyOnly())
            Log::line(
                "[Kavri] sysex: local-proxy way (KAVRI_SYSTEM_TUNNEL=0): no system-wide tunnel, nothing to approve");
        else
            grant = grant_.check();
    }
    // Everything the answer needs is captured by value, so the answer runs on the queue without
    // reading the bundle or the grant again.
    request->queue()([this, request, found, program, grant = std::move(grant)] {
        const auto delegate = request->delegate();
        // When no delegate is left, the answer is dropped.
        if (!delegate) return;
        bool superseded = false;
        {
            std::lock_guard lock(mutex_);
            superseded = latest_ != request->serial();
        }
        if (superseded) {
            delegate->requestDidFail(*request, {SystemExtensionErrorCode::domain,
                                                SystemExtensionErrorCode::requestSuperseded, "{}",
                                                "The request was superseded by a newer one."});
        } else if (!found) {
            delegate->requestDidFail(*request,
                                     {SystemExtensionErrorCode::domain, SystemExtensionErrorCode::extensionNotFound,
                                      "{NSFilePath = \"" + program.string() + "\"}",
                                      "The extension was not found in the app bundle."});
        } else if (!grant) {
            delegate->requestDidFinish(*request, SystemExtensionResult::completed);
        } else if (grant->approved()) {
            Log::line("[Kavri] sysex: the approved engine in " + grant->folder.string());
            delegate->requestDidFinish(*request, SystemExtensionResult::completed);
        } else {
            Log::line("[Kavri] sysex: the system-wide tunnel needs approval: " + grant->reason);
            // For another release the replacement details are sent first, and the approval request
            // follows.
            if (grant->kind == EngineGrant::Kind::otherRelease)
                delegate->actionForReplacing(*request, grant->otherVersion, grant->folder.filename().string());
            delegate->requestNeedsUserApproval(*request);
        }
    });
}

}  // namespace kavri
