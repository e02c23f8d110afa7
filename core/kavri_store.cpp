#include "core/kavri_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <tuple>

#include "core/property_list.h"
#include "core/utf8.h"
#include "platform/runtime/decimal.h"
#include "platform/runtime/log.h"
#include "platform/runtime/log_excerpt.h"
#include "platform/userdata/private_file.h"
#include "platform/userdata/user_data_directory.h"

namespace kavri {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "shared.plist";
constexpr const char* kLockName = "shared.lock";
// Files set aside (PrivateFile::asideName): "shared.plist.corrupt-<seconds>[-<n>]".
constexpr const char* kAsideMark = ".corrupt-";
// Names one aside tries before it gives up (each taken by another writer
// meanwhile).
constexpr int kAsideNames = 100;

// The platform's text-to-boolean rule: after leading white space, an optional
// sign and leading zeros, the first character decides.
bool textToBool(const std::string& s) {
    const std::string_view v = Utf8::trimmedWhitespace(s);
    std::size_t i = 0;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    while (i < v.size() && v[i] == '0') ++i;
    if (i >= v.size()) return false;
    const char c = v[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::int64_t doubleToInteger(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// "a", "b.c": each name quoted (a long one cut as LogExcerpt cuts it); past
// the first `shown`, only how many more there are.
std::string quotedList(const std::vector<std::string>& names,
                       std::size_t shown = std::numeric_limits<std::size_t>::max()) {
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < shown; ++i)
        out += (out.empty() ? "\"" : ", \"") + LogExcerpt::of(names[i]) + "\"";
    if (names.size() > shown) out += " and " + std::to_string(names.size() - shown) + " more";
    return out;
}

// Names read from the file that a log line lists at the most.
constexpr std::size_t kNamesShown = 10;

}  // namespace

KavriStore& KavriStore::shared() {
    static KavriStore store(directory());
    return store;
}

const fs::path& KavriStore::directory() {
    static const fs::path dir = [] {
        if (const char* env = std::getenv("KAVRI_SHARED_DIR"); env && *env) {
            UserDataDirectory::ensure(env);
            return fs::path(env);
        }
        return ownDirectory();
    }();
    return dir;
}

fs::path KavriStore::ownDirectory() {
    const fs::path dir = UserDataDirectory::path() / "shared";
    UserDataDirectory::ensure(dir);
    // A folder left by an older version may be open to others; one that is
    // not the user's own (or is a link) is left alone.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) != 0700)
        ::chmod(dir.c_str(), 0700);
    return dir;
}

KavriStore::KavriStore(fs::path directory)
    : directory_(std::move(directory)), fileURL_(directory_ / kFileName), lockPath_(directory_ / kLockName) {}

std::optional<KavriStore::Stamp> KavriStore::fileStamp() const {
    struct stat st {};
    if (::stat(fileURL_.c_str(), &st) != 0) return std::nullopt;
    return Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                 static_cast<std::int64_t>(st.st_size)};
}

KavriStore::Loaded KavriStore::load() const {
    // Taken before the read: a file replaced in between is read again, and
    // named again, under its own stamp.
    const auto stamp = fileStamp();
    int error = 0;
    const auto bytes = PrivateFile::read(fileURL_, error, maxFileBytes);
    if (!bytes) {
        if (error == ENOENT) return {LoadStatus::missing, {}, {}};
        return {LoadStatus::unreadable, {}, error == EFBIG ? "longer than " + std::to_string(maxFileBytes) + " bytes"
                                                             : std::string(std::strerror(error))};
    }
    if (bytes->empty()) return {LoadStatus::missing, {}, {}};
    PropertyList::Mended mended;
    auto value = PropertyList::decode(*bytes, &mended);
    if (!value || !value->is<PlistValue::Dict>()) return {LoadStatus::unreadable, {}, "not a property list of keys"};
    // The rest of the store reads as it is: the next write stores it as read.
    // Said once for each version of the file, however often it is read (a
    // write reads it again under the lock file).
    if ((!mended.heldDates.empty() || !mended.leftOut.empty()) && !alreadyReported(stamp)) {
        if (!mended.heldDates.empty())
            Log::line("[Kavri] !! shared store: dates beyond what this build holds read as the end of its range: " +
                      quotedList(mended.heldDates, kNamesShown));
        if (!mended.leftOut.empty())
            Log::line("[Kavri] !! shared store: values that cannot be read left out: " +
                      quotedList(mended.leftOut, kNamesShown));
    }
    return {LoadStatus::ok, std::move(*value->get<PlistValue::Dict>()), {}};
}

bool KavriStore::alreadyReported(const std::optional<Stamp>& stamp) const {
    std::lock_guard lock(reportMutex_);
    if (stamp && reported_ == stamp) return true;
    reported_ = stamp;
    return false;
}

std::optional<KavriStore::Stamp> KavriStore::refreshCache() {
    const auto stamp = fileStamp();
    if (!(stamp && cacheStamp_ && *stamp == *cacheStamp_)) {
        cache_ = load().dict;
        cacheStamp_ = stamp;
    }
    return stamp;
}

PlistValue::Dict KavriStore::snapshot() {
    std::lock_guard lock(mutex_);
    refreshCache();
    return cache_;
}

std::optional<PlistValue> KavriStore::object(std::string_view key) {
    // Looks the key up under the lock rather than copying the whole snapshot.
    std::lock_guard lock(mutex_);
    refreshCache();
    const auto it = cache_.find(std::string(key));
    if (it == cache_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> KavriStore::string(std::string_view key) {
    auto v = object(key);
    if (v && v->is<std::string>()) return *v->get<std::string>();
    return std::nullopt;
}

std::optional<std::string> KavriStore::data(std::string_view key) {
    auto v = object(key);
    if (v && v->is<Data>()) return v->get<Data>()->bytes;
    return std::nullopt;
}

bool KavriStore::boolValue(std::string_view key) {
    auto v = object(key);
    if (!v) return false;
    if (auto b = v->get<bool>()) return *b;
    if (auto i = v->get<std::int64_t>()) return *i != 0;
    if (auto d = v->get<double>()) return *d != 0.0;
    if (auto s = v->get<std::string>()) return textToBool(*s);
    return false;
}

std::int64_t KavriStore::integer(std::string_view key) {
    auto v = object(key);
    if (!v) return 0;
    if (auto i = v->get<std::int64_t>()) return *i;
    if (auto d = v->get<double>()) return doubleToInteger(*d);
    if (auto b = v->get<bool>()) return *b ? 1 : 0;
    if (auto s = v->get<std::string>()) return Decimal::int64(*s).value_or(0);
    return 0;
}

double KavriStore::doubleValue(std::string_view key) {
    auto v = object(key);
    if (!v) return 0;
    if (auto d = v->get<double>()) return *d;
    if (auto i = v->get<std::int64_t>()) return static_cast<double>(*i);
    if (auto b = v->get<bool>()) return *b ? 1.0 : 0.0;
    return 0;
}

void KavriStore::set(std::string_view key, std::optional<PlistValue> value) {
    mutate({{std::string(key), std::move(value)}});
}

void KavriStore::removeObject(std::string_view key) { mutate({{std::string(key), std::nullopt}}); }

void KavriStore::setAll(const Changes& changes) { mutate(changes); }

bool KavriStore::alreadyHolds(const Changes& changes) {
    std::lock_guard lock(mutex_);
    if (!refreshCache()) return false;  // no store yet: a value to set makes it
    for (const auto& [name, value] : changes) {
        if (!value) return false;
        const auto it = cache_.find(name);
        if (it == cache_.end() || !(it->second == *value)) return false;
    }
    return true;
}

void KavriStore::mutate(const Changes& changes) {
    if (changes.empty()) return;
    // Values the store holds already, as it is read now, are not written
    // again: no wait for the lock file, no read under it. Keys to remove,
    // and a store that cannot be read, take the whole way below.
    if (alreadyHolds(changes)) return;
    // The keys a failure names, each quoted.
    std::vector<std::string> names;
    for (const auto& change : changes) names.push_back(change.first);
    const std::string keys = quotedList(names);
    // Writers queue here and on the file lock; readers take only `mutex_`,
    // so they never wait for a write's file lock or fsyncs.
    std::lock_guard writing(writeMutex_);
    // Released on every path out; without the lock file the write still
    // happens, serialised in this process only.
    const PrivateFile::Lock fileLock(lockPath_);

    Loaded current = load();
    PlistValue::Dict dict = std::move(current.dict);
    const bool unreadable = current.status == LoadStatus::unreadable;
    bool changed = unreadable;  // the file must be replaced in any case
    for (const auto& [name, value] : changes) {
        const auto it = dict.find(name);
        if (value) {
            if (it != dict.end() && it->second == *value) continue;
            dict.insert_or_assign(name, *value);
        } else {
            if (it == dict.end()) continue;
            dict.erase(it);
        }
        changed = true;
    }
    if (!changed) {
        // Already as asked: the file stays, and so does every reader's cache.
        std::lock_guard lock(mutex_);
        cache_ = std::move(dict);
        cacheStamp_ = fileStamp();
        return;
    }

    const auto bytes = PropertyList::encodeBinary(PlistValue(dict));
    if (!bytes || bytes->size() > maxFileBytes) {
        Log::line("[Kavri] !! shared store: value of " + keys + " cannot be stored" +
                  (bytes ? " (the store would pass " + std::to_string(maxFileBytes) + " bytes)" : ""));
        return;
    }

    // What cannot be read is kept aside, only now that its replacement is
    // ready, and the write goes on whether or not that succeeds: the next
    // write replaces an unreadable store, as every reader already takes it
    // for an empty one.
    std::optional<Aside> aside;
    if (unreadable) {
        Log::line("[Kavri] !! shared store: cannot read " + fileURL_.string() + " (" + current.problem +
                  "), the write of " + keys + " replaces it");
        aside = setAside();
    }

    if (const int error = PrivateFile::writeAtomically(fileURL_, *bytes); error != 0) {
        if (aside && aside->moved)
            ::rename(aside->path.c_str(), fileURL_.c_str());  // back where it was
        else if (aside)
            ::unlink(aside->path.c_str());
        Log::line("[Kavri] !! shared store: cannot write " + fileURL_.string() + " (" + std::strerror(error) +
                  "), write of " + keys + " dropped");
        return;
    }
    if (aside) {
        Log::line("[Kavri] !! shared store: unreadable contents moved to " + aside->path.string());
        pruneAside(aside->path);
    }

    std::lock_guard lock(mutex_);
    cache_ = std::move(dict);
    cacheStamp_ = fileStamp();
}

std::vector<KavriStore::AsideEntry> KavriStore::asideEntries() const {
    std::vector<AsideEntry> entries;
    const std::string stamped = fileURL_.filename().string() + kAsideMark;
    const std::string older = fileURL_.filename().string() + ".corrupt";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory_, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(stamped)) {
            const std::string_view rest = std::string_view(name).substr(stamped.size());
            const std::size_t dash = rest.find('-');
            const auto seconds = Decimal::int64(rest.substr(0, dash));
            const auto number =
                dash == std::string_view::npos ? std::optional<std::int64_t>(1) : Decimal::int64(rest.substr(dash + 1));
            if (seconds && number) entries.push_back({*seconds, *number, entry.path()});
        } else if (name == older) {
            entries.push_back({std::numeric_limits<std::int64_t>::min(), 0, entry.path()});
        } else if (name.starts_with(older + ".")) {
            if (const auto number = Decimal::int64(std::string_view(name).substr(older.size() + 1)))
                entries.push_back({std::numeric_limits<std::int64_t>::min(), *number, entry.path()});
        }
    }
    std::sort(entries.begin(), entries.end(), [](const AsideEntry& a, const AsideEntry& b) {
        return std::tie(a.seconds, a.number) > std::tie(b.seconds, b.number);
    });
    return entries;
}

std::optional<KavriStore::Aside> KavriStore::setAside() const {
    for (int attempt = 0; attempt < kAsideNames; ++attempt) {
        const fs::path name = PrivateFile::asideName(fileURL_, std::chrono::system_clock::now());
        if (::link(fileURL_.c_str(), name.c_str()) == 0) return Aside{name, false};
        if (errno == EEXIST) continue;
        // No second link here (a file system without hard links, a folder at
        // the path): the file itself moves, onto a free name only.
        if (::renameat2(AT_FDCWD, fileURL_.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0)
            return Aside{name, true};
        if (errno == EEXIST) continue;
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system that cannot refuse to replace: the name is
            // checked first, under the lock file every writer takes.
            struct stat st {};
            if (::lstat(name.c_str(), &st) == 0) continue;
            if (::rename(fileURL_.c_str(), name.c_str()) == 0) return Aside{name, true};
        }
        Log::line("[Kavri] !! shared store: cannot keep " + fileURL_.string() + " aside (" + std::strerror(errno) +
                  ")");
        return std::nullopt;
    }
    Log::line("[Kavri] !! shared store: cannot keep " + fileURL_.string() + " aside (every name is taken)");
    return std::nullopt;
}

void KavriStore::pruneAside(const fs::path& newest) const {
    // The one just set aside stays, whatever the clock said, with the
    // newest others beside it.
    std::size_t others = 0;
    for (const auto& entry : asideEntries()) {
        if (entry.path == newest || ++others < static_cast<std::size_t>(keptAside)) continue;
        std::error_code ec;
        fs::remove_all(entry.path, ec);
        if (ec) Log::line("[Kavri] !! shared store: cannot remove " + entry.path.string() + " (" + ec.message() + ")");
    }
}

}  // namespace kavri
