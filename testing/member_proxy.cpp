/*
 * Runs the loopback forward proxy. Each accepted connection is wrapped in a shared Link,
 * registered in live_, relayed on its server thread until it ends, then removed and logged. relay
 * reads the first bytes to choose SOCKS5 or an HTTP head, records the request, dials the
 * destination, then hands both sockets to ByteRelay, whose hooks count bytes and hold while
 * stalled. mutex_ guards the kill and stall flags, the request list, the byte total and the live
 * list. stop closes every registered Link from another thread, and unstalled_ wakes stalled relays
 * so they can end.
 */
#include "testing/member_proxy.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>

#include "platform/net/byte_relay.h"
#include "platform/net/net_error.h"
#include "platform/net/proxy_request_head.h"
#include "platform/net/socks5.h"
#include "platform/net/tcp_listener.h"

namespace kavri {

// A client and its upstream, closable from the killing thread.
struct MemberProxy::Link {
    std::mutex mutex;
    bool closed = false;
    TcpSocket client;
    TcpSocket upstream;

    explicit Link(TcpSocket c) : client(std::move(c)) {}
    // The closed check under the Link's mutex covers a close() that ran while the dial was in
    // flight: the new upstream is shut at once instead of living on unclosed.
    void setUpstream(TcpSocket s) {
        std::lock_guard lock(mutex);
        upstream = std::move(s);
        if (closed) upstream.shutdownBoth();
    }
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        client.shutdownBoth();
        upstream.shutdownBoth();
    }
};

namespace {

constexpr auto dialTimeout = std::chrono::seconds(5);

void replyStatus(TcpSocket& client, const std::string& statusLine) {
    try {
        client.writeAll("HTTP/1.1 " + statusLine + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } catch (const NetError&) {
    }
}

// Closes with a reset, as a host with nothing on the port answers.
void reset(TcpSocket& socket) {
    // Linger on with a zero timeout makes close() send a reset rather than an orderly shutdown.
    const linger abort{1, 0};
    setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    socket.close();
}

}  // namespace

MemberProxy::MemberProxy(std::uint16_t port, Log log) : log_(std::move(log)) {
    auto listener = std::make_unique<TcpListener>("127.0.0.1", port);
    port_ = listener->port();
    server_ = std::make_unique<TcpServer>(std::move(listener),
                                          [this](TcpSocket client, std::stop_token stop) { serve(std::move(client), stop); });
}

// The server stops first because its threads run serve, which still uses mutex_, live_ and log_.
MemberProxy::~MemberProxy() { server_->stop(); }

void MemberProxy::stop() {
    std::vector<std::shared_ptr<Link>> links;
    {
        std::lock_guard lock(mutex_);
        killed_ = true;
        // The links are copied under the lock and closed after it is released, so stop never holds
        // mutex_ and a Link's mutex together; the shared_ptr copies keep each Link alive even if
        // serve erases it meanwhile.
        links = live_;
    }
    // Wakes relays held in waitWhileStalled; their predicate now sees killed_, so they stop
    // waiting.
    unstalled_.notify_all();
    for (const auto& l : links) l->close();
}

// Only the flag changes: the listener stayed open, so new connections are served again on the same
// port, while connections closed by stop stay closed.
void MemberProxy::start() {
    std::lock_guard lock(mutex_);
    killed_ = false;
}

bool MemberProxy::running() const {
    std::lock_guard lock(mutex_);
    return !killed_;
}

void MemberProxy::setStalled(bool stalled) {
    {
        std::lock_guard lock(mutex_);
        stalled_ = stalled;
    }
    unstalled_.notify_all();
}

std::vector<MemberProxy::Request> MemberProxy::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t MemberProxy::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool MemberProxy::sawTarget(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    return std::any_of(requests_.begin(), requests_.end(),
                       [&](const Request& r) { return r.target.find(fragment) != std::string::npos; });
}

void MemberProxy::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

std::uint64_t MemberProxy::bytesRelayed() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t MemberProxy::liveConnections() const {
    std::lock_guard lock(mutex_);
    return live_.size();
}

void MemberProxy::record(Request request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

bool MemberProxy::waitWhileStalled(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // Also wakes on a stop request; the result is true only when bytes may move again.
    unstalled_.wait(lock, stop, [&] { return !stalled_ || killed_; });
    return !stop.stop_requested() && !killed_;
}

void MemberProxy::serve(TcpSocket socket, std::stop_token stop) {
    auto link = std::make_shared<Link>(std::move(socket));
    {
        std::lock_guard lock(mutex_);
        // A killed proxy resets the connection before registering it, so the client sees it as a
        // closed port.
        if (killed_) return reset(link->client);
        live_.push_back(link);
    }
    // Closing the link when the server stops unblocks any read or write this thread is waiting in.
    std::stop_callback onStop(stop, [link] { link->close(); });
    const std::string outcome = relay(link, stop);
    {
        std::lock_guard lock(mutex_);
        live_.erase(std::find(live_.begin(), live_.end(), link));
    }
    if (log_ && !outcome.empty()) log_(outcome);
}

std::string MemberProxy::relay(const std::shared_ptr<Link>& link, std::stop_token stop) {
    std::string asked;  // the request, as the log names it
    std::uint64_t up = 0;
    std::uint64_t down = 0;
    try {
        std::array<char, 4096> first{};
        // One read decides the protocol; its bytes are handed to the parser as already read. Zero
        // bytes means the client closed before asking anything, which logs nothing.
        const std::size_t n = link->client.readSome(first.data(), first.size());
        if (n == 0) return {};
        const std::string initial(first.data(), n);
        // A SOCKS5 greeting starts with version byte 5, which no HTTP method does.
        if (initial[0] == '\x05') {
            const auto to = Socks5::readConnectRequest(link->client, initial);
            if (!to) return {};
            asked = "SOCKS5 " + to->text();
            record({"SOCKS5", to->text()});
            try {
                link->setUpstream(TcpSocket::connect(*to, dialTimeout));
            } catch (const NetError& e) {
                Socks5::reply(link->client, false);
                return asked + ": cannot connect (" + e.what() + ")";
            }
            Socks5::reply(link->client, true);
        } else {
            const auto head = ProxyRequestHead::read(link->client, initial);
            if (!head) return {};
            asked = head->method + " " + head->target;
            record({head->method, head->target});
            const auto to = head->destination();
            if (!to) {
                replyStatus(link->client, "400 Bad Request");
                return asked + ": 400, no destination";
            }
            try {
                link->setUpstream(TcpSocket::connect(*to, dialTimeout));
            } catch (const NetError& e) {
                replyStatus(link->client, "502 Bad Gateway");
                return asked + ": 502, cannot connect (" + e.what() + ")";
            }
            // A CONNECT passes on only the bytes that arrived after its head, after answering 200;
            // other requests send the head as forward(false) builds it. Either way these bytes
            // count toward the upload total.
            const std::string toUpstream = head->isConnect() ? head->body : head->forward(false);
            if (head->isConnect()) link->client.writeAll("HTTP/1.1 200 Connection established\r\n\r\n");
            if (!toUpstream.empty()) link->upstream.writeAll(toUpstream);
            up += toUpstream.size();
        }
        ByteRelay::Hooks hooks;
        // The shared total is updated under mutex_ because bytesRelayed reads it from other
        // threads.
        hooks.onUpload = [this, &up](std::size_t bytes) {
            up += bytes;
            std::lock_guard lock(mutex_);
            bytes_ += bytes;
        };
        hooks.onDownload = [this, &down](std::size_t bytes) {
            down += bytes;
            std::lock_guard lock(mutex_);
            bytes_ += bytes;
        };
        hooks.beforeMove = [this, stop] { return waitWhileStalled(stop); };
        ByteRelay::run(link->client, link->upstream, hooks);
    } catch (const NetError& e) {
        // A failure before any destination was asked leaves the log empty.
        return asked.empty() ? std::string() : asked + ": failed (" + e.what() + ")";
    }
    return asked + ": " + std::to_string(up) + " bytes up, " + std::to_string(down) + " down";
}

}  // namespace kavri
