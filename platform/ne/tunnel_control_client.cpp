/*
 * A client for the tunnel host's control socket, which carries newline-delimited JSON. The
 * constructor connects within a deadline, checks the peer's credentials, reads the greeting
 * snapshot, sends one status request and then starts a reader thread. The reader parses each line
 * and passes it to dispatch: status events update the latest snapshot, a short history and the
 * subscribers, while replies are matched by id to the Pending slot of a waiting call. One mutex
 * with one condition variable covers the pending replies, the status state and the closed flag.
 * Separate mutexes keep concurrent writes from interleaving and guard the subscribers.
 */
#include "platform/ne/tunnel_control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "platform/ne/peer_credentials.h"
#include "platform/runtime/thread_body.h"

namespace kavri {
namespace {

using nlohmann::json;

// How many recent status events waitForStatus can look back on.
constexpr std::size_t kHistory = 64;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string errorOf(const json& reply) {
    auto e = reply.find("error");
    // A refusal without a string error gets this generic text.
    return e != reply.end() && e->is_string() ? e->get<std::string>() : "the tunnel host refused the request";
}

bool isOk(const json& reply) {
    auto ok = reply.find("ok");
    return ok != reply.end() && ok->is_boolean() && ok->get<bool>();
}

}  // namespace

// The slot is shared between call and dispatch; the shared_ptr keeps it alive after call erases it
// from pending_.
struct TunnelControlClient::Pending {
    std::optional<json> reply;
};

std::filesystem::path TunnelControlClient::socketPath(const std::filesystem::path& sharedDirectory) {
    return sharedDirectory / TunnelControlProtocol::socketName;
}

TunnelControlClient::TunnelControlClient(const std::filesystem::path& socketPath, std::chrono::milliseconds timeout) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL; with a 108-byte sun_path, the longest path
    // accepted is 107 bytes.
    if (socketPath.native().size() >= sizeof addr.sun_path) throw Error("socket path too long: " + socketPath.string());
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.native().size() + 1);

    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw Error(errnoText("socket"));
    auto bail = [&](std::string message) {
        ::close(fd_);
        fd_ = -1;
        throw Error(std::move(message));
    };
    // A host whose backlog is full makes connect() wait: not longer than the
    // time-out (the send time-out bounds a Unix socket's connect).
    const auto deadline = Clock::now() + timeout;
    auto sendTimeout = [&](std::chrono::milliseconds t) {
        // For example, 1500 ms becomes 1 s and 500000 µs.
        const timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    };
    // A zero SO_SNDTIMEO means no time-out, so at least 1 ms is set to keep connect bounded.
    sendTimeout(std::max(timeout, std::chrono::milliseconds(1)));
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        bail(errno == EAGAIN ? "the tunnel host at " + socketPath.string() + " takes no client (its backlog is full)"
                             : errnoText("cannot reach the tunnel host at " + socketPath.string()));
    // Zero turns the send time-out off again, so later writes block normally.
    sendTimeout(std::chrono::milliseconds(0));
    // The shared directory is open to everyone: make sure the tunnel host we
    // hand start options (and tokens) to is our own user's or root's.
    const auto peer = PeerCredentials::of(fd_);
    // No credentials counts as a failure, the same as a foreign uid.
    if (!peer || !peer->isTrusted())
        bail("the control socket " + socketPath.string() + " is not served by our user or root" +
             (peer ? " (uid " + std::to_string(peer->uid) + ")" : std::string()));

    // The greeting: the host's current status, or why it refuses us.
    std::string buffer;
    std::size_t newline;
    while ((newline = buffer.find('\n')) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd_, POLLIN, 0};
        // Once the deadline has passed, no poll is made and the loop bails.
        const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) bail("no greeting from the tunnel host");
        char chunk[4096];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) bail("the tunnel host closed the connection");
        buffer.append(chunk, static_cast<std::size_t>(n));
        // This caps a greeting that never ends its line.
        if (buffer.size() > TunnelControlProtocol::maxLineBytes) bail("malformed greeting from the tunnel host");
    }
    // Parsing without exceptions yields a discarded value on bad JSON, which the checks below
    // refuse.
    const json greeting = json::parse(std::string_view(buffer).substr(0, newline), nullptr, false);
    // An ok:false greeting is the host refusing us, and its error text is raised.
    if (greeting.is_object() && greeting.contains("ok") && !isOk(greeting)) bail(errorOf(greeting));
    const auto snapshot = greeting.is_object() && greeting.value("event", "") == "status"
                              ? TunnelControlProtocol::readSnapshot(greeting)
                              : std::nullopt;
    if (!snapshot) bail("malformed greeting from the tunnel host");
    latest_ = *snapshot;
    // Bytes after the greeting may already hold further events; they go to the reader.
    buffer.erase(0, newline + 1);
    // The host closes a client that never says anything: a first request
    // (its reply, with no id, is passed over) keeps a client that only
    // follows the status.
    static constexpr std::string_view hello = "{\"op\":\"status\"}\n";
    if (::send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()))
        bail(errnoText("cannot write to the tunnel host"));
    // The thread starts last, because a bail after it would destroy a joinable std::thread and
    // terminate the process.
    reader_ = std::thread([this, rest = std::move(buffer)]() mutable { readLoop(std::move(rest)); });
}

TunnelControlClient::~TunnelControlClient() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
}

void TunnelControlClient::readLoop(std::string buffer) {
    // A failure in it (a subscriber that throws) ends the reading as the
    // host's end would: the client is closed either way.
    ThreadBody::run("the tunnel control reader", [&] {
        // Each pass first handles lines already buffered, including those carried over from the
        // constructor, before reading more.
        for (;;) {
            std::size_t start = 0;
            for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
                const json message = json::parse(std::string_view(buffer).substr(start, nl - start), nullptr, false);
                if (message.is_object()) dispatch(message);
            }
            buffer.erase(0, start);
            // Only an unfinished line remains at this point, so this limits how long a single line
            // may grow.
            if (buffer.size() > TunnelControlProtocol::maxLineBytes) break;  // not a host we understand
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            // Zero is end of stream, from the host closing or from our own shutdown.
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    });
    // Setting closed_ under the mutex and notifying wakes every waiting call and waitForStatus.
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

void TunnelControlClient::dispatch(const json& message) {
    if (message.value("event", "") == "status") {
        if (auto snapshot = TunnelControlProtocol::readSnapshot(message)) onStatusEvent(*snapshot);
        return;
    }
    auto id = message.find("id");
    // Replies without an integer id, such as the reply to the constructor's status request, are
    // dropped.
    if (id == message.end() || !id->is_number_integer()) return;
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id->get<std::int64_t>());
    if (it == pending_.end()) return;  // the caller gave up waiting
    it->second->reply = message;
    changed_.notify_all();
}

void TunnelControlClient::onStatusEvent(const Snapshot& snapshot) {
    // Subscribers first: once latest() or waitForStatus shows an event, every
    // subscriber has seen it.
    {
        std::lock_guard lock(subscribersMutex_);
        // Callbacks run under subscribersMutex_, so subscribe and unsubscribe on other threads
        // wait for a callback to finish; from inside a callback they would deadlock.
        for (auto& [id, callback] : subscribers_) callback(snapshot);
    }
    std::lock_guard lock(mutex_);
    latest_ = snapshot;
    // Event numbers start at 1; when a 65th entry arrives, the oldest one is dropped.
    recent_[++eventCount_] = snapshot.status;
    if (recent_.size() > kHistory) recent_.erase(recent_.begin());
    changed_.notify_all();
}

void TunnelControlClient::sendLine(const std::string& line) {
    // writeMutex_ keeps lines from concurrent calls from interleaving on the socket.
    std::lock_guard lock(writeMutex_);
    std::size_t off = 0;
    while (off < line.size()) {
        // send may write only part of the line, so the loop continues from the offset.
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE.
        const ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Error(errnoText("cannot write to the tunnel host"));
        off += static_cast<std::size_t>(n);
    }
}

json TunnelControlClient::call(json request, std::chrono::milliseconds timeout) {
    auto slot = std::make_shared<Pending>();
    std::int64_t id;
    {
        std::lock_guard lock(mutex_);
        if (closed_) throw Error("the tunnel host closed the connection");
        // Ids increase from 1, so each call has its own id for matching its reply.
        id = nextId_++;
    }
    request["id"] = id;
    std::string line;
    try {
        // The strict handler throws type_error on invalid UTF-8, instead of sending it.
        line = request.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::type_error&) {
        throw Error("the request holds text that is not UTF-8");
    }
    line.push_back('\n');
    {
        std::lock_guard lock(mutex_);
        // The slot is registered before sending, so a fast reply finds it in dispatch rather than
        // being dropped.
        pending_[id] = slot;
    }
    try {
        sendLine(line);
    } catch (...) {
        std::lock_guard lock(mutex_);
        // A failed send leaves no slot behind.
        pending_.erase(id);
        throw;
    }
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return slot->reply.has_value() || closed_; });
    // The slot is removed even on time-out, so a late reply is ignored by dispatch.
    pending_.erase(id);
    // A reply that arrived is returned even if the connection closed afterwards.
    if (slot->reply) return std::move(*slot->reply);
    if (closed_) throw Error("the tunnel host closed the connection");
    // Replies are always objects, so a null value can only mean the time-out.
    return json();  // null: timed out
}

TunnelControlClient::Snapshot TunnelControlClient::start(const TunnelOptions& options,
                                                         std::chrono::milliseconds timeout) {
    json request = {{"op", "start"}};
    // Null options are left out of the request entirely.
    if (!options.is_null()) request["options"] = options;
    const json reply = call(std::move(request), timeout);
    if (reply.is_null()) throw Error("the tunnel did not start in time");
    if (!isOk(reply)) throw Error(errorOf(reply));
    auto snapshot = TunnelControlProtocol::readSnapshot(reply);
    if (!snapshot) throw Error("malformed reply from the tunnel host");
    return *snapshot;
}

TunnelControlClient::Snapshot TunnelControlClient::stop(ProviderStopReason reason, std::chrono::milliseconds timeout) {
    const json reply = call({{"op", "stop"}, {"reason", static_cast<int>(reason)}}, timeout);
    if (reply.is_null()) throw Error("the tunnel did not stop in time");
    if (!isOk(reply)) throw Error(errorOf(reply));
    auto snapshot = TunnelControlProtocol::readSnapshot(reply);
    if (!snapshot) throw Error("malformed reply from the tunnel host");
    return *snapshot;
}

bool TunnelControlClient::wake(std::chrono::milliseconds timeout) {
    const json reply = call({{"op", "wake"}}, timeout);
    if (reply.is_null()) throw Error("no reply from the tunnel host");
    if (!isOk(reply)) throw Error(errorOf(reply));
    // A reply without delivered counts as not delivered.
    return reply.value("delivered", false);
}

std::optional<std::string> TunnelControlClient::sendMessage(std::string_view data, std::chrono::milliseconds timeout) {
    // Valid UTF-8 travels as text and anything else as base64.
    const json reply = call({{"op", "message"}, {"data", TunnelControlProtocol::encodeData(data)}}, timeout);
    if (reply.is_null()) return std::nullopt;  // no reply in time
    if (!isOk(reply)) throw Error(errorOf(reply));
    auto r = reply.find("reply");
    // A missing or null reply field means the provider gave no answer.
    if (r == reply.end() || r->is_null()) return std::nullopt;
    return TunnelControlProtocol::decodeData(*r);
}

TunnelControlClient::Snapshot TunnelControlClient::status(std::chrono::milliseconds timeout) {
    const json reply = call({{"op", "status"}}, timeout);
    if (reply.is_null()) throw Error("no reply from the tunnel host");
    // A refusal and an unreadable snapshot both throw, using the error text or its generic
    // fallback.
    auto snapshot = isOk(reply) ? TunnelControlProtocol::readSnapshot(reply) : std::nullopt;
    if (!snapshot) throw Error(errorOf(reply));
    return *snapshot;
}

TunnelControlClient::Snapshot TunnelControlClient::latest() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

bool TunnelControlClient::waitForStatus(TunnelStatus status, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Only events after this count, plus the latest status. With eventCount_ at 10 and then events
    // 11 connecting, 12 connected and 13 disconnected, a wait for connected succeeds through entry
    // 12 even though latest_ already shows disconnected.
    const std::uint64_t since = eventCount_;
    auto reached = [&] {
        if (latest_.status == status) return true;
        for (auto it = recent_.upper_bound(since); it != recent_.end(); ++it)
            if (it->second == status) return true;
        return false;
    };
    changed_.wait_for(lock, timeout, [&] { return reached() || closed_; });
    // This is checked again after waking, so a closed connection or time-out without a match gives
    // false.
    return reached();
}

int TunnelControlClient::subscribe(std::function<void(const Snapshot&)> onStatus) {
    std::lock_guard lock(subscribersMutex_);
    const int id = nextSubscription_++;
    subscribers_.emplace(id, std::move(onStatus));
    return id;
}

void TunnelControlClient::unsubscribe(int subscription) {
    std::lock_guard lock(subscribersMutex_);
    // Unknown ids are ignored.
    subscribers_.erase(subscription);
}

void TunnelControlClient::shutdown() {
    // The fd stays open; the reader then reads end of stream and sets closed_, which releases
    // waiting calls.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool TunnelControlClient::connected() const {
    std::lock_guard lock(mutex_);
    return !closed_;
}

}  // namespace kavri
