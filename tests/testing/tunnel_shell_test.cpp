// scripts/tunnel-shell: the local tunnel with the engine's tun device, in
// network namespaces of its own, and a command inside with no proxy
// settings. Traffic and DNS go through the tun device and each of the
// service's protocols; with the tunnel down nothing reaches the origin; the
// configuration's rules hold (a private address goes direct, QUIC is
// rejected); a member that fails is left for the next; and a run leaves
// nothing behind. Real processes throughout: durnel, the engine, the
// members (the engine in server mode), the test servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/quic_initial.h"
#include "tests/support/tunnel_shell.h"

using namespace kavri;

namespace {

class TunnelShellTest : public ::testing::Test {
protected:
    void SetUp() override { KAVRI_NEEDS_TUNNEL_SHELL(); }

    // Runs the command through the script; the run must end by itself and
    // leave nothing behind.
    test::TunnelShell::Run run(const std::string& command) {
        auto result = shell_.run(command);
        EXPECT_NE(result.status, -1) << "the run did not end within its bound\n" << result.err;
        EXPECT_EQ(shell_.leftBehind(result), std::vector<std::string>{});
        return result;
    }

    test::TunnelShell shell_;
};

TEST_F(TunnelShellTest, PrintsTheOriginsReplyWithNoProxySettingsAndLeavesNothingBehind) {
    const auto result = run(R"(curl -s "$KAVRI_ORIGIN_URL/hello" && echo && env | grep -i 'proxy=' ; exit 0)");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "hello\n") << result.err;
}

TEST_F(TunnelShellTest, ItsExitStatusIsTheCommands) {
    const auto result = run("exit 7");
    EXPECT_EQ(result.status, 7) << result.err;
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
        "$(curl -s --max-time 20 http://$m-web.origin.kavri.test/hello)\"; done";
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

TEST_F(TunnelShellTest, WithTheTunnelDownNothingReachesTheOrigin) {
    // The tunnel stops as the app stops it; the device and its routes go,
    // and the namespace's own default route leads nowhere near the origin.
    const auto result = run(std::string(KAVRI_BINARY_DIR "/testing/kavri-tunnel disconnect; ") +
                            "ip link show kavri-tun >/dev/null 2>&1 && echo 'the tun device is still there'; "
                            "curl -s --max-time 30 http://203.0.113.10/hello; echo \"http: $?\"; "
                            "getent hosts origin.kavri.test; echo \"dns: $?\"");
    EXPECT_EQ(result.status, 0) << result.err;
    // 7: no connection at all (refused at once, not timed out); 2: no answer
    // for the name.
    EXPECT_EQ(result.out, "disconnected\nhttp: 7\ndns: 2\n") << result.err;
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
                                 std::to_string(c.port) + " " + c.fault + " " + logs + " " KAVRI_BINARY_DIR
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

}  // namespace
