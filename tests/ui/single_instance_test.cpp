#include "ui/shell/single_instance.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/runtime/log.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/qt_app.h"

namespace kavri {
namespace {

// Runs the event loop until `done` holds or a generous limit passes.
template <class F>
bool spinUntil(F done) {
    for (int i = 0; i < 20000 && !done(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

class SingleInstanceTest : public ::testing::Test {
protected:
    SingleInstanceTest() {
        test::qtApp();
        EXPECT_EQ(running.claim({}), SingleInstance::Role::primary);
    }

    // Sends `chunks` on one connection, each once the previous one was read,
    // and runs the loop until the running app closed the connection; what
    // it answered.
    QByteArray send(const std::vector<QByteArray>& chunks) {
        QLocalSocket socket;
        socket.connectToServer(running.socketPath());
        EXPECT_TRUE(socket.waitForConnected(5000));
        for (const auto& chunk : chunks) {
            socket.write(chunk);
            spinUntil([&] { return socket.bytesToWrite() == 0 || socket.state() == QLocalSocket::UnconnectedState; });
        }
        EXPECT_TRUE(spinUntil([&] { return socket.state() == QLocalSocket::UnconnectedState; }));
        return socket.readAll();
    }

    test::TempDir dir;
    SingleInstance running{QString::fromStdString(dir.path().string())};
    QSignalSpy received{&running, &SingleInstance::messageReceived};
    LogCapture log;
};

TEST_F(SingleInstanceTest, OneMessagePerConnectionEvenWhenItArrivesInPieces) {
    EXPECT_EQ(send({"kavri://pa", "id\n"}), "ok\n");
    ASSERT_EQ(received.count(), 1);
    EXPECT_EQ(received.takeFirst().at(0).toString(), "kavri://paid");

    // A second line on the same connection refuses the whole message, and
    // the answer says so.
    for (const QByteArray& more : {QByteArray("kavri://link?token=abc\n"), QByteArray("x")}) {
        SCOPED_TRACE(more.toStdString());
        EXPECT_EQ(send({"kavri://paid\n" + more}), "refused\n");
        EXPECT_EQ(received.count(), 0);
    }
    EXPECT_TRUE(log.containsText("refused the message of a later start")) << ::testing::PrintToString(log.lines());
}

// Connections that never send a message neither pile up nor keep a later
// start out: past the cap the longest waiting one is dropped, and each is
// dropped when its time is up.
TEST_F(SingleInstanceTest, SilentConnectionsAreDroppedAndNeverCrowdOutALaterStart) {
    const int extra = 8;
    std::vector<std::unique_ptr<QLocalSocket>> silent;
    for (int i = 0; i < SingleInstance::maxPeers + extra; ++i) {
        silent.push_back(std::make_unique<QLocalSocket>());
        silent.back()->connectToServer(running.socketPath());
        ASSERT_TRUE(silent.back()->waitForConnected(5000));
    }
    const auto dropped = [&] {
        return std::count_if(silent.begin(), silent.end(),
                             [](const auto& s) { return s->state() == QLocalSocket::UnconnectedState; });
    };
    ASSERT_TRUE(spinUntil([&] { return dropped() >= extra; }));
    for (int i = 0; i < extra; ++i) EXPECT_EQ(silent[i]->state(), QLocalSocket::UnconnectedState) << i;
    EXPECT_TRUE(log.containsText("dropped the longest waiting of 32 connections"));

    send({"kavri://paid\n"});
    ASSERT_EQ(received.count(), 1);
    EXPECT_EQ(received.takeFirst().at(0).toString(), "kavri://paid");

    running.setPeerTimeLimit(std::chrono::milliseconds(50));
    QLocalSocket quiet;
    quiet.connectToServer(running.socketPath());
    ASSERT_TRUE(quiet.waitForConnected(5000));
    quiet.write("kavri://pa");
    EXPECT_TRUE(spinUntil([&] { return quiet.state() == QLocalSocket::UnconnectedState; }));
    EXPECT_TRUE(log.containsText("sent no whole message within 50 ms")) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(received.count(), 0);
}

TEST_F(SingleInstanceTest, AMessageLongerThanAnyURLIsRefusedUnread) {
    // 300 KiB without a newline: the connection is cut off once the longest
    // message has passed, long before the rest arrives.
    send({QByteArray(300 * 1024, 'x')});
    EXPECT_EQ(received.count(), 0);
    EXPECT_TRUE(log.containsText("longer than 8192 bytes")) << ::testing::PrintToString(log.lines());

    // The longest message still passes.
    send({"kavri://link?token=" + QByteArray(SingleInstance::maxMessageBytes - 19, 'a') + "\n"});
    ASSERT_EQ(received.count(), 1);
    EXPECT_EQ(received.takeFirst().at(0).toString().size(), SingleInstance::maxMessageBytes);

    // A later start does not even send a longer one.
    SingleInstance later{running.socketPath().section('/', 0, -2)};
    EXPECT_EQ(later.claim("kavri://link?token=" + QString(SingleInstance::maxMessageBytes, 'a'), false,
                          std::chrono::milliseconds(0)),
              SingleInstance::Role::failed);
    EXPECT_TRUE(log.containsText("is not handed to the running app"));
}

// A later start with a URL it cannot hand over as one line (too long, or
// holding a line break) does not wait for the running app to take it: one
// refusal, at once, and no claim that the running app did not answer.
TEST_F(SingleInstanceTest, ALaterStartRefusesAURLItCannotSendAsOneLineOnceAndAtOnce) {
    const struct {
        QString url;
        const char* refusal;
    } cases[] = {
        {"kavri://link?token=" + QString(SingleInstance::maxMessageBytes, 'a'), "URL longer than 8192 bytes"},
        {"kavri://paid\nkavri://link?token=abc", "URL holding a line break"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        log.clear();
        SingleInstance later{running.socketPath().section('/', 0, -2)};
        EXPECT_EQ(later.claim(c.url), SingleInstance::Role::failed);
        const auto lines = log.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) {
                                    return l.find(c.refusal) != l.npos &&
                                           l.find("is not handed to the running app") != l.npos;
                                }),
                  1)
            << ::testing::PrintToString(lines);
        EXPECT_FALSE(log.containsText("did not answer"));
        EXPECT_EQ(received.count(), 0);
    }
}

// A running app that takes a later start's connection and never answers
// (here: its event loop is the one the later start blocks) holds the later
// start no longer than the start's patience, not one read limit per try.
TEST_F(SingleInstanceTest, ALaterStartGivesUpOnASilentAppWithinItsPatience) {
    SingleInstance later{running.socketPath().section('/', 0, -2)};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(later.claim("kavri://paid", false, std::chrono::milliseconds(300)), SingleInstance::Role::failed);
    // Less than a single hand-over's own wait for the answer (10 s).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(log.containsText("the running app did not answer"));
}

}  // namespace
}  // namespace kavri
