#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kavri {

// What one "tun" inbound of the engine puts into the routing of its network
// namespace: its tunnel device, the policy rules at the priorities from its
// rule index up to ten above it, and its routing table (whose routes all go
// by the device, so they end with it). The engine removes them when it is
// stopped; when it dies (SIGKILL, a crash) the rules stay. They are removed
// through the approved engine's launcher (`kavri-engine-launcher --clean`),
// which alone holds the capability to.
struct EngineRoutes {
    static constexpr std::uint32_t defaultTable = 2022;     // "iproute2_table_index"
    static constexpr std::uint32_t defaultRuleIndex = 9000;  // "iproute2_rule_index"
    // The engine's rules take the priorities ruleIndex to ruleIndex + ruleSpan.
    static constexpr std::uint32_t ruleSpan = 10;

    std::string link;  // the device's name
    std::uint32_t table = defaultTable;
    std::uint32_t ruleIndex = defaultRuleIndex;

    bool operator==(const EngineRoutes&) const = default;

    // Whether `name` can name a network device (1 to 15 bytes, no '/',
    // blank or control byte, not "." or "..").
    static bool validLink(const std::string& name);

    // The launcher's arguments that remove them: --clean --table N
    // --rule-index N --link NAME.
    std::vector<std::string> cleanArguments() const;
    // Reads them back from those arguments (after "--clean"); false when
    // they are not exactly that (numbers out of range, a bad name).
    static bool fromCleanArguments(const std::vector<std::string>& arguments, EngineRoutes& out);

    // Removes them through `launcher` (run as the granted user, for 15 s at
    // most), and logs each line it says. False when it could not.
    bool cleanThrough(const std::filesystem::path& launcher) const;

    // In the launcher, with CAP_NET_ADMIN: deletes over rtnetlink every
    // policy rule (IPv4 and IPv6) whose priority lies in the engine's range
    // or that looks up its table, and the device named `link` when it is a
    // tunnel device; nothing else. One line per thing removed (or one line
    // saying there was nothing), for the log. Throws std::system_error when
    // the routing cannot be read or changed.
    std::vector<std::string> remove() const;
};

}  // namespace kavri
