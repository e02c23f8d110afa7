/*
 * Writes the one log line that note emits for an endpoint answering 404.
 */
#include "tunnel/missing_endpoints.h"

#include "platform/runtime/log.h"

namespace kavri {

void MissingEndpoints::logLine(const std::string& path, const std::string& consequence) {
    Log::line("[Kavri][diag] the engine has no " + path + " (HTTP 404): " + consequence +
              " (said once per run)");
}

}  // namespace kavri
