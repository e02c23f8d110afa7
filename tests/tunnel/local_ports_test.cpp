// The engine's local listeners moved off the configuration's.
#include "tunnel/local_ports.h"

#include <gtest/gtest.h>

namespace kavri {
namespace {

using Ports = std::map<std::string, std::uint16_t>;

// Each case pairs an inbound list text with the map parseInbounds should return, or nullopt for a
// refusal. The refusals cover a zero port, 65536, a number too long for any integer type, a
// trailing comma, a missing port or tag, a space in a tag, trailing characters after the port, and
// a text longer than maxListBytes.
TEST(LocalPorts, TheInboundListTakesTagsAndPortsAndNothingElse) {
    const struct {
        std::string text;
        std::optional<Ports> ports;
    } cases[] = {
        {"hb-in=18090,mixed-in=18091", Ports{{"hb-in", 18090}, {"mixed-in", 18091}}},
        {"in_1.a=1", Ports{{"in_1.a", 1}}},
        {"", Ports{}},
        {"hb-in=0", std::nullopt},
        {"hb-in=65536", std::nullopt},
        {"hb-in=99999999999999999999999", std::nullopt},
        {"hb-in=18090,", std::nullopt},
        {"hb-in", std::nullopt},
        {"=18090", std::nullopt},
        {"hb in=18090", std::nullopt},
        {"hb-in=18090x", std::nullopt},
        {"hb-in=" + std::string(LocalPorts::maxListBytes, '1'), std::nullopt},
    };
    for (const auto& c : cases) {
        std::string error;
        // Failure messages show only the first 40 characters, because the last case is longer than
        // maxListBytes.
        EXPECT_EQ(LocalPorts::parseInbounds(c.text, error), c.ports) << c.text.substr(0, 40);
        // The error text is set exactly when parsing fails and stays empty on success, so every
        // refusal carries a reason.
        EXPECT_EQ(error.empty(), c.ports.has_value()) << c.text.substr(0, 40);
    }
}

// The listed listeners move; everything else, and a configuration without
// them, stays as it was.
TEST(LocalPorts, OnlyTheNamedListenersMove) {
    // "absent" names no inbound in the configuration below, so applyTo must skip it rather than
    // add a listener.
    const LocalPorts moved{"127.0.0.1:18089", {{"hb-in", 18090}, {"absent", 1}}};
    // The bare 7 among the inbounds checks that an entry which is not an object is passed over
    // untouched.
    auto config = nlohmann::json::parse(R"({
        "inbounds": [{"tag": "hb-in", "listen": "127.0.0.1", "listen_port": 1082},
                     {"tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 2080}, 7],
        "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090", "secret": "s"}}})");
    auto expected = config;
    // Only hb-in's port and the controller address change; mixed-in and the 7 stay as parsed.
    expected["inbounds"][0]["listen_port"] = 18090;
    expected["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:18089";
    moved.applyTo(config);
    EXPECT_EQ(config, expected);

    // Each text lacks the shape applyTo looks for: inbounds that are not an array, no inbounds at
    // all, or a top-level array.
    for (const char* text : {R"({"inbounds": {}, "experimental": 1})", R"({"outbounds": []})", "[1]"}) {
        auto other = nlohmann::json::parse(text);
        const auto before = other;
        moved.applyTo(other);
        EXPECT_EQ(other, before) << text;
    }
    // describe puts the controller first, then the tags in map order, so "absent" comes before
    // "hb-in".
    EXPECT_EQ(moved.describe(), "controller 127.0.0.1:18089, absent 1, hb-in 18090");
}

}  // namespace
}  // namespace kavri
