// The control socket's loop under clients that misbehave: one that floods,
// one that never reads, several that together ask for too much, one whose
// request finds no memory. The server runs with a small handler of the
// test's own that answers every request at once.
#include "platform/ne/tunnel_control_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "tests/support/control_socket_client.h"
#include "tests/support/descriptor_limit.h"
#include "tests/support/temp_dir.h"

using namespace kavri;
using namespace std::chrono_literals;
using nlohmann::json;
using test::RawConnection;

namespace {

class ControlServer : public ::testing::Test {
protected:
    using Id = TunnelControlServer::ConnectionId;

    void serve(TunnelControlServer::Limits limits = {}) {
        limits_ = limits;
        server = std::make_unique<TunnelControlServer>(
            path(), TunnelControlServer::Handlers{[this](Id c) { server->send(c, {{"event", "hello"}}); },
                                                  [this](Id c, const json& r) {
                                                      if (onRequest) onRequest(c, r);
                                                      server->reply(c, {{"id", r.value("id", json())}, {"ok", true}});
                                                  }},
            limits);
    }
    std::filesystem::path path() const { return dir / "durnel.sock"; }

    // Waits (real time, generously) until `pred` holds.
    template <class Pred>
    static bool eventually(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    test::TempDir dir;
    TunnelControlServer::Limits limits_;
    // Sees each request before it is answered (on the server's thread).
    std::function<void(Id, const json&)> onRequest;
    std::unique_ptr<TunnelControlServer> server;
};

// Writes `bytes` of one-byte requests ("x\n", each answered with an error)
// from a thread of its own, never reading; done() once every byte went out
// or the server closed the connection.
class Writer {
public:
    Writer(RawConnection& to, std::size_t bytes)
        : to_(to), thread_([this, bytes] {
              std::string chunk;
              for (int i = 0; i < 32 * 1024; ++i) chunk += "x\n";
              for (std::size_t sent = 0; sent < bytes;) {
                  const ssize_t n = ::send(to_.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
                  if (n <= 0) {
                      refused_ = true;
                      break;
                  }
                  sent += static_cast<std::size_t>(n);
              }
              done_ = true;
          }) {}
    // Ends the connection (a send that waits returns) and the thread.
    ~Writer() {
        ::shutdown(to_.fd(), SHUT_RDWR);
        thread_.join();
    }
    bool done() const { return done_; }
    // The server closed the connection before every byte went out.
    bool refused() const { return refused_; }

private:
    RawConnection& to_;
    std::atomic<bool> done_{false}, refused_{false};
    std::thread thread_;
};

}  // namespace

// Lines a client sent at once are handled a few at a time, in turn with the
// other clients: a request of another client does not wait for all of them.
TEST_F(ControlServer, EachClientGetsItsTurn) {
    std::mutex m;
    std::condition_variable cv;
    bool gateHeld = false, released = false;
    std::vector<Id> order;
    onRequest = [&](Id c, const json& r) {
        std::unique_lock lock(m);
        if (r["op"] == "gate") {
            // The loop waits here while the others' requests pile up.
            gateHeld = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        }
        order.push_back(c);
    };
    serve();
    RawConnection gate(path()), many(path()), one(path());
    for (auto* c : {&gate, &many, &one}) c->readJson();  // served in this order
    gate.write(R"({"op":"gate"})" "\n");
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return gateHeld; });
    }
    std::string lines;
    for (int i = 0; i < 3000; ++i) lines += R"({"op":"x"})" "\n";
    many.write(lines);
    one.write(R"({"id":"one","op":"x"})" "\n");
    {
        std::lock_guard lock(m);
        released = true;
    }
    cv.notify_all();
    EXPECT_EQ(one.readReply()["id"], "one");

    server->stop();  // the handler uses this test's locals
    const Id manyId = 2, oneId = 3;  // in the order they came
    const auto oneAt = std::find(order.begin(), order.end(), oneId);
    ASSERT_NE(oneAt, order.end());
    const auto manyBefore = std::count(order.begin(), oneAt, manyId);
    EXPECT_LT(manyBefore, 100) << "the other client's request waited for " << manyBefore << " of its lines";
}

// A client that writes and never reads is not read from once its replies
// wait beyond a small budget: it costs the host that much, not its flood.
TEST_F(ControlServer, AClientThatNeverReadsIsNotReadFrom) {
    serve();
    RawConnection reader(path()), flooder(path());
    reader.readJson();
    flooder.readJson();
    {
        Writer writer(flooder, 4 * 1024 * 1024);  // two million requests
        ASSERT_TRUE(eventually([&] { return server->stats().queuedOutput >= limits_.readPauseBytes; }));
        for (int i = 0; i < 3; ++i) {  // turns of the loop go by; the other client is served
            reader.write(R"({"id":1,"op":"x"})" "\n");
            ASSERT_EQ(reader.readReply()["id"], 1);
        }
        const auto stats = server->stats();
        EXPECT_LE(stats.queuedOutput, limits_.readPauseBytes + 256);
        EXPECT_LE(stats.bufferedInput, limits_.readBytesPerTurn);
        EXPECT_EQ(stats.clients, 2u);
        EXPECT_FALSE(writer.done());
    }
}

// Output waiting for all clients together has a cap of its own: beyond it
// the client holding the most is dropped, and only that one.
TEST_F(ControlServer, TheClientHoldingTheMostGoesWhenTheTotalIsSpent) {
    TunnelControlServer::Limits limits;
    limits.readPauseBytes = 8 * 1024;
    limits.maxTotalOutput = 12 * 1024;
    serve(limits);
    RawConnection first(path()), second(path());
    first.readJson();
    second.readJson();
    Writer a(first, 4 * 1024 * 1024), b(second, 4 * 1024 * 1024);
    ASSERT_TRUE(eventually([&] { return a.refused() || b.refused() || (a.done() && b.done()); }));
    EXPECT_NE(a.refused(), b.refused()) << "one of them is dropped";
    EXPECT_EQ(server->stats().clients, 1u);
}

// A request whose handling runs out of memory costs its client the
// connection; the server goes on serving the others.
TEST_F(ControlServer, ARequestThatFindsNoMemoryDropsOnlyItsClient) {
    onRequest = [](Id, const json& r) {
        if (r["op"] == "huge") throw std::bad_alloc();
    };
    serve();
    RawConnection greedy(path()), other(path());
    greedy.readJson();
    other.readJson();
    greedy.write(R"({"op":"huge"})" "\n");
    EXPECT_TRUE(greedy.waitClosed());
    other.write(R"({"id":2,"op":"x"})" "\n");
    EXPECT_EQ(other.readReply()["id"], 2);
    EXPECT_EQ(server->stats().clients, 1u);
}

// Events sent from other threads while the server stops, and after it has
// stopped, wake nothing else: the loop's wake-up descriptor stays the
// server's until the server is gone, so a late sender never writes into a
// descriptor the process made meanwhile. A late sender is a matter of
// timing: the race is run many times, and ThreadSanitizer watches it too.
TEST_F(ControlServer, SendersRacingTheStopWriteIntoNoOtherDescriptor) {
    // Many senders share one processor and the stop runs on another: at any
    // time most senders are held somewhere in their turn, some between
    // queueing and waking the loop.
    cpu_set_t all, senders, stopper;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&senders);
    CPU_ZERO(&stopper);
    for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE && seen < 2; ++cpu)
        if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, seen++ == 0 ? &senders : &stopper);
    if (CPU_COUNT(&stopper) == 0) stopper = senders;
    pthread_setaffinity_np(pthread_self(), sizeof stopper, &stopper);
    for (int round = 0; round < 20 && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        server.reset();
        serve();
        RawConnection client(path());
        ASSERT_EQ(client.readJson()["event"], "hello");
        std::atomic<bool> done{false};
        std::atomic<std::uint64_t> sent{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 32; ++i)
            threads.emplace_back([&] {
                pthread_setaffinity_np(pthread_self(), sizeof senders, &senders);
                const Id id = 1 + static_cast<Id>(round);  // the client's, in this round's server
                while (!done) {
                    server->broadcast({{"event", "tick"}});
                    server->send(id, {{"event", "tock"}});
                    ++sent;
                }
            });
        auto sentAtLeast = [&](std::uint64_t n) {
            while (sent < n) std::this_thread::yield();
        };
        sentAtLeast(100);
        server->stop();
        // The descriptors a stop gives back are the lowest free: taken here.
        std::vector<int> made;
        for (int i = 0; i < 8; ++i) made.push_back(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        sentAtLeast(sent + 1000);
        done = true;
        for (auto& t : threads) t.join();
        for (const int fd : made) {
            std::uint64_t count = 0;
            EXPECT_LT(::read(fd, &count, sizeof count), 0) << "a sender wrote into descriptor " << fd;
            ::close(fd);
        }
    }
    pthread_setaffinity_np(pthread_self(), sizeof all, &all);
}

// Out of descriptors, with none to spare for refusing a client, the loop
// waits for one to be free instead of turning at once again and again, goes
// on serving the clients it has, and takes the waiting client once a
// descriptor is free.
TEST_F(ControlServer, OutOfDescriptorsTheLoopWaitsForOneWithoutSpinning) {
    // Every descriptor below `limit` is in use, the test's `held` among them:
    // each of the server's is above it.
    const int held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int limit = test::DescriptorLimit::lowestFree();
    serve();
    RawConnection served(path());
    ASSERT_EQ(served.readJson()["event"], "hello");
    const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path().c_str(), sizeof addr.sun_path - 1);
    {
        test::DescriptorLimit none(limit);
        ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Answered in a turn after the one that found the client: it waits.
        served.write(R"({"id":1,"op":"x"})" "\n");
        ASSERT_EQ(served.readReply()["id"], 1);

        const auto turnsBefore = server->stats().turns;
        std::this_thread::sleep_for(300ms);  // a spinning loop turns thousands of times in this
        const auto turns = server->stats().turns - turnsBefore;
        EXPECT_LT(turns, 40u) << "the loop turned " << turns << " times waiting for a descriptor";
        served.write(R"({"id":2,"op":"x"})" "\n");
        EXPECT_EQ(served.readReply()["id"], 2);

        ::close(held);  // below the limit: the waiting client's
        pollfd p{waiting, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30'000), 1) << "the waiting client was never taken";  // a guard against a hang alone
    }
    char greeting[64] = {};
    ASSERT_GT(::read(waiting, greeting, sizeof greeting - 1), 0);
    EXPECT_NE(std::string(greeting).find("hello"), std::string::npos) << greeting;
    EXPECT_EQ(server->stats().clients, 2u);
    ::close(waiting);
}
