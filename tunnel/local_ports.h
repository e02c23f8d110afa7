#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kavri {

// The engine's local listeners moved off the addresses the configuration
// names: its controller and inbounds by tag. A local run gives a second
// device on the same machine ports of its own this way, so that two
// extensions that are served one configuration do not clash. Nothing set:
// the configuration's own.
struct LocalPorts {
    // "host:port" of the engine's controller.
    std::optional<std::string> controller;
    // Inbound tag → its listen port.
    std::map<std::string, std::uint16_t> inbounds;

    // The longest list parseInbounds takes.
    static constexpr std::size_t maxListBytes = 1024;

    // A list of "tag=port" entries separated by commas ("hb-in=18090,
    // mixed-in=18091"); a tag of letters, digits, '-', '_' or '.', a port
    // from 1 to 65535. Nothing, with `error` saying why, for anything else.
    static std::optional<std::map<std::string, std::uint16_t>> parseInbounds(std::string_view text, std::string& error);

    bool empty() const { return !controller && inbounds.empty(); }
    // "controller 127.0.0.1:18089, hb-in 18090, mixed-in 18091".
    std::string describe() const;
    // Moves the listeners a configuration names: the controller's address
    // where it has one, the listen port of each inbound whose tag is listed.
    // Anything else stays as it is.
    void applyTo(nlohmann::json& root) const;
};

}  // namespace kavri
