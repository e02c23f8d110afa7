/*
 * Parses a text list of tag=port entries, describes the moved listeners in one line, and writes
 * them into an engine configuration's JSON. applyTo leaves every key other than the controller
 * address and the matching inbound ports as it stands.
 */
#include "tunnel/local_ports.h"

#include <algorithm>

#include "platform/runtime/decimal.h"

namespace kavri {

std::optional<std::map<std::string, std::uint16_t>> LocalPorts::parseInbounds(std::string_view text,
                                                                              std::string& error) {
    // The length check comes before any parsing, so an overlong list fails whole, with no partial
    // map.
    if (text.size() > maxListBytes) {
        error = "longer than " + std::to_string(maxListBytes) + " bytes";
        return std::nullopt;
    }
    std::map<std::string, std::uint16_t> out;
    // Empty text gives an empty map, not an error. A trailing comma, as in "a=1,", leaves one more
    // empty entry, which fails the tag check.
    for (bool more = !text.empty(); more;) {
        const auto comma = text.find(',');
        const std::string_view entry = text.substr(0, comma);
        more = comma != std::string_view::npos;
        text = more ? text.substr(comma + 1) : std::string_view();
        const auto eq = entry.find('=');
        const std::string_view tag = entry.substr(0, eq);
        const bool tagOk = !tag.empty() && std::all_of(tag.begin(), tag.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                   c == '.';
        });
        if (eq == std::string_view::npos || !tagOk) {
            error = "an entry is not tag=port";
            return std::nullopt;
        }
        // Out of range fails here too: "0" and "65536" are both refused.
        const auto port = Decimal::int64(entry.substr(eq + 1));
        if (!port || *port < 1 || *port > 65535) {
            error = "the port of " + std::string(tag) + " is not a number from 1 to 65535";
            return std::nullopt;
        }
        // A repeated tag keeps its last port: "a=1,a=2" maps a to 2.
        out[std::string(tag)] = static_cast<std::uint16_t>(*port);
    }
    return out;
}

std::string LocalPorts::describe() const {
    std::string out;
    // The separator goes only between parts, so one part has none.
    const auto add = [&](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
    if (controller) add("controller " + *controller);
    for (const auto& [tag, port] : inbounds) add(tag + " " + std::to_string(port));
    return out;
}

void LocalPorts::applyTo(nlohmann::json& root) const {
    // The controller address is written only where experimental.clash_api already is an object;
    // neither key is created.
    if (!root.is_object()) return;
    if (controller)
        if (const auto exp = root.find("experimental"); exp != root.end() && exp->is_object())
            if (const auto api = exp->find("clash_api"); api != exp->end() && api->is_object())
                (*api)["external_controller"] = *controller;
    if (inbounds.empty()) return;
    const auto list = root.find("inbounds");
    if (list == root.end() || !list->is_array()) return;
    // Inbounds without a string tag are skipped, and listed tags that no inbound carries are
    // ignored.
    for (auto& in : *list) {
        if (!in.is_object()) continue;
        const auto tag = in.find("tag");
        if (tag == in.end() || !tag->is_string()) continue;
        if (const auto moved = inbounds.find(tag->get<std::string>()); moved != inbounds.end())
            in["listen_port"] = moved->second;
    }
}

}  // namespace kavri
