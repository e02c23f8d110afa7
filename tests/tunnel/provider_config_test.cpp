// Configuration preparation and the provider's helpers, without an engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "core/kavri_store.h"
#include "core/ru_rules.h"
#include "platform/runtime/log.h"
#include "tests/support/temp_dir.h"
#include "tests/tunnel/loop_parts.h"
#include "tunnel/runtime_params.h"

using namespace kavri;
using json = nlohmann::json;

namespace {

// Each test gets a new fixture object, so each starts with a fresh provider over a shared store
// that SetUp has emptied.
class ProviderConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // Every key is removed from the shared store so that values one test stores cannot reach
        // another. The loop walks a snapshot while it removes from the store.
        for (const auto& [key, value] : KavriStore::shared().snapshot()) KavriStore::shared().removeObject(key);
    }
    PacketTunnelProvider provider;
};

// Returns the dump of `config` grown to exactly `size` characters by a "pad" member, provided
// `size` exceeds the length with an empty pad. Otherwise the pad stays empty.
std::string padded(json config, std::size_t size) {
    // The empty pad is dumped first so that `base` already counts the key, its quotes and its
    // comma. For example, a base of 60 and a size of 200 give 140 'x' characters and a
    // 200-character text.
    config["pad"] = "";
    const auto base = config.dump().size();
    config["pad"] = std::string(size > base ? size - base : 0, 'x');
    return config.dump();
}

}  // namespace

TEST_F(ProviderConfig, CacheFileGoesIntoTheSharedDirectory) {
    // The input sets enabled to false and has an extra "keep". The expectations show that enabled
    // is forced to true, "keep" survives and "path" is set to cache.db in the store's directory.
    const auto out = json::parse(provider.applyLocalPaths(
        R"({"b": 1, "experimental": {"cache_file": {"enabled": false, "keep": 7}, "z": {"y": 1, "x": 2}}, "a": 0})"));
    const auto& cache = out["experimental"]["cache_file"];
    EXPECT_EQ(cache["enabled"], true);
    EXPECT_EQ(cache["keep"], 7);
    EXPECT_EQ(cache["path"], (KavriStore::directory() / "cache.db").string());

    // With no "experimental" member, one is created that holds only cache_file.
    const std::string bare = provider.applyLocalPaths(R"({"outbounds": []})");
    EXPECT_EQ(json::parse(bare)["experimental"],
              (json{{"cache_file", {{"enabled", true}, {"path", (KavriStore::directory() / "cache.db").string()}}}}));
    // Keys sorted at every level, no spacing.
    EXPECT_EQ(provider.applyLocalPaths(R"({"b": {"d": 1, "c": 2}, "a": 1, "experimental": {"cache_file": {"path": "p"}}})")
                  .substr(0, 29),
              R"({"a":1,"b":{"c":2,"d":1},"exp)");
    // Text that does not parse comes back unchanged.
    EXPECT_EQ(provider.applyLocalPaths("not json"), "not json");
}

// Only a port an inbound can listen on makes the heartbeat inbound present;
// anything else leaves the heartbeat off rather than missing every beat.
TEST_F(ProviderConfig, TheHeartbeatInboundNeedsAPortItCanListenOn) {
    // `port` is raw JSON token text spliced into listen_port. Integers from 1 to 65535 count;
    // zero, out-of-range values, fractions, exponents, booleans, null and strings do not.
    struct Case {
        const char* port;
        bool present;
    } cases[] = {
        {"7000", true}, {"1", true}, {"65535", true},
        {"0", false}, {"-1", false}, {"65536", false},
        {"9223372036854775807", false}, {"9223372036854775808", false},  // 2^63 - 1 and 2^63
        {"18446744073709551615", false}, {"-9223372036854775808", false},
        {"7000.0", false}, {"7000.5", false}, {"1e3", false},
        {"true", false}, {"null", false}, {"\"7000\"", false},
    };
    for (const auto& c : cases) {
        ClashClient clash;
        // The port is preset to 1082, so a rejected value shows up as the port left unchanged
        // rather than overwritten.
        clash.setHbPort(1082);
        Telemetry telemetry;
        const std::string text = std::string(R"({"inbounds": [{"tag": "hb-in", "listen_port": )") + c.port + "}]}";
        const json root = json::parse(text);
        RuntimeParams::learn(root, clash, telemetry);
        EXPECT_EQ(clash.hbInboundPresent(), c.present) << c.port;
        // The ternary calls stoll only for accepted cases, which are all plain integers. Tokens
        // such as "true" would make stoll throw.
        EXPECT_EQ(clash.hbPort(), c.present ? std::stoll(c.port) : 1082) << c.port;
    }
}

// The cases run in order against one ClashClient and one Telemetry, so each case also checks what
// earlier ones left behind. For example, the second case still sees port 7000 from the first but
// expects the inbound to no longer be present.
TEST_F(ProviderConfig, LearnsTheHeartbeatInboundGroupAndSecret) {
    struct Case {
        const char* name;
        const char* config;
        std::int64_t port;
        bool present;
        std::string tag;
        // Expected telemetry surfaceID. It stays "s.example" through cases that name no server and
        // becomes "own.example" only when the group's outbound names one.
        std::optional<std::string> surface;
    };
    const std::vector<Case> cases = {
        {"tag pass wins over the type pass",
         R"({"inbounds": [{"type": "mixed", "listen": "127.0.0.1", "listen_port": 2080}, {"tag": "hb-in", "listen_port": 7000}],
             "outbounds": [{"type": "selector", "tag": "auto", "outbounds": ["a"]}, {"type": "vless", "tag": "a", "server": "s.example"}]})",
         7000, true, "auto", "s.example"},
        {"a mixed inbound off loopback is not taken",
         R"({"inbounds": [{"type": "mixed", "listen": "0.0.0.0", "listen_port": 2080}],
             "outbounds": [{"type": "direct", "tag": "d"}, {"type": "dns", "tag": "n"}, {"type": "selector", "tag": "auto"}]})",
         7000, false, "auto", "s.example"},
        {"a port given as text does not count",
         R"({"inbounds": [{"tag": "hb-in", "listen_port": "7001"}], "outbounds": [{"type": "direct"}, {"type": "block"}]})",
         7000, false, "proxy", "s.example"},
        {"an untagged proxy first gives proxy",
         R"({"outbounds": [{"type": "vless", "server": "x"}, {"type": "selector", "tag": "g"}]})", 7000, false, "proxy",
         "s.example"},
        {"route.final is taken as it is",
         R"({"route": {"final": "grp"}, "outbounds": [{"type": "selector", "tag": "grp", "server": "own.example"}]})",
         7000, false, "grp", "own.example"},
        {"without outbounds the group stays",
         R"({"inbounds": [{"tag": "hb-in", "listen_port": 9999}], "experimental": {"clash_api": {"secret": "s2"}}})",
         9999, true, "grp", "own.example"},
    };
    ClashClient clash;
    Telemetry telemetry;
    // As the provider learns from a configuration text.
    auto learn = [&](const std::string& text) {
        // With exceptions off, a parse failure yields a discarded value, which is not an object,
        // so learn is never reached.
        const json root = json::parse(text, nullptr, false);
        // Yields learn's own result only for objects and false otherwise.
        return root.is_object() && RuntimeParams::learn(root, clash, telemetry);
    };
    for (const auto& c : cases) {
        learn(c.config);
        EXPECT_EQ(clash.hbPort(), c.port) << c.name;
        EXPECT_EQ(clash.hbInboundPresent(), c.present) << c.name;
        EXPECT_EQ(clash.probeTag(), c.tag) << c.name;
        EXPECT_EQ(telemetry.fields().groupTag, c.tag) << c.name;
        EXPECT_EQ(telemetry.fields().surfaceID, c.surface) << c.name;
    }
    // The secret comes from the last case and is mirrored into telemetry.
    EXPECT_EQ(clash.secret(), "s2");
    EXPECT_EQ(telemetry.fields().clashSecret, "s2");
    learn(R"({"outbounds": []})");
    EXPECT_EQ(clash.secret(), "");  // an absent secret clears the old one
    // With an empty outbounds array, the probe tag falls back to "proxy".
    EXPECT_EQ(clash.probeTag(), "proxy");  // no outbound qualifies
    // There are no outbounds here, so route.final "x" leaves the group at "proxy", as the check
    // below shows.
    learn(R"({"route": {"final": "x"}})");
    EXPECT_FALSE(learn("[1, 2]"));  // not an object: nothing changes
    EXPECT_EQ(clash.probeTag(), "proxy");
    // The provider's own entry point gets the same non-object text. Only the call returning is
    // required.
    provider.learnRuntimeParams("[1, 2]");

    // The group's server is read from the engine only when the configuration
    // does not tell it.
    EXPECT_FALSE(learn(R"({"outbounds": [{"type": "vless", "tag": "a", "server": "s.example"}]})"));
    // A selector with no server of its own needs the engine to supply it.
    EXPECT_TRUE(learn(R"({"outbounds": [{"type": "selector", "tag": "g", "outbounds": ["x"]}]})"));
    // Without outbounds there is no group to ask about.
    EXPECT_FALSE(learn(R"({"inbounds": []})"));
}

TEST_F(ProviderConfig, PlausibilityNeedsSizeOutboundsAndRoute) {
    const json good = {{"outbounds", json::array({{{"type", "direct"}}})}, {"route", json::object()}};
    // The boundary is 200 characters: a text of exactly 200 fails and one of 201 passes.
    EXPECT_FALSE(SelfHeal::isPlausibleConfig(padded(good, 200)));
    EXPECT_TRUE(SelfHeal::isPlausibleConfig(padded(good, 201)));
    // Outbounds must not be empty, route must be an object, and route must be present.
    EXPECT_FALSE(SelfHeal::isPlausibleConfig(padded({{"outbounds", json::array()}, {"route", json::object()}}, 400)));
    EXPECT_FALSE(SelfHeal::isPlausibleConfig(padded({{"outbounds", json::array({{{"type", "direct"}}})}, {"route", 1}}, 400)));
    EXPECT_FALSE(SelfHeal::isPlausibleConfig(padded({{"outbounds", json::array({{{"type", "direct"}}})}}, 400)));
    // A member "x" whose arrays take the text 512 deep, then one deeper: not parsed.
    for (const std::size_t depth : {512u, 513u}) {
        // The enclosing object is level 1, so `depth - 1` arrays reach `depth`. Dropping the first
        // character of good's dump splices its members in after "x" within the same object.
        const std::string text = "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "," +
                                 good.dump().substr(1);
        EXPECT_EQ(SelfHeal::isPlausibleConfig(text), depth == 512) << depth;
    }
}

TEST_F(ProviderConfig, CurrentTextAndTokensFallBackInOrder) {
    const json good = {{"outbounds", json::array({{{"type", "selector"}, {"tag", "g"}, {"outbounds", {"nowhere"}}}})},
                       {"route", json::object()}};
    const std::string optionsText = padded(good, 300);
    // The cached configuration is too short to be plausible, so with no options yet,
    // currentConfigText has nothing to give.
    KavriStore::shared().set("cached_singbox_config", Data{"{\"short\": true}"});
    KavriStore::shared().set("sub_token_ne", "stored-token");
    // An empty stored device id reads as absent.
    KavriStore::shared().set("device_id_ne", "");
    EXPECT_EQ(provider.currentConfigText(), std::nullopt);
    EXPECT_EQ(provider.subToken(), "stored-token");
    EXPECT_EQ(provider.deviceID(), std::nullopt);

    // The engine refuses this start (its group names no member it knows),
    // but the framework holds the options all the same.
    std::promise<void> done;
    // The callback fires once the start has ended, either way; the future blocks until then.
    provider.startTunnel({{"configContent", optionsText}, {"subToken", ""}, {"deviceID", "DEV"}},
                         [&](std::optional<std::string>) { done.set_value(); });
    done.get_future().get();
    // The options keep the prepared configuration. Its pad matches the input's, so the text was
    // kept rather than replaced.
    const std::string prepared = provider.tunnelOptions().value()["configContent"];
    EXPECT_EQ(json::parse(prepared)["pad"], json::parse(optionsText)["pad"]);
    // The prepared options text is now used, ahead of the implausible stored entry.
    EXPECT_EQ(provider.currentConfigText(), prepared);
    EXPECT_EQ(provider.subToken(), "stored-token");  // an empty option falls back to the store
    EXPECT_EQ(provider.deviceID(), "DEV");

    const std::string stored = padded(good, 250);
    KavriStore::shared().set("cached_singbox_config", Data{stored});
    // Once the stored configuration is plausible, it is preferred over the options' text.
    EXPECT_EQ(provider.currentConfigText(), stored);
}

TEST_F(ProviderConfig, NetworkTypeOfAPath) {
    NetworkPath path;
    // A default path and a satisfied path with no interfaces both give no type.
    EXPECT_EQ(Telemetry::networkType(path), std::nullopt);
    path.status = NetworkPath::Status::satisfied;
    EXPECT_EQ(Telemetry::networkType(path), std::nullopt);
    const std::vector<std::pair<NetworkPath::InterfaceType, std::string>> kinds = {
        {NetworkPath::InterfaceType::wifi, "wifi"},
        {NetworkPath::InterfaceType::cellular, "cellular"},
        {NetworkPath::InterfaceType::wiredEthernet, "ethernet"},
        {NetworkPath::InterfaceType::loopback, "other"},
        {NetworkPath::InterfaceType::other, "other"}};
    for (const auto& [type, word] : kinds) {
        // A single interface decides the type. Loopback and "other" both map to "other".
        path.availableInterfaces = {{"if0", 1, type}};
        EXPECT_EQ(Telemetry::networkType(path), word);
    }
    // No monitor: the last known type stays, with its radio.
    test::LoopParts parts(provider, Clock::system(), "http://127.0.0.1:9", "");
    parts.telemetry.update([](Telemetry::Fields& f) { f.networkType = "wifi"; });
    EXPECT_EQ(parts.telemetryLoop.updateNetworkType(),
              std::make_pair(std::optional<std::string>("wifi"), std::optional<std::string>("wifi")));
}

TEST_F(ProviderConfig, ServerTunablesAreStored) {
    ConfigFetcher::Fetched fetched;
    // A pull interval of 0 leaves the stored interval as it is; a nonzero value such as 600
    // replaces it.
    fetched.pullIntervalSeconds = 0;
    fetched.detectRaw = json{{"hb_interval_ms", 5000}};
    fetched.stallWatchRaw = json{{"enabled", true}, {"ladder", {5, 15}}};
    KavriStore::shared().set("ne_poll_interval_sec", 120);
    provider.applyServerTunables(fetched);
    EXPECT_EQ(KavriStore::shared().integer("ne_poll_interval_sec"), 120);  // 0 leaves it
    EXPECT_TRUE(KavriStore::shared().data("detect_config_json"));
    // The stall-watch JSON is stored as a plist dictionary and must convert back to the same JSON.
    const auto raw = KavriStore::shared().object("stall_watch_raw");
    ASSERT_TRUE(raw && raw->is<PlistValue::Dict>());
    EXPECT_EQ(raw->toJson(), *fetched.stallWatchRaw);
    fetched.pullIntervalSeconds = 600;
    provider.applyServerTunables(fetched);
    EXPECT_EQ(KavriStore::shared().integer("ne_poll_interval_sec"), 600);
}

TEST_F(ProviderConfig, AStallWatchKeyTheStoreCannotHoldCostsOnlyItsOwnEntry) {
    using namespace std::string_literals;
    ConfigFetcher::Fetched fetched;
    // The std::string literals keep the embedded NUL, which a plain C string would end at. Only
    // the entries whose key or string value holds a NUL are dropped, including inside "nested",
    // and each one is logged by name.
    fetched.stallWatchRaw = json{{"stall_seconds", 9},
                                 {"poll_ms", 1500},
                                 {"bad\u0000key"s, 1},
                                 {"note", "cut\u0000here"s},
                                 {"nested", {{"ok", 1}, {"x\u0000"s, 2}}}};
    LogCapture log;
    provider.applyServerTunables(fetched);
    const auto raw = KavriStore::shared().object("stall_watch_raw");
    ASSERT_TRUE(raw && raw->is<PlistValue::Dict>());
    EXPECT_EQ(raw->toJson(), (json{{"stall_seconds", 9}, {"poll_ms", 1500}, {"nested", {{"ok", 1}}}}));
    EXPECT_TRUE(log.containsText("\"note\" cannot be stored, left out"));
    EXPECT_TRUE(log.containsText("\"bad\\u0000key\" cannot be stored, left out"));
}

TEST_F(ProviderConfig, AConfigurationNestedTooDeeplyIsLeftAsItIs) {
    // Copying or printing a million levels would exhaust the stack.
    const std::string deep = R"({"outbounds":[{"type":"direct"}],"route":{"rule_set":[{"tag":"geoip-ru"}]},"x":)" +
                             std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
    // Both rewrites hand back the input unchanged. learnRuntimeParams only has to return.
    EXPECT_EQ(provider.prepareConfiguration(deep), deep);
    EXPECT_EQ(provider.applyLocalPaths(deep), deep);
    provider.learnRuntimeParams(deep);
}

TEST_F(ProviderConfig, ARewriteThatCannotBeWrittenOutGivesTheRulePathText) {
    // A shared directory whose name is not UTF-8: the cache path cannot go
    // into the JSON text.
    test::TempDir dir;
    // Byte 0xFF makes the directory name invalid UTF-8, and nlohmann's dump refuses such text by
    // default.
    const auto shared = dir / "shared\xFF";
    std::filesystem::create_directories(shared);
    // The store is declared before the provider that points to it, so it is destroyed after that
    // provider.
    KavriStore store(shared);
    ProviderSettings s;
    s.store = &store;
    PacketTunnelProvider odd(s);

    const std::string config =
        R"({"route": {"rule_set": [{"tag": "geoip-ru", "type": "remote", "url": "https://x.example/a.srs"}],
                      "rules": [{"rule_set": ["geoip-ru"], "outbound": "direct"}], "final": "proxy"},
            "outbounds": [{"type": "direct", "tag": "direct"}]})";
    const auto rulePathText = RuRules::absolutizeRulePaths(config).config;
    // The rule-path rewrite must change the text. Otherwise the equalities below would not show
    // that only the cache-path step was dropped.
    ASSERT_NE(rulePathText, config);
    EXPECT_EQ(odd.applyLocalPaths(config), rulePathText);
    // Preparation gives the same rule-path text as applyLocalPaths, without the cache path.
    EXPECT_EQ(odd.prepareConfiguration(config), rulePathText);
}
