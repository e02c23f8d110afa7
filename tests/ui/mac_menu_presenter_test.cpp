/*
 * Tests for the tray menu, in three layers. First, a table checks the pure rule that maps a tunnel
 * status and an optional subscription ID to the menu's texts and enabled state. Next, the Qt view
 * draws that state onto a QMenu's actions and emits a signal when connect is chosen. Last, the
 * presenter runs over a real subscription store and VPN manager on the fixture's main executor. It
 * follows the tunnel, counts its choices through the callbacks it was given, and ends the app on
 * window close only when there is no tray.
 */
#include "ui/shell/mac_menu_presenter.h"

#include <QAction>
#include <QMenu>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "core/kavri_http.h"
#include "platform/runtime/fake_clock.h"
#include "platform/runtime/log.h"
#include "tests/support/vpn_fixture.h"
#include "tests/ui/qt_app.h"
#include "ui/object_names.h"
#include "ui/shell/mac_menu_view.h"

namespace kavri {
namespace {

using Kind = VPNManager::Status::Kind;
using Status = VPNManager::Status;

TEST(MacMenuPresenterRuleTest, TheItemsByStatusAndSubscription) {
    const std::optional<std::int64_t> none;
    // Connected with an ID shows the ID padded to four digits: 42 gives 0042, 0 gives 0000, and
    // 123456 stays as it is. Without an ID, the ID part is left out. Transitional states disable
    // the connect item. A failure shows the same line whatever its message.
    const struct {
        Status status;
        std::optional<std::int64_t> id;
        MacMenuViewState expected;
    } rows[] = {
        {Status::of(Kind::disconnected), 42, {"Выключено", "Подключить", true}},
        {Status::of(Kind::disconnected), none, {"Выключено", "Подключить", true}},
        {Status::of(Kind::connecting), 42, {"Подключение…", "Подключить", false}},
        {Status::of(Kind::connected), 42, {"Подключено · ID 0042", "Отключить", true}},
        {Status::of(Kind::connected), 123456, {"Подключено · ID 123456", "Отключить", true}},
        {Status::of(Kind::connected), 0, {"Подключено · ID 0000", "Отключить", true}},
        {Status::of(Kind::connected), none, {"Подключено", "Отключить", true}},
        {Status::of(Kind::reasserting), 42, {"Восстанавливаем связь…", "Подключить", false}},
        {Status::of(Kind::disconnecting), 42, {"Отключение…", "Подключить", false}},
        {Status::of(Kind::invalid), 42, {"Выключено", "Подключить", true}},
        {Status::failed("Нет сети"), 42, {"Ошибка соединения", "Подключить", true}},
        {Status::failed(""), none, {"Ошибка соединения", "Подключить", true}},
    };
    for (const auto& row : rows) {
        // Each failing row prints its status text, so the row can be identified.
        EXPECT_EQ(MacMenuPresenter::stateFor(row.status, row.id), row.expected) << row.expected.statusText;
    }
}

TEST(MacMenuViewTest, TheMenuDrawsItsStateAndSendsTheChoices) {
    // Creates the Qt application before any widget.
    test::qtApp();
    QMenu menu;
    MacMenuView view(menu);
    view.setState({"Отключение…", "Подключить", false});
    auto* status = menu.findChild<QAction*>(ObjectName::menuStatus);
    auto* connect = menu.findChild<QAction*>(ObjectName::menuConnect);
    ASSERT_TRUE(status && connect);
    EXPECT_EQ(status->text(), "Отключение…");
    EXPECT_FALSE(status->isEnabled());  // a line, not a choice
    EXPECT_EQ(connect->text(), "Подключить");
    EXPECT_FALSE(connect->isEnabled());
    const QList<QAction*> items = menu.actions();
    // Six actions, with separators at 1 and 4, the open item at 3 and quit at 5.
    ASSERT_EQ(items.size(), 6);
    EXPECT_TRUE(items[1]->isSeparator());
    EXPECT_EQ(items[3]->text(), "Открыть Каври");
    EXPECT_TRUE(items[4]->isSeparator());
    EXPECT_EQ(items[5]->text(), "Выйти");

    // The connect item is enabled before it is triggered, and the spy counts exactly one signal.
    view.setState({"Подключено", "Отключить", true});
    QSignalSpy clicks(&view, &MacMenuView::connectClicked);
    connect->trigger();
    EXPECT_EQ(clicks.count(), 1);
}

class MacMenuPresenterTest : public test::VpnFixture {
protected:
    void SetUp() override {
        // The VPN manager finishes loading before the presenter is built, so the presenter's first
        // state reflects a loaded tunnel.
        VpnFixture::SetUp();
        subscription = std::make_unique<SubscriptionStore>(main, SubscriptionClient(KavriHTTP::api(), store, clock),
                                                           KavriAPI(KavriHTTP::api(), store, clock), store, clock);
        vpn = std::make_unique<VPNManager>(main, vpnDeps(store));
        ASSERT_TRUE(main.runUntil([&] { return !vpn->loading(); }));
        presenter = std::make_unique<MacMenuPresenter>(MacMenuPresenter::Deps{
            *subscription, *vpn, [this] { ++toggles; }, [this] { ++opened; }, [this] { ++quits; }});
        presenter->setOnChange([this] { ++changes; });
    }
    void TearDown() override {
        // Torn down in reverse order; the presenter holds references to the subscription store and
        // the VPN manager.
        presenter.reset();
        vpn.reset();
        subscription.reset();
        VpnFixture::TearDown();
    }
    bool reaches(Kind kind) {
        // Runs the main executor until the tunnel reaches the kind, for at most 60 s.
        return main.runUntil([&] { return vpn->status->kind == kind; }, std::chrono::seconds(60));
    }

    // A fixed fake clock, so the stores see the same time on every run.
    FakeClock clock{Clock::WallTime(std::chrono::sys_days(std::chrono::year(2026) / 6 / 15))};
    KavriStore store{shared};
    std::unique_ptr<SubscriptionStore> subscription;
    std::unique_ptr<VPNManager> vpn;
    std::unique_ptr<MacMenuPresenter> presenter;
    int toggles = 0, opened = 0, quits = 0, changes = 0;
};

// The items follow the tunnel as it comes up and goes down (whoever moves
// it); the connect item is the window's toggle, the others open and quit.
TEST_F(MacMenuPresenterTest, TheItemsFollowTheTunnelAndTheChoicesReachTheirActions) {
    // The tunnel is moved from off the main thread; the presenter picks up each change through the
    // manager.
    offMain([&] { vpn->saveConfiguration(rig.config().dump()); });
    EXPECT_EQ(presenter->state(), (MacMenuViewState{"Выключено", "Подключить", true}));

    offMain([&] { vpn->connect(); });
    ASSERT_TRUE(reaches(Kind::connected)) << durnelOutput();
    // Set directly on the store; the presenter reads it when asked for its state.
    subscription->subscriptionID = 42;
    EXPECT_EQ(presenter->state(), (MacMenuViewState{"Подключено · ID 0042", "Отключить", true}));
    const int before = changes;
    offMain([&] { vpn->disconnect(); });
    ASSERT_TRUE(reaches(Kind::disconnected)) << durnelOutput();
    // Going down must have reported at least one change.
    EXPECT_GT(changes, before);
    EXPECT_EQ(presenter->state(), (MacMenuViewState{"Выключено", "Подключить", true}));

    presenter->toggleConnection();
    presenter->openMainWindow();
    // Toggle and open each reach their own callback once; quit has not been called yet.
    EXPECT_EQ((std::vector<int>{toggles, opened, quits}), (std::vector<int>{1, 1, 0}));
    presenter->quit();
    EXPECT_EQ(quits, 1);
}

// Closing the window leaves the app in the tray; where the desktop shows no
// tray, nothing would lead back to the window, so the app ends with it, and
// the log says why.
TEST_F(MacMenuPresenterTest, ClosingTheWindowEndsTheAppOnlyWithoutATray) {
    // With a tray, closing the window neither quits nor logs "no tray". Without one, it quits once
    // and logs two "no tray" lines.
    const struct {
        bool tray;
        int quits;
        std::size_t noTrayLines;
    } rows[] = {{true, 0, 0}, {false, 1, 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tray ? "a tray" : "no tray");
        // A new capture for each row and a reset quit count, so neither row's counts carry into
        // the other.
        LogCapture log;
        quits = 0;
        presenter->trayShown(row.tray);
        presenter->windowClosed(row.tray);
        EXPECT_EQ(quits, row.quits);
        EXPECT_EQ(log.count("no tray"), row.noTrayLines);
    }
}

}  // namespace
}  // namespace kavri
