// An engine program for tests of how a start ends, linked statically so that
// it runs in the engine's box as the real one does (the box lets the engine
// run only its own program and read only its own folders). It answers
// "version" as sing-box does; what its "check" and "run" do is read from the
// file "boxed-engine-mode" in the folder it is given (-D), one word each:
//   check: pass (ends at once, passed) or slow (passes after 2 s);
//   run:   ours (a controller on the configuration's address that answers
//          200 with the configuration's secret and 401 without it), open
//          (200 to anyone), dying (ours, ended after 0.3 s) or silent
//          (listens nowhere, runs 300 s).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The text value of the first `"key":"..."` in compact JSON.
std::string textAfter(const std::string& json, const std::string& key) {
    const std::string marker = "\"" + key + "\":\"";
    const auto at = json.find(marker);
    if (at == std::string::npos) return {};
    const auto start = at + marker.size();
    return json.substr(start, json.find('"', start) - start);
}

std::string word(const std::string& mode, const std::string& key) {
    std::istringstream in(mode);
    for (std::string k, v; in >> k >> v;)
        if (k == key) return v;
    return {};
}

int serve(const std::string& address, const std::string& secret, bool open) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return 2;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1)));
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        std::perror("FATAL listen");
        return 1;
    }
    std::printf("INFO clash-api: restful api listening at %s\n", address.c_str());
    std::fflush(stdout);
    for (;;) {
        const int client = ::accept(fd, nullptr, nullptr);
        if (client < 0) continue;
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const ssize_t got = ::read(client, buffer, sizeof buffer);
            if (got <= 0) break;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        const bool allowed = open || head.find("Authorization: Bearer " + secret + "\r\n") != std::string::npos;
        const std::string body = allowed ? R"({"version":"sing-box 1.12.25"})" : "";
        const std::string reply = std::string(allowed ? "HTTP/1.1 200 OK" : "HTTP/1.1 401 Unauthorized") +
                                  "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
        [[maybe_unused]] const auto sent = ::write(client, reply.data(), reply.size());
        ::close(client);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "version") {
        std::printf("sing-box version 1.12.25\n\nEnvironment: go1.24\n");
        return 0;
    }
    std::string config, folder;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "-c") == 0) config = argv[i + 1];
        if (std::strcmp(argv[i], "-D") == 0) folder = argv[i + 1];
    }
    const std::string mode = readAll(folder + "/boxed-engine-mode");
    if (command == "check") {
        if (word(mode, "check") == "slow") std::this_thread::sleep_for(std::chrono::seconds(2));
        return 0;
    }
    if (command != "run") return 2;
    const std::string run = word(mode, "run");
    if (run == "silent") {
        std::this_thread::sleep_for(std::chrono::seconds(300));
        return 0;
    }
    if (run == "dying")
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::_Exit(1);
        }).detach();
    const std::string text = readAll(config);
    return serve(textAfter(text, "external_controller"), textAfter(text, "secret"), run == "open");
}
