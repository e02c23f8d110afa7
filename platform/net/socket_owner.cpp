#include "platform/net/socket_owner.h"

#include <dirent.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace kavri {
namespace {

// A socket table longer than this is not read further (a machine with this
// many sockets has other trouble); the same bound for the processes looked at.
constexpr std::size_t kMaxRows = 1 << 20;
constexpr std::size_t kMaxProcesses = 1 << 16;
constexpr const char* kListen = "0A";

// The inodes of the TCP sockets listening on `port`, of the user `owner`
// alone when one is given.
std::set<std::string> listeners(std::uint16_t port, std::optional<uid_t> owner = std::nullopt) {
    std::set<std::string> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        for (std::size_t row = 0; row < kMaxRows && std::getline(in, line); ++row) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (state != kListen || colon == std::string::npos || inode.empty() || inode == "0") continue;
            if (owner && uid != std::to_string(*owner)) continue;
            unsigned value = 0;
            const char* first = local.data() + colon + 1;
            const char* last = local.data() + local.size();
            if (auto [end, ec] = std::from_chars(first, last, value, 16); ec == std::errc() && end == last &&
                                                                          value == port)
                out.insert(inode);
        }
    }
    return out;
}

bool holds(pid_t pid, const std::set<std::string>& inodes) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code unread;
        const std::string target = std::filesystem::read_symlink(it->path(), unread).string();
        if (!unread && target.starts_with("socket:[") && target.ends_with("]") &&
            inodes.contains(target.substr(8, target.size() - 9)))
            return true;
    }
    return false;
}

// The process group of `pid` (field 5 of its stat line); -1 when unknown.
pid_t groupOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) return -1;
    std::istringstream rest(line.substr(close + 2));
    std::string state, parent, group;
    if (!(rest >> state >> parent >> group)) return -1;
    pid_t value = -1;
    std::from_chars(group.data(), group.data() + group.size(), value);
    return value;
}

}  // namespace

bool SocketOwner::listensAs(uid_t user, std::uint16_t port) { return !listeners(port, user).empty(); }

bool SocketOwner::listensOn(pid_t group, std::uint16_t port) {
    if (group <= 0) return false;
    const auto inodes = listeners(port);
    if (inodes.empty()) return false;
    if (holds(group, inodes)) return true;
    // A listener opened by another process of the group (a child the program
    // started) is the group's too.
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool found = false;
    std::size_t seen = 0;
    while (const dirent* entry = ::readdir(proc)) {
        if (++seen > kMaxProcesses) break;
        pid_t pid = 0;
        const std::string_view name(entry->d_name);
        if (auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
            ec != std::errc() || end != name.data() + name.size() || pid == group)
            continue;
        if (groupOf(pid) == group && holds(pid, inodes)) {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace kavri
