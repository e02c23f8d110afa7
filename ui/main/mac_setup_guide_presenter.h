#pragma once

#include <array>
#include <functional>
#include <string>

#include "app/runtime/observable_store.h"
#include "app/sysext/system_extension_installer.h"
#include "ui/main/mac_setup_guide_view_state.h"

namespace kavri {

// The logic of the setup guide: its texts follow the extension installer's
// state live, and its one button moves the app into the applications
// folder, gives the tunnel its approval (the desktop asks for an
// administrator's password), or asks for the activation again. Keeps no
// state of its own. Main thread only.
class MacSetupGuidePresenter {
public:
    static constexpr std::array<const char*, 3> steps{
        "Кнопка «Разрешить» даст туннелю Каври право управлять сетью — только ему и только для вас",
        "Система спросит пароль администратора",
        "Дальше туннель защищает трафик всей системы. Разрешение нужно один раз для каждой версии",
    };
    static constexpr const char* approveButton = "Разрешить";
    static constexpr const char* note = "Это разовое действие — больше вы его не увидите.";

    explicit MacSetupGuidePresenter(SystemExtensionInstaller& sysex);
    MacSetupGuidePresenter(const MacSetupGuidePresenter&) = delete;
    MacSetupGuidePresenter& operator=(const MacSetupGuidePresenter&) = delete;

    const MacSetupGuideViewState& state() const { return state_; }
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

    static MacSetupGuideViewState stateFor(const SystemExtensionInstaller::State& state);

    // The button of the state on screen.
    void buttonClicked();

private:
    SystemExtensionInstaller& sysex_;
    MacSetupGuideViewState state_;
    std::function<void()> onChange_;
    ObservableStore::Subscription sub_;
};

}  // namespace kavri
