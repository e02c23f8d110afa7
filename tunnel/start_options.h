#pragma once

#include <optional>
#include <string>

#include "platform/ne/tunnel_options.h"

namespace kavri {

// The start options as the provider reads them before the engine sees them.
class StartOptions {
public:
    // The start-up log: the token (its first 8 characters), the
    // configuration's size, its route's final outbound, its groups and its
    // outbounds with a server (the first 128 outbounds; the rest counted).
    static void log(const TunnelOptions& options);
};

}  // namespace kavri
