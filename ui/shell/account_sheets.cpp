/*
 * Builds the account menu sheet and the plan sheet on demand: each call makes a new widget bound
 * to a new presenter that reads the shared subscription store and reports back to the root
 * presenter. Every report that closes a sheet or moves to another is posted to a later turn of the
 * event loop with this object as the timer's context, so Qt drops a pending report if
 * AccountSheets is destroyed first. Updaters that the menu starts are held in installing_, so an
 * install keeps running after its sheet is gone.
 */
#include "ui/shell/account_sheets.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QTimer>
#include <QUrl>

#include "api/app_update.h"
#include "platform/pasteboard/pasteboard.h"
#include "ui/main/mac_root_presenter.h"
#include "ui/sheets/mac_menu_sheet.h"
#include "ui/sheets/mac_menu_sheet_presenter.h"
#include "ui/sheets/mac_plan_sheet.h"
#include "ui/sheets/mac_plan_sheet_presenter.h"
#include "ui/shell/browser_opener.h"

namespace kavri {

namespace {

// Answers whether Qt's desktop services accepted the address; the menu sheet uses this for its
// links.
bool openInBrowser(const std::string& url) { return QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); }

}  // namespace

AccountSheets::AccountSheets(MainExecutor& main, SubscriptionStore& subscription, MacRootPresenter& root,
                             QObject* parent)
    : QObject(parent), main_(main), subscription_(subscription), root_(root) {}

QWidget* AccountSheets::menu(QWidget* parent) {
    // The host's answer comes after the click that asked for it has been
    // handled, so that closing the sheet never deletes the button under it.
    const auto later = [this](void (MacRootPresenter::*action)()) {
        // Each call of later yields a separate callback bound to one root presenter action; action
        // is captured by value, so the three callbacks never share a target.
        return [this, action] { QTimer::singleShot(0, this, [this, action] { (root_.*action)(); }); };
    };
    auto* sheet = new MacMenuSheet(parent);
    // The presenter goes into the sheet through bind, so its lifetime is tied to that sheet
    // widget.
    sheet->bind(std::make_unique<MacMenuSheetPresenter>(
        main_, MacMenuSheetPresenter::Deps{
                   subscription_,
                   later(&MacRootPresenter::menuPlansChosen),
                   later(&MacRootPresenter::menuDevicesChosen),
                   later(&MacRootPresenter::menuClosed),
                   openInBrowser,
                   Pasteboard::general(),
                   [](std::stop_token stop) { return AppUpdate::fetchLatest(stop); },
                   [this] {
                       // A new updater is made each time the presenter asks for one, not reused
                       // between sheets.
                       return std::make_shared<MacUpdater>(
                           main_, MacUpdater::systemDeps([](std::chrono::milliseconds delay) {
                               // The delayed quit is parented to the application object rather
                               // than the sheet, so it still fires after the sheet has closed.
                               QTimer::singleShot(delay, QCoreApplication::instance(), [] { QCoreApplication::quit(); });
                           }));
                   },
                   [this](std::shared_ptr<MacUpdater> updater) { installing_.push_back(std::move(updater)); },
                   AppUpdate::currentBuild(),
                   AppUpdate::currentVersion(),
                   MacMenuSheetPresenter::Links::deployment()}));
    return sheet;
}

// Built anew on each open, like the menu; the close report is deferred in the same way.
QWidget* AccountSheets::plans(QWidget* parent) {
    auto* sheet = new MacPlanSheet(parent);
    sheet->bind(std::make_unique<MacPlanSheetPresenter>(
        main_, MacPlanSheetPresenter::Deps{subscription_,
                                           [this] { QTimer::singleShot(0, this, [this] { root_.plansClosed(); }); },
                                           [](const std::string& url, std::function<void(bool)> done) {
                                               // done reports whether the payment page opened; the
                                               // opener decides this as described in its header,
                                               // and the answer reaches the presenter on the main
                                               // thread.
                                               BrowserOpener::open(url, std::move(done));
                                           }}));
    return sheet;
}

}  // namespace kavri
