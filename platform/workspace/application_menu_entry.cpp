/*
 * Builds, writes and prunes the desktop menu entry for one bundle. text() assembles the entry from
 * escaped values, and write() puts it into folder() by an atomic replace. removeStale() reads the
 * entry back, recovers the bundle from its own key with unescaped(), and deletes the file once
 * that bundle's program is no longer executable.
 */
#include "platform/workspace/application_menu_entry.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/bundle/app_bundle.h"
#include "platform/runtime/log.h"
#include "platform/userdata/private_file.h"

namespace kavri {

namespace fs = std::filesystem;

namespace {

// A string value of an entry: each backslash escaped.
std::string stringValue(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // Only the backslash is doubled, so `a\b` becomes `a\\b`, which unescaped() turns back
        // into `a\b`.
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The string value read back.
std::string unescaped(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash followed by a character is an escape: \s, \n, \t and \r give their
        // characters, and any other character, such as a second backslash, stands for itself. A
        // lone trailing backslash is kept.
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[++i];
            out += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
        } else {
            out += value[i];
        }
    }
    return out;
}

fs::path iconOf(const fs::path& bundle) { return AppBundle::resources(bundle) / "images" / "MorvelHero.svg"; }

}  // namespace

fs::path ApplicationMenuEntry::folder() {
    // Only absolute values count. A relative $XDG_DATA_HOME falls through to $HOME, and with
    // neither the empty path tells callers there is no folder.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return fs::path(data) / "applications";
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return fs::path(home) / ".local" / "share" / "applications";
    return {};
}

std::string ApplicationMenuEntry::execProgram(const std::string& path) {
    std::string word = path;
    // Quoting happens only when a blank or reserved character appears. The path `/a\b` is first
    // quoted to `"/a\\b"`, and stringValue() then doubles each backslash, giving `"/a\\\\b"`.
    if (path.find_first_of(" \t\"'\\><~|&;$*?#()`") != std::string::npos) {
        word = "\"";
        for (const char c : path) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') word += '\\';
            word += c;
        }
        word += '"';
    }
    return stringValue(word);
}

std::optional<std::string> ApplicationMenuEntry::text(const fs::path& bundle) {
    const std::string program = AppBundle::executable(bundle).string();
    // A relative bundle, or one whose path holds a line break or '%', yields no entry at all.
    if (!bundle.is_absolute() || bundle.string().find_first_of("\n\r%") != std::string::npos) return std::nullopt;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kavri\n"
           "Comment=VPN\n"
           "Exec=" + execProgram(program) + "\n"
           "TryExec=" + stringValue(program) + "\n"
           "Icon=" + stringValue(iconOf(bundle).string()) + "\n"
           "Terminal=false\n"
           "StartupNotify=true\n"
           "Categories=Network;\n" +
           bundleKey + "=" + stringValue(bundle.string()) + "\n";
}

bool ApplicationMenuEntry::write(const fs::path& bundle) {
    const auto entry = text(bundle);
    const fs::path dir = folder();
    if (!entry || dir.empty()) {
        Log::line("[Kavri] menu entry: none for " + bundle.string() +
                  (dir.empty() ? " (no $XDG_DATA_HOME or $HOME)" : " (a path no entry can hold)"));
        return false;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path file = dir / fileName;
    if (const int error = PrivateFile::writeAtomically(file, *entry); error != 0) {
        Log::line("[Kavri] menu entry: cannot write " + file.string() + ": " + std::strerror(error));
        return false;
    }
    Log::line("[Kavri] menu entry: " + file.string() + " starts " + AppBundle::executable(bundle).string());
    return true;
}

bool ApplicationMenuEntry::removeStale() {
    const fs::path dir = folder();
    if (dir.empty()) return false;
    const fs::path file = dir / fileName;
    int error = 0;
    const auto content = PrivateFile::read(file, error, maxBytes);
    if (!content) return false;
    // The leading newline makes the key match only at the start of a line, not inside another
    // value.
    const std::string key = std::string("\n") + bundleKey + "=";
    const auto at = content->find(key);
    if (at == std::string::npos) return false;  // not the app's own entry
    const auto end = content->find('\n', at + key.size());
    if (end == std::string::npos) return false;
    const fs::path bundle = unescaped(content->substr(at + key.size(), end - at - key.size()));
    // A relative bundle never leads to removal. The entry is stale only when the bundle's program
    // is not executable for this process.
    if (!bundle.is_absolute() || ::access(AppBundle::executable(bundle).c_str(), X_OK) == 0) return false;
    std::error_code ec;
    // This is also false when the file is already gone, so only an actual removal is logged and
    // reported.
    if (!fs::remove(file, ec)) return false;
    Log::line("[Kavri] menu entry: removed " + file.string() + ": " + bundle.string() + " is gone");
    return true;
}

}  // namespace kavri
