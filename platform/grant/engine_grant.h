#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace kavri {

// The engine's grant as this machine holds it: the folder where
// kavri-engine-grant installed this release's engine and the launcher that
// starts it with the network capability, and whether the person running
// this program may use it. Read only: the grant itself is made and removed
// by kavri-engine-grant, as root.
class EngineGrant {
public:
    enum class Kind {
        approved,      // this release's engine and launcher, for this user, in place
        notGranted,    // no grant for this user (none at all, or another person's)
        otherRelease,  // granted for this user, but for another release only
        broken,        // a folder that is not as the grant leaves it
    };
    struct Status {
        Kind kind = Kind::notGranted;
        // This release's folder: <root>/<version>.
        std::filesystem::path folder;
        // otherRelease: the release that is granted.
        std::string otherVersion;
        // Why it is not approved, for the log; empty when it is.
        std::string reason;

        std::filesystem::path launcher() const { return folder / launcherName; }
        std::filesystem::path engine() const { return folder / engineName; }
        bool approved() const { return kind == Kind::approved; }
    };

    static constexpr const char* launcherName = "kavri-engine-launcher";
    static constexpr const char* engineName = "sing-box";
    static constexpr const char* defaultRoot = "/usr/local/lib/kavri/engine";

    // KAVRI_ENGINE_GRANT_ROOT when it names an absolute path, else the
    // default root.
    static std::filesystem::path root();
    // This release's engine: its version and the SHA-256 (lower-case hex)
    // the build recorded; empty when the build found no engine.
    static std::string releaseVersion();
    static std::string releaseChecksum();
    // Where scripts/setup builds this release's engine, which the grant
    // installs: $XDG_CACHE_HOME/kavri/engine/v<version>/sing-box, else under
    // ~/.cache; empty without either.
    static std::filesystem::path releaseEngine();

    // The grant for `user` of the release `version` whose engine has the
    // SHA-256 `checksum`, under `root`. Approved only when the folder, its
    // "user" file, the launcher and the engine are root's and written by no
    // one else, the "user" file names `user` (never root), the launcher
    // holds cap_net_admin and cap_setpcap as permitted file capabilities,
    // and the engine's SHA-256 is `checksum`.
    static Status check(const std::filesystem::path& root, const std::string& version, const std::string& checksum,
                        uid_t user);
    // This release's grant for the running user, under root().
    static Status check();

    // The uid in the "user" file of the grant folder open as `folder` (a
    // regular file, root's and written by no one else, holding one uid in
    // decimal, never more than 16 bytes); false when it holds none.
    static bool grantedUser(int folder, uid_t& user);

    // The SHA-256 of a regular file, lower-case hex; empty when it cannot
    // be read or is larger than `limit` bytes.
    static std::string fileChecksum(const std::filesystem::path& file, std::uintmax_t limit = 512ull << 20);
};

}  // namespace kavri
