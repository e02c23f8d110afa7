/*
 * Serves the engine's clash-style HTTP controller by turning requests into ProxyEngine calls and
 * its answers into JSON replies. The constructor binds a ControllerServer and adds the routes, and
 * start() begins serving on a pool of threads. Before any route, a pre-routing check compares the
 * Authorization header with the engine's current secret. Each route maps the engine's outcomes to
 * the status codes and messages the real engine gives. The controller holds only a reference to
 * the engine, so the engine must outlive it. The destructor stops serving.
 */
#include "platform/engine/clash_controller.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "platform/engine/controller_server.h"
#include "platform/engine/engine_error.h"
#include "platform/engine/http_server_tables.h"
#include "platform/engine/proxy_engine.h"
#include "platform/net/net_error.h"
#include "platform/net/tcp_listener.h"
#include "platform/runtime/log.h"

namespace kavri {
namespace {

using nlohmann::json;

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void message(httplib::Response& res, int status, const std::string& text) { reply(res, status, {{"message", text}}); }

// The "timeout" query in milliseconds, a 16-bit signed number as the real
// engine takes it (none or 0 and below: the test times out at once).
std::optional<std::chrono::milliseconds> timeoutParam(const httplib::Request& req) {
    const std::string text = req.get_param_value("timeout");
    std::int16_t value = 0;
    // Parsing into int16_t means "500" gives 500 ms, while "40000" is out of range and "5x" leaves
    // unread text; both of those give nullopt, which the delay routes answer with 400.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return std::chrono::milliseconds(value);
}

// The URL a delay test fetches: the real engine tests only "https" URLs and
// takes its default one for any other (and for none).
std::string testURLParam(const httplib::Request& req) {
    const std::string url = req.get_param_value("url");
    // rfind at position 0 is a prefix test, so a URL with any other scheme becomes an empty string
    // for the engine.
    return url.rfind("https://", 0) == 0 ? url : std::string();
}

}  // namespace

ClashController::ClashController(ProxyEngine& engine, const Endpoint& address)
    : engine_(engine), address_(address), server_(std::make_unique<ControllerServer>()) {
    // Address reuse only: the library's default also shares the port with
    // any other listener that asks to (SO_REUSEPORT), so a second controller
    // would start silently on a taken port.
    server_->set_socket_options([](int sock) {
        const int one = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    bool bound;
    if (address.port == 0) {
        // bind_to_any_port returns the chosen port, or a value of 0 or below on failure. Storing
        // the port in address_ lets address() report the real port.
        const int port = server_->bind_to_any_port(address.host);
        bound = port > 0;
        if (bound) address_.port = static_cast<std::uint16_t>(port);
    } else {
        bound = server_->bind_to_port(address.host, address.port);
    }
    if (!bound) {
        // Learn why from a plain bind of the same address.
        std::string why = address.text() + ": cannot listen";
        try {
            // A probe that binds without error is released at the end of this scope, and the
            // general "cannot listen" text stays. A NetError carries the system's reason instead.
            TcpListener probe(address.host, address.port);
        } catch (const NetError& e) {
            why = e.what();
        }
        throw EngineError("controller " + why);
    }
    route();
}

ClashController::~ClashController() { stop(); }

void ClashController::start() {
    buildHttpServerTables();  // before this server's threads start
    // As many requests at once as the library's own pool served.
    const unsigned cores = std::thread::hardware_concurrency();
    // For example, 16 cores give max(8, 15) = 15 threads, 4 cores give 8, and an unknown count (0)
    // gives 8.
    const std::size_t threads = std::max(8u, cores > 0 ? cores - 1 : 0);
    if (!server_->startServing(threads)) Log::line("[engine] controller " + address_.text() + ": cannot serve");
}

// A second call, or one before start(), returns at once, because stopServing finds no epoll
// descriptor.
void ClashController::stop() { server_->stopServing(); }

void ClashController::route() {
    httplib::Server& s = *server_;
    ProxyEngine& engine = engine_;

    // The secret is read on each request, so a changed secret applies to the next request. An
    // empty secret lets every request through. Returning Unhandled passes the request on to
    // routing.
    s.set_pre_routing_handler([&engine](const httplib::Request& req, httplib::Response& res) {
        const std::string secret = engine.secret();
        if (secret.empty() || req.get_header_value("Authorization") == "Bearer " + secret)
            return httplib::Server::HandlerResponse::Unhandled;
        message(res, 401, "Unauthorized");
        return httplib::Server::HandlerResponse::Handled;
    });

    s.Get("/", [](const httplib::Request&, httplib::Response& res) { reply(res, 200, {{"hello", "clash"}}); });

    s.Get("/proxies", [&engine](const httplib::Request&, httplib::Response& res) { reply(res, 200, engine.proxies()); });

    s.Get("/version", [&engine](const httplib::Request&, httplib::Response& res) {
        reply(res, 200, {{"meta", true}, {"premium", true}, {"version", engine.describe()}});
    });

    // This route is added before "/proxies/(.+)" because the library tries routes in the order
    // they were added, and "(.+)" also matches a name followed by "/delay".
    s.Get(R"(/proxies/(.+)/delay)", [&engine](const httplib::Request& req, httplib::Response& res) {
        const auto timeout = timeoutParam(req);
        if (!timeout) return message(res, 400, "Body invalid");
        if (!engine.proxy(req.matches[1])) return message(res, 404, "Resource not found");
        // A bad timeout gets 400 before the proxy is looked up. A timeout of 0 or below gets 504
        // only for an existing proxy, without running a test.
        if (timeout->count() <= 0) return message(res, 504, "Timeout");
        const auto result = engine.delayTest(req.matches[1], testURLParam(req), *timeout);
        // The proxy can disappear between the lookup above and the test, so a missing result is
        // still answered with 404.
        if (!result) return message(res, 404, "Resource not found");
        if (result->delayMs) return reply(res, 200, {{"delay", *result->delayMs}});
        if (result->timedOut) return message(res, 504, "Timeout");
        message(res, 503, "An error occurred in the delay test");
    });

    s.Get(R"(/proxies/(.+))", [&engine](const httplib::Request& req, httplib::Response& res) {
        const auto proxy = engine.proxy(req.matches[1]);
        if (!proxy) return message(res, 404, "Resource not found");
        reply(res, 200, *proxy);
    });

    s.Put(R"(/proxies/(.+))", [&engine](const httplib::Request& req, httplib::Response& res) {
        // With no callback and exceptions turned off, malformed JSON yields a discarded value.
        // That value fails is_object(), so the route answers 400 instead of throwing.
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
            return message(res, 400, "Body invalid");
        switch (engine.select(req.matches[1], body["name"].get<std::string>())) {
            // A successful selection replies 204 with no body.
            case ProxyEngine::SelectOutcome::selected: res.status = 204; return;
            case ProxyEngine::SelectOutcome::noSuchProxy: return message(res, 404, "Resource not found");
            case ProxyEngine::SelectOutcome::notSelector: return message(res, 400, "Must be a Selector");
            case ProxyEngine::SelectOutcome::noSuchMember:
                return message(res, 400, "Selector update error: not found");
        }
    });

    s.Get(R"(/group/(.+)/delay)", [&engine](const httplib::Request& req, httplib::Response& res) {
        const auto timeout = timeoutParam(req);
        if (!timeout) return message(res, 400, "Body invalid");
        // Unlike the proxy delay route, this one has no separate existence check and no shortcut
        // for a timeout of 0 or below; the engine decides both.
        const auto result = engine.groupDelayTest(req.matches[1], testURLParam(req), *timeout);
        if (!result) return message(res, 404, "Resource not found");
        json out = json::object();
        // The reply is an object keyed by member name, holding each member's delay as the engine
        // reported it.
        for (const auto& [member, delay] : *result) out[member] = delay;
        reply(res, 200, out);
    });

    s.Get("/connections", [&engine](const httplib::Request&, httplib::Response& res) {
        reply(res, 200, engine.connectionsJson());
    });

    s.Delete("/connections", [&engine](const httplib::Request&, httplib::Response& res) {
        engine.closeAllConnections();
        res.status = 204;
    });

    s.Delete(R"(/connections/(.+))", [&engine](const httplib::Request& req, httplib::Response& res) {
        // The reply is 204 whatever closeConnection did with the id.
        engine.closeConnection(req.matches[1]);
        res.status = 204;
    });

    s.Post("/kavri/config", [&engine](const httplib::Request& req, httplib::Response& res) {
        // body is not const so that it can be moved into the engine.
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object()) return message(res, 400, "Body invalid");
        engine.setTunables(std::move(body));
        res.status = 204;
    });

    s.Get("/kavri/diag", [&engine](const httplib::Request&, httplib::Response& res) { reply(res, 200, engine.diag()); });

    s.Get("/kavri/stall_dump", [&engine](const httplib::Request&, httplib::Response& res) {
        reply(res, 200, engine.nextStallDump());
    });
}

}  // namespace kavri
