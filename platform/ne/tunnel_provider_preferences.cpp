/*
 * Keeps the app's VPN profiles as one JSON object whose "profiles" array holds one object per
 * profile, always read and rewritten whole. Every load and save takes a process-wide mutex and
 * then the lock file's lock, in that order, and only readLocked and writeLocked touch the profiles
 * file. save reads the list, compares the stored revision with the one its caller loaded, bumps it
 * and writes the whole list back; loadAll and load only read. A read that finds damage moves or
 * copies the file aside, logs it, and, for single bad entries, rewrites the file with what could
 * be decoded.
 */
#include "platform/ne/tunnel_provider_preferences.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/ne/tunnel_provider_error.h"
#include "platform/runtime/log.h"
#include "platform/runtime/log_excerpt.h"
#include "platform/runtime/uuid.h"
#include "platform/userdata/private_file.h"
#include "platform/userdata/user_data_directory.h"

namespace kavri {
namespace {

using nlohmann::ordered_json;
using Code = TunnelProviderError::Code;

// Threads of one process take this before the file lock (flock alone
// excludes them too, but only once each has opened the lock file).
std::mutex& fileMutex() {
    // A function-local static is built on first use, so every caller in the process shares this
    // one mutex.
    static std::mutex m;
    return m;
}

// ordered_json keeps insertion order, so the file's keys follow the order written here; each rule
// becomes an object holding only its action.
ordered_json encode(const TunnelProviderPreferences::Stored& s) {
    const TunnelProviderProfile& p = s.profile;
    ordered_json rules = ordered_json::array();
    for (const OnDemandRule& r : p.onDemandRules) {
        switch (r.action) {
            case OnDemandRule::Action::connect:
                rules.push_back({{"action", "connect"}});
                break;
        }
    }
    return {{"identifier", p.identifier},
            {"revision", s.revision},
            {"protocol",
             {{"providerBundleIdentifier", p.protocolConfiguration.providerBundleIdentifier},
              {"serverAddress", p.protocolConfiguration.serverAddress}}},
            {"localizedDescription", p.localizedDescription},
            {"enabled", p.isEnabled},
            {"onDemandEnabled", p.isOnDemandEnabled},
            {"onDemandRules", rules}};
}

// One profile of the file; nothing when it lacks what makes a profile (an
// identifier, a revision) or holds a field of the wrong kind. An on-demand
// rule this build does not know is left out alone, and added to `leftOut`.
std::optional<TunnelProviderPreferences::Stored> decode(const ordered_json& j, std::vector<std::string>& leftOut) {
    // A non-object entry, such as a bare number in the list, is not a profile.
    if (!j.is_object()) return std::nullopt;
    // Both helpers yield nothing for a key that is missing or holds another JSON type, so the
    // string "true" is not a flag and a number is not a text.
    auto text = [&](const ordered_json& o, const char* key) -> std::optional<std::string> {
        const auto it = o.find(key);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto flag = [&](const char* key) -> std::optional<bool> {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_boolean()) return std::nullopt;
        return it->get<bool>();
    };
    const auto identifier = text(j, "identifier");
    const auto revision = j.find("revision");
    const auto protocol = j.find("protocol");
    const auto rules = j.find("onDemandRules");
    // An empty identifier is refused too, since save treats an empty one as a new profile; a
    // negative or fractional revision fails is_number_unsigned.
    if (!identifier || identifier->empty() || revision == j.end() || !revision->is_number_unsigned() ||
        protocol == j.end() || !protocol->is_object() || rules == j.end() || !rules->is_array())
        return std::nullopt;
    TunnelProviderPreferences::Stored s;
    s.revision = revision->get<std::uint64_t>();
    TunnelProviderProfile& p = s.profile;
    p.identifier = *identifier;
    const auto bundle = text(*protocol, "providerBundleIdentifier");
    const auto server = text(*protocol, "serverAddress");
    const auto description = text(j, "localizedDescription");
    const auto enabled = flag("enabled");
    const auto onDemand = flag("onDemandEnabled");
    // All five fields are required: one missing or mistyped drops the whole profile, not just that
    // field.
    if (!bundle || !server || !description || !enabled || !onDemand) return std::nullopt;
    p.protocolConfiguration = {*bundle, *server};
    p.localizedDescription = *description;
    p.isEnabled = *enabled;
    p.isOnDemandEnabled = *onDemand;
    // Rules are numbered from 1 in the log text, so an unknown third entry is named "on-demand
    // rule 3".
    for (std::size_t i = 0; i < rules->size(); ++i) {
        const auto& r = (*rules)[i];
        if (r.is_object() && text(r, "action") == "connect")
            p.onDemandRules.push_back({OnDemandRule::Action::connect});
        else
            leftOut.push_back("on-demand rule " + std::to_string(i + 1) + " of profile " +
                              LogExcerpt::of(p.identifier));
    }
    // Rules left out do not fail the profile: it comes back with the rules that could be read.
    return s;
}

}  // namespace

// Only paths are set here; nothing touches the disk until a load or save.
TunnelProviderPreferences::TunnelProviderPreferences(std::filesystem::path directory)
    : directory_(std::move(directory)),
      file_(directory_ / "vpn-profiles.json"),
      lockFile_(directory_ / "vpn-profiles.lock") {}

std::filesystem::path TunnelProviderPreferences::defaultDirectory() { return UserDataDirectory::configPath(); }

std::vector<TunnelProviderPreferences::Stored> TunnelProviderPreferences::loadAll() const {
    std::lock_guard guard(fileMutex());
    PrivateFile::Lock lock(lockFile_);
    return readLocked();
}

std::optional<TunnelProviderPreferences::Stored> TunnelProviderPreferences::load(const std::string& identifier) const {
    // The whole file is read under the locks, which are released before this search; the first
    // profile with that identifier wins.
    for (Stored& s : loadAll())
        if (s.profile.identifier == identifier) return std::move(s);
    return std::nullopt;
}

TunnelProviderPreferences::Stored TunnelProviderPreferences::save(TunnelProviderProfile profile,
                                                                  std::uint64_t loadedRevision) const {
    // The folder is made before taking the lock, since the lock file lives in it.
    if (!UserDataDirectory::ensure(directory_))
        throw TunnelProviderError(Code::configurationReadWriteFailed,
                                  "cannot create the configuration folder " + directory_.string());
    std::lock_guard guard(fileMutex());
    PrivateFile::Lock lock(lockFile_);
    std::vector<Stored> all;
    try {
        // When the read throws, `all` stays empty, so the file written below holds only this
        // profile.
        all = readLocked();
    } catch (const TunnelProviderError&) {
        // Kept aside by readLocked: this save starts a new file.
    }
    // A new profile keeps revision 1; an existing one gets its stored revision plus one below.
    Stored saved{std::move(profile), 1};
    if (saved.profile.identifier.empty()) {
        saved.profile.identifier = Uuid::make();
        all.push_back(saved);
    } else {
        auto it = std::find_if(all.begin(), all.end(),
                               [&](const Stored& s) { return s.profile.identifier == saved.profile.identifier; });
        // With loadedRevision 3 and the stored profile at 3 the save goes on and stores revision
        // 4; if another writer already made it 4, this throws and writes nothing.
        if (it == all.end() || it->revision != loadedRevision)
            throw TunnelProviderError(Code::configurationStale,
                                      it == all.end() ? "the VPN profile was removed by another writer"
                                                      : "the VPN profile was saved by another writer since it was loaded");
        saved.revision = it->revision + 1;
        *it = saved;
    }
    // The whole list is rewritten, the saved profile at its old position, or last when new.
    writeLocked(all);
    return saved;
}

std::vector<TunnelProviderPreferences::Stored> TunnelProviderPreferences::readLocked() const {
    int error = 0;
    // Failure comes back as an empty result with an errno in `error`; EFBIG marks a file longer
    // than maxFileBytes.
    const auto bytes = PrivateFile::read(file_, error, maxFileBytes);
    // No file yet means no profiles, not an error.
    if (!bytes && error == ENOENT) return {};
    if (!bytes && error != EFBIG)
        throw TunnelProviderError(Code::configurationReadWriteFailed,
                                  "cannot read " + file_.string() + ": " + std::strerror(error));
    // A file beyond the cap is no profiles file either.
    const ordered_json j = bytes ? ordered_json::parse(*bytes, nullptr, false) : ordered_json();
    // Parsing with exceptions off yields a discarded value on bad JSON, which is not an object; so
    // bad JSON, an oversize file and JSON without a "profiles" array all take this branch.
    if (!j.is_object() || !j.contains("profiles") || !j["profiles"].is_array()) {
        const std::filesystem::path aside = PrivateFile::asideName(file_, std::chrono::system_clock::now());
        std::error_code ec;
        // A failed rename is only recorded in `ec`; the error is thrown either way.
        std::filesystem::rename(file_, aside, ec);
        Log::line("[Kavri] !! VPN profiles: " + file_.string() + " is not a profiles file; kept as " +
                  aside.string());
        throw TunnelProviderError(Code::configurationReadWriteFailed,
                                  "the VPN profiles file was unreadable and was kept as " + aside.string());
    }
    // One profile or rule that cannot be read is left out alone; the others
    // go on.
    std::vector<Stored> out;
    std::vector<std::string> leftOut;
    for (std::size_t i = 0; i < j["profiles"].size(); ++i) {
        if (auto s = decode(j["profiles"][i], leftOut))
            out.push_back(std::move(*s));
        else
            leftOut.push_back("profile " + std::to_string(i + 1));
    }
    if (leftOut.empty()) return out;
    // The file as it was stays for the user, once: the one written in its
    // place holds what was read.
    const std::filesystem::path aside = PrivateFile::asideName(file_, std::chrono::system_clock::now());
    std::error_code ec;
    // A copy, not a rename: the original stays in place until writeLocked below replaces it.
    std::filesystem::copy_file(file_, aside, ec);
    std::string names;
    constexpr std::size_t shown = 10;  // a damaged file may hold any number
    // With 13 names, the first 10 are joined and "and 3 more" is appended.
    for (std::size_t i = 0; i < leftOut.size() && i < shown; ++i) names += (i ? ", " : "") + leftOut[i];
    if (leftOut.size() > shown) names += " and " + std::to_string(leftOut.size() - shown) + " more";
    Log::line("[Kavri] !! VPN profiles: " + file_.string() + ": left out what cannot be read (" + names +
              "); the file as it was is kept as " + aside.string());
    // A failed rewrite is only logged: the caller still gets what could be read, and the next read
    // meets the same entries again.
    try {
        writeLocked(out);
    } catch (const TunnelProviderError& e) {
        Log::line(std::string("[Kavri] !! VPN profiles: ") + e.what());
    }
    return out;
}

void TunnelProviderPreferences::writeLocked(const std::vector<Stored>& profiles) const {
    ordered_json list = ordered_json::array();
    for (const Stored& s : profiles) list.push_back(encode(s));
    const ordered_json j = {{"profiles", list}};
    // writeAtomically returns 0 or an errno value, turned into the exception's text; the file is
    // indented by two spaces and ends with a newline.
    if (const int error = PrivateFile::writeAtomically(file_, j.dump(2) + "\n"); error != 0)
        throw TunnelProviderError(Code::configurationReadWriteFailed,
                                  "cannot write " + file_.string() + ": " + std::strerror(error));
}

}  // namespace kavri
