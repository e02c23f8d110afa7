/*
 * Builds the gallery of named sheet screenshots: each entry pairs a name with a lambda. When run,
 * the lambda fills a menu or plan sheet state, lays the sheet out at a fixed size and grabs it as
 * an image. Account fixtures and update inputs go through menu(), which asks the presenters for
 * the status line and update control. listed() builds the four plan rows and can mark one of them
 * busy. all() captures the caller's clock by reference, so the clock must outlive the returned
 * screens. ownerMenu and listedPlans hand back live widgets owned by the given parent instead of
 * images.
 */
#include "ui/screens/sheet_screens.h"

#include <QCoreApplication>
#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>

#include <chrono>
#include <cmath>

#include "ui/sheets/mac_menu_sheet.h"
#include "ui/sheets/mac_menu_sheet_presenter.h"
#include "ui/sheets/mac_plan_sheet.h"
#include "ui/sheets/mac_plan_sheet_presenter.h"

namespace kavri {

namespace {

using namespace std::chrono_literals;
using Phase = MacUpdater::Phase;

// The sheets' content below the bottom sheet's grabber (8 + 5 + 4 points).
constexpr double width = 361;
constexpr double grabber = 17;
// Both heights leave out the grabber, so the 520-point menu sheet draws 503 points of content and
// the 430-point plan sheet draws 413.
constexpr double menuHeight = 520 - grabber;
constexpr double plansHeight = 430 - grabber;

QImage draw(QWidget& sheet, double height, bool scrolledToEnd = false) {
    // The height is rounded up, so a fractional height never cuts off the last row of pixels.
    sheet.resize(int(width), int(std::ceil(height)));
    sheet.show();
    // Posted layout requests are delivered before grabbing, so child geometry and the scroll bar's
    // maximum match the laid-out content when they are read.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (scrolledToEnd) {
        // Only the first scroll area found is moved; a sheet without one is grabbed as laid out.
        if (auto* scroll = sheet.findChild<QScrollArea*>()) {
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        }
    }
    QImage image = sheet.grab().toImage();
    // Hiding after the grab keeps the parentless sheet from staying on screen between shots.
    sheet.hide();
    return image;
}

// A fixture for one account; absent fields reach statusLine as empty optionals.
struct Account {
    std::optional<SubscriptionState> state;
    std::optional<std::int64_t> daysLeft;
    std::optional<Date> expiresAt;
    bool referral = false;
};

MacMenuSheetState menu(const Account& a, const UpdateControl::Inputs& update, Clock& clock) {
    MacMenuSheetState s;
    s.idLine = MacMenuSheetPresenter::idText(4217);
    const auto line = MacMenuSheetPresenter::statusLine(a.state, a.daysLeft, a.expiresAt, clock);
    s.statusText = line.text;
    s.statusColor = line.color;
    s.installedVersion = "1.0 (5)";
    // The highlight compares the fixture's latest build with the installed build 5 that updateIn
    // always supplies.
    s.versionHighlighted = UpdateControl::hasNewer(update.latest, update.currentBuild);
    s.update = UpdateControl::of(update);
    s.showsReferral = a.referral;
    s.referralEnabled = a.referral;
    return s;
}

UpdateControl::Inputs updateIn(Phase phase, bool checking, std::optional<AppUpdateInfo> latest) {
    // The current build is fixed at 5, matching the installed "1.0 (5)" text and the `same`
    // fixture; `newer` carries build 6.
    return {std::move(phase), checking, std::move(latest), 5};
}

const AppUpdateInfo newer{6, "1.1", "Kavri-6.dmg"};
const AppUpdateInfo same{5, "1.0", "Kavri-5.dmg"};

QImage menuScreen(const MacMenuSheetState& s, bool scrolledToEnd) {
    MacMenuSheet sheet;
    sheet.setState(s);
    return draw(sheet, menuHeight, scrolledToEnd);
}

QImage plansScreen(const MacPlanSheetState& s) {
    MacPlanSheet sheet;
    sheet.setState(s);
    return draw(sheet, plansHeight);
}

MacPlanSheetState listed(std::optional<std::string> busy) {
    MacPlanSheetState s;
    s.loading = false;
    // A row is busy only when its key equals `busy`, and enabled only when nothing is busy, so
    // listed("y1") shows the year row busy and all four rows disabled.
    const auto row = [&](std::string key, std::string title, std::string subtitle, std::string price, bool pro) {
        return MacPlanSheetState::Row{key, std::move(title), std::move(subtitle), std::move(price), pro,
                                      busy == key, !busy};
    };
    s.rows = {row("m1", "Месяц", "на 30 дней", "390 ₽", false),
              row("q1", "Три месяца", "на 92 дня · выгоднее на 15%", "990 ₽", false),
              row("y1", "Год", "на 365 дней · два месяца в подарок, лучший выбор для всей семьи", "2990 ₽", true),
              row("f1", "Семейный год", "на 365 дней · до 5 устройств", "4990 ₽", true)};
    return s;
}

// The owner pays by autopay, expires 150 days after the clock's current wall time and sees the
// referral entry.
Account ownerAccount(Clock& clock) { return {SubscriptionState::paidAutopay, {}, clock.wallNow() + 24h * 150, true}; }

}  // namespace

QWidget* SheetScreens::ownerMenu(Clock& clock, QWidget* parent) {
    auto* sheet = new MacMenuSheet(parent);
    // The widget belongs to `parent`; the update control is idle, with no check running and no
    // known release.
    sheet->setState(menu(ownerAccount(clock), updateIn(Phase{}, false, std::nullopt), clock));
    return sheet;
}

QWidget* SheetScreens::listedPlans(QWidget* parent) {
    auto* sheet = new MacPlanSheet(parent);
    sheet->setState(listed(std::nullopt));
    return sheet;
}

std::vector<ScreenGallery::Screen> SheetScreens::all(Clock& clock) {
    const Account owner = ownerAccount(clock);
    // The member is on a trial with 5 days left and has no referral entry.
    const Account member{SubscriptionState::trial, 5, {}, false};
    const auto idle = updateIn(Phase{}, false, std::nullopt);
    // The confirmations that stand in for a copied line for 1.6 s.
    auto copiedID = menu(owner, idle, clock);
    // The copied-ID confirmation replaces the ID line and draws it in the accent colour.
    copiedID.idLine = "Скопировано";
    copiedID.idColor = PaletteColor::accent;
    auto copiedLink = menu(owner, idle, clock);
    copiedLink.referralText = "Ссылка скопирована";
    // States are captured by value, so each shot is built anew when its lambda runs; only the
    // clock is shared.
    std::vector<ScreenGallery::Screen> screens{
        {"menu-owner", [=, &clock] { return menuScreen(menu(owner, idle, clock), false); }},
        {"menu-copied-id", [=] { return menuScreen(copiedID, false); }},
        {"menu-copied-link", [=] { return menuScreen(copiedLink, true); }},
        {"menu-owner-end", [=, &clock] { return menuScreen(menu(owner, idle, clock), true); }},
        {"menu-member", [=, &clock] { return menuScreen(menu(member, idle, clock), false); }},
        {"menu-member-end", [=, &clock] { return menuScreen(menu(member, idle, clock), true); }},
        {"plans-loading", [] { return plansScreen(MacPlanSheetState{}); }},
        {"plans-listed", [] { return plansScreen(listed(std::nullopt)); }},
        {"plans-buying", [] { return plansScreen(listed("y1")); }},
        {"plans-no-browser",
         [] {
             auto s = listed(std::nullopt);
             // The no-browser shot adds the manual payment caption and a fixture address under the
             // listed plans.
             s.manualCaption = MacPlanSheetPresenter::manualCaption;
             s.manualAddress = "http://127.0.0.1:18088/pay/7f3c2a9e-1b4d-4c8e-9a61-2d5f0e8b3c17";
             return plansScreen(s);
         }},
    };
    // Every update phase is drawn on the owner's menu scrolled to its end, in the order listed.
    const std::pair<const char*, UpdateControl::Inputs> phases[] = {
        {"update-checking", updateIn(Phase{}, true, std::nullopt)},
        {"update-up-to-date", updateIn(Phase{}, false, same)},
        {"update-newer", updateIn(Phase{}, false, newer)},
        {"update-downloading-start", updateIn(Phase::downloading(0), false, newer)},
        {"update-downloading", updateIn(Phase::downloading(0.427), false, newer)},
        {"update-verifying", updateIn(Phase::verifying(), false, newer)},
        {"update-installing", updateIn(Phase::installing(), false, newer)},
        {"update-failed", updateIn(Phase::failed(MacUpdater::signatureBrokenText), false, newer)},
    };
    for (const auto& phase : phases) {
        // `in` copies the phase's inputs into each lambda, so they stay valid after the loop.
        screens.push_back(
            {phase.first, [=, in = phase.second, &clock] { return menuScreen(menu(owner, in, clock), true); }});
    }
    return screens;
}

}  // namespace kavri
