/*
 * Serves the configured HTTP and mixed inbounds as HTTP proxies on loopback, relays each client
 * through the leaf outbound its route selects, and answers the controller's queries about proxies,
 * delays and connections. start and reload parse a configuration, and prepare() binds new
 * listeners and decides which running listeners and controller to keep. commit() then swaps them
 * in under mutex_ and stops what was retired after releasing it. lifecycle_ serialises start,
 * reload and stop. mutex_ guards the configuration, the group selections in now_, the delay
 * history and the inbound list, which client threads and controller calls read. TcpServer hands
 * each accepted client to serveClient, which registers it in the connection table while relaying
 * and is ended by the server's stop token or by the table's close calls.
 */
#include "platform/engine/proxy_engine.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <thread>

#include "platform/engine/clash_controller.h"
#include "platform/engine/engine_error.h"
#include "platform/http/http_session.h"
#include "platform/net/byte_relay.h"
#include "platform/net/net_error.h"
#include "platform/net/proxy_request_head.h"
#include "platform/net/socks5.h"
#include "platform/net/tcp_listener.h"
#include "platform/runtime/log.h"
#include "platform/runtime/log_excerpt.h"
#include "platform/runtime/thread_body.h"
#include "platform/runtime/uuid.h"

namespace kavri {

// One served inbound: its listener and the threads of its clients. The tag
// may change on a reload that keeps the listener; it is read under the
// engine's mutex.
struct ProxyEngine::ServedInbound {
    std::string tag;
    std::string type;
    std::unique_ptr<TcpListener> pendingListener;  // until the server takes it
    // address() dereferences this, so it is only usable once commit() has created the server.
    std::unique_ptr<TcpServer> server;
    Endpoint address() const { return {server->listener().address(), server->listener().port()}; }
};

// Listeners and controller made ready for a configuration, not yet serving.
struct ProxyEngine::Prepared {
    // Each slot has exactly one of keep or fresh set; prepare() either claims a running inbound or
    // binds a new listener, or it throws.
    struct Slot {
        std::string tag;
        std::string type;
        ServedInbound* keep = nullptr;          // a running listener that stays
        std::unique_ptr<ServedInbound> fresh;   // or a new one
    };
    std::vector<Slot> inbounds;  // in configuration order
    std::unique_ptr<ClashController> controller;
    // True when the running controller already matches the wanted host and port; controller then
    // stays null and commit() leaves controller_ as it is.
    bool keepController = false;
};

namespace {

using nlohmann::json;

// The longest reply a delay test reads through a member.
constexpr std::size_t kMaxTestReplyBytes = 64 * 1024;

// Goes through unsigned char so that bytes above 127 never reach tolower as negative values.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The outbound type as the clash controller names it.
std::string displayType(const std::string& type) {
    // Known types map to fixed display names; both socks and socks4 show as SOCKS.
    static const std::map<std::string, std::string> names = {
        {"direct", "Direct"},        {"block", "Block"},     {"dns", "DNS"},       {"http", "HTTP"},
        {"socks", "SOCKS"},          {"socks4", "SOCKS"},    {"selector", "Selector"}, {"urltest", "URLTest"},
        {"shadowsocks", "Shadowsocks"}, {"vmess", "VMess"},  {"trojan", "Trojan"}, {"vless", "VLESS"},
        {"hysteria", "Hysteria"},    {"hysteria2", "Hysteria2"}, {"tuic", "TUIC"}, {"wireguard", "WireGuard"},
    };
    const auto it = names.find(type);
    if (it != names.end()) return it->second;
    // Any other type gets only its first letter upper-cased, e.g. "naive" becomes "Naive"; an
    // empty type stays empty.
    std::string out = type;
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

// Served inbounds and the controller listen on loopback whatever the
// configuration says, so the stand-in never opens a proxy to the network.
std::string loopbackAddress(const std::string& listen) {
    // A loopback host with no colon is kept as given, ::1 is the only IPv6 host kept, and every
    // other host becomes 127.0.0.1.
    if (Endpoint::isLoopbackAddress(listen) && listen.find(':') == std::string::npos) return listen;
    if (listen == "::1") return "::1";
    return "127.0.0.1";
}

void replyStatus(TcpSocket& client, int status, const std::string& reason, const std::string& detail = {}) {
    // An empty detail sends an empty body with Content-Length 0; otherwise the body is the detail
    // plus a newline.
    const std::string body = detail.empty() ? std::string() : detail + "\n";
    // A client that has already gone is ignored, since the connection is being abandoned anyway.
    try {
        client.writeAll("HTTP/1.1 " + std::to_string(status) + " " + reason +
                        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body);
    } catch (const NetError&) {
    }
}

// Reads the reply head of an upstream HTTP proxy to CONNECT; returns the
// bytes that followed it.
std::string expectConnected(TcpSocket& upstream, const Endpoint& to) {
    // Reads accumulate until the blank line that ends the head, so a head split across several
    // reads is still handled.
    std::string data;
    std::array<char, 4096> chunk{};
    for (;;) {
        const auto end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            // The status is the number after the first space, e.g. "HTTP/1.1 407 ..." gives 407
            // and throws; with no space it is 0, which also fails the 2xx check.
            const auto sp = data.find(' ');
            const int status = sp == std::string::npos ? 0 : std::atoi(data.c_str() + sp + 1);
            if (data.rfind("HTTP/", 0) != 0 || status < 200 || status > 299)
                throw NetError("the upstream proxy refused CONNECT " + to.text() + ": " +
                               data.substr(0, data.find("\r\n")));
            // Bytes after the head already belong to the tunnel, so they are handed back for the
            // client instead of being dropped.
            return data.substr(end + 4);
        }
        // Checked before each read, so a head that never ends stops growing near the request-head
        // limit, overshooting it by at most one chunk.
        if (data.size() > ProxyRequestHead::maxSize) throw NetError("the upstream proxy sent an oversized reply");
        const std::size_t n = upstream.readSome(chunk.data(), chunk.size());
        if (n == 0) throw NetError("the upstream proxy closed the connection");
        data.append(chunk.data(), n);
    }
}

// A stream to `to` through a non-group outbound, and any bytes the far end
// already sent.
std::pair<TcpSocket, std::string> openStream(const EngineConfig::Outbound& leaf, const Endpoint& to,
                                             std::chrono::milliseconds timeout) {
    // A direct outbound dials the destination itself; every other type first dials the outbound's
    // own server.
    if (leaf.type == "direct") return {TcpSocket::connect(to, timeout), std::string()};
    TcpSocket upstream = TcpSocket::connect({leaf.server, leaf.serverPort}, timeout);
    if (leaf.type == "socks") {
        // Socks5::connect returns nothing, so this path carries no early bytes back.
        Socks5::connect(upstream, to);
        return {std::move(upstream), std::string()};
    }
    if (leaf.type == "http") {
        // The Host header repeats the target that CONNECT names.
        upstream.writeAll("CONNECT " + to.text() + " HTTP/1.1\r\nHost: " + to.text() + "\r\n\r\n");
        std::string early = expectConnected(upstream, to);
        return {std::move(upstream), std::move(early)};
    }
    // Any other type is refused here, after its server has already been dialed.
    throw NetError("the engine cannot speak " + leaf.type);
}

}  // namespace

ProxyEngine::ProxyEngine(EngineScript& script, Clock& clock, EngineSettings settings)
    : script_(script), clock_(clock), settings_(std::move(settings)) {}

// Goes through stop(), which returns at once when the engine never ran or has already stopped.
ProxyEngine::~ProxyEngine() { stop(); }

void ProxyEngine::start(const std::string& configText) {
    std::lock_guard life(lifecycle_);
    {
        std::lock_guard lock(mutex_);
        // started_ is never cleared, so a stopped engine cannot be started again; a new object
        // serves each run.
        if (started_) throw EngineError("the engine was already started");
    }
    // Parsing and preparing happen before the flags are set, so a bad configuration or a taken
    // port throws with nothing committed and started_ still false.
    auto config = std::make_shared<const EngineConfig>(EngineConfig::parse(configText));
    Prepared prepared = prepare(*config);
    logConfiguration(*config);
    {
        std::lock_guard lock(mutex_);
        started_ = running_ = true;
    }
    commit(std::move(prepared), std::move(config));
    std::string where;
    {
        std::lock_guard lock(mutex_);
        // Lists each served inbound as its type, quoted tag and the address actually bound, then
        // the controller; the whole list is clipped to 2000 characters in the log line.
        for (const auto& in : inbounds_)
            where += (where.empty() ? "" : ", ") + LogExcerpt::of(in->type) + " \"" + LogExcerpt::of(in->tag) +
                     "\" on " + in->address().text();
        if (controller_) where += (where.empty() ? "" : ", ") + std::string("controller on ") + controller_->address().text();
    }
    Log::line("[engine] started" + (where.empty() ? std::string() : ": " + LogExcerpt::of(where, 2000)));
}

void ProxyEngine::reload(const std::string& configText) {
    std::lock_guard life(lifecycle_);
    // Also throws after stop(), even though started_ stays true.
    if (!running()) throw EngineError("the engine is not running");
    std::shared_ptr<const EngineConfig> config;
    try {
        config = std::make_shared<const EngineConfig>(EngineConfig::parse(configText));
    } catch (const EngineError& e) {
        throw EngineError(e.what(), EngineError::Kind::refused);  // the configuration's own fault
    }
    // A failing prepare() throws before commit(), so the running listeners, controller and
    // selections stay as they were; any listeners it bound are released with its local Prepared.
    Prepared prepared = prepare(*config);
    logConfiguration(*config);
    commit(std::move(prepared), std::move(config));
    Log::line("[engine] configuration reloaded");
}

void ProxyEngine::stop() {
    std::lock_guard life(lifecycle_);
    // The listeners and controller are moved out under the lock, so readers see an empty engine at
    // once and the slow stops run without holding mutex_.
    std::vector<std::unique_ptr<ServedInbound>> inbounds;
    std::unique_ptr<ClashController> controller;
    {
        std::lock_guard lock(mutex_);
        // A second stop, or a stop on an engine that never ran, returns here.
        if (!running_) return;
        running_ = false;
        inbounds.swap(inbounds_);
        controller.swap(controller_);
    }
    stopSource_.request_stop();  // ends delay tests in flight
    if (controller) controller->stop();
    // Stopping each server fires its clients' stop tokens; closeAll then drops any connection
    // still registered in the table.
    for (auto& in : inbounds) in->server->stop();
    table_.closeAll();
    Log::line("[engine] stopped");
}

bool ProxyEngine::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

ProxyEngine::Prepared ProxyEngine::prepare(const EngineConfig& config) {
    Prepared p;
    // The pointers copied here stay valid because only commit() and stop() change inbounds_, and
    // both, like this method's callers, run under lifecycle_.
    std::vector<ServedInbound*> existing;
    std::optional<Endpoint> currentController;
    {
        std::lock_guard lock(mutex_);
        for (auto& in : inbounds_) existing.push_back(in.get());
        if (controller_) currentController = controller_->address();
    }
    std::vector<ServedInbound*> claimed;
    // claim hands out each running inbound at most once, so two configured inbounds can never
    // share one listener.
    auto claim = [&](auto&& match) -> ServedInbound* {
        for (ServedInbound* in : existing)
            if (std::find(claimed.begin(), claimed.end(), in) == claimed.end() && match(*in)) {
                claimed.push_back(in);
                return in;
            }
        return nullptr;
    };

    for (const auto& in : config.inbounds) {
        if (!in.served()) continue;
        const std::string address = loopbackAddress(in.listen);
        // A listener that stays: same tag and port (or any port), else same address.
        ServedInbound* keep = claim([&](const ServedInbound& s) {
            const Endpoint a = s.address();
            return s.tag == in.tag && a.host == address && (in.port == 0 || in.port == a.port);
        });
        // A renamed inbound on the same fixed host and port takes over the old listener instead of
        // failing to bind a port it already holds.
        if (!keep && in.port != 0)
            keep = claim([&](const ServedInbound& s) { return s.address() == Endpoint{address, in.port}; });
        Prepared::Slot slot{in.tag, in.type, keep, nullptr};
        if (!keep) {
            slot.fresh = std::make_unique<ServedInbound>();
            slot.fresh->tag = in.tag;
            slot.fresh->type = in.type;
            try {
                // Binding happens here, before anything is committed, so a taken port fails the
                // whole start or reload.
                slot.fresh->pendingListener = std::make_unique<TcpListener>(address, in.port);
            } catch (const NetError& e) {
                throw EngineError("inbound \"" + LogExcerpt::of(in.tag) + "\": " + e.what());
            }
        }
        p.inbounds.push_back(std::move(slot));
    }

    // With no controller configured, keepController stays false and controller stays null, so
    // commit() retires any running controller.
    if (!config.controller.empty()) {
        auto wanted = Endpoint::parse(config.controller);
        if (!wanted)
            throw EngineError("clash_api.external_controller is not host:port: " + LogExcerpt::of(config.controller));
        wanted->host = wanted->host == "localhost" ? "127.0.0.1" : loopbackAddress(wanted->host);
        if (currentController && currentController->host == wanted->host &&
            (wanted->port == 0 || wanted->port == currentController->port)) {
            p.keepController = true;
        } else {
            // Built here but not started; commit() starts it after the swap.
            p.controller = std::make_unique<ClashController>(*this, *wanted);
        }
    }
    return p;
}

void ProxyEngine::commit(Prepared p, std::shared_ptr<const EngineConfig> config) {
    std::vector<std::unique_ptr<ServedInbound>> retired;
    std::unique_ptr<ClashController> retiredController;
    std::vector<ServedInbound*> toStart;
    {
        std::lock_guard lock(mutex_);
        std::vector<std::unique_ptr<ServedInbound>> next;
        for (auto& slot : p.inbounds) {
            // A kept inbound moves from inbounds_ into next with its new tag and type, leaving a
            // null behind in inbounds_.
            if (slot.keep) {
                for (auto& old : inbounds_)
                    if (old.get() == slot.keep) {
                        old->tag = slot.tag;
                        old->type = slot.type;
                        next.push_back(std::move(old));
                        break;
                    }
            } else {
                toStart.push_back(slot.fresh.get());
                next.push_back(std::move(slot.fresh));
            }
        }
        // Whatever is still non-null was not claimed by the new configuration, so it is retired.
        for (auto& old : inbounds_)
            if (old) retired.push_back(std::move(old));
        inbounds_ = std::move(next);
        if (!p.keepController) {
            retiredController = std::move(controller_);
            controller_ = std::move(p.controller);
        }
        config_ = std::move(config);
        // Every commit puts each group back on its default member.
        resetGroupsLocked();
        // Delay history is kept only for outbounds that the new configuration still has.
        for (auto it = history_.begin(); it != history_.end();)
            it = config_->outbound(it->first) ? std::next(it) : history_.erase(it);
        // Servers are created only once inbounds_ owns their slots. The lambda keeps a raw pointer
        // to its slot, and a retired slot's server is stopped below before the vector that owns it
        // is destroyed.
        for (ServedInbound* slot : toStart)
            slot->server = std::make_unique<TcpServer>(std::move(slot->pendingListener),
                                                       [this, slot](TcpSocket client, std::stop_token stop) {
                                                           serveClient(*slot, std::move(client), stop);
                                                       });
    }
    // Only a newly built controller is started; a kept one is already running. Starting and
    // stopping run after mutex_ is released, so threads that lock mutex_ are not held up by them.
    if (!p.keepController && controller_) controller_->start();
    if (retiredController) retiredController->stop();
    for (auto& in : retired) in->server->stop();
}

void ProxyEngine::resetGroupsLocked() {
    // Caller holds mutex_. A selector with a defaultMember starts on that member; every other
    // group, urltest included, starts on its first member.
    now_.clear();
    for (const auto& o : config_->outbounds)
        if (o.isGroup()) now_[o.tag] = o.type == "selector" && !o.defaultMember.empty() ? o.defaultMember : o.members.front();
}

void ProxyEngine::logConfiguration(const EngineConfig& config) const {
    // Outbounds whose protocol the engine does not speak are logged once per start or reload; with
    // none, nothing is logged.
    const auto unspoken = config.unspokenOutbounds();
    if (unspoken.empty()) return;
    std::string list;
    for (const auto& u : unspoken) list += (list.empty() ? "" : ", ") + u;
    Log::line("[engine] cannot speak " + LogExcerpt::of(list, 2000) + ": these outbounds count as unreachable");
}

std::optional<Endpoint> ProxyEngine::inboundAddress(const std::string& tag) const {
    std::lock_guard lock(mutex_);
    // Only an inbound with a server is reported, and the first one with a matching tag wins.
    for (const auto& in : inbounds_)
        if (in->tag == tag && in->server) return in->address();
    return std::nullopt;
}

std::optional<Endpoint> ProxyEngine::controllerAddress() const {
    std::lock_guard lock(mutex_);
    if (!controller_) return std::nullopt;
    return controller_->address();
}

std::string ProxyEngine::secret() const {
    std::lock_guard lock(mutex_);
    // Empty until a configuration has been committed.
    return config_ ? config_->secret : std::string();
}

std::optional<std::string> ProxyEngine::selected(const std::string& group) const {
    std::lock_guard lock(mutex_);
    const auto it = now_.find(group);
    if (it == now_.end()) return std::nullopt;
    return it->second;
}

ProxyEngine::SelectOutcome ProxyEngine::select(const std::string& group, const std::string& member) {
    std::lock_guard lock(mutex_);
    const auto* o = config_ ? config_->outbound(group) : nullptr;
    if (!o) return SelectOutcome::noSuchProxy;
    // Only selector groups can be switched by hand; urltest groups are moved by groupDelayTest.
    if (o->type != "selector") return SelectOutcome::notSelector;
    if (std::find(o->members.begin(), o->members.end(), member) == o->members.end())
        return SelectOutcome::noSuchMember;
    // E.g. selecting "b" in a selector of [a, b] keeps b until the next commit resets the group.
    now_[group] = member;
    return SelectOutcome::selected;
}

json ProxyEngine::proxies() const {
    std::lock_guard lock(mutex_);
    json all = json::object();
    if (!config_) return {{"proxies", all}};
    for (const auto& o : config_->outbounds) {
        // Each outbound gets its display type and, in history, at most one entry: its last passed
        // delay test.
        json entry = {{"type", displayType(o.type)}, {"name", o.tag}, {"udp", false}, {"history", json::array()}};
        const auto h = history_.find(o.tag);
        if (h != history_.end()) entry["history"].push_back(h->second);
        if (o.isGroup()) {
            // now_ has an entry for every group of the committed configuration, because
            // resetGroupsLocked fills it.
            entry["now"] = now_.at(o.tag);
            entry["all"] = o.members;
        }
        all[o.tag] = std::move(entry);
    }
    // The real engine lists every outbound that carries traffic under
    // "GLOBAL" as well.
    json global = json::array();
    // Every outbound except direct, block and dns is listed under GLOBAL in configuration order;
    // its now is the first of them, or an empty string when there are none.
    for (const auto& o : config_->outbounds)
        if (o.type != "direct" && o.type != "block" && o.type != "dns") global.push_back(o.tag);
    json listed = {{"GLOBAL",
                    {{"type", "Fallback"},
                     {"name", "GLOBAL"},
                     {"udp", true},
                     {"history", json::array()},
                     {"now", global.empty() ? json("") : global.front()},
                     {"all", global}}}};
    // An outbound that the configuration itself tags GLOBAL is skipped, so the built entry always
    // stands.
    for (auto& [tag, entry] : all.items())
        if (tag != "GLOBAL") listed[tag] = std::move(entry);
    return {{"proxies", listed}};
}

std::optional<json> ProxyEngine::proxy(const std::string& tag) const {
    // Rebuilds the whole listing and picks one entry, so GLOBAL can be looked up too.
    json all = proxies()["proxies"];
    if (!all.contains(tag)) return std::nullopt;
    return all[tag];
}

std::optional<ProxyEngine::Route> ProxyEngine::resolve(const std::string& tag) const {
    std::lock_guard lock(mutex_);
    if (!config_) return std::nullopt;
    Route r;
    const EngineConfig::Outbound* o = config_->outbound(tag);
    if (!o) return std::nullopt;
    r.chains.push_back(o->tag);
    // Follows each group's current member down to a non-group outbound. E.g. group "proxy" on "hk"
    // collects [proxy, hk], which is reversed below to [hk, proxy] with leaf hk.
    while (o->isGroup()) {  // the configuration has no group cycles
        o = config_->outbound(now_.at(o->tag));
        r.chains.push_back(o->tag);
    }
    // The leaf is copied, so the route stays usable after the lock is released and a reload
    // replaces config_.
    r.leaf = *o;
    std::reverse(r.chains.begin(), r.chains.end());
    return r;
}

std::optional<ProxyEngine::Route> ProxyEngine::routeFor(const std::string& inboundTag) const {
    std::string tag, rule;
    {
        std::lock_guard lock(mutex_);
        if (!config_) return std::nullopt;
        std::tie(tag, rule) = config_->route(inboundTag);
    }
    // resolve() locks mutex_ itself, and std::mutex is not recursive, so the tag and rule are
    // copied out first.
    auto r = resolve(tag);
    if (r) r->rule = rule;
    return r;
}

void ProxyEngine::serveClient(ServedInbound& slot, TcpSocket client, std::stop_token stop) {
    // The connection is shared with the stop callback, so a server stop can close it from another
    // thread while this one is blocked reading or relaying.
    auto conn = std::make_shared<ProxiedConnection>(std::move(client));
    std::stop_callback onStop(stop, [conn] { conn->close(); });
    std::optional<ProxyRequestHead> head;
    try {
        // A read error or a missing head ends the client silently, with no reply.
        head = ProxyRequestHead::read(conn->client());
    } catch (const NetError&) {
        return;
    }
    if (!head) return;
    const auto destination = head->destination();
    // A head without a usable destination gets 400 and is never routed.
    if (!destination) return replyStatus(conn->client(), 400, "Bad Request", "not a proxy request");

    std::string inboundTag, inboundType;
    {
        // Copied under the lock because a reload may rename or retype a kept inbound while this
        // client runs.
        std::lock_guard lock(mutex_);
        inboundTag = slot.tag;
        inboundType = slot.type;
    }
    const auto route = routeFor(inboundTag);
    // No route, either because no configuration is committed or because the route's tag resolves
    // to nothing, gives 503.
    if (!route) return replyStatus(conn->client(), 503, "Service Unavailable");
    const EngineConfig::Outbound& leaf = route->leaf;
    // A refusing leaf answers 403 naming the outbound, without any dial.
    if (leaf.refuses()) return replyStatus(conn->client(), 403, "Forbidden", "blocked by " + leaf.tag);

    // Every dial attempt is counted; failures below also add to dialsFailed_.
    ++dialsTotal_;
    std::string early;
    try {
        // A protocol the engine does not speak is answered like an unreachable outbound: 502.
        if (!leaf.spoken()) throw NetError("the engine cannot speak " + leaf.type + " (" + leaf.tag + ")");
        // A plain request through an http outbound only needs a TCP connection to that proxy; the
        // request is later rewritten by forward with true for this case.
        if (leaf.type == "http" && !head->isConnect()) {
            conn->setUpstream(TcpSocket::connect({leaf.server, leaf.serverPort}, settings_.dialTimeout));
        } else {
            // CONNECT requests, and plain requests through direct or socks, open a stream to the
            // destination.
            auto [stream, bytes] = openStream(leaf, *destination, settings_.dialTimeout);
            conn->setUpstream(std::move(stream));
            early = std::move(bytes);
        }
    } catch (const NetError& e) {
        ++dialsFailed_;
        return replyStatus(conn->client(), 502, "Bad Gateway", e.what());
    }

    conn->id = lower(Uuid::make());
    conn->inboundTag = inboundTag;
    conn->inboundType = inboundType;
    conn->source = conn->client().peer();
    conn->destination = *destination;
    conn->chains = route->chains;
    conn->rule = route->rule;
    conn->start = clock_.wallNow();
    // Registered only after a successful dial, so failed dials never appear among the connections.
    table_.add(conn);
    // Starts as upstreamEnded, so a request that could not be sent falls into the 502 check below.
    auto end = ByteRelay::End::upstreamEnded;
    try {
        if (head->isConnect()) {
            // For CONNECT the client gets 200 first, then any bytes the upstream proxy sent after
            // its own head, counted as download.
            conn->client().writeAll("HTTP/1.1 200 Connection established\r\n\r\n");
            if (!early.empty()) {
                conn->client().writeAll(early);
                table_.countDownload(*conn, early.size());
            }
        }
        // CONNECT forwards whatever the client sent after its head; a plain request is rewritten
        // by forward, told whether the leaf is an http proxy.
        const std::string request = head->isConnect() ? head->body : head->forward(leaf.type == "http");
        bool sent = false;
        // A failed first write skips the relay but still reaches the 502 check.
        try {
            conn->upstream().writeAll(request);
            table_.countUpload(*conn, request.size());
            sent = true;
        } catch (const NetError&) {
        }
        if (sent) {
            ByteRelay::Hooks hooks;
            hooks.onUpload = [&](std::size_t n) { table_.countUpload(*conn, n); };
            hooks.onDownload = [&](std::size_t n) { table_.countDownload(*conn, n); };
            // The relay counts bytes both ways through the hooks and reports which side ended it.
            end = ByteRelay::run(conn->client(), conn->upstream(), hooks);
        }
        // An upstream that went away before any reply to a plain request is
        // a bad gateway, as with a member that could not be reached at all.
        if (end == ByteRelay::End::upstreamEnded && !head->isConnect() && conn->download == 0 && !conn->closed())
            replyStatus(conn->client(), 502, "Bad Gateway", "the outbound closed the connection without a reply");
    } catch (const NetError&) {
    }
    // Reached on every path after add, because every NetError is caught above.
    table_.remove(*conn);
}

ProxyEngine::DelayResult ProxyEngine::testThrough(const EngineConfig::Outbound& leaf, const std::string& url,
                                                  std::chrono::milliseconds timeout) {
    DelayResult result;
    // An unspoken or refusing leaf fails at once, with no delay and timedOut false.
    if (!leaf.spoken() || leaf.refuses()) return result;
    HttpSessionConfig config;
    config.requestTimeout = timeout;
    config.resourceTimeout = timeout;
    // A direct leaf uses no proxy; socks uses socks5h so that the proxy resolves the host name.
    const Endpoint server{leaf.server, leaf.serverPort};
    if (leaf.type == "http") config.proxy = "http://" + server.text();
    if (leaf.type == "socks") config.proxy = "socks5h://" + server.text();
    HttpRequest request;
    request.url = url;
    // The test's target answers 204; its body is not kept, and one that goes
    // on past the cap fails the test.
    request.maxBodyBytes = kMaxTestReplyBytes;
    // Accepts each chunk and drops it.
    request.bodySink = [](std::string_view) { return true; };
    const auto started = std::chrono::steady_clock::now();
    try {
        // stopSource_'s token lets stop() end a request in flight.
        HttpSession(config).send(request, stopSource_.get_token());
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // Clamped to at least 1 so that a passed test always has a delay; e.g. a reply within 0 ms
        // records 1.
        result.delayMs = std::max<int>(1, static_cast<int>(ms.count()));
    } catch (const HttpError& e) {
        // Only a TimedOut HttpError sets timedOut; any other failure leaves both fields empty.
        result.timedOut = e.kind() == HttpError::Kind::TimedOut;
    } catch (const std::exception&) {  // no memory for the exchange: no delay
    }
    return result;
}

void ProxyEngine::noteDelay(const std::string& tag, const DelayResult& result) {
    std::lock_guard lock(mutex_);
    // A passed test replaces the entry with its time and delay; a failed one erases it, so stale
    // delays do not linger.
    if (result.delayMs)
        history_[tag] = {{"time", ConnectionTable::formatTime(clock_.wallNow())}, {"delay", *result.delayMs}};
    else
        history_.erase(tag);
}

std::optional<ProxyEngine::DelayResult> ProxyEngine::delayTest(const std::string& tag, const std::string& url,
                                                              std::chrono::milliseconds timeout) {
    const auto route = resolve(tag);
    if (!route) return std::nullopt;
    // The test runs through the resolved leaf only.
    const DelayResult result = testThrough(route->leaf, url.empty() ? settings_.defaultTestURL : url, timeout);
    // The result is noted on every outbound of the chain; e.g. testing group "proxy" while it is
    // on "hk" notes the same delay on both.
    for (const auto& t : route->chains) noteDelay(t, result);
    return result;
}

std::optional<std::map<std::string, int>> ProxyEngine::groupDelayTest(const std::string& group, const std::string& url,
                                                                     std::chrono::milliseconds timeout) {
    std::vector<std::string> members;
    std::string testURL = url;
    bool urltest = false;
    {
        // The members and URL are copied under the lock so that the tests run without it. An
        // explicit url beats the group's own testURL, which beats the default.
        std::lock_guard lock(mutex_);
        const auto* o = config_ ? config_->outbound(group) : nullptr;
        if (!o || !o->isGroup()) return std::nullopt;
        members = o->members;
        urltest = o->type == "urltest";
        if (testURL.empty()) testURL = o->testURL.empty() ? settings_.defaultTestURL : o->testURL;
    }
    std::vector<DelayResult> results(members.size());
    {
        // Each member gets one thread, and results[i] is written only by that thread. The jthreads
        // join when this scope ends, before results is read.
        std::vector<std::jthread> tests;
        for (std::size_t i = 0; i < members.size(); ++i)
            tests.emplace_back([&, i] {
                ThreadBody::run("a delay test", [&] {
                    // Each member is resolved when its test runs, so a member that is itself a
                    // group is tested through its own current leaf.
                    if (const auto route = resolve(members[i])) {
                        results[i] = testThrough(route->leaf, testURL, timeout);
                        for (const auto& t : route->chains) noteDelay(t, results[i]);
                    }
                });
            });
    }
    std::map<std::string, int> out;
    std::optional<std::size_t> fastest;
    // Failed members are left out. fastest keeps the first of equal delays; e.g. a:120, b:80, c:80
    // picks b.
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (results[i].delayMs) out[members[i]] = *results[i].delayMs;
        if (results[i].delayMs && (!fastest || *results[i].delayMs < *results[*fastest].delayMs)) fastest = i;
    }
    // Only a urltest group moves to its fastest member, and only if the group still exists after
    // any reload during the tests.
    if (urltest && fastest) {
        std::lock_guard lock(mutex_);
        if (config_ && config_->outbound(group)) now_[group] = members[*fastest];
    }
    return out;
}

json ProxyEngine::connectionsJson() const {
    // A connection list that the script supplies replaces the live table.
    if (auto scripted = script_.connections()) return *scripted;
    return table_.toJson();
}

std::size_t ProxyEngine::closeAllConnections() {
    // The script is told of each close-all before the table is emptied.
    script_.noteCloseAll();
    return table_.closeAll();
}

bool ProxyEngine::closeConnection(const std::string& id) { return table_.close(id); }

std::size_t ProxyEngine::resetNetwork() {
    // Returns 0 without touching the table when the engine is not running.
    if (!running()) return 0;
    const std::size_t dropped = closeAllConnections();
    Log::line("[engine] network reset: " + std::to_string(dropped) + " connections dropped");
    return dropped;
}

std::string ProxyEngine::describe() const { return "the stand-in engine (plain TCP, no VPN protocol)"; }

json ProxyEngine::diag() const {
    // Scripted diagnostics take precedence; otherwise the dial counters, pending stall dumps and
    // open connections are reported.
    if (auto scripted = script_.diag()) return *scripted;
    return {{"dials_total", dialsTotal_.load()},
            {"dials_fail_dial", dialsFailed_.load()},
            {"stall_dumps_pending", script_.pendingStallDumps()},
            {"conn_open", table_.size()}};
}

json ProxyEngine::nextStallDump() {
    if (auto dump = script_.popStallDump()) return *dump;
    // With nothing queued, the reply is {"empty": true}.
    return {{"empty", true}};
}

// Tunables only go to the script; nothing in this engine reads them.
void ProxyEngine::setTunables(json tunables) { script_.noteTunables(std::move(tunables)); }

}  // namespace kavri
