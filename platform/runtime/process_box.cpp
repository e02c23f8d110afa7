#include "platform/runtime/process_box.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/runtime/log.h"

// Rights of later Landlock versions than the system's headers may name.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif

namespace kavri {
namespace {

using Access = unsigned long long;

// Only the file-system rights are handled: the network stays open (the engine
// is a proxy), and a ruleset of this size is understood by every version.
struct RulesetAttr {
    Access handledAccessFs;
};

constexpr Access kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr Access kExecute = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE;
// Everything inside a folder of its own but executing and making devices.
constexpr Access kChange = kRead | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                           LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
                           LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                           LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_SYM | LANDLOCK_ACCESS_FS_REFER |
                           LANDLOCK_ACCESS_FS_TRUNCATE;
// The rights a rule on a file (not a folder) may hold.
constexpr Access kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                               LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                               LANDLOCK_ACCESS_FS_IOCTL_DEV;

// The rights a Landlock version knows (each version adds to the one before).
Access handledBy(int version) {
    Access all = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // version 1: execute to make-symlink
    if (version >= 2) all |= LANDLOCK_ACCESS_FS_REFER;
    if (version >= 3) all |= LANDLOCK_ACCESS_FS_TRUNCATE;
    if (version >= 5) all |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return all;
}

int addRule(int ruleset, int fd, Access access) {
    landlock_path_beneath_attr rule{};
    rule.allowed_access = access;
    rule.parent_fd = fd;
    return static_cast<int>(::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0));
}

// Adds what `path` may be used for, narrowed to what the kernel handles and,
// for a file, to a file's rights. A path that is not there is left out.
void allow(int ruleset, Access handled, const std::filesystem::path& path, Access access) {
    if (path.empty()) return;
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) access &= kFileRights;
    access &= handled;
    if (addRule(ruleset, fd, access) != 0)
        Log::line("[engine] " + path.string() + " left out of the box: " + std::strerror(errno));
    ::close(fd);
}

}  // namespace

ProcessBox::Rules ProcessBox::engine(const std::filesystem::path& program, const std::filesystem::path& workDir,
                                     const std::vector<std::filesystem::path>& readable,
                                     const std::vector<std::filesystem::path>& changeable) {
    Rules rules;
    rules.program = program;
    rules.writable = changeable;
    rules.readable = readable;
    if (!workDir.empty()) rules.readable.push_back(workDir);
    for (const char* path : {// certificates
                             "/etc/ssl", "/usr/share/ca-certificates", "/etc/pki", "/etc/ca-certificates",
                             // names, addresses and time
                             "/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf", "/etc/gai.conf",
                             "/etc/host.conf", "/etc/services", "/etc/protocols", "/etc/localtime",
                             "/usr/share/zoneinfo",
                             // the Go runtime
                             "/sys/kernel/mm/transparent_hugepage", "/sys/fs/cgroup", "/proc/sys/net/core/somaxconn",
                             "/dev/urandom", "/dev/random"})
        rules.readable.emplace_back(path);
    // The certificates the engine is told to trust instead (Go reads these
    // two), as its environment names them.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) rules.readable.emplace_back(file);
    if (const char* dirs = std::getenv("SSL_CERT_DIR"))
        for (std::string_view rest = dirs; !rest.empty();) {
            const auto colon = rest.find(':');
            if (const auto dir = rest.substr(0, colon); !dir.empty()) rules.readable.emplace_back(dir);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    return rules;
}

int ProcessBox::landlockVersion() {
    const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return version > 0 ? static_cast<int>(version) : 0;
}

ProcessBox::ProcessBox(const Rules& rules) {
    const int version = landlockVersion();
    if (version == 0) {
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            Log::line("[engine] the kernel has no Landlock: the engine runs without its file rules "
                      "(no new privileges and private files only)");
        return;
    }
    handled_ = handledBy(version);
    const RulesetAttr attr{handled_};
    ruleset_ = FileDescriptor(
        static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
    if (!ruleset_) {
        Log::line(std::string("[engine] cannot make the Landlock rules: ") + std::strerror(errno) +
                  " (no new privileges and private files only)");
        return;
    }
    const int ruleset = ruleset_.get();
    allow(ruleset, handled_, rules.program, kExecute);
    for (const auto& path : rules.executable) allow(ruleset, handled_, path, kExecute);
    for (const auto& path : rules.writable) allow(ruleset, handled_, path, kChange);
    for (const auto& path : rules.readable) allow(ruleset, handled_, path, kRead);
    for (const auto& path : rules.devices)
        allow(ruleset, handled_, path,
              LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_IOCTL_DEV);
    allow(ruleset, handled_, "/dev/null", LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE);
}

int ProcessBox::enter() const noexcept {
    ::umask(077);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (!ruleset_) return 0;
    // The child's own /proc entry, which only the child can name.
    const int self = ::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (self >= 0) {
        addRule(ruleset_.get(), self, kRead & handled_);
        ::close(self);
    }
    if (::syscall(SYS_landlock_restrict_self, ruleset_.get(), 0) != 0) return errno;
    return 0;
}

}  // namespace kavri
