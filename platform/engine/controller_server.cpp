#include "platform/engine/controller_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/runtime/log.h"
#include "platform/runtime/thread_body.h"

namespace kavri {
namespace {

// The text form and port of a socket address, as the library gives them to
// its handlers.
void addressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        port = ntohs(a.sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
        ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        port = ntohs(a.sin6_port);
    }
    ip = text;
}

void setTimeout(int fd, int option, time_t sec, time_t usec) {
    timeval tv{};
    tv.tv_sec = sec;
    tv.tv_usec = static_cast<suseconds_t>(usec);
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Reply bytes are sent once the reply is whole, or in pieces of this size.
constexpr std::size_t kSendAt = 64 * 1024;
constexpr std::size_t kReceiveBytes = 16 * 1024;

}  // namespace

struct ControllerServer::Connection {
    int fd = -1;
    bool closeAfterOne = false;  // taken over the bound of open connections
    // When it last was taken or served (steady-clock ticks), and whether it
    // was told to end to make room (under the server's connections lock).
    std::atomic<std::int64_t> lastUsed{0};
    bool evicted = false;
    std::string remoteIp, localIp;
    int remotePort = 0, localPort = 0;
    std::string in;  // received, not yet read: in[inAt..]
    std::size_t inAt = 0;
    std::uint64_t readBytes = 0;  // handed to the library, all requests
    std::uint64_t bodyEnd = 0;    // where the body of the request being served ends
    std::string out;  // written, not yet sent
    // Held by the thread that serves the connection: the next thread to be
    // woken for it takes its state from there.
    std::mutex serving;

    bool buffered() const { return inAt < in.size(); }
};

// A connection as the library's request handling reads and writes it:
// reads come from what was received before, else from one receive; writes
// gather until the reply is whole (flush), so a short reply goes out in one
// send. The socket itself waits at most the server's read and write
// timeouts (SO_RCVTIMEO, SO_SNDTIMEO).
class ControllerServer::ConnectionStream final : public httplib::Stream {
public:
    explicit ConnectionStream(Connection& c) : c_(c) {}

    bool is_readable() const override { return c_.buffered() || ready(POLLIN); }
    bool is_writable() const override { return ready(POLLOUT); }

    ssize_t read(char* ptr, size_t size) override {
        if (!c_.buffered()) {
            c_.in.resize(kReceiveBytes);
            c_.inAt = 0;
            ssize_t n;
            do n = ::recv(c_.fd, c_.in.data(), c_.in.size(), 0);
            while (n < 0 && errno == EINTR);
            c_.in.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            if (n <= 0) return n;
        }
        const std::size_t n = std::min(size, c_.in.size() - c_.inAt);
        std::memcpy(ptr, c_.in.data() + c_.inAt, n);
        c_.inAt += n;
        c_.readBytes += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        c_.out.append(ptr, size);
        if (c_.out.size() >= kSendAt && !flush()) return -1;
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.remoteIp;
        port = c_.remotePort;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.localIp;
        port = c_.localPort;
    }
    socket_t socket() const override { return c_.fd; }

    // Sends what was written; false when the peer did not take it all.
    bool flush() {
        std::size_t sent = 0;
        while (sent < c_.out.size()) {
            const ssize_t n = ::send(c_.fd, c_.out.data() + sent, c_.out.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                c_.out.clear();
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        c_.out.clear();
        return true;
    }

private:
    bool ready(short events) const {
        pollfd p{c_.fd, events, 0};
        int n;
        do n = ::poll(&p, 1, 5000);
        while (n < 0 && errno == EINTR);
        return n > 0;
    }

    Connection& c_;
};

ControllerServer::ControllerServer() = default;

ControllerServer::~ControllerServer() {
    stopServing();
    if (const socket_t s = svr_sock_.exchange(INVALID_SOCKET); s != INVALID_SOCKET) ::close(s);
}

bool ControllerServer::arm(int fd, void* tag, bool modify) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLONESHOT;
    e.data.ptr = tag;
    return ::epoll_ctl(epoll_, modify ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e) == 0;
}

bool ControllerServer::startServing(std::size_t threads) {
    listener_ = svr_sock_;
    if (listener_ == INVALID_SOCKET || threads == 0) return false;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    retry_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    const int flags = ::fcntl(listener_, F_GETFL);
    epoll_event wake{};
    wake.events = EPOLLIN;  // level-triggered: once it is readable, every thread sees it
    wake.data.ptr = &wake_;
    if (epoll_ < 0 || wake_ < 0 || retry_ < 0 || flags < 0 || ::fcntl(listener_, F_SETFL, flags | O_NONBLOCK) < 0 ||
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake) != 0 || !arm(retry_, &retry_, false) ||
        !arm(listener_, &listener_, false)) {
        closeServing();
        return false;
    }
    try {
        for (std::size_t i = 0; i < threads; ++i)
            threads_.emplace_back([this] { ThreadBody::run("the engine's controller", [this] { serveLoop(); }); });
    } catch (const std::system_error&) {
        // Served by the threads that started, if any.
        if (threads_.empty()) {
            closeServing();
            return false;
        }
    }
    return true;
}

void ControllerServer::closeServing() {
    for (int* fd : {&epoll_, &wake_, &retry_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void ControllerServer::stopServing() {
    if (epoll_ < 0) return;
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    {
        // A request still being read or written ends at once.
        const std::lock_guard lock(connectionsMutex_);
        for (const auto& [fd, c] : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
    for (const auto& [fd, c] : connections_) ::close(fd);
    connections_.clear();
    closeServing();
    if (const socket_t s = svr_sock_.exchange(INVALID_SOCKET); s != INVALID_SOCKET) ::close(s);
    listener_ = -1;
}

void ControllerServer::serveLoop() {
    while (!stopping_) {
        // One event at a time: the thread that takes it serves it, and a
        // long request holds no other connection's.
        epoll_event e{};
        const int n = ::epoll_wait(epoll_, &e, 1, -1);
        wakes_.fetch_add(1, std::memory_order_relaxed);
        if (n < 0 && errno != EINTR) return;
        if (n <= 0) continue;
        if (e.data.ptr == &wake_) return;
        if (e.data.ptr == &listener_) {
            if (acceptAll()) arm(listener_, &listener_, true);
            continue;
        }
        if (e.data.ptr == &retry_) {
            std::uint64_t expirations;
            [[maybe_unused]] const auto read = ::read(retry_, &expirations, sizeof expirations);
            endRest();
            continue;
        }
        auto& c = *static_cast<Connection*>(e.data.ptr);
        bool open;
        {
            // Armed again under the lock: the thread that its next request
            // wakes takes the lock after this one.
            const std::lock_guard lock(c.serving);
            open = serve(c) && arm(c.fd, &c, true);
        }
        if (!open) close(c);
    }
}

bool ControllerServer::acceptAll() {
    for (;;) {
        sockaddr_storage remote{};
        socklen_t length = sizeof remote;
        const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&remote), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED) continue;
            if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) return true;
            // Out of descriptors (or memory): the connection waits in the
            // backlog, and would wake a thread at once again. The listening
            // socket rests until a connection closes or the rest ends.
            bool timed, first;
            {
                const std::lock_guard lock(connectionsMutex_);
                resting_ = true;
                first = rest_ == firstRest;
                itimerspec rest{};
                rest.it_value.tv_sec = rest_.count() / 1000;
                rest.it_value.tv_nsec = static_cast<long>(rest_.count() % 1000) * 1'000'000;
                rest_ = std::min(rest_ * 2, lastRest);
                timed = ::timerfd_settime(retry_, 0, &rest, nullptr) == 0 && arm(retry_, &retry_, true);
            }
            if (first)
                Log::line(std::string("[engine] controller: cannot take a new connection (") + std::strerror(error) +
                          "); new connections wait until it can");
            if (!timed) {
                std::this_thread::sleep_for(lastRest);  // no timer: this thread waits the rest out itself
                endRest();
            }
            return false;
        }
        bool over, rested;
        {
            const std::lock_guard lock(connectionsMutex_);
            rested = std::exchange(rest_, firstRest) != firstRest;
            over = connections_.size() >= maxOpenConnections;
            if (over) evictIdlest();
        }
        if (rested) Log::line("[engine] controller: new connections are taken again");
        auto c = std::make_unique<Connection>();
        {
            // Made under the lock that the thread serving it takes.
            const std::lock_guard made(c->serving);
            c->fd = fd;
            c->closeAfterOne = over;
            c->lastUsed = std::chrono::steady_clock::now().time_since_epoch().count();
            setTimeout(fd, SO_RCVTIMEO, read_timeout_sec_, read_timeout_usec_);
            setTimeout(fd, SO_SNDTIMEO, write_timeout_sec_, write_timeout_usec_);
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            addressOf(remote, c->remoteIp, c->remotePort);
            sockaddr_storage local{};
            length = sizeof local;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
                addressOf(local, c->localIp, c->localPort);
        }
        Connection* raw = c.get();
        {
            const std::lock_guard lock(connectionsMutex_);
            connections_.emplace(fd, std::move(c));
        }
        if (!arm(fd, raw, false)) close(*raw);
    }
}

void ControllerServer::evictIdlest() {
    // Connections that never ask (or ask no more) would otherwise hold their
    // descriptors for good: past the bound, the one idle longest is shut
    // down. Its end wakes a serving thread, which closes it as any other.
    Connection* idlest = nullptr;
    for (const auto& [fd, c] : connections_) {
        if (c->evicted) continue;
        const std::unique_lock idle(c->serving, std::try_to_lock);  // not one being served
        if (idle && (!idlest || c->lastUsed < idlest->lastUsed)) idlest = c.get();
    }
    if (!idlest) return;
    idlest->evicted = true;
    ::shutdown(idlest->fd, SHUT_RDWR);
}

bool ControllerServer::serve(Connection& c) {
    ConnectionStream stream(c);
    c.lastUsed = std::chrono::steady_clock::now().time_since_epoch().count();
    do {
        const bool closeAfter = c.closeAfterOne || stopping_;
        bool closed = false;
        // Its head has been read when this runs, and no byte beyond it.
        const auto noteBody = [&c](httplib::Request& req) {
            std::uint64_t length = 0;
            const std::string text = req.get_header_value("Content-Length");
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
            const bool known = !req.has_header("Transfer-Encoding") &&
                               (text.empty() || (ec == std::errc() && end == text.data() + text.size()));
            c.bodyEnd = known ? c.readBytes + length : UINT64_MAX;
        };
        c.bodyEnd = 0;
        const bool ok = process_request(stream, closeAfter, closed, noteBody);
        // A reply given without reading the body (a refused secret) leaves
        // the body where the next request would be read: the connection
        // ends instead.
        const bool bodyLeft = c.readBytes < c.bodyEnd;
        if (!stream.flush() || !ok || closed || closeAfter || bodyLeft) return false;
    } while (c.buffered());  // a request sent behind the one before
    return true;
}

void ControllerServer::close(Connection& c) {
    std::unique_ptr<Connection> gone;  // freed once the lock is let go
    const std::lock_guard lock(connectionsMutex_);
    const auto it = connections_.find(c.fd);
    if (it == connections_.end()) return;
    ::close(c.fd);
    gone = std::move(it->second);
    connections_.erase(it);
    // A descriptor is free: a connection waiting in the backlog takes it.
    if (std::exchange(resting_, false)) arm(listener_, &listener_, true);
}

void ControllerServer::endRest() {
    const std::lock_guard lock(connectionsMutex_);
    if (std::exchange(resting_, false)) arm(listener_, &listener_, true);
}

}  // namespace kavri
