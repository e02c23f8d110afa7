/*
 * Builds a catalogue of named pictures of the app's main window, its sheets, setup guide, halo and
 * tray menu, each drawn off-screen from a view state made by hand. Every picture reads one shared
 * fake clock, so durations, days left and device ages come out the same on every run. State
 * helpers (connected, blocked, tunnel, withStack, stackList, ownerSheet and the like) feed drawing
 * helpers (window, inPanel, withAlert, setupGuide, trayMenu), which all end in grab.
 * ScreenGallery::all pairs each name with a lambda that draws only when called and appends
 * SheetScreens' own screens; render looks a screen up by name.
 */
#include "ui/screens/screen_gallery.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QWidget>

#include <chrono>
#include <cmath>
#include <memory>

#include "platform/runtime/fake_clock.h"
#include "ui/main/logo_button.h"
#include "ui/main/mac_bottom_sheet.h"
#include "ui/main/mac_root_view.h"
#include "ui/main/stack/protocol_screen_presenter.h"
#include "ui/main/stack/stack_sheet_presenter.h"
#include "ui/main/stack/stack_sheet_view.h"
#include "ui/main/mac_setup_guide_presenter.h"
#include "ui/main/mac_setup_guide_view.h"
#include "ui/object_names.h"
#include "ui/screens/sheet_screens.h"
#include "ui/shell/mac_menu_presenter.h"
#include "ui/shell/mac_menu_view.h"
#include "ui/sheets/mac_devices_sheet.h"
#include "ui/sheets/mac_devices_sheet_presenter.h"
#include "ui/style/palette.h"

namespace kavri {

namespace {

using namespace std::chrono_literals;

// The same moment for every picture: a connection up for 1:02:05.
const Clock::WallTime connectedAt{std::chrono::seconds(1'765'400'000)};
// A function-local static, built on the first call and shared by every picture after it; its now
// sits 3725 s (3600 + 120 + 5) after connectedAt.
FakeClock& fixedClock() {
    static FakeClock clock(connectedAt + 3725s);
    return clock;
}

// `widget` drawn at its device pixel ratio, cut to the window's
// fractional height when it is a whole window.
QImage grab(QWidget& widget, QSizeF points) {
    // Shown first so the widget is laid out at its real size before it is drawn, and hidden again
    // so the next picture starts from a hidden widget.
    widget.show();
    QImage image = widget.grab().toImage();
    const double dpr = image.devicePixelRatio();
    // Points times the ratio, rounded half away from zero: a width of 100.5 points gives 201
    // pixels at ratio 2 and 101 at ratio 1.
    const QSize pixels(int(std::lround(points.width() * dpr)), int(std::lround(points.height() * dpr)));
    // The cut runs from the top-left corner, so only the bottom and right edges beyond the
    // fractional size are dropped.
    image = image.copy(QRect(QPoint(0, 0), pixels));
    // Set again so that the cut image still measures `points` in device-independent units.
    image.setDevicePixelRatio(dpr);
    widget.hide();
    return image;
}

// The halo alone, in the middle of a window's backdrop.
QImage haloAlone(bool active) {
    // The halo's parent, filled with the window's background colour so the halo is drawn against
    // what it sits on in the window.
    QWidget backdrop;
    backdrop.setAutoFillBackground(true);
    QPalette p;
    p.setColor(QPalette::Window, Palette::background());
    backdrop.setPalette(p);
    // Owned by the backdrop through Qt's parent, so it is deleted with the backdrop when this
    // function returns.
    auto* view = new MorvelHaloView(268, fixedClock(), &backdrop);
    // The window's size rounded up to whole pixels; grab cuts the picture back to the fractional
    // size.
    backdrop.setFixedSize(int(std::ceil(ScreenGallery::windowWidth)), int(std::ceil(ScreenGallery::windowHeight)));
    // Centred by integer division, so an odd difference leaves the extra pixel on the right or
    // bottom.
    view->move((backdrop.width() - view->width()) / 2, (backdrop.height() - view->height()) / 2);
    view->halo().setActive(active);
    // A start moment only for the active halo; the inactive one gets none.
    view->halo().setConnectedSince(active ? std::optional(connectedAt) : std::nullopt);
    return grab(backdrop, QSizeF(ScreenGallery::windowWidth, ScreenGallery::windowHeight));
}

// The main window's content in one state.
QImage window(const MacRootViewState& state) {
    // A view of its own for each picture, on the shared fixed clock.
    MacRootView view(fixedClock());
    view.setState(state);
    return grab(view, QSizeF(ScreenGallery::windowWidth, ScreenGallery::windowHeight));
}

// The banner is chosen against the fixed clock, so any end date in `account` is counted from the
// same moment on every run.
MacRootViewState withAccount(MacRootViewState s, AccountBanner::Account account) {
    s.banner = AccountBanner::choose(account, fixedClock());
    return s;
}

// The three blocked screens in `all` differ only in the account given to withAccount; this sets
// RootStatus's first flag and dims and disables the connect button on top of it.
MacRootViewState blocked(MacRootViewState s) {
    s.status = RootStatus::of(true, false, VPNManager::Status::of(VPNManager::Status::Kind::disconnected));
    s.connectOpacity = 0.4;
    s.connectEnabled = false;
    return s;
}

// The account ends 200 days after connectedAt, which is 200 days less 3725 s after the clock's
// now.
MacRootViewState connected() {
    MacRootViewState s;
    s.status = RootStatus::of(false, false, VPNManager::Status::of(VPNManager::Status::Kind::connected));
    s.haloActive = true;
    s.connectedSince = connectedAt;
    s.connected = true;
    s.connectLabel = "Отключить";
    return withAccount(s, {false, SubscriptionState::paidAutopay, std::nullopt, connectedAt + 24h * 200, ""});
}

// The window while the tunnel has `kind`: its caption, the spinner on the
// connect button while the status is on its way.
MacRootViewState tunnel(VPNManager::Status status) {
    // Only connecting, reasserting and disconnecting put the spinner on the button; any other kind
    // leaves connectBusy false.
    MacRootViewState s;
    const auto kind = status.kind;
    s.status = RootStatus::of(false, false, status);
    s.connectBusy = kind == VPNManager::Status::Kind::connecting || kind == VPNManager::Status::Kind::reasserting ||
                    kind == VPNManager::Status::Kind::disconnecting;
    return s;
}
// A status from its kind alone, for the kinds that carry no failure text.
MacRootViewState tunnel(VPNManager::Status::Kind kind) { return tunnel(VPNManager::Status::of(kind)); }

// The stack card on the automatic choice, open to choosing by hand or locked.
MacRootViewState withAutoStack(MacRootViewState s, bool manualAllowed) {
    // The effective location differs from the chosen one: the card shows the automatic choice and
    // what it resolved to.
    StackAPI::Snapshot stack;
    stack.manualAllowed = manualAllowed;
    stack.location.mode = "auto";
    stack.location.label = "Автоматически";
    stack.location.online = true;
    stack.effective = StackAPI::Snapshot::Effective{"Нидерланды", "NL", "VLESS Reality"};
    s.showsStackCard = true;
    s.stack = stack;
    return s;
}

// The main window with the "Локация" alert over it, drawn where the dialog
// opens: in the middle of the window.
QImage withAlert(const MacRootViewState& state) {
    // The alert is grabbed on its own and painted over the window's picture, centred in points.
    MacRootView view(fixedClock());
    view.setState(state);
    view.show();
    // Lets the view finish its pending work so the alert exists and can be found by name before it
    // is drawn.
    QCoreApplication::processEvents();
    QImage image = grab(view, QSizeF(ScreenGallery::windowWidth, ScreenGallery::windowHeight));
    auto* alert = view.findChild<QWidget*>(ObjectName::stackAlert);
    // No alert found means the screen's picture is an empty image.
    if (!alert) return {};
    alert->adjustSize();
    const QImage dialog = alert->grab().toImage();
    QPainter p(&image);
    // Pixels divided by the ratio give points: a 600 by 400 pixel dialog at ratio 2 is 300 by 200
    // points, placed at ((width − 300) / 2, (height − 200) / 2).
    const QSizeF size = QSizeF(dialog.size()) / dialog.devicePixelRatio();
    const QPointF at((ScreenGallery::windowWidth - size.width()) / 2, (ScreenGallery::windowHeight - size.height()) / 2);
    p.drawImage(QRectF(at, size), dialog);
    p.end();
    return image;
}

// The stack card on the connected window: a location chosen by hand, in one
// of its marks.
MacRootViewState withStack(MacRootViewState s, bool manualAllowed, bool online, bool busy) {
    // `online` and `busy` choose the card's mark; the effective city differs from the chosen
    // country's label on purpose, as the card shows both.
    StackAPI::Snapshot stack;
    stack.manualAllowed = manualAllowed;
    stack.location.mode = "manual";
    stack.location.label = "Германия";
    stack.location.countryCode = "de";
    stack.location.online = online;
    stack.effective = StackAPI::Snapshot::Effective{"Франкфурт", "DE", "VLESS Reality"};
    s.showsStackCard = true;
    s.stack = stack;
    s.stackCardBusy = busy;
    return s;
}

// The main window with sheet `index` (menu, plans, devices, stack) open
// over it, holding what `build` makes, scrolled so that the control named
// `scrollTo` shows.
QImage inPanel(int index, const MacBottomSheet::ContentBuilder& build, const char* scrollTo = nullptr) {
    // Index 0 to 3 opens the menu, plans, devices or stack sheet; any other index sets content but
    // opens none of them.
    MacRootView view(fixedClock());
    view.setSheetContent(index, build);
    MacRootViewState s;
    s.showMenu = index == 0;
    s.showPlans = index == 1;
    s.showDevices = index == 2;
    s.showStack = index == 3;
    view.setState(s);
    view.show();
    QCoreApplication::processEvents();  // the lists lay out and decide on their indicators
    // Walks up from the named control to its nearest scroll area and asks it to bring the control
    // into view with a 60-pixel vertical margin; a name that matches nothing leaves the loop
    // unentered and the list unscrolled.
    if (scrollTo) {
        auto* target = view.findChild<QWidget*>(scrollTo);
        for (QWidget* w = target; w; w = w->parentWidget())
            if (auto* area = qobject_cast<QScrollArea*>(w)) {
                area->ensureWidgetVisible(target, 0, 60);
                break;
            }
    }
    return grab(view, QSizeF(ScreenGallery::windowWidth, ScreenGallery::windowHeight));
}

// The main window with the stack sheet open over it in one state.
QImage stackSheet(const StackSheetState& state) {
    // `state` is taken by reference; it lives through the whole inPanel call, during which the
    // view and its builder exist.
    return inPanel(3, [&state](QWidget* parent) {
        auto* content = new StackSheetView(parent);
        content->setState(state);
        return content;
    });
}

// Every location gets a server figure 120 s old, younger than RootFlows::freshLatencySeconds
// (901), and offers reality and hy2.
StackAPI::Catalog::Location stackLocation(std::string id, std::string title, std::string country,
                                          std::optional<std::int64_t> rtt, std::optional<bool> online = {}) {
    StackAPI::Catalog::Location l;
    l.id = std::move(id);
    l.title = std::move(title);
    l.countryCode = std::move(country);
    l.rttMs = rtt;
    l.rttAgeSec = 120;
    l.online = online;
    l.protocols = {"reality", "hy2"};
    return l;
}

// Five locations, Germany chosen and measured at 38 ms.
StackSheetState stackList(bool manual) {
    // Turkey has no server figure and the US is marked offline, so the list shows those cases next
    // to measured rows.
    const StackAPI::Catalog::Location locations[] = {
        stackLocation("de", "Германия", "de", 120),         stackLocation("nl", "Нидерланды", "NL", 95),
        stackLocation("fi", "Финляндия", "FI", 240),        stackLocation("tr", "Турция", "TR", {}),
        stackLocation("us", "США", "US", 180, false),
    };
    StackSheetState s;
    s.content = StackSheetState::Content::list;
    s.manualAllowed = manual;
    s.autoRow = {"Автоматически", "Самая быстрая локация сейчас", false};
    for (const auto& l : locations)
        s.rows.push_back(StackSheetPresenter::rowOf(l, manual, l.id == "de", l.id == "de" ? std::optional(38) : std::nullopt));
    return s;
}

// The automatic choice current: no location row is marked.
StackSheetState stackListOnAuto() {
    // Starts from stackList(true) to keep its content kind, manual permission and automatic row
    // texts, then replaces every row with one that is neither current nor measured.
    StackSheetState s = stackList(true);
    s.autoRow.current = true;
    s.rows.clear();
    for (const auto& l : {stackLocation("de", "Германия", "de", 120), stackLocation("nl", "Нидерланды", "NL", 95),
                          stackLocation("fi", "Финляндия", "FI", 240), stackLocation("tr", "Турция", "TR", {}),
                          stackLocation("us", "США", "US", 180, false)})
        s.rows.push_back(StackSheetPresenter::rowOf(l, true, false, std::nullopt));
    return s;
}

// The protocol screen of the Netherlands, `selected` chosen before; the
// location offline when `online` is false.
StackSheetState protocolScreen(std::string selected = "hy2", bool online = true) {
    // Built on the list state so the protocol screen opens over the five locations.
    StackSheetState s = stackList(true);
    // When online, the flag is left unset rather than set to true.
    auto location = stackLocation("nl", "Нидерланды", "NL", 95, online ? std::nullopt : std::optional(false));
    location.protocols = {"reality", "hy2"};
    const std::vector<StackAPI::Catalog::Proto> protocols = {
        {"reality", "Reality", std::string("Обычно подходит лучше всего"), std::string("РЕКОМЕНДУЕМ")},
        {"hy2", "Hysteria 2", std::string("Когда сеть теряет пакеты"), std::nullopt},
        {"ws", "WebSocket", std::string("Когда всё остальное режут"), std::nullopt},
    };
    // The catalogue lists three protocols while the location offers two, so choosing "ws" draws
    // the screen for a protocol the location lacks.
    s.protocolScreen = ProtocolScreenPresenter::stateOf({location, protocols, std::move(selected), 41}, {}, false);
    return s;
}

// The connected window with the plans sheet open over it, holding a
// stand-in for its content.
QImage sheetOpen() {
    // Sheet 1 is the plans sheet; the state sets showPlans to match.
    MacRootView view(fixedClock());
    view.setSheetContent(1, [](QWidget* parent) {
        auto* label = new QLabel("Содержимое", parent);
        label->setAlignment(Qt::AlignCenter);
        label->setStyleSheet("color: rgba(255, 255, 255, 0.35);");
        return label;
    });
    MacRootViewState s = connected();
    s.showPlans = true;
    view.setState(s);
    return grab(view, QSizeF(ScreenGallery::windowWidth, ScreenGallery::windowHeight));
}

// The window's setup guide in one state of the extension installer.
QImage setupGuide(const SystemExtensionInstaller::State& installer) {
    // The root view's state opens the guide first; the guide then gets its own state from the
    // installer's.
    MacRootView view(fixedClock());
    MacRootViewState s;
    s.showsSetupGuide = true;
    view.setState(s);
    view.setupGuide().setState(MacSetupGuidePresenter::stateFor(installer));
    return grab(view, QSizeF(ScreenGallery::windowWidth, ScreenGallery::windowHeight));
}

// The tray's pull-down menu for a tunnel status and subscription ID.
QImage trayMenu(const VPNManager::Status& status, std::optional<std::int64_t> subscriptionID) {
    // The tray menu is drawn at its own adjusted size, not the window's.
    QMenu menu;
    MacMenuView view(menu);
    view.setState(MacMenuPresenter::stateFor(status, subscriptionID));
    menu.adjustSize();
    return grab(menu, QSizeF(menu.size()));
}
QImage trayMenu(VPNManager::Status::Kind kind, std::optional<std::int64_t> subscriptionID) {
    return trayMenu(VPNManager::Status::of(kind), subscriptionID);
}

// The main window with the devices sheet open over it, drawing `state`,
// scrolled so that the control named `scrollTo` shows.
QImage devicesSheet(const MacDevicesSheetViewState& state, const char* scrollTo = nullptr) {
    // Sheet 2 is the devices sheet.
    return inPanel(
        2,
        [&state](QWidget* parent) {
            auto* sheet = new MacDevicesSheet(parent);
            sheet->setState(state);
            return sheet;
        },
        scrollTo);
}

// A device record; the comma expressions are plain assignments in order.
DeviceLinkAPI::Device device(std::string id, std::string name, std::string platform, bool blocked, bool current,
                             std::optional<Clock::WallTime> added) {
    DeviceLinkAPI::Device d;
    d.id = std::move(id), d.name = std::move(name), d.platform = std::move(platform);
    d.blocked = blocked, d.current = current, d.addedAt = added;
    return d;
}

// An owner's subscription with a limit of 5 and `devices`, this Mac first;
// none loaded yet when `loaded` is false.
MacDevicesSheetViewState ownerSheet(const std::vector<DeviceLinkAPI::Device>& devices, bool loaded = true) {
    using P = MacDevicesSheetPresenter;
    // Rows start at index 1, so the first device is counted in the usage text but gets no row.
    MacDevicesSheetViewState s;
    s.showsDevices = true;
    s.usageText = P::usageText(loaded, 5, devices);
    for (std::size_t i = 1; i < devices.size(); ++i) {
        const auto& d = devices[i];
        // The last field is true for each row but the last: with four devices, rows 1, 2 and 3 get
        // true, true, false.
        s.rows.push_back({d.id, P::platformTitle(d), P::addedText(d), !d.blocked, i + 1 < devices.size()});
    }
    s.section = MacDevicesSheetViewState::Section::share;
    return s;
}

// Three other devices, one of them removed.
MacDevicesSheetViewState ownerSheet() {
    // This Mac plus three others; "a1" is blocked, so its row gets false in the fourth field, and
    // "w1" has neither name nor added time.
    return ownerSheet({
        device("me", "Этот Mac", "macos", false, true, connectedAt),
        device("p1", "iPhone Анны", "ios", false, false, connectedAt - 24h * 40),
        device("w1", "", "windows", false, false, std::nullopt),
        device("a1", "Samsung", "android", true, false, connectedAt - 24h * 90),
    });
}

// Every one of the five places taken.
MacDevicesSheetViewState fullSheet() {
    // Five devices against a limit of five.
    return ownerSheet({
        device("me", "Этот Mac", "macos", false, true, connectedAt),
        device("p1", "iPhone Анны", "ios", false, false, connectedAt - 24h * 40),
        device("w1", "Работа", "windows", false, false, connectedAt - 24h * 12),
        device("a1", "Samsung", "android", false, false, connectedAt - 24h * 90),
        device("f1", "", "firefox", false, false, std::nullopt),
    });
}

// A join under way, the code typed in full.
MacDevicesSheetViewState joiningSheet() {
    // The owner's list with the join section in front and the confirm button's label showing the
    // join in progress.
    auto s = ownerSheet();
    s.section = MacDevicesSheetViewState::Section::join;
    s.joinExplanation = "Введите код с устройства, откуда переносите";
    s.entered = "K7M2X9";
    s.confirmLabel = "Переносим…";
    return s;
}

}  // namespace

// Nothing is drawn here: each entry holds a lambda that builds and grabs its screen only when
// called.
std::vector<ScreenGallery::Screen> ScreenGallery::all() {
    std::vector<Screen> screens{
        {"main-inactive", [] { return window(MacRootViewState{}); }},
        {"main-connected", [] { return window(connected()); }},
        {"main-blocked", [] {
             // The blocked screens differ only in the account's first flag and its last text.
             return window(blocked(withAccount({}, {true, SubscriptionState::expired, {}, {}, "paid_autopay"})));
         }},
        {"main-expired", [] {
             return window(blocked(withAccount({}, {false, SubscriptionState::expired, {}, {}, "paid_autopay"})));
         }},
        {"main-trial-ended", [] {
             return window(blocked(withAccount({}, {false, SubscriptionState::expired, {}, {}, "trial"})));
         }},
        {"main-trial", [] { return window(withAccount({}, {false, SubscriptionState::trial, 2, {}, ""})); }},
        {"main-charge-failed", [] {
             return window(withAccount({}, {false, SubscriptionState::chargeFailed, {}, {}, "paid_autopay"}));
         }},
        {"main-stack-chevron", [] { return window(withStack(connected(), true, true, false)); }},
        {"main-stack-offline", [] { return window(withStack(connected(), true, false, false)); }},
        {"main-stack-pro", [] { return window(withStack(connected(), false, true, false)); }},
        {"main-stack-switching", [] {
             auto s = withStack(connected(), true, true, true);
             // Both the card and the connect button show busy together.
             s.connectBusy = true;  // the reconnect under way
             return window(s);
         }},
        {"main-stack-auto", [] { return window(withAutoStack(connected(), true)); }},
        {"main-stack-auto-locked", [] { return window(withAutoStack(connected(), false)); }},
        {"main-stack-alert", [] {
             auto s = withStack(connected(), true, true, false);
             // The same text as RootFlows::unavailableText, written out again here.
             s.stackError = "Сейчас эта локация недоступна — попробуйте другую.";
             return withAlert(s);
         }},
        {"main-connecting", [] { return window(tunnel(VPNManager::Status::Kind::connecting)); }},
        {"main-toggling", [] {
             auto s = tunnel(VPNManager::Status::Kind::disconnected);
             // Replaces tunnel's status with one that sets RootStatus's second flag, with the logo
             // disabled and the button busy.
             s.status = RootStatus::of(false, true, VPNManager::Status::of(VPNManager::Status::Kind::disconnected));
             s.connectBusy = true;
             s.logoEnabled = false;
             return window(s);
         }},
        {"main-reasserting", [] { return window(tunnel(VPNManager::Status::Kind::reasserting)); }},
        {"main-disconnecting", [] { return window(tunnel(VPNManager::Status::Kind::disconnecting)); }},
        {"main-invalid", [] { return window(tunnel(VPNManager::Status::Kind::invalid)); }},
        {"main-failed", [] {
             return window(tunnel(VPNManager::Status::failed("VPN configuration: the profile could not be saved")));
         }},
        {"main-failed-long", [] {
             // A long failure text under a stack card and a paid account, so the caption competes
             // with the card and banner for room.
             auto s = withStack(tunnel(VPNManager::Status::failed(longFailure)), true, true, false);
             return window(withAccount(s, {false, SubscriptionState::paidAutopay, std::nullopt,
                                           connectedAt + 24h * 200, ""}));
         }},
        {"main-failed-long-plain", [] { return window(tunnel(VPNManager::Status::failed(longFailure))); }},
        {"main-failed-too-long", [] {
             std::string text;
             // Five copies, each followed by a space, so the text ends in a space.
             for (int i = 0; i < 5; ++i) text += std::string(longFailure) + " ";
             auto s = withStack(tunnel(VPNManager::Status::failed(text)), true, true, false);
             return window(withAccount(s, {false, SubscriptionState::paidAutopay, std::nullopt,
                                           connectedAt + 24h * 200, ""}));
         }},
        {"main-trial-until", [] {
             return window(withAccount({}, {false, SubscriptionState::trial, 5, connectedAt + 24h * 10, ""}));
         }},
        {"main-paid-cancelled", [] {
             return window(withAccount({}, {false, SubscriptionState::paidCancelled, {}, connectedAt + 24h * 10, ""}));
         }},
        {"halo-inactive", [] { return haloAlone(false); }},
        {"halo-active", [] { return haloAlone(true); }},
        {"stack-loading", [] { return stackSheet({}); }},
        {"stack-failed", [] {
             // Only the content kind changes from the default state that stack-loading draws.
             StackSheetState s;
             s.content = StackSheetState::Content::failed;
             return stackSheet(s);
         }},
        {"stack-list", [] { return stackSheet(stackList(true)); }},
        {"stack-list-auto", [] { return stackSheet(stackListOnAuto()); }},
        {"stack-locked", [] { return stackSheet(stackList(false)); }},
        {"stack-protocol", [] { return stackSheet(protocolScreen()); }},
        {"stack-protocol-offline", [] { return stackSheet(protocolScreen("hy2", false)); }},
        {"stack-protocol-not-here", [] { return stackSheet(protocolScreen("ws")); }},
        {"sheet-open", [] { return sheetOpen(); }},
        {"menu-in-panel", [] {
             // The menu content comes from SheetScreens, built on the same fixed clock.
             return inPanel(0, [](QWidget* parent) { return SheetScreens::ownerMenu(fixedClock(), parent); });
         }},
        {"plans-in-panel", [] { return inPanel(1, [](QWidget* parent) { return SheetScreens::listedPlans(parent); }); }},
        {"setup-not-in-applications", [] { return setupGuide({SystemExtensionInstaller::State::Kind::notInApplications}); }},
        {"setup-needs-approval", [] { return setupGuide({SystemExtensionInstaller::State::Kind::needsApproval}); }},
        {"setup-needs-reboot", [] { return setupGuide({SystemExtensionInstaller::State::Kind::needsReboot}); }},
        {"setup-failed", [] {
             // A failure state carries its own text instead of a kind alone.
             return setupGuide(SystemExtensionInstaller::State::failed(
                 "Не удалось переместить в «Программы» — перетащите вручную"));
         }},
        {"setup-approval-cancelled", [] {
             // A failure text joined from the installer's two fixed texts and a command line, to
             // draw the longest message the guide may show.
             return setupGuide(SystemExtensionInstaller::State::failed(
                 std::string(SystemExtensionInstaller::approvalCancelledText) + " " +
                 SystemExtensionInstaller::inTerminalText +
                 " sudo /home/anna/Applications/Kavri.app/Contents/MacOS/kavri-engine-grant install --user 1000"
                 " --engine /home/anna/.cache/kavri/engine/v1.12.25/sing-box"));
         }},
        {"setup-installing", [] { return setupGuide({SystemExtensionInstaller::State::Kind::installing}); }},
        {"tray-menu-disconnected", [] { return trayMenu(VPNManager::Status::Kind::disconnected, 42); }},
        {"tray-menu-connecting", [] { return trayMenu(VPNManager::Status::Kind::connecting, 42); }},
        {"tray-menu-connected", [] { return trayMenu(VPNManager::Status::Kind::connected, 42); }},
        {"tray-menu-reasserting", [] { return trayMenu(VPNManager::Status::Kind::reasserting, 42); }},
        {"tray-menu-disconnecting", [] { return trayMenu(VPNManager::Status::Kind::disconnecting, 42); }},
        {"tray-menu-failed", [] { return trayMenu(VPNManager::Status::failed("VPN configuration: broken"), 42); }},
        {"devices-listed", [] { return devicesSheet(ownerSheet()); }},
        {"devices-loading", [] {
             // Only this Mac and not loaded, so the sheet has no rows and the usage text is built
             // with loaded false.
             return devicesSheet(ownerSheet({device("me", "Этот Mac", "macos", false, true, connectedAt)}, false));
         }},
        {"devices-full", [] { return devicesSheet(fullSheet()); }},
        {"devices-share-busy", [] {
             auto s = ownerSheet();
             s.shareLabel = "Готовим…";
             s.shareEnabled = false;
             // Scrolled so the disabled share button shows in the picture.
             return devicesSheet(s, ObjectName::devicesShowCode);
         }},
        {"devices-joining", [] { return devicesSheet(joiningSheet(), ObjectName::devicesConfirm); }},
        {"devices-unlinking", [] {
             // A member's sheet: no device list or usage text, only the unlink button, here
             // disabled while it runs.
             MacDevicesSheetViewState s;
             s.section = MacDevicesSheetViewState::Section::member;
             s.unlinkLabel = "Отвязываем…";
             s.unlinkEnabled = false;
             return devicesSheet(s);
         }},
        {"devices-share-code", [] {
             auto s = ownerSheet();
             s.code = "K7M2X9";
             // The QR image encodes the link prefix followed by the code.
             s.qr = MacDevicesSheetPresenter::qrImage(std::string(MacDevicesSheetPresenter::linkPrefix) + *s.code);
             // Passed as a literal equal to ObjectName::devicesCode.
             return devicesSheet(s, "devicesCode");
         }},
        {"devices-join-error", [] {
             auto s = ownerSheet();
             s.section = MacDevicesSheetViewState::Section::join;
             // The join section with a failure message in the danger colour and the confirm button
             // enabled and fully opaque.
             s.joinExplanation =
                 "Раздать можно только оплаченную подписку. Чтобы перенести доступ сюда — введите код с того устройства";
             s.entered = "K7M2X9";
             s.confirmEnabled = true;
             s.confirmOpacity = 1;
             s.message = "Код не подошёл или уже истёк — попросите новый";
             s.messageColor = PaletteColor::danger;
             return devicesSheet(s, "devicesMessage");
         }},
        {"devices-member", [] {
             // The member section in its default state, with the unlink button as the state's
             // defaults leave it.
             MacDevicesSheetViewState s;
             s.section = MacDevicesSheetViewState::Section::member;
             return devicesSheet(s);
         }},
    };
    // SheetScreens' screens come after these, drawn with the same fixed clock.
    for (auto& screen : SheetScreens::all(fixedClock())) screens.push_back(std::move(screen));
    return screens;
}

// Builds the whole list on each call and returns the first screen with a matching name, so a
// duplicate name draws only its first entry; an unknown name gives a null image.
QImage ScreenGallery::render(const std::string& name) {
    for (const auto& screen : all())
        if (screen.name == name) return screen.render();
    return {};
}

}  // namespace kavri
