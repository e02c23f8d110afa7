#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
// test) holds only its own thread; the others go on serving. Out of
// descriptors, new connections wait in the backlog until one is free: the
// listening socket rests until a connection closes, or until a try after 1
// ms, doubling up to 100 ms while they keep failing.
class ControllerServer : public httplib::Server {
public:
    ControllerServer();
    ~ControllerServer() override;
    ControllerServer(const ControllerServer&) = delete;
    ControllerServer& operator=(const ControllerServer&) = delete;

    // Serves on the address bound before (bind_to_port, bind_to_any_port)
    // with `threads` serving threads (fewer when not all of them can start);
    // returns at once. False when the server's descriptors cannot be made or
    // no thread can start.
    bool startServing(std::size_t threads);
    // Ends serving: no connection is taken any more, open ones are closed,
    // and the serving threads are joined (a request being served ends first).
    void stopServing();

    // Open connections beyond this many are closed after their request, and
    // each new one shuts down the one idle longest.
    static constexpr std::size_t maxOpenConnections = 64;

    // How many times the serving threads have woken so far, all together.
    std::uint64_t wakes() const { return wakes_; }

private:
    struct Connection;
    class ConnectionStream;

    void serveLoop();
    // Takes the connections that wait; false when it cannot take one now
    // (out of descriptors): the listening socket then rests.
    bool acceptAll();
    // Arms the listening socket again after a rest (a descriptor may be free).
    void endRest();
    // Closes the descriptors startServing made.
    void closeServing();
    // Serves the requests that have come on a connection; true while it
    // stays open (it waits for its next request again).
    bool serve(Connection& c);
    void close(Connection& c);
    // Under connectionsMutex_.
    void evictIdlest();
    bool arm(int fd, void* tag, bool modify);

    int epoll_ = -1;
    int wake_ = -1;   // an eventfd, readable once serving ends
    int retry_ = -1;  // a timerfd: the end of the listening socket's rest
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> wakes_{0};
    std::vector<std::thread> threads_;
    // Out of descriptors, the listening socket rests `firstRest` at first,
    // twice as long after each accept that fails again, up to `lastRest`.
    static constexpr std::chrono::milliseconds firstRest{1};
    static constexpr std::chrono::milliseconds lastRest{100};

    std::mutex connectionsMutex_;
    std::map<int, std::unique_ptr<Connection>> connections_;
    // Under connectionsMutex_: whether the listening socket rests (is not
    // armed), and how long its next rest lasts.
    bool resting_ = false;
    std::chrono::milliseconds rest_ = firstRest;
};

}  // namespace kavri
