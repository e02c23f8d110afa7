/*
 * Decides whether the running user may use this machine's engine grant. check() runs a fixed order
 * of tests on <root>/<version> and stops at the first that fails, recording its reason: the
 * folder, the "user" file, the launcher and the engine must be root's; the launcher must permit
 * the needed capabilities and be runnable; and the engine must have the recorded SHA-256. When the
 * release's folder is missing, up to 64 sibling folders are scanned for another release granted to
 * the same user. fileChecksum memory-maps the file, hashes it through the shared crypto library,
 * and keeps the last file's identity and digest in a process-wide cache guarded by a mutex.
 */
#include "platform/grant/engine_grant.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string_view>
#include <mutex>
#include <utility>

#include "platform/runtime/crypto_library.h"
#include "platform/runtime/decimal.h"
#include "platform/runtime/file_descriptor.h"
#include "platform/runtime/file_identity.h"

#ifndef KAVRI_ENGINE_RELEASE_VERSION
// Without this definition releaseVersion() is empty, which releaseName rejects, so check() reports
// no release and releaseEngine() gives an empty path.
#define KAVRI_ENGINE_RELEASE_VERSION ""
#endif
#ifndef KAVRI_ENGINE_RELEASE_SHA256
// An empty checksum makes check() stop before hashing the engine at all.
#define KAVRI_ENGINE_RELEASE_SHA256 ""
#endif

namespace kavri {

namespace fs = std::filesystem;

namespace {

// Allocated once and never deleted, so the mutex is never destroyed while other code may still
// lock it.
std::mutex& lastChecksumMutex() {
    static auto* m = new std::mutex;
    return *m;
}
// The last file summed, and its checksum.
std::pair<FileIdentity, std::string>& lastChecksum() {
    // Starts as a default identity with an empty digest.
    static auto* last = new std::pair<FileIdentity, std::string>;
    return *last;
}

// The "user" file is taken from a single read of at most this many bytes; a 10-digit uid and its
// newline fit.
constexpr std::size_t kMaxUserFileBytes = 16;
// Entries examined while looking for another release, matching or not.
constexpr int kMaxReleasesLooked = 64;

// Root's, not a link, and written by no one else.
bool rootsOnly(const fs::path& path, mode_t type, std::string& why) {
    // lstat, so a link reports S_IFLNK and fails the type test instead of being followed.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        why = path.string() + ": " + std::strerror(errno);
        return false;
    }
    if ((st.st_mode & S_IFMT) != type) {
        why = path.string() + " is not a " + (type == S_IFDIR ? "folder" : "file");
        return false;
    }
    // A root-owned folder with mode 0775 fails here because it is group-writable.
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = path.string() + " may be changed by others than root";
        return false;
    }
    return true;
}

// The uid in a grant folder's "user" file; false when it holds none.
bool userOf(const fs::path& folder, uid_t& user) {
    // O_PATH with O_NOFOLLOW opens the folder itself, not a link's target, and grantedUser reads
    // "user" relative to it.
    const FileDescriptor dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return dir && EngineGrant::grantedUser(dir.get(), user);
}

// Whether the file's capabilities hold every bit of `wanted` as permitted.
bool permitsCapabilities(const fs::path& file, std::uint64_t wanted) {
    // Room for any revision of the capability record; revision 3 is 24 bytes.
    unsigned char data[64] = {};
    const ssize_t size = ::lgetxattr(file.c_str(), "security.capability", data, sizeof data);
    // Fewer than 12 bytes cannot hold the magic word, the low permitted word and the low
    // inheritable word.
    if (size < static_cast<ssize_t>(sizeof(std::uint32_t) * 3)) return false;
    auto word = [&](std::size_t at) {
        std::uint32_t value = 0;
        // The bytes 01 00 00 02 give 0x02000001.
        for (int b = 3; b >= 0; --b) value = value << 8 | data[at + b];  // little-endian
        return value;
    };
    const std::uint32_t revision = word(0) & VFS_CAP_REVISION_MASK;
    std::uint64_t permitted = word(4);
    if (revision == VFS_CAP_REVISION_2 || revision == VFS_CAP_REVISION_3) {
        // Revisions 2 and 3 carry 64-bit sets; the permitted high word sits at byte 12, and 20
        // bytes cover both sets' words.
        if (size < 20) return false;
        permitted |= static_cast<std::uint64_t>(word(12)) << 32;
    } else if (revision != VFS_CAP_REVISION_1) {
        return false;
    }
    // With CAP_NET_ADMIN (bit 12) and CAP_SETPCAP (bit 8), wanted is 0x1100, and both bits must be
    // set.
    return (permitted & wanted) == wanted;
}

// A release's folder name as the grant makes it.
bool releaseName(const std::string& name) {
    // Refusing a leading '.' keeps ".", ".." and hidden entries out, and no '/' can get through.
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (const char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == '_')) return false;
    return true;
}

}  // namespace

bool EngineGrant::grantedUser(int folder, uid_t& user) {
    // Opened relative to the folder descriptor; O_NOFOLLOW refuses a "user" that is a link.
    const FileDescriptor file(::openat(folder, "user", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    char buffer[kMaxUserFileBytes] = {};
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got <= 0) return false;
    std::string_view text(buffer, static_cast<std::size_t>(got));
    // "1000\n" becomes "1000"; only one newline is dropped.
    if (text.back() == '\n') text.remove_suffix(1);
    // Digits only (no sign, no blank), and never (uid_t)-1.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    const auto value = Decimal::int64(text);
    // "4294967295" is refused here.
    if (!value || *value > 4294967294LL) return false;
    user = static_cast<uid_t>(*value);
    return true;
}

fs::path EngineGrant::root() {
    // A relative or empty value falls back to the default root.
    if (const char* set = std::getenv("KAVRI_ENGINE_GRANT_ROOT"); set && *set == '/') return fs::path(set);
    return defaultRoot;
}

std::string EngineGrant::releaseVersion() { return KAVRI_ENGINE_RELEASE_VERSION; }
std::string EngineGrant::releaseChecksum() { return KAVRI_ENGINE_RELEASE_SHA256; }

fs::path EngineGrant::releaseEngine() {
    fs::path cache;
    // XDG_CACHE_HOME wins when absolute, else $HOME/.cache; a relative value of either is ignored.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        cache = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home == '/')
        cache = fs::path(home) / ".cache";
    if (cache.empty() || releaseVersion().empty()) return {};
    return cache / "kavri" / "engine" / ("v" + releaseVersion()) / engineName;
}

EngineGrant::Status EngineGrant::check() { return check(root(), releaseVersion(), releaseChecksum(), ::getuid()); }

EngineGrant::Status EngineGrant::check(const fs::path& root, const std::string& version, const std::string& checksum,
                                       uid_t user) {
    Status status;
    // Set before any test, so every reason and the log can name the folder.
    status.folder = root / version;
    if (!releaseName(version)) {
        status.reason = "this build names no engine release";
        return status;
    }
    std::string why;
    struct stat st {};
    // A folder that cannot be looked up counts as absent; kind stays notGranted unless another
    // release matches.
    if (::lstat(status.folder.c_str(), &st) != 0) {
        // Another release granted to this user.
        std::error_code ec;
        int looked = 0;
        // An iteration error ends the scan without a report of its own.
        for (fs::directory_iterator it(root, ec), end; !ec && it != end && looked < kMaxReleasesLooked;
             it.increment(ec), ++looked) {
            const std::string name = it->path().filename().string();
            uid_t granted = 0;
            // Another release counts only when its folder is root's, its "user" file names this
            // user, and a launcher entry of any type exists there.
            if (!releaseName(name) || !rootsOnly(it->path(), S_IFDIR, why) || !userOf(it->path(), granted) ||
                granted != user || !fs::exists(fs::symlink_status(it->path() / launcherName, ec)))
                continue;
            status.kind = Kind::otherRelease;
            status.otherVersion = name;
            status.reason = "the engine " + name + " is granted, not this release's " + version;
            return status;
        }
        status.reason = "no grant in " + status.folder.string();
        return status;
    }
    // The folder exists, so every failure from here on is broken unless set otherwise.
    status.kind = Kind::broken;
    if (!rootsOnly(status.folder, S_IFDIR, why)) {
        status.reason = why;
        return status;
    }
    uid_t granted = 0;
    if (!userOf(status.folder, granted)) {
        status.reason = "no user recorded in " + (status.folder / "user").string();
        return status;
    }
    // Running as root is never approved, even when the file names uid 0.
    if (granted != user || user == 0) {
        status.kind = Kind::notGranted;
        status.reason = "the grant in " + status.folder.string() + " is user " + std::to_string(granted) + "'s";
        return status;
    }
    if (!rootsOnly(status.launcher(), S_IFREG, why) || !rootsOnly(status.engine(), S_IFREG, why)) {
        status.reason = why;
        return status;
    }
    if (!permitsCapabilities(status.launcher(), 1ull << CAP_NET_ADMIN | 1ull << CAP_SETPCAP)) {
        status.reason = status.launcher().string() + " holds no cap_net_admin and cap_setpcap";
        return status;
    }
    // access checks against the real uid, the user the grant is for.
    if (::access(status.launcher().c_str(), X_OK) != 0) {
        status.reason = status.launcher().string() + " cannot be run: " + std::strerror(errno);
        return status;
    }
    if (checksum.empty()) {
        status.reason = "this build recorded no engine checksum";
        return status;
    }
    // fileChecksum gives an empty string on any failure, shown as "(unreadable)".
    if (const std::string found = fileChecksum(status.engine()); found != checksum) {
        status.reason = status.engine().string() + " is not this release's engine" +
                        (found.empty() ? std::string(" (unreadable)") : " (SHA-256 " + found + ")");
        return status;
    }
    status.kind = Kind::approved;
    status.reason.clear();
    return status;
}

std::string EngineGrant::fileChecksum(const fs::path& file, std::uintmax_t limit) {
    // O_NOFOLLOW refuses a final component that is a link.
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    // With the default limit, a file over 512 MiB is refused unread.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uintmax_t>(st.st_size) > limit)
        return {};
    // Every tunnel start checks the engine: the same file as last time is not
    // read again.
    const FileIdentity identity = FileIdentity::of(st);
    {
        std::lock_guard lock(lastChecksumMutex());
        if (lastChecksum().first == identity) return lastChecksum().second;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // An empty file is not mapped; the digest is then taken over zero bytes of "".
    void* mapped = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0) : nullptr;
    if (mapped == MAP_FAILED) return {};
    unsigned char digest[32] = {};
    std::size_t length = 0;
    bool ok = false;
    // A throw from the crypto library leaves ok false, and the mapping is still released below.
    try {
        const auto& crypto = CryptoLibrary::shared();
        ok = crypto.EVP_Q_digest(nullptr, "SHA256", nullptr, size ? mapped : "", size, digest, &length) == 1 &&
             length == sizeof digest;
    } catch (const std::exception&) {
    }
    if (mapped) ::munmap(mapped, size);
    if (!ok) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // Two hex characters per byte, high nibble first: 0xa5 becomes "a5", 64 characters in all.
    for (const unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    // Only a successful digest is cached, and it replaces the previous file's.
    std::lock_guard lock(lastChecksumMutex());
    lastChecksum() = {identity, out};
    return out;
}

}  // namespace kavri
