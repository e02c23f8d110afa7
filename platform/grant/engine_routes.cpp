/*
 * Removes what a tunnel engine left in the kernel's routing by speaking rtnetlink directly.
 * remove() dumps the IPv4 and IPv6 policy rules and deletes those in the engine's priority range
 * or pointing at its table. It then deletes the named link, only when it is a tun device. Request
 * builds one message, and Netlink sends it and collects the reply parts whose sequence number
 * matches. The same numbers travel to a launcher program as "--clean" arguments: cleanArguments()
 * builds them, fromCleanArguments() reads them back and checks them, and cleanThrough() runs the
 * launcher with a time limit and logs its output.
 */
#include "platform/grant/engine_routes.h"

#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include "platform/runtime/decimal.h"
#include "platform/runtime/file_descriptor.h"
#include "platform/runtime/log.h"
#include "platform/runtime/process_runner.h"

namespace kavri {
namespace {

// One receive's room; a dump's reply comes in parts no larger.
constexpr std::size_t kReplyBytes = 64 * 1024;
// Bounds of one request's replies: parts received, rules kept.
constexpr int kMaxParts = 1024;
// Past this many matching rules in one family, remove() throws.
constexpr std::size_t kMaxRules = 4096;
// How long the kernel may take with one part.
constexpr long kReplySeconds = 2;
// How long the launcher may take to clean, as durnel waits for it.
constexpr std::chrono::seconds kCleanLimit{15};
// Table and index numbers are capped here, so ruleIndex + ruleSpan cannot wrap a uint32.
constexpr std::uint32_t kMaxNumber = 0x7fffffff;

// A request: its header and body, attributes appended.
class Request {
public:
    // resize zero-fills, so pid and sequence start at 0; NLMSG_SPACE pads the body to netlink
    // alignment.
    Request(std::uint16_t type, std::uint16_t flags, const void* body, std::size_t size) {
        bytes_.resize(NLMSG_SPACE(size));
        auto* header = reinterpret_cast<nlmsghdr*>(bytes_.data());
        header->nlmsg_type = type;
        header->nlmsg_flags = flags;
        std::memcpy(NLMSG_DATA(header), body, size);
        header->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(size));
    }
    // A message received, sent back as it is with another type (a rule to
    // delete, as the kernel reported it).
    Request(const nlmsghdr* message, std::uint16_t type, std::uint16_t flags)
        : bytes_(reinterpret_cast<const char*>(message), reinterpret_cast<const char*>(message) + message->nlmsg_len) {
        auto* header = reinterpret_cast<nlmsghdr*>(bytes_.data());
        header->nlmsg_type = type;
        header->nlmsg_flags = flags;
        header->nlmsg_pid = 0;
    }
    void addText(std::uint16_t type, const std::string& text) {
        // The name's NUL is included: "tun0" needs RTA_LENGTH(5), 9 bytes, padded to 12.
        const std::size_t length = RTA_LENGTH(text.size() + 1);
        const std::size_t at = NLMSG_ALIGN(bytes_.size());
        bytes_.resize(at + RTA_ALIGN(length));
        auto* attribute = reinterpret_cast<rtattr*>(bytes_.data() + at);
        attribute->rta_type = type;
        attribute->rta_len = static_cast<unsigned short>(length);
        std::memcpy(RTA_DATA(attribute), text.c_str(), text.size() + 1);
        // The length covers the padding too, so later attributes start aligned.
        header()->nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
    }
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(bytes_.data()); }
    std::size_t size() const { return bytes_.size(); }

private:
    std::vector<char> bytes_;
};

class Netlink {
public:
    // With the receive timeout, a recv waiting more than 2 seconds fails, and talk throws it as a
    // receive error.
    Netlink() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
        if (!fd_) throw std::system_error(errno, std::generic_category(), "netlink socket");
        const timeval limit{kReplySeconds, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_nl self{};
        // nl_pid 0 lets the kernel choose this socket's port id.
        self.nl_family = AF_NETLINK;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0)
            throw std::system_error(errno, std::generic_category(), "netlink bind");
    }

    // Sends `request` and hands each message of the reply to `take` until
    // the dump's end or the kernel's answer; that answer's errno (0: done).
    int talk(Request& request, const std::function<void(const nlmsghdr*)>& take = {}) {
        // Each request gets a fresh sequence number; late replies to an earlier request carry an
        // older one and are skipped.
        request.header()->nlmsg_seq = ++sequence_;
        const std::uint32_t sequence = sequence_;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_.get(), request.header(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) < 0)
            throw std::system_error(errno, std::generic_category(), "netlink send");
        std::vector<char> buffer(kReplyBytes);
        // Each receive may hold several messages; an interrupted receive is retried but still
        // counts as a part.
        for (int part = 0; part < kMaxParts; ++part) {
            const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw std::system_error(errno, std::generic_category(), "netlink receive");
            int left = static_cast<int>(got);
            for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(message, left);
                 message = NLMSG_NEXT(message, left)) {
                if (message->nlmsg_seq != sequence) continue;
                // A dump ends with NLMSG_DONE; an acknowledged request ends with NLMSG_ERROR,
                // whose error 0 means success and whose -ENOENT becomes ENOENT.
                if (message->nlmsg_type == NLMSG_DONE) return 0;
                if (message->nlmsg_type == NLMSG_ERROR) {
                    // An error message too short to hold its payload is reported as EPROTO.
                    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
                    return -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
                }
                if (take) take(message);
            }
        }
        // Reached only after 1024 receives without an end.
        throw std::system_error(EMSGSIZE, std::generic_category(), "netlink reply longer than expected");
    }

private:
    FileDescriptor fd_;
    std::uint32_t sequence_ = 0;
};

// The attributes of a message whose fixed part is `fixed` bytes long.
template <typename Visit>
void eachAttribute(const nlmsghdr* message, std::size_t fixed, Visit visit) {
    // A message shorter than its fixed part has no attributes to visit.
    if (message->nlmsg_len < NLMSG_LENGTH(fixed)) return;
    int left = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(fixed));
    for (auto* a = reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(message)) + NLMSG_ALIGN(fixed));
         RTA_OK(a, left); a = RTA_NEXT(a, left))
        visit(a);
}

std::uint32_t u32(const rtattr* a) {
    std::uint32_t value = 0;
    // An attribute shorter than four bytes reads as 0.
    if (RTA_PAYLOAD(a) >= sizeof value) std::memcpy(&value, RTA_DATA(a), sizeof value);
    return value;
}

bool number(const std::string& text, std::uint32_t& out) {
    // Digits only: no sign, no blank.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    const auto value = Decimal::int64(text);
    // "2147483648" is refused because it exceeds kMaxNumber.
    if (!value || *value > kMaxNumber) return false;
    out = static_cast<std::uint32_t>(*value);
    return true;
}

}  // namespace

bool EngineRoutes::validLink(const std::string& name) {
    // IFNAMSIZ counts the NUL, so names are at most 15 characters; '/', ':', blanks and control
    // characters are refused.
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
    for (const char c : name)
        if (c == '/' || c == ' ' || c == ':' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    return true;
}

std::vector<std::string> EngineRoutes::cleanArguments() const {
    // Seven words; fromCleanArguments reads back the six after "--clean".
    return {"--clean", "--table", std::to_string(table), "--rule-index", std::to_string(ruleIndex), "--link", link};
}

bool EngineRoutes::fromCleanArguments(const std::vector<std::string>& arguments, EngineRoutes& out) {
    // Three option-value pairs in any order; an unknown option, a repeat of one already accepted,
    // or a missing one returns false.
    if (arguments.size() != 6) return false;
    EngineRoutes routes;
    bool table = false, index = false, link = false;
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        const std::string& option = arguments[i];
        const std::string& value = arguments[i + 1];
        if (option == "--table" && !table)
            table = number(value, routes.table) && routes.table != 0;
        else if (option == "--rule-index" && !index)
            index = number(value, routes.ruleIndex) && routes.ruleIndex <= kMaxNumber - ruleSpan;
        else if (option == "--link" && !link)
            link = validLink(value) && (routes.link = value, true);
        else
            return false;
    }
    if (!table || !index || !link) return false;
    out = routes;
    return true;
}

bool EngineRoutes::cleanThrough(const std::filesystem::path& launcher) const {
    ProcessRunner::Options options;
    options.timeLimit = kCleanLimit;
    const auto result = ProcessRunner::run(launcher.string(), cleanArguments(), options);
    // Each non-empty line of the launcher's output is logged alone; a last line without a newline
    // is logged too.
    for (std::size_t start = 0; start < result.output.size();) {
        const std::size_t end = std::min(result.output.find('\n', start), result.output.size());
        if (end > start) Log::line(std::string(Log::withoutStamp(std::string_view(result.output).substr(start, end - start))));
        start = end + 1;
    }
    // Only exit status 0 counts as cleaned; a timeout or any other status is logged and gives
    // false.
    if (result.status == 0) return true;
    Log::line("[engine] !! the engine's routing could not be cleaned (" +
              (result.timedOut ? std::string("no answer in time") : "status " + std::to_string(result.status)) + ")");
    return false;
}

std::vector<std::string> EngineRoutes::remove() const {
    std::vector<std::string> removed;
    Netlink netlink;
    // last is inclusive, so ruleSpan + 1 priorities belong to the engine.
    const std::uint32_t last = ruleIndex + ruleSpan;
    for (const int family : {AF_INET, AF_INET6}) {
        fib_rule_hdr header{};
        header.family = static_cast<std::uint8_t>(family);
        Request dump(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP, &header, sizeof header);
        std::vector<std::vector<char>> rules;
        std::vector<std::string> said;
        // Matches are copied while the dump runs and deleted only after it ends, so deletions do
        // not interleave with the dump's parts.
        const int error = netlink.talk(dump, [&](const nlmsghdr* message) {
            if (message->nlmsg_type != RTM_NEWRULE || message->nlmsg_len < NLMSG_LENGTH(sizeof(fib_rule_hdr))) return;
            const auto* rule = static_cast<const fib_rule_hdr*>(NLMSG_DATA(message));
            // The header's table field holds only 8 bits; FRA_TABLE, when present, carries the
            // full number and wins.
            std::uint32_t priority = 0, ruleTable = rule->table;
            eachAttribute(message, sizeof(fib_rule_hdr), [&](const rtattr* a) {
                if (a->rta_type == FRA_PRIORITY) priority = u32(a);
                if (a->rta_type == FRA_TABLE) ruleTable = u32(a);
            });
            // A rule is taken when its priority lies in [ruleIndex, last] or it looks up the
            // engine's table; one outside the range that looks up table 254 stays.
            if ((priority < ruleIndex || priority > last) && ruleTable != table) return;
            if (rules.size() >= kMaxRules)
                throw std::system_error(EMSGSIZE, std::generic_category(), "more rules than the engine makes");
            // The whole message is copied because the receive buffer is reused for the next part.
            rules.emplace_back(reinterpret_cast<const char*>(message),
                               reinterpret_cast<const char*>(message) + message->nlmsg_len);
            said.push_back(std::string(family == AF_INET ? "IPv4" : "IPv6") + " rule, priority " +
                           std::to_string(priority) + (ruleTable ? ", table " + std::to_string(ruleTable) : ""));
        });
        // A kernel without IPv6 skips that family instead of failing.
        if (error == EAFNOSUPPORT) continue;  // a kernel without IPv6
        if (error != 0) throw std::system_error(error, std::generic_category(), "reading the policy rules");
        for (std::size_t i = 0; i < rules.size(); ++i) {
            // The rule is sent back as the kernel reported it, so the delete matches every
            // attribute of that rule.
            Request remove(reinterpret_cast<const nlmsghdr*>(rules[i].data()), RTM_DELRULE, NLM_F_REQUEST | NLM_F_ACK);
            const int deleted = netlink.talk(remove);
            if (deleted == ENOENT) continue;  // gone meanwhile
            if (deleted != 0) throw std::system_error(deleted, std::generic_category(), "removing the " + said[i]);
            removed.push_back("removed the " + said[i]);
        }
    }

    // The device, when it is still there and is a tunnel device.
    ifinfomsg info{};
    // ifi_index 0 with IFLA_IFNAME has the kernel look the link up by name; a found link answers
    // with RTM_NEWLINK and then the acknowledgement.
    Request get(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, &info, sizeof info);
    get.addText(IFLA_IFNAME, link);
    int index = 0;
    std::string kind;
    const int looked = netlink.talk(get, [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWLINK || message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
        index = static_cast<const ifinfomsg*>(NLMSG_DATA(message))->ifi_index;
        eachAttribute(message, sizeof(ifinfomsg), [&](const rtattr* a) {
            if (a->rta_type != IFLA_LINKINFO) return;
            int left = static_cast<int>(RTA_PAYLOAD(a));
            // IFLA_LINKINFO nests its own attributes; IFLA_INFO_KIND names the link's kind,
            // bounded by strnlen to the payload.
            for (auto* inner = static_cast<const rtattr*>(RTA_DATA(a)); RTA_OK(inner, left); inner = RTA_NEXT(inner, left))
                if (inner->rta_type == IFLA_INFO_KIND)
                    kind.assign(static_cast<const char*>(RTA_DATA(inner)),
                                ::strnlen(static_cast<const char*>(RTA_DATA(inner)), RTA_PAYLOAD(inner)));
        });
    });
    // ENODEV means the device is already gone; any other error throws.
    if (looked != 0 && looked != ENODEV) throw std::system_error(looked, std::generic_category(), "looking for " + link);
    if (looked == 0 && index > 0) {
        // A device of another kind under the same name is left in place, and the result says so.
        if (kind != "tun") {
            removed.push_back("kept the device " + link + ": not a tunnel device" +
                              (kind.empty() ? std::string() : " (" + kind + ")"));
        } else {
            ifinfomsg target{};
            target.ifi_index = index;
            Request remove(RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK, &target, sizeof target);
            const int deleted = netlink.talk(remove);
            // ENODEV here means it vanished between the lookup and the delete, and nothing is
            // reported.
            if (deleted != 0 && deleted != ENODEV)
                throw std::system_error(deleted, std::generic_category(), "removing the device " + link);
            if (deleted == 0) removed.push_back("removed the tunnel device " + link);
        }
    }
    // The result always holds at least one line for the log.
    if (removed.empty()) removed.push_back("nothing of the engine left in the routing");
    return removed;
}

}  // namespace kavri
