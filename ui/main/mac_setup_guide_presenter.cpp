/*
 * Maps the extension installer's state to the setup guide's title, subtitle, steps flag and button
 * label, and turns the guide's one button into the installer call that fits that state. The
 * constructor takes the first state at once; afterwards a subscription recomputes it on every
 * "state" change and calls the change callback only when the result differs.
 */
#include "ui/main/mac_setup_guide_presenter.h"

namespace kavri {

namespace {
constexpr const char* approvalTitle = "Остался один шаг";
constexpr const char* approvalSubtitle =
    "Разрешите сетевой модуль «Каври Tunnel» — через него идёт защищённое соединение.";
}  // namespace

MacSetupGuidePresenter::MacSetupGuidePresenter(SystemExtensionInstaller& sysex)
    : sysex_(sysex), state_(stateFor(sysex.state.get())) {
    // Other fields are ignored and an equal result is dropped, so the view redraws only on a real
    // change.
    sub_ = sysex_.subscribe([this](std::string_view field) {
        if (field != "state") return;
        const MacSetupGuideViewState next = stateFor(sysex_.state.get());
        if (next == state_) return;
        state_ = next;
        if (onChange_) onChange_();
    });
}

MacSetupGuideViewState MacSetupGuidePresenter::stateFor(const SystemExtensionInstaller::State& state) {
    using Kind = SystemExtensionInstaller::State::Kind;
    switch (state.kind) {
        case Kind::notInApplications:
            return {"Установить Каври",
                    "Каври запущен из образа. Одно нажатие — и он переедет в «Программы» и откроется уже оттуда.",
                    false, "Переместить и запустить"};
        case Kind::needsApproval: return {approvalTitle, approvalSubtitle, true, approveButton};
        case Kind::needsReboot: return {"Нужна перезагрузка", "Модуль включится после перезагрузки мака.", false, ""};
        case Kind::failed: return {"Не удалось включить модуль", state.text, false, "Повторить"};
        case Kind::idle:
        case Kind::installing:
        case Kind::installed: break;
    }
    // Idle, installing and installed share the approval texts with no steps and no button, so the
    // guide offers no action while the installer works or is done.
    return {approvalTitle, approvalSubtitle, false, ""};
}

void MacSetupGuidePresenter::buttonClicked() {
    using Kind = SystemExtensionInstaller::State::Kind;
    // Reads the installer's live state, not state_; needsReboot and the other kinds do nothing,
    // the same kinds that show no button.
    switch (sysex_.state->kind) {
        case Kind::notInApplications: sysex_.moveToApplications(); break;
        case Kind::needsApproval: sysex_.approve(); break;
        case Kind::failed: sysex_.activate(); break;
        default: break;
    }
}

}  // namespace kavri
