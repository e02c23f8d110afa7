#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/plist_value.h"

namespace kavri {

// The key/value store shared by the app and the extension: one binary
// property list ("shared.plist") in the shared directory, read through a cache
// keyed on the file's modification time and written under an in-process mutex
// plus an exclusive flock on "shared.lock", replaced atomically on every write.
// Both programs run as the same user: the directory is 0700, its files 0600.
class KavriStore {
public:
    // The process's store over KavriStore::directory().
    static KavriStore& shared();
    // The shared directory, chosen once per process: KAVRI_SHARED_DIR when
    // set (created 0700 when missing), else ownDirectory().
    static const std::filesystem::path& directory();
    // "shared" in the user's data folder ($XDG_DATA_HOME/kavri/shared, else
    // ~/.local/share/kavri/shared), created 0700 with any missing parents; a
    // folder of the user's already there is made 0700. Resolved on each call.
    static std::filesystem::path ownDirectory();
    // Where the shared directory lives on macOS. Nothing here creates or
    // uses them: on this system the folder is the user's own.
    static constexpr const char* macDirectories[] = {"/Library/Application Support/Kavri", "/Users/Shared/Kavri"};

    // A longer store file is unreadable, and a write that would make it
    // longer is refused: the store holds configurations and short values.
    static constexpr std::size_t maxFileBytes = 16 << 20;
    // A store file that cannot be read is kept aside before a write
    // replaces it, under PrivateFile::asideName ("shared.plist.corrupt-
    // <seconds since 1970>", numbered on within a second); this many of the
    // newest stay, older ones are removed.
    static constexpr int keptAside = 3;

    // A store over another directory (tests, tools).
    explicit KavriStore(std::filesystem::path directory);
    KavriStore(const KavriStore&) = delete;
    KavriStore& operator=(const KavriStore&) = delete;

    const std::filesystem::path& fileURL() const { return fileURL_; }
    const std::filesystem::path& lockPath() const { return lockPath_; }

    std::optional<PlistValue> object(std::string_view key);
    std::optional<std::string> string(std::string_view key);
    std::optional<std::string> data(std::string_view key);  // the bytes of a data value
    bool boolValue(std::string_view key);
    std::int64_t integer(std::string_view key);
    double doubleValue(std::string_view key);

    // One locked read-modify-write each; std::nullopt removes the key. A
    // write that changes nothing (the value already stored, a key already
    // absent) leaves the file as it is.
    void set(std::string_view key, std::optional<PlistValue> value);
    void removeObject(std::string_view key);
    // Several keys in one locked read-modify-write: the file is replaced once
    // for all of them, or not at all when none changes.
    using Changes = std::vector<std::pair<std::string, std::optional<PlistValue>>>;
    void setAll(const Changes& changes);

    // The whole current contents.
    PlistValue::Dict snapshot();

private:
    // What identifies one version of the store file: every write replaces the
    // file (new inode) and changes its modification time.
    struct Stamp {
        std::uint64_t device = 0, inode = 0;
        std::int64_t mtimeNs = 0, size = 0;
        bool operator==(const Stamp&) const = default;
    };
    // What lies at the store's path: a store, nothing, or something that
    // cannot be read as a store (a read error, a file beyond maxFileBytes, a
    // file that does not parse, a folder).
    enum class LoadStatus { ok, missing, unreadable };
    struct Loaded {
        LoadStatus status;
        PlistValue::Dict dict;
        std::string problem;  // unreadable: why, for the log
    };
    // Where an unreadable file went before its replacement: a second link to
    // it (the store file stays in place until replaced), or the file itself,
    // moved where the file system has no hard links or it is a folder.
    struct Aside {
        std::filesystem::path path;
        bool moved = false;
    };

    // Names what of the file it held or left out (PropertyList::Mended) in
    // the log, once for each version of the file.
    Loaded load() const;
    // Whether the version of the file with `stamp` was named in the log
    // already; records it as named.
    bool alreadyReported(const std::optional<Stamp>& stamp) const;
    std::optional<Stamp> fileStamp() const;
    // Reads the file into the cache again unless the cache has its stamp;
    // the caller holds mutex_. The stamp read, nothing without a file.
    std::optional<Stamp> refreshCache();
    void mutate(const Changes& changes);
    // Whether the store, as read now (through the cache), already holds
    // every value of `changes`; false when one removes a key.
    bool alreadyHolds(const Changes& changes);
    // A file set aside: the time and number in its name; names of an older
    // scheme (".corrupt", ".corrupt.<n>") count as older than any.
    struct AsideEntry {
        std::int64_t seconds, number;
        std::filesystem::path path;
    };
    // Every file set aside, newest first.
    std::vector<AsideEntry> asideEntries() const;
    // Both under the lock file.
    std::optional<Aside> setAside() const;
    void pruneAside(const std::filesystem::path& newest) const;

    std::filesystem::path directory_;
    std::filesystem::path fileURL_;
    std::filesystem::path lockPath_;
    std::mutex writeMutex_;  // one write at a time in this process, held across its fsyncs
    std::mutex mutex_;       // guards cache_ and cacheStamp_ only
    PlistValue::Dict cache_;
    std::optional<Stamp> cacheStamp_;
    mutable std::mutex reportMutex_;           // guards reported_ only
    mutable std::optional<Stamp> reported_;    // the file version load() last named
};

}  // namespace kavri
