#include "platform/engine/engine_program.h"

#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "platform/runtime/log_excerpt.h"
#include "platform/runtime/process_runner.h"

namespace kavri {
namespace {

// Longest wait for the program to say its version.
constexpr std::chrono::seconds kVersionLimit{10};

// The message of an engine log line without its level and time stamp:
// "FATAL[0000] start service: ..." and "+0000 2026-12-13 02:29:21 FATAL
// start service: ..." both give "start service: ...". Empty when the line
// is neither an error nor a fatal one.
std::string errorMessage(const std::string& line) {
    static const std::regex kError(R"((?:^|\s)(FATAL|ERROR)(?:\[\d+\])?\s+(.*)$)");
    std::smatch m;
    if (!std::regex_search(line, m, kError)) return {};
    return m[2].str();
}

}  // namespace

std::string EngineProgram::pinnedVersion() { return KAVRI_ENGINE_VERSION; }

std::filesystem::path EngineProgram::installedPath() {
    std::filesystem::path cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        cache = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home == '/')
        cache = std::filesystem::path(home) / ".cache";
    else
        return {};
    return cache / "kavri" / "engine" / ("v" + pinnedVersion()) / "sing-box";
}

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
    ProcessRunner::Options options;
    options.timeLimit = kVersionLimit;
    const auto result = ProcessRunner::run(path_.string(), {"version"}, options);
    // "sing-box version 1.12.25" on its first line.
    static const std::regex kVersion(R"(version\s+([0-9A-Za-z.+-]{1,40}))");
    std::smatch m;
    const std::string first = result.output.substr(0, result.output.find('\n'));
    if (result.status == 0 && std::regex_search(first, m, kVersion)) version_ = m[1].str();
}

const std::string& EngineProgram::version() const { return version_; }

std::optional<std::string> EngineProgram::check(const std::filesystem::path& configFile,
                                                const std::filesystem::path& workDir,
                                                std::chrono::milliseconds timeLimit) const {
    ProcessRunner::Options options;
    options.timeLimit = timeLimit;
    const auto result = ProcessRunner::run(
        path_.string(), {"check", "-c", configFile.string(), "-D", workDir.string(), "--disable-color"}, options);
    if (result.status == 0) return std::nullopt;
    if (result.timedOut) return "the engine's check took more than " + std::to_string(timeLimit.count()) + " ms";
    if (result.status < 0 && result.output.empty()) return "the engine " + path_.string() + " cannot be run";
    return errorLine(result.output);
}

std::string EngineProgram::errorLine(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return errorLine(lines);
}

std::string EngineProgram::errorLine(const std::vector<std::string>& lines) {
    std::string last;
    for (const auto& line : lines) {
        if (const auto message = errorMessage(line); !message.empty())
            return LogExcerpt::of(message, LogExcerpt::errorBytes);
        if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
    }
    return last.empty() ? std::string("the engine said nothing") : LogExcerpt::of(last, LogExcerpt::errorBytes);
}

}  // namespace kavri
