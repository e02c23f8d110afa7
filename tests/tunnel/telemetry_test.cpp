/*
 * Tests for Telemetry, which samples an engine controller's connection table and proxy groups and
 * posts JSON reports to deployment hosts over HTTPS. ScriptedController plays the controller on a
 * loopback HTTP port and answers GET paths with JSON that tests swap between samples. ReportSink
 * plays a report host with the shared test PKI and records each POST to /telemetry, including its
 * TLS resumption and client port. Tests drive time with FakeClock, so rates and silence ages come
 * from clock.advance steps rather than real waiting. Deployment::install decides which sinks
 * receive reports, so each report test installs its hosts before sending.
 */
#include "tunnel/telemetry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <httplib.h>

#include <thread>

#include "core/deployment.h"
#include "platform/runtime/fake_clock.h"
#include "platform/runtime/log.h"
#include "testing/test_control_plane.h"
#include "testing/test_pki.h"
#include "tests/support/temp_dir.h"

using namespace kavri;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Serves scripted controller replies the way the engine's controller does.
struct ScriptedController {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex m;
    // Keyed by the path without its leading slash, because the handler looks up regex capture 1 of
    // "/(.*)".
    std::map<std::string, json> replies;
    // Holds the Authorization header of every GET in arrival order, including empty ones; the
    // heartbeat test reads the first.
    std::vector<std::string> authHeaders;

    ScriptedController() {
        // Handles every GET path, taking the lock because requests arrive on server threads while
        // the test thread calls set(); a path with no scripted reply gets 404.
        server.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m);
            authHeaders.push_back(req.get_header_value("Authorization"));
            const auto it = replies.find(req.matches[1].str());
            if (it == replies.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second.dump(), "application/json");
        });
        // Binds an ephemeral loopback port first, so port and base() are valid before the listen
        // thread starts.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // A stop before the loop runs would be lost, and the join would hang.
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stops the listen loop before joining, or the join would wait forever.
    ~ScriptedController() {
        server.stop();
        thread.join();
    }
    // Replaces any earlier reply for the path, so a test can rescript the controller between
    // samples.
    void set(const std::string& path, json reply) {
        std::lock_guard lock(m);
        replies[path] = std::move(reply);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// HTTPS hosts that record what reaches "/telemetry".
struct ReportSink {
    // Uses the shared test certificate; install() puts the matching CA into the deployment so the
    // client can verify this host.
    httplib::SSLServer server{TestPki::shared().certFile().c_str(), TestPki::shared().keyFile().c_str()};
    std::thread thread;
    int port = 0;
    // Read on each request, so a test can change the answer between reports.
    int status;
    std::mutex m;
    std::vector<json> reports;
    std::vector<std::string> userAgents;
    std::vector<bool> resumed;  // per report: its TLS session was resumed
    std::vector<int> clientPorts;  // per report: the client's end of its connection
    // Atomic because the chunk provider updates it on a server thread while the test reads it
    // afterwards.
    std::atomic<std::size_t> written{0};

    // Answers with a body of `bodyBytes` (none when 0; up to 1 KB whole with
    // its length, a longer one in chunks), counting in `written` what of a
    // long one the client took before it went. A sink that keeps no
    // connections closes each after its reply.
    explicit ReportSink(int statusCode, std::size_t bodyBytes = 0, bool keepsConnections = true)
        : status(statusCode) {
        // With a limit of one request per connection, the server closes each connection after its
        // reply.
        if (!keepsConnections) server.set_keep_alive_max_count(1);
        server.Post("/telemetry", [this, bodyBytes](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m);
            // Parsed without exceptions, so a body that is not JSON is stored as a discarded value
            // instead of failing the handler.
            reports.push_back(json::parse(req.body, nullptr, false));
            userAgents.push_back(req.get_header_value("User-Agent"));
            // Records false when the request carries no SSL handle; SSL_session_reused returns 1
            // only for an abbreviated handshake.
            resumed.push_back(req.ssl && SSL_session_reused(const_cast<SSL*>(req.ssl)) == 1);
            clientPorts.push_back(req.remote_port);
            res.status = status;
            if (bodyBytes == 0) return;
            // Short bodies go whole with a Content-Length, which lets the client read them
            // completely.
            if (bodyBytes <= 1024) return res.set_content(std::string(bodyBytes, 'x'), "application/json");
            // Each call writes one 64 KiB block until written reaches bodyBytes; for 128 MiB that
            // is 2048 blocks, and a failed write returns false, ending the reply once the client
            // has gone.
            res.set_chunked_content_provider(
                "application/json", [this, bodyBytes](std::size_t, httplib::DataSink& sink) {
                    // One static block, shared by every sink and call.
                    static const std::string block(64 << 10, 'x');
                    if (written >= bodyBytes) {
                        sink.done();
                        return true;
                    }
                    if (!sink.write(block.data(), block.size())) return false;
                    written += block.size();
                    return true;
                });
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ReportSink() {
        server.stop();
        thread.join();
    }
    // Locked because the handler appends on a server thread.
    std::size_t count() {
        std::lock_guard lock(m);
        return reports.size();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    // Makes this the only host reports go to.
    void install() const {
        // Keeps the built-in deployment but replaces its host list and CA bundle.
        Deployment d = Deployment::builtIn();
        d.hosts = {{host(), {}}};
        d.caBundle = TestPki::shared().caFile();
        Deployment::install(d);
    }
};

// Builds one entry of the controller's connection table; chains lists the groups and members that
// carry it.
json connection(const std::string& id, std::int64_t down, std::int64_t up, std::vector<std::string> chains) {
    return {{"id", id}, {"download", down}, {"upload", up}, {"chains", chains}};
}

// Totals default to 0, which tests use when only per-connection counts matter.
json table(std::vector<json> conns, std::int64_t downTotal = 0, std::int64_t upTotal = 0) {
    return {{"downloadTotal", downTotal}, {"uploadTotal", upTotal}, {"connections", conns}};
}

// Members initialise in declaration order: store needs dir, and telemetry needs engine.base(), so
// reordering them would use unready objects.
class TelemetryTest : public ::testing::Test {
protected:
    test::TempDir dir;
    KavriStore store{dir.path()};
    FakeClock clock;
    ScriptedController engine;
    // Points Telemetry at the scripted controller, and at a path in the temp dir that the test
    // does not create.
    Telemetry telemetry{clock, store, Telemetry::Settings{engine.base(), (dir / "no-profile").string()}};
};

}  // namespace

// Worked rate: 60,000 - 10,000 = 50,000 bytes over 12,000 ms is 400,000 bits / 12 s, about 33,333
// bit/s, reported as 33 kbps.
TEST_F(TelemetryTest, ThroughputOverATwelveSecondWindow) {
    // The active member m1 appears in c1's chains.
    telemetry.update([](Telemetry::Fields& f) { f.activeMember = "m1"; });
    engine.set("connections", table({connection("c1", 10'000, 0, {"m1", "proxy"})}, 10'000));
    // The first sample only sets the baseline; c1 is no longer new in the second.
    ASSERT_TRUE(telemetry.sampleConnections());
    clock.advance(12s);
    engine.set("connections", table({connection("c1", 60'000, 0, {"m1", "proxy"})}, 60'000));
    const auto s = telemetry.sampleConnections();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->downBytes, 50'000);
    EXPECT_EQ(s->downKbps, 33);
    EXPECT_EQ(s->upKbps, 0);
    EXPECT_EQ(s->windowMs, 12'000);
    EXPECT_EQ(s->connNew, 0);
    EXPECT_EQ(s->connCarrying, 1);
}

TEST_F(TelemetryTest, StalledSilentAndForeignConnections) {
    // c0: never a byte; c1..c4: silent with the histogram's edge sizes;
    // c5: belongs to no group.
    const std::vector<std::pair<std::string, std::int64_t>> silent = {
        {"c1", 2047}, {"c2", 2048}, {"c3", 8192}, {"c4", 32768}};
    std::vector<json> conns{connection("c0", 0, 0, {"proxy"})};
    for (const auto& [id, down] : silent) conns.push_back(connection(id, down, 0, {"proxy"}));
    conns.push_back(connection("c5", 100, 0, {"direct"}));
    // All six are unseen, so the first sample counts every one as new, c5 included.
    engine.set("connections", table(conns, 1000));

    auto first = telemetry.sampleConnections();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->connNew, 6);
    EXPECT_EQ(first->connStalled, 0);  // new connections are not stalled yet
    // No window or rate exists until a second sample gives an earlier point.
    EXPECT_FALSE(first->windowMs);
    EXPECT_FALSE(first->downKbps);

    // After 6 s without change every proxy connection is silent for 6000 ms, and c0, still at zero
    // bytes, is the one stalled.
    clock.advance(6s);
    conns.back() = connection("c5", 5000, 0, {"direct"});
    engine.set("connections", table(conns, 5000));
    auto s = telemetry.sampleConnections();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->connStalled, 1);
    EXPECT_EQ(s->connActive, 5);
    EXPECT_EQ(s->connSilentOpen, 5);  // c0 too: its count has not moved either
    EXPECT_EQ(s->connCarrying, 1);
    EXPECT_EQ(s->downBytes, 0);  // c5 is outside the group
    // Bucket edges are inclusive below: 0 and 2047 go to lt2k, 2048 to 2k_8k, 8192 to 8k_32k,
    // 32768 to gt32k.
    EXPECT_EQ(s->silentHist, (std::map<std::string, std::int64_t>{{"lt2k", 2}, {"2k_8k", 1}, {"8k_32k", 1}, {"gt32k", 1}}));
    EXPECT_EQ(s->silentMsP50, 6000);
    EXPECT_EQ(s->silentMsMax, 6000);

    // A connection that disappears is forgotten and counts as new again.
    engine.set("connections", table({connection("c9", 1, 0, {"proxy"})}, 5000));
    // Only c9 is unseen here.
    EXPECT_EQ(telemetry.sampleConnections()->connNew, 1);
    engine.set("connections", table(conns, 5000));
    // The six dropped in the previous sample count as new again.
    EXPECT_EQ(telemetry.sampleConnections()->connNew, 6);
}

// Over a 7 s timeline, shows which silences pass the default threshold and how a change of the
// group's selected member is reported.
TEST_F(TelemetryTest, SilencePercentilesAndTransportFallback) {
    std::vector<json> conns;
    for (int i = 0; i < 4; ++i) conns.push_back(connection("c" + std::to_string(i), 10, 0, {"proxy"}));
    engine.set("connections", table(conns));
    engine.set("proxies", json::parse(R"({"proxies": {
        "proxy": {"now": "de-hy2", "all": ["de-hy2", "de-ws"], "type": "Selector"},
        "de-ws": {"history": [{"delay": 120, "time": "t1"}]}}})"));
    // Baseline at time 0 with every download at 10.
    telemetry.sampleConnections();
    // Each connection goes silent at a different moment.
    for (int step = 0; step < 3; ++step) {
        clock.advance(2s);
        // Connection step+1 last moves at 2, 4 and 6 s, so after the extra second its silences are
        // 5000, 3000 and 1000 ms.
        conns[static_cast<std::size_t>(step + 1)]["download"] = 20 + step;
        engine.set("connections", table(conns));
        telemetry.sampleConnections();
    }
    clock.advance(1s);
    // "now" switches from de-hy2 to de-ws, which makes this sample report a fallback and transport
    // "ws".
    engine.set("proxies", json::parse(R"({"proxies": {
        "proxy": {"now": "de-ws", "all": ["de-hy2", "de-ws"]},
        "de-ws": {"history": [{"delay": 120, "time": "t1"}]}}})"));
    const auto s = telemetry.sampleConnections();
    ASSERT_TRUE(s);
    // Silences: 7000 (c0), 5000 (c1), 3000 (c2), 1000 (c3) -> only > 5 s count.
    EXPECT_EQ(s->connSilentOpen, 1);
    EXPECT_EQ(s->silentMsMax, 7000);
    EXPECT_EQ(s->transport, "ws");
    EXPECT_EQ(s->fallbackOccurred, true);
    ASSERT_TRUE(s->members);
    // Members follow the group's "all" order; only de-ws has history, giving its delay and time.
    EXPECT_EQ((*s->members)[1], (json{{"tag", "de-ws"}, {"last_delay_ms", 120}, {"last_ok_at", "t1"}}));
    EXPECT_EQ((*s->members)[0], (json{{"tag", "de-hy2"}}));
    // The next sample sees the same selection, so no fallback.
    EXPECT_FALSE(telemetry.sampleConnections()->fallbackOccurred);
}

TEST_F(TelemetryTest, SilenceMedianIsTheUpperMiddle) {
    // A zero stalled age counts every silent connection.
    telemetry.update([](Telemetry::Fields& f) { f.stalledAgeSec = 0; });
    std::vector<json> conns;
    for (int i = 0; i < 4; ++i) conns.push_back(connection("c" + std::to_string(i), 10, 0, {"proxy"}));
    engine.set("connections", table(conns));
    telemetry.sampleConnections();
    for (int step = 0; step < 3; ++step) {
        clock.advance(2s);
        conns[static_cast<std::size_t>(step + 1)]["download"] = 20 + step;
        engine.set("connections", table(conns));
        telemetry.sampleConnections();
    }
    clock.advance(1s);
    const auto s = telemetry.sampleConnections();
    // c3 moved last, 1 s ago: silences 7000, 5000, 3000, 1000.
    EXPECT_EQ(s->connSilentOpen, 4);
    // Sorted silences 1000, 3000, 5000, 7000: with an even count the upper middle, index 2, is
    // taken, giving 5000.
    EXPECT_EQ(s->silentMsP50, 5000);
    EXPECT_EQ(s->silentMsMax, 7000);
}

TEST_F(TelemetryTest, EnvelopeAndHeartbeatReport) {
    ReportSink sink(200);
    sink.install();

    telemetry.update([](Telemetry::Fields& f) {
        f.clashSecret = "s3cret";
        f.deviceID = "DEV";
        f.sessionID = "SES";
        f.configVersion = 7;
        f.memberDelays = {{"m1", 40}};
        f.pathSatisfied = true;
        f.pathChangesSinceLast = 3;
        f.handshakeMs = 250;
    });
    engine.set("connections", table({}));
    // Diagnostics fields are merged into the report; stall_dumps_pending is also copied back into
    // fields.
    engine.set("kavri/diag", {{"conn_total", 99}, {"dials_total", 0}, {"dials_fail_dial", 0}, {"stall_dumps_pending", 2}, {"extra", "x"}});
    // 30 s since construction becomes seconds_since_path_change and net_stable_sec.
    clock.advance(30s);
    telemetry.heartbeatReport("tok");

    ASSERT_EQ(sink.count(), 1u);
    const json r = sink.reports[0];
    EXPECT_EQ(r["report"], "heartbeat");
    EXPECT_EQ(r["sub_token"], "tok");
    EXPECT_EQ(r["platform"], "macos");
    EXPECT_EQ(r["device_id"], "DEV");
    EXPECT_EQ(r["session_id"], "SES");
    EXPECT_EQ(r["config_version"], 7);
    EXPECT_EQ(r["member_delays"], (json{{"m1", 40}}));
    EXPECT_EQ(r["path_ok"], "yes");
    EXPECT_EQ(r["path_ok_kind"], "nw_satisfied");
    EXPECT_EQ(r["app_state"], "unknown");
    EXPECT_EQ(r["low_power_mode"], false);
    EXPECT_EQ(r["seconds_since_path_change"], 30);
    EXPECT_EQ(r["conn_total"], 0);      // the report's own value wins over the diagnostics
    EXPECT_EQ(r["extra"], "x");         // other diagnostics are copied
    EXPECT_EQ(r["dials_started"], 0);
    EXPECT_EQ(r["idle"], true);
    EXPECT_EQ(r["path_change_count"], 3);
    EXPECT_EQ(r["reconnects"], 0);
    EXPECT_EQ(r["handshake_ms"], 250);
    EXPECT_EQ(r["net_stable_sec"], 30);
    EXPECT_EQ(r["app_version"], r["client_version"]);
    EXPECT_EQ(sink.userAgents[0], "KavriApp iOS-NE");
    // Sending the report resets the per-report path change count.
    EXPECT_EQ(telemetry.fields().pathChangesSinceLast, 0);
    EXPECT_EQ(telemetry.fields().stallDumpsPending, 2);
    // Controller requests carry the clash secret as a Bearer token.
    EXPECT_EQ(engine.authHeaders.front(), "Bearer s3cret");
}

TEST_F(TelemetryTest, ReportsTryOnlyTheFirstTwoHosts) {
    // Answers 500 and 503 count as refusals, so the report goes on to the second host but never
    // reaches the third.
    ReportSink first(500), second(503), third(200);
    Deployment d = Deployment::builtIn();
    d.hosts = {{first.host(), {}}, {second.host(), {}}, {third.host(), {}}};
    d.caBundle = TestPki::shared().caFile();
    Deployment::install(d);
    telemetry.sendEvent("tok", "connect_start");
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(second.count(), 1u);
    EXPECT_EQ(third.count(), 0u);
    EXPECT_EQ(first.reports[0]["event"], "connect_start");

    // Now the second host takes it, while the first still refuses.
    second.status = 200;
    // Extra fields are merged into the event body.
    telemetry.sendEvent("tok", "tunnel_stop", std::nullopt, {{"stop_reason", "user_initiated"}, {"user_initiated", true}});
    EXPECT_EQ(second.count(), 2u);
    EXPECT_EQ(second.reports[1]["user_initiated"], true);
    EXPECT_EQ(third.count(), 0u);
}

// A report is taken when the answer's status says so: its body, however
// long, is not read, and the second host is not asked.
TEST_F(TelemetryTest, AReportTakenIsNotReadFurther) {
    // 128 MiB in chunks; the client must not read past the status.
    ReportSink first(200, 128u << 20), second(200);
    Deployment d = Deployment::builtIn();
    d.hosts = {{first.host(), {}}, {second.host(), {}}};
    d.caBundle = TestPki::shared().caFile();
    Deployment::install(d);
    telemetry.sendEvent("tok", "connect_start");
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(second.count(), 0u);
    EXPECT_LT(first.written.load(), 32u << 20);  // no more than the sockets' buffers hold
}

TEST_F(TelemetryTest, AHostWhoseReplyHasNoEndCostsOnlyItsOwnAttempt) {
    TestControlPlane hostile;
    ReportSink second(200);
    Deployment d = Deployment::builtIn();
    d.hosts = {{hostile.host(), {}}, {second.host(), {}}};
    d.caBundle = TestPki::shared().caFile();
    Deployment::install(d);
    LogCapture log;
    // Both replies exceed maxReportReplyBytes; the loop clears the script so each send meets
    // exactly one scripted reply.
    for (auto reply : {TestControlPlane::Reply::huge(), TestControlPlane::Reply::endless()}) {
        reply.status = 503;  // a refusal, whose answer is read up to the cap
        hostile.clearScript();
        hostile.scriptAlways(reply, "/telemetry");
        telemetry.sendEvent("tok", "connect_start");
    }
    EXPECT_EQ(hostile.requestCount(), 2u);
    // One report per loop iteration reaches the second host after the first host's reply is cut
    // off.
    EXPECT_EQ(second.count(), 2u);  // each report went on to the next host
    EXPECT_EQ(log.count("[Kavri][http] POST https://" + hostile.host() + "/telemetry: reply over " +
                        std::to_string(Telemetry::maxReportReplyBytes) + " bytes, request ended"),
              2u);
}

TEST_F(TelemetryTest, StallDumpMapping) {
    ReportSink sink(200);
    sink.install();

    // A dump marked empty yields nothing.
    engine.set("kavri/stall_dump", {{"empty", true}});
    EXPECT_FALSE(telemetry.fetchStallDump());
    engine.set("kavri/stall_dump", {{"at", 5}, {"groups", {1, 2}}, {"log_tail", {"a", "b"}}, {"runtime", {{"heap", 1}, {"event", "x"}}}});
    const auto dump = telemetry.fetchStallDump();
    ASSERT_TRUE(dump);
    // The dump's own at overrides the caller's stall_at; reason passes through.
    telemetry.sendStallDump("tok", *dump, {{"reason", "stall"}, {"stall_at", "ignored"}});
    ASSERT_EQ(sink.count(), 1u);
    const json r = sink.reports[0];
    // The runtime's own "event" does not replace the report's event name.
    EXPECT_EQ(r["event"], "stall_dump");
    EXPECT_EQ(r["stall_at"], 5);
    EXPECT_EQ(r["stall_groups"], (json{1, 2}));
    // Log tail lines are joined with newlines; runtime fields such as heap land at the top level.
    EXPECT_EQ(r["stall_log_tail"], "a\nb");
    EXPECT_EQ(r["heap"], 1);
    EXPECT_EQ(r["reason"], "stall");
    EXPECT_FALSE(r.contains("stall_trigger_no_write"));
}

TEST(TelemetryVersions, ClientAndSystemVersionTexts) {
    // Short version, then build number in parentheses.
    EXPECT_EQ(Telemetry::clientVersion({{"CFBundleShortVersionString", "1.4.0"}, {"CFBundleVersion", "57"}}), "1.4.0 (57)");
    EXPECT_EQ(Telemetry::clientVersion({}), "? (?)");
    // A build given as a number rather than text yields the same "? (?)" as missing keys.
    EXPECT_EQ(Telemetry::clientVersion({{"CFBundleVersion", 57}}), "? (?)");
}

TEST_F(TelemetryTest, CountersOutOfRangeStopAtTheLimits) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // c1 goes from a negative count to the largest; c2 holds the largest
    // count both ways, so its total does not fit either.
    engine.set("connections", table({connection("c1", -kMax, 0, {"proxy"}), connection("c2", kMax, kMax, {"proxy"})}));
    const auto first = telemetry.sampleConnections();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->connActive, 1);  // c2
    clock.advance(12s);
    engine.set("connections", table({connection("c1", kMax, 0, {"proxy"}), connection("c2", kMax, kMax, {"proxy"})}));
    const auto second = telemetry.sampleConnections();
    ASSERT_TRUE(second);
    // c1's growth from -kMax to kMax does not fit, so the byte count stops at kMax instead of
    // wrapping.
    EXPECT_EQ(second->downBytes, kMax);
    EXPECT_EQ(second->connActive, 2);
    EXPECT_GT(second->downKbps.value_or(0), 0);
}

// A report takes the connection of the one before while the host keeps it
// open (a short answer read whole leaves it fit), else resumes the TLS
// session of the one before on a new connection; another owner's report
// shares neither.
TEST_F(TelemetryTest, AReportTakesTheConnectionOrTheTlsSessionOfTheOneBeforeButNotAnotherOwners) {
    // Runs once with a host that keeps connections and once with one that closes each.
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "a host that keeps connections" : "a host that closes each");
        // A 2-byte body is short enough to be read whole, leaving the connection reusable.
        ReportSink sink(200, 2, kept);
        sink.install();
        // Each Telemetry owns its own connection and TLS session; other shares neither with mine.
        Telemetry mine(clock, store, Telemetry::Settings{engine.base(), (dir / "no-profile").string()});
        mine.post(mine.event("tok", "first"));
        mine.post(mine.event("tok", "second"));
        Telemetry other(clock, store, Telemetry::Settings{engine.base(), (dir / "no-profile").string()});
        other.post(other.event("tok", "other's first"));

        ASSERT_EQ(sink.count(), 3u);
        EXPECT_EQ(sink.clientPorts[0] == sink.clientPorts[1], kept);
        EXPECT_NE(sink.clientPorts[2], sink.clientPorts[0]);
        // With a kept connection the second report skips the handshake entirely, so it is not a
        // resumption; with a closed one it resumes the first report's session.
        EXPECT_EQ(sink.resumed, (std::vector<bool>{false, !kept, false}));
    }
}
