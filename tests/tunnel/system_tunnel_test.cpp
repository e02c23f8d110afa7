// durnel's two ways, for real, as a person's machine runs them once the
// engine is granted: durnel as an unprivileged user with no capability, the
// grant installed into a temporary root (never the machine's own default
// location), the system-wide tunnel only inside a network and mount
// namespace made for the test, with a tunnel device node of its own. The
// origin sits in a second namespace behind a link, at an address that only
// the engine's route reaches: a request from the tunnel's namespace with no
// proxy settings gets through the tunnel or not at all. Whichever way the
// engine ends (a stop, SIGKILL, durnel itself killed), nothing of it stays
// in the routing.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/http_session.h"
#include "platform/ne/tunnel_control_client.h"
#include "platform/runtime/child_launcher.h"
#include "platform/runtime/file_descriptor.h"
#include "platform/runtime/log.h"
#include "platform/runtime/process_runner.h"
#include "testing/origin_server.h"
#include "tests/support/durnel_fixture.h"
#include "tests/support/real_engine.h"

using namespace kavri;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kUser = 65534;  // nobody, group nogroup
const char* const kLink = "kdntun";
// Only the engine's route reaches it: it is the origin's address nowhere.
const char* const kOriginAddress = "203.0.113.10";
const fs::path kGrantDir = fs::path(KAVRI_BINARY_DIR) / "platform" / "grant";

std::string tool(const char* name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        if (const fs::path path = fs::path(dir) / name; ::access(path.c_str(), X_OK) == 0) return path.string();
    return {};
}

// A process that holds a namespace of ours: started through ChildLauncher
// (killed with the test however it ends), ready once its script printed
// "ready" after setting the namespace up.
class Holder {
public:
    Holder(const std::vector<std::string>& unshare, const std::string& script) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        FileDescriptor readEnd(fds[0]);
        {
            FileDescriptor writeEnd(fds[1]);
            ChildLauncher::Program program;
            program.program = tool("unshare");
            program.arguments = unshare;
            program.arguments.insert(program.arguments.end(), {"/bin/sh", "-c", script + "; echo ready; exec sleep 3600"});
            program.output = writeEnd.get();
            pid_ = ChildLauncher::launch(program);
        }
        FILE* output = ::fdopen(::dup(readEnd.get()), "r");
        char line[1024];
        while (output && std::fgets(line, sizeof line, output)) {
            said_ += line;
            if (std::string(line) == "ready\n") {
                ready_ = true;
                break;
            }
        }
        if (output) std::fclose(output);
    }
    ~Holder() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ChildLauncher::reap(pid_);
        }
    }
    pid_t pid() const { return pid_; }
    bool ready() const { return ready_; }
    const std::string& said() const { return said_; }
    std::string net() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }
    std::string mount() const { return "/proc/" + std::to_string(pid_) + "/ns/mnt"; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string said_;
};

// Runs `body` on a thread of its own inside the network namespace `ns`:
// the sockets it makes are that namespace's.
template <typename Body>
void inNamespace(const std::string& ns, Body body) {
    std::thread([&] {
        const FileDescriptor fd(::open(ns.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd) << ns;
        ASSERT_EQ(::setns(fd.get(), CLONE_NEWNET), 0) << ns;
        body();
    }).join();
}

class SystemTunnel : public test::DurnelFixture {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "namespaces, a device node and the grant need root, and this test is not";
        for (const char* name : {"setcap", "getcap", "setpriv", "unshare", "nsenter", "ip", "mknod", "sleep"})
            if (tool(name).empty()) GTEST_SKIP() << "no " << name << " on this machine";
        if (!fs::is_directory("/dev/net")) GTEST_SKIP() << "no /dev/net to lay the test's own tunnel device over";
        KAVRI_NEEDS_REAL_ENGINE();
        if (!fs::exists(kGrantDir / "engine.sha256"))
            GTEST_SKIP() << "the build found no engine, so it recorded no checksum (configure again after setup)";
        DurnelFixture::SetUp();

        // The grant, for nobody, in a root of the test's own.
        fs::permissions(dir.path(), fs::perms(0755));
        const auto granted = ProcessRunner::run((kGrantDir / "kavri-engine-grant").string(),
                                                {"install", "--user", std::to_string(kUser), "--engine",
                                                 test::realEngine()->path().string()},
                                                {{"KAVRI_ENGINE_GRANT_ROOT", grantRoot().string()}});
        ASSERT_EQ(granted.status, 0) << granted.output;
        for (const auto& entry : fs::recursive_directory_iterator(shared))
            ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0);
        ASSERT_EQ(::chown(shared.c_str(), kUser, kUser), 0);

        // The origin's side, then the tunnel's, joined by a link.
        far_ = std::make_unique<Holder>(std::vector<std::string>{"--net"}, tool("ip") + " link set lo up");
        ASSERT_TRUE(far_->ready()) << far_->said();
        const std::string ip = tool("ip"), farPid = std::to_string(far_->pid());
        in_ = std::make_unique<Holder>(
            std::vector<std::string>{"--net", "--mount", "--propagation", "private"},
            "set -e; mount -t tmpfs -o mode=0755 tmpfs /dev/net; mknod -m 0666 /dev/net/tun c 10 200; " + ip +
                " link set lo up; " + ip + " link add kdn0 type veth peer name kdn1 netns " + farPid + "; " + ip +
                " addr add 198.51.100.1/24 dev kdn0; " + ip + " link set kdn0 up; " + tool("nsenter") + " --net=" +
                far_->net() + " sh -c '" + ip + " addr add 198.51.100.2/24 dev kdn1 && " + ip +
                " link set kdn1 up'; " + ip + " route add default via 198.51.100.2");
        ASSERT_TRUE(in_->ready()) << in_->said();
        inNamespace(far_->net(), [&] { origin_ = std::make_unique<OriginServer>(0, "198.51.100.2"); });
        ASSERT_TRUE(origin_);
    }

    void TearDown() override {
        durnel_.reset();
        origin_.reset();
        in_.reset();
        far_.reset();
    }

    fs::path grantRoot() const { return dir / "grant"; }

    // A durnel in the tunnel's namespace, as nobody (or root with
    // `asRoot`), once it serves its socket.
    std::unique_ptr<ChildProcess> launchInside(std::map<std::string, std::string> env, bool asRoot = false) {
        env.merge(std::map<std::string, std::string>{
            {"KAVRI_SHARED_DIR", shared.string()},
            {"KAVRI_DEPLOYMENT", (dir / "deployment.json").string()},
            {"KAVRI_CONTROLLER", "127.0.0.1:" + std::to_string(rig.controllerPort)},
            {"KAVRI_ENGINE_GRANT_ROOT", grantRoot().string()},
            {"KAVRI_SYSTEM_TUNNEL", ""},  // the grant decides, unless a case switches it off
            {"KAVRI_ENGINE", (grantRoot() / test::realEngine()->version() / "sing-box").string()}});
        std::vector<std::string> args{"--net=" + in_->net(), "--mount=" + in_->mount()};
        if (!asRoot)
            args.insert(args.end(), {tool("setpriv"), "--reuid=" + std::to_string(kUser),
                                     "--regid=" + std::to_string(kUser), "--clear-groups"});
        args.push_back((fs::path(KAVRI_BINARY_DIR) / "tunnel" / "durnel").string());
        const auto log = dir / ("durnel-inside-" + std::to_string(++launches_) + ".log");
        auto child = std::make_unique<ChildProcess>(tool("nsenter"), args, env, log);
        EXPECT_TRUE(child->waitForOutput("[Kavri] tunnel host: listening on ", 60s)) << child->output();
        return child;
    }

    // The service's shape cut to what the test needs: the tunnel, the
    // heartbeat's inbound, the controller, a cache file, and the one route
    // that reaches the origin.
    std::string config() const {
        using nlohmann::ordered_json;
        return ordered_json{
            {"log", {{"level", "info"}}},
            {"inbounds",
             ordered_json::array({ordered_json{{"type", "tun"},
                                               {"tag", "tun-in"},
                                               {"interface_name", kLink},
                                               {"address", {"172.19.0.1/30"}},
                                               {"auto_route", true},
                                               {"strict_route", true},
                                               {"stack", "system"}},
                                  ordered_json{{"type", "http"},
                                               {"tag", "hb-in"},
                                               {"listen", "127.0.0.1"},
                                               {"listen_port", rig.hbPort}}})},
            {"outbounds", ordered_json::array({ordered_json{{"type", "direct"}, {"tag", "direct"}}})},
            {"route",
             {{"rules", ordered_json::array({ordered_json{{"ip_cidr", {std::string(kOriginAddress) + "/32"}},
                                                          {"action", "route"},
                                                          {"outbound", "direct"},
                                                          {"override_address", "198.51.100.2"},
                                                          {"override_port", origin_->port()}}})},
              {"final", "direct"}}},
            {"experimental",
             {{"clash_api",
               {{"external_controller", "127.0.0.1:" + std::to_string(rig.controllerPort)}, {"secret", rig.secret}}},
              {"cache_file", {{"enabled", true}}}}},
        }
            .dump();
    }

    // A client of durnel's socket. It trusts a host of its own user (or
    // root's): made on a thread of its own that runs as nobody (the kernel
    // keeps each thread's user), unless durnel runs as root.
    std::unique_ptr<TunnelControlClient> client(bool asRoot = false) {
        std::unique_ptr<TunnelControlClient> made;
        std::thread([&] {
            if (!asRoot) {
                ASSERT_EQ(::syscall(SYS_setresuid, kUser, kUser, 0), 0);
            }
            try {
                made = std::make_unique<TunnelControlClient>(TunnelControlClient::socketPath(shared), 5s);
            } catch (const TunnelControlClient::Error& e) {
                ADD_FAILURE() << e.what();
            }
        }).join();
        return made;
    }

    // `ip` with `args` in the tunnel's namespace: its output.
    std::string ipInside(const std::vector<std::string>& args) const {
        std::vector<std::string> all{"--net=" + in_->net(), tool("ip")};
        all.insert(all.end(), args.begin(), args.end());
        return ProcessRunner::run(tool("nsenter"), all).output;
    }

    // What of the engine the tunnel's namespace holds: its device, its
    // policy rules (its table, its priorities 9000 to 9010), its firewall
    // tables; one line each.
    std::vector<std::string> engineLeftovers() const {
        std::vector<std::string> left;
        if (ipInside({"-o", "link", "show"}).find(std::string(" ") + kLink + ":") != std::string::npos)
            left.push_back(std::string("device ") + kLink);
        for (const char* family : {"-4", "-6"}) {
            std::istringstream rules(ipInside({family, "rule", "show"}));
            for (std::string line; std::getline(rules, line);) {
                const long priority = std::strtol(line.c_str(), nullptr, 10);
                if ((priority >= 9000 && priority <= 9010) || line.find("lookup 2022") != std::string::npos)
                    left.push_back(std::string("rule ") + family + " " + line);
            }
        }
        if (const std::string nft = tool("nft"); !nft.empty()) {
            const auto tables = ProcessRunner::run(tool("nsenter"), {"--net=" + in_->net(), nft, "list", "tables"});
            if (!tables.output.empty()) left.push_back("nftables " + tables.output);
        }
        return left;
    }

    // A GET of the origin at the address only the tunnel reaches, from the
    // tunnel's namespace, with no proxy: its status and body, or the error.
    std::string fetchThroughTunnel() const {
        std::string result;
        inNamespace(in_->net(), [&] {
            HttpSessionConfig c;
            c.requestTimeout = c.resourceTimeout = 10s;
            HttpRequest r;
            r.url = "http://" + std::string(kOriginAddress) + ":" + std::to_string(origin_->port()) + "/hello";
            try {
                const auto reply = HttpSession(c).send(r);
                result = std::to_string(reply.status) + " " + reply.body;
            } catch (const HttpError& e) {
                result = e.what();
            }
        });
        return result;
    }

    static int enginePid(const ChildProcess& durnel) {
        const std::string out = durnel.output(), mark = "[engine] started: pid ";
        const auto at = out.rfind(mark);
        return at == std::string::npos ? 0 : std::stoi(out.substr(at + mark.size()));
    }

    static std::string statusField(pid_t pid, const std::string& name) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
        return {};
    }

    std::string systemWideLine() const {
        return "[Kavri] tunnel: system-wide, the approved engine in " +
               (grantRoot() / test::realEngine()->version()).string();
    }

    std::unique_ptr<Holder> far_, in_;
    std::unique_ptr<OriginServer> origin_;
    std::unique_ptr<ChildProcess> durnel_;
    int launches_ = 0;
};

TEST_F(SystemTunnel, RunsTheApprovedEngineSystemWideAndLeavesNothingInTheRoutingHoweverItEnds) {
    durnel_ = launchInside({});
    auto control = client();
    ASSERT_TRUE(control);
    ASSERT_EQ(control->start(rig.options(config())).status, TunnelStatus::connected) << durnel_->output();
    EXPECT_TRUE(durnel_->outputHasLine(systemWideLine())) << durnel_->output();

    // durnel holds no capability; its engine CAP_NET_ADMIN alone.
    EXPECT_EQ(statusField(durnel_->pid(), "CapEff"), "0000000000000000");
    EXPECT_EQ(statusField(durnel_->pid(), "CapPrm"), "0000000000000000");
    const int engine = enginePid(*durnel_);
    ASSERT_GT(engine, 0) << durnel_->output();
    EXPECT_EQ(statusField(engine, "CapEff"), "0000000000001000");
    EXPECT_EQ(statusField(engine, "Uid").substr(0, 5), "65534");

    // Up: the device and the engine's rules; the origin answers through the
    // tunnel, with no proxy settings.
    const auto up = engineLeftovers();
    EXPECT_NE(std::find(up.begin(), up.end(), std::string("device ") + kLink), up.end());
    EXPECT_GT(up.size(), 3u);
    EXPECT_EQ(fetchThroughTunnel(), "200 hello") << durnel_->output();

    // The engine killed: once durnel tells of its end, nothing is left.
    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    ASSERT_TRUE(durnel_->waitForOutput("[engine] !! the engine ended (killed by signal 9)")) << durnel_->output();
    EXPECT_EQ(engineLeftovers(), std::vector<std::string>{}) << durnel_->output();
    EXPECT_TRUE(control->waitForStatus(TunnelStatus::disconnected, 30s));

    // A new start decides again, and a stop leaves nothing either.
    ASSERT_EQ(control->start(rig.options(config())).status, TunnelStatus::connected) << durnel_->output();
    EXPECT_EQ(fetchThroughTunnel(), "200 hello") << durnel_->output();
    EXPECT_EQ(control->stop().status, TunnelStatus::disconnected);
    EXPECT_EQ(engineLeftovers(), std::vector<std::string>{}) << durnel_->output();
    std::istringstream lines(durnel_->output());
    int decided = 0;
    for (std::string line; std::getline(lines, line);) decided += Log::withoutStamp(line) == systemWideLine();
    EXPECT_EQ(decided, 2);

    // durnel killed with its engine up: the engine dies with it, and its
    // rules stay until the next durnel's start removes them first.
    ASSERT_EQ(control->start(rig.options(config())).status, TunnelStatus::connected) << durnel_->output();
    control.reset();
    durnel_->kill(SIGKILL);
    EXPECT_NE(engineLeftovers(), std::vector<std::string>{});
    durnel_ = launchInside({});
    control = client();
    ASSERT_TRUE(control);
    ASSERT_EQ(control->start(rig.options(config())).status, TunnelStatus::connected) << durnel_->output();
    EXPECT_NE(durnel_->output().find("[launcher] removed the IPv4 rule, priority 9000, table 2022"), std::string::npos)
        << durnel_->output();
    EXPECT_EQ(fetchThroughTunnel(), "200 hello") << durnel_->output();
    EXPECT_EQ(control->stop().status, TunnelStatus::disconnected);
    EXPECT_EQ(engineLeftovers(), std::vector<std::string>{}) << durnel_->output();
}

// The local-proxy way, with the grant in place: forced by the switch, or
// for root, whose run the grant never approves. No device is made.
TEST_F(SystemTunnel, RunsTheLocalProxyWhenSwitchedOffOrForRoot) {
    const std::string grantFolder = (grantRoot() / test::realEngine()->version()).string();
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool asRoot;
        std::string line;
    } cases[] = {
        {"switched off", {{"KAVRI_SYSTEM_TUNNEL", "0"}}, false, "[Kavri] tunnel: local proxy only (KAVRI_SYSTEM_TUNNEL=0)"},
        {"root", {}, true, "[Kavri] tunnel: local proxy only (the grant in " + grantFolder + " is user 65534's)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        durnel_ = launchInside(c.env, c.asRoot);
        auto control = client(c.asRoot);
        ASSERT_TRUE(control);
        ASSERT_EQ(control->start(rig.options(config())).status, TunnelStatus::connected) << durnel_->output();
        EXPECT_TRUE(durnel_->outputHasLine(c.line)) << durnel_->output();
        EXPECT_NE(durnel_->output().find("[engine] no system-wide tunnel: the tun inbound \"tun-in\" is left out"),
                  std::string::npos);
        EXPECT_EQ(engineLeftovers(), std::vector<std::string>{});
        EXPECT_EQ(control->stop().status, TunnelStatus::disconnected);
        control.reset();
        durnel_->kill(SIGTERM);
    }
}

}  // namespace
