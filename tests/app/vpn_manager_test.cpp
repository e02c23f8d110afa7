// The VPN manager against a real durnel on loopback, started by the VPN
// service's stand-in as the app's first connect needs it.
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "api/device_id.h"
#include "app/stack/stack_pinger.h"
#include "app/vpn_manager/vpn_manager.h"
#include "core/kavri_defaults_key.h"
#include "core/keychain.h"
#include "core/last_resort_surface.h"
#include "platform/ne/tunnel_provider_error.h"
#include "platform/ne/tunnel_provider_preferences.h"
#include "platform/runtime/fake_clock.h"
#include "platform/runtime/log.h"
#include "tests/support/loopback_port.h"
#include "tests/support/vpn_fixture.h"

using namespace kavri;
using namespace std::chrono_literals;
using Kind = VPNManager::Status::Kind;
using nlohmann::json;

namespace {

// Fixture whose SetUp seeds the shared store, so every manager built from deps() finds a cached
// configuration and subscription metadata before its first connect.
class VPNManagerTest : public test::VpnFixture {
protected:
    void SetUp() override {
        VpnFixture::SetUp();
        // The cached configuration is the rig's own config. The first test's empty save relies on
        // this being the text that reaches the extension.
        store.set(KavriDefaultsKey::cachedSingboxConfig, Data{rig.config().dump()});
        // Version 3 here is what the first test expects to see as configVersion=3 among the start
        // options at the extension.
        store.set(KavriDefaultsKey::cachedSubscriptionMeta,
                  Data{R"({"version":3,"pull_interval_seconds":900,"tier_0_apps":{"ios":[]}})"});
    }

    // The tunnel environment and store come from the fixture, and the clock stays unset.
    // makeManager fills the clock in, and the probe test passes a FakeClock through it.
    VPNManager::Deps deps() {
        VPNManager::Deps d;
        d.tunnel = environment();
        d.store = &store;  // the device identifier and the metadata's version come from it
        return d;
    }

    // Constructs the manager against the main loop and pumps that loop until loading() turns
    // false. A timed-out wait is only a non-fatal EXPECT failure, so the manager is still returned
    // and the test goes on.
    std::unique_ptr<VPNManager> makeManager(Clock* clock = nullptr) {
        VPNManager::Deps d = deps();
        d.clock = clock;
        auto vpn = std::make_unique<VPNManager>(main, std::move(d));
        EXPECT_TRUE(main.runUntil([&] { return !vpn->loading(); }));
        return vpn;
    }

    // Runs the main thread until the manager shows `kind`.
    bool reaches(VPNManager& vpn, Kind kind, std::chrono::seconds limit = 60s) {
        // The limit defaults to 60s. This returns runUntil's result, so callers can ASSERT on
        // reaching the state in time.
        return main.runUntil([&] { return vpn.status->kind == kind; }, limit);
    }

    // Reads the preferences from the config directory with a fresh reader rather than through the
    // manager, and returns nullopt when nothing was saved. Callers dereference the result with ->,
    // so they assume a save has already happened.
    std::optional<TunnelProviderPreferences::Stored> savedProfile() {
        const auto all = TunnelProviderPreferences(config).loadAll();
        if (all.empty()) return std::nullopt;
        return all.front();
    }

    // Built over the shared directory, so a manager given this store and the fixture's tunnel
    // environment share one device identifier and metadata.
    KavriStore store{shared};
};

TEST_F(VPNManagerTest, ConnectDeliversTheOptionsWithTheirTypesAndFollowsTheStatus) {
    // A full subscription link is stored, but the controller report is expected to carry only
    // rig.token, its bare last part.
    Keychain::write("https://cp.example/sub/" + rig.token, Keychain::Item::subToken);
    // The keychain's identifier is the one the app sends; the store's mirror
    // is out of date (a keychain kept from an earlier install): the first
    // report already names the start option's.
    const auto keptID = Keychain::read(Keychain::Item::deviceID);
    Keychain::write("device-of-the-keychain", Keychain::Item::deviceID);
    store.set(KavriDefaultsKey::deviceIDForNE, std::string("stale-mirror"));
    // Scope guard: on any exit, including an early return from a failed ASSERT, it writes back the
    // previous identifier, or deletes the item if there was none before.
    struct Restore {
        std::optional<std::string> id;
        ~Restore() {
            if (id)
                Keychain::write(*id, Keychain::Item::deviceID);
            else
                Keychain::deleteItem(Keychain::Item::deviceID);
        }
    } restore{keptID};
    auto vpn = makeManager();
    // Without a saved profile the status is invalid, and connect throws VPNError instead of
    // starting anything.
    EXPECT_EQ(vpn->status.get(), VPNManager::Status::of(Kind::invalid));  // no profile yet
    EXPECT_THROW(offMain([&] { vpn->connect(); }), VPNError);

    // Records each status kind once per run of equal values, so repeated notifications of the same
    // kind don't change the expected sequence.
    std::vector<Kind> seen;
    auto sub = vpn->subscribe([&](std::string_view field) {
        if (field == "status" && (seen.empty() || seen.back() != vpn->status->kind)) seen.push_back(vpn->status->kind);
        // connectedSince must already be set at the moment connected is published, not at some
        // later notification.
        if (field == "status" && vpn->status->kind == Kind::connected) {
            EXPECT_TRUE(vpn->connectedSince.get());
        }
    });
    // An empty saved text counts as none: the stored configuration is sent.
    offMain([&] { vpn->saveConfiguration(""); });
    // Saving alone leaves on-demand off; the connect below turns it on.
    EXPECT_FALSE(savedProfile()->profile.isOnDemandEnabled);
    offMain([&] { vpn->connect(); });
    ASSERT_TRUE(reaches(*vpn, Kind::connected)) << durnelOutput();
    // disconnected, then connecting, then connected, with no other kinds in between.
    EXPECT_EQ(seen, (std::vector<Kind>{Kind::disconnected, Kind::connecting, Kind::connected}));
    EXPECT_TRUE(vpn->connectedSince.get());
    EXPECT_TRUE(savedProfile()->profile.isOnDemandEnabled);

    // At the extension: exactly these keys, flags as booleans, the version as
    // an integer (the provider adds its own "ignoreMemoryLimit").
    EXPECT_EQ(durnelLines("[engine] start options: autoRouteUseSubRangesByDefault=false configContent=<text> "
                          "configVersion=3 deviceID=<text> excludeAPNsRoute=false excludeDefaultRoute=false "
                          "ignoreMemoryLimit=false includeAllNetworks=false subToken=<text> systemProxyEnabled=true"),
              1u)
        << durnelOutput();
    // The extension logs the route's final outbound once, for the single start.
    EXPECT_EQ(durnelLines("[Kavri] route.final = proxy"), 1u);
    ASSERT_TRUE(rig.waitForEvent("connect_start"));
    const json report = rig.events("connect_start").front();
    // Token and device come from the report the rig's controller received, not from the app's own
    // state.
    EXPECT_EQ(report["sub_token"], rig.token);  // the bare token of the stored link
    EXPECT_EQ(report["device_id"], "device-of-the-keychain");
    // After connecting, the store's mirror agrees with the keychain and no longer holds
    // "stale-mirror".
    EXPECT_EQ(DeviceID::current(store), "device-of-the-keychain");

    // A user disconnect clears connectedSince and switches on-demand off, so a later tunnel loss
    // is not restarted.
    offMain([&] { vpn->disconnect(); });
    ASSERT_TRUE(reaches(*vpn, Kind::disconnected));
    EXPECT_FALSE(vpn->connectedSince.get());
    EXPECT_FALSE(savedProfile()->profile.isOnDemandEnabled);
    // A later save (start-up saves at every window show) keeps it off.
    offMain([&] { vpn->saveConfiguration(rig.config().dump()); });
    EXPECT_FALSE(savedProfile()->profile.isOnDemandEnabled);
    EXPECT_EQ(vpn->status->kind, Kind::disconnected);
}

// On-demand restarts a killed extension only while the app's own connect left it on.
TEST_F(VPNManagerTest, AKilledExtensionComesBackOnDemandAndAfterDisconnectStaysDown) {
    LogCapture log;
    auto vpn = makeManager();
    offMain([&] { vpn->saveConfiguration(rig.config().dump()); });
    offMain([&] { vpn->connect(); });
    ASSERT_TRUE(reaches(*vpn, Kind::connected)) << durnelOutput();
    const auto first = durnelPid();
    ASSERT_TRUE(first);

    // The durnel process is killed outright, so the tunnel goes down without a stop.
    ASSERT_TRUE(killAndWait(*first));
    ASSERT_TRUE(reaches(*vpn, Kind::disconnected));
    // The manager first reports the drop, then the on-demand restart, with a different durnel
    // process.
    ASSERT_TRUE(reaches(*vpn, Kind::connected)) << durnelOutput();
    EXPECT_TRUE(log.contains("[Kavri] VPN: the tunnel went down without a stop; on-demand starts it again"));
    const auto second = durnelPid();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    // Two start-option lines in total: the restart resends the options of the last start.
    EXPECT_EQ(durnelLines("[engine] start options: "), 2u);  // the options of the last start, again

    offMain([&] { vpn->disconnect(); });
    ASSERT_TRUE(reaches(*vpn, Kind::disconnected));
    // Brought up by someone else and killed: on-demand is off now.
    {
        TunnelControlClient other(socket());
        ASSERT_EQ(other.start(rig.options()).status, TunnelStatus::connected);
    }
    ASSERT_TRUE(reaches(*vpn, Kind::connected));
    ASSERT_TRUE(killAndWait(*second));
    ASSERT_TRUE(log.waitForText("on-demand is off, it stays down", 30s));
    // Drains pending main-thread work so the status read below reflects the kill.
    main.runUntilIdle();
    EXPECT_EQ(vpn->status->kind, Kind::disconnected);
    // Only the earlier restart counts; the second kill brought no new on-demand start.
    EXPECT_EQ(log.count("[Kavri] VPN: on-demand start"), 1u);
    EXPECT_FALSE(durnelPid());
}

// A durnel restarted on demand must write to the same log file the environment named.
TEST_F(VPNManagerTest, ADurnelTheAppRestartsLogsWhereTheFirstOneDid) {
    // A local run names the file its first durnel logs to; every durnel the
    // app starts logs there too, not into the app's own log.
    const auto runLog = dir / "run-durnel.log";
    ::setenv("KAVRI_DURNEL_LOG", runLog.c_str(), 1);
    // Scope guard: shared_ptr calls its deleter even for a null pointer, so the variable is unset
    // when the test ends however it exits.
    const std::shared_ptr<void> unset(nullptr, [](void*) { ::unsetenv("KAVRI_DURNEL_LOG"); });
    VPNManager::Deps d = deps();
    // With no log file in the deps, only the environment variable names where durnel logs.
    d.tunnel.durnel.logFile = std::nullopt;
    auto vpn = std::make_unique<VPNManager>(main, std::move(d));
    ASSERT_TRUE(main.runUntil([&] { return !vpn->loading(); }));
    offMain([&] { vpn->saveConfiguration(rig.config().dump()); });
    offMain([&] { vpn->connect(); });
    ASSERT_TRUE(reaches(*vpn, Kind::connected));
    const auto first = durnelPid();
    ASSERT_TRUE(first);
    ASSERT_TRUE(killAndWait(*first));
    ASSERT_TRUE(reaches(*vpn, Kind::disconnected));
    ASSERT_TRUE(reaches(*vpn, Kind::connected));  // on demand: the app started another durnel

    std::ifstream in(runLog);
    std::size_t listening = 0;
    // Counts the listening lines for this test's socket. Two means both the first and the
    // restarted durnel wrote to the run log.
    for (std::string line; std::getline(in, line);)
        listening += line.find("[Kavri] tunnel host: listening on " + socket().string()) != std::string::npos;
    EXPECT_EQ(listening, 2u);
}

// The app process that connects and quits: a program the next test starts,
// not a test (ctest lists no "...ChildProcess" suite).
class VPNManagerChildProcess : public VPNManagerTest {};
// Runs only as a child of TheTunnelOutlivesTheApp. Everything comes from environment variables
// rather than the fixture, so it uses the parent's directories.
TEST_F(VPNManagerChildProcess, AppThatConnectsAndQuits) {
    const char* sharedDir = std::getenv("KAVRI_TEST_APP_SHARED");
    if (!sharedDir) GTEST_SKIP() << "runs only as the app process of TheTunnelOutlivesTheApp";
    VPNManager::Deps deps;
    deps.tunnel.sharedDirectory = sharedDir;
    deps.tunnel.preferencesDirectory = std::getenv("KAVRI_TEST_APP_CONFIG");
    deps.tunnel.durnel.logFile = std::getenv("KAVRI_TEST_APP_DURNEL_LOG");
    KavriStore appStore(sharedDir);
    deps.store = &appStore;
    VPNManager vpn(main, std::move(deps));
    ASSERT_TRUE(main.runUntil([&] { return !vpn.loading(); }));
    offMain([&] { vpn.saveConfiguration(std::getenv("KAVRI_TEST_APP_CONFIG_TEXT")); });
    offMain([&] { vpn.connect(); });
    // The process exits once connected; the gtest exit status tells the parent whether it got
    // there.
    ASSERT_TRUE(main.runUntil([&] { return vpn.status->kind == Kind::connected; }, 60s));
}

TEST_F(VPNManagerTest, TheTunnelOutlivesTheAppAndANewAppShowsItConnected) {
    // The child is this same test binary, filtered to the child-process test.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    // The child gets the parent's shared and config directories, the durnel binary, and the
    // controller port, so both processes drive one tunnel.
    ChildProcess app(self, {"--gtest_filter=VPNManagerChildProcess.AppThatConnectsAndQuits"},
                     {{"KAVRI_TEST_APP_SHARED", shared.string()},
                      {"KAVRI_TEST_APP_CONFIG", config.string()},
                      {"KAVRI_TEST_APP_DURNEL_LOG", durnelLog().string()},
                      {"KAVRI_TEST_APP_CONFIG_TEXT", rig.config().dump()},
                      {"KAVRI_DURNEL", (std::filesystem::path(KAVRI_BINARY_DIR) / "tunnel" / "durnel").string()},
                      {"KAVRI_DEPLOYMENT", (dir / "deployment.json").string()},
                      {"KAVRI_CONTROLLER", "127.0.0.1:" + std::to_string(rig.controllerPort)}},
                     dir / "app.log");
    // Polls until the child exits on its own; kill(0) then returns the wait status that WIFEXITED
    // and WEXITSTATUS inspect.
    int status = 0;
    while (app.running()) std::this_thread::sleep_for(10ms);
    status = app.kill(0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << app.output() << durnelOutput();

    // The tunnel must still be running after the app process is gone.
    ASSERT_TRUE(durnelPid()) << "the tunnel went away with the app";
    TunnelControlClient probe(socket());
    const auto up = probe.status();
    ASSERT_EQ(up.status, TunnelStatus::connected);

    auto vpn = makeManager();
    // The wait's result is not asserted; the EXPECT below reports a miss.
    main.runUntil([&] { return vpn->status->kind == Kind::connected; }, 30s);
    EXPECT_EQ(vpn->status->kind, Kind::connected);
    // A new manager shows the tunnel's own connected date, not the time it attached.
    EXPECT_EQ(vpn->connectedSince.get(), up.connectedDate);
}

TEST_F(VPNManagerTest, ProbesThroughTheExtension) {
    FakeClock clock;
    auto vpn = makeManager(&clock);
    test::LoopbackPort listening(16);
    // Without a tunnel the probe returns nullopt and sends nothing.
    EXPECT_FALSE(offMain([&] { return vpn->probeRTT("127.0.0.1", listening.port); }));  // no tunnel: nothing sent

    offMain([&] { vpn->saveConfiguration(rig.config().dump()); });
    offMain([&] { vpn->connect(); });
    ASSERT_TRUE(reaches(*vpn, Kind::connected)) << durnelOutput();
    const auto ms = offMain([&] { return vpn->probeRTT("127.0.0.1", listening.port); });
    ASSERT_TRUE(ms);
    EXPECT_GE(*ms, 0);
    // A closed port gives no measurement either.
    test::LoopbackPort closed(-1);
    EXPECT_FALSE(offMain([&] { return vpn->probeRTT("127.0.0.1", closed.port); }));

    // An extension that does not answer: the probe gives up after its time.
    const auto pid = durnelPid();
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGSTOP);
    // The probe runs on another thread because it blocks on the fake clock until advanced.
    auto late = std::async(std::launch::async, [&] { return vpn->probeRTT("127.0.0.1", listening.port); });
    // Waits for the probe to start sleeping on the fake clock; advancing earlier would fire no
    // timeout.
    EXPECT_TRUE(main.runUntil([&] { return clock.sleepers() >= 1; }, 30s));
    clock.advance(VPNManager::probeTimeout);
    EXPECT_EQ(late.wait_for(30s), std::future_status::ready);
    ::kill(*pid, SIGCONT);
    EXPECT_FALSE(late.get());
}

TEST_F(VPNManagerTest, ThePingerMeasuresThroughTheRunningTunnel) {
    auto vpn = makeManager();
    offMain([&] { vpn->saveConfiguration(rig.config().dump()); });
    offMain([&] { vpn->connect(); });
    ASSERT_TRUE(reaches(*vpn, Kind::connected)) << durnelOutput();
    test::LoopbackPort listening(16);
    std::atomic<int> direct = 0;
    // The direct prober counts its calls and would report 50. The test expects it never to run
    // while the tunnel is up.
    StackPinger pinger(main, Clock::system(), [&](const std::string&, std::uint16_t, std::chrono::milliseconds,
                                                  std::stop_token) -> std::optional<std::int64_t> {
        ++direct;
        return 50;
    });
    pinger.extensionProbe = [&](const std::string& host, int port) { return vpn->probeRTT(host, port); };
    pinger.tunnelActive = [&] { return vpn->status->kind == Kind::connected; };
    StackAPI::Catalog::Location location;
    location.id = "here";
    location.probeHost = "127.0.0.1";
    location.probePort = listening.port;

    // A measurement the extension did not answer within its limit (a loaded
    // machine) is simply missing; the next probe asks again.
    bool measured = false;
    // Up to six probes of 10s each; one answered probe is enough.
    for (int attempt = 0; attempt < 6 && !measured; ++attempt) {
        pinger.probe({location});
        measured = main.runUntil([&] { return pinger.results->contains("here"); }, 10s);
    }
    ASSERT_TRUE(measured) << durnelOutput();
    EXPECT_EQ(direct, 0) << durnelOutput();
}

TEST_F(VPNManagerTest, AProfileSavedElsewhereIsLoadedAgainAndStartedOnce) {
    LogCapture log;
    auto vpn = makeManager();
    offMain([&] { vpn->saveConfiguration(rig.config().dump()); });
    offMain([&] { vpn->connect(); });
    ASSERT_TRUE(reaches(*vpn, Kind::connected)) << durnelOutput();
    // The control client stops the tunnel directly, which per this test leaves on-demand on.
    TunnelControlClient(socket()).stop();  // stopped elsewhere; on-demand stays on
    ASSERT_TRUE(reaches(*vpn, Kind::disconnected));

    // Another writer saves the profile.
    auto other = TunnelProviderManager::loadAllFromPreferences(environment());
    ASSERT_EQ(other.size(), 1u);
    other.front()->edit([](TunnelProviderProfile& p) { p.localizedDescription = "Каври (2)"; });
    other.front()->saveToPreferences();
    other.clear();

    offMain([&] { vpn->connect(); });
    ASSERT_TRUE(reaches(*vpn, Kind::connected));
    // The stale profile is reloaded exactly once before the next start.
    EXPECT_EQ(log.count("loading it again before one more start"), 1u);
    // Two starts in total: the first connect and this one. The start attempted with the stale
    // profile never reached durnel.
    EXPECT_EQ(durnelLines("[Kavri] tunnel host: starting the tunnel"), 2u);  // the stale start never left the app
    EXPECT_EQ(savedProfile()->profile.localizedDescription, "Каври (2)");
}

// With no cached configuration, the built-in one is sent and written to the store, even when the
// start then fails.
TEST_F(VPNManagerTest, WithNothingStoredTheBuiltInConfigurationIsUsedAndKept) {
    store.removeObject(KavriDefaultsKey::cachedSingboxConfig);
    VPNManager::Deps d = deps();
    // A durnel program that does not exist makes the start fail with connectionFailed.
    d.tunnel.durnel.program = dir / "no-such-durnel";  // the start itself fails
    VPNManager vpn(main, std::move(d));
    ASSERT_TRUE(main.runUntil([&] { return !vpn.loading(); }));
    offMain([&] { vpn.saveConfiguration(""); });
    try {
        offMain([&] { vpn.connect(); });
        ADD_FAILURE() << "the start should have failed";
    } catch (const TunnelProviderError& e) {
        EXPECT_EQ(e.code(), TunnelProviderError::Code::connectionFailed);
    }
    // The store now holds the built-in configuration despite the failed start.
    EXPECT_EQ(store.data(KavriDefaultsKey::cachedSingboxConfig), LastResortSurface::config());
}

// A profiles file that fails to parse gives a failed status and is renamed aside, and a later save
// recovers.
TEST_F(VPNManagerTest, AnUnreadableProfilesFileIsReportedAndKeptAside) {
    std::filesystem::create_directories(config);
    std::ofstream(config / "vpn-profiles.json") << "{not json";
    auto vpn = makeManager();
    EXPECT_EQ(vpn->status->kind, Kind::failed);
    // rfind with position 0 equals 0 only when failure begins with the prefix.
    EXPECT_EQ(vpn->status->failure.rfind("VPN configuration: ", 0), 0u) << vpn->status->failure;
    EXPECT_THROW(offMain([&] { vpn->connect(); }), VPNError);
    bool keptAside = false;
    // The unreadable file must now exist under a name starting with the corrupt- prefix.
    for (const auto& e : std::filesystem::directory_iterator(config))
        keptAside |= e.path().filename().string().rfind("vpn-profiles.json.corrupt-", 0) == 0;
    EXPECT_TRUE(keptAside);
    // Saving writes a fresh profile, and the status returns to disconnected.
    offMain([&] { vpn->saveConfiguration("{}"); });
    EXPECT_EQ(vpn->status->kind, Kind::disconnected);
}

// Only an optional sign followed by decimal digits that fit in int64 is accepted. One past
// INT64_MAX, surrounding text, a lone or doubled sign, empty text, the other entries, and no reply
// at all give nullopt.
TEST(VPNManagerProbeReply, OnlyASignedDecimalIsAMeasurement) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::int64_t>>> cases = {
        {"87", 87},
        {"+87", 87},
        {"-1", -1},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {" 87", std::nullopt},
        {"87ms", std::nullopt},
        {"87\n", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"", std::nullopt},
        {std::string("\xff"), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [reply, expected] : cases)
        EXPECT_EQ(VPNManager::parseProbeReply(reply), expected) << (reply ? *reply : "(no reply)");
}

}  // namespace
