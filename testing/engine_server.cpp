/*
 * Runs the real engine as a loopback server for one protocol and produces the matching client
 * outbound. The constructor takes a reserved port when given 0, and has the engine generate fresh
 * credentials. It then writes an owner-only server.json holding inbound() and a direct outbound,
 * and starts the engine, optionally inside a network namespace through ip. waitUntilServing() then
 * blocks until the server answers. inbound() and outbound() read the same credential fields, so a
 * client built from outbound() matches this server.
 */
#include "testing/engine_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "platform/net/net_error.h"
#include "platform/net/tcp_socket.h"
#include "platform/runtime/process_runner.h"
#include "testing/test_pki.h"

namespace kavri {
namespace {

using ordered_json = nlohmann::ordered_json;

// The name the client presents and the certificates hold.
constexpr const char* kServerName = "localhost";
// The path of the HTTP upgrade.
constexpr const char* kUpgradePath = "/kavri";
// The Shadowsocks 2022 method; its key is 16 random bytes.
constexpr const char* kShadowsocksMethod = "2022-blake3-aes-128-gcm";

std::string readAll(const std::string& path) {
    // Reads the whole file as text; it is used to embed the CA's PEM in the client's TLS block.
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// True while something holds UDP `port` on `host` (an IPv4 address).
bool udpTaken(const std::string& host, int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // A host that is not a dotted IPv4 address, such as localhost, is probed on 127.0.0.1.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bind fails with EADDRINUSE when another socket already owns the port. Any other failure,
    // or a successful bind, counts as free. The probe socket is closed right away so that it
    // releases what it may have bound.
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

// The server side of TLS with the test CA's certificate for 127.0.0.1 and
// localhost.
ordered_json certifiedTls() {
    // This is the server side for Hysteria2 and AnyTLS; both files come from the shared test PKI.
    return {{"enabled", true},
            {"server_name", kServerName},
            {"certificate_path", TestPki::shared().certFile()},
            {"key_path", TestPki::shared().keyFile()}};
}

// The client side: the test CA trusted, carried as PEM text.
ordered_json trustingTls() {
    return {{"enabled", true}, {"server_name", kServerName}, {"certificate", readAll(TestPki::shared().caFile())}};
}

}  // namespace

const std::vector<std::pair<EngineServer::Protocol, std::string>>& EngineServer::protocols() {
    // The list is built once, on the first call. Its order is the order in which protocolNamed()
    // and nameOf() scan it.
    static const std::vector<std::pair<Protocol, std::string>> all{
        {Protocol::VlessReality, "vless-reality"},       {Protocol::Hysteria2, "hysteria2"},
        {Protocol::AnyTls, "anytls"},                    {Protocol::Shadowsocks2022, "shadowsocks-2022"},
        {Protocol::VlessHttpUpgrade, "vless-httpupgrade"}};
    return all;
}

std::optional<EngineServer::Protocol> EngineServer::protocolNamed(const std::string& name) {
    for (const auto& [protocol, n] : protocols())
        if (n == name) return protocol;
    return std::nullopt;
}

std::string EngineServer::nameOf(Protocol protocol) {
    for (const auto& [p, name] : protocols())
        if (p == protocol) return name;
    // Any value not listed above gets the name "unknown".
    return "unknown";
}

bool EngineServer::overUdp(Protocol protocol) { return protocol == Protocol::Hysteria2; }

std::string EngineServer::generate(const std::vector<std::string>& arguments) const {
    const auto made = ProcessRunner::run(program_.path().string(), arguments);
    std::string out = made.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // A non-zero exit or blank output throws. arguments.at(1) names the subcommand, such as
    // reality-keypair, in the message.
    if (made.status != 0 || out.empty())
        throw std::runtime_error("the engine made nothing for `generate " + arguments.at(1) + "`: " + made.output);
    return out;
}

EngineServer::EngineServer(const EngineProgram& program, const std::filesystem::path& folder, int originPort,
                           Protocol protocol, int port, int frontPort, std::string host, const std::string& netns)
    : program_(program), folder_(folder), protocol_(protocol), host_(std::move(host)) {
    // With port 0, a ReservedPort is held in reserved_ for the server's life and its number is
    // used.
    if (port == 0) {
        reserved_.emplace();
        port = reserved_->port();
    }
    port_ = port;
    std::filesystem::create_directories(folder_);
    switch (protocol_) {
    case Protocol::VlessReality: {
        // The front must exist before inbound() runs, because the REALITY handshake block reads
        // front_->port().
        front_ = std::make_unique<TlsFront>(TestPki::shared().certFile(), TestPki::shared().keyFile(), originPort,
                                            frontPort);
        const std::string keys = generate({"generate", "reality-keypair"});
        std::smatch m;
        // Both keys are picked out of the keypair output by their labels; a missing label throws
        // with the whole output in the message.
        static const std::regex kPrivate(R"(PrivateKey:\s*(\S+))"), kPublic(R"(PublicKey:\s*(\S+))");
        if (!std::regex_search(keys, m, kPrivate)) throw std::runtime_error("no REALITY private key: " + keys);
        privateKey_ = m[1].str();
        if (!std::regex_search(keys, m, kPublic)) throw std::runtime_error("no REALITY public key: " + keys);
        publicKey_ = m[1].str();
        // Eight random bytes in hex give a short id of 16 characters.
        shortId_ = generate({"generate", "rand", "--hex", "8"});
        uuid_ = generate({"generate", "uuid"});
        break;
    }
    case Protocol::VlessHttpUpgrade:
        uuid_ = generate({"generate", "uuid"});
        break;
    case Protocol::Hysteria2:
    case Protocol::AnyTls:
        // Hysteria2 and AnyTLS take a free-form password made from 24 random bytes in base64.
        password_ = generate({"generate", "rand", "--base64", "24"});
        break;
    case Protocol::Shadowsocks2022:
        // The length here follows kShadowsocksMethod instead of the 24 bytes used above.
        password_ = generate({"generate", "rand", "--base64", "16"});
        break;
    }

    // The config is built after the credentials, because inbound() copies them into the inbound.
    const ordered_json config = {
        // At "info" it logs each connection it carries, with its target.
        {"log", {{"level", "info"}, {"timestamp", true}}},
        {"inbounds", ordered_json::array({inbound()})},
        {"outbounds", ordered_json::array({ordered_json{{"type", "direct"}, {"tag", "direct"}}})}};
    const auto file = folder_ / "server.json";
    {
        std::ofstream out(file);
        out << config.dump(2);
    }
    // The file is owner read and write only, because it carries the private key or password.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::vector<std::string> arguments{"run", "-c", file.string(), "--disable-color"};
    std::filesystem::path runner = program_.path();
    if (!netns.empty()) {
        // In a namespace the command becomes `ip netns exec <netns> <engine> run -c server.json
        // --disable-color`.
        arguments.insert(arguments.begin(), {"netns", "exec", netns, program_.path().string()});
        runner = "/usr/sbin/ip";
        // The fallback is /sbin/ip when /usr/sbin/ip is absent; no other location is tried.
        if (!std::filesystem::exists(runner)) runner = "/sbin/ip";
    }
    process_ = std::make_unique<EngineProcess>(runner, arguments, folder_, nullptr);
    // The constructor returns only once the server answers, or it has thrown.
    waitUntilServing();
}

ordered_json EngineServer::inbound() const {
    // The tag is the protocol's name plus "-in", for example "anytls-in". The empty type is filled
    // in by the switch below.
    ordered_json in{{"type", ""}, {"tag", nameOf(protocol_) + "-in"}, {"listen", host_}, {"listen_port", port_}};
    switch (protocol_) {
    case Protocol::VlessReality:
        in["type"] = "vless";
        in["users"] = ordered_json::array({ordered_json{{"uuid", uuid_}}});
        in["tls"] = {{"enabled", true},
                     {"server_name", kServerName},
                     {"reality",
                      {{"enabled", true},
                       {"handshake", {{"server", "127.0.0.1"}, {"server_port", front_->port()}}},
                       {"private_key", privateKey_},
                       {"short_id", ordered_json::array({shortId_})}}}};
        break;
    case Protocol::VlessHttpUpgrade:
        in["type"] = "vless";
        in["users"] = ordered_json::array({ordered_json{{"uuid", uuid_}}});
        in["transport"] = {{"type", "httpupgrade"}, {"path", kUpgradePath}};
        break;
    case Protocol::Hysteria2:
        in["type"] = "hysteria2";
        in["users"] = ordered_json::array({ordered_json{{"name", "kavri"}, {"password", password_}}});
        in["tls"] = certifiedTls();
        break;
    case Protocol::AnyTls:
        in["type"] = "anytls";
        in["users"] = ordered_json::array({ordered_json{{"name", "kavri"}, {"password", password_}}});
        in["tls"] = certifiedTls();
        break;
    case Protocol::Shadowsocks2022:
        in["type"] = "shadowsocks";
        // Shadowsocks listens on TCP only, which is why overUdp() is false for it and
        // waitUntilServing() connects to it.
        in["network"] = "tcp";
        in["method"] = kShadowsocksMethod;
        in["password"] = password_;
        break;
    }
    return in;
}

void EngineServer::waitUntilServing() {
    // Up once its inbound takes connections (or, over UDP, holds its port).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        // A UDP listener cannot be probed by connecting, so a failed bind to its port stands for
        // readiness.
        if (overUdp(protocol_)) {
            if (udpTaken(host_, port_)) return;
        } else {
            try {
                // A connect that succeeds within a second means the inbound accepts, and the
                // socket is dropped at once. A NetError means the loop tries again.
                TcpSocket::connect({host_, static_cast<std::uint16_t>(port_)}, std::chrono::seconds(1));
                return;
            } catch (const NetError&) {
            }
        }
        // A process that has ended, or a deadline of 30 s that has passed, throws with the
        // engine's error line taken from its last output lines.
        if (process_->exited() || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the engine server (" + nameOf(protocol_) + " on " + std::to_string(port_) +
                                     ") did not come up: " + EngineProgram::errorLine(process_->lastLines()));
        // This waits up to 20 ms for the process to exit, which also paces the loop between
        // probes.
        process_->waitExit(std::chrono::milliseconds(20));
    }
}

// The destructor allows 5 s for the stop, while kill() passes zero to end the process at once.
EngineServer::~EngineServer() { process_->stop(std::chrono::seconds(5)); }

void EngineServer::kill() { process_->stop(std::chrono::milliseconds(0)); }

nlohmann::ordered_json EngineServer::outbound(const std::string& tag) const {
    // The empty type is always replaced by the switch. Host and port are the ones the inbound
    // listens on.
    ordered_json out{{"type", ""}, {"tag", tag}, {"server", host_}, {"server_port", port_}};
    switch (protocol_) {
    case Protocol::VlessReality:
        out["type"] = "vless";
        out["uuid"] = uuid_;
        // This mirrors the inbound: the client holds the public key where the server holds the
        // private one, and a single short id where the server lists them. uTLS presents a chrome
        // fingerprint.
        out["tls"] = {{"enabled", true},
                      {"server_name", kServerName},
                      {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                      {"reality", {{"enabled", true}, {"public_key", publicKey_}, {"short_id", shortId_}}}};
        break;
    case Protocol::VlessHttpUpgrade:
        out["type"] = "vless";
        out["uuid"] = uuid_;
        out["transport"] = {{"type", "httpupgrade"}, {"path", kUpgradePath}};
        break;
    case Protocol::Hysteria2:
        out["type"] = "hysteria2";
        out["password"] = password_;
        // The client trusts the test CA, which issued the certificate that certifiedTls() gives
        // the server.
        out["tls"] = trustingTls();
        break;
    case Protocol::AnyTls:
        out["type"] = "anytls";
        out["password"] = password_;
        out["tls"] = trustingTls();
        break;
    case Protocol::Shadowsocks2022:
        out["type"] = "shadowsocks";
        out["method"] = kShadowsocksMethod;
        out["password"] = password_;
        break;
    }
    return out;
}

}  // namespace kavri
