#include "ui/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include "platform/runtime/file_descriptor.h"
#include "platform/runtime/log.h"
#include "platform/runtime/log_excerpt.h"
#include "platform/userdata/user_data_directory.h"

namespace kavri {

namespace {

constexpr int kStepMs = 50;

// The address of a socket file; false when the path does not fit.
bool addressOf(const QString& path, sockaddr_un& addr) {
    const QByteArray bytes = QFile::encodeName(path);
    addr = {};
    addr.sun_family = AF_UNIX;
    if (bytes.size() >= static_cast<qsizetype>(sizeof addr.sun_path)) return false;
    std::memcpy(addr.sun_path, bytes.constData(), bytes.size() + 1);
    return true;
}

// Waits until `fd` is ready for `events` or `deadline` passes.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
}

}  // namespace

// A later start's connection to the running app, read as its bytes arrive,
// and dropped when its message has not come within the time limit.
class SingleInstance::Peer : public QObject {
public:
    Peer(int fd, SingleInstance& owner)
        : QObject(&owner), socket(fd), notifier(fd, QSocketNotifier::Read), owner_(owner) {
        limit_.setSingleShot(true);
        connect(&limit_, &QTimer::timeout, this, [this] {
            Log::line("[Kavri] dropped a later start that sent no whole message within " +
                      std::to_string(owner_.peerTimeLimit_.count()) + " ms");
            end();
        });
        limit_.start(owner_.peerTimeLimit_);
    }
    ~Peer() override {
        closeSocket();
        if (!ended_) owner_.forget(this);
    }

    // Closes the connection; the object goes once the event loop is back.
    void end() {
        if (ended_) return;
        ended_ = true;
        closeSocket();
        limit_.stop();
        owner_.forget(this);
        deleteLater();
    }

    FileDescriptor socket;
    QSocketNotifier notifier;
    // What arrived so far: never more than the longest message and its
    // newline, so nothing past that is kept.
    QByteArray in;

private:
    void closeSocket() {
        notifier.setEnabled(false);
        socket = FileDescriptor();
    }

    SingleInstance& owner_;
    QTimer limit_;
    bool ended_ = false;
};

QString SingleInstance::defaultDirectory() { return QString::fromStdString(UserDataDirectory::runtimePath().string()); }

SingleInstance::SingleInstance(QString directory, QObject* parent)
    : QObject(parent), directory_(std::move(directory)) {}

SingleInstance::~SingleInstance() {
    while (!peers_.empty()) delete peers_.back();
    listening_.reset();
    if (listenFd_) {
        listenFd_ = FileDescriptor();
        ::unlink(QFile::encodeName(socketPath()).constData());
    }
}

QString SingleInstance::socketPath() const { return QDir(directory_).filePath("kavri.sock"); }

bool SingleInstance::tryLock() {
    if (!lockFd_) {
        const QByteArray path = QDir(directory_).filePath("kavri.lock").toLocal8Bit();
        lockFd_ = FileDescriptor(::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!lockFd_) return false;
    }
    return ::flock(lockFd_.get(), LOCK_EX | LOCK_NB) == 0;
}

SingleInstance::Role SingleInstance::claim(const QString& message, bool waitForPlace,
                                           std::chrono::milliseconds patience) {
    if (!UserDataDirectory::ensurePrivate(directory_.toStdString())) {
        Log::line("[Kavri] !! the runtime folder " + directory_.toStdString() +
                  " is not this user's own (a folder of mode 0700 that the user owns)");
        return Role::failed;
    }
    // Either the lock is free, or the app that holds it answers on its
    // socket (it may hold the lock a moment before it listens). The patience
    // holds for the whole claim, the hand-overs' own waits included.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (tryLock()) return listen();
        if (!waitForPlace && message.toUtf8().size() > maxMessageBytes) {
            // No wait makes it shorter: refused once, at once.
            Log::line("[Kavri] !! a URL longer than " + std::to_string(maxMessageBytes) +
                      " bytes is not handed to the running app");
            return Role::failed;
        }
        if (!waitForPlace && message.contains('\n')) {
            // The message goes as one line: a line break would cut it.
            Log::line("[Kavri] !! a URL holding a line break is not handed to the running app");
            return Role::failed;
        }
        if (!waitForPlace) {
            if (const auto role = handOver(message, deadline)) return *role;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            Log::line("[Kavri] !! the running app did not answer on " + socketPath().toStdString());
            return Role::failed;
        }
        QThread::msleep(kStepMs);
    }
}

SingleInstance::Role SingleInstance::listen() {
    const std::string path = socketPath().toStdString();
    const auto failed = [&](const char* what) {
        Log::line("[Kavri] cannot listen on " + path + ": " + what + ": " + std::strerror(errno));
        listenFd_ = FileDescriptor();
        return Role::primary;
    };
    sockaddr_un addr;
    if (!addressOf(socketPath(), addr)) {
        errno = ENAMETOOLONG;
        return failed("address");
    }
    // The lock is ours: a socket left by an app that died is stale.
    ::unlink(addr.sun_path);
    listenFd_ = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listenFd_) return failed("socket");
    if (::bind(listenFd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return failed("bind");
    // Only the user may connect (the folder is the user's own as well).
    if (::chmod(addr.sun_path, 0600) != 0) return failed("chmod");
    if (::listen(listenFd_.get(), SOMAXCONN) != 0) return failed("listen");
    listening_ = std::make_unique<QSocketNotifier>(listenFd_.get(), QSocketNotifier::Read);
    connect(listening_.get(), &QSocketNotifier::activated, this, &SingleInstance::accept);
    return Role::primary;
}

std::optional<SingleInstance::Role> SingleInstance::handOver(const QString& message,
                                                             std::chrono::steady_clock::time_point deadline) {
    sockaddr_un addr;
    if (!addressOf(socketPath(), addr)) return std::nullopt;
    const FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return std::nullopt;
    // A running app answers at once; one whose backlog is full is tried
    // again by the caller.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;

    const QByteArray line = message.toUtf8() + '\n';
    const auto writeDeadline = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    for (qsizetype sent = 0; sent < line.size();) {
        const ssize_t n = ::send(socket.get(), line.constData() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (!waitFor(socket.get(), POLLOUT, writeDeadline)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    // The answer: one short line.
    QByteArray answer;
    const auto readDeadline = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    while (!answer.contains('\n')) {
        char buffer[64];
        const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            answer.append(buffer, n);
            if (answer.size() > 1024) return std::nullopt;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (!waitFor(socket.get(), POLLIN, readDeadline)) return std::nullopt;
        } else {
            return std::nullopt;  // closed without an answer
        }
    }
    const QByteArray said = answer.left(answer.indexOf('\n')).trimmed();
    if (said == "ok") return Role::handedOver;
    // Answered, and not taken: sending it again would change nothing.
    Log::line("[Kavri] !! the running app refused the message (it answered \"" +
              LogExcerpt::of(said.toStdString()) + "\")");
    return Role::failed;
}

void SingleInstance::accept() {
    for (;;) {
        const int fd = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if ((errno == EMFILE || errno == ENFILE) && !peers_.empty()) {
                // Out of descriptors: the longest waiting connection makes room.
                peers_.front()->end();
                continue;
            }
            return;  // none left (or none to take now: the next one wakes us)
        }
        if (peers_.size() >= static_cast<std::size_t>(maxPeers)) {
            Log::line("[Kavri] dropped the longest waiting of " + std::to_string(maxPeers) +
                      " connections of later starts for a new one");
            peers_.front()->end();
        }
        auto* peer = new Peer(fd, *this);
        peers_.push_back(peer);
        connect(&peer->notifier, &QSocketNotifier::activated, this, [this, peer] { read(*peer); });
    }
}

void SingleInstance::forget(Peer* peer) { std::erase(peers_, peer); }

void SingleInstance::read(Peer& peer) {
    if (!peer.socket) return;
    char buffer[maxMessageBytes + 1];
    const qsizetype room = maxMessageBytes + 1 - peer.in.size();
    const ssize_t n = ::recv(peer.socket.get(), buffer, static_cast<std::size_t>(room), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        peer.end();  // gone without a whole message
        return;
    }
    peer.in.append(buffer, n);
    const auto newline = peer.in.indexOf('\n');
    if (newline < 0) {
        if (peer.in.size() <= maxMessageBytes) return;  // the rest is on its way
        Log::line("[Kavri] refused a message of a later start longer than " + std::to_string(maxMessageBytes) +
                  " bytes");
        peer.end();
        return;
    }
    // One message per connection: a connection that sent more than its one
    // line (read with it, or already waiting behind it) has its whole
    // message refused, and is told so. Either answer is a few bytes into a
    // fresh socket's empty buffer: it never blocks.
    char behind = 0;
    if (peer.in.size() > newline + 1 || ::recv(peer.socket.get(), &behind, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
        Log::line("[Kavri] refused the message of a later start: more came after its line");
        ::send(peer.socket.get(), "refused\n", 8, MSG_NOSIGNAL);
        peer.end();
        return;
    }
    const QString message = QString::fromUtf8(peer.in.left(newline));
    ::send(peer.socket.get(), "ok\n", 3, MSG_NOSIGNAL);
    peer.end();
    emit messageReceived(message);
}

}  // namespace kavri
