#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/engine/engine_process.h"
#include "platform/engine/engine_program.h"
#include "testing/reserved_port.h"
#include "testing/tls_front.h"

namespace kavri {

// The real engine as a service's server on loopback: a VLESS inbound with
// REALITY whose handshake target is a local TLS server (in front of
// `originPort`, where a prober without the key ends up), and a direct
// outbound, so that a client's traffic reaches whatever it asks for on
// loopback. Its credentials (user id, REALITY key pair, short id) are made
// anew for each server.
class EngineServer {
public:
    EngineServer(const EngineProgram& program, const std::filesystem::path& folder, int originPort);
    ~EngineServer();
    EngineServer(const EngineServer&) = delete;
    EngineServer& operator=(const EngineServer&) = delete;

    int port() const { return port_.port(); }
    // The client's outbound for this server, tagged `tag`.
    nlohmann::ordered_json outbound(const std::string& tag) const;
    // The server's process (its pid, its end).
    EngineProcess& process() { return *process_; }
    // Ends the server at once (SIGKILL), as a crash would.
    void kill();

private:
    const EngineProgram& program_;
    std::filesystem::path folder_;
    ReservedPort port_;
    TlsFront front_;
    std::string uuid_;
    std::string privateKey_;
    std::string publicKey_;
    std::string shortId_;
    std::unique_ptr<EngineProcess> process_;
};

}  // namespace kavri
