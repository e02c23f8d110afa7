#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/observable_store.h"
#include "app/runtime/store_calls.h"
#include "platform/admin/administrator_shell.h"
#include "platform/sysext/system_extension_manager.h"

namespace kavri {

// The tunnel extension's installation: asks the system to activate it,
// follows the answers and publishes one state for the setup guide and the
// root view. Activation needs the app to run from the applications folder,
// so this store also moves the app there and starts the moved copy. The
// system-wide tunnel needs the person's approval once per release: approve()
// runs the bundle's kavri-engine-grant through the administrator shell and
// then activates again.
class SystemExtensionInstaller : public ObservableStore {
public:
    struct State {
        enum class Kind {
            idle,               // nothing asked yet
            notInApplications,  // the app runs elsewhere; nothing was requested
            installing,         // a request is under way, or the app is being moved
            needsApproval,      // the system waits for the user's approval
            needsReboot,        // active only after a restart
            installed,          // the extension is active
            failed,             // the text says why; shown unchanged
        };
        Kind kind = Kind::idle;
        std::string text{};  // failed only

        static State failed(std::string text) { return {Kind::failed, std::move(text)}; }
        bool operator==(const State&) const = default;
    };

    struct Deps {
        // The running app's bundle.
        std::filesystem::path bundle;
        // The applications folder, ending in "/".
        std::string applicationsRoot;
        SystemExtensionManager* manager = nullptr;
        AdministratorShell administrator{};  // braced: its constructor is explicit
        // Starts the app of a bundle as a new instance; throws when it cannot.
        std::function<void(const std::filesystem::path& bundle)> openApplication;
        // Ends the running app after the delay.
        std::function<void(std::chrono::milliseconds)> terminateAfter;
        // The tool that takes the quarantine mark off the moved copy; none
        // when empty.
        std::string xattr{};
        // The person the engine's grant is for.
        uid_t user = ::getuid();
        // This release's engine, which the grant installs; empty: the one
        // beside the grant in the bundle.
        std::filesystem::path engine{};
        // Where the grant installs; empty: its own default.
        std::filesystem::path grantRoot{};
    };

    static constexpr const char* extensionIdentifier = "com.kavri-app.mac.tunnel";
    static constexpr const char* moveFailedText = "Не удалось переместить в «Программы» — перетащите вручную";
    static constexpr const char* relaunchFailedText =
        "Не удалось запустить приложение из «Программы» — откройте его вручную";
    static constexpr std::chrono::milliseconds terminateDelay{400};
    static constexpr const char* grantName = "kavri-engine-grant";
    // The approval's failures; the command to run in a terminal follows.
    static constexpr const char* approvalCancelledText = "Окно пароля закрыто — разрешение не выдано.";
    static constexpr const char* approvalRefusedText = "Права администратора не получены — разрешение не выдано.";
    static constexpr const char* noElevatorText = "Нет pkexec, чтобы спросить пароль администратора.";
    static constexpr const char* grantFailedText = "Разрешение не выдано";
    static constexpr const char* inTerminalText = "Можно выполнить в терминале:";
    static constexpr const char* noEngineText = "Не найден движок туннеля для разрешения:";
    static constexpr const char* rootApprovalText =
        "Каври запущен от root: разрешение выдаётся только обычному пользователю.";

    // The user's own "~/Applications/" ($HOME, else the password entry's
    // home), or $KAVRI_APPLICATIONS_DIR (with a "/" added).
    static std::string applicationsRoot();
    // The running app's bundle, the root above, the shared manager, pkexec,
    // the bundle's xattr, the desktop's way to open an app, the running user,
    // this release's engine (KAVRI_ENGINE when it names a program, else the
    // one scripts/setup built) and the grant's root (KAVRI_ENGINE_GRANT_ROOT
    // when set: pkexec clears the environment); `terminateAfter` is the
    // caller's.
    static Deps systemDeps(std::function<void(std::chrono::milliseconds)> terminateAfter);

    SystemExtensionInstaller(MainExecutor& main, Deps deps);
    ~SystemExtensionInstaller() override;

    Published<State> state{*this, "state", State{}};

    // Requests activation when the bundle lies in the applications folder
    // (compared as files: links on the way count for nothing).
    void activate();
    // Copies the bundle into the applications folder, gives the copy its
    // entry in the desktop's application menu and starts the copy.
    // The running bundle itself (however its path is spelled) is not moved,
    // and nothing that holds it or lies inside it is ever removed.
    void moveToApplications();
    // Gives the system-wide tunnel the network capability: runs the bundle's
    // kavri-engine-grant as root through the administrator shell (the
    // desktop asks for a password), off the main thread, in `installing`;
    // then activates again. A refusal ends in `failed`, with the command to
    // run in a terminal instead. Nothing while an approval runs.
    void approve();

    // The grant's arguments for this app: install for the user, this
    // release's engine, the grant's root when one is named.
    std::vector<std::string> grantArguments() const;
    // The same as one line for a terminal, each path quoted.
    std::string grantCommandLine() const;

    const std::filesystem::path& bundle() const { return deps_.bundle; }

    // The system's answers to the latest request (main thread).
    SystemExtensionReplacementAction actionForReplacing(const std::string& existingVersion,
                                                        const std::string& newVersion);
    void requestNeedsUserApproval();
    void requestDidFinish(long result);
    void requestDidFail(const SystemExtensionError& error);

    // The command that replaces `destination` with a copy of `source`, every
    // path quoted as one literal word; nothing for a path it cannot quote
    // (not absolute, or holding a NUL byte).
    static std::optional<std::string> administratorCommand(const std::filesystem::path& source,
                                                           const std::filesystem::path& destination);

private:
    class Delegate;

    // Changes the state in a task of its own on the main thread.
    void setStateLater(State next);
    // Copies with the app's own rights into a folder it may write to
    // (made when missing); with administrator rights into any other, or when
    // the plain copy was refused.
    bool copy(const std::filesystem::path& source, const std::filesystem::path& destination);
    bool copyWithAdministratorRights(const std::filesystem::path& source, const std::filesystem::path& destination);
    void removeQuarantine(const std::filesystem::path& copy);
    // The approval's outcome (main thread): activates again, or fails.
    void approvalEnded(const ProcessRunner::Result& result);

    Deps deps_;
    std::shared_ptr<Delegate> delegate_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool approving_ = false;
    // Last: destroyed first, it stops and joins a running approval.
    StoreCalls calls_{mainExecutor()};
};

}  // namespace kavri
