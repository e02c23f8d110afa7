/*
 * Runs an HTTP origin on a background thread for tests. The constructor registers the routes,
 * binds the requested or a free port and blocks until the server runs. Every handler first appends
 * its path to paths_ under mutex_, where paths() and hits() read it. The streaming bodies check
 * stopping_ on each piece, so the destructor can stop the server while a client still reads.
 */
#include "testing/origin_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "platform/engine/http_server_tables.h"

namespace kavri {

OriginServer::OriginServer(int requestedPort, std::string host)
    : server_(std::make_unique<httplib::Server>()), host_(std::move(host)) {
    buildHttpServerTables();  // before this server's threads start
    httplib::Server& s = *server_;
    // A reader that stops reading for this long loses its stream; keeps the
    // teardown of a test with an abandoned download short.
    s.set_write_timeout(2, 0);
    s.Get("/generate_204", [this](const httplib::Request& req, httplib::Response& res) {
        record(req.path);
        res.status = 204;
    });
    s.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
        record(req.path);
        res.set_content("hello", "text/plain");
    });
    s.Get("/stream", [this](const httplib::Request& req, httplib::Response& res) {
        record(req.path);
        // Returning false ends the stream. That happens when the destructor has set stopping_ or
        // when a write to a departed client fails.
        res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
            static const std::string chunk(16 * 1024, 'x');
            return !stopping_ && sink.write(chunk.data(), chunk.size());
        });
    });
    s.Get("/huge", [this](const httplib::Request& req, httplib::Response& res) {
        record(req.path);
        // The declared length is 10^15 bytes. It is never reached, so the body only ends as
        // "/stream" does.
        res.set_content_provider(std::size_t{1'000'000'000'000'000}, "application/octet-stream",
                                 [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     static const std::string chunk(16 * 1024, 'x');
                                     return !stopping_ && sink.write(chunk.data(), chunk.size());
                                 });
    });
    s.Get("/bytes", [this](const httplib::Request& req, httplib::Response& res) {
        record(req.path);
        constexpr std::size_t kMost = std::size_t{1} << 30;
        const std::string n = req.get_param_value("n");
        std::size_t size = 0;
        // The value must be all digits. For example, "12abc" leaves end short of the text's end
        // and "-1" sets error, so both get 400, as does an empty n.
        const auto [end, error] = std::from_chars(n.data(), n.data() + n.size(), size);
        if (n.empty() || error != std::errc() || end != n.data() + n.size() || size > kMost) {
            res.status = 400;
            return;
        }
        res.set_content_provider(size, "application/octet-stream",
                                 [this](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                     static const std::string chunk(64 * 1024, 'x');
                                     // The provider is handed the bytes still owed, so the last
                                     // piece is cut to fit. For n=100000, the pieces are 65536
                                     // bytes and then 34464.
                                     return !stopping_ && sink.write(chunk.data(), std::min(length, chunk.size()));
                                 });
    });
    // Without the library's default SO_REUSEPORT, so that a port another
    // program listens on is refused rather than shared.
    s.set_socket_options([](int sock) {
        const int one = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    // Cleared so that an errno left by earlier code is not reported as the cause of this bind's
    // failure.
    errno = 0;
    const int port = requestedPort == 0 ? s.bind_to_any_port(host_)
                                        : (s.bind_to_port(host_, requestedPort) ? requestedPort : -1);
    if (port <= 0) {
        const int err = errno;
        throw std::runtime_error("cannot listen on " + host_ + ":" + std::to_string(requestedPort) +
                                 (err ? std::string(": ") + std::strerror(err) : std::string()));
    }
    // port lies in 1..65535 here, since the bind succeeded on requestedPort or on a port the
    // system chose.
    port_ = static_cast<std::uint16_t>(port);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

OriginServer::~OriginServer() {
    // Set before stop() so every content provider returns false on its next piece. Otherwise a
    // stream to a slow reader could hold up the join.
    stopping_ = true;
    server_->stop();
    thread_.join();
}

void OriginServer::record(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.push_back(path);
}

std::vector<std::string> OriginServer::paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
}

std::size_t OriginServer::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    // Only exact path matches are counted, and req.path has no query. For example, hits("/bytes")
    // counts every size requested.
    return static_cast<std::size_t>(std::count(paths_.begin(), paths_.end(), path));
}

}  // namespace kavri
