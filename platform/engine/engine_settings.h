#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/engine/engine_program.h"
#include "platform/grant/tunnel_way.h"

namespace kavri {

// Which engine runs behind the extension framework, and the limits that a
// real run leaves at their defaults and tests shorten.
struct EngineSettings {
    // The real engine's program; none runs the stand-in.
    std::optional<EngineProgram> program;
    // Set for a system-wide run: the approved engine's launcher
    // (kavri-engine-launcher beside `program`), which starts the engine with
    // the network capability in its box, and the configuration's "tun"
    // inbound is kept (a device and routes of the machine). None: the
    // local-proxy way, the inbound left out and traffic through the local
    // inbounds only.
    std::optional<std::filesystem::path> launcher;
    // Asked at every start which way that run goes (durnel:
    // TunnelWay::now()); a system-wide way sets `program` and `launcher` to
    // the approved ones. None: the fields above as they are.
    std::function<TunnelWay()> chooseWay;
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
