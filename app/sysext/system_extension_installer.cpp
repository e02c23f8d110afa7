/*
 * Installs and approves the app's system extension. activate checks that the bundle lies under the
 * applications folder, then submits an activation request whose delegate answers turn into state
 * changes on the main executor. moveToApplications copies the bundle there, falling back to a
 * shell command run with administrator rights, clears quarantine, opens the copy and schedules
 * this process's end. approve runs the bundled grant program through the administrator elevator
 * off the main thread, and approvalEnded turns its exit status and last error line into a state,
 * activating again on success. State changes posted from callbacks check alive_, so none lands
 * after the installer is gone.
 */
#include "app/sysext/system_extension_installer.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/bundle/app_bundle.h"
#include "platform/grant/engine_grant.h"
#include "platform/runtime/log.h"
#include "platform/runtime/process_runner.h"
#include "platform/runtime/shell_quote.h"
#include "platform/workspace/application_menu_entry.h"
#include "platform/workspace/workspace.h"

namespace kavri {

namespace fs = std::filesystem;

// Forwards the request's answers while the installer exists.
class SystemExtensionInstaller::Delegate final : public SystemExtensionRequestDelegate {
public:
    // Each answer is passed on unchanged; the request argument is not used.
    explicit Delegate(SystemExtensionInstaller& owner) : owner_(owner) {}

    SystemExtensionReplacementAction actionForReplacing(const SystemExtensionRequest&, const std::string& existing,
                                                        const std::string& next) override {
        return owner_.actionForReplacing(existing, next);
    }
    void requestNeedsUserApproval(const SystemExtensionRequest&) override { owner_.requestNeedsUserApproval(); }
    void requestDidFinish(const SystemExtensionRequest&, long result) override { owner_.requestDidFinish(result); }
    void requestDidFail(const SystemExtensionRequest&, const SystemExtensionError& error) override {
        owner_.requestDidFail(error);
    }

private:
    SystemExtensionInstaller& owner_;
};

namespace {

std::string homeDirectory() {
    // HOME wins when set and non-empty, then the password database entry for the real user id,
    // then "/" as the last resort.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) return entry->pw_dir;
    return "/";
}

// The file a path names: every link on the way resolved, as far as the path
// exists (the rest kept as written).
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    // weakly_canonical resolves the part of the path that exists; on error the path is only
    // normalized lexically, links left as they are.
    fs::path out = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : out;
}

// True when `inner` is `outer` or lies inside it, component by component.
bool within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    // Empty components of outer are skipped, so "/Users/a/Applications/" matches like
    // "/Users/a/Applications"; comparing whole components keeps "/Apps2" from counting as inside
    // "/Apps".
    for (const auto& part : outer) {
        if (part.empty()) continue;  // a trailing "/"
        if (i == inner.end() || *i != part) return false;
        ++i;
    }
    return true;
}

// A folder the app may copy into with its own rights, made when missing.
bool writableFolder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Copying in needs both write and search rights; a path that exists as a plain file fails
    // is_directory.
    return !ec && fs::is_directory(folder, ec) && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

std::string SystemExtensionInstaller::applicationsRoot() {
    // The default is ~/Applications; KAVRI_APPLICATIONS_DIR replaces it, and a trailing "/" is
    // added either way.
    std::string root = (fs::path(homeDirectory()) / "Applications").string();
    if (const char* dir = std::getenv("KAVRI_APPLICATIONS_DIR"); dir && *dir) root = dir;
    if (root.back() != '/') root += '/';
    return root;
}

SystemExtensionInstaller::Deps SystemExtensionInstaller::systemDeps(
    std::function<void(std::chrono::milliseconds)> terminateAfter) {
    Deps deps;
    deps.bundle = AppBundle::mainBundlePath();
    deps.applicationsRoot = applicationsRoot();
    deps.manager = &SystemExtensionManager::shared();
    // The xattr tool is taken from inside the bundle, under Contents/Helpers.
    deps.xattr = (deps.bundle / "Contents" / "Helpers" / "xattr").string();
    deps.openApplication = [](const fs::path& bundle) { Workspace::openApplication(bundle, true); };
    deps.terminateAfter = std::move(terminateAfter);
    deps.user = ::getuid();
    // KAVRI_ENGINE counts only as an absolute path; otherwise the release engine is used if that
    // file exists, and with neither, engine stays empty and the grant gets no --engine.
    if (const char* engine = std::getenv("KAVRI_ENGINE"); engine && *engine == '/')
        deps.engine = engine;
    else if (const fs::path built = EngineGrant::releaseEngine(); !built.empty() && fs::exists(built))
        deps.engine = built;
    // Only whether KAVRI_ENGINE_GRANT_ROOT is set and non-empty is checked here; the root itself
    // comes from EngineGrant::root().
    if (const char* root = std::getenv("KAVRI_ENGINE_GRANT_ROOT"); root && *root) deps.grantRoot = EngineGrant::root();
    return deps;
}

SystemExtensionInstaller::SystemExtensionInstaller(MainExecutor& main, Deps deps)
    : ObservableStore(main), deps_(std::move(deps)), delegate_(std::make_shared<Delegate>(*this)) {}

SystemExtensionInstaller::~SystemExtensionInstaller() = default;

void SystemExtensionInstaller::activate() {
    const std::string path = deps_.bundle.string();
    // Compared as the files they name: a link on the way to either (a home
    // reached through one, say) changes nothing.
    if (!within(resolved(deps_.bundle), resolved(deps_.applicationsRoot))) {
        state = State{State::Kind::notInApplications};
        return;
    }
    state = State{State::Kind::installing};
    Log::line(std::string("[Kavri] sysex activate: ") + extensionIdentifier + " из " + path);
    auto request = SystemExtensionRequest::activationRequest(
        extensionIdentifier, [&main = mainExecutor()](std::function<void()> work) { main.post(std::move(work)); });
    request->setDelegate(delegate_);
    // The request reads the approved engine whole (its checksum): off the
    // main thread. Its answers come back through the request's queue.
    deps_.manager->submitRequest(request, [this](std::function<void()> check) {
        // The check runs as a StoreCalls task; its handle is not kept.
        calls_.start([check = std::move(check)](StoreCalls::Call&) { check(); });
    });
}

void SystemExtensionInstaller::moveToApplications() {
    const fs::path source = deps_.bundle;
    // The copy keeps the bundle's own folder name.
    const fs::path destination = fs::path(deps_.applicationsRoot) / source.filename();
    // The running bundle itself, however the two paths are spelled (a link
    // on the way, or at the destination): nothing to move.
    std::error_code ec;
    // equivalent returns false, with ec set, when the destination does not exist yet; the
    // comparison of resolved paths then decides.
    if (fs::equivalent(source, destination, ec) || resolved(source) == resolved(destination)) return;
    state = State{State::Kind::installing};
    // The copy first removes what is at the destination (a link there, not
    // what it points to): never the running bundle, nor a folder around it,
    // nor one inside it.
    const fs::path from = resolved(source), place = resolved(destination.parent_path()) / destination.filename();
    // Either direction counts: removing a folder around the bundle, or one inside it, would delete
    // the running app.
    if (within(from, place) || within(place, from)) {
        Log::line("[Kavri] sysex move: " + destination.string() + " and " + source.string() +
                  " overlap; the app stays where it is");
        state = State::failed(moveFailedText);
        return;
    }

    if (!copy(source, destination)) {
        state = State::failed(moveFailedText);
        return;
    }
    // Quarantine is cleared on the copy before it is opened.
    removeQuarantine(destination);
    // The moved app in the desktop's application menu; it starts either way.
    ApplicationMenuEntry::write(destination);
    try {
        deps_.openApplication(destination);
    } catch (const std::exception& e) {
        // The copy is in place but did not start: this one keeps running.
        Log::line(std::string("[Kavri] sysex relaunch: ") + e.what());
        state = State::failed(relaunchFailedText);
        return;
    }
    // Reached only after the copy was opened; this process's end is scheduled after
    // terminateDelay.
    deps_.terminateAfter(terminateDelay);
}

bool SystemExtensionInstaller::copy(const fs::path& source, const fs::path& destination) {
    // A folder that cannot be made or written goes straight to the administrator path; a
    // filesystem error during the plain copy falls back to it as well.
    if (!writableFolder(destination.parent_path())) {
        Log::line("[Kavri] sysex move: " + destination.parent_path().string() +
                  " is not writable; asking for administrator rights");
        return copyWithAdministratorRights(source, destination);
    }
    try {
        // symlink_status is used so that a link at the destination is removed itself rather than
        // followed.
        if (fs::exists(fs::symlink_status(destination))) fs::remove_all(destination);
        // copy_symlinks keeps links inside the bundle as links instead of copying what they point
        // to.
        fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        Log::line("[Kavri] sysex move: copied to " + destination.string());
        return true;
    } catch (const fs::filesystem_error& e) {
        Log::line(std::string("[Kavri] sysex move: ") + e.what());
    }
    return copyWithAdministratorRights(source, destination);
}

void SystemExtensionInstaller::removeQuarantine(const fs::path& copy) {
    if (deps_.xattr.empty()) return;
    // Its outcome changes nothing: the copy starts either way.
    const auto result = ProcessRunner::run(deps_.xattr, {"-dr", "com.apple.quarantine", copy.string()});
    if (result.status != 0)
        Log::line("[Kavri] sysex move: the quarantine mark stays (" + deps_.xattr + " exit " +
                  std::to_string(result.status) + ")");
}

bool SystemExtensionInstaller::copyWithAdministratorRights(const fs::path& source, const fs::path& destination) {
    const auto command = administratorCommand(source, destination);
    if (!command) {
        Log::line("[Kavri] sysex move: refused a path that cannot be quoted");
        return false;
    }
    const auto result = deps_.administrator.run(*command);
    if (!result.ok) {
        Log::line("[Kavri] sysex move: " + result.error);
        return false;
    }
    std::error_code ec;
    // Once the elevated run reported success, something existing at the destination, a link
    // included, counts as a finished copy.
    return fs::exists(fs::symlink_status(destination, ec));
}

std::optional<std::string> SystemExtensionInstaller::administratorCommand(const fs::path& source,
                                                                          const fs::path& destination) {
    // Relative paths are refused, so the elevated command does not depend on its working
    // directory; a path that cannot be single-quoted is refused too.
    if (!source.is_absolute() || !destination.is_absolute()) return std::nullopt;
    const auto from = ShellQuote::singleQuoted(source.string());
    const auto to = ShellQuote::singleQuoted(destination.string());
    if (!from || !to) return std::nullopt;
    // Both paths are single-quoted; "--" keeps a path from being read as an option, and "&&" skips
    // the copy when the removal failed.
    return "/bin/rm -rf -- " + *to + " && /bin/cp -R -- " + *from + " " + *to;
}

std::vector<std::string> SystemExtensionInstaller::grantArguments() const {
    // For user 501 this gives install --user 501, followed by --engine and --root only when those
    // are set.
    std::vector<std::string> arguments = {"install", "--user", std::to_string(deps_.user)};
    if (!deps_.engine.empty()) arguments.insert(arguments.end(), {"--engine", deps_.engine.string()});
    if (!deps_.grantRoot.empty()) arguments.insert(arguments.end(), {"--root", deps_.grantRoot.string()});
    return arguments;
}

std::string SystemExtensionInstaller::grantCommandLine() const {
    // A word of only these characters needs no quotes.
    const auto word = [](const std::string& text) {
        static constexpr const char* safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_./=+:,@";
        // An empty word is quoted too, so it still shows as an argument, and "''" stands in when
        // quoting fails.
        const bool plain = !text.empty() && text.find_first_not_of(safe) == std::string::npos;
        return plain ? text : ShellQuote::singleQuoted(text).value_or("''");
    };
    // This line follows inTerminalText in the failed states: it names the grant beside the app's
    // executable and quotes each word only when needed.
    std::string line = "sudo " + word((AppBundle::executable(deps_.bundle).parent_path() / grantName).string());
    for (const auto& argument : grantArguments()) line += " " + word(argument);
    return line;
}

void SystemExtensionInstaller::approve() {
    // A grant already running is not started again; approving_ is cleared in approvalEnded.
    if (approving_) return;
    const fs::path grant = AppBundle::executable(deps_.bundle).parent_path() / grantName;
    // User id 0 is refused before any file is checked.
    if (deps_.user == 0) {
        Log::line("[Kavri] sysex approve: refused for root; the grant is for a person's own user");
        state = State::failed(rootApprovalText);
        return;
    }
    // The grant must be executable; without it no password is asked for.
    if (::access(grant.c_str(), X_OK) != 0) {
        Log::line("[Kavri] sysex approve: no " + grant.string());
        state = State::failed(std::string(grantFailedText) + ": в приложении нет " + grantName + " (битая сборка)");
        return;
    }
    // The engine the grant installs: named, or beside the grant. Without it
    // the password would be asked for nothing.
    const fs::path engine = deps_.engine.empty() ? grant.parent_path() / EngineGrant::engineName : deps_.engine;
    if (::access(engine.c_str(), R_OK) != 0) {
        Log::line("[Kavri] sysex approve: no engine at " + engine.string());
        state = State::failed(std::string(noEngineText) + " " + engine.string());
        return;
    }
    // Without an elevator, the state carries the command line to run in a terminal instead.
    if (!deps_.administrator.available()) {
        Log::line("[Kavri] sysex approve: no " + deps_.administrator.elevator() + " to ask for the password");
        state = State::failed(std::string(noElevatorText) + " " + inTerminalText + " " + grantCommandLine());
        return;
    }
    approving_ = true;
    state = State{State::Kind::installing};
    // With an empty elevator the grant runs directly; this line is only logged, and the run itself
    // gets the program and its arguments apart.
    std::string line = deps_.administrator.elevator().empty() ? grant.string()
                                                              : deps_.administrator.elevator() + " " + grant.string();
    for (const auto& argument : grantArguments()) line += " " + argument;
    Log::line("[Kavri] sysex approve: " + line);
    calls_.start([this, grant, arguments = grantArguments()](StoreCalls::Call& call) {
        const auto result = deps_.administrator.runProgram(grant.string(), arguments, call.stopToken());
        // The result is handled on the main thread, where approving_ and state are written.
        call.onMain([&] { approvalEnded(result); });
    });
}

void SystemExtensionInstaller::approvalEnded(const ProcessRunner::Result& result) {
    approving_ = false;
    if (result.status == 0) {
        Log::line("[Kavri] sysex approve: granted");
        activate();
        return;
    }
    // The grant's own last "error:" line, as it said it.
    std::string said;
    // Each line is scanned, and a later "error: " line replaces an earlier one, keeping the text
    // after the 7-character mark; a last line without "\n" is covered because npos is clamped to
    // the size.
    for (std::size_t at = 0; at < result.output.size();) {
        const std::size_t end = std::min(result.output.find('\n', at), result.output.size());
        const std::string line = result.output.substr(at, end - at);
        if (const auto mark = line.find("error: "); mark != std::string::npos) said = line.substr(mark + 7);
        at = end + 1;
    }
    if (said.size() > 160) {
        // Past 160 bytes the text is cut at byte 157, moved back over UTF-8 continuation bytes so
        // no character is split, and "…" is appended.
        std::size_t cut = 157;
        while (cut > 0 && (static_cast<unsigned char>(said[cut]) & 0xC0) == 0x80) --cut;  // inside a character
        said = said.substr(0, cut) + "…";
    }
    const bool elevated = !deps_.administrator.elevator().empty();
    std::string why, text;
    // 126 and 127 are read as a closed password window and a refusal only when an elevator is
    // used; without one they fall to the generic text.
    if (elevated && result.status == 126) {
        why = "the password window was closed";
        text = approvalCancelledText;
    } else if (elevated && result.status == 127) {
        why = "the administrator's rights were refused";
        text = approvalRefusedText;
    } else {
        // A timeout is named first, then a negative status, which carries no exit code, then the
        // exit code with the grant's own error text.
        why = result.timedOut ? "no answer in time"
              : result.status < 0 ? "it ended without an exit status"
                                  : "exit " + std::to_string(result.status) + (said.empty() ? "" : ": " + said);
        text = std::string(grantFailedText) + (said.empty() ? "." : " (" + said + ").");
    }
    Log::line("[Kavri] sysex approve: not granted (" + why + ")");
    state = State::failed(text + " " + inTerminalText + " " + grantCommandLine());
}

SystemExtensionReplacementAction SystemExtensionInstaller::actionForReplacing(const std::string& existingVersion,
                                                                              const std::string& newVersion) {
    Log::line("[Kavri] sysex replace " + existingVersion + " → " + newVersion);
    // Any installed version is replaced, whether older or newer.
    return SystemExtensionReplacementAction::replace;
}

void SystemExtensionInstaller::requestNeedsUserApproval() {
    Log::line("[Kavri] sysex: ждём разрешения юзера в Системных настройках");
    setStateLater(State{State::Kind::needsApproval});
}

void SystemExtensionInstaller::requestDidFinish(long result) {
    // A reboot-pending result becomes needsReboot; any other result becomes installed, and only
    // completed is logged as installed.
    if (result == SystemExtensionResult::willCompleteAfterReboot) {
        setStateLater(State{State::Kind::needsReboot});
        return;
    }
    const bool completed = result == SystemExtensionResult::completed;
    std::weak_ptr<bool> alive = alive_;
    mainExecutor().post([this, alive, completed] {
        if (alive.expired()) return;
        if (completed) Log::line("[Kavri] sysex: установлено");
        state = State{State::Kind::installed};
    });
}

void SystemExtensionInstaller::requestDidFail(const SystemExtensionError& error) {
    Log::line("[Kavri] sysex FAILED domain=" + error.domain + " code=" + std::to_string(error.code) +
              " info=" + error.userInfo);
    std::string text = error.localizedDescription;
    // Only errors of the system-extension domain get their own texts; any other error keeps its
    // localized description.
    if (error.domain == SystemExtensionErrorCode::domain) {
        switch (error.code) {
            case SystemExtensionErrorCode::extensionNotFound:
                text = "Расширение не найдено внутри приложения (битая сборка)";
                break;
            case SystemExtensionErrorCode::validationFailed:
                text = "Система отклонила подпись расширения";
                break;
            case SystemExtensionErrorCode::authorizationRequired:
                text = "Нужно разрешение в Системных настройках";
                break;
            case SystemExtensionErrorCode::requestSuperseded:
                // A superseded request leaves the state as it is.
                return;
            default:
                break;
        }
    }
    setStateLater(State::failed(std::move(text)));
}

void SystemExtensionInstaller::setStateLater(State next) {
    std::weak_ptr<bool> alive = alive_;
    // The new state is posted to the main executor and dropped there once alive_ has expired.
    mainExecutor().post([this, alive, next = std::move(next)] {
        if (!alive.expired()) state = next;
    });
}

}  // namespace kavri
