/*
 * Derives the tray menu's state from the VPN status and the subscription ID. Each change to either
 * of the two watched fields rebuilds the state, and onChange_ fires only when the result differs
 * from the last one. The three menu actions and the window-closed decision forward to the Deps
 * callbacks, and each is skipped when its callback is empty.
 */
#include "ui/shell/mac_menu_presenter.h"

#include <cstdio>

#include "platform/runtime/log.h"

namespace kavri {

// The subscriptions capture this, which is one reason copying the presenter is deleted.
MacMenuPresenter::MacMenuPresenter(Deps deps) : deps_(std::move(deps)) {
    subscriptionSub_ = deps_.subscription.subscribe([this](std::string_view field) {
        if (field == "subscriptionID") recompute();
    });
    vpnSub_ = deps_.vpn.subscribe([this](std::string_view field) {
        if (field == "status") recompute();
    });
    // The initial state is set directly and does not call onChange_.
    state_ = stateFor(deps_.vpn.status.get(), deps_.subscription.subscriptionID.get());
}

std::string MacMenuPresenter::statusText(const VPNManager::Status& status,
                                         std::optional<std::int64_t> subscriptionID) {
    using Kind = VPNManager::Status::Kind;
    switch (status.kind) {
        case Kind::disconnected:
        // An invalid status reads the same as disconnected.
        case Kind::invalid: return "Выключено";
        case Kind::connecting: return "Подключение…";
        case Kind::connected: {
            if (!subscriptionID) return "Подключено";
            char id[32];
            // Pads to at least four digits: ID 7 gives "0007", and 12345 stays "12345"; 32 bytes
            // hold any long long.
            std::snprintf(id, sizeof id, "%04lld", static_cast<long long>(*subscriptionID));
            return std::string("Подключено · ID ") + id;
        }
        case Kind::reasserting: return "Восстанавливаем связь…";
        case Kind::disconnecting: return "Отключение…";
        case Kind::failed: return "Ошибка соединения";
    }
    // Reached only for a kind outside the cases listed above.
    return "Выключено";
}

MacMenuViewState MacMenuPresenter::stateFor(const VPNManager::Status& status,
                                            std::optional<std::int64_t> subscriptionID) {
    using Kind = VPNManager::Status::Kind;
    MacMenuViewState s;
    s.statusText = statusText(status, subscriptionID);
    // Every status other than connected, failed included, offers to connect.
    s.connectTitle = status.kind == Kind::connected ? "Отключить" : "Подключить";
    // The item is disabled only while a status is changing: connecting, reasserting or
    // disconnecting.
    s.connectEnabled =
        status.kind != Kind::connecting && status.kind != Kind::reasserting && status.kind != Kind::disconnecting;
    return s;
}

void MacMenuPresenter::recompute() {
    const MacMenuViewState next = stateFor(deps_.vpn.status.get(), deps_.subscription.subscriptionID.get());
    // An unchanged state is not reported, so fields that change without altering the menu cause no
    // redraw.
    if (next == state_) return;
    state_ = next;
    if (onChange_) onChange_();
}

void MacMenuPresenter::toggleConnection() {
    if (deps_.toggleConnection) deps_.toggleConnection();
}

void MacMenuPresenter::openMainWindow() {
    if (deps_.openWindow) deps_.openWindow();
}

void MacMenuPresenter::quit() {
    if (deps_.quit) deps_.quit();
}

void MacMenuPresenter::trayShown(bool trayAvailable) {
    // Only logs the fact; the consequence is applied later, in windowClosed.
    if (!trayAvailable) Log::line("[Kavri] no tray on this desktop: closing the window ends the app");
}

void MacMenuPresenter::windowClosed(bool trayAvailable) {
    if (trayAvailable) return;
    Log::line("[Kavri] the window closed and there is no tray to bring it back: the app ends");
    quit();
}

}  // namespace kavri
