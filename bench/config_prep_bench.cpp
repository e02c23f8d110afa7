// Configuration preparation at start (local paths and runtime parameters
// over one parse, and serialisation) of a 2 MB configuration with 1,000 outbounds, beside a bare
// parse and dump of the same text (goal: within 2x). Then all that durnel
// does to a configuration before the engine's check (that preparation and
// what the engine is handed), of the same configuration and of the worst
// shape inside the caps, one object of 262,140 keys (3.1 MB), each beside a
// bare parse and dump of its own text (goal: within 3x, the same for both:
// time linear in the size, whatever the shape).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench/bench_goal.h"
#include "bench/bench_dir.h"
#include "platform/engine/sing_box_engine.h"
#include "platform/runtime/log.h"
#include "testing/many_keys_config.h"
#include "tunnel/packet_tunnel_provider.h"

namespace {

using json = nlohmann::json;

// Builds the configuration text once, on first call, and keeps it for the rest of the run, so no
// benchmark times its making. Each of the 1,000 vless outbounds carries a 1,561-character ws path
// and a 43-character key, which make up most of its size. Every uuid ends in 1000+i, four digits
// for i from 0 to 999, so all uuids are the same length.
const std::string& bigConfig() {
    static const std::string text = [] {
        json outbounds = json::array();
        std::vector<std::string> members;
        for (int i = 0; i < 1000; ++i) {
            const std::string tag = "member-" + std::to_string(i);
            members.push_back(tag);
            outbounds.push_back({{"type", "vless"},
                                 {"tag", tag},
                                 {"server", "s" + std::to_string(i) + ".example.net"},
                                 {"server_port", 443},
                                 {"uuid", "0e6f3a56-5d4b-4b61-9a52-4f1c8c0b" + std::to_string(1000 + i)},
                                 {"flow", "xtls-rprx-vision"},
                                 {"tls",
                                  {{"enabled", true},
                                   {"server_name", "cdn" + std::to_string(i) + ".example.org"},
                                   {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                                   {"reality", {{"enabled", true}, {"public_key", std::string(43, 'k')}, {"short_id", "0123abcd"}}}}},
                                 {"transport", {{"type", "ws"}, {"path", "/" + std::string(1560, 'p')}, {"headers", {{"Host", "h.example"}}}}}});
        }
        // Inserted at the front, the selector becomes the first outbound. It lists every member
        // with "member-0" as its default, and the route's final "proxy" resolves to it.
        outbounds.insert(outbounds.begin(), json{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", members}, {"default", members[0]}});
        json ruleSets = json::array();
        // The rule sets are local, with paths relative to the working folder
        // ("rules/geoip-ru.srs"), so the preparation step has local paths to handle.
        for (const char* tag : {"geoip-ru", "geosite-category-ru", "ru-extra"})
            ruleSets.push_back({{"type", "local"}, {"tag", tag}, {"format", "binary"}, {"path", std::string("rules/") + tag + ".srs"}});
        json config = {{"inbounds", json::array({{{"type", "mixed"}, {"tag", "hb-in"}, {"listen", "127.0.0.1"}, {"listen_port", 1082}}})},
                       {"outbounds", outbounds},
                       {"route", {{"final", "proxy"}, {"rule_set", ruleSets}, {"rules", json::array({{{"rule_set", {"geoip-ru"}}, {"outbound", "direct"}}})}}},
                       {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:9090"}, {"secret", "s"}}}}}};
        // A dump with no indent gives compact text, so text.size() is the exact byte count the
        // benchmarks report.
        return config.dump();
    }();
    return text;
}

// The provider is built once, before the timed loop, so only prepareConfiguration is measured. A
// quiet log keeps output writes out of the timing.
void BM_ConfigPreparation(benchmark::State& state) {
    kavri::Log::setQuiet(true);
    kavri::ProviderSettings settings;
    settings.controllerBase = "http://127.0.0.1:9";  // nothing answers there
    kavri::PacketTunnelProvider provider(settings);
    const std::string& text = bigConfig();
    for (auto _ : state) {
        std::string prepared = provider.prepareConfiguration(text);
        benchmark::DoNotOptimize(prepared);
    }
    // Throughput is iterations times the text size; for example, 40 iterations of a 2,000,000-byte
    // text report 80,000,000 bytes. config_bytes records the size alone, as context for the goal.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["config_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ConfigPreparation)->Unit(benchmark::kMillisecond);

// The baseline does only a parse and a compact dump, with nothing else in the loop. Both baselines
// share it, so each one measures the same work on its own text.
void bareParseAndDump(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        std::string out = json::parse(text).dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_BareParseAndDump(benchmark::State& state) { bareParseAndDump(state, bigConfig()); }
BENCHMARK(BM_BareParseAndDump)->Unit(benchmark::kMillisecond);

// Kept in a static so the many-keys text is generated once and never inside a timed loop.
const std::string& manyKeys() {
    static const std::string text = kavri::ManyKeysConfig::text();
    return text;
}

// worst selects the many-keys text in place of the ordinary configuration. Each iteration chains
// both steps, the provider's preparation and then the engine's, so the figure covers the whole
// path.
void BM_DurnelPreparation(benchmark::State& state, bool worst) {
    kavri::Log::setQuiet(true);
    kavri::ProviderSettings settings;
    settings.controllerBase = "http://127.0.0.1:9";  // nothing answers there
    kavri::PacketTunnelProvider provider(settings);
    // Being static, the folder is made on first call and shared by both captures and every
    // iteration.
    static const kavri::bench::BenchDir folder("durnel-preparation");
    const std::string& text = worst ? manyKeys() : bigConfig();
    for (auto _ : state) {
        auto handed = kavri::SingBoxEngine::prepare(provider.prepareConfiguration(text), false, {folder.path()});
        benchmark::DoNotOptimize(handed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["config_bytes"] = static_cast<double>(text.size());
}
// The capture names make the registered names "BM_DurnelPreparation/ordinary" and "/worst", the
// exact strings the goals below refer to.
BENCHMARK_CAPTURE(BM_DurnelPreparation, ordinary, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DurnelPreparation, worst, true)->Unit(benchmark::kMillisecond);

void BM_BareParseAndDumpOfManyKeys(benchmark::State& state) { bareParseAndDump(state, manyKeys()); }
BENCHMARK(BM_BareParseAndDumpOfManyKeys)->Unit(benchmark::kMillisecond);

// The goal compares CPU times: if the bare parse and dump takes 10 ms of CPU, preparation must
// take 20 ms or less.
const bool goals = kavri::bench::BenchGoal::cpuTimeWithin(
    "preparing a 2 MB configuration within 2x a bare parse and dump", "BM_ConfigPreparation", "BM_BareParseAndDump", 2);
// add always returns true, so && evaluates both registrations. Each shape is held to a baseline
// run on its own text.
const bool durnelGoals =
    kavri::bench::BenchGoal::cpuTimeWithin("durnel's whole preparation of a 2 MB configuration within 3x a bare parse "
                                           "and dump",
                                           "BM_DurnelPreparation/ordinary", "BM_BareParseAndDump", 3) &&
    kavri::bench::BenchGoal::cpuTimeWithin("durnel's whole preparation of one object of 262,140 keys within 3x a bare "
                                           "parse and dump",
                                           "BM_DurnelPreparation/worst", "BM_BareParseAndDumpOfManyKeys", 3);

}  // namespace
