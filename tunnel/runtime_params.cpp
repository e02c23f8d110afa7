/*
 * Reads a parsed engine configuration and passes what the run needs to the controller client and
 * to telemetry. That is the controller secret, the heartbeat inbound's port, the outbound tag to
 * probe and a server address for telemetry. learn returns false when outbounds is missing or holds
 * a non-object, or when the chosen outbound has a server of its own. Otherwise it returns true,
 * including when no outbound carries the chosen tag.
 */
#include "tunnel/runtime_params.h"

#include <algorithm>

#include "core/detect_config.h"

namespace kavri {
namespace {

using json = nlohmann::json;

bool allObjects(const json& array) {
    // An empty array counts as all objects.
    return array.is_array() && std::all_of(array.begin(), array.end(), [](const json& x) { return x.is_object(); });
}

std::optional<std::string> textAt(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A port an inbound can listen on: a JSON integer from 1 to 65535, taken
// without conversion. A text, a fraction or any other number (one beyond
// every integer type included) is no port.
std::optional<std::int64_t> portNumber(const json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    // Unsigned values are read as uint64, so values above the int64 range are range-checked and
    // refused rather than converted.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u < 1 || u > 65535) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    const auto v = value.get<std::int64_t>();
    if (v < 1 || v > 65535) return std::nullopt;
    return v;
}

}  // namespace

bool RuntimeParams::learn(const json& root, ClashClient& clash, Telemetry& telemetry) {
    std::string secret;
    if (const auto exp = root.find("experimental"); exp != root.end() && exp->is_object())
        if (const auto api = exp->find("clash_api"); api != exp->end() && api->is_object())
            secret = textAt(*api, "secret").value_or("");
    clash.setSecret(secret);
    telemetry.update([&](Telemetry::Fields& f) { f.clashSecret = secret; });

    // The flag is cleared first, so a configuration without a usable inbound leaves the heartbeat
    // marked absent.
    clash.setHbInboundPresent(false);
    if (const auto inbounds = root.find("inbounds"); inbounds != root.end() && allObjects(*inbounds)) {
        const json* found = nullptr;
        for (const auto& in : *inbounds)
            if (textAt(in, "tag") == "hb-in") {
                found = &in;
                break;
            }
        if (!found)
            for (const auto& in : *inbounds)
                if (textAt(in, "type") == "mixed" && textAt(in, "listen").value_or("").rfind("127.", 0) == 0) {
                    found = &in;
                    break;
                }
        if (found)
            if (const auto port = found->find("listen_port"); port != found->end())
                if (const auto number = portNumber(*port)) {
                    clash.setHbPort(*number);
                    clash.setHbInboundPresent(true);
                }
    }

    const auto outbounds = root.find("outbounds");
    if (outbounds == root.end() || !allObjects(*outbounds)) return false;

    std::string tag;
    const auto route = root.find("route");
    // route.final names the outbound to probe. Without it, the first outbound whose type is not
    // direct, block or dns is used, falling back to "proxy" when none qualifies or that outbound
    // has no tag.
    if (route != root.end() && route->is_object() && textAt(*route, "final")) {
        tag = *textAt(*route, "final");
    } else {
        tag = "proxy";
        for (const auto& o : *outbounds) {
            const std::string type = textAt(o, "type").value_or("");
            if (type == "direct" || type == "block" || type == "dns") continue;
            tag = textAt(o, "tag").value_or("proxy");
            break;
        }
    }
    clash.setProbeTag(tag);
    telemetry.update([&](Telemetry::Fields& f) {
        f.groupTag = tag;
        f.probeTargetURL = DetectConfig::defaultHeartbeatURL;
    });

    const auto group = std::find_if(outbounds->begin(), outbounds->end(),
                                    [&](const json& o) { return textAt(o, "tag") == tag; });
    if (group != outbounds->end()) {
        if (const auto server = textAt(*group, "server"); server && !server->empty()) {
            telemetry.update([&](Telemetry::Fields& f) { f.surfaceID = *server; });
            // When the chosen outbound has a server of its own, that address becomes surfaceID and
            // false is returned.
            return false;
        }
        const auto members = group->find("outbounds");
        // Otherwise the server of the group's first member is used, when that first entry is a
        // string naming an outbound with a non-empty server.
        if (members != group->end() && members->is_array() && !members->empty() && (*members)[0].is_string()) {
            const std::string first = (*members)[0].get<std::string>();
            const auto member = std::find_if(outbounds->begin(), outbounds->end(),
                                             [&](const json& o) { return textAt(o, "tag") == first; });
            if (member != outbounds->end())
                if (const auto server = textAt(*member, "server"); server && !server->empty())
                    telemetry.update([&](Telemetry::Fields& f) { f.surfaceID = *server; });
        }
    }
    return true;
}

}  // namespace kavri
