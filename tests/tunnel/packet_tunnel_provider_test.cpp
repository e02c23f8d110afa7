// The provider's life cycle against the stand-in engine, member proxies and
// a control plane on loopback.
#include "tunnel/packet_tunnel_provider.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/kavri_constants.h"
#include "platform/runtime/fake_clock.h"
#include "platform/runtime/log.h"
#include "platform/runtime/log_excerpt.h"
#include "testing/tunnel_rig.h"
#include "tests/support/fresh_shared_store.h"

using namespace kavri;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Each test starts from a fresh shared store prepared by the rig and captures the log through
// LogCapture.
class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        rig.prepareStore(test::freshSharedStore());
    }
    static KavriStore& store() { return KavriStore::shared(); }

    // The clock is taken by reference, so a test that passes a FakeClock controls every timed wait
    // in the provider. The 20ms reloadSettle keeps group reloads short.
    ProviderSettings settings(Clock& clock = Clock::system()) {
        ProviderSettings s;
        s.clock = &clock;
        s.controllerBase = rig.controllerBase();
        s.reloadSettle = 20ms;
        return s;
    }
    // Blocks until the provider runs the completion handler and returns nullopt or the error text.
    // get() waits for set_value, so the handler has run before the promise on this frame goes
    // away.
    static std::optional<std::string> start(PacketTunnelProvider& p, json options) {
        std::promise<std::optional<std::string>> done;
        p.startTunnel(std::move(options), [&](std::optional<std::string> e) { done.set_value(e); });
        return done.get_future().get();
    }
    // The int is cast to ProviderStopReason. As the names test shows, 1 maps to "user_initiated".
    static void stop(PacketTunnelProvider& p, int reason) {
        std::promise<void> done;
        p.stopTunnel(static_cast<ProviderStopReason>(reason), [&] { done.set_value(); });
        done.get_future().get();
    }

    TunnelRig rig;
    LogCapture log;
};

// A connection through the heartbeat inbound to the origin, held open.
int openTunnelThrough(int inboundPort, const OriginServer& origin) {
    // Sends an HTTP CONNECT for the origin through the inbound. It returns the socket only after
    // reply bytes arrive and -1 if the connect or the read fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(inboundPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    const std::string req = "CONNECT " + origin.hostPort() + " HTTP/1.1\r\nHost: " + origin.hostPort() + "\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[256];
    if (::read(fd, buf, sizeof buf) <= 0) return -1;
    // Once the handshake is done, reads time out after 5 seconds, so closedByPeer cannot block
    // forever on a connection that stays open.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// True only for an orderly end of stream, where read returns 0. A timeout or an error returns -1
// and so gives false.
bool closedByPeer(int fd) {
    char buf[64];
    return ::read(fd, buf, sizeof buf) == 0;
}

// Holds every request that reaches it until opened (the last holder's end
// opens it, so no request outlives the test).
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool isOpen = false;
    // Blocks the handler thread until open runs. The predicate also lets a wait that begins after
    // opening pass at once.
    void pass() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return isOpen; });
    }
    void open() {
        std::lock_guard lock(m);
        isOpen = true;
        cv.notify_all();
    }
};

// A control plane whose reports wait at a gate: a host that answers late.
std::shared_ptr<Gate> gateReports(TestControlPlane& plane) {
    auto gate = std::make_shared<Gate>();
    // The handler captures the gate by shared_ptr, which keeps it alive. Each telemetry POST waits
    // at the gate and then answers 200.
    plane.route("POST", "/telemetry", [gate](const TestControlPlane::Request&) {
        gate->pass();
        return TestControlPlane::Reply::withStatus(200);
    });
    return gate;
}

// Waits (real time, generously) until `done` holds.
template <class F>
bool eventually(F done) {
    // Polls every 5ms against a real 20-second deadline, so a FakeClock has no effect on it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

TEST_F(ProviderTest, StartRunsThePreparedConfigurationAndMarksTheRun) {
    PacketTunnelProvider provider(settings());
    ASSERT_EQ(start(provider, rig.options()), std::nullopt);

    // tunnelOptions holds the options the engine ran with. Its configContent has the cache file
    // and rule set paths rewritten into the shared store directory.
    const auto held = provider.tunnelOptions().value();
    const json running = json::parse(held["configContent"].get<std::string>());
    const auto shared = KavriStore::directory();
    EXPECT_EQ(running["experimental"]["cache_file"]["path"], (shared / "cache.db").string());
    EXPECT_EQ(running["experimental"]["cache_file"]["enabled"], true);
    for (const auto& rs : running["route"]["rule_set"])
        EXPECT_EQ(rs["path"], (shared / "rules" / (rs["tag"].get<std::string>() + ".srs")).string());
    EXPECT_EQ(held["ignoreMemoryLimit"], false);
    EXPECT_EQ(held["systemProxyEnabled"], true);  // passed through with its type
    EXPECT_EQ(held["configVersion"], 3);

    // session_dirty marks a run in progress. A stop clears it, and a start that finds it still set
    // reports the previous run as killed.
    EXPECT_TRUE(store().boolValue("session_dirty"));
    EXPECT_TRUE(log.contains("[Kavri] >> startTunnel (тонкий клиент)"));
    EXPECT_TRUE(log.contains("[Kavri] subToken в options: есть(tok12345…) (самолечение включено)"));
    EXPECT_TRUE(log.contains("[Kavri] route.final = proxy"));
    EXPECT_TRUE(log.contains("[Kavri] group selector proxy default=m1 members=[\"m1\", \"m2\"]"));
    EXPECT_TRUE(log.contains("[Kavri] outbound http m1 -> 127.0.0.1:" + std::to_string(rig.m1.port())));
    EXPECT_TRUE(log.containsText("[Kavri] >> sing-box СТАРТОВАЛ успешно ("));
    EXPECT_TRUE(log.containsText("[Kavri] cache_file.path -> "));

    ASSERT_TRUE(rig.waitForEvent("connect_start"));
    const auto report = rig.events("connect_start").front();
    EXPECT_EQ(report["sub_token"], rig.token);
    EXPECT_EQ(report["device_id"], rig.device);
    EXPECT_EQ(report["config_version"], 3);
    // The fresh store carries no dirty mark, so no late stop report should appear.
    EXPECT_TRUE(rig.events("tunnel_stop").empty());  // the previous run stopped cleanly
    stop(provider, 1);
}

// A configuration the start cannot take is refused before anything of the run
// begins (no mark, no start-up log, no engine), with the reason.
TEST_F(ProviderTest, TheStartTakesAConfigurationUpToItsCapAndRefusesALongerOrDeeperOne) {
    const std::size_t cap = KavriConstants::maxConfigBytes;
    // Builds the rig's configuration dumped to exactly the given size. It first dumps with an
    // empty "pad" to measure the size S, then fills the pad with bytes − S x's. For example, if S
    // were 300, padded(cap) would add cap − 300 x's.
    const auto padded = [&](std::size_t bytes) {
        auto config = rig.config();
        config["pad"] = "";
        config["pad"] = std::string(bytes - config.dump().size(), 'x');
        return config.dump();
    };
    // The rig's configuration with a member "x" whose arrays take the text
    // `depth` deep.
    const auto nested = [&](std::size_t depth) {
        const std::string rest = rig.config().dump();
        // For depth 3 this gives {"x":[[]],… followed by the rig's members: two arrays inside the
        // outer object make 3 levels. substr(1) drops the rig text's opening brace.
        return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "," + rest.substr(1);
    };
    const std::string tooDeep = "the configuration nests deeper than 512 levels";
    const struct {
        const char* name;
        std::string config;
        std::optional<std::string> error;
    } cases[] = {
        {"a byte under the cap", padded(cap - 1), std::nullopt},
        {"at the cap", padded(cap), std::nullopt},
        {"a byte over the cap", padded(cap + 1), "the configuration is 4194305 bytes, over the limit of 4194304"},
        {"nested 512 deep", nested(512), std::nullopt},
        {"nested 513 deep", nested(513), tooDeep},
        {"nested a million deep", nested(1'000'000), tooDeep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        PacketTunnelProvider provider(settings());
        EXPECT_EQ(start(provider, rig.options(c.config)), c.error);
        // Refused starts leave no session mark and log no configContent line, which shows the
        // checks run before the run begins.
        EXPECT_EQ(store().boolValue("session_dirty"), !c.error);
        EXPECT_EQ(log.containsText("[Kavri] configContent: "), !c.error);
        if (!c.error) stop(provider, 1);
    }
}

TEST_F(ProviderTest, StopRecordsTheReasonAndReportsIt) {
    PacketTunnelProvider provider(settings());
    ASSERT_EQ(start(provider, rig.options()), std::nullopt);
    stop(provider, 1);
    EXPECT_EQ(store().string("last_stop_reason"), "user_initiated");
    EXPECT_FALSE(store().boolValue("session_dirty"));
    const auto stops = rig.events("tunnel_stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0]["stop_reason"], "user_initiated");
    EXPECT_EQ(stops[0]["user_initiated"], true);
}

// The stop's report hangs, so only the FakeClock ends its wait: at 1999ms the stop is still
// waiting, and the last 1ms lets it finish.
TEST_F(ProviderTest, AHangingStopReportCostsAtMostTheLimit) {
    FakeClock clock;
    // The stored token gives the stop something to report with, even though no tunnel was started.
    store().set("sub_token_ne", "stored-token");
    rig.controlPlane.scriptAlways(TestControlPlane::Reply::hang(), "/telemetry");
    PacketTunnelProvider provider(settings(clock));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        provider.stopTunnelBody(ProviderStopReason::superceded);
        stopped = true;
    });
    // The provider's timed wait and the report request must both be in flight before the clock
    // moves. Otherwise the advance could land before the wait begins.
    ASSERT_TRUE(clock.waitForSleepers(1));
    ASSERT_TRUE(rig.controlPlane.waitForRequests(1));
    clock.advance(1999ms);
    // This real pause would give the stopper time to finish if the limit were shorter than 2000ms.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(stopped);
    clock.advance(1ms);
    stopper.join();
    EXPECT_EQ(store().string("last_stop_reason"), "superceded");
    // Releases the hung request so no server thread outlives the test.
    rig.controlPlane.releaseHangs();
}

TEST_F(ProviderTest, AStartAfterARunThatNeverStoppedReportsItLate) {
    // Leaves a mark as a run that was killed before its stop would leave it.
    store().set("session_dirty", true);
    PacketTunnelProvider provider(settings());
    ASSERT_EQ(start(provider, rig.options()), std::nullopt);
    ASSERT_TRUE(rig.waitForEvent("tunnel_stop"));
    const auto late = rig.events("tunnel_stop").front();
    EXPECT_EQ(late["stop_reason"], "system_killed");
    EXPECT_EQ(late["user_initiated"], false);
    EXPECT_EQ(late["detected_late"], true);
    // The new run sets the mark again after reporting the old one.
    EXPECT_TRUE(store().boolValue("session_dirty"));
    stop(provider, 1);
}

TEST_F(ProviderTest, AFailedEngineStartIsReportedAndClearsTheMark) {
    PacketTunnelProvider provider(settings());
    // The log shows both the parse failure and the engine's start error. The run ends with the
    // mark cleared and a failed connect report.
    const auto error = start(provider, rig.options("not json"));
    ASSERT_TRUE(error);
    EXPECT_FALSE(store().boolValue("session_dirty"));
    EXPECT_TRUE(log.contains("[Kavri] !! configContent НЕ парсится как JSON"));
    EXPECT_TRUE(log.containsText("[Kavri] !! ОШИБКА СТАРТА sing-box: "));
    const auto reports = rig.reports();
    const auto failed = std::find_if(reports.begin(), reports.end(),
                                     [](const json& r) { return r.value("report", "") == "connect_report"; });
    ASSERT_NE(failed, reports.end());
    EXPECT_EQ((*failed)["connect_outcome"], "failed");
    EXPECT_EQ((*failed)["retries"], 0);
    // rfind with position 0 checks that the trace begins with "start: ".
    EXPECT_EQ((*failed)["trace"].get<std::string>().rfind("start: ", 0), 0u);
}

// Start options and the names in a configuration come from outside: each
// is logged cut to a short prefix with its size, however large it is.
TEST_F(ProviderTest, OutsideValuesInTheStartLogAreCutShort) {
    auto config = rig.config();
    // The inputs are a 1 MiB server name, 100,000 flags and a 100,000-character option key.
    const std::string server(1024 * 1024, 'h');
    config["outbounds"].push_back({{"type", "vless"}, {"tag", "far"}, {"server", server}, {"server_port", 443}});
    json options = rig.options(config.dump());
    options["flags"] = json::array();
    for (int i = 0; i < 100'000; ++i) options["flags"].push_back(i);
    options[std::string(100'000, 'k')] = 1;
    PacketTunnelProvider provider(settings());
    ASSERT_EQ(start(provider, options), std::nullopt);
    // The server is logged as its first LogExcerpt::defaultBytes bytes, an ellipsis, its full size
    // of 1048576 and then the port.
    EXPECT_TRUE(log.contains("[Kavri] outbound vless far -> " + server.substr(0, LogExcerpt::defaultBytes) +
                             "…(1048576 bytes):443"));
    EXPECT_TRUE(log.containsText(" flags=[0,1,2,"));
    // Every captured line stays under 4096 bytes, however large the inputs are.
    for (const auto& line : log.lines()) EXPECT_LT(line.size(), 4096u) << line.substr(0, 200);
    stop(provider, 1);
}

TEST_F(ProviderTest, AStartWithoutOptionsStillReachesTheFramework) {
    PacketTunnelProvider provider(settings());
    // With empty options the start fails, yet the handler still runs. The held options then
    // contain only ignoreMemoryLimit false.
    EXPECT_TRUE(start(provider, json::object()));
    EXPECT_EQ(provider.tunnelOptions().value(), (json{{"ignoreMemoryLimit", false}}));
    EXPECT_TRUE(log.contains("[Kavri] subToken в options: НЕТ (самолечение НЕ будет работать)"));
    EXPECT_TRUE(log.contains("[Kavri] !! configContent ОТСУТСТВУЕТ в options"));
}

TEST_F(ProviderTest, WakeAfterALongSleepDropsTheEnginesConnections) {
    PacketTunnelProvider provider(settings());
    ASSERT_EQ(start(provider, rig.options()), std::nullopt);
    const int held = openTunnelThrough(rig.hbPort, rig.origin);
    ASSERT_GE(held, 0);
    provider.wake();  // the first wake counts as one after a long sleep
    // The engine closed the held connection, so the read sees end of stream instead of waiting for
    // the 5-second timeout.
    EXPECT_TRUE(closedByPeer(held));
    ::close(held);
    ASSERT_TRUE(rig.waitForEvent("wake_reset"));
    EXPECT_TRUE(log.containsText("[Kavri] сон "));

    // A second wake right away is no long sleep: nothing happens.
    const int again = openTunnelThrough(rig.hbPort, rig.origin);
    provider.wake();
    // This real pause gives a wrongly sent event time to arrive before the count is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.events("wake_reset").size(), 1u);
    ::close(again);
    stop(provider, 1);
}

TEST_F(ProviderTest, WakeWhileDownloadsMovedRecentlyKeepsConnections) {
    FakeClock clock;
    PacketTunnelProvider provider(settings(clock));
    ASSERT_EQ(start(provider, rig.options()), std::nullopt);
    // The first telemetry cycle samples the engine's connections: downloads
    // count as moved then. The loops may not all sleep yet: step the clock.
    auto heartbeats = [&] {
        std::size_t n = 0;
        for (const auto& r : rig.reports()) n += r.value("report", "") == "heartbeat";
        return n;
    };
    // Advances up to 100 simulated seconds. After each second it waits up to 100ms of real time
    // for the first heartbeat.
    for (int i = 0; i < 100 && heartbeats() == 0; ++i) {
        clock.advance(1s);
        for (int j = 0; j < 50 && heartbeats() == 0; ++j) std::this_thread::sleep_for(2ms);
    }
    ASSERT_GT(heartbeats(), 0u);
    const int held = openTunnelThrough(rig.hbPort, rig.origin);
    ASSERT_GE(held, 0);
    provider.wake();
    ASSERT_TRUE(rig.waitForEvent("wake_reset_skipped"));
    EXPECT_TRUE(rig.events("wake_reset").empty());
    const auto skipped = rig.events("wake_reset_skipped").front();
    // fail_phase carries a number as text, and std::stoll throws if it is not numeric.
    EXPECT_GT(std::stoll(skipped["fail_phase"].get<std::string>()), 1'000'000'000LL);  // since the distant past
    ::close(held);
    stop(provider, 1);
}

// Each wake after a long sleep is an event whose report is built then.
TEST_F(ProviderTest, EventsBehindASlowHostKeepTheirOwnTimes) {
    FakeClock clock;
    const auto gate = gateReports(rig.controlPlane);
    PacketTunnelProvider provider(settings(clock));
    std::multiset<std::int64_t> times;
    // Records the wall-clock second of each wake. The multiset compares times regardless of the
    // order in which reports arrive.
    for (int i = 0; i < 10; ++i) {
        clock.advance(241s);  // past the default wake reset
        times.insert(std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count());
        provider.wake();
    }
    // An hour passes before the gate opens, so a report stamped when it is sent would match none
    // of the recorded times.
    clock.advance(1h);
    gate->open();
    ASSERT_TRUE(eventually([&] { return rig.events("wake_reset").size() == 10; }));
    std::multiset<std::int64_t> sent;
    for (const auto& r : rig.events("wake_reset")) sent.insert(r["ts"].get<std::int64_t>());
    EXPECT_EQ(sent, times);
}

TEST_F(ProviderTest, TheStopSendsTheReportsStillWaiting) {
    FakeClock clock;
    const auto gate = gateReports(rig.controlPlane);
    PacketTunnelProvider provider(settings(clock));
    // Twenty wake reports queue behind the closed gate before the stop begins.
    for (int i = 0; i < 20; ++i) {
        clock.advance(241s);
        provider.wake();
    }
    std::thread stopper([&] { provider.stopTunnelBody(ProviderStopReason::userInitiated); });
    ASSERT_TRUE(clock.waitForSleepers(1));  // the stop's report window is open
    gate->open();
    stopper.join();  // the window closed once every report had gone
    EXPECT_EQ(rig.events("wake_reset").size(), 20u);
    EXPECT_EQ(rig.events("tunnel_stop").size(), 1u);
}

// The stop ends the first-byte probe, which would go on for an hour: the
// connect report goes out with what the probe knew before the stop ends.
TEST_F(ProviderTest, TheStopLetsTheConnectReportEnd) {
    // With both member proxies stopped, the first-byte probe never gets its byte.
    rig.m1.stop();  // the first byte never comes
    rig.m2.stop();
    ProviderSettings s = settings();
    s.firstByteProbeLimit = 1h;
    s.firstByteRetryPause = 100ms;
    // The 60s stop report limit is far above what the reports need, so it does not cut them short.
    s.stopReportLimit = 60s;  // only ends a hang
    PacketTunnelProvider provider(s);
    ASSERT_EQ(start(provider, rig.options()), std::nullopt);
    ASSERT_TRUE(log.waitForText("[Kavri] connect_report: старт пробы first_byte"));
    stop(provider, 1);  // while the probe still runs
    const auto reports = rig.reports();
    const auto connect = std::find_if(reports.begin(), reports.end(),
                                      [](const json& r) { return r.value("report", "") == "connect_report"; });
    ASSERT_NE(connect, reports.end());
    EXPECT_EQ((*connect)["connect_outcome"], "timeout");
    // No first byte was seen, so the report records a timeout and has no t_first_byte_ms.
    EXPECT_FALSE(connect->contains("t_first_byte_ms"));
    EXPECT_EQ(rig.events("connect_fail").size(), 1u);
    EXPECT_EQ(rig.events("tunnel_stop").size(), 1u);
}

// The app's "poll-now" meets a revoked subscription while the engine comes up.
TEST_F(ProviderTest, ARunEndedBeforeTheEngineCameUpStartsNoLoops) {
    FakeClock clock;
    PacketTunnelProvider provider(settings(clock));
    // holdStarts makes the engine start wait until releaseStarts. This leaves a window in which
    // the run exists but the engine is not up.
    provider.engineScript().holdStarts();
    auto config = rig.config();
    config.erase("inbounds");  // the connect report goes out without a probe
    std::promise<std::optional<std::string>> started;
    std::thread starter([&] { started.set_value(start(provider, rig.options(config.dump()))); });
    // Waits until the start is held inside the engine before sending poll-now.
    ASSERT_TRUE(eventually([&] { return provider.engineScript().startWaited(); }));

    // The rig's plane does not know the token and answers 401, which ends the run.
    EXPECT_EQ(provider.dispatchAppMessage("poll-now"), "fail");  // the plane knows no such token: 401
    ASSERT_TRUE(log.contains("[Kavri] подписка недействительна (HTTP 401) — останавливаем туннель"));
    provider.engineScript().releaseStarts();
    starter.join();
    EXPECT_EQ(started.get_future().get(), std::nullopt);
    EXPECT_TRUE(log.contains("[Kavri] the run has ended (subscription revoked): its loops do not start"));
    // After the held start is released, no loop sleeps on the FakeClock, so none was started.
    EXPECT_EQ(clock.sleepers(), 0u);  // no loop waits for its turn
    stop(provider, 1);
}

TEST(ProviderNames, StopReasons) {
    // Values without a name print as unknown with the raw number, negative ones included.
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "none"}, {1, "user_initiated"}, {4, "network_change"}, {11, "superceded"}, {15, "sleep"},
        {16, "app_update"}, {17, "unknown(17)"}, {-1, "unknown(-1)"}};
    for (const auto& [raw, name] : cases) EXPECT_EQ(PacketTunnelProvider::stopReasonName(raw), name);
}
