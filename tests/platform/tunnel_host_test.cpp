/*
 * Drives TunnelHost end to end over its Unix control socket, through TunnelControlClient or raw
 * newline-delimited JSON connections, with status events fanned out to every client. FakeProvider
 * records each host call under one mutex and either completes it from a Spawner thread or holds
 * the completion for the test to call later; waitUntil, read and set share that mutex and its
 * condition variable. TunnelHostTest builds each host over a temporary directory with a FakeClock
 * and hand-moved sleep readings, so wake checks happen only when the test advances time. Further
 * tests cover socket ownership, peer credentials, the wake detector, protocol limits and signal
 * handling.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/ru_rules.h"
#include "platform/ne/packet_tunnel_provider_base.h"
#include "platform/ne/peer_credentials.h"
#include "platform/ne/run_tunnel_host.h"
#include "platform/ne/tunnel_control_client.h"
#include "platform/ne/tunnel_host.h"
#include "platform/ne/wake_detector.h"
#include "platform/runtime/fake_clock.h"
#include "platform/runtime/log.h"
#include "platform/runtime/spawner.h"
#include "tests/support/control_socket_client.h"
#include "tests/support/temp_dir.h"

using namespace kavri;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A provider that records what the host calls and completes as told, from
// threads of its own (as a real provider does).
class FakeProvider : public PacketTunnelProviderBase {
public:
    // Records the options, then keeps the completion in heldStart when holdStart is set, or else
    // calls it on a spawned thread with startError.
    void startTunnel(TunnelOptions options, StartCompletion completion) override {
        std::unique_lock lock(mutex_);
        starts.push_back(std::move(options));
        changed_.notify_all();
        if (holdStart) {
            heldStart = std::move(completion);
            return;
        }
        // The error is copied while locked and the lock is dropped before the spawn, so the
        // spawned completion never needs this mutex from this call.
        auto error = startError;
        lock.unlock();
        spawner_.spawn("the completion", [completion, error] { completion(error); });
    }
    // Records the reason as a plain int, so reasons with no named value compare too, then holds or
    // completes the stop the same way startTunnel does.
    void stopTunnel(ProviderStopReason reason, StopCompletion completion) override {
        {
            std::lock_guard lock(mutex_);
            stops.push_back(static_cast<int>(reason));
            if (stopObserver) stopObserver(static_cast<int>(reason));
            changed_.notify_all();
            if (holdStop) {
                heldStop = std::move(completion);
                return;
            }
        }
        spawner_.spawn("the completion", [completion] { completion(); });
    }
    // Blocks the calling thread while holdWake is set; it returns only after set() clears the flag
    // and notifies.
    void wake() override {
        std::unique_lock lock(mutex_);
        ++wakes;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holdWake; });
    }
    // A message missing from replies and one mapped to nullopt both complete with no reply; with
    // holdMessages the completion waits in heldMessages until the test calls it.
    void handleAppMessage(std::string data, MessageCompletion completion) override {
        std::optional<std::string> reply;
        {
            std::lock_guard lock(mutex_);
            messages.push_back(data);
            changed_.notify_all();
            if (holdMessages) {
                heldMessages.push_back(std::move(completion));
                return;
            }
            reply = replies.count(data) ? replies.at(data) : std::nullopt;
        }
        spawner_.spawn("the completion", [completion, reply] { completion(reply); });
    }

    // Re-checks pred under the mutex each time a recorded call or set() notifies, and returns
    // false once the timeout passes; pred gets the provider so it reads fields without locking
    // again.
    template <class Pred>
    bool waitUntil(Pred pred, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return pred(*this); });
    }
    // Copies one field out through a pointer to member under the mutex, so tests read recorded
    // calls and held completions without racing the provider's threads.
    template <class T>
    T read(T FakeProvider::*field) {
        std::lock_guard lock(mutex_);
        return this->*field;
    }
    // Applies the change under the mutex and notifies, which also lets a held wake return once
    // holdWake is cleared.
    void set(std::function<void(FakeProvider&)> change) {
        std::lock_guard lock(mutex_);
        change(*this);
        changed_.notify_all();
    }

    // Behaviour (set before the call).
    std::optional<std::string> startError;
    // When true, the host stays connecting until the test calls heldStart.
    bool holdStart = false;
    StartCompletion heldStart;
    bool holdStop = false;
    StopCompletion heldStop;
    // Keyed by the exact message bytes, embedded NULs included.
    std::map<std::string, std::optional<std::string>> replies;
    bool holdWake = false;  // a wake returns once this is false
    bool holdMessages = false;
    std::vector<MessageCompletion> heldMessages;
    std::function<void(int reason)> stopObserver;  // sees stops after the provider is gone
    // What the host called.
    std::vector<TunnelOptions> starts;
    // One raw reason per stopTunnel call, in call order.
    std::vector<int> stops;
    int wakes = 0;
    std::vector<std::string> messages;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Spawner spawner_;  // last: joined before the rest goes
};

// Clock readings for the wake check that the test moves by hand.
struct SleepReadings {
    // Whole seconds the first reading runs ahead of the second; the detector reads that gap as
    // time asleep.
    std::atomic<std::int64_t> slept{0};
    // Counts every reading, so a test can tell when the detector has looked.
    std::atomic<int> reads{0};
    WakeDetector::ReadingsSource source() {
        return [this] {
            ++reads;
            // The second reading stays at ten hours, so the gap between the two is exactly slept
            // seconds.
            return WakeDetector::Readings{std::chrono::hours(10) + std::chrono::seconds(slept.load()),
                                          std::chrono::hours(10)};
        };
    }
};

// provider points into the FakeProvider the current host owns and is valid only while that host
// lives.
class TunnelHostTest : public ::testing::Test {
protected:
    void SetUp() override { makeHost(); }

    // Drops the old host before building the new one, since a second host on the same directory
    // throws while the first still holds the socket.
    void makeHost(const std::function<void(TunnelHostConfig&)>& adjust = {}) {
        host.reset();
        auto owned = std::make_unique<FakeProvider>();
        provider = owned.get();
        TunnelHostConfig config;
        config.directory = dir.path();
        // Five seconds, the amount the wake tests' check helper advances the clock by.
        config.wake.interval = 5s;
        config.wake.clockJumps = false;  // only the test's clock moves it
        config.wake.readings = readings.source();
        if (adjust) adjust(config);
        // The host takes ownership of the provider; the fixture keeps only the raw pointer.
        host = std::make_unique<TunnelHost>(std::move(owned), config, clock);
    }

    // Each call opens a separate connection, so a test can act as several apps.
    std::unique_ptr<TunnelControlClient> connect() {
        return std::make_unique<TunnelControlClient>(TunnelControlClient::socketPath(dir.path()));
    }

    // Every status event a client sees while the recorder lives.
    struct Recorder {
        // Subscribes on construction and unsubscribes in the destructor, so it sees only events
        // from the moment it is made; the mutex guards events against statuses() and at() reading
        // them.
        explicit Recorder(TunnelControlClient& client) : client(client) {
            subscription = client.subscribe([this](const TunnelControlProtocol::Snapshot& s) {
                std::lock_guard lock(mutex);
                events.push_back(s);
            });
        }
        ~Recorder() { client.unsubscribe(subscription); }
        TunnelControlClient& client;
        int subscription;
        std::mutex mutex;
        std::vector<TunnelControlProtocol::Snapshot> events;
        std::vector<TunnelStatus> statuses() {
            std::lock_guard lock(mutex);
            std::vector<TunnelStatus> out;
            for (auto& e : events) out.push_back(e.status);
            return out;
        }
        // at() throws when fewer events came, which fails the test instead of reading past the
        // end.
        TunnelControlProtocol::Snapshot at(std::size_t i) {
            std::lock_guard lock(mutex);
            return events.at(i);
        }
    };

    test::TempDir dir;
    FakeClock clock;
    SleepReadings readings;
    FakeProvider* provider = nullptr;
    std::unique_ptr<TunnelHost> host;
};

using S = TunnelStatus;

using test::RawConnection;

// A socket bound at `path` and not listening: as a process that bound it
// leaves it when it dies (closed), or as one that has not listened yet.
int boundSocket(const std::filesystem::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    // EXPECT rather than ASSERT, since a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}
// Closing the bound socket leaves its file on disk with nothing listening, as a host that died
// would.
void leaveStaleSocket(const std::filesystem::path& path) { ::close(boundSocket(path)); }

}  // namespace

// Sends every JSON kind through start and checks that the provider receives each value with its
// kind unchanged.
TEST_F(TunnelHostTest, StartOptionsKeepTheirTypes) {
    const json options = {
        {"configContent", R"({"outbounds":[]})"},
        {"subToken", "токен-42"},
        {"configVersion", 42},
        {"offset", -7},
        {"big", 9007199254740993LL},
        {"ratio", 0.5},
        {"whole", 2.0},
        {"systemProxyEnabled", true},
        {"excludeDefaultRoute", false},
        {"nested", {{"list", {1, "two", false}}}},
        {"nothing", nullptr},
    };
    auto client = connect();
    client->start(options);

    const TunnelOptions got = provider->read(&FakeProvider::starts).at(0);
    // nlohmann::json compares numbers across integer and float types by value, so this equality
    // alone would miss an integer turned into a double.
    EXPECT_EQ(got, options);
    // Integers stay integers (signed or not), doubles stay doubles, booleans
    // stay booleans.
    auto kind = [](const json& v) {
        // is_number_integer covers signed and unsigned values alike; every other kind is named by
        // type_name.
        return v.is_number_integer() ? "integer" : v.is_number_float() ? "double" : v.type_name();
    };
    for (const auto& [key, value] : options.items()) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(got.contains(key));
        EXPECT_STREQ(kind(got[key]), kind(value)) << got[key].dump();
    }
    // 2^53 + 1 has no exact double, so getting it back whole shows it never passed through a
    // double.
    EXPECT_EQ(got["big"].get<std::int64_t>(), 9007199254740993LL);
}

TEST_F(TunnelHostTest, StartGoesConnectingThenConnectedWithTheConnectedDate) {
    auto client = connect();
    EXPECT_EQ(client->latest().status, S::disconnected);
    Recorder events(*client);
    clock.advance(90s);  // the date must come from the host's clock

    // start blocks until the host answers and returns the final snapshot.
    const auto started = client->start(json::object());

    EXPECT_EQ(started.status, S::connected);
    ASSERT_TRUE(started.connectedDate);
    EXPECT_EQ(*started.connectedDate, clock.wallNow());
    EXPECT_EQ(events.statuses(), (std::vector<S>{S::connecting, S::connected}));
    // Only the connected event carries a date.
    EXPECT_FALSE(events.at(0).connectedDate);
    EXPECT_EQ(events.at(1), started);
    EXPECT_EQ(client->status(), started);
    // The host's own snapshot, the client's cached status and a fresh status request all agree.
    EXPECT_EQ(host->snapshot(), started);
    // A client that comes later learns the state from its greeting.
    EXPECT_EQ(connect()->latest(), started);
}

TEST_F(TunnelHostTest, StartErrorEndsDisconnectedWithTheError) {
    // Set before connecting, so the first start already fails.
    provider->set([](FakeProvider& p) { p.startError = "engine would not start"; });
    auto client = connect();
    Recorder events(*client);

    // The client raises the provider's error text as its exception message.
    try {
        client->start(json::object());
        FAIL() << "the start should fail";
    } catch (const TunnelControlClient::Error& e) {
        EXPECT_STREQ(e.what(), "engine would not start");
    }
    EXPECT_EQ(events.statuses(), (std::vector<S>{S::connecting, S::disconnected}));
    EXPECT_EQ(events.at(1).lastError, "engine would not start");
    // The error stays in the host's snapshot once the run is down.
    EXPECT_EQ(host->snapshot().lastError, "engine would not start");

    // Nothing is stuck: the next start runs, and the old error is gone.
    provider->set([](FakeProvider& p) { p.startError.reset(); });
    const auto started = client->start(json::object());
    EXPECT_EQ(started.status, S::connected);
    EXPECT_FALSE(started.lastError);
}

TEST_F(TunnelHostTest, SecondStartIsRefusedWhileARunIsUnderway) {
    // One round with the first start held inside the provider, one after it completed.
    for (const bool whileConnecting : {true, false}) {
        SCOPED_TRACE(whileConnecting ? "connecting" : "connected");
        makeHost();  // a fresh host each round
        provider->set([&](FakeProvider& p) { p.holdStart = whileConnecting; });
        auto client = connect();
        std::future<void> first;
        if (whileConnecting) {
            // Runs on its own thread because the held start sends no reply; the 10 s timeout
            // outlasts the round.
            first = std::async(std::launch::async, [&] { (void)client->start(json::object(), 10s); });
            // Waiting for the recorded start makes sure the second start comes while the host is
            // connecting.
            ASSERT_TRUE(provider->waitUntil([](FakeProvider& p) { return !p.starts.empty(); }));
        } else {
            client->start(json::object());
        }
        auto other = connect();
        EXPECT_THROW(other->start(json::object()), TunnelControlClient::Error);
        // The refused start never reached the provider.
        EXPECT_EQ(provider->read(&FakeProvider::starts).size(), 1u);
        EXPECT_EQ(host->snapshot().status, whileConnecting ? S::connecting : S::connected);
        if (whileConnecting) {
            // Completes the held start so the async call returns before the next round's makeHost
            // drops this host.
            provider->read(&FakeProvider::heldStart)(std::nullopt);
            first.get();
        }
    }
}

TEST_F(TunnelHostTest, StopDeliversItsReasonAndEndsDisconnected) {
    struct Case {
        ProviderStopReason reason;
        int raw;
    };
    // 17 is cast straight to the enum, so the raw value must reach the provider unchanged.
    const Case cases[] = {{ProviderStopReason::userInitiated, 1},
                          {ProviderStopReason::sleep, 15},
                          {static_cast<ProviderStopReason>(17), 17}};
    auto client = connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        client->start(json::object());
        // Made after the start, so it records only the stop's events.
        Recorder events(*client);

        const auto stopped = client->stop(c.reason);

        EXPECT_EQ(provider->read(&FakeProvider::stops).back(), c.raw);
        EXPECT_EQ(stopped.status, S::disconnected);
        EXPECT_FALSE(stopped.connectedDate);
        EXPECT_EQ(events.statuses(), (std::vector<S>{S::disconnecting, S::disconnected}));
    }
    // Stopping what is already down asks nothing of the provider.
    EXPECT_EQ(client->stop().status, S::disconnected);
    // One stop per case; the final stop while disconnected added none.
    EXPECT_EQ(provider->read(&FakeProvider::stops).size(), std::size(cases));
}

TEST_F(TunnelHostTest, StopWhileConnectingFailsTheStartAndReachesTheProviderAfterItsStart) {
    provider->set([](FakeProvider& p) { p.holdStart = true; });
    auto client = connect();
    // holdStart keeps this start connecting on its own thread.
    auto starting = std::async(std::launch::async, [&] { return client->start(json::object(), 10s); });
    ASSERT_TRUE(provider->waitUntil([](FakeProvider& p) { return !p.starts.empty(); }));

    auto other = connect();
    // The stop comes from a second client while the start is still held.
    auto stopping = std::async(std::launch::async, [&] { return other->stop(ProviderStopReason::userInitiated, 10s); });
    try {
        starting.get();
        FAIL() << "the start should fail";
    } catch (const TunnelControlClient::Error& e) {
        EXPECT_STREQ(e.what(), "the tunnel was stopped before it connected");
    }
    // The stop waits for the provider's start to return.
    EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);
    EXPECT_TRUE(provider->read(&FakeProvider::stops).empty());
    // While the stop waits, the host reports disconnecting.
    EXPECT_EQ(client->status().status, S::disconnecting);

    // The provider completes its start, twice: the stop follows it once.
    auto completion = provider->read(&FakeProvider::heldStart);
    // The second call of the same completion must change nothing.
    completion(std::nullopt);
    completion(std::nullopt);
    EXPECT_EQ(stopping.get().status, S::disconnected);
    // Exactly one stopTunnel, even though the start completed twice.
    EXPECT_EQ(provider->read(&FakeProvider::stops).size(), 1u);
    EXPECT_EQ(other->status().status, S::disconnected);
}

// A start that comes while the previous run is stopping waits for that stop
// and then runs; a stop that comes meanwhile ends it before it began.
TEST_F(TunnelHostTest, AStartWhileStoppingWaitsForTheStop) {
    for (const bool stoppedAgain : {false, true}) {
        SCOPED_TRACE(stoppedAgain ? "stopped again meanwhile" : "not stopped again");
        makeHost();
        // Only the host's log shows that a start was queued, so the test waits on the log text,
        // not on a status.
        LogCapture log;
        // holdStop keeps the first run disconnecting until the test calls heldStop.
        provider->set([](FakeProvider& p) { p.holdStop = true; });
        auto client = connect();
        client->start(json::object());
        Recorder events(*client);
        auto stopper = connect();
        auto stopping = std::async(std::launch::async, [&] { return stopper->stop(ProviderStopReason::userInitiated, 10s); });
        // The stop now sits inside the provider.
        ASSERT_TRUE(provider->waitUntil([](FakeProvider& p) { return static_cast<bool>(p.heldStop); }));

        auto starter = connect();
        auto starting = std::async(std::launch::async, [&] { return starter->start(json{{"run", 2}}, 10s); });
        ASSERT_TRUE(log.waitForText("start queued until the tunnel has stopped"));
        try {
            // Only one start may wait for a stop; a third is refused at once.
            connect()->start(json::object());
            FAIL() << "a second waiting start should be refused";
        } catch (const TunnelControlClient::Error& e) {
            EXPECT_STREQ(e.what(), "another start already waits for the tunnel to stop");
        }
        std::future<TunnelControlProtocol::Snapshot> stoppingAgain;
        // A second stop while the start waits makes that start fail instead of running later.
        if (stoppedAgain) {
            stoppingAgain = std::async(std::launch::async, [&] { return connect()->stop(ProviderStopReason::userInitiated, 10s); });
            try {
                starting.get();
                FAIL() << "the waiting start should fail";
            } catch (const TunnelControlClient::Error& e) {
                EXPECT_STREQ(e.what(), "the tunnel was stopped before it connected");
            }
        }
        // In both branches the waiting start has not reached the provider yet: only the first
        // run's start is recorded.
        EXPECT_EQ(provider->read(&FakeProvider::starts).size(), 1u);
        EXPECT_EQ(host->snapshot().status, S::disconnecting);

        // Completing the held stop answers the first stop and, when no second stop came, lets the
        // queued start run.
        provider->read(&FakeProvider::heldStop)();
        EXPECT_EQ(stopping.get().status, S::disconnected);
        if (stoppedAgain) {
            EXPECT_EQ(stoppingAgain.get().status, S::disconnected);
            EXPECT_EQ(provider->read(&FakeProvider::starts).size(), 1u);
            // The event reaches this client after the stops' replies.
            ASSERT_TRUE(client->waitForStatus(S::disconnected, 5s));
            EXPECT_EQ(events.statuses(), (std::vector<S>{S::disconnecting, S::disconnected}));
        } else {
            EXPECT_EQ(starting.get().status, S::connected);
            // The queued start reaches the provider with its own options.
            EXPECT_EQ(provider->read(&FakeProvider::starts).back(), (json{{"run", 2}}));
            ASSERT_TRUE(client->waitForStatus(S::connected, 5s));
            EXPECT_EQ(events.statuses(), (std::vector<S>{S::disconnecting, S::disconnected, S::connecting, S::connected}));
            // Cleared so the closing stop completes at once instead of being held.
            provider->set([](FakeProvider& p) { p.holdStop = false; });
            EXPECT_EQ(client->stop().status, S::disconnected);
        }
    }
}

// Each run gets a provider of its own, made at its start and dropped once
// its stop has completed (or its start failed).
TEST(TunnelHostRuns, EachRunHasItsOwnProvider) {
    test::TempDir dir;
    std::mutex mutex;
    std::vector<FakeProvider*> made;
    std::atomic<int> alive{0};
    // Counts live providers, so the test sees when the host makes and destroys them.
    struct Counted : FakeProvider {
        explicit Counted(std::atomic<int>& n) : n_(n) { ++n_; }
        ~Counted() override { --n_; }
        std::atomic<int>& n_;
    };
    TunnelHostConfig config;
    config.directory = dir.path();
    // An hour, so no periodic wake check falls within the test.
    config.wake.interval = 1h;
    auto failNext = std::make_shared<std::atomic<bool>>(false);
    // Built from a factory, so the host makes a new provider for each start.
    TunnelHost host(
        [&]() -> std::unique_ptr<PacketTunnelProviderBase> {
            auto p = std::make_unique<Counted>(alive);
            // exchange(false) makes the failure apply only to the next provider made.
            if (failNext->exchange(false)) p->startError = "no engine";
            std::lock_guard lock(mutex);
            made.push_back(p.get());
            return p;
        },
        config);
    TunnelControlClient client(TunnelControlClient::socketPath(dir.path()));
    EXPECT_EQ(alive, 0);
    ASSERT_EQ(client.start(json::object()).status, S::connected);
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(client.stop().status, S::disconnected);
    EXPECT_EQ(alive, 0);  // gone before the run counts as disconnected

    failNext->store(true);
    // The failed start's provider is dropped too: after the next start exactly one is alive.
    EXPECT_THROW(client.start(json::object()), TunnelControlClient::Error);
    ASSERT_EQ(client.start(json::object()).status, S::connected);
    EXPECT_EQ(alive, 1);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(made.size(), 3u);
        // Cancels from the third provider, the one behind the running start.
        made.back()->cancelTunnelWithError(std::nullopt);
    }
    EXPECT_TRUE(client.waitForStatus(S::disconnected, 5s));
    // Stopping a host whose run is already down still returns true and leaves no provider alive.
    EXPECT_TRUE(host.stopAndWait(ProviderStopReason::userInitiated, 5s));
    EXPECT_EQ(alive, 0);
}

TEST_F(TunnelHostTest, MessagesRoundTripAsBytes) {
    struct Case {
        const char* name;
        std::string message;
        std::optional<std::string> reply;
    };
    // The last case holds a NUL and bytes that are not UTF-8, so its strings are built with
    // explicit lengths; a plain literal would end at the NUL.
    const Case cases[] = {
        {"text", "ping:127.0.0.1:443", "12"},
        {"empty reply", "revalidate", ""},
        {"no reply", "ping:bad", std::nullopt},
        {"bytes that are not UTF-8", std::string("\xff\x00\xc3(", 4), std::string("\x00\xfe\x80", 3)},
    };
    // Every case's message is mapped to its reply before the start.
    provider->set([&](FakeProvider& p) {
        for (const Case& c : cases) p.replies[c.message] = c.reply;
    });
    auto client = connect();
    client->start(json::object());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // sendMessage gives back the provider's reply unchanged, an empty one and none alike.
        EXPECT_EQ(client->sendMessage(c.message, 3s), c.reply);
        EXPECT_EQ(provider->read(&FakeProvider::messages).back(), c.message);
    }
}

TEST_F(TunnelHostTest, MessagesAndWakeReachTheProviderOnlyWhileConnected) {
    provider->set([](FakeProvider& p) { p.holdStart = true; });
    auto client = connect();
    // Disconnected.
    EXPECT_THROW(client->sendMessage("revalidate", 3s), TunnelControlClient::Error);
    EXPECT_FALSE(client->wake());
    // Connecting.
    auto starting = std::async(std::launch::async, [&] { return client->start(json::object(), 10s); });
    ASSERT_TRUE(provider->waitUntil([](FakeProvider& p) { return !p.starts.empty(); }));
    EXPECT_EQ(client->status().status, S::connecting);
    // Still refused while the start is held in connecting.
    EXPECT_THROW(client->sendMessage("revalidate", 3s), TunnelControlClient::Error);
    EXPECT_FALSE(client->wake());
    EXPECT_TRUE(provider->read(&FakeProvider::messages).empty());
    EXPECT_EQ(provider->read(&FakeProvider::wakes), 0);
    // Connected.
    provider->read(&FakeProvider::heldStart)(std::nullopt);
    ASSERT_EQ(starting.get().status, S::connected);
    // wake reports delivery, and the provider records one wake.
    EXPECT_TRUE(client->wake());
    EXPECT_TRUE(provider->waitUntil([](FakeProvider& p) { return p.wakes == 1; }));
    EXPECT_EQ(client->sendMessage("revalidate", 3s), std::nullopt);
    EXPECT_EQ(provider->read(&FakeProvider::messages).size(), 1u);
}

TEST_F(TunnelHostTest, CancelFromTheProviderStopsWithProviderFailed) {
    // One cancel with an error text and one without.
    const std::optional<std::string> errors[] = {"subscription revoked", std::nullopt};
    auto client = connect();
    for (const auto& error : errors) {
        SCOPED_TRACE(error.value_or("no error"));
        client->start(json::object());
        Recorder events(*client);

        // The provider itself cancels the running tunnel.
        provider->cancelTunnelWithError(error);

        ASSERT_TRUE(client->waitForStatus(S::disconnected, 5s));
        // The host then stops the provider with providerFailed.
        EXPECT_EQ(provider->read(&FakeProvider::stops).back(), static_cast<int>(ProviderStopReason::providerFailed));
        EXPECT_EQ(events.statuses(), (std::vector<S>{S::disconnecting, S::disconnected}));
        // The disconnecting event already carries the cancel's error, nullopt included.
        EXPECT_EQ(events.at(0).lastError, error);
        EXPECT_EQ(client->status().lastError, error);
    }
    // A cancel with no run is ignored.
    provider->cancelTunnelWithError("late");
    EXPECT_EQ(provider->read(&FakeProvider::stops).size(), 2u);
    EXPECT_EQ(client->status().status, S::disconnected);
}

// Speaks the wire form directly to pin the exact shapes of greeting, events and replies.
TEST_F(TunnelHostTest, WireFormIsUsableByHand) {
    RawConnection raw(host->socketPath());
    // The greeting is a status event, sent before any request.
    EXPECT_EQ(raw.readJson(), json::parse(R"({"event":"status","status":"disconnected","connectedDate":null})"));

    // A line ending in \r\n is accepted.
    raw.write("{\"id\":\"a\",\"op\":\"status\"}\r\n");
    EXPECT_EQ(raw.readReply(), json::parse(R"({"id":"a","ok":true,"status":"disconnected","connectedDate":null})"));

    raw.write(R"({"id":1,"op":"start","options":{"subToken":"t","configVersion":3}})" "\n");
    // Status events come before the reply: connecting, connected, then the start's answer.
    EXPECT_EQ(raw.readJson()["status"], "connecting");
    const json connected = raw.readJson();
    EXPECT_EQ(connected["status"], "connected");
    // connectedDate goes out as Unix seconds taken from the host's clock.
    EXPECT_DOUBLE_EQ(connected["connectedDate"].get<double>(), clock.unixSeconds());
    json reply = raw.readJson();
    EXPECT_EQ(reply["id"], 1);
    EXPECT_EQ(reply["ok"], true);

    // One text reply and one byte reply that is not valid UTF-8.
    provider->set([](FakeProvider& p) {
        p.replies["ok?"] = "ok";
        p.replies[std::string("\x01\xff", 2)] = std::string("\xff", 1);
    });
    raw.write(R"({"id":2,"op":"message","data":{"text":"ok?"}})" "\n");
    // Text data is answered in text form.
    EXPECT_EQ(raw.readReply(), json::parse(R"({"id":2,"ok":true,"reply":{"text":"ok"}})"));
    raw.write(R"({"id":3,"op":"message","data":{"base64":"Af8="}})" "\n");
    // Base64 data reaches the provider as raw bytes, and its byte reply comes back base64 encoded.
    EXPECT_EQ(raw.readReply(), json::parse(R"({"id":3,"ok":true,"reply":{"base64":"/w=="}})"));
    raw.write(R"({"id":4,"op":"message","data":{"text":"unknown"}})" "\n");
    // A message with no reply gets a null reply.
    EXPECT_EQ(raw.readReply(), json::parse(R"({"id":4,"ok":true,"reply":null})"));
    raw.write(R"({"id":5,"op":"wake"})" "\n");
    EXPECT_EQ(raw.readReply(), json::parse(R"({"id":5,"ok":true,"delivered":true})"));

    // The last request may lack its newline when the sender shuts its side.
    raw.write(R"({"id":6,"op":"stop","reason":1})");
    // Shutting only the write side keeps reading open for the events and the reply.
    shutdown(raw.fd(), SHUT_WR);
    EXPECT_EQ(raw.readJson()["status"], "disconnecting");
    EXPECT_EQ(raw.readJson()["status"], "disconnected");
    EXPECT_EQ(raw.readReply(), json::parse(R"({"id":6,"ok":true,"status":"disconnected","connectedDate":null})"));
    // The stop carried reason 1 straight to the provider.
    EXPECT_EQ(provider->read(&FakeProvider::stops), std::vector<int>{1});
}

TEST_F(TunnelHostTest, BadRequestsGetAnErrorAndLoseNothing) {
    auto client = connect();
    client->start(json::object());
    // A second, raw connection beside the client that holds the run.
    RawConnection raw(host->socketPath());
    raw.readJson();  // greeting
    // Each bad line gets ok:false with exactly this error, and the connection stays open for the
    // next one.
    const std::pair<std::string, std::string> cases[] = {
        {"{not json", "malformed request: not a JSON object"},
        {"[1,2]", "malformed request: not a JSON object"},
        {R"({"id":1})", "malformed request: no \"op\""},
        {R"({"id":1,"op":"launch"})", "unknown op \"launch\""},
        {R"({"id":1,"op":"start","options":"x"})", "malformed request: \"options\" must be an object"},
        {R"({"id":1,"op":"stop","reason":"user"})", "malformed request: \"reason\" must be an integer"},
        {R"({"id":1,"op":"stop","reason":1.5})", "malformed request: \"reason\" must be an integer"},
        {R"({"id":1,"op":"message","data":{"base64":"!!"}})",
         "malformed request: \"data\" must be {\"text\": ...} or {\"base64\": ...}"},
        {R"({"id":1,"op":"message","data":"ping"})",
         "malformed request: \"data\" must be {\"text\": ...} or {\"base64\": ...}"},
        {"{\"id\":1,\"op\":\"message\",\"data\":{\"text\":\"\xff\"}}", "malformed request: not a JSON object"},
        // Read as signed, 2^64 - 1 would pass for -1.
        {R"({"id":1,"op":"stop","reason":18446744073709551615})", "malformed request: \"reason\" must be an integer"},
        // Copying or printing such an id would exhaust the stack.
        {R"({"op":"status","id":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}",
         "malformed request: nested too deeply"},
        {R"({"id":1,"op":"start","options":{"a":)" + std::string(100, '[') + std::string(100, ']') + "}}",
         "malformed request: nested too deeply"},
    };
    // All lines go over one connection, so a reply to each shows that none of them closed it.
    for (const auto& [line, error] : cases) {
        SCOPED_TRACE(line);
        raw.write(line + "\n");
        const json reply = raw.readReply();
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["error"], error);
    }
    // A line longer than allowed ends that connection, and only that one.
    raw.write(std::string(TunnelControlProtocol::maxLineBytes + 10, ' '));
    // The overlong line is answered before its connection is closed.
    EXPECT_EQ(raw.readReply()["error"], "request line too long");
    // An empty read here means the host closed the connection.
    EXPECT_EQ(raw.readLine(), "");
    // None of the bad requests reached the provider, and the run is still connected.
    EXPECT_TRUE(provider->read(&FakeProvider::messages).empty());
    EXPECT_TRUE(provider->read(&FakeProvider::stops).empty());
    EXPECT_EQ(client->status().status, S::connected);
}

TEST(TunnelControlProtocol, AStatusDateBeyondTheClockIsNoDate) {
    // Each value is too large or too negative for the clock's time point; it yields a connected
    // snapshot with no date instead of failing to read.
    for (const double seconds : {1733831931999.5, 1e300, -1e19}) {
        SCOPED_TRACE(seconds);
        const auto s = TunnelControlProtocol::readSnapshot({{"status", "connected"}, {"connectedDate", seconds}});
        ASSERT_TRUE(s);
        EXPECT_EQ(s->status, S::connected);
        EXPECT_FALSE(s->connectedDate);
    }
    const auto s = TunnelControlProtocol::readSnapshot({{"status", "connected"}, {"connectedDate", 1733832000.5}});
    ASSERT_TRUE(s && s->connectedDate);
    // A value in range round-trips exactly, half second included.
    EXPECT_EQ(TunnelControlProtocol::toUnixSeconds(*s->connectedDate), 1733832000.5);
}

namespace {

// A provider that prepares the configuration of its start options as the
// extension does before it starts the engine: the text of "configContent",
// its rule-set entries pointed at the local files.
class PreparingProvider : public PacketTunnelProviderBase {
public:
    // Runs on the caller's thread: rejects options that are not an object or lack a string
    // configContent, otherwise records what RuRules::absolutizeRulePaths makes of the text and
    // completes.
    void startTunnel(TunnelOptions options, StartCompletion completion) override {
        // For anything but an object, options.end() is used, so the check below rejects it.
        const auto content = options.is_object() ? options.find("configContent") : options.end();
        if (content == options.end() || !content->is_string())
            return completion("no configuration in the start options");
        std::string prepared = RuRules::absolutizeRulePaths(content->get<std::string>()).config;
        {
            std::lock_guard lock(mutex_);
            configs_.push_back(std::move(prepared));
        }
        completion(std::nullopt);
    }
    void stopTunnel(ProviderStopReason, StopCompletion completion) override { completion(); }

    std::vector<std::string> configs() {
        std::lock_guard lock(mutex_);
        return configs_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> configs_;
};

// One start request with id 1, ending in the newline the host splits lines on.
std::string startLine(const json& options) {
    return json{{"id", 1}, {"op", "start"}, {"options", options}}.dump() + "\n";
}

}  // namespace

TEST_F(TunnelHostTest, BadStartOptionsAreAnsweredAndTheHostStaysUp) {
    test::TempDir resources;
    // RuRules reads an empty resources directory during preparation; the setting is cleared at the
    // end.
    RuRules::setResourcesDirectory(resources.path());
    // The old host goes first, so the new one can take the socket path.
    host.reset();
    auto owned = std::make_unique<PreparingProvider>();
    PreparingProvider* preparing = owned.get();
    TunnelHostConfig config;
    config.directory = dir.path();
    host = std::make_unique<TunnelHost>(std::move(owned), config, clock);

    // The nesting sits inside a JSON string, so the request line itself stays shallow.
    const std::string deepConfig = std::string(10'000, '[') + std::string(10'000, ']');
    // Ten thousand opening braces and no closing ones: the host reports the depth before the line
    // could end as malformed.
    const std::string deepOptions = R"({"id":1,"op":"start","options":)" + std::string(10'000, '{') + "\n";
    struct Case {
        const char* name;
        std::string line;
        std::optional<std::string> error;       // none: the start succeeds
        std::optional<std::string> configSeen;  // what reached the provider's preparation
    };
    // Only the two cases with a string configContent reach the preparation, and each comes out
    // equal to its input: the text that is not JSON and the 10,000-level nesting alike.
    const Case cases[] = {
        {"no options", R"({"id":1,"op":"start"})" "\n", "no configuration in the start options", {}},
        {"options of wrong types", startLine({{"configContent", 42}, {"subToken", true}, {"configVersion", "3"}}),
         "no configuration in the start options", {}},
        {"options that are no object", R"({"id":1,"op":"start","options":["configContent"]})" "\n",
         "malformed request: \"options\" must be an object", {}},
        {"configuration that is not JSON", startLine({{"configContent", "{ \"route\": "}}), {}, "{ \"route\": "},
        {"configuration 10,000 levels deep", startLine({{"configContent", deepConfig}}), {}, deepConfig},
        {"options 10,000 levels deep", deepOptions, "malformed request: nested too deeply", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection raw(host->socketPath());
        raw.readJson();  // greeting
        raw.write(c.line);
        const json reply = raw.readReply();
        EXPECT_EQ(reply["ok"], !c.error) << reply.dump();
        if (c.error) {
            EXPECT_EQ(reply["error"], *c.error);
        }
        if (c.configSeen) {
            EXPECT_EQ(preparing->configs().back(), *c.configSeen);
            // Stops the run so the next case starts disconnected.
            raw.write(R"({"id":2,"op":"stop"})" "\n");
            EXPECT_EQ(raw.readReply()["status"], "disconnected");
        }
        // A fresh client sees disconnected after every case, so no failed start left a run behind.
        EXPECT_EQ(connect()->status().status, S::disconnected);
    }

    // 50 MB of configuration: more than a request line may hold. The host
    // answers, drops that connection and goes on serving.
    {
        // Made before connecting: a client that says nothing for long is closed.
        const std::string huge = startLine({{"configContent", std::string(50 * 1024 * 1024, 'x')}});
        RawConnection raw(host->socketPath());
        raw.readJson();
        // Sent from its own thread, since the host answers and closes in the middle of the line
        // while the test must read that answer.
        std::thread sender([&] {
            for (std::size_t sent = 0; sent < huge.size();) {
                const ssize_t n = ::send(raw.fd(), huge.data() + sent, huge.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;  // the host closed the connection
                sent += static_cast<std::size_t>(n);
            }
        });
        EXPECT_EQ(raw.readReply()["error"], "request line too long");
        sender.join();
    }
    // Still two: the huge start never reached the provider.
    EXPECT_EQ(preparing->configs().size(), 2u);

    // Still serving: a sound start goes through, its configuration prepared.
    auto client = connect();
    client->start({{"configContent", R"({"route":{"rule_set":[{"tag":"other"}]},"log":{}})"}});
    // This configuration comes out of preparation exactly as it went in.
    EXPECT_EQ(preparing->configs().back(), R"({"route":{"rule_set":[{"tag":"other"}]},"log":{}})");
    EXPECT_EQ(client->status().status, S::connected);
    // setResourcesDirectory is a static setting, so it is cleared for later tests.
    RuRules::setResourcesDirectory(std::nullopt);
}

TEST_F(TunnelHostTest, TheSocketBelongsToOneLiveHost) {
    FakeClock otherClock;
    TunnelHostConfig config;
    config.directory = dir.path();
    // A second host on the same directory throws std::system_error while the first lives.
    EXPECT_THROW(TunnelHost(std::make_unique<FakeProvider>(), config, otherClock), std::system_error);
    EXPECT_EQ(connect()->status().status, S::disconnected);  // the first host is untouched

    host.reset();
    // Destroying the host removes its socket file.
    EXPECT_FALSE(std::filesystem::exists(dir / "durnel.sock"));
    // With no socket, the client throws when it connects.
    EXPECT_THROW(connect(), TunnelControlClient::Error);

    // A socket file left by a process that died is taken over.
    leaveStaleSocket(dir / "durnel.sock");
    // A new host takes over the file left by leaveStaleSocket.
    makeHost();
    EXPECT_EQ(connect()->status().status, S::disconnected);
}

// Two hosts starting together over a stale socket: exactly one serves, the
// other refuses, and the one serving stays reachable.
TEST(TunnelHostStart, OfTwoStartingTogetherExactlyOneServes) {
    test::TempDir dir;
    FakeClock clock;
    TunnelHostConfig config;
    config.directory = dir.path();
    // Fifty rounds, each over a fresh stale socket.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        leaveStaleSocket(dir / "durnel.sock");
        std::unique_ptr<TunnelHost> hosts[2];
        std::atomic<int> ready{0};
        // Each thread spins until both have arrived, so the two constructors start close together.
        auto start = [&](int i) {
            ++ready;
            while (ready < 2) std::this_thread::yield();
            try {
                // The host that does not get the path throws std::system_error, leaving hosts[i]
                // empty.
                hosts[i] = std::make_unique<TunnelHost>(std::make_unique<FakeProvider>(), config, clock);
            } catch (const std::system_error&) {
            }
        };
        std::thread first(start, 0), second(start, 1);
        first.join();
        second.join();
        ASSERT_EQ(!!hosts[0] + !!hosts[1], 1);
        // The winner answers on the socket.
        EXPECT_EQ(TunnelControlClient(dir / "durnel.sock").status().status, S::disconnected);
        hosts[0].reset();
        hosts[1].reset();
        // After both resets the file is gone, so the next round leaves a stale socket afresh.
        EXPECT_FALSE(std::filesystem::exists(dir / "durnel.sock"));
    }
}

// While a host holds the path (between its lock and its listening socket, a
// socket that is bound but not yet listening, or any time), a starting host
// does not take it.
TEST(TunnelHostStart, AHostStartingBesideOneThatHoldsThePathRefuses) {
    test::TempDir dir;
    FakeClock clock;
    TunnelHostConfig config;
    config.directory = dir.path();
    // durnel.sock.lock held under an exclusive flock, with the socket beside it bound but not
    // listening: a host part-way through starting.
    const int lock = ::open((dir / "durnel.sock.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    const int bound = boundSocket(dir / "durnel.sock");
    try {
        TunnelHost host(std::make_unique<FakeProvider>(), config, clock);
        ADD_FAILURE() << "a second host took the path";
    } catch (const std::system_error& e) {
        // The error message names another host that serves the path.
        EXPECT_NE(std::string(e.what()).find("another tunnel host serves"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "durnel.sock"));  // not the starting host's to remove
    ::close(bound);
    ::close(lock);
}

// A live host whose backlog is full still counts as live, and finding that
// out does not wait.
TEST(TunnelHostStart, ALiveSocketWithAFullBacklogIsNotTakenAndNotWaitedFor) {
    test::TempDir dir;
    FakeClock clock;
    TunnelHostConfig config;
    config.directory = dir.path();
    const auto path = dir / "durnel.sock";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of 0 on a socket no one accepts from.
    ASSERT_EQ(listen(listener, 0), 0);
    std::vector<int> waiting;
    // Connects without waiting until a connect fails, which leaves the backlog full.
    for (int fd; (fd = RawConnection::connectWithoutWaiting(path)) >= 0;) waiting.push_back(fd);
    // At least one connection must be queued for the backlog to count as full.
    ASSERT_FALSE(waiting.empty());
    try {
        TunnelHost host(std::make_unique<FakeProvider>(), config, clock);
        ADD_FAILURE() << "the live socket was taken";
    } catch (const std::system_error& e) {
        // A different message from the lock case: another host listens on the path.
        EXPECT_NE(std::string(e.what()).find("another tunnel host listens on"), std::string::npos) << e.what();
    }
    for (const int fd : waiting) ::close(fd);
    ::close(listener);
}

// Clients that connect and say nothing hold no place for long: with every
// place taken, a new client takes the place of one of them and is served.
TEST_F(TunnelHostTest, ANewClientIsServedWhileIdleClientsHoldEveryPlace) {
    std::vector<int> idle;
    // 300 clients that connect and never speak.
    for (int i = 0; i < 300; ++i) {
        int fd = -1;
        // Up to 200 tries, 5 ms apart, since a full backlog refuses connects until the host
        // accepts.
        for (int attempt = 0; attempt < 200 && fd < 0; ++attempt) {
            fd = RawConnection::connectWithoutWaiting(host->socketPath());
            if (fd < 0) std::this_thread::sleep_for(5ms);  // the backlog frees as the host takes clients
        }
        if (fd < 0) break;  // the host takes no more
        idle.push_back(fd);
    }
    // An ordinary client with a 30 s timeout must still be served while all idle ones hold places.
    TunnelControlClient late(host->socketPath(), 30s);
    EXPECT_EQ(late.status().status, S::disconnected);
    // All 300 got in, so the host kept freeing places as they came.
    EXPECT_EQ(idle.size(), 300u);
    for (const int fd : idle) ::close(fd);
}

// When a place is needed, the client that gives it up is one that never
// spoke, else the one heard from the longest ago; never one that waits for
// a reply.
TEST_F(TunnelHostTest, ANewClientTakesTheIdlestPlace) {
    // Three places, so the fourth and fifth clients each push one out.
    makeHost([](TunnelHostConfig& c) { c.control.maxClients = 3; });
    provider->set([](FakeProvider& p) { p.holdStop = true; });
    RawConnection waiting(host->socketPath()), spoke(host->socketPath());
    waiting.readJson();
    spoke.readJson();
    // waiting starts a run, then asks to stop it; with the stop held, that request stays
    // unanswered.
    waiting.write(R"({"id":1,"op":"start","options":{}})" "\n");
    ASSERT_EQ(waiting.readReply()["ok"], true);
    waiting.write(R"({"id":2,"op":"stop"})" "\n");
    ASSERT_TRUE(provider->waitUntil([](FakeProvider& p) { return p.stops.size() == 1; }));
    // spoke is heard from once and then stays quiet.
    spoke.write(R"({"id":3,"op":"status"})" "\n");
    ASSERT_EQ(spoke.readReply()["id"], 3);
    // silent takes the last place and never speaks.
    RawConnection silent(host->socketPath());
    silent.readJson();

    // Every place taken: the one that never spoke goes, though it came last.
    RawConnection next(host->socketPath());
    next.readJson();
    std::string farewell;
    ASSERT_TRUE(silent.waitClosed(&farewell));
    // The client that loses its place gets a last line giving the reason.
    EXPECT_EQ(json::parse(farewell)["error"], "closed: another client needed the place");
    next.write(R"({"id":4,"op":"status"})" "\n");
    ASSERT_EQ(next.readReply()["id"], 4);
    // Then the one heard from the longest ago; the one waiting for its stop stays.
    RawConnection another(host->socketPath());
    another.readJson();
    EXPECT_TRUE(spoke.waitClosed());

    // Releasing the stop shows that waiting kept its place and gets its reply.
    provider->read(&FakeProvider::heldStop)();
    EXPECT_EQ(waiting.readReply()["status"], "disconnected");
}

// A client that connects and sends nothing is closed after a short time.
TEST_F(TunnelHostTest, AClientThatSaysNothingIsClosed) {
    // A 50 ms limit keeps the test short.
    makeHost([](TunnelHostConfig& c) { c.control.silentLimit = 50ms; });
    RawConnection silent(host->socketPath());
    std::string farewell;
    // waitClosed captures the last line the host sent before closing.
    ASSERT_TRUE(silent.waitClosed(&farewell));
    EXPECT_EQ(json::parse(farewell)["error"], "closed: no request came");
}

// Our client says something right after the greeting, so that a client that
// only follows the status (the app) is not closed as one that never speaks.
TEST(TunnelControlClient, AsksForTheStatusRightAfterTheGreeting) {
    test::TempDir dir;
    // A listener made by hand plays the host, so the test sees the client's first bytes exactly.
    const int listener = boundSocket(dir / "durnel.sock");
    ASSERT_EQ(listen(listener, 1), 0);
    std::promise<std::string> firstLine;
    std::thread host([&] {
        const int fd = accept(listener, nullptr, nullptr);
        const std::string greeting = R"({"event":"status","status":"disconnected","connectedDate":null})" "\n";
        (void)!::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        std::string line;
        // Reads one byte at a time up to the first newline: the client's first request.
        for (char c; ::read(fd, &c, 1) == 1 && c != '\n';) line += c;
        firstLine.set_value(line);
        ::close(fd);
    });
    TunnelControlClient client(dir / "durnel.sock");
    EXPECT_EQ(json::parse(firstLine.get_future().get()), json::parse(R"({"op":"status"})"));
    host.join();
    ::close(listener);
}

// A flood of idempotent requests is joined, not queued, and one beyond the
// bound is answered with an error: what waits for the provider stays small,
// and a stop after the flood goes through.
TEST_F(TunnelHostTest, AFloodIsJoinedOrRefusedAndTheStopStillGoesThrough) {
    auto client = connect();
    client->start(json::object());
    // With wakes and messages held, nothing the flood asks of the provider completes.
    provider->set([](FakeProvider& p) {
        p.holdWake = true;
        p.holdMessages = true;
    });
    RawConnection flood(host->socketPath());
    flood.readJson();
    std::string wakes;
    // Two thousand wake requests sent in one write.
    for (int i = 0; i < 2000; ++i) wakes += R"({"id":)" + std::to_string(i) + R"(,"op":"wake"})" "\n";
    flood.write(wakes);
    // All 2000 are answered as delivered, yet the provider records one wake: later wakes join the
    // one still outstanding.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(flood.readReply()["delivered"], true) << i;
    ASSERT_TRUE(provider->waitUntil([](FakeProvider& p) { return p.wakes == 1; }));
    // Releases the held wake.
    provider->set([](FakeProvider& p) { p.holdWake = false; });

    std::string messages;
    for (int i = 0; i < 40; ++i)
        messages += R"({"id":)" + std::to_string(i) + R"(,"op":"message","data":{"text":"x"}})" "\n";
    flood.write(messages);
    // The first 32 messages stay held in the provider; the replies that arrive now are the 8
    // beyond that bound, refused in order.
    for (int i = 32; i < 40; ++i) {
        const json reply = flood.readReply();
        EXPECT_EQ(reply["id"], i);
        EXPECT_EQ(reply["error"], "too many messages wait for the provider's replies; try again later");
    }
    ASSERT_TRUE(provider->waitUntil([](FakeProvider& p) { return p.messages.size() == 32; }));

    // The stop goes through with 32 messages still waiting on the provider.
    EXPECT_EQ(client->stop().status, S::disconnected);
    EXPECT_EQ(provider->read(&FakeProvider::wakes), 1);
    EXPECT_EQ(provider->read(&FakeProvider::messages).size(), 32u);
    // The held message completions are called only after the stop has returned.
    for (auto& done : provider->read(&FakeProvider::heldMessages)) done(std::nullopt);
}

TEST(PeerCredentials, OnlyOurUserOrRootIsTrusted) {
    struct Case {
        uid_t peer, own;
        bool trusted;
    };
    // Our own uid or root as the peer passes isTrusted, other peers fail; when we run as root,
    // only root passes.
    const Case cases[] = {{1000, 1000, true}, {0, 1000, true}, {1001, 1000, false}, {1000, 0, false}, {0, 0, true}};
    for (const Case& c : cases) EXPECT_EQ(PeerCredentials::isTrusted(c.peer, c.own), c.trusted) << c.peer << "/" << c.own;

    int pair[2];
    // Both ends belong to this process, so the peer credentials are our own.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const auto cred = PeerCredentials::of(pair[0]);
    ASSERT_TRUE(cred);
    EXPECT_EQ(cred->uid, geteuid());
    EXPECT_EQ(cred->pid, getpid());
    EXPECT_TRUE(cred->isTrusted());
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(TunnelHostTest, AClientOfAnotherUserIsRefused) {
    // Changing to another user needs root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    // Open the directory and the socket file to everyone: the credential
    // check alone must hold.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(host->socketPath().c_str(), 0666), 0);
    const std::string path = host->socketPath().string();
    LogCapture log;
    // The child connects as another user; its exit code tells the parent how far it got.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Drops group and user to 65534 before connecting; exit codes 10 to 13 each mark the step
        // that failed.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(11);
        // A stop request, which must not reach the provider.
        const char request[] = "{\"id\":1,\"op\":\"stop\",\"reason\":1}\n";
        (void)!::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
        // Everything until the host closes on us (it must, promptly).
        std::string got;
        char buf[512];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // Each read waits at most 5 s, so a host that never closes ends the child with 13.
            if (poll(&p, 1, 5000) <= 0) _exit(13);
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        // Exits 0 only for this exact refusal line, with a null id, followed by the close.
        _exit(got == "{\"error\":\"permission denied\",\"id\":null,\"ok\":false}\n" ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The host logs the refused uid.
    EXPECT_TRUE(log.containsText("refused a client of uid 65534"));
    // Our own user is still served.
    EXPECT_EQ(connect()->status().status, S::disconnected);
}

TEST(WakeDetector, CountsOnlyTheTimeTheMachineSlept) {
    std::atomic<std::int64_t> bootMs{0}, monoMs{0};
    WakeDetector::Config config;
    config.interval = 1h;
    config.clockJumps = false;
    config.readings = [&] {
        return WakeDetector::Readings{std::chrono::milliseconds(bootMs.load()), std::chrono::milliseconds(monoMs.load())};
    };
    FakeClock clock;
    // No callback: check() is called directly and returns what it saw.
    WakeDetector detector(config, clock, nullptr);
    struct Step {
        std::int64_t run, slept;
        std::optional<std::chrono::milliseconds> seen;
    };
    // Only a gap of at least 1000 ms counts, measured since the last check: 999 ms gives nothing,
    // and the next 1000 ms gives 1000 ms, not 1999; in the last step the 100 ms of running is left
    // out.
    const Step steps[] = {{5000, 0, std::nullopt}, {5000, 999, std::nullopt}, {0, 1000, 1000ms},
                          {60000, 0, std::nullopt}, {100, 3600000, 3600000ms}};
    for (const Step& s : steps) {
        // The boot clock moves by running and sleeping, the monotonic clock by running only.
        bootMs += s.run + s.slept;
        monoMs += s.run;
        EXPECT_EQ(detector.check(), s.seen) << s.run << "+" << s.slept;
    }
}

// While the kernel tells of the clock's jumps, a jump (a resume is one)
// checks at once, and the periodic check is only a backstop.
TEST(WakeDetector, AJumpOfTheClockChecksAtOnceAndThePeriodBecomesABackstop) {
    SleepReadings readings;
    WakeDetector::Config config;
    config.interval = 5s;
    // With clock jumps on, the periodic check waits 60 s instead of 5 s.
    config.noticedInterval = 60s;
    config.readings = readings.source();
    FakeClock clock;
    std::atomic<int> wakes{0};
    // The callback expects the 600 s added below.
    WakeDetector detector(config, clock, [&](std::chrono::nanoseconds slept) {
        EXPECT_EQ(slept, 600s);
        ++wakes;
    });
    auto readsReach = [&](int n) {
        for (int i = 0; i < 10000 && readings.reads < n; ++i) std::this_thread::sleep_for(1ms);
        return readings.reads >= n;
    };
    // The detector's thread is asleep on the fake clock.
    ASSERT_TRUE(clock.waitForSleepers(1));
    const int first = readings.reads;  // at its start

    // Five seconds pass without a reading, as the period is now 60 s.
    clock.advance(5s);
    ASSERT_TRUE(clock.waitUntilSettled(1));
    EXPECT_EQ(readings.reads, first);  // no look every 5 s

    readings.slept += 600;
    // A jump of the clock makes the detector read at once and report the 600 s.
    detector.clockJumped();
    ASSERT_TRUE(readsReach(first + 1));
    for (int i = 0; i < 10000 && wakes == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(wakes, 1);

    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(60s);  // the backstop, a minute after the last look
    ASSERT_TRUE(readsReach(first + 2));
    // No new sleep since the last look, so the backstop check wakes nothing.
    EXPECT_EQ(wakes, 1);
}

TEST_F(TunnelHostTest, AResumeFromSleepWakesTheProvider) {
    // One check of the detector: the next interval passes and it has looked.
    auto check = [&] {
        ASSERT_TRUE(clock.waitForSleepers(1));
        const int before = readings.reads;
        clock.advance(5s);
        for (int i = 0; i < 5000 && readings.reads == before; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_GT(readings.reads, before);
        ASSERT_TRUE(clock.waitForSleepers(1));
    };
    auto client = connect();
    readings.slept += 120;  // asleep while disconnected: nothing to wake
    // Checks once more, so the 120 s are read before the start.
    check();

    client->start(json::object());
    check();  // awake all along
    // 600 s asleep while connected: the next check wakes the provider once.
    readings.slept += 600;
    check();
    ASSERT_TRUE(provider->waitUntil([](FakeProvider& p) { return p.wakes == 1; }));
    // Later checks see no new sleep and add no wake.
    check();
    check();
    EXPECT_EQ(provider->read(&FakeProvider::wakes), 1);
}

TEST(RunTunnelHost, ASignalStopsTheTunnelAndEndsTheProcessCleanly) {
    struct Case {
        int signal;
        ProviderStopReason reason;
    };
    // SIGTERM and SIGHUP stop with providerDisabled, SIGINT with userInitiated.
    for (const Case c : {Case{SIGTERM, ProviderStopReason::providerDisabled},
                         Case{SIGINT, ProviderStopReason::userInitiated},
                         Case{SIGHUP, ProviderStopReason::providerDisabled}}) {
        SCOPED_TRACE(c.signal);
        test::TempDir dir;
        auto owned = std::make_unique<FakeProvider>();
        std::vector<int> stopsSeen;  // the provider is gone when the run ends
        owned->stopObserver = [&](int reason) { stopsSeen.push_back(reason); };
        std::promise<void> ready;
        TunnelHostRunOptions options;
        // Signals only once the host is up, so the start has a socket to reach.
        options.onReady = [&](TunnelHost&) { ready.set_value(); };
        auto run = std::async(std::launch::async, [&] {
            // The factory hands over the one provider, whose stopObserver fills stopsSeen.
            return runTunnelHost([&]() -> std::unique_ptr<PacketTunnelProviderBase> { return std::move(owned); },
                                 dir.path(), options);
        });
        ready.get_future().wait();
        auto client = std::make_unique<TunnelControlClient>(TunnelControlClient::socketPath(dir.path()));
        client->start(json::object());

        // The signal goes to this process; runTunnelHost must stop the run and return 0.
        kill(getpid(), c.signal);

        EXPECT_EQ(run.get(), 0);
        EXPECT_EQ(stopsSeen, std::vector<int>{static_cast<int>(c.reason)});
        EXPECT_TRUE(client->waitForStatus(S::disconnected, 5s));
        // A clean end removes the socket file.
        EXPECT_FALSE(std::filesystem::exists(dir / "durnel.sock"));
    }
}

TEST(TunnelControlClient, RefusesASocketServedByAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to serve a socket as another user";
    // Anyone may create "durnel.sock" in the open shared directory; the start
    // options (with the subscription token) must not go to such a process.
    test::TempDir dir;
    // Open to all, so the child running as another user can bind in it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string path = (dir / "durnel.sock").string();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child serves the socket as uid 65534.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) _exit(11);
        // Opens the socket file to all, so only the peer's uid can tell the client not to go on.
        chmod(path.c_str(), 0666);
        (void)!write(ready[1], "x", 1);
        const int client = accept(fd, nullptr, nullptr);
        // Sends the same greeting a host would.
        const char greeting[] = "{\"event\":\"status\",\"status\":\"disconnected\",\"connectedDate\":null}\n";
        (void)!::send(client, greeting, sizeof greeting - 1, MSG_NOSIGNAL);
        char buf[256];
        // Reads until the client closes, then exits 0.
        while (::read(client, buf, sizeof buf) > 0) {
        }
        _exit(0);
    }
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    try {
        // The client must refuse, going by the serving peer's uid.
        TunnelControlClient client(path);
        ADD_FAILURE() << "a socket of uid 65534 was trusted";
    } catch (const TunnelControlClient::Error& e) {
        EXPECT_NE(std::string(e.what()).find("not served by our user or root (uid 65534)"), std::string::npos) << e.what();
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Exit 0 shows the child saw the client close after the greeting.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    ::close(ready[1]);
}
