#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kavri {

// The controller's HTTP server: cpp-httplib's routes and request handling,
// with connections of our own. A connection stays open between requests (a
// reader that keeps it asks again without a new TCP connection), and waits
// in the kernel's readiness list while idle, so an open connection costs no
// wake-up until its next request comes. Every serving thread waits on that
// list itself: the one that is woken serves the request it was woken for,
// without handing it to another thread. A request that takes long (a delay
// test) holds only its own thread; the others go on serving.
class ControllerServer : public httplib::Server {
public:
    ControllerServer();
    ~ControllerServer() override;
    ControllerServer(const ControllerServer&) = delete;
    ControllerServer& operator=(const ControllerServer&) = delete;

    // Serves on the address bound before (bind_to_port, bind_to_any_port)
    // with `threads` serving threads; returns at once. False when the
    // server's descriptors cannot be made.
    bool startServing(std::size_t threads);
    // Ends serving: no connection is taken any more, open ones are closed,
    // and the serving threads are joined (a request being served ends first).
    void stopServing();

    // Open connections beyond this many are closed after their request, and
    // each new one shuts down the one idle longest.
    static constexpr std::size_t maxOpenConnections = 64;

private:
    struct Connection;
    class ConnectionStream;

    void serveLoop();
    void acceptAll();
    // Serves the requests that have come on a connection; true while it
    // stays open (it waits for its next request again).
    bool serve(Connection& c);
    void close(Connection& c);
    // Under connectionsMutex_.
    void evictIdlest();
    bool arm(int fd, void* tag, bool modify);

    int epoll_ = -1;
    int wake_ = -1;  // an eventfd, readable once serving ends
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;

    std::mutex connectionsMutex_;
    std::map<int, std::unique_ptr<Connection>> connections_;
};

}  // namespace kavri
