#pragma once
// A client of the tunnel host's control socket that speaks the wire form by
// hand, as a person with socat would, or as a misbehaving program does: it
// may stay silent, write without reading, or read only when told.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace kavri::test {

class RawConnection {
public:
    explicit RawConnection(const std::filesystem::path& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un addr = addressOf(path);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect";
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // A connection that does not wait: -1 when the host's backlog is full.
    static int connectWithoutWaiting(const std::filesystem::path& path) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const sockaddr_un addr = addressOf(path);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
        ::close(fd);
        return -1;
    }

    void write(const std::string& text) {
        ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    }
    // The next line (without its newline); empty at end of stream.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    nlohmann::json readJson() { return nlohmann::json::parse(readLine()); }
    // The next reply (skipping status events).
    nlohmann::json readReply() {
        for (;;) {
            nlohmann::json j = readJson();
            if (!j.contains("event")) return j;
        }
    }
    // Reads until the host closes the connection; the last line it sent
    // (empty when none). False when it stays open for the whole `timeout`.
    bool waitClosed(std::string* lastLine = nullptr, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string last;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buffer_.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos; buffer_.erase(0, nl + 1))
                last = buffer_.substr(0, nl);
        }
        if (lastLine) *lastLine = last;
        return true;
    }
    int fd() const { return fd_; }

private:
    static sockaddr_un addressOf(const std::filesystem::path& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        return addr;
    }

    int fd_ = -1;
    std::string buffer_;
};

}  // namespace kavri::test
