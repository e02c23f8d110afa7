// durnel with the real engine (sing-box) behind it, as a user's machine runs
// it: the service's protocol (VLESS with REALITY) to servers on loopback that
// are the same engine in server mode, with the origin behind them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/kavri_defaults_key.h"
#include "core/kavri_store.h"
#include "platform/engine/sing_box_engine.h"
#include "platform/http/http_session.h"
#include "platform/net/tcp_listener.h"
#include "platform/ne/tunnel_control_client.h"
#include "platform/runtime/process_runner.h"
#include "testing/engine_server.h"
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
        HttpRequest r;
        r.method = method;
        r.url = rig.controllerBase() + path;
        r.body = body;
        r.headers.push_back({"Authorization", "Bearer " + rig.secret});
        return HttpSession().send(r);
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
    EXPECT_NE(durnel->output().find("[engine] no system-wide tunnel (KAVRI_SYSTEM_TUNNEL=1 allows it): the tun "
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

    // A configuration with a rule set the engine cannot load.
    auto broken = config();
    broken["route"]["rule_set"].push_back(
        {{"type", "local"}, {"tag", "blocked-here"}, {"format", "binary"}, {"path", (dir / "none.srs").string()}});
    broken["route"]["rules"].push_back({{"rule_set", {"blocked-here"}}, {"outbound", "direct"}});
    const std::string error = startError(broken);
    EXPECT_NE(error.find("the engine refused the configuration"), std::string::npos) << error;
    EXPECT_NE(error.find("none.srs"), std::string::npos) << error;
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
