/*
 * Keeps keychain items as base64 data in a JSON file,
 * {"version":1,"items":{account:{data,accessible}}}, in a directory that defaults to
 * KAVRI_KEYCHAIN_DIR or the user-data directory. copy reads without locking; set and remove take
 * the process mutex and then the lock file, reload the items, change them and write the whole file
 * back through PrivateFile::writeAtomically, so writers in this and other processes each work on
 * the latest items. Failures come back as KeychainStatus codes, not exceptions.
 */
#include "platform/keychain/keychain_file.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/runtime/base64.h"
#include "platform/runtime/json_depth.h"
#include "platform/runtime/log.h"
#include "platform/userdata/private_file.h"
#include "platform/userdata/user_data_directory.h"

namespace kavri {
namespace {

// Serialises the read-modify-write of every keychain file of this process;
// the lock file serialises processes.
std::mutex& writeMutex() {
    static std::mutex m;
    return m;
}

// The single enumerator maps to "after_first_unlock"; the return after the switch gives the same
// name for any value outside the enumerators.
const char* accessibilityName(KeychainAccessibility a) {
    switch (a) {
        case KeychainAccessibility::afterFirstUnlock:
            return "after_first_unlock";
    }
    return "after_first_unlock";
}

// The items of the file, or std::nullopt with a status when it cannot be
// read or is not a keychain. A missing file is an empty keychain.
std::optional<nlohmann::json> loadItems(const std::filesystem::path& file, OSStatus& status) {
    status = KeychainStatus::success;
    int error = 0;
    // Two short items: a longer file is no keychain of ours, and is refused
    // before it is read; a deeper one before a tree of it is built.
    const auto text = PrivateFile::read(file, error, KeychainFile::maxFileBytes);
    if (!text) {
        // A missing file reads as no items, so copy then reports itemNotFound and set creates the
        // file.
        if (error == ENOENT) return nlohmann::json::object();
        // EFBIG marks a file over maxFileBytes; it counts as decodeError rather than ioError,
        // which lets set move it aside.
        status = error == EFBIG ? KeychainStatus::decodeError : KeychainStatus::ioError;
        return std::nullopt;
    }
    if (!JsonDepth::within(*text, KeychainFile::maxNesting)) {
        status = KeychainStatus::decodeError;
        return std::nullopt;
    }
    // With no callback and exceptions off, bad JSON parses to a discarded value, which is not an
    // object, so it ends as decodeError below instead of throwing.
    auto root = nlohmann::json::parse(*text, nullptr, false);
    const auto items = root.is_object() ? root.find("items") : root.end();
    if (!root.is_object() || items == root.end() || !items->is_object()) {
        status = KeychainStatus::decodeError;
        return std::nullopt;
    }
    // Only the items object is returned; the version field is not checked.
    return std::move(*items);
}

// Always writes version 1; any nonzero result of the write becomes ioError.
OSStatus store(const std::filesystem::path& file, const nlohmann::json& items) {
    const nlohmann::json root = {{"version", 1}, {"items", items}};
    return PrivateFile::writeAtomically(file, root.dump(2) + "\n") == 0 ? KeychainStatus::success
                                                                          : KeychainStatus::ioError;
}

}  // namespace

std::filesystem::path KeychainFile::defaultDirectory() {
    // An empty KAVRI_KEYCHAIN_DIR is ignored like an unset one.
    if (const char* dir = std::getenv("KAVRI_KEYCHAIN_DIR"); dir && *dir) return dir;
    return UserDataDirectory::path();
}

KeychainFile::KeychainFile(std::filesystem::path directory)
    : directory_(std::move(directory)),
      file_(directory_ / "keychain.json"),
      lock_(directory_ / "keychain.lock") {}

// An entry that is not an object, lacks string data or holds invalid base64 is decodeError, and
// data is assigned only on success.
OSStatus KeychainFile::copy(std::string_view account, std::string& data) const {
    OSStatus status;
    const auto items = loadItems(file_, status);
    if (!items) return status;
    const auto item = items->find(std::string(account));
    if (item == items->end()) return KeychainStatus::itemNotFound;
    const auto value = item->is_object() ? item->find("data") : item->end();
    if (value == item->end() || !value->is_string()) return KeychainStatus::decodeError;
    auto bytes = Base64::decode(value->get<std::string>());
    if (!bytes) return KeychainStatus::decodeError;
    data = std::move(*bytes);
    return KeychainStatus::success;
}

OSStatus KeychainFile::set(std::string_view account, std::string_view data,
                           KeychainAccessibility accessibility) {
    // The directory must exist before the lock file inside it is opened.
    if (!UserDataDirectory::ensure(directory_)) return KeychainStatus::ioError;
    // Mutex first, then the lock file, the same order remove uses.
    std::lock_guard guard(writeMutex());
    PrivateFile::Lock lock(lock_);
    OSStatus status;
    auto items = loadItems(file_, status);
    if (!items) {
        // Only an undecodable file is replaced; an I/O failure is returned and leaves the file
        // untouched.
        if (status != KeychainStatus::decodeError) return status;
        // Keep the unreadable file for the user rather than overwrite it.
        const auto aside = PrivateFile::asideName(file_, std::chrono::system_clock::now());
        std::error_code ec;
        // If moving the file aside fails, nothing is written, so the unreadable bytes are never
        // overwritten.
        std::filesystem::rename(file_, aside, ec);
        if (ec) return KeychainStatus::ioError;
        Log::line("[Kavri] keychain file unreadable, kept as " + aside.string());
        items = nlohmann::json::object();
    }
    (*items)[std::string(account)] = {{"data", Base64::encode(data)},
                                      {"accessible", accessibilityName(accessibility)}};
    // The account's entry is replaced whole, accessibility included, and the full item set is
    // written back.
    return store(file_, *items);
}

// Unlike set, remove neither creates the directory nor moves an unreadable file aside; a missing
// account returns itemNotFound without rewriting the file.
OSStatus KeychainFile::remove(std::string_view account) {
    std::lock_guard guard(writeMutex());
    PrivateFile::Lock lock(lock_);
    OSStatus status;
    auto items = loadItems(file_, status);
    if (!items) return status;
    if (items->erase(std::string(account)) == 0) return KeychainStatus::itemNotFound;
    return store(file_, *items);
}

}  // namespace kavri
