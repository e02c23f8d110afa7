#pragma once

#include <optional>
#include <string>

#include "platform/ne/tunnel_options.h"

namespace kavri {

// The start options as the provider reads them before the engine sees them:
// whether their configuration can be taken at all, and the start-up log.
class StartOptions {
public:
    // Why a start cannot take these options: a "configContent" text that no
    // configuration may be (ConfigText: too long, too deep, too many values).
    // Nothing when it can, also for options without such a text (the engine
    // then says what is missing).
    static std::optional<std::string> refusal(const TunnelOptions& options);
    // The start-up log: the token (its first 8 characters), the
    // configuration's size, its route's final outbound, its groups and its
    // outbounds with a server (the first 128 outbounds; the rest counted).
    static void log(const TunnelOptions& options);
};

}  // namespace kavri
