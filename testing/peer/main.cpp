// kavri-peer: a loopback peer for local runs.
//
//   kavri-peer member --port N    an HTTP/SOCKS5 forward proxy (a group member),
//                                 with a line per connection it proxied
//   kavri-peer origin --port N    an origin server (/generate_204, /hello, /stream)
//   kavri-peer engine-member --protocol P --port N --origin O --dir D [--front-port F] [--listen A]
//                                 a group member that is the real engine in
//                                 server mode (EngineServer), speaking P
//                                 (vless-reality, hysteria2, anytls,
//                                 shadowsocks-2022, vless-httpupgrade) on N
//                                 of address A (default 127.0.0.1),
//                                 REALITY's handshake target on F in front of
//                                 the origin O; it writes the client's
//                                 outbound for it to D/outbound.json (0600)
//                                 once it serves. The engine is the installed
//                                 one, or KAVRI_ENGINE's program.
//
// Runs until SIGINT or SIGTERM. A port another program holds ends it at once
// with status 1. Its log lines go whole, time-stamped, to standard error, so
// that several peers can share one log file.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/runtime/log.h"
#include "testing/engine_server.h"
#include "testing/member_proxy.h"
#include "testing/origin_server.h"

using kavri::Log;

namespace {

int usage() {
    std::cerr << "usage: kavri-peer member|origin --port N\n"
                 "       kavri-peer engine-member --protocol P --port N --origin O --dir D [--front-port F]"
                 " [--listen A]\n";
    return 2;
}

// A port from the command line; 0 when it is not one.
int portNumber(const std::string& text) {
    char* end = nullptr;
    const long port = std::strtol(text.c_str(), &end, 10);
    return *end == '\0' && port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc % 2 != 0) return usage();
    const std::string kind = argv[1];
    if (kind != "member" && kind != "origin" && kind != "engine-member") return usage();
    std::map<std::string, std::string> options;
    for (int i = 2; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    const auto known = kind == "engine-member"
                           ? std::set<std::string>{"--protocol", "--port", "--origin", "--dir", "--front-port", "--listen"}
                           : std::set<std::string>{"--port"};
    for (const auto& [name, value] : options)
        if (!known.contains(name)) return usage();
    Log::setProgram("peer");
    const int port = portNumber(options["--port"]);
    if (port == 0) return usage();
    const std::string listen = options.contains("--listen") ? options["--listen"] : "127.0.0.1";
    std::optional<kavri::EngineServer::Protocol> protocol;
    int origin = 0, front = 0;
    if (kind == "engine-member") {
        protocol = kavri::EngineServer::protocolNamed(options["--protocol"]);
        origin = portNumber(options["--origin"]);
        front = options.contains("--front-port") ? portNumber(options["--front-port"]) : -1;
        if (!protocol || origin == 0 || front == 0 || options["--dir"].empty()) return usage();
        front = std::max(front, 0);
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const std::string name = "[kavri-peer] " + (protocol ? kavri::EngineServer::nameOf(*protocol) : kind) + " " +
                             std::to_string(port);
    try {
        std::unique_ptr<kavri::MemberProxy> member;
        std::unique_ptr<kavri::OriginServer> originServer;
        std::optional<kavri::EngineProgram> engine;
        std::unique_ptr<kavri::EngineServer> server;
        if (kind == "member") {
            member = std::make_unique<kavri::MemberProxy>(
                static_cast<std::uint16_t>(port), [name](const std::string& line) { Log::line(name + ": " + line); });
        } else if (kind == "origin") {
            originServer = std::make_unique<kavri::OriginServer>(port);
        } else {
            std::string why;
            engine = kavri::EngineProgram::choose(std::getenv("KAVRI_ENGINE"), why);
            if (!engine) throw std::runtime_error("no engine to serve with: " + why);
            const std::filesystem::path dir = options["--dir"];
            server = std::make_unique<kavri::EngineServer>(*engine, dir, origin, *protocol, port, front, listen);
            const auto file = dir / "outbound.json";
            const mode_t old = ::umask(077);
            std::ofstream(file) << server->outbound("member").dump(2) << '\n';
            ::umask(old);
            Log::line(name + ": the engine (sing-box " + engine->version() + ", pid " +
                      std::to_string(server->process().pid()) + ") serves " +
                      (kavri::EngineServer::overUdp(*protocol) ? "UDP" : "TCP") + " " + std::to_string(port) +
                      "; the client's outbound in " + file.string());
        }
        Log::line(name + ": serving on " + listen + ":" +
                  std::to_string(port));
        int signal = 0;
        sigwait(&signals, &signal);
        Log::line(name + ": stopping");
    } catch (const std::exception& e) {
        Log::line(name + ": !! " + e.what());
        return 1;
    }
    return 0;
}
