// scripts/tunnel-shell: the local tunnel with the engine's tun device, in
// network namespaces of its own, and a command inside with no proxy
// settings, in the caller's folder. Traffic and DNS go through the tun
// device and each of the service's protocols; a capture on the tunnel
// namespace's link shows that nothing for the origin leaves there in the
// clear while the tunnel is up, except what is bound to the link, and that
// it does once the tunnel is down; the configuration's rules hold (a private
// address goes direct, QUIC is rejected); a member that fails is left for the
// next; each way a run ends (the command's end, the engine or durnel killed,
// the script signalled, its interactive shell included, or killed outright
// and cleaned up by the next run) leaves nothing behind; one run folder
// serves one run at a time; and what the script cannot run with is refused
// in one line up front. durnel and its engine run as a user other than root:
// durnel with no capability, the engine, granted into the run's own folder
// and started through the grant's launcher, with the network capability
// alone; the grant goes with the run, and the machine's tunnel device node is
// never changed. Real processes throughout: durnel, the engine, the members
// (the engine in server mode), the test servers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/quic_initial.h"
#include "tests/support/packet_capture.h"
#include "tests/support/process_status.h"
#include "tests/support/tunnel_shell.h"

using namespace kavri;

namespace {

class TunnelShellTest : public ::testing::Test {
protected:
    void SetUp() override { KAVRI_NEEDS_TUNNEL_SHELL(); }

    // Runs the command through the script (test::TunnelShell::run); the run
    // must end by itself and leave nothing behind.
    test::TunnelShell::Run run(const std::string& command, std::chrono::seconds bound = std::chrono::seconds(120),
                               const std::map<std::string, std::string>& environment = {},
                               const test::TunnelShell::Inside& inside = {}) {
        auto result = shell_.run(command, bound, environment, inside);
        EXPECT_NE(result.status, -1) << "the run did not end within its bound\n" << result.err;
        EXPECT_EQ(shell_.leftBehind(result), std::vector<std::string>{});
        return result;
    }

    // A capture on the tunnel namespace's link of the script with this pid.
    static std::unique_ptr<test::PacketCapture> captureLink(pid_t script) {
        const auto id = std::to_string(script);
        return std::make_unique<test::PacketCapture>("kavri-ts" + id + "-in", "kts" + id + "i");
    }

    // The IPv4 packets the tunnel's namespace sent on its link, as
    // "protocol address:port" (the same one once).
    static std::set<std::string> sent(const test::PacketCapture& capture) {
        std::set<std::string> out;
        for (const auto& p : capture.packets())
            if (p.outgoing)
                out.insert(std::to_string(p.protocol) + " " + p.to +
                           (p.toPort ? ":" + std::to_string(p.toPort) : std::string()));
        return out;
    }

    test::TunnelShell shell_;
};

// The processes in a namespace of ours whose name (comm) is `name`.
std::vector<pid_t> processesIn(const std::string& ns, const std::string& name) {
    struct stat target {};
    std::vector<pid_t> found;
    if (::stat(("/run/netns/" + ns).c_str(), &target) != 0) return found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat net {};
        if (::stat((entry.path() / "ns/net").c_str(), &net) != 0 || net.st_ino != target.st_ino) continue;
        std::string comm = test::TunnelShell::read(entry.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) found.push_back(std::stoi(pid));
    }
    return found;
}

TEST_F(TunnelShellTest, PrintsTheOriginsReplyWithNoProxySettingsAndLeavesNothingBehind) {
    const auto result = run(R"(curl -s "$KAVRI_ORIGIN_URL/hello" && echo && env | grep -i 'proxy=' ; exit 0)");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "hello\n") << result.err;
}

// A process's set of capabilities, as /proc/<pid>/status shows it in hex.
unsigned long long capabilitySet(const std::map<std::string, std::string>& status, const char* set) {
    const auto found = status.find(set);
    return found == status.end() ? ~0ULL : std::stoull(found->second, nullptr, 16);
}

// The first of a "Uid:" line's ids (the real one) and whether all four are it.
std::string onlyUid(const std::map<std::string, std::string>& status) {
    const auto found = status.find("Uid");
    if (found == status.end()) return "gone";
    std::istringstream ids(found->second);
    std::set<std::string> all{std::istream_iterator<std::string>(ids), std::istream_iterator<std::string>()};
    return all.size() == 1 ? *all.begin() : "mixed " + found->second;
}

TEST_F(TunnelShellTest, DurnelAndItsGrantedEngineRunUnprivilegedAndTheGrantGoesWithTheRun) {
    // While the command waits: durnel and its engine in the tunnel's
    // namespace, as one user other than root; durnel with no capability,
    // the engine with CAP_NET_ADMIN (and at most CAP_NET_RAW and
    // CAP_NET_BIND_SERVICE besides) under no new privileges, run from the
    // grant in the run's own folder, with a tunnel device node of their own.
    // Then, with no proxy settings, HTTP and a name never asked before go
    // through the tunnel, and the engine's route rules are in place.
    constexpr unsigned long long netAdmin = 1ULL << 12, netRaw = 1ULL << 13, netBindService = 1ULL << 10;
    struct stat machineTun {};
    const bool hadTun = ::stat("/dev/net/tun", &machineTun) == 0;
    std::map<std::string, std::string> durnel, engine;
    std::string engineProgram, grantRoot, engineTun;
    const auto result = run(
        "curl -s \"$KAVRI_ORIGIN_URL/hello\"; echo; getent hosts granted.origin.kavri.test | awk '{ print $1 }'; "
        "env | grep -ci 'proxy='; ip rule",
        std::chrono::seconds(120), {}, [&](pid_t script) {
            const auto ns = "kavri-ts" + std::to_string(script) + "-in";
            const auto durnels = processesIn(ns, "durnel"), engines = processesIn(ns, "sing-box");
            if (durnels.size() != 1 || engines.size() != 1) return;
            durnel = test::processStatus(durnels[0]);
            engine = test::processStatus(engines[0]);
            engineProgram = std::filesystem::read_symlink("/proc/" + std::to_string(engines[0]) + "/exe").string();
            std::istringstream environment(test::TunnelShell::read("/proc/" + std::to_string(durnels[0]) + "/environ"));
            for (std::string variable; std::getline(environment, variable, '\0');)
                if (variable.rfind("KAVRI_ENGINE_GRANT_ROOT=", 0) == 0) grantRoot = variable.substr(24);
            struct stat tun {};
            if (::stat(("/proc/" + std::to_string(engines[0]) + "/root/dev/net/tun").c_str(), &tun) == 0)
                engineTun = std::to_string(major(tun.st_rdev)) + ":" + std::to_string(minor(tun.st_rdev)) + " " +
                            (S_ISCHR(tun.st_mode) ? "char " : "other ") + std::to_string(tun.st_mode & 07777);
        });
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_FALSE(durnel.empty()) << "no one durnel and one engine in the tunnel's namespace\n" << result.err;

    const std::string user = onlyUid(durnel);
    EXPECT_NE(user, "0");
    EXPECT_EQ(onlyUid(engine), user);
    for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb"}) EXPECT_EQ(capabilitySet(durnel, set), 0u) << set;
    const auto effective = capabilitySet(engine, "CapEff");
    EXPECT_EQ(effective & netAdmin, netAdmin) << engine["CapEff"];
    EXPECT_EQ(effective & ~(netAdmin | netRaw | netBindService), 0u) << engine["CapEff"];
    EXPECT_EQ(capabilitySet(engine, "CapPrm") & ~(netAdmin | netRaw | netBindService), 0u) << engine["CapPrm"];
    EXPECT_EQ(engine["NoNewPrivs"], "1");
    EXPECT_EQ(engineTun, "10:200 char " + std::to_string(0666));

    const std::filesystem::path grant = grantRoot;
    EXPECT_EQ(grant.parent_path().parent_path(), shell_.tmp()) << "the grant is not in the run's own folder";
    EXPECT_EQ(std::filesystem::path(engineProgram).parent_path().parent_path(), grant) << engineProgram;
    EXPECT_EQ(std::filesystem::path(engineProgram).filename(), "sing-box");
    EXPECT_FALSE(grantRoot.empty() || std::filesystem::exists(grant)) << "the grant stayed after the run";
    struct stat tunAfter {};
    EXPECT_EQ(::stat("/dev/net/tun", &tunAfter) == 0, hadTun);
    if (hadTun) {
        EXPECT_EQ(tunAfter.st_mode, machineTun.st_mode);
        EXPECT_EQ(tunAfter.st_rdev, machineTun.st_rdev);
        EXPECT_EQ(tunAfter.st_ctim.tv_sec, machineTun.st_ctim.tv_sec);
        EXPECT_EQ(tunAfter.st_ctim.tv_nsec, machineTun.st_ctim.tv_nsec);
    }

    std::istringstream lines(result.out);
    std::string hello, address, proxies;
    std::getline(lines, hello);
    std::getline(lines, address);
    std::getline(lines, proxies);
    EXPECT_EQ(hello, "hello") << result.out;
    EXPECT_EQ(address, "203.0.113.10") << result.out;
    EXPECT_EQ(proxies, "0") << result.out;
    // The engine's routing: every address into its table, strict routing's
    // rules among them, all of it the tunnel's namespace's own.
    const std::string rules((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
    EXPECT_NE(rules.find("iif kavri-tun"), std::string::npos) << rules;
    const std::string names = test::TunnelShell::read(shell_.logs() / "names.log");
    EXPECT_NE(names.find("203.0.113.1: granted.origin.kavri.test type 1: 203.0.113.10"), std::string::npos) << names;
}

TEST_F(TunnelShellTest, TheCommandRunsInTheCallersFolderAndItsExitStatusIsTheScripts) {
    const auto result = run("pwd; exit 7");
    EXPECT_EQ(result.status, 7) << result.err;
    EXPECT_EQ(result.out, std::filesystem::current_path().string() + "\n") << result.err;
}

TEST_F(TunnelShellTest, AnEtcNetnsThatWasThereBeforeStays) {
    const bool made = std::filesystem::create_directory("/etc/netns");
    const auto result = run("exit 0");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(std::filesystem::is_directory("/etc/netns"));
    if (made) {
        std::error_code ignored;
        std::filesystem::remove("/etc/netns", ignored);  // only when empty
    }
}

TEST_F(TunnelShellTest, EachProtocolCarriesPlainHttpAndDnsThroughTheTunDevice) {
    // The namespace's resolver and the origin are reached through the tun
    // device. With each member selected in turn, a name never asked before
    // is looked up and another is fetched over plain HTTP: the name server
    // sees each question come from the members' side (a member asked it),
    // and the member's own server logs both connections.
    struct Member {
        std::string tag;
        std::string inbound;  // how its server names its inbound in its log
    };
    const std::vector<Member> members{{"member-a", "inbound/vless[vless-reality-in]"},
                                      {"member-b", "inbound/anytls[anytls-in]"},
                                      {"member-c", "inbound/hysteria2[hysteria2-in]"},
                                      {"member-d", "inbound/shadowsocks[shadowsocks-2022-in]"},
                                      {"member-e", "inbound/vless[vless-httpupgrade-in]"}};
    std::string command =
        "ip route get 203.0.113.10 | grep -o 'dev [^ ]*'; ip route get 203.0.113.53 | grep -o 'dev [^ ]*'; "
        "for m in";
    std::string expected = "dev kavri-tun\ndev kavri-tun\n";
    for (const auto& m : members) {
        command += " " + m.tag;
        expected += m.tag + " 203.0.113.10 hello\n";
    }
    command +=
        "; do curl -s -X PUT -H 'Authorization: Bearer kavri-dev-secret' -d \"{\\\"name\\\":\\\"$m\\\"}\" "
        "http://127.0.0.1:9090/proxies/proxy; "
        "echo \"$m $(getent hosts $m.origin.kavri.test | awk '{ print $1 }') "
        "$(curl -s --retry 2 --retry-all-errors --retry-delay 0 --max-time 20 http://$m-web.origin.kavri.test/hello)\"; done";
    // The page is asked again after a failure, as a person would: on a busy
    // machine the engine's HTTP-upgrade member now and then loses a request's
    // first byte and ends the connection.
    const auto result = run(command);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected) << result.err;

    const std::string names = test::TunnelShell::read(shell_.logs() / "names.log");
    for (const auto& m : members) {
        SCOPED_TRACE(m.tag);
        for (const std::string& name : {m.tag + ".origin.kavri.test", m.tag + "-web.origin.kavri.test"})
            EXPECT_NE(names.find("203.0.113.1: " + name + " type 1: 203.0.113.10"), std::string::npos) << names;
        const std::string log = test::TunnelShell::read(shell_.logs() / ("member-" + m.tag + ".log"));
        for (const std::string target : {"203.0.113.53:53", "203.0.113.10:80"}) {
            bool carried = false;
            std::istringstream lines(log);
            for (std::string line; std::getline(lines, line);)
                carried = carried || (line.find(m.inbound) != std::string::npos &&
                                      line.find("inbound connection to " + target) != std::string::npos);
            EXPECT_TRUE(carried) << target << "\n" << log;
        }
    }
}

TEST_F(TunnelShellTest, WhileTheTunnelIsUpNothingForTheOriginLeavesOnTheLinkButWhatIsBoundToIt) {
    // By name (DNS and HTTP), by address over TCP and over UDP: all of it
    // goes to the member (198.51.100.1) on the link. A socket bound to the
    // link's device leaves on the link in the clear (from port 40999; the
    // topology's "prohibit" rule then refuses it), which shows that the
    // capture sees what leaves.
    std::unique_ptr<test::PacketCapture> capture;
    const auto result = run(
        "curl -s --max-time 20 \"$KAVRI_ORIGIN_URL/hello\"; echo; curl -s --max-time 20 http://203.0.113.10/hello; "
        "echo; python3 -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b\"x\", "
        "(\"203.0.113.10\", 9))'; python3 -c '\n"
        "import errno, socket, sys\n"
        "s = socket.socket()\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, sys.argv[1].encode())\n"
        "s.bind((\"\", 40999))\n"
        "s.settimeout(20)\n"
        "try:\n"
        "    s.connect((\"203.0.113.10\", 80))\n"
        "except OSError as e:\n"
        "    print(\"bound:\", errno.errorcode.get(e.errno, e.errno))\n"
        "' \"$(ls /sys/class/net | grep ^kts)\"",
        std::chrono::seconds(120), {}, [&](pid_t script) { capture = captureLink(script); });
    ASSERT_TRUE(capture) << result.err;
    capture->stop();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "hello\nhello\nbound: EHOSTUNREACH\n") << result.err;
    EXPECT_EQ(capture->dropped(), 0u);
    bool toMember = false;
    for (const auto& p : capture->packets()) {
        if (!p.outgoing) continue;
        toMember = toMember || p.to == "198.51.100.1";
        if (p.to == "198.51.100.1") continue;
        EXPECT_TRUE(p.to == "203.0.113.10" && p.protocol == IPPROTO_TCP && p.fromPort == 40999)
            << "in the clear on the link: " << p.protocol << " " << p.from << ":" << p.fromPort << " > " << p.to
            << ":" << p.toPort;
    }
    EXPECT_TRUE(toMember);
    EXPECT_TRUE(sent(*capture).contains("6 203.0.113.10:80")) << "the bound socket's packets were not seen";
}

TEST_F(TunnelShellTest, WithTheTunnelDownTrafficLeavesOnTheLinkInTheClear) {
    // The tunnel stops as the app stops it; the device and its routes go,
    // and traffic takes the namespace's own default route, on the link in
    // the clear: there is no kill switch. In this topology the members'
    // side refuses it (its "prohibit" rule), so nothing gets through.
    std::unique_ptr<test::PacketCapture> capture;
    const auto result = run(std::string(KAVRI_BINARY_DIR "/testing/kavri-tunnel disconnect; ") +
                                "ip link show kavri-tun >/dev/null 2>&1 && echo 'the tun device is still there'; "
                                "curl -s --max-time 30 http://203.0.113.10/hello; echo \"http: $?\"; "
                                "getent hosts origin.kavri.test; echo \"dns: $?\"",
                            std::chrono::seconds(120), {}, [&](pid_t script) { capture = captureLink(script); });
    ASSERT_TRUE(capture) << result.err;
    capture->stop();
    EXPECT_EQ(result.status, 0) << result.err;
    // 7: no connection at all (refused at once, not timed out); 2: no answer
    // for the name.
    EXPECT_EQ(result.out, "disconnected\nhttp: 7\ndns: 2\n") << result.err;
    const auto packets = sent(*capture);
    EXPECT_TRUE(packets.contains("6 203.0.113.10:80")) << "HTTP to the origin did not leave on the link";
    EXPECT_TRUE(packets.contains("17 203.0.113.53:53")) << "the lookup did not leave on the link";
}

TEST_F(TunnelShellTest, APrivateAddressGoesDirect) {
    // The host on a private address answers with the address it was reached
    // from: the tunnel namespace's own, so the engine dialled it itself
    // ("ip_is_private" → direct), after it came in through the tun device.
    const auto result = run("ip route get 192.168.77.10 | grep -o 'dev [^ ]*'; curl -s http://192.168.77.10/");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "dev kavri-tun\n198.51.100.2\n")
        << result.err;
}

TEST_F(TunnelShellTest, QuicIsRejected) {
    // A QUIC Initial to UDP 443 of the private host, which echoes UDP; then
    // other datagrams to 443 and 4433, whose echoes say the engine has
    // passed them (direct, as a private address goes). The QUIC flow is not
    // answered, and the engine carries no connection of it.
    const auto packet = shell_.dir() / "quic-initial";
    std::ofstream(packet, std::ios::binary) << QuicInitial::clientHello("quic.kavri.test");
    const auto probe = shell_.dir() / "probe.py";
    std::ofstream(probe) << R"(import socket, sys
def flow(port, data):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect(("192.168.77.10", port))
    s.send(data)
    return s
quic = flow(443, open(sys.argv[1], "rb").read())
others = [flow(443, b"not quic"), flow(4433, b"not quic")]
for s in others:
    s.settimeout(30)
    print("echo", s.recv(100).decode())
quic.setblocking(False)
try:
    quic.recv(2000)
    print("quic answered")
except BlockingIOError:
    pass
print(" ".join(str(s.getsockname()[1]) for s in [quic] + others))
)";
    const auto result =
        run("python3 " + probe.string() + " " + packet.string() +
            " && curl -s -H 'Authorization: Bearer kavri-dev-secret' http://127.0.0.1:9090/connections");
    EXPECT_EQ(result.status, 0) << result.err;
    std::istringstream lines(result.out);
    std::string line;
    std::vector<std::string> echoes;
    for (int i = 0; i < 2 && std::getline(lines, line); ++i) echoes.push_back(line);
    EXPECT_EQ(echoes, (std::vector<std::string>{"echo not quic", "echo not quic"})) << result.out << result.err;
    std::string quicPort, otherPorts[2];
    ASSERT_TRUE(lines >> quicPort >> otherPorts[0] >> otherPorts[1]) << result.out << result.err;
    std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
    const auto connections = nlohmann::json::parse(rest, nullptr, false);
    ASSERT_TRUE(connections.is_object() && connections["connections"].is_array()) << result.out;
    std::vector<std::string> carried;
    for (const auto& c : connections["connections"])
        if (c["metadata"]["destinationIP"] == "192.168.77.10") {
            carried.push_back(c["metadata"]["sourcePort"].get<std::string>() + " " +
                              c["metadata"]["destinationPort"].get<std::string>() + " " +
                              c["chains"][0].get<std::string>());
        }
    std::sort(carried.begin(), carried.end());
    std::vector<std::string> expected{otherPorts[0] + " 443 direct", otherPorts[1] + " 4433 direct"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(carried, expected) << "the QUIC flow was from port " << quicPort << "\n" << result.out;
}

// A member fails under a running tunnel, as members fail: its process stops
// answering (SIGSTOP), it closes every connection right after the
// handshake, or its UDP is dropped (Hysteria2). The heartbeat moves the
// group to the next member at its miss threshold; where a download was
// under way, the stall watchdog first drops the stalled connections and then
// asks the backend for a configuration without the server (a shed); and the
// control plane hears every step as telemetry.
struct MemberFault {
    std::string member;
    int port;
    std::string fault;  // as tests/support/member_fault.py names it
    bool download;      // a download under way when the member fails
    std::string next;   // the member after it in the group
};

void PrintTo(const MemberFault& c, std::ostream* out) { *out << c.member << " (" << c.fault << ")"; }

class MemberFaultTest : public TunnelShellTest, public ::testing::WithParamInterface<MemberFault> {};

constexpr int kMissToSwitch = 8;

TEST_P(MemberFaultTest, TheHeartbeatSwitchesAndTheWatchdogShedsAndTelemetrySaysSo) {
    const auto& c = GetParam();
    // Beats every second in the foreground; the watchdog acts on 3 s of
    // silence and sheds after one rebuild. The threshold leaves the
    // watchdog the time to act before the heartbeat does.
    const nlohmann::json meta = {
        {"detect",
         {{"hb_interval_ms", 1000}, {"hb_timeout_ms", 2000}, {"hb_miss_to_switch", kMissToSwitch},
          {"hb_grace_after_path_ms", 0}, {"switch_min_interval_ms", 5000}}},
        {"stall_watch",
         {{"enabled", true}, {"version", 9}, {"stall_seconds", 3}, {"stall_seconds_bg", 3}, {"poll_ms", 500},
          {"min_new_conns", 1}, {"path_change_grace_ms", 0}, {"rebuilds_before_switch", 1}}}};
    const auto logs = shell_.logs().string();
    auto result = shell_.run("python3 " KAVRI_SOURCE_DIR "/tests/support/member_fault.py " + c.member + " " +
                                 std::to_string(c.port) + " " + c.fault + " '" + logs + "' " KAVRI_BINARY_DIR
                                 "/testing/kavri-tunnel" + (c.download ? " --download" : ""),
                             std::chrono::seconds(240), {{"KAVRI_META", meta.dump()}});
    EXPECT_EQ(shell_.leftBehind(result), std::vector<std::string>{});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto outcome = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_TRUE(outcome.is_object()) << result.out;
    EXPECT_EQ(outcome["done"], true) << outcome.dump(2) << "\n" << test::TunnelShell::read(shell_.logs() / "durnel.log");
    std::cout << "[          ] " << c.member << " (" << c.fault << "): the group left it after "
              << outcome["switched_after_ms"].dump() << " ms\n";

    // The misses through the failed member count up to the threshold, and
    // the switch comes there: to the next member, reported once a beat
    // through it is good.
    int streak = 0;
    std::vector<nlohmann::json> switches, heals;
    for (const auto& e : outcome["events"]) {
        if (e["event"] == "hb" && e["hb_member"] == c.member && e["hb_result"] == "miss")
            streak = std::max(streak, e["hb_miss_streak"].get<int>());
        if (e["event"] == "member_switch") switches.push_back(e);
        if (e["event"] == "heal") heals.push_back(e);
    }
    EXPECT_EQ(streak, kMissToSwitch) << outcome.dump(2);
    ASSERT_EQ(switches.size(), 1u) << outcome.dump(2);
    EXPECT_EQ(switches[0]["from"], c.member);
    EXPECT_EQ(switches[0]["to"], c.next);
    EXPECT_EQ(switches[0]["reason"], "hb_miss");

    if (!c.download) return;
    // A rebuild first, then the shed, each from the settings in force.
    ASSERT_GE(heals.size(), 2u) << outcome.dump(2);
    EXPECT_EQ(heals[0]["reason"], "stalled_session");
    EXPECT_EQ(heals[0]["action"], "rebuild_streams");
    EXPECT_EQ(heals[0]["result"], "ok");
    EXPECT_EQ(heals[0]["heal_result"]["rebuild_index"], 1);
    EXPECT_EQ(heals[0]["heal_result"]["sw_version"], 9);
    EXPECT_EQ(heals[0]["heal_result"]["foreground"], true);
    EXPECT_GE(heals[0]["heal_result"]["stall_ms"].get<std::int64_t>(), 3000);
    EXPECT_GE(heals[0]["heal_result"]["streams_killed"].get<std::int64_t>(), 1);
    EXPECT_EQ(heals[1]["action"], "shed");
    EXPECT_EQ(heals[1]["result"], "ok");
    EXPECT_GE(heals[1]["heal_result"]["stall_ms"].get<std::int64_t>(), 3000);
}

INSTANTIATE_TEST_SUITE_P(Faults, MemberFaultTest,
                         ::testing::Values(MemberFault{"member-a", 8081, "stop", true, "member-b"},
                                           MemberFault{"member-b", 8082, "cut", false, "member-c"},
                                           MemberFault{"member-c", 8083, "drop-udp", true, "member-d"}),
                         [](const auto& info) {
                             std::string name = info.param.fault + "_" + info.param.member;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST_F(TunnelShellTest, AStartThatFailsSaysWhyAtOnceAndKeepsItsLogs) {
    // The members' engine ends at once; without a run folder the logs would
    // go with the run. The start fails as soon as the first member has
    // ended, shows the end of its log, and names the logs it keeps.
    const auto result = shell_.run("exit 0", std::chrono::seconds(120),
                                   {{"KAVRI_ENGINE", "/bin/false"}, {"KAVRI_RUN_DIR", ""}});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("the member member-a did not start: it ended, with status"), std::string::npos)
        << result.err;
    const std::string kept = "scripts/tunnel-shell: the logs are in ";
    const auto at = result.err.find(kept);
    ASSERT_NE(at, std::string::npos) << result.err;
    const std::filesystem::path logs =
        result.err.substr(at + kept.size(), result.err.find('\n', at) - at - kept.size());
    EXPECT_NE(test::TunnelShell::read(logs / "member-member-a.log"), "") << result.err;
    EXPECT_EQ(shell_.leftBehind(result), std::vector<std::string>{"folder " + logs.string()});
    std::filesystem::remove_all(logs);
}

// The ways a run ends while its command runs: the engine or durnel killed
// (the command then ends by itself), the script signalled (its command, or
// its interactive shell, still running). The run ends with the command's
// status, or 128 + the signal's, at once, and leaves nothing behind.
struct ExitPath {
    std::string name;
    std::string command;     // empty: the interactive shell
    std::string killed;      // the process of the tunnel's namespace killed (SIGKILL), by name
    int signal;              // else the signal the script gets
    int status;
    std::string out;         // what the command printed
};

void PrintTo(const ExitPath& c, std::ostream* out) { *out << c.name; }

class TunnelShellExitTest : public TunnelShellTest, public ::testing::WithParamInterface<ExitPath> {};

TEST_P(TunnelShellExitTest, EndsTheRunAndLeavesNothingBehind) {
    const auto& c = GetParam();
    std::vector<pid_t> killed;
    const auto result = run(c.command, std::chrono::seconds(120), {}, [&](pid_t script) {
        if (c.killed.empty()) {
            ::kill(script, c.signal);
            return;
        }
        killed = processesIn("kavri-ts" + std::to_string(script) + "-in", c.killed);
        for (const pid_t pid : killed) ::kill(pid, SIGKILL);
    });
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out) << result.err;
    if (!c.killed.empty()) {
        EXPECT_EQ(killed.size(), 1u) << "no one " << c.killed << " in the tunnel's namespace";
    }
}

// After the kill, the command waits until the tun device has gone with the
// engine (nothing starts it again), then asks for the origin: no kill switch
// holds it, it leaves on the link and the topology refuses it (curl's 7, at
// once).
const std::string kAfterTheEngine =
    "while ip link show kavri-tun >/dev/null 2>&1; do sleep 0.2; done; "
    "curl -s --max-time 20 http://203.0.113.10/hello; echo \"http: $?\"; exit 3";

INSTANTIATE_TEST_SUITE_P(Ends, TunnelShellExitTest,
                         ::testing::Values(ExitPath{"EngineKilled", kAfterTheEngine, "sing-box", 0, 3, "http: 7\n"},
                                           ExitPath{"DurnelKilled", kAfterTheEngine, "durnel", 0, 3, "http: 7\n"},
                                           ExitPath{"CommandTerminated", "sleep 300", "", SIGTERM, 143, ""},
                                           ExitPath{"CommandInterrupted", "sleep 300", "", SIGINT, 130, ""},
                                           ExitPath{"ShellTerminated", "", "", SIGTERM, 143, ""},
                                           ExitPath{"ShellInterrupted", "", "", SIGINT, 130, ""}),
                         [](const auto& info) { return info.param.name; });

TEST_F(TunnelShellTest, AKilledRunLeavesNoKeyMaterialAfterTheNextRun) {
    // The script is killed outright while its command runs: its processes,
    // namespaces and temporary folder (the members' CA and server keys, the
    // engine's grant) stay until the next run removes them.
    // What the killed run left still runs and changes its files while they
    // are looked at: a look that met a file going away is made again.
    const auto keyMaterial = [this] {
        for (int look = 1;; ++look) {
            std::vector<std::string> found;
            std::error_code ec;
            std::filesystem::recursive_directory_iterator it(shell_.dir().path(), ec), end;
            for (; !ec && it != end; it.increment(ec))
                if (it->is_regular_file(ec) && !ec) {
                    const auto text = test::TunnelShell::read(it->path());
                    if (text.find("PRIVATE KEY") != std::string::npos || text.find("private_key") != std::string::npos)
                        found.push_back(it->path().string());
                }
            if (!ec) return found;
            if (look == 100) {
                ADD_FAILURE() << "no whole look at " << shell_.dir().path() << ": " << ec.message();
                return found;
            }
        }
    };
    // The engine's grants in the runs' folders (each its launcher).
    const auto grants = [this] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(shell_.tmp()))
            if (std::filesystem::is_directory(entry.path() / "grant")) found.push_back(entry.path().string());
        return found;
    };
    const auto killed = shell_.run("sleep 300", std::chrono::seconds(120), {},
                                   [](pid_t script) { ::kill(script, SIGKILL); });
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    EXPECT_NE(shell_.leftBehind(killed), std::vector<std::string>{});
    EXPECT_NE(keyMaterial(), std::vector<std::string>{});
    EXPECT_EQ(grants().size(), 1u);

    const auto next = run("exit 0");
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(shell_.leftBehind(killed), std::vector<std::string>{});
    EXPECT_EQ(keyMaterial(), std::vector<std::string>{});
    EXPECT_EQ(grants(), std::vector<std::string>{});
}

TEST_F(TunnelShellTest, ASecondRunWithTheSameRunFolderRefusesAndTheFirstGoesOn) {
    std::optional<test::TunnelShell::Run> second;
    const auto first =
        run("curl -s --max-time 20 \"$KAVRI_ORIGIN_URL/hello\"; echo; test -s '" + shell_.logs().string() +
                "/durnel.log' && echo 'its logs are there'",
            std::chrono::seconds(120), {}, [&](pid_t) { second = shell_.run("exit 0", std::chrono::seconds(60)); });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 1) << second->err;
    EXPECT_NE(second->err.find("another tunnel shell is running with the folder"), std::string::npos) << second->err;
    EXPECT_EQ(shell_.leftBehind(*second), std::vector<std::string>{});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "hello\nits logs are there\n") << first.err;
}

// What the script cannot run with, it refuses up front in one line, before
// it makes anything.
struct Refusal {
    std::string name;
    std::string prefix;  // before the script on its command line
    std::string said;    // how its one line starts
    int status;
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class TunnelShellRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(TunnelShellRefusalTest, SaysWhyInOneLine) {
    const auto& c = GetParam();
    KAVRI_NEEDS_TUNNEL_SHELL();
    test::TempDir dir;
    const auto err = dir / "err";
    const std::string command = "env KAVRI_SKIP_BUILD=1 KAVRI_BUILD_DIR=" KAVRI_BINARY_DIR " KAVRI_ENGINE='" +
                                test::realEngine()->path().string() + "' TMPDIR='" + dir.path().string() + "' " +
                                c.prefix + " /bin/bash " KAVRI_SOURCE_DIR
                                "/scripts/tunnel-shell -- true </dev/null >/dev/null 2>'" + err.string() + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    const auto said = test::TunnelShell::read(err);
    EXPECT_EQ(said.rfind("scripts/tunnel-shell: " + c.said, 0), 0u) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

INSTANTIATE_TEST_SUITE_P(
    UpFront, TunnelShellRefusalTest,
    ::testing::Values(Refusal{"CapabilitiesWithoutRoot",
                              "setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=+net_admin,+sys_admin "
                              "--ambient-caps=+net_admin,+sys_admin",
                              "needs root", 1},
                      // TMPDIR is the test's own folder, which keeps others out.
                      Refusal{"TmpdirClosedToTheTunnelsUser", "", "the tunnel's user", 1},
                      Refusal{"MetaNotJson", "KAVRI_META='{\"detect\": '", "KAVRI_META is not JSON", 2},
                      Refusal{"MetaNotAnObject", "KAVRI_META='[1]'", "KAVRI_META is not a JSON object", 2}),
    [](const auto& info) { return info.param.name; });

}  // namespace
