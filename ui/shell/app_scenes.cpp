/*
 * Ties the main window and the tray to the app's runtime. The constructor builds the root
 * presenter from the app's stores, fills the root view's sheet slots (0 menu, 1 plans, 2 devices,
 * 3 location) with builders, binds the tray menu and keeps the tray icon in step with the VPN
 * status. show() puts up the window at once and the tray icon only after the first frame when a
 * FirstFrame was given. handleMessage() serves messages from later starts of the app.
 */
#include "ui/shell/app_scenes.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QSystemTrayIcon>
#include <QUrl>

#include "app/shell/kavri_mac_app.h"
#include "app/telemetry/app_telemetry.h"
#include "core/keychain.h"
#include "ui/main/mac_root_view.h"
#include "ui/main/stack/stack_sheet_view.h"
#include "ui/sheets/mac_devices_sheet.h"
#include "ui/sheets/mac_devices_sheet_presenter.h"
#include "ui/shell/account_sheets.h"
#include "ui/shell/app_user_defaults.h"
#include "ui/shell/first_frame.h"

namespace kavri {

namespace {
// One telemetry hook, used both for the root presenter's catalog tracking and for the location
// sheet's events.
void reportEvent(const std::string& event, std::int64_t ms, const nlohmann::json& extra) {
    AppTelemetry::shared().track(event, ms, extra);
}

// Only hooks left empty are replaced with the real desktop calls; hooks supplied by the caller are
// kept as they are.
AppScenes::Desktop realDesktop(AppScenes::Desktop desktop) {
    if (!desktop.trayAvailable) desktop.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    if (!desktop.quit) desktop.quit = [] { QCoreApplication::quit(); };
    return desktop;
}
}  // namespace

// desktop_ is filled before menuPresenter_ is built, so the menu's quit copies a callable that is
// already set; window_ takes root_ as its content and owns it from then on.
AppScenes::AppScenes(KavriMacApp& app, FirstFrame* firstFrame, Desktop desktop, QObject* parent)
    : QObject(parent),
      app_(app),
      firstFrame_(firstFrame),
      desktop_(realDesktop(std::move(desktop))),
      presenter_(std::make_unique<MacRootPresenter>(
          app.mainExecutor(),
          rootPresenterDeps(app.subscription(), app.vpn(), app.sysex(), reportEvent, &AppTelemetry::shared()))),
      root_(new MacRootView),
      window_(root_),
      menuPresenter_({app.subscription(), app.vpn(), [this] { presenter_->connectClicked(); },
                      [this] { window_.bringForward(); }, desktop_.quit}),
      sheetCalls_(app.mainExecutor()) {
    // The start-up task first, then the presenter's own work.
    connect(root_, &MacRootView::shown, this, [this] { app_.startupTask(); });
    // Hiding the content cancels the start-up task, so a task begun on one showing does not keep
    // running unseen.
    connect(root_, &MacRootView::hidden, this, [this] { app_.cancelStartup(); });
    root_->bind(*presenter_);
    // Parented to this object, so the raw pointer captured by the slot builders stays valid as
    // long as the scenes do.
    auto* accountSheets = new AccountSheets(app_.mainExecutor(), app_.subscription(), *presenter_, this);
    root_->setSheetContent(0, [accountSheets](QWidget* parent) { return accountSheets->menu(parent); });
    root_->setSheetContent(1, [accountSheets](QWidget* parent) { return accountSheets->plans(parent); });
    // The location sheet hands its refresh, choice and locked choice to the
    // root's flows.
    root_->setSheetContent(
        3, StackSheetView::builder(
               *presenter_, app.subscription(),
               {[this](std::string why, std::function<void(bool)> done) {
                    // The catalog refresh returns whatever the flows return; the reason string is
                    // handed on unchanged.
                    return presenter_->flows().refreshCatalog(std::move(why), std::move(done));
                },
                [this](const std::optional<std::string>& location, const std::optional<std::string>& proto) {
                    presenter_->flows().applyStack(location, proto);
                },
                [this] { presenter_->flows().openPlansFromStack(); }, reportEvent}));
    // The devices sheet, built anew each time it opens; its requests run on
    // the scenes' own calls, so that one started there ends even after it closed.
    root_->setSheetContent(2, [this](QWidget* parent) {
        // The sheet owns its presenter, but the presenter's requests run on sheetCalls_, so they
        // are not cut short when the sheet is deleted.
        auto* sheet = new MacDevicesSheet(parent);
        sheet->own(std::make_unique<MacDevicesSheetPresenter>(MacDevicesSheetPresenter::keychainDeps(
            app_.subscription(), sheetCalls_, DeviceLinkAPI(),
            [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); },
            [this] { presenter_->devicesClosed(); })));
        return sheet;
    });
    // The tray menu view is bound only once the presenter exists and has its initial state.
    extra_.menuView().bind(menuPresenter_);
    connect(&window_, &MainWindow::closed, this,
            [this] { menuPresenter_.windowClosed(desktop_.trayAvailable()); });
    const auto followStatus = [this] {
        // The icon looks bright only for the connected kind; every other status, failed included,
        // shows it dimmed.
        extra_.setConnected(app_.vpn().status->kind == VPNManager::Status::Kind::connected);
    };
    vpnStatus_ = app_.vpn().subscribe([followStatus](std::string_view field) {
        // Only changes to the status field touch the icon; the subscription returned is kept in
        // vpnStatus_ so that updates keep arriving.
        if (field == "status") followStatus();
    });
    // Called once at once so the icon matches the current status before the first change arrives.
    followStatus();
    if (firstFrame_) firstFrame_->watch(window_);
}

MacRootPresenter::Deps AppScenes::rootPresenterDeps(SubscriptionStore& subscription, VPNManager& vpn,
                                                    SystemExtensionInstaller& sysex, CatalogHolder::Track track,
                                                    AppTelemetry* telemetry) {
    // Reading the keychain token and the last active state are deferred lambdas, so nothing is
    // read until the presenter asks for it.
    return {subscription,
            vpn,
            sysex,
            KavriStore::shared(),
            [] { return Keychain::read(Keychain::Item::subToken); },
            StackAPI(),
            std::move(track),
            [] { return AppUserDefaults::string(AppUserDefaults::lastActiveState); },
            [](const std::string& value) { AppUserDefaults::setString(AppUserDefaults::lastActiveState, value); },
            telemetry};
}

void AppScenes::show() {
    // The window comes first in any case; only the tray waits.
    window_.bringForward();
    const auto showTray = [this] {
        extra_.show();
        menuPresenter_.trayShown(desktop_.trayAvailable());
    };
    // Without a FirstFrame the tray icon is shown at once, right after the window.
    if (firstFrame_) {
        firstFrame_->later(showTray);
    } else {
        showTray();
    }
}

void AppScenes::handleMessage(const QString& message) {
    // An empty message from a later start means bring the window forward; anything else is treated
    // as a URL and handed to the app.
    if (message.isEmpty()) {
        window_.bringForward();
        return;
    }
    app_.openURL(message.toStdString());
}

}  // namespace kavri
