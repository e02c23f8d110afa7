#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavri {

// The tunnel host's socket: a Unix stream socket that speaks JSON lines to
// up to Limits::maxClients clients at once. One thread polls the listening
// socket and every client; replies and events from other threads are queued
// per client and written by that thread, so a slow client never blocks the
// caller. Only clients running as our own user or as root are kept
// (PeerCredentials).
//
// What a client can make the host hold is bounded (Limits): each turn of the
// loop reads at most a budget from each client and handles at most a few of
// its lines, so that no client delays another; a client whose replies wait
// unread is not read from until it reads them; queued output and partial
// lines have caps for all clients together, beyond which the client holding
// the most is dropped; a client that sends nothing after connecting (or stops
// in the middle of its first request) is closed after a short time; and when
// every place is taken, a new client takes the place of the one idle the
// longest (one without a request in flight). A client whose handling fails
// for want of memory is dropped; the host goes on.
class TunnelControlServer {
public:
    using ConnectionId = std::uint64_t;

    struct Handlers {
        // A trusted client connected (called before any of its requests).
        std::function<void(ConnectionId)> onConnect;
        // One request: a line that parsed as a JSON object. Lines that do not
        // are answered with an error here and never reach the handler. Each
        // request is answered exactly once, through reply().
        std::function<void(ConnectionId, const nlohmann::json& request)> onRequest;
    };

    struct Limits {
        // Clients served at once.
        std::size_t maxClients = 256;
        // A client that has not sent a whole request yet is closed once it
        // has sent nothing for this long.
        std::chrono::milliseconds silentLimit{10000};
        // Requests of one client that may wait for their replies; more are
        // answered with an error.
        std::size_t maxRequestsInFlight = 64;
        // Bytes read from one client in one turn of the loop, and lines
        // handled from it.
        std::size_t readBytesPerTurn = 64 * 1024;
        std::size_t linesPerTurn = 32;
        // A client with more output waiting than this is not read from until
        // it has read some.
        std::size_t readPauseBytes = 64 * 1024;
        // A client with more output waiting than this is dropped (status
        // events still queue up for a client that does not read).
        std::size_t maxClientOutput = 1024 * 1024;
        // Output waiting for all clients together, and partial request lines
        // held for all of them: beyond either, the client holding the most is
        // dropped.
        std::size_t maxTotalOutput = 16 * 1024 * 1024;
        std::size_t maxTotalInput = 32 * 1024 * 1024;
    };

    // What the server holds.
    struct Stats {
        std::size_t clients = 0;
        std::size_t queuedOutput = 0;   // bytes waiting to be written
        std::size_t bufferedInput = 0;  // bytes read and not yet handled, at the last turn's start
        std::uint64_t turns = 0;        // turns of the loop so far
    };

    // Creates the socket at `path` (mode 0600) and starts serving. One
    // server per path: a lock file next to it ("<path>.lock") is held while
    // the server lives; another server holding it, a live socket at the path
    // (another host answers there, even with a full backlog), or a path that
    // is not a socket makes it throw std::system_error, as does any failing
    // system call. The socket is made under a name of its own and renamed
    // into place once it listens; a socket file left by a dead process is
    // replaced.
    TunnelControlServer(std::filesystem::path path, Handlers handlers, Limits limits);
    TunnelControlServer(std::filesystem::path path, Handlers handlers);
    ~TunnelControlServer();
    TunnelControlServer(const TunnelControlServer&) = delete;
    TunnelControlServer& operator=(const TunnelControlServer&) = delete;

    // Stops serving, writes out what is queued for each client as far as its
    // socket takes it without waiting, closes every client and removes the
    // socket file when it is still the one this server made. Idempotent;
    // never call it from a handler.
    void stop();

    // Queue one JSON line to one client / to every client. Any thread, also
    // while or after stop() runs (then nothing is queued), until the server
    // is destroyed; a client that has gone is skipped.
    void send(ConnectionId client, const nlohmann::json& message);
    void broadcast(const nlohmann::json& message);
    // The answer to one of the client's requests: queued as send() does, and
    // the request no longer counts as in flight.
    void reply(ConnectionId client, const nlohmann::json& message);

    const std::filesystem::path& path() const { return path_; }
    Stats stats() const;

    static std::string serialize(const nlohmann::json& message);

private:
    struct Connection;
    enum class CloseReason : int;

    void bindSocket();
    void loop();
    // One turn of the loop; false once the server stops.
    bool turn(std::vector<pollfd>& fds, std::vector<Connection*>& polled);
    void acceptClients();
    // The client to close so that a new one can be served; null when every
    // client has a request in flight (under mutex_).
    Connection* evictionCandidateLocked();
    // Reads once and handles the lines that are in; false when the connection
    // is to be dropped.
    bool serve(Connection& c, short revents);
    // Whether the client's lines are handled now: not while it is on its way
    // out or its replies wait unread.
    bool takesLines(const Connection& c) const;
    void handleLines(Connection& c);
    void handleLine(Connection& c, std::string_view line);
    // Drops what the caps no longer allow (under mutex_).
    void enforceCapsLocked();
    void flushLocked(Connection& c);
    void queueLocked(Connection& c, const std::string& line);
    void sendTo(ConnectionId client, const nlohmann::json& message, bool answers);
    // Closes the client for `why`: logged for the first and every hundredth
    // of each reason (under mutex_).
    void closeLocked(Connection& c, CloseReason why);
    std::size_t liveClientsLocked() const;
    void wakeLoop();

    std::filesystem::path path_;
    Handlers handlers_;
    const Limits limits_;
    const int eventFd_;  // wakes the loop; open until the destructor, for late senders
    int listenFd_ = -1;
    int lockFd_ = -1;
    int spareFd_ = -1;  // see acceptClients()
    // Loop thread only.
    std::vector<char> readBuffer_;
    std::uint64_t refusedForDescriptors_ = 0;
    // Out of descriptors, with no spare to refuse a client with: when the
    // listening socket is watched again (sooner once a client leaves), and
    // the wait after that should the next accept fail too.
    std::optional<std::chrono::steady_clock::time_point> acceptRetryAt_;
    std::chrono::milliseconds acceptRetryDelay_;
    std::uint64_t closedFor_[8] = {};  // clients closed for each reason (under mutex_)
    std::size_t bufferedInput_ = 0;    // as the loop last counted it (under mutex_)
    std::uint64_t turns_ = 0;          // under mutex_
    dev_t socketDev_ = 0;
    ino_t socketIno_ = 0;

    mutable std::mutex mutex_;
    std::map<ConnectionId, std::unique_ptr<Connection>> connections_;
    ConnectionId nextId_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kavri
