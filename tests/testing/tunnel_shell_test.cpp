// scripts/tunnel-shell: the local tunnel with the engine's tun device, in
// network namespaces of its own, and a command inside with no proxy
// settings. Traffic and DNS go through the tun device; with the tunnel down
// nothing reaches the origin; the configuration's rules hold (a private
// address goes direct, QUIC is rejected); and a run leaves nothing behind.
// Real processes throughout: durnel, the engine, the test servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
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

TEST_F(TunnelShellTest, PlainHttpAndDnsGoThroughTheTunDevice) {
    // The namespace's resolver is an address with no host behind it, and
    // only the engine's DNS knows the name.
    const auto result = run(
        "ip route get 203.0.113.10 | grep -o 'dev [^ ]*'; ip route get 203.0.113.53 | grep -o 'dev [^ ]*'; "
        "getent hosts origin.kavri.test; curl -s http://origin.kavri.test/hello");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "dev kavri-tun\n"
              "dev kavri-tun\n"
              "203.0.113.10    origin.kavri.test\n"
              "hello")
        << result.err;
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

}  // namespace
