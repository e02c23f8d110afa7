// The stand-in engine behind the extension framework, driven for real on
// loopback: member proxies, an origin server and the engine's controller.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "platform/engine/controller_server.h"
#include "platform/engine/engine_error.h"
#include "platform/engine/extension_provider.h"
#include "platform/net/tcp_listener.h"
#include "platform/net/tcp_socket.h"
#include "platform/runtime/log.h"
#include "testing/engine_rig.h"
#include "tests/support/descriptor_limit.h"

using namespace kavri;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Rechecks `condition` every 5 ms and returns true as soon as it holds. It returns false only
// after a check fails past the deadline. The condition is always evaluated at least once, so a
// zero `limit` still gives it one chance.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A CONNECT through the inbound; the socket once the tunnel is up.
TcpSocket tunnelThrough(std::uint16_t inboundPort, const std::string& hostPort, std::string* statusLine = nullptr) {
    // Connects with a 2 s timeout. The tunnel's target is named both in the request line and in
    // the Host header.
    TcpSocket s = TcpSocket::connect({"127.0.0.1", inboundPort}, 2s);
    s.writeAll("CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n");
    // The reply head is read one byte at a time so nothing past the blank line is consumed. Those
    // bytes belong to the tunnelled stream the caller reads next.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && s.readSome(&c, 1) == 1) head.push_back(c);
    // The status line is everything before the first CRLF. If the peer closed before sending one,
    // `find` gives npos and the whole partial head is returned.
    if (statusLine) *statusLine = head.substr(0, head.find("\r\n"));
    // The socket is returned whatever the status was, so callers that care must check `statusLine`
    // themselves.
    return s;
}

// Blocks until `readSome` reports 0, that is until the peer closes. An empty result therefore
// means the connection ended without sending data.
std::string readAll(TcpSocket& s) {
    std::string out;
    char buf[4096];
    while (const std::size_t n = s.readSome(buf, sizeof buf)) out.append(buf, n);
    return out;
}

// Can overshoot `bytes` by up to one buffer, since each read takes up to 16 KiB. For example,
// asking for 64 KiB takes at least four reads. It stops early and returns less only if the peer
// closes.
std::size_t readAtLeast(TcpSocket& s, std::size_t bytes) {
    std::size_t got = 0;
    char buf[16384];
    while (got < bytes) {
        const std::size_t n = s.readSome(buf, sizeof buf);
        if (n == 0) break;
        got += n;
    }
    return got;
}

// Reads whatever arrives until nothing came for `quiet`.
std::size_t drain(TcpSocket& s, std::chrono::milliseconds quiet) {
    std::size_t got = 0;
    char buf[16384];
    for (;;) {
        pollfd p{s.fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return got;
        const std::size_t n = s.readSome(buf, sizeof buf);
        if (n == 0) return got;
        got += n;
    }
}

// Gives null unless the table holds exactly one connection, so callers can tell "none yet" or
// "more than one" from a real entry with `is_null`.
json onlyConnection(const EngineRig& rig) {
    const json table = rig.apiJson("connections");
    return table["connections"].size() == 1 ? table["connections"][0] : json();
}

}  // namespace

// The default rig selects m1 first. After the switch, m1's count stays at the single request made
// before it, which shows the second request went only through m2.
TEST(StandInEngine, SelectedMemberCarriesTheInboundsTraffic) {
    EngineRig rig;
    ASSERT_EQ(rig.start(), std::nullopt);
    EXPECT_EQ(rig.selected(), "m1");
    EXPECT_EQ(rig.viaInbound(rig.origin.url("/generate_204")).status, 204);
    EXPECT_TRUE(rig.m1.sawTarget(rig.origin.hostPort()));
    EXPECT_EQ(rig.m2.requestCount(), 0u);

    // A successful selection change answers 204 with no body.
    EXPECT_EQ(rig.api("PUT", "proxies/proxy", R"({"name":"m2"})").status, 204);
    EXPECT_EQ(rig.selected(), "m2");
    EXPECT_EQ(rig.viaInbound(rig.origin.url("/generate_204")).status, 204);
    EXPECT_EQ(rig.m1.requestCount(), 1u);
    EXPECT_TRUE(rig.m2.sawTarget(rig.origin.hostPort()));

    const json proxies = rig.apiJson("proxies")["proxies"];
    EXPECT_EQ(proxies["proxy"]["type"], "Selector");
    EXPECT_EQ(proxies["proxy"]["all"], json({"m1", "m2"}));
    EXPECT_EQ(proxies["m1"]["type"], "HTTP");
    // The inbound's tag is not listed among the controller's proxies.
    EXPECT_FALSE(proxies.contains("tun-in"));
}

// Every refused PUT must leave the selection untouched. The last check confirms m1 is still
// selected after all five.
TEST(StandInEngine, SelectionsTheControllerRefuses) {
    EngineRig rig;
    ASSERT_EQ(rig.start(), std::nullopt);
    struct Case {
        std::string path, body;
        int status;
    } cases[] = {
        {"proxies/proxy", R"({"name":"m3"})", 400},   // not a member
        {"proxies/m1", R"({"name":"m2"})", 400},      // not a selector
        {"proxies/nothing", R"({"name":"m2"})", 404},
        {"proxies/proxy", R"({"nom":"m2"})", 400},
        {"proxies/proxy", "not json", 400},
    };
    // The path and body are streamed into each failure message, so a failing case can be
    // identified.
    for (const auto& c : cases) EXPECT_EQ(rig.api("PUT", c.path, c.body).status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(rig.selected(), "m1");
}

// Each case uses a fresh rig whose route sends everything to an outbound tagged "way". That
// outbound is m1 spoken to as the given type, or a direct outbound that never touches m1.
TEST(StandInEngine, EveryMemberTypeCarriesBothRequestForms) {
    struct Case {
        std::string type;
        bool connect;
        std::string seenMethod;  // empty: the member proxy is not used
    } cases[] = {
        {"http", false, "GET"},   {"http", true, "CONNECT"},  {"socks", false, "SOCKS5"},
        {"socks", true, "SOCKS5"}, {"direct", false, ""},     {"direct", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + (c.connect ? " CONNECT" : " absolute-form"));
        EngineRig rig;
        json config = rig.config();
        // A direct outbound needs no server, so it is built by hand. The other types reuse the
        // rig's member builder pointed at m1.
        config["outbounds"].push_back(c.type == "direct" ? json{{"type", "direct"}, {"tag", "way"}}
                                                         : EngineRig::member("way", rig.m1, c.type));
        config["route"]["final"] = "way";
        ASSERT_EQ(rig.start(config), std::nullopt);
        if (c.connect) {
            std::string status;
            // The CONNECT goes to the rig's "hb" inbound port, and the 200 status line proves the
            // tunnel was built before any request is sent through it.
            TcpSocket s = tunnelThrough(rig.hbPort(), rig.origin.hostPort(), &status);
            EXPECT_EQ(status, "HTTP/1.1 200 Connection established");
            // `Connection: close` makes the origin end the stream after its reply, so `readAll`
            // returns.
            s.writeAll("GET /hello HTTP/1.1\r\nHost: " + rig.origin.hostPort() + "\r\nConnection: close\r\n\r\n");
            EXPECT_NE(readAll(s).find("hello"), std::string::npos);
        } else {
            const auto reply = rig.viaInbound(rig.origin.url("/hello"));
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, "hello");
        }
        // An empty `seenMethod` marks the direct cases, where m1 must see no request at all. In
        // the other cases it must see exactly one.
        if (c.seenMethod.empty()) {
            EXPECT_EQ(rig.m1.requestCount(), 0u);
        } else {
            ASSERT_EQ(rig.m1.requestCount(), 1u);
            EXPECT_EQ(rig.m1.requests()[0].method, c.seenMethod);
            EXPECT_NE(rig.m1.requests()[0].target.find(rig.origin.hostPort()), std::string::npos);
        }
        // In every case the origin is reached exactly once, whichever path carried the request.
        EXPECT_EQ(rig.origin.hits("/hello"), 1u);
    }
}

TEST(StandInEngine, BlockRefusesAndUnspokenProtocolsAreUnreachable) {
    LogCapture log;
    EngineRig rig;
    json config = rig.config();
    // Adds a block outbound, and then two outbounds whose protocols the engine does not implement.
    // Port 9 on loopback is never expected to be dialled successfully.
    config["outbounds"].push_back({{"type", "block"}, {"tag", "deny"}});
    config["outbounds"].push_back({{"type", "vless"}, {"tag", "far"}, {"server", "127.0.0.1"}, {"server_port", 9}});
    config["outbounds"].push_back({{"type", "hysteria2"}, {"tag", "farther"}, {"server", "127.0.0.1"}, {"server_port", 9}});
    // The first outbound is the selector group. Its members here are m1, the block and one
    // unspeakable outbound, while "farther" stays outside the group.
    config["outbounds"][0]["outbounds"] = {"m1", "deny", "far"};
    ASSERT_EQ(rig.start(config), std::nullopt);
    // Both unspeakable outbounds must be reported together in a single log line, not one line
    // each.
    EXPECT_EQ(log.count("cannot speak"), 1u);
    EXPECT_TRUE(log.containsText("[engine] cannot speak vless (far), hysteria2 (farther)"));

    // A blocked member answers 403, an unspeakable one 502, and m1 carries the request through
    // with 200.
    const std::pair<std::string, int> cases[] = {{"deny", 403}, {"far", 502}, {"m1", 200}};
    for (const auto& [member, status] : cases) {
        ASSERT_EQ(rig.api("PUT", "proxies/proxy", json{{"name", member}}.dump()).status, 204);
        EXPECT_EQ(rig.viaInbound(rig.origin.url("/hello")).status, status) << member;
    }
    // Only the m1 request reached the origin.
    EXPECT_EQ(rig.origin.hits("/hello"), 1u);
    const json diag = rig.apiJson("kavri/diag");
    // The three requests give two counted dials, one of them failed. By these numbers the blocked
    // request is not counted as a dial.
    EXPECT_EQ(diag["dials_total"], 2);
    EXPECT_EQ(diag["dials_fail_dial"], 1);
}

TEST(StandInEngine, KilledMemberFailsItsTestsWhileTheOtherPasses) {
    EngineRig rig;
    ASSERT_EQ(rig.start(), std::nullopt);
    // The probe URL is built while m1 still runs and is percent-encoded so it survives as one
    // query parameter.
    const std::string url = percentEncodeAlnum(rig.origin.url("/generate_204"));
    rig.m1.stop();

    EXPECT_EQ(rig.viaInbound(rig.origin.url("/generate_204")).status, 502);
    // The group test times out each member after 2000 ms and returns an object keyed by member
    // name.
    const json group = rig.apiJson("group/proxy/delay?timeout=2000");
    EXPECT_FALSE(group.contains("m1"));  // a failed member is left out, as the real engine answers
    EXPECT_GE(group["m2"].get<int>(), 1);
    // The group itself still has dead m1 selected, so a delay test through it fails with 503.
    EXPECT_EQ(rig.api("GET", "proxies/proxy/delay?timeout=2000&url=" + url).status, 503);

    // Only a successful test leaves a history entry. m2 has one, from the group test above, and m1
    // has none.
    const json history = rig.apiJson("proxies")["proxies"];
    EXPECT_TRUE(history["m1"]["history"].empty());
    ASSERT_EQ(history["m2"]["history"].size(), 1u);
    EXPECT_GE(history["m2"]["history"][0]["delay"].get<int>(), 1);
    EXPECT_TRUE(history["m2"]["history"][0]["time"].is_string());

    // Back on the same port, the member carries traffic again.
    rig.m1.start();
    const json delay = rig.apiJson("proxies/proxy/delay?timeout=2000&url=" + url);
    EXPECT_GE(delay["delay"].get<int>(), 1);
    EXPECT_EQ(rig.viaInbound(rig.origin.url("/generate_204")).status, 204);
}

TEST(StandInEngine, UrlTestGroupFollowsItsDelayTest) {
    EngineRig rig;
    json config = rig.config();
    // Turning the group into a URL test means its choice comes from delay results. The selector's
    // `default` field is dropped with it.
    config["outbounds"][0]["type"] = "urltest";
    config["outbounds"][0].erase("default");
    ASSERT_EQ(rig.start(config), std::nullopt);
    EXPECT_EQ(rig.selected(), "m1");
    EXPECT_EQ(rig.apiJson("proxies/proxy")["type"], "URLTest");
    // A URL-test group refuses manual selection with 400.
    EXPECT_EQ(rig.api("PUT", "proxies/proxy", R"({"name":"m2"})").status, 400);
    rig.m1.stop();
    // The reply is ignored: running the group's delay test is what moves the selection away from
    // the stopped m1.
    rig.apiJson("group/proxy/delay?timeout=2000");
    EXPECT_EQ(rig.selected(), "m2");
    EXPECT_EQ(rig.viaInbound(rig.origin.url("/generate_204")).status, 204);
}

// The secret travels as a bearer token. A missing or wrong one gets 401 on every method, and a
// successful DELETE of connections answers 204.
TEST(StandInEngine, ControllerWantsTheBearerSecret) {
    EngineRig rig;
    ASSERT_EQ(rig.start(), std::nullopt);
    const std::pair<std::string, int> cases[] = {{"", 401}, {"wrong", 401}, {rig.secret, 200}};
    for (const auto& [secret, status] : cases) {
        EXPECT_EQ(rig.api("GET", "proxies", {}, secret).status, status) << secret;
        EXPECT_EQ(rig.api("DELETE", "connections", {}, secret).status, status == 200 ? 204 : 401) << secret;
    }

    // With an empty secret the controller asks for no token at all.
    EngineRig open;
    open.secret = "";
    ASSERT_EQ(open.start(), std::nullopt);
    EXPECT_EQ(open.api("GET", "proxies", {}, "").status, 200);
}

TEST(StandInEngine, ConnectionTableFollowsALongDownloadAndDropCloses) {
    // The same scenario runs twice, closing the connections either through the controller's API or
    // through the command server's network reset.
    const std::string ways[] = {"DELETE connections", "resetNetwork"};
    for (const auto& way : ways) {
        SCOPED_TRACE(way);
        EngineRig rig;
        ASSERT_EQ(rig.start(), std::nullopt);
        TcpSocket s = tunnelThrough(rig.hbPort(), rig.origin.hostPort());
        s.writeAll("GET /stream HTTP/1.1\r\nHost: " + rig.origin.hostPort() + "\r\n\r\n");
        // At least 64 KiB must arrive through the tunnel before the connection table is inspected.
        ASSERT_GE(readAtLeast(s, 64 * 1024), 64u * 1024);

        // The engine counts what it relayed, a moment after the client has it.
        json first;
        // The engine's byte count may lag what the client already read. The loop waits until the
        // single connection shows at least those 64 KiB.
        ASSERT_TRUE(eventually([&] {
            first = onlyConnection(rig);
            return !first.is_null() && first["download"].get<std::uint64_t>() >= 64 * 1024;
        }));
        // The chain lists the member first and the group after it.
        EXPECT_EQ(first["chains"], json({"m1", "proxy"}));
        EXPECT_EQ(first["metadata"]["destinationIP"], "127.0.0.1");
        // The destination port is reported as a string, not a number.
        EXPECT_EQ(first["metadata"]["destinationPort"], std::to_string(rig.origin.port()));
        // The type reads "mixed/" followed by the inbound's tag. The rule that matched is the
        // route's final.
        EXPECT_EQ(first["metadata"]["type"], "mixed/hb-in");
        EXPECT_EQ(first["rule"], "final");
        EXPECT_TRUE(first["start"].is_string());
        // Upload counts the GET sent through the tunnel, so it must be above zero.
        EXPECT_GT(first["upload"].get<std::uint64_t>(), 0u);
        const auto before = first["download"].get<std::uint64_t>();

        // As the client keeps reading, the count grows (the socket buffers
        // let the engine run ahead of the client, so read until it does).
        json later;
        // Each attempt reads more from the client side first. Without that, full socket buffers
        // would keep the engine from relaying more, and the count would never grow.
        ASSERT_TRUE(eventually([&] {
            readAtLeast(s, 64 * 1024);
            later = onlyConnection(rig);
            return !later.is_null() && later["download"].get<std::uint64_t>() > before;
        }));
        // The same id shows it is one connection being updated, not a new entry.
        EXPECT_EQ(later["id"], first["id"]);
        // The total includes this connection's bytes, so it can never be below them.
        EXPECT_GE(rig.apiJson("connections")["downloadTotal"].get<std::uint64_t>(),
                  later["download"].get<std::uint64_t>());

        if (way == "resetNetwork") {
            // The command server exists only while the engine runs, so it is asserted non-null
            // before use.
            ASSERT_NE(rig.provider.commandServer(), nullptr);
            rig.provider.commandServer()->resetNetwork();
        } else {
            EXPECT_EQ(rig.api("DELETE", "connections").status, 204);
        }
        // This returns only when the engine closes the tunnel, which is itself the check that the
        // close happened.
        readAll(s);  // ends: the engine closed the connection
        EXPECT_TRUE(eventually([&] { return rig.apiJson("connections")["connections"].empty(); }));
        // Each iteration uses a fresh rig, so either way of closing must trigger exactly one
        // close-all on the engine script.
        EXPECT_EQ(rig.provider.engineScript().closeAllCount(), 1u);
    }
}

TEST(StandInEngine, StalledMemberKeepsTheConnectionOpenWithoutMovingBytes) {
    EngineRig rig;
    ASSERT_EQ(rig.start(), std::nullopt);
    TcpSocket s = tunnelThrough(rig.hbPort(), rig.origin.hostPort());
    s.writeAll("GET /stream HTTP/1.1\r\nHost: " + rig.origin.hostPort() + "\r\n\r\n");
    ASSERT_GE(readAtLeast(s, 64 * 1024), 64u * 1024);

    // Bytes already relayed before the stall can still arrive. The first drain swallows them until
    // 150 ms pass in silence.
    rig.m1.setStalled(true);
    drain(s, 150ms);  // what was already on its way
    // The snapshot is taken after the drain, so its download count must not move from here on.
    const json stalled = onlyConnection(rig);
    ASSERT_FALSE(stalled.is_null());
    // A further 100 ms without bytes and an unchanged count show the stall is real. The member
    // still holds its one connection, so the engine did not drop it.
    EXPECT_EQ(drain(s, 100ms), 0u);
    EXPECT_EQ(onlyConnection(rig)["download"], stalled["download"]);
    EXPECT_EQ(rig.m1.liveConnections(), 1u);

    rig.m1.setStalled(false);
    // Clearing the stall resumes the same stream on the same socket.
    EXPECT_GE(readAtLeast(s, 64 * 1024), 64u * 1024);
}

TEST(StandInEngine, FailedReloadKeepsServingAndGoodReloadResetsTheGroup) {
    EngineRig rig;
    ASSERT_EQ(rig.start(), std::nullopt);
    const std::uint16_t port = rig.hbPort();
    // Selecting m2 makes it possible to see whether a reload keeps or resets the group's choice.
    ASSERT_EQ(rig.api("PUT", "proxies/proxy", R"({"name":"m2"})").status, 204);

    // Holding this listener keeps its port busy, so an inbound configured on it cannot bind.
    TcpListener taken("127.0.0.1", 0);
    json withTakenPort = rig.config();
    withTakenPort["inbounds"].push_back({{"type", "http"}, {"tag", "extra"}, {"listen_port", taken.port()}});
    json unknownMember = rig.config();
    // "m9" names no outbound in the configuration.
    unknownMember["outbounds"][0]["outbounds"] = {"m1", "m9"};
    // Each bad text is paired with the text its error must contain: a parse failure, a non-object
    // root, a bind failure and an unknown member.
    const std::pair<std::string, std::string> bad[] = {
        {"{\"inbounds\": [", "not valid JSON"},
        {"[1, 2]", "not a JSON object"},
        {withTakenPort.dump(), "inbound \"extra\": 127.0.0.1:" + std::to_string(taken.port()) + ": Address already in use"},
        {unknownMember.dump(), "unknown outbound \"m9\""},
    };
    // Every bad reload must throw an `EngineError`. Afterwards the running engine must be
    // untouched: the same selection, the same inbound port, and traffic still flowing.
    for (const auto& [text, why] : bad) {
        try {
            rig.provider.hotReload(text);
            ADD_FAILURE() << "reload accepted: " << text;
        } catch (const EngineError& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
        EXPECT_EQ(rig.selected(), "m2");
        EXPECT_EQ(rig.hbPort(), port);
        EXPECT_EQ(rig.viaInbound(rig.origin.url("/generate_204")).status, 204);
    }
    // m1 was never used through all the failed reloads, confirming that m2 stayed selected
    // throughout.
    EXPECT_EQ(rig.m1.requestCount(), 0u);

    // A good reload rebuilds the group, so the selection returns to its default m1. The inbound
    // keeps its port across the reload.
    rig.provider.hotReload(rig.config().dump());
    EXPECT_EQ(rig.selected(), "m1");
    EXPECT_EQ(rig.hbPort(), port);
    EXPECT_EQ(rig.viaInbound(rig.origin.url("/generate_204")).status, 204);
    EXPECT_EQ(rig.m1.requestCount(), 1u);

    // A reload may bring a new inbound and a new secret.
    json next = rig.config();
    // The new inbound asks for every interface on any port, and the secret changes in the same
    // reload.
    next["inbounds"].push_back({{"type", "http"}, {"tag", "extra"}, {"listen", "0.0.0.0"}, {"listen_port", 0}});
    next["experimental"]["clash_api"]["secret"] = "next";
    rig.provider.hotReload(next.dump());
    const auto extra = rig.provider.engine()->inboundAddress("extra");
    ASSERT_TRUE(extra);
    // The engine binds the new inbound on loopback even though the configuration asked for
    // 0.0.0.0.
    EXPECT_EQ(extra->host, "127.0.0.1");  // never a proxy open to the network
    // After the reload the rig's old secret is refused, and only the new one is accepted.
    EXPECT_EQ(rig.api("GET", "proxies").status, 401);
    EXPECT_EQ(rig.api("GET", "proxies", {}, "next").status, 200);
}

TEST(StandInEngine, StartFailsWithAClearError) {
    TcpListener taken("127.0.0.1", 0);
    const std::string at = "127.0.0.1:" + std::to_string(taken.port());
    EngineRig other;
    ASSERT_EQ(other.start(), std::nullopt);
    // A second running rig holds its own controller port, so a new engine cannot take that address
    // either.
    const std::string otherController = "127.0.0.1:" + std::to_string(other.controllerPort());
    struct Case {
        std::function<json(const EngineRig&)> options;
        std::string why;
    } cases[] = {
        {[](const EngineRig&) { return json{{"configContent", "{oops"}}; }, "not valid JSON"},
         {[](const EngineRig&) { return json{{"subToken", "t"}}; }, "configContent"},
         {[](const EngineRig&) { return json{{"configContent", 42}}; }, "configContent"},
         {[&](const EngineRig& r) {
              json c = r.config();
              c["inbounds"][0]["listen_port"] = taken.port();
              return json{{"configContent", c.dump()}};
          },
          "inbound \"hb-in\": " + at + ": Address already in use"},
         {[&](const EngineRig& r) {
              json c = r.config();
              c["experimental"]["clash_api"]["external_controller"] = at;
              return json{{"configContent", c.dump()}};
          },
          "controller " + at + ": Address already in use"},
         {[&](const EngineRig& r) {
              json c = r.config();
              c["experimental"]["clash_api"]["external_controller"] = otherController;
              return json{{"configContent", c.dump()}};
          },
          "controller " + otherController + ": Address already in use"},
    };
    // Each case starts a fresh rig directly through the provider with only the given options.
    for (const auto& c : cases) {
        EngineRig rig;
        std::optional<std::string> error;
        const json options = c.options(rig);
        // The completion callback stores the error. The assertion right after the call requires it
        // to have run before `startTunnel` returned.
        rig.provider.startTunnel(options, [&](std::optional<std::string> e) { error = e; });
        ASSERT_TRUE(error.has_value()) << c.why;
        EXPECT_NE(error->find(c.why), std::string::npos) << *error;
        // A failed start leaves neither an engine nor a command server behind, yet it still keeps
        // the options it was given.
        EXPECT_EQ(rig.provider.engine(), nullptr);
        EXPECT_EQ(rig.provider.commandServer(), nullptr);
        EXPECT_EQ(rig.provider.tunnelOptions(), options);
    }
}

TEST(StandInEngine, RunsOneAtATimeAndKeepsTheOptions) {
    EngineRig rig;
    ASSERT_EQ(rig.start(), std::nullopt);
    // A second start while one is running is refused with this exact message.
    EXPECT_EQ(rig.start(), std::optional<std::string>("the engine is already running"));
    const auto options = rig.provider.tunnelOptions();
    ASSERT_TRUE(options);
    EXPECT_TRUE((*options)["configContent"].is_string());
    // An open tunnel is kept across the stop so that its closing can be checked.
    TcpSocket live = tunnelThrough(rig.hbPort(), rig.origin.hostPort());

    bool stopped = false;
    // The stop's completion runs before `stopTunnel` returns, as the check that follows requires.
    rig.provider.stopTunnel(ProviderStopReason::userInitiated, [&] { stopped = true; });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(rig.provider.engine(), nullptr);
    EXPECT_EQ(rig.provider.commandServer(), nullptr);
    // An empty result means end of stream with no data, so the stop closed the tunnel.
    EXPECT_EQ(readAll(live), "");  // the stop closed it
    // With no engine running, a reload throws instead of starting one. The options from the last
    // start are kept after the stop.
    EXPECT_THROW(rig.provider.hotReload(rig.config().dump()), EngineError);
    EXPECT_TRUE(rig.provider.tunnelOptions());

    // The reply starts as "unset" so that a callback which never ran is distinguishable from one
    // that answered with nothing.
    std::optional<std::string> reply = "unset";
    rig.provider.handleAppMessage("anything", [&](std::optional<std::string> r) { reply = r; });
    EXPECT_EQ(reply, std::nullopt);

    // The same provider can start again after a stop, and the new run carries traffic.
    ASSERT_EQ(rig.start(), std::nullopt);  // a new run
    EXPECT_EQ(rig.viaInbound(rig.origin.url("/generate_204")).status, 204);
}

TEST(StandInEngine, ScriptedAnswersAndWhatTheEngineWasTold) {
    EngineRig rig;
    ASSERT_EQ(rig.start(), std::nullopt);
    EngineScript& script = rig.provider.engineScript();

    // With nothing queued, a stall dump answers `{"empty":true}`.
    EXPECT_EQ(rig.apiJson("kavri/stall_dump"), json({{"empty", true}}));
    script.pushStallDump({{"groups", 3}});
    script.pushStallDump({{"groups", 4}});
    // Queued dumps are counted in diag and then handed out in the order they were pushed, one per
    // request.
    EXPECT_EQ(rig.apiJson("kavri/diag")["stall_dumps_pending"], 2);
    EXPECT_EQ(rig.apiJson("kavri/stall_dump"), json({{"groups", 3}}));
    EXPECT_EQ(rig.apiJson("kavri/stall_dump"), json({{"groups", 4}}));
    EXPECT_EQ(rig.apiJson("kavri/stall_dump"), json({{"empty", true}}));

    const json diag = {{"dials_total", 7}, {"stall_dumps_pending", 1}};
    // A set diag replaces the computed answer verbatim. Setting nullopt returns to the computed
    // one, which shows zero dials since no traffic went through.
    script.setDiag(diag);
    EXPECT_EQ(rig.apiJson("kavri/diag"), diag);
    script.setDiag(std::nullopt);
    EXPECT_EQ(rig.apiJson("kavri/diag")["dials_total"], 0);

    const json table = {{"downloadTotal", 10}, {"uploadTotal", 2}, {"connections", {{{"id", "a"}}}}};
    // The same override scheme applies to the connection table, and clearing it returns the live
    // table, empty here.
    script.setConnections(table);
    EXPECT_EQ(rig.apiJson("connections"), table);
    script.setConnections(std::nullopt);
    EXPECT_TRUE(rig.apiJson("connections")["connections"].empty());

    // The posted object is stored as the script's tunables as given. A body that is not an object
    // is refused with 400.
    EXPECT_EQ(rig.api("POST", "kavri/config", R"({"hb_enabled":true,"reality_spider_max":9})").status, 204);
    EXPECT_EQ(script.tunables(), json({{"hb_enabled", true}, {"reality_spider_max", 9}}));
    EXPECT_EQ(rig.api("POST", "kavri/config", "[1]").status, 400);
}

namespace {

// One reply read off a controller connection: its status and body.
std::pair<int, std::string> readReply(TcpSocket& s) {
    // As in the tunnel helper, the head is read byte by byte, so the next pipelined reply stays
    // unread on the socket.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && s.readSome(&c, 1) == 1) head.push_back(c);
    // Twelve bytes are the least that holds "HTTP/1.1 " and a three-digit status. A shorter head,
    // as on a closed connection, gives status 0 and no body.
    if (head.size() < 12) return {0, {}};
    std::size_t length = 0;
    // The header name is matched case-sensitively. 16 is the length of "Content-Length: ", so the
    // value runs from there to the line's CRLF. Without the header the body is taken as empty.
    if (const auto at = head.find("Content-Length: "); at != std::string::npos)
        length = std::stoul(head.substr(at + 16, head.find("\r\n", at) - at - 16));
    std::string body(length, '\0');
    for (std::size_t got = 0; got < length;) {
        const std::size_t n = s.readSome(body.data() + got, length - got);
        // A close before the full length arrives leaves the rest of the body as NUL bytes.
        if (n == 0) break;
        got += n;
    }
    // The status is the three characters after "HTTP/1.1 ", starting at offset 9.
    return {std::stoi(head.substr(9, 3)), body};
}

std::string controllerGet(const EngineRig& rig, const std::string& path) {
    // The request has no Connection header, so under HTTP/1.1 the connection stays open for the
    // next request.
    return "GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + rig.secret + "\r\n\r\n";
}

}  // namespace

TEST(StandInEngine, ControllerKeepsAConnectionForTheNextRequests) {
    EngineRig rig;
    ASSERT_EQ(rig.start(), std::nullopt);
    TcpSocket s = TcpSocket::connect({"127.0.0.1", rig.controllerPort()}, 2s);
    // Three requests in a row on one connection, each answered in full before the next is sent.
    for (int i = 0; i < 3; ++i) {
        s.writeAll(controllerGet(rig, "proxies"));
        const auto [status, body] = readReply(s);
        EXPECT_EQ(status, 200) << i;
        EXPECT_TRUE(json::parse(body, nullptr, false).contains("proxies")) << i;
    }
    // Two requests sent at once are answered in turn.
    s.writeAll(controllerGet(rig, "connections") + controllerGet(rig, "proxies/proxy"));
    EXPECT_TRUE(json::parse(readReply(s).second, nullptr, false).contains("connections"));
    EXPECT_EQ(json::parse(readReply(s).second, nullptr, false)["now"], "m1");
    // A request that asks for the end of the connection gets it.
    s.writeAll("GET /proxies HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " +
               rig.secret + "\r\n\r\n");
    EXPECT_EQ(readReply(s).first, 200);
    char c;
    EXPECT_EQ(s.readSome(&c, 1), 0u);
}

TEST(StandInEngine, ControllerServesOthersWhileADelayTestWaits) {
    EngineRig rig;
    ASSERT_EQ(rig.start(), std::nullopt);
    // This connection is opened and used before the stall, so it is a kept connection when the
    // slow request arrives.
    TcpSocket idle = TcpSocket::connect({"127.0.0.1", rig.controllerPort()}, 2s);
    idle.writeAll(controllerGet(rig, "proxies"));
    ASSERT_EQ(readReply(idle).first, 200);

    // With m1 stalled, its delay test cannot finish before its 3000 ms limit.
    rig.m1.setStalled(true);
    TcpSocket slow = TcpSocket::connect({"127.0.0.1", rig.controllerPort()}, 2s);
    slow.writeAll(controllerGet(rig, "proxies/m1/delay?timeout=3000&url=" + rig.origin.url("/generate_204")));
    // Both the kept connection and a new one are served while it waits.
    idle.writeAll(controllerGet(rig, "proxies/proxy"));
    EXPECT_EQ(readReply(idle).first, 200);
    TcpSocket other = TcpSocket::connect({"127.0.0.1", rig.controllerPort()}, 2s);
    other.writeAll(controllerGet(rig, "connections"));
    EXPECT_EQ(readReply(other).first, 200);
    // A zero-timeout poll checks that the slow request is still unanswered after the other two
    // were served.
    pollfd p{slow.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    // The stalled test ends with 504 once its time limit passes.
    EXPECT_EQ(readReply(slow).first, 504);
    // The stall is cleared before the rig goes out of scope.
    rig.m1.setStalled(false);
}

TEST(StandInEngine, StopEndsTheControllersOpenConnections) {
    EngineRig rig;
    ASSERT_EQ(rig.start(), std::nullopt);
    TcpSocket s = TcpSocket::connect({"127.0.0.1", rig.controllerPort()}, 2s);
    s.writeAll(controllerGet(rig, "proxies"));
    ASSERT_EQ(readReply(s).first, 200);
    // Stopping the rig must close even an idle kept connection, so the read sees end of stream.
    rig.stop();
    char c;
    EXPECT_EQ(s.readSome(&c, 1), 0u);
}

TEST(StandInEngine, SilentConnectionsToTheControllerCannotPileUp) {
    EngineRig rig;
    ASSERT_EQ(rig.start(), std::nullopt);
    // The connections are opened and never written to, eight more than the server's bound.
    std::vector<TcpSocket> silent;
    for (std::size_t i = 0; i < ControllerServer::maxOpenConnections + 8; ++i)
        silent.push_back(TcpSocket::connect({"127.0.0.1", rig.controllerPort()}, 2s));
    // A request is still answered, and the connections idle longest were let go.
    TcpSocket s = TcpSocket::connect({"127.0.0.1", rig.controllerPort()}, 2s);
    s.writeAll(controllerGet(rig, "proxies"));
    EXPECT_EQ(readReply(s).first, 200);
    // The oldest silent connection must be closed by the server. The 30 s poll only guards against
    // hanging if it never is.
    pollfd p{silent.front().fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30'000), 1) << "still open";  // the bound is a guard against a hang alone
    char c;
    EXPECT_EQ(silent.front().readSome(&c, 1), 0u);
}

// The controller answers as the real engine's does where the two were seen to
// differ: its version, the delay test's URL and time limit, "GLOBAL".
TEST(StandInEngine, ControllerAnswersAsTheRealEngines) {
    EngineRig rig;
    ASSERT_EQ(rig.start(), std::nullopt);
    const json version = rig.apiJson("version");
    // The version reply marks itself as "meta" and carries a string version.
    EXPECT_EQ(version["meta"], true);
    EXPECT_TRUE(version["version"].is_string());
    // "GLOBAL" lists the group first, then each member.
    EXPECT_EQ(rig.apiJson("proxies")["proxies"]["GLOBAL"]["all"], (json{"proxy", "m1", "m2"}));

    // A plain URL is not fetched: the default test URL is (here the
    // origin's probe).
    const auto probes = rig.origin.hits("/generate_204");
    // The /hello URL given here is ignored. The origin must see no /hello hit and one more probe
    // on the default test URL.
    const json delay = rig.apiJson("proxies/m1/delay?timeout=2000&url=" + percentEncodeAlnum(rig.origin.url("/hello")));
    EXPECT_GE(delay["delay"].get<int>(), 1);
    EXPECT_EQ(rig.origin.hits("/hello"), 0u);
    EXPECT_EQ(rig.origin.hits("/generate_204"), probes + 1);

    const struct {
        std::string query;
        int status;
    } limits[] = {{"timeout=0", 504}, {"timeout=-5", 504}, {"timeout=40000", 400}, {"timeout=x", 400}, {"", 400}};
    for (const auto& l : limits) EXPECT_EQ(rig.api("GET", "proxies/m1/delay?" + l.query).status, l.status) << l.query;
}

// Out of descriptors, the controller's threads wait for one to be free
// instead of waking again and again, and the connection that waited is
// served once one is.
TEST(StandInEngine, ControllerOutOfDescriptorsWaitsWithoutSpinning) {
    // Every descriptor below `limit` is in use, the test's `held` among them:
    // each of the server's is above it.
    const int held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int limit = test::DescriptorLimit::lowestFree();
    // The server is driven directly, without an engine, with one handler that answers "hi".
    ControllerServer server;
    server.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // Serving starts before the limit is lowered, so the server's own descriptors already exist.
    ASSERT_TRUE(server.startServing(2));
    // The client socket is created before the limit too, since no new descriptor can be had inside
    // the block.
    TcpSocket waiting(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
        // While this object lives, no descriptor at or above `limit` can be obtained, so the
        // server cannot take the incoming connection.
        test::DescriptorLimit none(limit);
        const auto before = server.wakes();
        // The kernel completes the handshake into the listen backlog without the server accepting,
        // so `connect` succeeds anyway.
        ASSERT_EQ(::connect(waiting.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
        // A rise in the wake count shows a serving thread tried to take the connection and failed.
        ASSERT_TRUE(eventually([&] { return server.wakes() > before; }, 30s));  // a thread tried to take it

        const auto wakesBefore = server.wakes();
        std::this_thread::sleep_for(300ms);  // a spinning server wakes hundreds of times in this
        const auto wakes = server.wakes() - wakesBefore;
        // Fewer than 40 wakes in 300 ms is the bound on how often the waiting threads may retry.
        EXPECT_LT(wakes, 40u) << "the controller woke " << wakes << " times waiting for a descriptor";

        ::close(held);  // below the limit: the waiting connection's
        waiting.writeAll("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        pollfd p{waiting.fd(), POLLIN, 0};
        // The 30 s bound only guards against a hang, and the served reply must be the handler's
        // "hi" with 200.
        ASSERT_EQ(::poll(&p, 1, 30'000), 1) << "never served";  // a guard against a hang alone
        const auto [status, body] = readReply(waiting);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(body, "hi");
    }
    // Serving stops after the block ends and the descriptor limit is lifted.
    server.stopServing();
}
