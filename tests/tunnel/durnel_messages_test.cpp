// App messages sent to the durnel program over its control socket, as the
// app sends them.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/kavri_store.h"
#include "platform/ne/tunnel_control_client.h"
#include "tests/support/durnel_fixture.h"
#include "tests/support/loopback_port.h"

using namespace kavri;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Each test starts with a launched durnel whose tunnel already reports connected, so messages
// reach a running tunnel.
class DurnelMessages : public test::DurnelFixture {
protected:
    // An ASSERT failing here ends the test before its body runs; TearDown still runs.
    void SetUp() override {
        DurnelFixture::SetUp();
        durnel = launch();
        client = connect(*durnel);
        ASSERT_TRUE(client);
        ASSERT_EQ(client->start(rig.options()).status, TunnelStatus::connected);
    }
    // client is null when connect failed in SetUp, hence the check.
    void TearDown() override {
        if (client) client->stop();
    }

    // An empty optional means no reply came within 10 s; an empty string is a reply with no text.
    std::optional<std::string> send(const std::string& message) { return client->sendMessage(message, 10s); }

    std::unique_ptr<ChildProcess> durnel;
    std::unique_ptr<TunnelControlClient> client;
};

}  // namespace

// One port listens and the other is refused, so one ping must succeed and the other must fail.
TEST_F(DurnelMessages, PingAnswersTheConnectTimeOrAnEmptyReply) {
    const test::LoopbackPort listening(16), closed(-1);
    const std::string open = listening.number();
    const std::string refused = closed.number();

    const auto ms = send("ping:127.0.0.1:" + open);
    ASSERT_TRUE(ms);
    EXPECT_FALSE(ms->empty());
    // A successful ping answers a decimal count of milliseconds and nothing else.
    EXPECT_TRUE(std::all_of(ms->begin(), ms->end(), [](char c) { return c >= '0' && c <= '9'; })) << *ms;
    // A refused connect still answers, but with an empty string; a target with no port gets no
    // answer at all.
    EXPECT_EQ(send("ping:127.0.0.1:" + refused), std::string());
    EXPECT_EQ(send("ping:127.0.0.1"), std::nullopt);
}

TEST_F(DurnelMessages, RevalidateAnswersOk) {
    EXPECT_EQ(send("revalidate"), "ok");
    EXPECT_EQ(send("something else"), std::nullopt);  // the framework answers nothing
}

TEST_F(DurnelMessages, PollNowAnswersOkAfterAReloadAndFailWhenTheControlPlaneIsDown) {
    auto served = rig.config();
    served["log"]["level"] = "debug";  // a configuration the engine does not run yet
    served["_kavri_meta"] = {{"state", "paid"}};
    rig.controlPlane.setSubscription(rig.token, served);
    EXPECT_EQ(send("poll-now"), "ok");
    EXPECT_TRUE(durnel->outputHasLine("[Kavri] self-heal: hot-reloaded new config (stack_select) + сброс старых соединений"));

    // Every later subscription fetch now gets its connection closed, so the next poll cannot
    // succeed.
    rig.controlPlane.scriptAlways(TestControlPlane::Reply::close(), "/sub/.*");
    EXPECT_EQ(send("poll-now"), "fail");  // right after the last poll: the throttle does not apply
    std::size_t fetches = 0;
    // rfind with position 0 tests only the prefix, so this counts the paths that start with
    // "/sub/".
    for (const auto& r : rig.controlPlane.requests()) fetches += r.path.rfind("/sub/", 0) == 0;
    // The first, successful poll and the failed one each reach the control plane.
    EXPECT_GE(fetches, 2u);
}

// "poll-now" requests that come while a poll runs share its fetch: one
// request reaches the control plane, and each of them gets its outcome.
TEST_F(DurnelMessages, ConcurrentPollNowsShareOneFetch) {
    auto fetches = [&] {
        std::size_t n = 0;
        for (const auto& r : rig.controlPlane.requests()) n += r.path.rfind("/sub/", 0) == 0;
        return n;
    };
    const std::size_t before = fetches();
    // The next subscription fetch is held open until releaseHangs, so the later requests arrive
    // while it runs.
    rig.controlPlane.script(TestControlPlane::Reply::hang(), "/sub/.*");
    constexpr int kRequests = 8;
    std::vector<std::optional<std::string>> replies(kRequests);
    std::vector<std::thread> senders;
    // Each thread writes only its own slot of replies, so the vector needs no lock.
    for (int i = 0; i < kRequests; ++i) senders.emplace_back([&, i] { replies[i] = send("poll-now"); });
    auto joined = [&] {
        const std::string out = durnel->output();
        std::size_t n = 0;
        for (auto at = out.find("[Kavri] poll-now: joins the poll under way"); at != std::string::npos;
             at = out.find("[Kavri] poll-now: joins the poll under way", at + 1))
            ++n;
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (joined() < kRequests - 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(joined(), std::size_t(kRequests - 1));
    rig.controlPlane.releaseHangs();
    for (auto& t : senders) t.join();
    for (const auto& r : replies) EXPECT_EQ(r, "fail");  // the held fetch was answered 503
    // Eight requests, but a single fetch.
    EXPECT_EQ(fetches() - before, 1u);
}
