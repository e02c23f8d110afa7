#pragma once
// What crosses one link of a network namespace, seen from inside it: an
// AF_PACKET socket made in the namespace (a short-lived thread enters it to
// make the socket; the socket stays bound to that namespace's device), read
// on a thread of its own until the capture ends. Each IPv4 packet is kept as
// its addresses, protocol and ports, with its direction; a capture that
// missed packets (the kernel dropped them for want of room) says so.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kavri::test {

class PacketCapture {
public:
    struct Packet {
        bool outgoing = false;  // sent by the namespace (else received)
        int protocol = 0;       // IPPROTO_TCP, IPPROTO_UDP, ...
        std::string from, to;   // the IPv4 addresses
        std::uint16_t fromPort = 0, toPort = 0;  // TCP and UDP only
    };

    // Captures on `device` of the namespace /run/netns/<ns>; throws
    // std::runtime_error when it cannot.
    PacketCapture(const std::string& ns, const std::string& device) {
        std::string error;
        std::thread([&] { socket_ = openIn(ns, device, error); }).join();
        if (socket_ < 0) throw std::runtime_error("cannot capture on " + device + " in " + ns + ": " + error);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) {
            ::close(socket_);
            throw std::runtime_error("cannot capture: no eventfd");
        }
        reader_ = std::jthread([this](std::stop_token stop) { read(stop); });
    }
    PacketCapture(const PacketCapture&) = delete;
    PacketCapture& operator=(const PacketCapture&) = delete;
    ~PacketCapture() {
        stop();
        ::close(socket_);
        ::close(wake_);
    }

    // Ends the capture: what it holds then is what crossed the link so far.
    void stop() {
        if (!reader_.joinable()) return;
        reader_.request_stop();
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        reader_.join();
        tpacket_stats stats{};
        socklen_t size = sizeof stats;
        if (::getsockopt(socket_, SOL_PACKET, PACKET_STATISTICS, &stats, &size) == 0) {
            std::lock_guard lock(mutex_);
            dropped_ += stats.tp_drops;
        }
    }

    std::vector<Packet> packets() const {
        std::lock_guard lock(mutex_);
        return packets_;
    }
    // How many packets the kernel dropped before the capture read them.
    unsigned dropped() const {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

private:
    static int openIn(const std::string& ns, const std::string& device, std::string& error) {
        const int nsFd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0) return error = "no such namespace", -1;
        const bool entered = ::setns(nsFd, CLONE_NEWNET) == 0;
        ::close(nsFd);
        if (!entered) return error = "cannot enter the namespace", -1;
        const unsigned index = ::if_nametoindex(device.c_str());
        if (index == 0) return error = "no such device", -1;
        const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (fd < 0) return error = "no packet socket", -1;
        const int room = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = static_cast<int>(index);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return error = "cannot bind to the device", -1;
        }
        return fd;
    }

    void read(const std::stop_token& stop) {
        unsigned char data[128];
        while (!stop.stop_requested()) {
            pollfd ready[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0 || (ready[1].revents & POLLIN)) continue;
            sockaddr_ll from{};
            socklen_t size = sizeof from;
            const ssize_t got = ::recvfrom(socket_, data, sizeof data, MSG_TRUNC | MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &size);
            // The device is gone (its namespace was removed): nothing more
            // will come.
            if (got < 0 && errno != EAGAIN && errno != EINTR) break;
            if (got < 20 || from.sll_protocol != htons(ETH_P_IP) || (data[0] >> 4) != 4) continue;
            const std::size_t header = (data[0] & 0x0f) * 4u;
            const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(got), sizeof data);
            Packet packet;
            packet.outgoing = from.sll_pkttype == PACKET_OUTGOING;
            packet.protocol = data[9];
            packet.from = address(data + 12);
            packet.to = address(data + 16);
            if ((packet.protocol == IPPROTO_TCP || packet.protocol == IPPROTO_UDP) && length >= header + 4) {
                packet.fromPort = static_cast<std::uint16_t>(data[header] << 8 | data[header + 1]);
                packet.toPort = static_cast<std::uint16_t>(data[header + 2] << 8 | data[header + 3]);
            }
            std::lock_guard lock(mutex_);
            packets_.push_back(std::move(packet));
        }
    }

    static std::string address(const unsigned char* bytes) {
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, bytes, text, sizeof text);
        return text;
    }

    int socket_ = -1;
    int wake_ = -1;
    mutable std::mutex mutex_;
    std::vector<Packet> packets_;
    unsigned dropped_ = 0;
    std::jthread reader_;
};

}  // namespace kavri::test
