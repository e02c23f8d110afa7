#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/engine/engine_process.h"
#include "platform/engine/engine_program.h"
#include "testing/reserved_port.h"
#include "testing/tls_front.h"

namespace kavri {

// The real engine as one of the service's servers on loopback, speaking one
// of the service's protocols, with a direct outbound, so that a client's
// traffic reaches whatever it asks for on loopback:
// - VLESS with REALITY, whose handshake target is a local TLS server (in
//   front of `originPort`, where a prober without the key ends up);
// - Hysteria2 (over UDP) and AnyTLS, with a certificate for 127.0.0.1 and
//   localhost under the test CA, which the client's outbound carries;
// - Shadowsocks 2022 (2022-blake3-aes-128-gcm, over TCP);
// - VLESS over an HTTP upgrade, without TLS.
// Its credentials (user id, password, keys, short id) are made anew for each
// server, the random ones by the engine itself (`sing-box generate`).
class EngineServer {
public:
    enum class Protocol { VlessReality, Hysteria2, AnyTls, Shadowsocks2022, VlessHttpUpgrade };
    // Each protocol with its name ("vless-reality", "hysteria2", "anytls",
    // "shadowsocks-2022", "vless-httpupgrade").
    static const std::vector<std::pair<Protocol, std::string>>& protocols();
    static std::optional<Protocol> protocolNamed(const std::string& name);
    static std::string nameOf(Protocol protocol);
    // True for a protocol that listens on UDP rather than TCP.
    static bool overUdp(Protocol protocol);

    // On `port` (0: a reserved free one) of `host`, an address of this
    // machine, or of the named network namespace `netns` when one is named
    // (the server then runs there, through `ip netns exec`: children are
    // made by one thread of their own, in the namespace it was made in; the
    // caller checks the port from inside the namespace); REALITY's handshake
    // target on `frontPort` (0: an ephemeral one). Throws std::runtime_error
    // when the engine cannot make its keys or the server does not come up.
    EngineServer(const EngineProgram& program, const std::filesystem::path& folder, int originPort,
                 Protocol protocol = Protocol::VlessReality, int port = 0, int frontPort = 0,
                 std::string host = "127.0.0.1", const std::string& netns = "");
    ~EngineServer();
    EngineServer(const EngineServer&) = delete;
    EngineServer& operator=(const EngineServer&) = delete;

    Protocol protocol() const { return protocol_; }
    int port() const { return port_; }
    const std::string& host() const { return host_; }
    // The client's outbound for this server, tagged `tag`.
    nlohmann::ordered_json outbound(const std::string& tag) const;
    // The server's process (its pid, its end).
    EngineProcess& process() { return *process_; }
    // Ends the server at once (SIGKILL), as a crash would.
    void kill();

private:
    nlohmann::ordered_json inbound() const;
    std::string generate(const std::vector<std::string>& arguments) const;
    void waitUntilServing();

    const EngineProgram& program_;
    std::filesystem::path folder_;
    Protocol protocol_;
    std::optional<ReservedPort> reserved_;
    int port_ = 0;
    std::string host_;
    std::unique_ptr<TlsFront> front_;  // VLESS with REALITY only
    std::string uuid_;
    std::string password_;
    std::string privateKey_;
    std::string publicKey_;
    std::string shortId_;
    std::unique_ptr<EngineProcess> process_;
};

}  // namespace kavri
