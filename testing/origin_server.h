#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace kavri {

// A plain HTTP origin on a free loopback port, for traffic sent through the
// engine and its members:
//   "/generate_204"  answers 204 (a heartbeat target);
//   "/hello"         answers 200 "hello";
//   "/stream"        an endless download in 16 KiB chunks, as fast as the
//                    client reads, until it goes away;
//   "/huge"          200 announcing a body of 10^15 bytes, sent in 16 KiB
//                    pieces as fast as the client reads, until it goes away;
//   "/bytes?n=N"     200 with a body of exactly N bytes (at most 1 GiB; 400
//                    past that or without a number), in 64 KiB pieces.
// Every request path is recorded.
class OriginServer {
public:
    // Serves on `port` (0: a free one) of `host`, an address of this
    // machine (or of the network namespace it is made in).
    explicit OriginServer(int port = 0, std::string host = "127.0.0.1");
    OriginServer(const OriginServer&) = delete;
    OriginServer& operator=(const OriginServer&) = delete;
    ~OriginServer();

    std::uint16_t port() const { return port_; }
    const std::string& host() const { return host_; }
    std::string hostPort() const { return host_ + ":" + std::to_string(port_); }
    std::string url(const std::string& path) const { return "http://" + hostPort() + path; }

    std::vector<std::string> paths() const;
    std::size_t hits(const std::string& path) const;

private:
    void record(const std::string& path);

    std::unique_ptr<httplib::Server> server_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
};

}  // namespace kavri
