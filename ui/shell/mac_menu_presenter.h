#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/runtime/observable_store.h"
#include "app/subscription_store.h"
#include "app/vpn_manager/vpn_manager.h"
#include "ui/shell/mac_menu_view_state.h"

namespace kavri {

// The logic of the tray menu: the status line and the connect item follow
// the VPN manager's status and the subscription's ID live; the connect item
// runs the window's own connect toggle (one flow: the same guard, pull and
// blocked account), the other two open the window and quit. It also decides
// what closing the window does: the app lives on in the tray, or ends with
// its window where the desktop shows no tray. Main thread only.
class MacMenuPresenter {
public:
    struct Deps {
        SubscriptionStore& subscription;
        VPNManager& vpn;
        // The window's connect toggle (RootFlows::toggleConnection).
        std::function<void()> toggleConnection;
        // Brings the main window forward.
        std::function<void()> openWindow;
        // Ends the app.
        std::function<void()> quit;
    };

    explicit MacMenuPresenter(Deps deps);
    MacMenuPresenter(const MacMenuPresenter&) = delete;
    MacMenuPresenter& operator=(const MacMenuPresenter&) = delete;

    const MacMenuViewState& state() const { return state_; }
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

    static std::string statusText(const VPNManager::Status& status, std::optional<std::int64_t> subscriptionID);
    static MacMenuViewState stateFor(const VPNManager::Status& status, std::optional<std::int64_t> subscriptionID);

    // The menu's three items.
    void toggleConnection();
    void openMainWindow();
    void quit();

    // The tray icon is put up; `trayAvailable` false: the desktop shows none.
    void trayShown(bool trayAvailable);
    // The window was closed. With a tray the app lives on there; without one
    // nothing leads back to the window, so the app ends with it.
    void windowClosed(bool trayAvailable);

private:
    void recompute();

    Deps deps_;
    MacMenuViewState state_;
    std::function<void()> onChange_;
    ObservableStore::Subscription subscriptionSub_, vpnSub_;
};

}  // namespace kavri
