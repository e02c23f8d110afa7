#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <vector>

namespace kavri {

// The real engine's program (sing-box): where it is installed, what it is,
// and its own check of a configuration.
class EngineProgram {
public:
    // The release scripts/setup builds.
    static std::string pinnedVersion();
    // Where scripts/setup puts that release:
    // $XDG_CACHE_HOME/kavri/engine/v<version>/sing-box, else ~/.cache/...
    static std::filesystem::path installedPath();

    // The engine durnel runs, from KAVRI_ENGINE's value: "stand-in" (or
    // "standin") for the stand-in, a path for that program, nothing for
    // the installed release when it is there. Nothing means the stand-in;
    // `why` then says why, for the log.
    static std::optional<EngineProgram> choose(const char* setting, std::string& why);

    explicit EngineProgram(std::filesystem::path program);

    const std::filesystem::path& path() const { return path_; }
    // The version the program reports ("1.12.25"), asked once; empty when it
    // says none.
    const std::string& version() const;

    // Runs the engine's own check of the configuration file, in the engine's
    // box (ProcessBox::engine: `workDir` and the `readable` folders). Nothing
    // when it passes; otherwise the engine's first error line (or why the
    // check could not run).
    std::optional<std::string> check(const std::filesystem::path& configFile,
                                     const std::filesystem::path& workDir,
                                     std::chrono::milliseconds timeLimit,
                                     const std::vector<std::filesystem::path>& readable = {}) const;

    // What the engine's output says went wrong, from its ERROR, FATAL and
    // PANIC lines (and a Go runtime's "panic:" or "fatal error:"), never
    // from a line of another level: of a refusal (the check's whole
    // output), the first such line; of a death (the last lines of a run
    // that ended), the last. Without one, says so ("the engine wrote no
    // error line", or "the engine said nothing" for no output). Cut to a
    // length fit for a log line and an error.
    static std::string errorLine(const std::string& output);
    static std::string errorLine(const std::vector<std::string>& lines);

private:
    std::filesystem::path path_;
    std::string version_;
};

}  // namespace kavri
