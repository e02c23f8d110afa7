/*
 * Finds the durnel executable and starts it as a detached process, passing it the shared directory
 * and its log path in its environment. program picks the first of: the explicit setting, a
 * non-empty KAVRI_DURNEL variable, a regular file named durnel beside the running executable, or
 * tunnel/durnel one level up. launch resolves that path, starts it and logs the pid.
 */
#include "platform/ne/durnel_launcher.h"

#include <cstdlib>

#include "platform/runtime/detached_process.h"
#include "platform/runtime/log.h"

namespace kavri {

std::filesystem::path DurnelLauncher::program(const Settings& settings) {
    namespace fs = std::filesystem;
    if (settings.program) return *settings.program;
    if (const char* env = std::getenv("KAVRI_DURNEL"); env && *env) return env;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // When /proc/self/exe cannot be read, the current directory takes the executable's place.
    const fs::path dir = ec ? fs::current_path(ec) : self.parent_path();
    const fs::path beside = dir / "durnel";
    if (fs::is_regular_file(beside, ec)) return beside;
    // For an executable at /opt/k/bin/app this gives /opt/k/tunnel/durnel.
    return (dir.parent_path() / "tunnel" / "durnel").lexically_normal();
}

pid_t DurnelLauncher::launch(const Settings& settings, const std::filesystem::path& sharedDirectory) {
    const std::filesystem::path path = program(settings);
    DetachedProcess::Options options{settings.environment, settings.logFile};
    options.environment["KAVRI_SHARED_DIR"] = sharedDirectory.string();
    // durnel's own log file, which it rotates (only while it is the file
    // durnel writes to).
    if (settings.logFile)
        options.environment["KAVRI_DURNEL_LOG"] = std::filesystem::absolute(*settings.logFile).string();
    const pid_t pid = DetachedProcess::start({std::filesystem::absolute(path).string()}, options);
    Log::line("[Kavri] VPN: started the tunnel extension " + path.string() + " (pid " + std::to_string(pid) + ")");
    return pid;
}

}  // namespace kavri
