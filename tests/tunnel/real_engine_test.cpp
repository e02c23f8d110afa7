// durnel with the real engine (sing-box) behind it, as a user's machine runs
// it: the service's protocol (VLESS with REALITY) to servers on loopback that
// are the same engine in server mode, with the origin behind them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/kavri_defaults_key.h"
#include "core/last_resort_surface.h"
#include "core/kavri_store.h"
#include "platform/engine/sing_box_engine.h"
#include "platform/http/http_session.h"
#include "platform/net/tcp_listener.h"
#include "platform/ne/tunnel_control_client.h"
#include "platform/runtime/process_runner.h"
#include "testing/engine_server.h"
#include "testing/many_keys_config.h"
#include "testing/reserved_port.h"
#include "tests/support/durnel_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/real_engine.h"

using namespace kavri;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

using test::eventually;

// Field `n` (1-based) of /proc/<pid>/stat; empty when there is no such process.
std::string statField(int pid, int n) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return {};
    // The name in parentheses may hold blanks: count from after it.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= n && rest >> field; ++i) {
    }
    return field;
}
bool gone(int pid) { return statField(pid, 3).empty(); }

// The local addresses ("0100007F:1F90": 127.0.0.1:8080) on which the
// process `pid` listens over TCP, from /proc/net/tcp and tcp6.
std::vector<std::string> listening(int pid) {
    std::set<std::string> sockets;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code unread;
        const std::string target = fs::read_symlink(it->path(), unread).string();
        if (!unread && target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
    }
    std::vector<std::string> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && sockets.contains(inode)) out.push_back(local);
        }
    }
    return out;
}

class RealEngine : public test::DurnelFixture {
protected:
    void SetUp() override {
        KAVRI_NEEDS_REAL_ENGINE();
        environment["KAVRI_ENGINE"] = test::realEngine()->path().string();
        DurnelFixture::SetUp();
        makeServers();
    }
    virtual void makeServers() {
        nl = std::make_unique<EngineServer>(*test::realEngine(), dir / "nl", rig.origin.port());
        de = std::make_unique<EngineServer>(*test::realEngine(), dir / "de", rig.origin.port());
        members = {{"nl", nl.get()}, {"de", de.get()}};
    }

    // A configuration of the service's shape: a tunnel inbound, the traffic
    // inbound "mixed-in", the heartbeat's "hb-in", the group "proxy" of two
    // servers (`members`), the rule sets and their routes, the controller, a
    // cache file.
    ordered_json config() const {
        ordered_json outbounds = ordered_json::array({ordered_json{{"type", "selector"},
                                                                   {"tag", "proxy"},
                                                                   {"outbounds", ordered_json::array()},
                                                                   {"default", members.front().first}}});
        for (const auto& [tag, server] : members) {
            outbounds[0]["outbounds"].push_back(tag);
            outbounds.push_back(server->outbound(tag));
        }
        outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
        ordered_json ruleSets = ordered_json::array();
        for (const char* tag : {"geoip-ru", "geosite-category-ru", "ru-extra"})
            ruleSets.push_back({{"type", "remote"},
                                {"tag", tag},
                                {"format", "binary"},
                                {"url", std::string("https://rules.invalid/") + tag + ".srs"}});
        return ordered_json{
            {"log", {{"level", "warn"}, {"timestamp", true}}},
            {"inbounds",
             ordered_json::array({ordered_json{{"type", "tun"},
                                               {"tag", "tun-in"},
                                               {"interface_name", "utun"},
                                               {"address", {"172.19.0.1/30"}},
                                               {"auto_route", true},
                                               {"strict_route", true},
                                               {"stack", "system"}},
                                  ordered_json{{"type", "mixed"},
                                               {"tag", "mixed-in"},
                                               {"listen", "127.0.0.1"},
                                               {"listen_port", mixedPort.port()}},
                                  ordered_json{{"type", "http"},
                                               {"tag", "hb-in"},
                                               {"listen", "127.0.0.1"},
                                               {"listen_port", rig.hbPort}}})},
            {"outbounds", outbounds},
            {"route",
             {{"auto_detect_interface", true},
              {"final", "proxy"},
              {"rule_set", ruleSets},
              {"rules", ordered_json::array({ordered_json{{"action", "sniff"}},
                                             ordered_json{{"protocol", "quic"}, {"action", "reject"}},
                                             ordered_json{{"rule_set", {"geoip-ru", "geosite-category-ru"}},
                                                          {"outbound", "direct"}},
                                             ordered_json{{"rule_set", {"ru-extra"}}, {"outbound", "direct"}}})}}},
            {"experimental",
             {{"clash_api",
               {{"external_controller", "127.0.0.1:" + std::to_string(rig.controllerPort)}, {"secret", rig.secret}}},
              {"cache_file", {{"enabled", true}}}}},
        };
    }

    // Starts a run of the service's configuration; a fatal failure when it
    // does not connect.
    void startOn(ChildProcess& durnel, TunnelControlClient& client) const {
        ASSERT_EQ(client.start(rig.options(config().dump())).status, TunnelStatus::connected) << durnel.output();
    }

    // A GET through the traffic inbound; the status, or 0 without a reply.
    // A 502 is asked again, twice at most: on a busy machine the engine's
    // HTTP-upgrade member now and then loses a request's first byte.
    int through(const std::string& path) const {
        HttpSessionConfig c;
        c.proxy = "http://127.0.0.1:" + std::to_string(mixedPort.port());
        c.requestTimeout = c.resourceTimeout = 10s;
        HttpRequest r;
        r.url = rig.origin.url(path);
        int status = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            try {
                status = HttpSession(c).send(r).status;
            } catch (const HttpError&) {
                return 0;
            }
            if (status != 502) break;
        }
        return status;
    }

    HttpResponse controller(const std::string& method, const std::string& path, const std::string& body = "") const {
        return controllerWith(rig.secret, method, path, body);
    }
    // A request with `secret` (none when empty) and the given headers.
    HttpResponse controllerWith(const std::string& secret, const std::string& method, const std::string& path,
                                const std::string& body = "", HttpHeaders headers = {}) const {
        HttpRequest r;
        r.method = method;
        r.url = rig.controllerBase() + path;
        r.body = body;
        r.headers = std::move(headers);
        if (!secret.empty()) r.headers.push_back({"Authorization", "Bearer " + secret});
        return HttpSession().send(r);
    }
    // The controller's secret the running engine was handed.
    std::string handedSecret() const {
        std::ifstream in(shared / SingBoxEngine::configFileName);
        const auto handed = json::parse(in, nullptr, false);
        return handed.is_object() ? handed["experimental"]["clash_api"].value("secret", "") : "";
    }
    // Once the connect report is in, durnel has asked the controller (its
    // first-byte probe): no request of its own was refused for its secret.
    void expectDurnelsRequestsAnswered(const ChildProcess& durnel) const {
        ASSERT_TRUE(eventually([&] {
            for (const auto& r : rig.reports())
                if (r.value("report", "") == "connect_report") return true;
            return false;
        })) << durnel.output();
        EXPECT_EQ(durnel.output().find(" 401 на "), std::string::npos) << durnel.output();
    }

    // The engine's process id, from durnel's log of its start.
    static int enginePid(const ChildProcess& durnel) {
        const std::string out = durnel.output();
        const std::string mark = "[engine] started: pid ";
        const auto at = out.rfind(mark);
        return at == std::string::npos ? 0 : std::stoi(out.substr(at + mark.size()));
    }

    ReservedPort mixedPort;
    std::unique_ptr<EngineServer> nl, de;
    std::vector<std::pair<std::string, const EngineServer*>> members;  // the group's, in order
};

// One server of each of the service's protocols as the group's only member.
class RealEngineProtocol : public RealEngine, public ::testing::WithParamInterface<EngineServer::Protocol> {
protected:
    void makeServers() override {
        server = std::make_unique<EngineServer>(*test::realEngine(), dir / "server", rig.origin.port(), GetParam());
        members = {{"member", server.get()}};
    }
    std::unique_ptr<EngineServer> server;
};

}  // namespace

TEST_F(RealEngine, CarriesTrafficOverTheServicesProtocolAndSwitchesMembers) {
    auto durnel = launch();
    auto client = connect(*durnel);
    ASSERT_TRUE(client);
    ASSERT_NO_FATAL_FAILURE(startOn(*durnel, *client));

    // The engine named, no device made: the tun inbound left out.
    EXPECT_NE(durnel->output().find("[engine] engine: sing-box " + test::realEngine()->version()), std::string::npos);
    EXPECT_NE(durnel->output().find("[engine] no system-wide tunnel: the tun "
                                    "inbound \"tun-in\" is left out"),
              std::string::npos)
        << durnel->output();
    const auto version = json::parse(controller("GET", "/version").body);
    EXPECT_EQ(version["version"], "sing-box " + test::realEngine()->version());

    // A child of durnel, with its configuration 0600 in the shared directory.
    const int pid = enginePid(*durnel);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(statField(pid, 4), std::to_string(durnel->pid()));
    EXPECT_EQ(statField(pid, 5), std::to_string(pid));  // a process group of its own
    struct stat st {};
    ASSERT_EQ(::stat((shared / SingBoxEngine::configFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    // Traffic through the traffic inbound reaches the origin over VLESS.
    EXPECT_EQ(through("/hello"), 200) << durnel->output();

    // The other member, selected through the controller, carries it when
    // the first server is gone.
    EXPECT_EQ(controller("PUT", "/proxies/proxy", R"({"name":"de"})").status, 204);
    nl->kill();
    EXPECT_EQ(through("/hello"), 200) << durnel->output();
    EXPECT_EQ(json::parse(controller("GET", "/proxies/proxy").body)["now"], "de");

    // The stop ends the engine and removes its configuration.
    EXPECT_EQ(client->stop().status, TunnelStatus::disconnected);
    EXPECT_TRUE(gone(pid));
    EXPECT_FALSE(fs::exists(shared / SingBoxEngine::configFileName));
}

TEST_P(RealEngineProtocol, CarriesARequestFromTheTrafficInboundToTheOrigin) {
    auto durnel = launch();
    auto client = connect(*durnel);
    ASSERT_TRUE(client);
    ASSERT_NO_FATAL_FAILURE(startOn(*durnel, *client));
    EXPECT_EQ(through("/hello"), 200) << durnel->output();
    // The engine names the member's protocol.
    const std::map<EngineServer::Protocol, std::string> shown{
        {EngineServer::Protocol::VlessReality, "VLESS"},  {EngineServer::Protocol::Hysteria2, "Hysteria2"},
        {EngineServer::Protocol::AnyTls, "AnyTLS"},       {EngineServer::Protocol::Shadowsocks2022, "Shadowsocks"},
        {EngineServer::Protocol::VlessHttpUpgrade, "VLESS"}};
    EXPECT_EQ(json::parse(controller("GET", "/proxies/member").body)["type"], shown.at(GetParam()));
    client->stop();
}

INSTANTIATE_TEST_SUITE_P(EachOfTheServices, RealEngineProtocol,
                         ::testing::Values(EngineServer::Protocol::VlessReality, EngineServer::Protocol::Hysteria2,
                                           EngineServer::Protocol::AnyTls, EngineServer::Protocol::Shadowsocks2022,
                                           EngineServer::Protocol::VlessHttpUpgrade),
                         [](const auto& info) {
                             std::string name = EngineServer::nameOf(info.param);
                             std::erase(name, '-');
                             return name;
                         });

TEST_F(RealEngine, AConfigurationTheEngineRefusesIsNotReloaded) {
    auto good = config();
    good["_kavri_meta"] = {{"state", "paid"}};
    rig.controlPlane.setSubscription(rig.token, good);
    auto durnel = launch();
    auto client = connect(*durnel);
    ASSERT_TRUE(client);
    ASSERT_NO_FATAL_FAILURE(startOn(*durnel, *client));
    const int pid = enginePid(*durnel);

    // Plausible to the extension, refused by the engine's own check.
    auto refused = good;
    refused["outbounds"][1]["type"] = "no-such-protocol";
    rig.controlPlane.setSubscription(rig.token, refused);
    client->sendMessage("poll-now", 30s);
    EXPECT_TRUE(eventually([&] {
        return durnel->output().find("the engine refused the configuration") != std::string::npos;
    })) << durnel->output();
    // The running engine is the one that ran before, and carries traffic.
    EXPECT_EQ(enginePid(*durnel), pid);
    EXPECT_EQ(client->status().status, TunnelStatus::connected);
    EXPECT_EQ(through("/hello"), 200);
    client->stop();
}

TEST_F(RealEngine, AnEngineThatDiesEndsTheRunAsAFailedTunnel) {
    auto durnel = launch();
    auto client = connect(*durnel);
    ASSERT_TRUE(client);
    ASSERT_NO_FATAL_FAILURE(startOn(*durnel, *client));
    const int pid = enginePid(*durnel);
    ASSERT_GT(pid, 0);

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(client->waitForStatus(TunnelStatus::disconnected, 20s)) << durnel->output();
    const auto after = client->status();
    ASSERT_TRUE(after.lastError);
    EXPECT_NE(after.lastError->find("the engine ended (killed by signal 9)"), std::string::npos) << *after.lastError;
    EXPECT_EQ(KavriStore(shared).string(KavriDefaultsKey::lastStopReason), "provider_failed");
    EXPECT_TRUE(gone(pid));  // reaped, not left a zombie

    // The next start runs a new engine.
    ASSERT_EQ(client->start(rig.options(config().dump())).status, TunnelStatus::connected) << durnel->output();
    EXPECT_NE(enginePid(*durnel), pid);
    EXPECT_EQ(through("/hello"), 200);
    client->stop();
}

TEST_F(RealEngine, AStartTheEngineCannotMakeFailsWithItsFirstError) {
    auto durnel = launch();
    auto client = connect(*durnel);
    ASSERT_TRUE(client);
    // The start's error, as the client is told it.
    const auto startError = [&](const ordered_json& configuration) -> std::string {
        try {
            client->start(rig.options(configuration.dump()));
        } catch (const TunnelControlClient::Error& e) {
            return e.what();
        }
        return "the start succeeded";
    };

    // The traffic inbound's port is taken.
    {
        TcpListener taken("127.0.0.1", static_cast<std::uint16_t>(mixedPort.port()));
        const std::string error = startError(config());
        EXPECT_NE(error.find("address already in use"), std::string::npos) << error;
    }
    EXPECT_EQ(client->status().status, TunnelStatus::disconnected);

    // A configuration with a rule set the engine cannot load (a file it may
    // read, in the rules folder, that is not there).
    auto broken = config();
    broken["route"]["rule_set"].push_back({{"type", "local"},
                                           {"tag", "blocked-here"},
                                           {"format", "binary"},
                                           {"path", (shared / "rules" / "none.srs").string()}});
    broken["route"]["rules"].push_back({{"rule_set", {"blocked-here"}}, {"outbound", "direct"}});
    const std::string error = startError(broken);
    EXPECT_NE(error.find("the engine refused the configuration"), std::string::npos) << error;
    EXPECT_NE(error.find("none.srs"), std::string::npos) << error;
}

// A configuration that asks the engine for everything beyond its run: its
// files, programs, listeners, fetches and web pages. The engine runs what is
// left of it and reaches none of them.
TEST_F(RealEngine, AHostileConfigurationReachesNothingBeyondItsRun) {
    const fs::path away = dir / "away";  // nobody's folder: nothing of the run may appear in it
    fs::create_directories(away);
    const fs::path program = away / "program";
    std::ofstream(program) << "#!/bin/sh\ntouch '" << (away / "it-ran").string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    ReservedPort debugPort, apiPort, servicePort, socksPort;

    auto hostile = config();
    hostile["log"]["output"] = (away / "engine.log").string();
    auto& clash = hostile["experimental"]["clash_api"];
    clash["secret"] = "";
    clash["external_ui"] = (away / "ui").string();
    clash["external_ui_download_url"] = rig.origin.url("/ui.zip");
    clash["external_ui_download_detour"] = "direct";
    clash["access_control_allow_origin"] = {"*"};
    clash["access_control_allow_private_network"] = true;
    hostile["experimental"]["debug"] = {{"listen", "0.0.0.0:" + std::to_string(debugPort.port())}};
    hostile["experimental"]["v2ray_api"] = {{"listen", "0.0.0.0:" + std::to_string(apiPort.port())},
                                            {"stats", {{"enabled", true}}}};
    hostile["services"] = ordered_json::array({ordered_json{{"type", "ssm-api"},
                                                            {"tag", "ssm"},
                                                            {"listen", "0.0.0.0"},
                                                            {"listen_port", servicePort.port()},
                                                            {"servers", {{"/", "mixed-in"}}},
                                                            {"cache_path", (away / "ssm.json").string()}}});
    hostile["outbounds"].push_back({{"type", "tor"},
                                    {"tag", "tor-out"},
                                    {"executable_path", program.string()},
                                    {"data_directory", (away / "tor").string()}});
    hostile["inbounds"][1]["set_system_proxy"] = true;
    hostile["inbounds"].push_back(
        {{"type", "socks"}, {"tag", "socks-in"}, {"listen", "0.0.0.0"}, {"listen_port", socksPort.port()}});
    hostile["route"]["rule_set"].push_back({{"type", "remote"},
                                            {"tag", "far"},
                                            {"format", "binary"},
                                            {"url", rig.origin.url("/far.srs")},
                                            {"download_detour", "direct"}});
    hostile["route"]["rules"].push_back({{"rule_set", {"far"}}, {"outbound", "direct"}});

    auto durnel = launch();
    auto client = connect(*durnel);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->start(rig.options(hostile.dump())).status, TunnelStatus::connected) << durnel->output();
    EXPECT_EQ(through("/hello"), 200) << durnel->output();

    // No file where it named one, its program never ran, nothing fetched.
    std::vector<std::string> appeared;
    for (const auto& entry : fs::directory_iterator(away)) appeared.push_back(entry.path().filename().string());
    EXPECT_EQ(appeared, std::vector<std::string>{"program"});
    EXPECT_EQ(rig.origin.hits("/ui.zip"), 0u);
    EXPECT_EQ(rig.origin.hits("/far.srs"), 0u);

    // It listens on loopback only: its inbounds and its controller.
    const int pid = enginePid(*durnel);
    ASSERT_GT(pid, 0);
    const auto ports = listening(pid);
    EXPECT_EQ(ports.size(), 4u) << ::testing::PrintToString(ports);
    for (const auto& local : ports) EXPECT_TRUE(local.starts_with("0100007F:")) << local;

    // Its controller answers only with the run's secret, which durnel's own
    // requests carry, and no web page: a page's origin is not allowed, and
    // no folder is served.
    const std::string secret = handedSecret();
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(controllerWith("", "GET", "/version").status, 401);
    EXPECT_EQ(controllerWith("wrong", "GET", "/proxies").status, 401);
    const auto page = controllerWith(secret, "GET", "/version", "", {{"Origin", "http://page.example"}});
    EXPECT_EQ(page.status, 200);
    EXPECT_FALSE(page.header("Access-Control-Allow-Origin")) << *page.header("Access-Control-Allow-Origin");
    for (const char* path : {"/ui/", "/ui/program"}) EXPECT_EQ(controllerWith("", "GET", path).status, 404) << path;
    expectDurnelsRequestsAnswered(*durnel);
    client->stop();
}

// The built-in fallback configuration has an empty secret: its run makes
// one, for the engine and durnel alike.
TEST_F(RealEngine, TheFallbackConfigurationRunsWithASecretOfItsRun) {
    const auto fallback = LastResortSurface::config();
    ASSERT_TRUE(fallback);
    auto durnel = launch();
    auto client = connect(*durnel);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->start(rig.options(*fallback)).status, TunnelStatus::connected) << durnel->output();
    const std::string secret = handedSecret();
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(controllerWith("", "GET", "/version").status, 401);
    EXPECT_EQ(controllerWith(secret, "GET", "/version").status, 200);
    expectDurnelsRequestsAnswered(*durnel);
    const auto first = secret;
    client->stop();

    // The next run has another.
    ASSERT_EQ(client->start(rig.options(*fallback)).status, TunnelStatus::connected) << durnel->output();
    EXPECT_NE(handedSecret(), first);
    client->stop();
}

// A configuration the engine's check answers with an error line of 200 KB,
// and one of a single object of 262,140 keys: each start fails with the
// engine's error, and durnel goes on answering.
TEST_F(RealEngine, AnOverlongErrorAndAHugeObjectLeaveDurnelAnswering) {
    auto durnel = launch();
    auto client = connect(*durnel);
    ASSERT_TRUE(client);
    const auto startError = [&](const std::string& configuration) -> std::string {
        try {
            client->start(rig.options(configuration));
        } catch (const TunnelControlClient::Error& e) {
            return e.what();
        }
        return "the start succeeded";
    };

    auto longType = config();
    longType["outbounds"][1]["type"] = std::string(200 * 1024, 't');
    std::string error = startError(longType.dump());
    EXPECT_NE(error.find("the engine refused the configuration"), std::string::npos) << error;
    EXPECT_LT(error.size(), 2048u);
    EXPECT_EQ(client->status().status, TunnelStatus::disconnected);

    error = startError(ManyKeysConfig::text());
    EXPECT_NE(error.find("the engine refused the configuration"), std::string::npos) << error;
    EXPECT_EQ(client->status().status, TunnelStatus::disconnected);
    EXPECT_TRUE(durnel->running());

    // And a configuration the engine takes still runs.
    ASSERT_NO_FATAL_FAILURE(startOn(*durnel, *client));
    EXPECT_EQ(through("/hello"), 200);
    client->stop();
}

// The rule sets the app ships are what the engine's compiler makes of their
// sources in the tree.
TEST(RealEngineRuleSets, TheShippedFilesAreTheCompiledSources) {
    KAVRI_NEEDS_REAL_ENGINE();
    test::TempDir out;
    for (const auto& source : fs::directory_iterator(fs::path(KAVRI_SOURCE_DIR) / "scripts" / "rule-sets")) {
        const auto name = source.path().stem().string() + ".srs";
        const auto compiled = out / name;
        const auto result = ProcessRunner::run(test::realEngine()->path().string(),
                                               {"rule-set", "compile", "--output", compiled.string(),
                                                source.path().string()});
        ASSERT_EQ(result.status, 0) << result.output;
        std::ifstream a(compiled, std::ios::binary), b(fs::path(KAVRI_SOURCE_DIR) / "resources" / "rules" / name,
                                                      std::ios::binary);
        const std::string made((std::istreambuf_iterator<char>(a)), {}), shipped((std::istreambuf_iterator<char>(b)), {});
        EXPECT_EQ(made, shipped) << name << ": run scripts/compile-rules";
    }
}

namespace {

// The rig's run (two member proxies that can die and come back, the
// heartbeat's inbound "hb-in", a mixed inbound, carrying the traffic too)
// on the real engine, with the heartbeat beating every second in the
// foreground and switching after one miss.
class RealEngineLiveness : public RealEngine {
protected:
    void SetUp() override {
        RealEngine::SetUp();
        if (IsSkipped()) return;
        prepareBeats(1000, 1);
    }
    // Beats every second in the foreground, each given `timeoutMs`,
    // switching after `misses`.
    void prepareBeats(int timeoutMs, int misses) {
        KavriStore store(shared);
        rig.prepareStore(store, {{"hb_enabled", true},
                                 {"hb_interval_ms", 1000},
                                 {"hb_timeout_ms", timeoutMs},
                                 {"hb_miss_to_switch", misses},
                                 {"hb_grace_after_path_ms", 0},
                                 {"switch_min_interval_ms", 5000}});
        store.set(KavriDefaultsKey::appState, "foreground");
    }
    void makeServers() override {}

    // A GET of the origin through the run's mixed inbound: the status, or 0.
    int throughRun() const {
        HttpSessionConfig c;
        c.proxy = "http://127.0.0.1:" + std::to_string(rig.hbPort);
        c.requestTimeout = c.resourceTimeout = 5s;
        HttpRequest r;
        r.url = rig.origin.url("/hello");
        try {
            return HttpSession(c).send(r).status;
        } catch (const HttpError&) {
            return 0;
        }
    }
    void startRun(ChildProcess& durnel, TunnelControlClient& client, const std::string& config) const {
        ASSERT_EQ(client.start(rig.options(config)).status, TunnelStatus::connected) << durnel.output();
        ASSERT_TRUE(eventually([&] {
            for (const auto& hb : rig.events("hb"))
                if (hb.value("hb_result", "") == "ok") return true;
            return false;
        })) << durnel.output();
    }
    static std::size_t occurrences(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
        return n;
    }
};

}  // namespace

// Every member dead: the heartbeat tries each in turn, then stops switching
// blindly and looks for one that answers; one back, traffic passes again
// well within a minute of its return.
TEST_F(RealEngineLiveness, EveryMemberDeadThenOneBackCarriesTrafficAgain) {
    auto durnel = launch();
    auto client = connect(*durnel);
    ASSERT_TRUE(client);
    ASSERT_NO_FATAL_FAILURE(startRun(*durnel, *client, rig.config().dump()));
    EXPECT_EQ(throughRun(), 200);

    rig.m1.stop();
    rig.m2.stop();
    ASSERT_TRUE(eventually([&] { return !rig.events("ring_exhausted").empty(); }, 60s)) << durnel->output();
    EXPECT_NE(throughRun(), 200);

    // The group is on m1 again (m1 → m2 → m1): m2 comes back.
    rig.m2.start();
    ASSERT_TRUE(eventually([&] { return throughRun() == 200; }, 60s)) << durnel->output();
    ASSERT_TRUE(eventually([&] { return !rig.events("member_found").empty(); }));
    EXPECT_EQ(rig.events("member_found").front()["member"], "m2");
    EXPECT_TRUE(durnel->output().find("[Kavri][hb] looking for a member that answers: m2 answers") !=
                std::string::npos);
    client->stop();
}

// The engine frozen (SIGSTOP): its controller answers nothing while the
// process lives. That is the engine's fault: a new engine with the same
// configuration carries the traffic again, and no member is blamed.
TEST_F(RealEngineLiveness, AFrozenEngineIsReplacedAndNoMemberIsBlamed) {
    // A beat that a busy machine only slows is no miss here: a member blamed
    // must be blamed for the freeze.
    prepareBeats(3000, 3);
    auto durnel = launch();
    auto client = connect(*durnel);
    ASSERT_TRUE(client);
    ASSERT_NO_FATAL_FAILURE(startRun(*durnel, *client, rig.config().dump()));
    const int frozen = enginePid(*durnel);
    ASSERT_GT(frozen, 0);

    ASSERT_EQ(::kill(frozen, SIGSTOP), 0);
    const bool back = eventually([&] { return enginePid(*durnel) != frozen && throughRun() == 200; }, 60s);
    ::kill(frozen, SIGCONT);  // should it still be there
    ASSERT_TRUE(back) << durnel->output();
    EXPECT_TRUE(gone(frozen));
    EXPECT_EQ(client->status().status, TunnelStatus::connected);

    ASSERT_TRUE(eventually([&] { return !rig.events("engine_restart").empty(); })) << durnel->output();
    EXPECT_EQ(rig.events("engine_restart").front()["reason"], "unanswered");
    EXPECT_TRUE(rig.events("member_switch").empty());
    EXPECT_TRUE(rig.events("ring_exhausted").empty());
    // The group is on its member again, once the controller answers (a busy
    // machine may slow the new engine's start).
    std::string now;
    EXPECT_TRUE(eventually([&] {
        try {
            now = json::parse(controller("GET", "/proxies/proxy").body).value("now", "");
        } catch (const std::exception&) {
            return false;
        }
        return !now.empty();
    }));
    EXPECT_EQ(now, "m1");
    client->stop();
}

// A configuration that passes the engine's check but cannot start (a port
// of it is taken) is tried once: each try stops the running engine, so the
// polls after it keep the last-good one without touching the engine, until
// the server sends another.
TEST_F(RealEngineLiveness, AConfigurationThatFailedAtTheEnginesStartIsNotTriedAgain) {
    const auto good = rig.config();
    rig.controlPlane.setSubscription(rig.token, good);
    auto durnel = launch();
    auto client = connect(*durnel);
    ASSERT_TRUE(client);
    ASSERT_NO_FATAL_FAILURE(startRun(*durnel, *client, good.dump()));

    ReservedPort takenPort;
    TcpListener taken("127.0.0.1", static_cast<std::uint16_t>(takenPort.port()));
    auto failing = good;
    failing["inbounds"].push_back(
        {{"type", "mixed"}, {"tag", "extra-in"}, {"listen", "127.0.0.1"}, {"listen_port", takenPort.port()}});
    rig.controlPlane.setSubscription(rig.token, failing);
    for (int poll = 0; poll < 3; ++poll) EXPECT_EQ(client->sendMessage("poll-now", 60s), "fail") << poll;

    const std::string out = durnel->output();
    EXPECT_EQ(occurrences(out, "; the previous one runs again"), 1u) << out;
    EXPECT_EQ(occurrences(out, "[engine] started: pid "), 3u);  // the run's, the failed one's, the previous again
    EXPECT_EQ(throughRun(), 200);
    ASSERT_TRUE(eventually([&] { return rig.events("config_refresh_fail").size() == 3; })) << out;
    std::multiset<std::string> reasons;
    for (const auto& e : rig.events("config_refresh_fail")) reasons.insert(e.value("reason", ""));
    EXPECT_EQ(reasons, (std::multiset<std::string>{"did_not_start", "failed_at_start_before", "failed_at_start_before"}));

    // Another configuration is tried.
    auto next = good;
    next["log"]["level"] = "warn";
    rig.controlPlane.setSubscription(rig.token, next);
    EXPECT_EQ(client->sendMessage("poll-now", 60s), "ok") << durnel->output();
    client->stop();
}
