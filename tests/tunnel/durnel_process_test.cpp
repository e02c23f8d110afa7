// The durnel program as the system runs it: a process of its own, driven
// over its control socket, with a shared directory of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "core/kavri_constants.h"
#include "core/kavri_defaults_key.h"
#include "core/kavri_store.h"
#include "platform/http/http_session.h"
#include "platform/ne/tunnel_control_client.h"
#include "testing/reserved_port.h"
#include "testing/test_control_plane.h"
#include "tests/support/durnel_fixture.h"
#include "tests/support/hostile_replies.h"

using namespace kavri;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class DurnelProcess : public test::DurnelFixture {};

}  // namespace

TEST_F(DurnelProcess, StartsATunnelOverItsSocket) {
    auto durnel = launch();
    TunnelControlClient client(TunnelControlClient::socketPath(shared));
    std::vector<TunnelStatus> seen;
    std::mutex m;
    client.subscribe([&](const TunnelControlClient::Snapshot& s) {
        std::lock_guard lock(m);
        if (seen.empty() || seen.back() != s.status) seen.push_back(s.status);
    });
    const auto after = client.start(rig.options());
    EXPECT_EQ(after.status, TunnelStatus::connected);
    ASSERT_TRUE(client.waitForStatus(TunnelStatus::connected, 5s));
    {
        std::lock_guard lock(m);
        EXPECT_NE(std::find(seen.begin(), seen.end(), TunnelStatus::connecting), seen.end());
        EXPECT_EQ(seen.back(), TunnelStatus::connected);
    }
    EXPECT_TRUE(KavriStore(shared).boolValue("session_dirty"));
    EXPECT_TRUE(durnel->outputHasLine("[Kavri] >> startTunnel (тонкий клиент)"));
    EXPECT_TRUE(durnel->outputHasLine("[Kavri] cache_file.path -> " + (shared / "cache.db").string()));
    EXPECT_TRUE(durnel->outputHasLine("[Kavri] route.final = proxy"));
    ASSERT_TRUE(rig.waitForEvent("connect_start"));

    const auto stopped = client.stop(ProviderStopReason::userInitiated);
    EXPECT_EQ(stopped.status, TunnelStatus::disconnected);
    EXPECT_EQ(KavriStore(shared).string("last_stop_reason"), "user_initiated");
    EXPECT_FALSE(KavriStore(shared).boolValue("session_dirty"));
    ASSERT_TRUE(rig.waitForEvent("tunnel_stop"));
    EXPECT_EQ(rig.events("tunnel_stop").front()["user_initiated"], true);
}

// Two extensions on one machine that are served one configuration (two
// devices of a local run): the second, told where its engine's controller and
// inbounds go instead, connects beside the first, and traffic and its
// controller are where it was told.
TEST_F(DurnelProcess, ASecondOneMovedOffTheConfigurationsPortsConnectsBesideTheFirst) {
    auto first = launch();
    TunnelControlClient one(socket());
    ASSERT_EQ(one.start(rig.options()).status, TunnelStatus::connected) << first->output();

    const fs::path second = dir / "second";
    prepareShared(second);
    const ReservedPort controller, inbound;
    const std::string controllerAddress = "127.0.0.1:" + std::to_string(controller.port());
    auto other = launch(second, {{"KAVRI_CONTROLLER", controllerAddress},
                                 {"KAVRI_INBOUND_PORTS", "hb-in=" + std::to_string(inbound.port())}});
    EXPECT_TRUE(other->outputHasLine("[Kavri] local listeners: controller " + controllerAddress + ", hb-in " +
                                     std::to_string(inbound.port())));
    TunnelControlClient two(TunnelControlClient::socketPath(second));
    ASSERT_EQ(two.start(rig.options()).status, TunnelStatus::connected) << other->output();

    HttpSessionConfig proxied;
    proxied.proxy = "http://127.0.0.1:" + std::to_string(inbound.port());
    HttpRequest get;
    get.url = rig.origin.url("/hello");
    EXPECT_EQ(HttpSession(proxied).send(get).status, 200);
    HttpRequest group;
    group.url = "http://" + controllerAddress + "/proxies/proxy";
    group.setHeader("Authorization", "Bearer " + rig.secret);
    EXPECT_EQ(HttpSession().send(group).status, 200);
    // The first one's tunnel is untouched by the second.
    EXPECT_EQ(one.latest().status, TunnelStatus::connected);
}

TEST_F(DurnelProcess, AKilledRunIsReportedByTheNextStart) {
    {
        auto durnel = launch();
        TunnelControlClient client(TunnelControlClient::socketPath(shared));
        ASSERT_EQ(client.start(rig.options()).status, TunnelStatus::connected);
        durnel->kill(SIGKILL);
    }
    EXPECT_TRUE(KavriStore(shared).boolValue("session_dirty"));
    EXPECT_TRUE(rig.events("tunnel_stop").empty());

    auto durnel = launch();
    TunnelControlClient client(TunnelControlClient::socketPath(shared));
    ASSERT_EQ(client.start(rig.options()).status, TunnelStatus::connected);
    ASSERT_TRUE(rig.waitForEvent("tunnel_stop"));
    const auto late = rig.events("tunnel_stop").front();
    EXPECT_EQ(late["stop_reason"], "system_killed");
    EXPECT_EQ(late["detected_late"], true);
    client.stop();
}

// Nothing of one run reaches the next but the shared store: the second run's
// pending refresh is not throttled by the first run's poll, and its first
// heartbeat report measures no window across the time the tunnel was down.
TEST_F(DurnelProcess, EachRunStartsFresh) {
    auto config = rig.config();
    config["_kavri_meta"] = {{"state", "paid"}};
    rig.controlPlane.setSubscription(rig.token, config);
    auto durnel = launch();
    auto client = connect(*durnel);
    ASSERT_TRUE(client);
    auto fetches = [&] {
        std::size_t n = 0;
        for (const auto& r : rig.controlPlane.requests()) n += r.path.rfind("/sub/", 0) == 0;
        return n;
    };
    auto heartbeats = [&] {
        std::vector<nlohmann::json> out;
        for (const auto& r : rig.reports())
            if (r.value("report", "") == "heartbeat") out.push_back(r);
        return out;
    };
    auto eventually = [](auto done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        return done();
    };

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        KavriStore(shared).set(KavriDefaultsKey::pendingConfigRefresh, true);
        const std::size_t reportsBefore = heartbeats().size();
        ASSERT_EQ(client->start(rig.options()).status, TunnelStatus::connected);
        EXPECT_TRUE(eventually([&] { return fetches() == static_cast<std::size_t>(run); }, 20s));
        ASSERT_TRUE(eventually([&] { return heartbeats().size() > reportsBefore; }, 30s));
        EXPECT_FALSE(heartbeats()[reportsBefore].contains("window_ms")) << heartbeats()[reportsBefore].dump();
        EXPECT_EQ(client->stop().status, TunnelStatus::disconnected);
    }
    EXPECT_EQ(fetches(), 2u);
}

namespace {

// The peak resident memory of a running process, in bytes.
std::uint64_t peakMemory(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Prints the peak resident memory of a running process and checks it
// against `bound` (under a sanitizer, whose own memory comes on top, 1 GiB).
void expectPeakMemoryBelow(pid_t pid, std::uint64_t bound) {
    const auto peak = peakMemory(pid);
    std::cout << "durnel peak memory: " << peak / 1024 << " KiB\n";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    bound = 1024u << 20;
#endif
    EXPECT_LT(peak, bound);
}

// CPU time the process has used so far (user and system).
std::chrono::milliseconds cpuTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A client that connects to the socket and says nothing; -1 when the
// host's backlog stayed full for a while.
int idleClient(const std::filesystem::path& socket) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

}  // namespace

// More idle clients than the host has descriptors for: the host neither
// spins nor stops beating, and serves a new client once some leave.
TEST_F(DurnelProcess, ManyIdleClientsNeitherSpinTheHostNorStopTheTunnel) {
    KavriStore(shared).set(KavriDefaultsKey::appState, std::string("foreground"));
    auto durnel = launch();
    rlimit limit{1024, 1024};
    ASSERT_EQ(::prlimit(durnel->pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    auto client = connect(*durnel);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->start(rig.options()).status, TunnelStatus::connected);

    std::vector<int> idle;
    for (int i = 0, refused = 0; i < 1100 && refused < 3; ++i) {
        const int fd = idleClient(socket());
        refused = fd < 0 ? refused + 1 : 0;
        if (fd >= 0) idle.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);  // the host takes what it takes
    const auto beatsBefore = rig.events("hb").size();
    const auto cpuBefore = cpuTime(durnel->pid());
    std::this_thread::sleep_for(5s);
    const auto used = cpuTime(durnel->pid()) - cpuBefore;
    EXPECT_LT(used, 1000ms) << "the host turned for " << used.count() << " ms of 5 s";
    EXPECT_GT(rig.events("hb").size(), beatsBefore) << "no heartbeat while the clients wait";

    for (std::size_t i = 0; i < idle.size() / 2; ++i) ::close(idle[i]);
    idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(idle.size() / 2));
    // The backlog has room again (a client's own connect would wait for it).
    int probe = -1;
    for (int i = 0; i < 50 && probe < 0; ++i) probe = idleClient(socket());
    ASSERT_GE(probe, 0) << "the host takes no client any more";
    ::close(probe);
    std::unique_ptr<TunnelControlClient> late;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!late && std::chrono::steady_clock::now() < deadline) {
        try {
            late = std::make_unique<TunnelControlClient>(socket(), 500ms);
        } catch (const TunnelControlClient::Error&) {
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_TRUE(late) << "no new client was served";
    EXPECT_EQ(late->status().status, TunnelStatus::connected);
    for (const int fd : idle) ::close(fd);
    EXPECT_EQ(client->stop().status, TunnelStatus::disconnected);
}

// The control plane's first host answers every report with a body that has
// no end, first one announced as 10^15 bytes, then one streamed forever, and
// the heartbeat's target announces 10^15 bytes: durnel keeps running, stays
// small, and its beats and reports go on reaching the second host.
TEST_F(DurnelProcess, RepliesWithoutEndNeitherStopNorSwellIt) {
    // Refusals, whose answers are read (a 2xx answer's body is not read at all).
    const auto refusal = [](TestControlPlane::Reply reply) {
        reply.status = 503;
        return reply;
    };
    TestControlPlane hostile;
    hostile.scriptAlways(refusal(TestControlPlane::Reply::huge()), "/telemetry");
    std::ofstream(dir / "deployment.json") << TestControlPlane::deploymentFor({&hostile, &rig.controlPlane}).toJson();
    {
        KavriStore store(shared);
        rig.prepareStore(store, {{"hb_url", rig.origin.url("/huge")}});
        store.set(KavriDefaultsKey::appState, std::string("foreground"));  // a beat every 2.5 s at most
    }
    auto durnel = launch();
    auto client = connect(*durnel);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->start(rig.options()).status, TunnelStatus::connected);

    const auto beats = [&] { return rig.events("hb").size(); };
    const auto reports = [&] {
        std::size_t n = 0;
        for (const auto& r : rig.reports()) n += r.value("report", "") == "heartbeat";
        return n;
    };
    const auto eventually = [&](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done() && durnel->running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return done();
    };
    ASSERT_TRUE(eventually([&] { return beats() >= 2; })) << durnel->output();
    hostile.clearScript();
    hostile.scriptAlways(refusal(TestControlPlane::Reply::endless()), "/telemetry");
    const auto beatsBefore = beats();
    const auto reportsBefore = reports();
    ASSERT_TRUE(eventually([&] { return beats() >= beatsBefore + 2 && reports() > reportsBefore; }))
        << durnel->output();

    EXPECT_TRUE(durnel->running());
    EXPECT_GT(rig.origin.hits("/huge"), 0u);
    const std::string over = "[Kavri][http] POST https://" + hostile.host() + "/telemetry: reply over";
    EXPECT_NE(durnel->output().find(over), std::string::npos) << durnel->output();
    expectPeakMemoryBelow(durnel->pid(), 64u << 20);
    EXPECT_EQ(client->stop().status, TunnelStatus::disconnected);
}

// Two durnels started together over a stale socket: each time exactly one
// serves, and the other exits at once saying why.
TEST_F(DurnelProcess, OfTwoStartedTogetherExactlyOneServes) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // the socket of a durnel that died
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, socket().c_str(), sizeof a.sun_path - 1);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ::close(fd);
        }
        std::unique_ptr<ChildProcess> pair[2] = {start(), start()};
        int exited = -1;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (exited < 0 && std::chrono::steady_clock::now() < deadline) {
            for (int i = 0; i < 2 && exited < 0; ++i)
                if (!pair[i]->running()) exited = i;
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GE(exited, 0) << "both stayed up";
        const int status = pair[exited]->wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        const std::string refusal = "[Kavri] !! durnel: cannot serve the tunnel: another tunnel host serves " +
                                    socket().string() + ": Address already in use";
        EXPECT_TRUE(pair[exited]->outputHasLine(refusal)) << pair[exited]->output();
        ChildProcess& serving = *pair[1 - exited];
        auto client = connect(serving);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->status().status, TunnelStatus::disconnected);
        client.reset();
        const int stopped = serving.kill(SIGTERM);
        EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped;
        EXPECT_FALSE(fs::exists(socket()));
    }
}

// A durnel whose Nth thread start fails, as when the system has no thread
// to give, for each thread its opening makes and past them: it either
// serves (and ends cleanly at SIGTERM) or exits at once saying it cannot
// serve the tunnel; it never aborts and never leaves its socket behind. The
// program is the one that ships: a library preloaded for the test fails
// the start (tests/support/failing_thread_start.cpp).
TEST_F(DurnelProcess, AThreadThatCannotStartNeitherAbortsItNorLeavesItsSocket) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // AddressSanitizer's runtime would otherwise insist on coming first.
    const std::string asanOptions = (asan ? std::string(asan) + " " : std::string()) + "verify_asan_link_order=0";
    int refused = 0, exited = 0;
    for (int n = 1; n <= 8; ++n) {
        SCOPED_TRACE("thread start #" + std::to_string(n) + " fails");
        auto durnel = start(shared, {{"LD_PRELOAD", KAVRI_FAILING_THREAD_START},
                                     {"KAVRI_FAIL_THREAD_START", std::to_string(n)},
                                     {"ASAN_OPTIONS", asanOptions}});
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!serves(*durnel) && durnel->running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        const bool failedAtOpening = durnel->output().find("thread start #" + std::to_string(n) + " refused") !=
                                     std::string::npos;
        refused += failedAtOpening;
        if (durnel->running()) {
            auto client = connect(*durnel);
            ASSERT_TRUE(client);
            EXPECT_EQ(client->status().status, TunnelStatus::disconnected);
            client.reset();
            const int status = durnel->kill(SIGTERM);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << durnel->output();
        } else {
            ++exited;
            const int status = durnel->wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << durnel->output();
            const std::string refusal = "[Kavri] !! durnel: cannot serve the tunnel: cannot start ";
            EXPECT_NE(durnel->output().find(refusal), std::string::npos) << durnel->output();
        }
        EXPECT_FALSE(fs::exists(socket())) << durnel->output();
        for (const auto& e : fs::directory_iterator(shared))
            EXPECT_FALSE(e.path().filename().string().starts_with("durnel.sock.tmp-")) << e.path();
    }
    // Not a test of nothing: the opening's own thread starts were the ones
    // that failed, and some of them cannot be done without.
    EXPECT_GE(refused, 4);
    EXPECT_GE(exited, 1);
}

namespace {

// Sends one request line on a connection of its own and returns the reply
// that carries its id (null when the connection ended first).
nlohmann::json rawRequest(const std::filesystem::path& socket, const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return nullptr;
    }
    for (std::size_t sent = 0; sent < line.size();) {
        const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string buffer;
    nlohmann::json reply;
    char chunk[4096];
    for (ssize_t n; reply.is_null() && (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; reply.is_null() && (end = buffer.find('\n')) != std::string::npos;) {
            auto message = nlohmann::json::parse(buffer.substr(0, end), nullptr, false);
            buffer.erase(0, end + 1);
            if (message.is_object() && message.contains("id")) reply = std::move(message);
        }
    }
    ::close(fd);
    return reply;
}

}  // namespace

// Start requests durnel cannot take, each answered with its reason while
// durnel stays small: a configuration over its cap, nested deeper than any or
// of too many values, and options of millions of small values. A configuration at the cap goes
// through even with every byte escaped in the line (the engine then says it
// is no JSON).
TEST_F(DurnelProcess, AStartItCannotTakeIsRefusedWithItsReasonAndCostsLittle) {
    auto durnel = launch();
    const std::size_t cap = KavriConstants::maxConfigBytes;
    const auto startLine = [](const std::string& config) {
        return nlohmann::json{{"id", 1}, {"op", "start"}, {"options", {{"configContent", config}}}}.dump() + "\n";
    };
    std::string smallValues = R"({"id":1,"op":"start","options":{"configContent":"{}","x":[)";
    while (smallValues.size() < 8'400'000) smallValues += "{},";
    smallValues += "{}]}}\n";
    std::string tinyObjects = R"({"a":[)";
    while (tinyObjects.size() < 4'000'000) tinyObjects += R"({"":{}},)";
    tinyObjects += "{}]}";
    const struct {
        const char* name;
        std::string line;
        std::optional<std::string> error;  // none: the configuration reached the start
    } cases[] = {
        {"at the cap, every byte escaped", startLine(std::string(cap, '\x01')), std::nullopt},
        {"a byte over the cap, every byte escaped", startLine(std::string(cap + 1, '\x01')),
         "the configuration is 4194305 bytes, over the limit of 4194304"},
        {"8.4 MB nested deeply", startLine(std::string(4'200'000, '[') + std::string(4'200'000, ']')),
         "the configuration is 8400000 bytes, over the limit of 4194304"},
        {"4 MB nested deeply", startLine(std::string(2'000'000, '[') + std::string(2'000'000, ']')),
         "the configuration nests deeper than 512 levels"},
        {"4 MB of tiny objects", startLine(tinyObjects), "the configuration holds more than 524288 values"},
        {"8.4 MB of empty objects beside the configuration", smallValues,
         "malformed request: more than 1024 values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = rawRequest(socket(), c.line);
        ASSERT_TRUE(reply.is_object()) << durnel->output();
        EXPECT_EQ(reply.value("ok", true), false);
        if (c.error) {
            EXPECT_EQ(reply.value("error", ""), *c.error);
            // A start the provider refused is the host's failed start.
            if (!c.error->starts_with("malformed request")) {
                EXPECT_TRUE(durnel->outputHasLine("[Kavri] !! tunnel host: start failed: " + *c.error));
            }
        } else {
            EXPECT_TRUE(durnel->outputHasLine("[Kavri] configContent: " + std::to_string(cap) + " байт"));
        }
    }
    EXPECT_TRUE(durnel->running());
    expectPeakMemoryBelow(durnel->pid(), 128u << 20);
}

// A poll of a reply as long as one may be, of nothing but tiny values in any
// shape, fails without a tree of all of it: durnel stays small.
TEST_F(DurnelProcess, PollsOfTheLongestRepliesOfAnyShapeKeepItSmall) {
    auto durnel = launch();
    auto client = connect(*durnel);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->start(rig.options()).status, TunnelStatus::connected);
    for (const auto& [name, text] : test::longestReplies(R"({"version":4,"pull_interval_seconds":900})")) {
        SCOPED_TRACE(name);
        auto reply = TestControlPlane::Reply::json(text);
        reply.contentType = "application/octet-stream";  // as it is: the server's work stays small
        rig.controlPlane.clearScript();
        rig.controlPlane.scriptAlways(reply, "/sub/.*");
        EXPECT_EQ(client->sendMessage("poll-now", 60s), "fail") << durnel->output();
    }
    EXPECT_TRUE(durnel->running());
    expectPeakMemoryBelow(durnel->pid(), 64u << 20);
    EXPECT_EQ(client->stop().status, TunnelStatus::disconnected);
}
