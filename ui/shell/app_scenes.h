#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "app/runtime/observable_store.h"
#include "app/runtime/store_calls.h"
#include "ui/main/mac_root_presenter.h"
#include "ui/shell/mac_menu_presenter.h"
#include "ui/shell/main_window.h"
#include "ui/shell/menu_bar_extra.h"

namespace kavri {

class FirstFrame;
class KavriMacApp;
class MacRootPresenter;
class MacRootView;

// The app's two scenes, the main window and the menu-bar extra, tied to the
// app: the window's content draws the app's own stores through its
// presenter, which reports its catalog fetches to the app's telemetry; the
// start-up task runs each time the content is shown and is cancelled when
// it goes away; messages from later starts open URLs or bring the window
// forward. The tray icon follows the tunnel's status, and its connect item
// is the window's. Closing the window keeps the app in the tray, or ends it
// where the desktop shows no tray.
class AppScenes : public QObject {
    Q_OBJECT
public:
    // What the scenes ask of the desktop; each left empty is the real one.
    struct Desktop {
        // Whether the desktop shows a tray (a StatusNotifier host, or an
        // older system tray): QSystemTrayIcon::isSystemTrayAvailable().
        std::function<bool()> trayAvailable;
        // Ends the app: QCoreApplication::quit().
        std::function<void()> quit;
    };

    // With `firstFrame`, the window is watched for its first frame, and the
    // tray icon waits for it.
    explicit AppScenes(KavriMacApp& app, FirstFrame* firstFrame = nullptr, Desktop desktop = {},
                       QObject* parent = nullptr);

    MainWindow& window() { return window_; }
    MacRootView& rootView() { return *root_; }
    MacRootPresenter& rootPresenter() { return *presenter_; }
    // What the root view's presenter takes in the app: the keychain's token,
    // the shared store, the app's own settings file; `track` reports the
    // catalog fetches (nothing when empty), `telemetry` the flows' events.
    static MacRootPresenter::Deps rootPresenterDeps(SubscriptionStore& subscription, VPNManager& vpn,
                                                    SystemExtensionInstaller& sysex, CatalogHolder::Track track,
                                                    AppTelemetry* telemetry);
    MenuBarExtra& menuBarExtra() { return extra_; }

    // Shows the window and the tray icon (after the window's first frame).
    void show();
    // A later start's message: a URL, or nothing (show the window).
    void handleMessage(const QString& message);

private:
    KavriMacApp& app_;
    FirstFrame* firstFrame_;
    Desktop desktop_;
    std::unique_ptr<MacRootPresenter> presenter_;  // before the window: it outlives the view bound to it
    MacRootView* root_;
    MainWindow window_;
    MacMenuPresenter menuPresenter_;  // before the menu: it outlives the view bound to it
    MenuBarExtra extra_;
    ObservableStore::Subscription vpnStatus_;
    StoreCalls sheetCalls_;  // last: its calls end before the views and presenters they reach
};

}  // namespace kavri
