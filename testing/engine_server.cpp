#include "testing/engine_server.h"

#include <cctype>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platform/net/net_error.h"
#include "platform/net/tcp_socket.h"
#include "platform/runtime/process_runner.h"
#include "platform/runtime/uuid.h"
#include "testing/test_pki.h"

namespace kavri {
namespace {

using ordered_json = nlohmann::ordered_json;

// The name the client presents and the handshake target's certificate holds.
constexpr const char* kServerName = "localhost";

std::string randomHex(std::size_t bytes) {
    std::string id = Uuid::make();
    std::string hex;
    for (char c : id)
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
    return hex.substr(0, bytes * 2);
}

}  // namespace

EngineServer::EngineServer(const EngineProgram& program, const std::filesystem::path& folder, int originPort)
    : program_(program),
      folder_(folder),
      front_(TestPki::shared().certFile(), TestPki::shared().keyFile(), originPort),
      uuid_(Uuid::make()),
      shortId_(randomHex(8)) {
    std::filesystem::create_directories(folder_);
    const auto keys = ProcessRunner::run(program_.path().string(), {"generate", "reality-keypair"});
    std::smatch m;
    static const std::regex kPrivate(R"(PrivateKey:\s*(\S+))"), kPublic(R"(PublicKey:\s*(\S+))");
    if (keys.status != 0 || !std::regex_search(keys.output, m, kPrivate))
        throw std::runtime_error("the engine made no REALITY key pair: " + keys.output);
    privateKey_ = m[1].str();
    if (!std::regex_search(keys.output, m, kPublic)) throw std::runtime_error("no REALITY public key: " + keys.output);
    publicKey_ = m[1].str();

    const ordered_json config = {
        {"log", {{"level", "warn"}, {"timestamp", true}}},
        {"inbounds",
         ordered_json::array({ordered_json{
             {"type", "vless"},
             {"tag", "vless-in"},
             {"listen", "127.0.0.1"},
             {"listen_port", port()},
             {"users", ordered_json::array({ordered_json{{"uuid", uuid_}}})},
             {"tls",
              {{"enabled", true},
               {"server_name", kServerName},
               {"reality",
                {{"enabled", true},
                 {"handshake", {{"server", "127.0.0.1"}, {"server_port", front_.port()}}},
                 {"private_key", privateKey_},
                 {"short_id", ordered_json::array({shortId_})}}}}}}})},
        {"outbounds", ordered_json::array({ordered_json{{"type", "direct"}, {"tag", "direct"}}})}};
    const auto file = folder_ / "server.json";
    std::ofstream(file) << config.dump(2);
    process_ = std::make_unique<EngineProcess>(
        program_.path(), std::vector<std::string>{"run", "-c", file.string(), "--disable-color"}, folder_, nullptr);
    // Up once its inbound takes connections.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        try {
            TcpSocket::connect({"127.0.0.1", static_cast<std::uint16_t>(port())}, std::chrono::seconds(1));
            return;
        } catch (const NetError&) {
        }
        if (process_->exited() || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the engine server did not come up: " +
                                     EngineProgram::errorLine(process_->lastLines()));
        process_->waitExit(std::chrono::milliseconds(20));
    }
}

EngineServer::~EngineServer() { process_->stop(std::chrono::seconds(5)); }

void EngineServer::kill() { process_->stop(std::chrono::milliseconds(0)); }

nlohmann::ordered_json EngineServer::outbound(const std::string& tag) const {
    return {{"type", "vless"},
            {"tag", tag},
            {"server", "127.0.0.1"},
            {"server_port", port()},
            {"uuid", uuid_},
            {"tls",
             {{"enabled", true},
              {"server_name", kServerName},
              {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
              {"reality", {{"enabled", true}, {"public_key", publicKey_}, {"short_id", shortId_}}}}}};
}

}  // namespace kavri
