#include "platform/engine/engine_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/grant/engine_grant.h"
#include "platform/runtime/file_identity.h"
#include "platform/runtime/log_excerpt.h"
#include "platform/runtime/process_box.h"
#include "platform/runtime/process_runner.h"

namespace kavri {
namespace {

// Longest wait for the program to say its version.
constexpr std::chrono::seconds kVersionLimit{10};

// What errorLine says of output without an error line, and of none at all.
constexpr const char* kNoError = "the engine wrote no error line";
constexpr const char* kNothing = "the engine said nothing";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` begins with `pattern`, where '9' stands for any digit.
bool shaped(std::string_view text, std::string_view pattern) {
    if (text.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] == '9' ? !isDigit(text[i]) : text[i] != pattern[i]) return false;
    return true;
}

std::string_view skipBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

// The message of an engine log line at one of the levels that say what went
// wrong, without its time stamp and level: "FATAL[0000] start service: ..."
// and "+0000 2026-12-13 02:29:21 ERROR dns: ..." both give what follows the
// level; so does a Go runtime's "panic: ..." or "fatal error: ...". Nothing
// for any other line (INFO and WARN lines included, whatever their message
// says).
std::optional<std::string_view> errorMessage(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (const std::string_view runtime : {std::string_view("panic: "), std::string_view("fatal error: ")})
        if (line.starts_with(runtime)) return line;
    // The engine's full time stamp, "-0700 2006-01-02 15:04:05 ".
    if ((line.starts_with('+') || line.starts_with('-')) && shaped(line.substr(1), "9999 9999-99-99 99:99:99 "))
        line.remove_prefix(26);
    std::string_view level;
    for (const std::string_view l : {std::string_view("ERROR"), std::string_view("FATAL"), std::string_view("PANIC")})
        if (line.starts_with(l)) level = l;
    if (level.empty()) return std::nullopt;
    line.remove_prefix(level.size());
    // "[0000]": seconds since the engine started.
    if (line.starts_with('[')) {
        const auto close = line.find(']');
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        for (std::size_t i = 1; i < close; ++i)
            if (!isDigit(line[i])) return std::nullopt;
        line.remove_prefix(close + 1);
    }
    if (line.empty() || (line.front() != ' ' && line.front() != '\t')) return std::nullopt;
    return skipBlanks(line);
}

// "sing-box version 1.12.25": the version after the word "version" (1 to
// 40 letters, digits, '.', '+' and '-'); empty when there is none.
std::string versionIn(std::string_view line) {
    constexpr std::string_view kWord = "version";
    for (auto at = line.find(kWord); at != std::string_view::npos; at = line.find(kWord, at + 1)) {
        const std::string_view after = line.substr(at + kWord.size());
        const std::string_view rest = skipBlanks(after);
        if (rest.size() == after.size()) continue;  // no blank after the word
        std::size_t n = 0;
        while (n < rest.size() && n <= 40 &&
               (isDigit(rest[n]) || (rest[n] >= 'A' && rest[n] <= 'Z') || (rest[n] >= 'a' && rest[n] <= 'z') ||
                rest[n] == '.' || rest[n] == '+' || rest[n] == '-'))
            ++n;
        if (n >= 1 && n <= 40) return std::string(rest.substr(0, n));
    }
    return {};
}

}  // namespace

std::string EngineProgram::pinnedVersion() { return KAVRI_ENGINE_VERSION; }

std::filesystem::path EngineProgram::installedPath() { return EngineGrant::releaseEngine(); }

std::optional<EngineProgram> EngineProgram::choose(const char* setting, std::string& why) {
    const std::string value = setting ? setting : "";
    if (value == "stand-in" || value == "standin") {
        why = "KAVRI_ENGINE asks for the stand-in";
        return std::nullopt;
    }
    if (!value.empty()) return EngineProgram(value);
    const auto installed = installedPath();
    if (installed.empty() || ::access(installed.c_str(), X_OK) != 0) {
        why = "no engine is installed at " + (installed.empty() ? std::string("~/.cache/kavri/engine") : installed.string()) +
              " (scripts/setup builds sing-box " + pinnedVersion() + ")";
        return std::nullopt;
    }
    return EngineProgram(installed);
}

EngineProgram::EngineProgram(std::filesystem::path program) : path_(std::move(program)) {
    // Asked once per program file as it is (every system-wide start names
    // the approved engine anew): the same path, device, inode, size and
    // times of change are the same program.
    struct stat st {};
    const bool known = ::stat(path_.c_str(), &st) == 0;
    const auto identity = std::make_pair(path_.string(), FileIdentity::of(st));
    static std::mutex asked;
    static std::optional<std::pair<decltype(identity), std::string>> last;
    if (known) {
        std::lock_guard lock(asked);
        if (last && last->first == identity) {
            version_ = last->second;
            return;
        }
    }
    ProcessRunner::Options options;
    options.timeLimit = kVersionLimit;
    const auto result = ProcessRunner::run(path_.string(), {"version"}, options);
    // "sing-box version 1.12.25" on its first line.
    const std::string_view output = result.output;
    if (result.status == 0) version_ = versionIn(output.substr(0, output.find('\n')));
    if (known && !version_.empty()) {
        std::lock_guard lock(asked);
        last.emplace(identity, version_);
    }
}

const std::string& EngineProgram::version() const { return version_; }

std::optional<std::string> EngineProgram::check(const std::filesystem::path& configFile,
                                                const std::filesystem::path& workDir,
                                                std::chrono::milliseconds timeLimit,
                                                const std::vector<std::filesystem::path>& readable) const {
    const ProcessBox box(ProcessBox::engine(path_, workDir, readable));
    ProcessRunner::Options options;
    options.timeLimit = timeLimit;
    options.box = &box;
    const auto result = ProcessRunner::run(
        path_.string(), {"check", "-c", configFile.string(), "-D", workDir.string(), "--disable-color"}, options);
    if (result.status == 0) return std::nullopt;
    if (result.timedOut) return "the engine's check took more than " + std::to_string(timeLimit.count()) + " ms";
    if (result.status < 0 && result.output.empty()) return "the engine " + path_.string() + " cannot be run";
    return errorLine(result.output);
}

std::string EngineProgram::errorLine(const std::string& output) {
    // A refusal: the first error says what was refused.
    const std::string_view text = output;
    bool anything = false;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        if (const auto message = errorMessage(line)) return LogExcerpt::of(*message, LogExcerpt::errorBytes);
        anything = anything || !skipBlanks(line).empty();
        start = end + 1;
    }
    return anything ? kNoError : kNothing;
}

std::string EngineProgram::errorLine(const std::vector<std::string>& lines) {
    // A death: the last error is what ended it.
    bool anything = false;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (const auto message = errorMessage(*it)) return LogExcerpt::of(*message, LogExcerpt::errorBytes);
        anything = anything || !skipBlanks(*it).empty();
    }
    return anything ? kNoError : kNothing;
}

}  // namespace kavri
