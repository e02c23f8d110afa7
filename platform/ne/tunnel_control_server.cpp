#include "platform/ne/tunnel_control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "platform/ne/peer_credentials.h"
#include "platform/ne/tunnel_control_line_reader.h"
#include "platform/ne/tunnel_control_protocol.h"
#include "platform/runtime/log.h"
#include "platform/runtime/thread_body.h"

namespace kavri {
namespace {

using SteadyClock = std::chrono::steady_clock;

// New clients taken in one turn of the loop.
constexpr int kAcceptsPerTurn = 16;
// Out of descriptors, the next accept is tried after this long, twice as
// long after each that fails, up to the last.
constexpr std::chrono::milliseconds kFirstAcceptRetry{1};
constexpr std::chrono::milliseconds kLastAcceptRetry{100};
// A buffer emptied with more room than this gives the room back.
constexpr std::size_t kKeptCapacity = 64 * 1024;

// A descriptor held in reserve: given up for a moment to accept (and close)
// a client when the process has no other descriptor left.
int openSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof addr.sun_path)
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path too long: " + text);
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

// Whether a process listens on the socket at `addr`. The connect never
// waits: a listener whose backlog is full answers EAGAIN at once, and counts
// as live.
bool answers(const sockaddr_un& addr, const std::filesystem::path& path) {
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) fail("socket");
    const int rc = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int error = errno;
    ::close(probe);
    if (rc == 0 || error == EAGAIN || error == EINPROGRESS) return true;
    if (error == ECONNREFUSED || error == ENOENT) return false;
    errno = error;
    fail("cannot probe " + path.string());
}

nlohmann::json errorReply(std::string message, nlohmann::json id = nullptr) {
    return {{"id", std::move(id)}, {"ok", false}, {"error", std::move(message)}};
}

}  // namespace

// Why the loop closed a client, for its log lines.
enum class TunnelControlServer::CloseReason : int { silent, evicted, tooMuchOutput, tooMuchInput, noMemory, failed };

struct TunnelControlServer::Connection {
    ConnectionId id = 0;
    int fd = -1;
    // Loop thread only.
    TunnelControlLineReader in;          // read and not yet handled; replies still go out once it ended
    bool spoke = false;                  // a line came
    SteadyClock::time_point heardAt;     // when it connected, or its last line came
    SteadyClock::time_point lastByteAt;  // when it connected, or its last bytes came
    // Under mutex_.
    std::string out;
    std::size_t outOff = 0;
    std::size_t inFlight = 0;  // requests handed on and not yet answered
    bool closeAfterFlush = false;
    bool dead = false;

    std::size_t pendingOut() const { return out.size() - outOff; }
};

std::string TunnelControlServer::serialize(const nlohmann::json& message) {
    // Texts from a provider may hold ill-formed UTF-8; replace it rather than
    // fail the whole line.
    std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    return line;
}

TunnelControlServer::TunnelControlServer(std::filesystem::path path, Handlers handlers, Limits limits)
    : path_(std::move(path)),
      handlers_(std::move(handlers)),
      limits_(limits),
      eventFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      acceptRetryDelay_(kFirstAcceptRetry) {
    if (eventFd_ < 0) fail("eventfd");
    spareFd_ = openSpare();
    try {
        bindSocket();
        try {
            thread_ = std::thread([this] { ThreadBody::run("the tunnel host's socket loop", [this] { loop(); }); });
        } catch (const std::system_error& e) {
            throw std::system_error(e.code(), "cannot start the socket loop");
        }
    } catch (...) {
        if (listenFd_ >= 0) {
            struct stat st {};
            if (lstat(path_.c_str(), &st) == 0 && st.st_dev == socketDev_ && st.st_ino == socketIno_)
                unlink(path_.c_str());
            ::close(listenFd_);
        }
        if (lockFd_ >= 0) ::close(lockFd_);
        ::close(eventFd_);
        if (spareFd_ >= 0) ::close(spareFd_);
        throw;
    }
}

TunnelControlServer::TunnelControlServer(std::filesystem::path path, Handlers handlers)
    : TunnelControlServer(std::move(path), std::move(handlers), Limits{}) {}

TunnelControlServer::~TunnelControlServer() {
    stop();
    // Only now: a sender that queued before the stop may still be about to
    // wake the loop, and must find this descriptor, not one reused since.
    ::close(eventFd_);
}

void TunnelControlServer::bindSocket() {
    const sockaddr_un addr = addressOf(path_);
    // One server per path: whoever holds the lock owns the path, so two
    // hosts starting together never both take it. The lock goes with the
    // process, however it ends.
    const std::filesystem::path lockPath = path_.native() + ".lock";
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) fail("open " + lockPath.string());
    if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            throw std::system_error(EADDRINUSE, std::generic_category(),
                                    "another tunnel host serves " + path_.string());
        fail("lock " + lockPath.string());
    }
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw std::system_error(EEXIST, std::generic_category(), "not a socket: " + path_.string());
        // Left by a host that died, unless something answers there (a host
        // that does not take the lock); never take a live host's place.
        if (answers(addr, path_))
            throw std::system_error(EADDRINUSE, std::generic_category(),
                                    "another tunnel host listens on " + path_.string());
    }
    // Made under a name of our own, given its mode and made to listen before
    // it takes the path: the path never shows a socket that is not ready, and
    // the mode is set on the file this process made.
    const std::filesystem::path temporary = path_.native() + ".tmp-" + std::to_string(getpid());
    const sockaddr_un temporaryAddr = addressOf(temporary);
    if (unlink(temporary.c_str()) != 0 && errno != ENOENT) fail("unlink " + temporary.string());
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) fail("socket");
    if (bind(listenFd_, reinterpret_cast<const sockaddr*>(&temporaryAddr), sizeof temporaryAddr) != 0)
        fail("bind " + temporary.string());
    auto failBound = [&](const std::string& what) {
        const int saved = errno;
        unlink(temporary.c_str());
        errno = saved;
        fail(what);
    };
    // Peer credentials are the real guard (the directory may be open to
    // all); the mode keeps other users from even connecting.
    if (chmod(temporary.c_str(), 0600) != 0 || lstat(temporary.c_str(), &st) != 0)
        failBound("chmod " + temporary.string());
    if (listen(listenFd_, 16) != 0) failBound("listen");
    if (rename(temporary.c_str(), path_.c_str()) != 0) failBound("rename " + temporary.string());
    socketDev_ = st.st_dev;
    socketIno_ = st.st_ino;
}

void TunnelControlServer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    wakeLoop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& [id, c] : connections_) {
        flushLocked(*c);  // the last events (disconnected) still go out, if the client has room
        ::close(c->fd);
    }
    connections_.clear();
    if (listenFd_ >= 0) {
        // Only the socket this server made: another host may have taken the
        // path since (its lock file was replaced).
        struct stat st {};
        if (lstat(path_.c_str(), &st) == 0 && st.st_dev == socketDev_ && st.st_ino == socketIno_)
            unlink(path_.c_str());
        ::close(listenFd_);
        listenFd_ = -1;
    }
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
    if (spareFd_ >= 0) {
        ::close(spareFd_);
        spareFd_ = -1;
    }
}

void TunnelControlServer::wakeLoop() {
    const std::uint64_t one = 1;
    (void)!write(eventFd_, &one, sizeof one);
}

void TunnelControlServer::queueLocked(Connection& c, const std::string& line) {
    if (c.dead || c.closeAfterFlush) return;
    if (c.pendingOut() + line.size() > limits_.maxClientOutput) {
        c.dead = true;  // logged by the loop when it closes it
        return;
    }
    try {
        c.out += line;
    } catch (const std::bad_alloc&) {
        c.dead = true;
    }
}

void TunnelControlServer::sendTo(ConnectionId client, const nlohmann::json& message, bool answers) {
    std::string line;
    try {
        line = serialize(message);
    } catch (const std::bad_alloc&) {
        Log::line("[Kavri] !! tunnel host: no memory for a line to a client");
        std::lock_guard lock(mutex_);
        if (auto it = connections_.find(client); it != connections_.end()) it->second->dead = true;
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        auto it = connections_.find(client);
        if (it == connections_.end()) return;
        Connection& c = *it->second;
        if (answers && c.inFlight > 0) --c.inFlight;
        queueLocked(c, line);
    }
    wakeLoop();
}

void TunnelControlServer::send(ConnectionId client, const nlohmann::json& message) { sendTo(client, message, false); }

void TunnelControlServer::reply(ConnectionId client, const nlohmann::json& message) { sendTo(client, message, true); }

void TunnelControlServer::broadcast(const nlohmann::json& message) {
    std::string line;
    try {
        line = serialize(message);
    } catch (const std::bad_alloc&) {
        Log::line("[Kavri] !! tunnel host: no memory for an event to the clients");
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        for (auto& [id, c] : connections_) queueLocked(*c, line);
    }
    wakeLoop();
}

TunnelControlServer::Stats TunnelControlServer::stats() const {
    std::lock_guard lock(mutex_);
    Stats s;
    for (const auto& [id, c] : connections_) {
        if (c->dead) continue;
        ++s.clients;
        s.queuedOutput += c->pendingOut();
    }
    s.bufferedInput = bufferedInput_;
    s.turns = turns_;
    return s;
}

void TunnelControlServer::flushLocked(Connection& c) {
    while (!c.dead && c.outOff < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.outOff += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            c.dead = true;
        }
    }
    if (c.outOff == c.out.size()) {
        if (c.out.capacity() > kKeptCapacity)
            std::string().swap(c.out);
        else
            c.out.clear();
        c.outOff = 0;
        if (c.closeAfterFlush) c.dead = true;
    } else if (c.outOff > kKeptCapacity) {
        c.out.erase(0, c.outOff);
        c.outOff = 0;
    }
}


void TunnelControlServer::closeLocked(Connection& c, CloseReason why) {
    if (c.dead) return;
    c.dead = true;
    const char* text = "closed a client";
    const char* farewell = nullptr;  // what the client reads last, if it reads
    switch (why) {
        case CloseReason::silent:
            text = "closed a client that sent nothing";
            farewell = "closed: no request came";
            break;
        case CloseReason::evicted:
            text = "closed an idle client to serve a new one (every place was taken)";
            farewell = "closed: another client needed the place";
            break;
        case CloseReason::tooMuchOutput: text = "dropped a client that does not read its replies"; break;
        case CloseReason::tooMuchInput:
            text = "dropped the client with the longest unfinished request (the input budget is spent)";
            break;
        case CloseReason::noMemory: text = "dropped a client: no memory for its request"; break;
        case CloseReason::failed: text = "dropped a client whose request failed"; break;
    }
    if (farewell && c.pendingOut() == 0) {
        const std::string line = std::string(R"({"id":null,"ok":false,"error":")") + farewell + "\"}\n";
        (void)!::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    const std::uint64_t count = ++closedFor_[static_cast<int>(why)];
    if (count == 1 || count % 100 == 0)
        Log::line(std::string("[Kavri] tunnel host: ") + text + " (#" + std::to_string(count) + ")");
}

std::size_t TunnelControlServer::liveClientsLocked() const {
    std::size_t live = 0;
    for (const auto& [id, c] : connections_) live += !c->dead;
    return live;
}

TunnelControlServer::Connection* TunnelControlServer::evictionCandidateLocked() {
    // A client on its way out first, then one that never sent a whole
    // request (the one that sent nothing the longest), then the one heard
    // from the longest ago. A client waiting for a reply is never one.
    Connection* best = nullptr;
    auto rank = [](const Connection& c) { return c.closeAfterFlush ? 0 : c.spoke ? 2 : 1; };
    auto since = [](const Connection& c) { return c.spoke ? c.heardAt : c.lastByteAt; };
    for (auto& [id, owned] : connections_) {
        Connection& c = *owned;
        if (c.dead || c.inFlight > 0) continue;
        if (!best || rank(c) < rank(*best) || (rank(c) == rank(*best) && since(c) < since(*best))) best = &c;
    }
    return best;
}

void TunnelControlServer::enforceCapsLocked() {
    std::size_t totalOut = 0, totalIn = 0;
    for (auto& [id, c] : connections_) {
        if (c->dead) continue;
        if (c->pendingOut() > limits_.maxClientOutput) {
            closeLocked(*c, CloseReason::tooMuchOutput);
            continue;
        }
        totalOut += c->pendingOut();
        totalIn += c->in.size();
    }
    // The client holding the most goes first: the others may be fine.
    auto largest = [&](auto size) {
        Connection* most = nullptr;
        for (auto& [id, c] : connections_)
            if (!c->dead && (!most || size(*c) > size(*most))) most = c.get();
        return most;
    };
    while (totalOut > limits_.maxTotalOutput) {
        Connection* most = largest([](const Connection& c) { return c.pendingOut(); });
        totalOut -= most->pendingOut();
        totalIn -= most->in.size();
        closeLocked(*most, CloseReason::tooMuchOutput);
    }
    while (totalIn > limits_.maxTotalInput) {
        Connection* most = largest([](const Connection& c) { return c.in.size(); });
        totalIn -= most->in.size();
        closeLocked(*most, CloseReason::tooMuchInput);
    }
    bufferedInput_ = totalIn;
}

void TunnelControlServer::acceptClients() {
    for (int accepted = 0; accepted < kAcceptsPerTurn; ++accepted) {
        Connection* evict = nullptr;
        {
            // At the cap a new client takes an idle client's place; with none
            // idle, the rest wait in the backlog.
            std::lock_guard lock(mutex_);
            if (liveClientsLocked() >= limits_.maxClients && !(evict = evictionCandidateLocked())) return;
        }
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED) continue;
            const bool outOfDescriptors = error == EMFILE || error == ENFILE;
            if (!outOfDescriptors && error != ENOBUFS && error != ENOMEM) return;  // EAGAIN: the next poll tries again
            if (outOfDescriptors && spareFd_ >= 0) {
                // Out of descriptors: the client would stay in the backlog and
                // keep the socket readable. Take it with the spare and close it.
                ::close(spareFd_);
                const int dropped = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (dropped >= 0) ::close(dropped);
                spareFd_ = openSpare();
                if (dropped >= 0) {
                    if (++refusedForDescriptors_ == 1 || refusedForDescriptors_ % 100 == 0)
                        Log::line("[Kavri] !! tunnel host: out of descriptors, refused client #" +
                                  std::to_string(refusedForDescriptors_));
                    continue;
                }
            }
            // No descriptor (or memory) even so: the clients wait in the
            // backlog, and the listening socket is not watched until the next
            // try or until a client leaves.
            if (acceptRetryDelay_ == kFirstAcceptRetry)
                Log::line(std::string("[Kavri] !! tunnel host: cannot take a new client (") + std::strerror(error) +
                          "); new clients wait until it can");
            acceptRetryAt_ = SteadyClock::now() + acceptRetryDelay_;
            acceptRetryDelay_ = std::min(acceptRetryDelay_ * 2, kLastAcceptRetry);
            return;
        }
        if (acceptRetryDelay_ != kFirstAcceptRetry)
            Log::line("[Kavri] tunnel host: new clients are taken again");
        acceptRetryDelay_ = kFirstAcceptRetry;
        // The client that waited took the descriptor freed first; the spare
        // comes back with the next.
        if (spareFd_ < 0) spareFd_ = openSpare();
        const auto cred = PeerCredentials::of(fd);
        if (!cred || !cred->isTrusted()) {
            if (cred)
                Log::line("[Kavri] tunnel host: refused a client of uid " + std::to_string(cred->uid) + " (pid " +
                          std::to_string(cred->pid) + ")");
            else
                Log::line("[Kavri] tunnel host: refused a client without credentials");
            const std::string line = serialize(errorReply("permission denied"));
            (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        ConnectionId id;
        {
            std::lock_guard lock(mutex_);
            try {
                auto c = std::make_unique<Connection>();
                c->fd = fd;
                c->heardAt = c->lastByteAt = SteadyClock::now();
                id = c->id = nextId_++;
                connections_.emplace(id, std::move(c));
            } catch (const std::bad_alloc&) {
                ::close(fd);
                Log::line("[Kavri] !! tunnel host: no memory for a new client");
                return;
            }
            if (evict) closeLocked(*evict, CloseReason::evicted);
        }
        try {
            if (handlers_.onConnect) handlers_.onConnect(id);
        } catch (const std::bad_alloc&) {
            std::lock_guard lock(mutex_);
            closeLocked(*connections_.at(id), CloseReason::noMemory);
        }
    }
}

void TunnelControlServer::handleLine(Connection& c, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    c.spoke = true;
    c.heardAt = SteadyClock::now();
    auto parsed = TunnelControlProtocol::parseLine(line);
    if (auto* error = std::get_if<TunnelControlProtocol::RequestError>(&parsed)) {
        send(c.id, errorReply(std::move(error->error)));
        return;
    }
    const auto& request = std::get<nlohmann::json>(parsed);
    {
        std::lock_guard lock(mutex_);
        if (c.inFlight >= limits_.maxRequestsInFlight) {
            queueLocked(c, serialize(errorReply("too many requests wait for their replies; try again later",
                                                TunnelControlProtocol::replyId(request))));
            return;
        }
        ++c.inFlight;
    }
    if (handlers_.onRequest) handlers_.onRequest(c.id, request);
}

bool TunnelControlServer::takesLines(const Connection& c) const {
    std::lock_guard lock(mutex_);
    return !c.dead && !c.closeAfterFlush && c.pendingOut() <= limits_.readPauseBytes;
}

void TunnelControlServer::handleLines(Connection& c) {
    // Its replies wait unread: the rest of its requests wait too.
    for (std::size_t handled = 0; handled < limits_.linesPerTurn && c.in.hasLine() && takesLines(c); ++handled)
        handleLine(c, *c.in.next());
    if (!c.in.hasLine()) {
        if (c.in.size() > TunnelControlProtocol::maxLineBytes) {
            c.in.clear();
            std::lock_guard lock(mutex_);
            queueLocked(c, serialize(errorReply("request line too long")));
            c.closeAfterFlush = true;
        } else if (c.in.ended() && !c.in.empty()) {
            // A half-close (`socat`, `nc -N`): the requests are all in, and
            // the last one may lack its newline.
            handleLine(c, c.in.unfinished());
            c.in.clear();
        }
    }
    c.in.compact(kKeptCapacity);
}

bool TunnelControlServer::serve(Connection& c, short revents) {
    bool closing, paused;
    {
        std::lock_guard lock(mutex_);
        closing = c.closeAfterFlush;
        paused = c.pendingOut() > limits_.readPauseBytes;
    }
    if (closing) return !(revents & (POLLHUP | POLLERR));  // its last reply goes out; nothing more is read
    if (revents & POLLERR) return false;
    if (!c.in.ended() && !paused && !c.in.hasLine() && (revents & (POLLIN | POLLHUP))) {
        // One read per turn, whatever the client has sent, and none while
        // lines of its last read wait: the others get theirs in between.
        const ssize_t n = ::read(c.fd, readBuffer_.data(), readBuffer_.size());
        if (n == 0) {
            c.in.end();
        } else if (n > 0) {
            c.in.append(std::string_view(readBuffer_.data(), static_cast<std::size_t>(n)));
            c.lastByteAt = SteadyClock::now();
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
    }
    handleLines(c);
    if (revents & POLLHUP) {
        // Gone for good: what it sent is handled first (its requests may
        // still matter, a stop say), unless its replies wait unread.
        if (paused) return false;
        if (c.in.ended() && c.in.empty()) return false;
    }
    return true;
}

bool TunnelControlServer::turn(std::vector<pollfd>& fds, std::vector<Connection*>& polled) {
    fds.clear();
    polled.clear();
    fds.push_back({eventFd_, POLLIN, 0});
    fds.push_back({listenFd_, 0, 0});
    int timeout = -1;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        const auto now = SteadyClock::now();
        for (auto& [id, c] : connections_) {
            if (!c->dead && !c->spoke && now - c->lastByteAt >= limits_.silentLimit)
                closeLocked(*c, CloseReason::silent);
            flushLocked(*c);
        }
        enforceCapsLocked();
        for (auto it = connections_.begin(); it != connections_.end();) {
            Connection& c = *it->second;
            if (c.dead) {
                ::close(c.fd);
                it = connections_.erase(it);
                acceptRetryAt_.reset();  // a descriptor is free: a waiting client takes it
                continue;
            }
            const bool paused = c.pendingOut() > limits_.readPauseBytes;
            short events = c.closeAfterFlush || c.in.ended() || paused || c.in.hasLine() ? 0 : POLLIN;
            if (c.pendingOut() > 0) events |= POLLOUT;
            fds.push_back({c.fd, events, 0});
            polled.push_back(&c);
            if (c.in.hasLine() && !paused && !c.closeAfterFlush) {
                timeout = 0;  // lines left from an earlier turn
            } else if (!c.spoke) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(c.lastByteAt + limits_.silentLimit - now);
                const int ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 60'000));
                timeout = timeout < 0 ? ms : std::min(timeout, ms);
            }
            ++it;
        }
        // At the cap, with nobody to give way, or unable to take a client
        // until the next try, the listening socket is not watched, so
        // waiting clients never make the loop spin.
        if (acceptRetryAt_ && *acceptRetryAt_ <= now) acceptRetryAt_.reset();
        if (connections_.size() < limits_.maxClients || evictionCandidateLocked()) {
            if (!acceptRetryAt_) {
                fds[1].events = POLLIN;
            } else {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*acceptRetryAt_ - now);
                const int ms = static_cast<int>(std::min<std::int64_t>(left.count(), kLastAcceptRetry.count()));
                timeout = timeout < 0 ? ms : std::min(timeout, ms);
            }
        }
        ++turns_;
    }
    if (poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) return true;
        Log::line(std::string("[Kavri] !! tunnel host: poll failed: ") + std::strerror(errno));
        return false;
    }
    if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        (void)!read(eventFd_, &count, sizeof count);
    }
    // Only this thread removes connections, so the pointers stay valid here.
    for (std::size_t i = 0; i < polled.size(); ++i) {
        Connection& c = *polled[i];
        const short revents = fds[i + 2].revents;
        if (!revents && !c.in.hasLine()) continue;
        std::optional<CloseReason> drop;
        try {
            if (!serve(c, revents)) {
                std::lock_guard lock(mutex_);
                c.dead = true;
            }
        } catch (const std::bad_alloc&) {
            drop = CloseReason::noMemory;
        } catch (const std::exception& e) {
            Log::line(std::string("[Kavri] !! tunnel host: a request failed: ") + e.what());
            drop = CloseReason::failed;
        }
        if (drop) {
            c.in.clear();
            std::lock_guard lock(mutex_);
            closeLocked(c, *drop);
        }
    }
    if (fds[1].revents & POLLIN) acceptClients();
    return true;
}

void TunnelControlServer::loop() {
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    try {
        // Held for good, so that no turn needs memory for them.
        readBuffer_.resize(limits_.readBytesPerTurn);
        fds.reserve(limits_.maxClients + 2);
        polled.reserve(limits_.maxClients);
    } catch (const std::bad_alloc&) {
        Log::line("[Kavri] !! tunnel host: no memory to serve the socket");
        return;
    }
    for (;;) {
        try {
            if (!turn(fds, polled)) return;
        } catch (const std::bad_alloc&) {
            Log::line("[Kavri] !! tunnel host: no memory for a turn of the loop");
        }
    }
}

}  // namespace kavri
