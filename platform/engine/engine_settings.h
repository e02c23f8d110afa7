#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/engine/engine_program.h"

namespace kavri {

// Which engine runs behind the extension framework, and the limits that a
// real run leaves at their defaults and tests shorten.
struct EngineSettings {
    // The real engine's program; none runs the stand-in.
    std::optional<EngineProgram> program;
    // Whether the real engine may make the system-wide tunnel of the
    // configuration's "tun" inbound (a device and routes of the machine);
    // off, the inbound is left out and traffic goes through the local
    // inbounds only.
    bool systemTunnel = false;
    // Longest wait for the real engine's own check of a configuration, for
    // its controller to answer after a start, and for it to end after
    // SIGTERM before SIGKILL.
    std::chrono::milliseconds checkLimit{15000};
    std::chrono::milliseconds startLimit{15000};
    std::chrono::milliseconds stopGrace{5000};

    // Longest wait for a TCP connection to an outbound (the stand-in).
    std::chrono::milliseconds dialTimeout{5000};
    // Tested by a group delay request that names no URL, when the group has
    // no "url" of its own (the stand-in).
    std::string defaultTestURL = "https://www.gstatic.com/generate_204";
};

}  // namespace kavri
