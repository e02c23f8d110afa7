#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "platform/runtime/file_descriptor.h"

class QSocketNotifier;

namespace kavri {

// One running app per user. The first start holds a lock in the user's
// runtime folder and listens on a Unix socket there ("kavri.sock", only the
// user may connect); a later start hands its message (the URL it was opened
// with, or nothing: "show yourself") to the running one as one line, reads
// "ok" and ends.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        primary,     // this process is the running app
        handedOver,  // the running app took the message
        failed,      // neither: the running app did not answer, or the
                     // folder is not private to this user
    };

    // The longest message, its newline not counted: a URL of the app's
    // scheme is far shorter. A longer one is refused and logged. A
    // connection that sends anything after its one line has the whole
    // message refused (answered "refused", not "ok"), and a later start
    // never sends a message holding a line break.
    static constexpr qint64 maxMessageBytes = 8 * 1024;
    // Connections of later starts the running app holds at once; one more
    // drops the one that has waited longest.
    static constexpr int maxPeers = 32;
    // How long the running app waits for a connection's message before it
    // drops the connection.
    static constexpr std::chrono::milliseconds defaultPeerTimeLimit{10000};

    // The user's runtime folder: $XDG_RUNTIME_DIR, or a folder of the user's
    // own when that is unset or not private (UserDataDirectory::runtimePath()).
    static QString defaultDirectory();

    explicit SingleInstance(QString directory = defaultDirectory(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the running app's place, or hands `message` to the app that has
    // it, within `patience` in all (a running app that takes the connection
    // and never answers holds it no longer). With `waitForPlace` it waits
    // (up to `patience`) for the running app to end and then takes its
    // place: a new instance started by the one that is about to quit. The
    // folder is created (0700) when missing; one that another user owns or
    // may enter is refused at once, and so is a message longer than
    // maxMessageBytes or holding a line break while another app has the
    // place.
    // A failure is logged once.
    Role claim(const QString& message, bool waitForPlace = false,
               std::chrono::milliseconds patience = std::chrono::seconds(30));

    QString socketPath() const;
    // For connections accepted from now on.
    void setPeerTimeLimit(std::chrono::milliseconds limit) { peerTimeLimit_ = limit; }

signals:
    // On the running app: a later start's message.
    void messageReceived(const QString& message);

private:
    class Peer;

    bool tryLock();
    Role listen();
    // handedOver, failed when the running app answered but refused the
    // message, nothing when it did not answer by `deadline` or within its
    // own limits (the caller tries again).
    std::optional<Role> handOver(const QString& message, std::chrono::steady_clock::time_point deadline);
    void accept();
    void read(Peer& peer);
    void forget(Peer* peer);

    QString directory_;
    FileDescriptor lockFd_;
    FileDescriptor listenFd_;
    std::unique_ptr<QSocketNotifier> listening_;
    std::chrono::milliseconds peerTimeLimit_ = defaultPeerTimeLimit;
    std::vector<Peer*> peers_;  // oldest first
};

}  // namespace kavri
