/*
 * Tests the root window's presenter. First, plain tables check how RootStatus::of picks the status
 * caption and dot colour, how AccountBanner::choose picks one banner, and which tunnel states get
 * disconnected when the account is blocked. Then a fixture builds the presenter over real
 * subscription, VPN and system-extension stores, a fake clock and lambdas that record what it
 * writes, logs and probes. Each fixture test changes store state or clicks the presenter's actions
 * and reads back p.state(). Tunnel tests work off the main thread and pump the main loop until the
 * tunnel status settles. TearDown destroys the objects in reverse order of construction, because
 * the presenter holds references to the stores.
 */
#include "ui/main/mac_root_presenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "core/kavri_http.h"
#include "core/kavri_defaults_key.h"
#include "core/kavri_notifications.h"
#include "core/keychain.h"
#include "platform/runtime/fake_clock.h"
#include "platform/sysext/system_extension_manager.h"
#include "tests/support/vpn_fixture.h"
#include "tests/ui/qt_app.h"
#include "ui/main/mac_root_view.h"
#include "ui/main/stack/stack_sheet_view.h"
#include "ui/object_names.h"
#include "ui/style/animations.h"

#include <QAbstractButton>
#include <QPointer>
#include <QTest>

namespace kavri {
namespace {

using namespace std::chrono_literals;
using Kind = VPNManager::Status::Kind;
using Status = VPNManager::Status;
using json = nlohmann::json;

// --- the status row and the banner as tables ---

TEST(RootStatusTest, CaptionAndDotByStateFirstMatchWins) {
    // Each row gives RootStatus::of its three inputs and the expected caption and colour; the
    // first two rows show that `blocked` is checked before `toggling` and the status, so a
    // connected or connecting tunnel still reads as blocked.
    const struct {
        bool blocked, toggling;
        Status status;
        RootStatus expected;
    } rows[] = {
        {true, false, Status::of(Kind::connected), {"Отключено", PaletteColor::neutral}},  // blocked wins
        {true, true, Status::of(Kind::connecting), {"Отключено", PaletteColor::neutral}},
        {false, true, Status::of(Kind::disconnected), {"Подключаемся...", PaletteColor::warning}},
        {false, false, Status::of(Kind::disconnected), {"Готов к подключению", PaletteColor::neutral}},
        {false, false, Status::of(Kind::connecting), {"Подключаемся...", PaletteColor::warning}},
        {false, false, Status::of(Kind::connected), {"Подключено", PaletteColor::success}},
        {false, false, Status::of(Kind::reasserting), {"Переподключаемся...", PaletteColor::warning}},
        {false, false, Status::of(Kind::disconnecting), {"Отключаемся...", PaletteColor::neutral}},
        {false, false, Status::of(Kind::invalid), {"Модуль ещё не разрешён", PaletteColor::neutral}},
        {false, false, Status::failed("Нет сети: 42%"), {"Нет сети: 42%", PaletteColor::danger}},
    };
    // The rows carry no index, so the expected caption is streamed to name the row that failed.
    for (const auto& row : rows) {
        EXPECT_EQ(RootStatus::of(row.blocked, row.toggling, row.status), row.expected) << row.expected.caption;
    }
}

TEST(AccountBannerTest, OneBannerChosenInOrder) {
    // The wall time is fixed so that the dates derived below, and the texts formatted from them,
    // are the same on every run.
    FakeClock clock(Clock::WallTime(std::chrono::sys_days(std::chrono::year(2026) / 6 / 15)));
    // Twenty days ahead stays in the same year and is shown by dayMonthNumeric; 365 days ahead
    // falls in the next year and is shown by shortDate with its year.
    const Date thisYear = clock.wallNow() + 24h * 20;  // 05.07
    const Date nextYear = clock.wallNow() + 24h * 365;
    using K = AccountBanner::Kind;
    using S = SubscriptionState;
    const std::string thisYearText = KavriNotifications::dayMonthNumeric(thisYear);
    const std::string nextYearText = KavriNotifications::shortDate(nextYear);
    // Pins the two date formats to 5 and 10 characters, so a format change fails here once rather
    // than in every row that embeds these texts.
    ASSERT_EQ(thisYearText.size(), 5u);
    ASSERT_EQ(nextYearText.size(), 10u);
    // The account's fields are positional: the device-removed flag, the subscription state, a day
    // count, an end date and the last active state's text. That text picks the expired title:
    // "trial" gives the trial wording, "paid_autopay" or an empty text gives the subscription
    // wording. A trial with 2 days and a date shows the day count, while one with 5 days and a
    // date shows the date. A trial with neither shows no banner. A missing state shows none even
    // when days and a date are set.
    const struct {
        AccountBanner::Account account;
        K kind;
        std::string title;
        PaletteColor color;
        bool pay;
    } rows[] = {
        // Device removed wins over expired.
        {{true, S::expired, {}, {}, "trial"}, K::deviceRemoved, "Доступ на этом устройстве отключён", PaletteColor::danger, false},
        {{true, std::nullopt, {}, {}, ""}, K::deviceRemoved, "Доступ на этом устройстве отключён", PaletteColor::danger, false},
        {{false, S::expired, {}, {}, "trial"}, K::expired, "Пробный период закончился", PaletteColor::danger, false},
        {{false, S::expired, {}, {}, "paid_autopay"}, K::expired, "Подписка закончилась", PaletteColor::danger, false},
        {{false, S::expired, {}, {}, ""}, K::expired, "Подписка закончилась", PaletteColor::danger, false},
        {{false, S::trial, 2, thisYear, ""}, K::stateLine, "Бесплатно ещё 2 дня", PaletteColor::textSecondary, true},
        {{false, S::trial, 0, {}, ""}, K::stateLine, "Бесплатно ещё 0 дней", PaletteColor::textSecondary, true},
        {{false, S::trial, -1, {}, ""}, K::stateLine, "Бесплатно ещё -1 дней", PaletteColor::textSecondary, true},
        {{false, S::trial, 5, thisYear, ""}, K::stateLine, "Бесплатно до " + thisYearText, PaletteColor::textSecondary, true},
        {{false, S::trial, {}, {}, ""}, K::none, "", PaletteColor::textSecondary, false},
        {{false, S::paidAutopay, {}, nextYear, ""}, K::stateLine, "Подписка активна до " + nextYearText, PaletteColor::textSecondary, false},
        {{false, S::granted, {}, thisYear, ""}, K::stateLine, "Подписка активна до " + thisYearText, PaletteColor::textSecondary, false},
        {{false, S::paidCancelled, {}, thisYear, ""}, K::stateLine, "Оплачено до " + thisYearText, PaletteColor::textSecondary, false},
        {{false, S::paidCancelled, {}, {}, ""}, K::none, "", PaletteColor::textSecondary, false},
        {{false, S::granted, {}, {}, ""}, K::none, "", PaletteColor::textSecondary, false},
        {{false, S::chargeFailed, {}, {}, ""}, K::stateLine, "Списание не прошло", PaletteColor::danger, true},
        {{false, std::nullopt, 1, thisYear, "trial"}, K::none, "", PaletteColor::textSecondary, false},
    };
    // Each row is chosen against the same fake clock, so the date rows compare with texts made
    // from the same wall time.
    for (const auto& row : rows) {
        const auto b = AccountBanner::choose(row.account, clock);
        EXPECT_EQ(b.kind, row.kind) << row.title;
        EXPECT_EQ(b.title, row.title);
        // A `none` banner's colour is not compared, because nothing is drawn; those rows list
        // textSecondary only to fill the column.
        if (b.kind != K::none) {
            EXPECT_EQ(b.color, row.color) << row.title;
        }
        EXPECT_EQ(b.payLink, row.pay) << row.title;
    }
    // Subtitle and button texts have no column in the table, so the device-removed and expired
    // banners are checked for them here.
    const auto removed = AccountBanner::choose({true, {}, {}, {}, ""}, clock);
    EXPECT_EQ(removed.subtitle, "Подписка жива — платить второй раз не нужно.");
    EXPECT_EQ(removed.button, "Вернуть доступ");
    EXPECT_EQ(AccountBanner::choose({false, S::expired, {}, {}, ""}, clock).button, "Выбрать тариф");
}

// Only connected and connecting return true; every other kind, and a failure with any message, is
// left as it is.
TEST(MacRootPresenterRuleTest, OnlyATunnelUpOrComingUpIsDisconnectedWhenBlocked) {
    for (Kind k : {Kind::connected, Kind::connecting})
        EXPECT_TRUE(MacRootPresenter::disconnectsWhenBlocked(Status::of(k)));
    for (Kind k : {Kind::disconnected, Kind::reasserting, Kind::disconnecting, Kind::invalid})
        EXPECT_FALSE(MacRootPresenter::disconnectsWhenBlocked(Status::of(k)));
    EXPECT_FALSE(MacRootPresenter::disconnectsWhenBlocked(Status::failed("x")));
}

// --- the presenter with the app's real stores ---

class MacRootPresenterTest : public test::VpnFixture {
protected:
    // The rig's config is put into the shared store before any component is built over that store.
    void SetUp() override {
        VpnFixture::SetUp();
        store.set(KavriDefaultsKey::cachedSingboxConfig, Data{rig.config().dump()});
        // The installer's destination is this directory, passed as a string with a trailing slash;
        // its last dependency is a callback that ignores its argument.
        std::filesystem::create_directories(dir / "Applications");
        sysex = std::make_unique<SystemExtensionInstaller>(
            main, SystemExtensionInstaller::Deps{dir / "Kavri.app", (dir / "Applications").string() + "/", &manager,
                                                 AdministratorShell{}, {}, [](auto) {}});
        subscription = std::make_unique<SubscriptionStore>(main, SubscriptionClient(KavriHTTP::api(), store, clock),
                                                           KavriAPI(KavriHTTP::api(), store, clock), store, clock);
        // The manager gets a fixed device ID and reports metadata version 1 for any name it asks
        // about.
        VPNManager::Deps d;
        d.tunnel = environment();
        d.store = &store;
        d.deviceID = [] { return std::string("DEVICE-1"); };
        d.metadataVersion = [](std::string_view) { return std::optional<std::int64_t>(1); };
        vpn = std::make_unique<VPNManager>(main, std::move(d));
        // Waiting for loading to end gives every test a settled tunnel status; a failed ASSERT
        // here stops the test before its body runs.
        ASSERT_TRUE(main.runUntil([&] { return !vpn->loading(); }));
    }
    // The presenter goes first, because its Deps hold references to the subscription store, the
    // VPN manager and the installer that are reset after it.
    void TearDown() override {
        presenter.reset();
        vpn.reset();
        subscription.reset();
        sysex.reset();
        VpnFixture::TearDown();
    }

    // Deps are positional. Their lambdas let a test set the token and see each logged event, the
    // kept last-active text, the number of writes to it and each probed host. Calling make again
    // replaces the presenter.
    MacRootPresenter& make() {
        presenter = std::make_unique<MacRootPresenter>(
            main, MacRootPresenter::Deps{
                      *subscription,
                      *vpn,
                      *sysex,
                      store,
                      [this] { return token; },
                      StackAPI(StackAPI::session(), store, clock),
                      [this](const std::string& event, std::int64_t, const json& extra) {
                          // The extra fields are copied and the event's name is added, so a test
                          // reads both from one json object.
                          json e = extra;
                          e["event"] = event;
                          events.push_back(e);
                      },
                      [this] { return kept; },
                      [this](const std::string& v) { kept = v; ++writes; },
                      nullptr,
                      clock,
                      [this](const std::string& host, std::uint16_t, std::chrono::milliseconds, std::stop_token) {
                          probed.push_back(host);
                          return std::optional<std::int64_t>(42);
                      },
                  });
        return *presenter;
    }

    // The statuses `manager` publishes from now on, in order.
    std::shared_ptr<std::vector<Kind>> statuses(VPNManager& manager) {
        // The vector is shared between the subscription's lambda and the caller. statusWatch holds
        // the one live subscription, so a second call replaces the first.
        auto seen = std::make_shared<std::vector<Kind>>();
        statusWatch = manager.subscribe([seen, &manager](std::string_view field) {
            // Notifications for other fields are ignored; only status changes are appended, in the
            // order they are published.
            if (field == manager.status.name()) seen->push_back(manager.status->kind);
        });
        return seen;
    }
    // Whether `seen` holds a tunnel that was up and went down after.
    static bool wentDown(const std::vector<Kind>& seen) {
        // The search for `disconnected` starts at the first `connected`. So {disconnected,
        // connecting, connected} gives false, and {connected, disconnecting, disconnected} gives
        // true.
        const auto up = std::find(seen.begin(), seen.end(), Kind::connected);
        return up != seen.end() && std::find(up, seen.end(), Kind::disconnected) != seen.end();
    }
    void connectTunnel() {
        // Saving and connecting run off the main thread while runUntil pumps the main loop, which
        // the manager needs to publish its status; durnelOutput is printed if the tunnel is not up
        // within 60s.
        offMain([&] { vpn->saveConfiguration(rig.config().dump()); });
        offMain([&] { vpn->connect(); });
        ASSERT_TRUE(main.runUntil([&] { return vpn->status->kind == Kind::connected; }, 60s)) << durnelOutput();
    }

    FakeClock clock{Clock::WallTime(std::chrono::sys_days(std::chrono::year(2026) / 6 / 15))};
    KavriStore store{shared};
    ObservableStore::Subscription statusWatch;
    SystemExtensionManager manager{dir / "Kavri.app"};
    std::unique_ptr<SystemExtensionInstaller> sysex;
    std::unique_ptr<SubscriptionStore> subscription;
    std::unique_ptr<VPNManager> vpn;
    std::unique_ptr<MacRootPresenter> presenter;
    // With no token, the catalog loop has nothing to fetch and only sleeps.
    std::optional<std::string> token;
    std::string kept;
    int writes = 0;
    std::vector<json> events;
    std::vector<std::string> probed;
};

TEST_F(MacRootPresenterTest, TheLastActiveStateIsKeptOnChangesOnlyAndNamesTheExpiredBanner) {
    // Set before make, so the presenter starts with this state and its arrival is not a change.
    subscription->state = SubscriptionState::paidAutopay;  // what the account is when the view comes
    auto& p = make();
    // Constructing the presenter writes nothing, even though the account is active.
    EXPECT_EQ(writes, 0);
    subscription->state = SubscriptionState::paidAutopay;  // an equal assignment is no change
    EXPECT_EQ(writes, 0);
    subscription->state = SubscriptionState::trial;
    // Only a change to an active state is written; the following expired state leaves "trial"
    // kept, and the banner uses it to say the trial ended.
    EXPECT_EQ(kept, "trial");
    subscription->state = SubscriptionState::expired;
    EXPECT_EQ(kept, "trial");
    EXPECT_EQ(p.state().banner.title, "Пробный период закончился");
    EXPECT_EQ(p.state().status.caption, "Отключено");
    // An expired account blocks the window: the connect button is dimmed to 0.4 and disabled.
    EXPECT_DOUBLE_EQ(p.state().connectOpacity, 0.4);
    EXPECT_FALSE(p.state().connectEnabled);

    // Under the setup guide the handler is not on screen: a change writes nothing.
    sysex->state = SystemExtensionInstaller::State{SystemExtensionInstaller::State::Kind::needsApproval};
    // While the guide shows, the granted state below is not written, so `kept` still holds
    // "trial"; moving the installer to `installing` hides the guide again.
    EXPECT_TRUE(p.state().showsSetupGuide);
    subscription->state = SubscriptionState::granted;
    EXPECT_EQ(kept, "trial");
    sysex->state = SystemExtensionInstaller::State{SystemExtensionInstaller::State::Kind::installing};
    EXPECT_FALSE(p.state().showsSetupGuide);
}

TEST_F(MacRootPresenterTest, DeviceRemovedBlocksAndTheSheetsRouteAsTheButtonsSay) {
    // The removed flag is in the store before the presenter exists, so its first state already
    // carries the device-removed banner.
    store.set(KavriDefaultsKey::deviceRemoved, PlistValue(true));
    subscription->state = SubscriptionState::expired;
    auto& p = make();
    EXPECT_EQ(p.state().banner.kind, AccountBanner::Kind::deviceRemoved);
    EXPECT_EQ(p.state().status.caption, "Отключено");
    EXPECT_FALSE(p.state().haloActive);

    // The device-removed banner's button opens the devices sheet, and payClicked opens the plans
    // sheet.
    p.restoreAccessClicked();
    EXPECT_TRUE(p.state().showDevices);
    p.devicesClosed();
    p.menuClicked();
    p.menuPlansChosen();  // closes the menu and opens the plans in one update
    EXPECT_FALSE(p.state().showMenu);
    EXPECT_TRUE(p.state().showPlans);
    p.plansClosed();
    p.payClicked();
    EXPECT_TRUE(p.state().showPlans);

    // While a toggle runs, the logo takes no clicks.
    p.setToggling(true);
    EXPECT_FALSE(p.state().logoEnabled);
    p.setStackError("Не удалось сменить локацию");
    EXPECT_EQ(p.state().stackError, "Не удалось сменить локацию");
    // Dismissing the alert clears the stack error, leaving it empty.
    p.alertDismissed();
    EXPECT_FALSE(p.state().stackError);
}

TEST_F(MacRootPresenterTest, TheCatalogIsRefreshedEveryMinuteWhileOnScreenAndProbedOnlyWithTheSheetOpen) {
    // The catalog is served only for the bare token "tok-1" and has one location whose probe
    // target is de.probe:443.
    rig.controlPlane.setCatalog("tok-1", json{{"locations",
                                               {{{"id", "de"},
                                                 {"title", "DE"},
                                                 {"country_code", "DE"},
                                                 {"protocols", json::array()},
                                                 {"probe_host", "de.probe"},
                                                 {"probe_port", 443}}}}}
                                               .dump());
    auto& p = make();
    // appear starts the background loop, which stays until disappear.
    p.appear();
    // The loop reads the token on the main thread: drive it while waiting.
    const auto sleeping = [&] { return main.runUntil([&] { return clock.sleepers() == 1; }, 30s); };
    ASSERT_TRUE(sleeping());  // no token: only sleeps
    main.runUntilIdle();
    EXPECT_TRUE(events.empty());

    token = "https://example.invalid/sub/tok-1";  // the stored text goes through the bare form
    // Advancing the fake clock by a minute wakes the sleeper for one pass, which now has a token.
    clock.advance(60s);
    // The pass logs one catalog_fetch event, tagged background_loop, and fills the catalog holder.
    ASSERT_TRUE(main.runUntil([&] { return events.size() == 1 && p.catalogHolder()->catalog.get(); }, 60s));
    EXPECT_EQ(events[0]["event"], "catalog_fetch");
    EXPECT_EQ(events[0]["why"], "background_loop");
    EXPECT_TRUE(probed.empty());  // the stack sheet is closed

    // With the sheet open, the next pass also probes each location's probe_host, and the result is
    // stored under the location's id, "de".
    p.setShowStack(true);
    ASSERT_TRUE(sleeping());
    clock.advance(60s);
    ASSERT_TRUE(main.runUntil([&] { return p.pinger()->results->contains("de"); }, 60s));
    EXPECT_EQ(probed, std::vector<std::string>{"de.probe"});

    p.disappear();  // the loop ends with the view
    // The wait's result is not asserted; the EXPECT below reports the sleeper count if the loop
    // did not end.
    main.runUntil([&] { return clock.sleepers() == 0; }, 10s);
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(MacRootPresenterTest, AnAccountThatExpiresWhileConnectedDisconnectsTheTunnel) {
    subscription->state = SubscriptionState::paidAutopay;
    auto& p = make();
    ASSERT_NO_FATAL_FAILURE(connectTunnel());
    EXPECT_TRUE(p.state().haloActive);
    EXPECT_EQ(p.state().status.caption, "Подключено");
    EXPECT_EQ(p.state().connectLabel, "Отключить");

    subscription->state = SubscriptionState::expired;
    // The status changes within the assignment, with no pumping; the tunnel itself goes down
    // later, so that part is waited for.
    EXPECT_EQ(p.state().status, (RootStatus{"Отключено", PaletteColor::neutral}));  // at once
    EXPECT_FALSE(p.state().haloActive);
    ASSERT_TRUE(main.runUntil([&] { return vpn->status->kind == Kind::disconnected; }, 60s)) << durnelOutput();
}

// The owner removed this device while its tunnel was up: the pull that says
// so blocks the window ("Отключено", the button dimmed) and takes the tunnel
// down with it, so that the two agree.
TEST_F(MacRootPresenterTest, ADeviceRemovedWhileConnectedDisconnectsTheTunnel) {
    // The pull is made with this longer token, which is also the key the control plane serves the
    // subscription under.
    const std::string appToken = "f1005-0123456789abcdef";  // the rig's is too short for a pull
    // Serves the rig's config with metadata whose `device_removed` flag the test flips between the
    // two pulls.
    const auto serve = [&](bool removed) {
        auto config = rig.config();
        config["_kavri_meta"] = {{"version", 2},
                                 {"pull_interval_seconds", 1800},
                                 {"tier_0_apps", {{"ios", json::array()}}},
                                 {"device_removed", removed}};
        rig.controlPlane.setSubscription(appToken, config.dump());
    };
    Keychain::write(appToken, Keychain::Item::subToken);
    // A shared_ptr over null with a custom deleter acts as a scope guard: the keychain item is
    // deleted when the test leaves, whether it passes or stops early.
    const std::shared_ptr<void> forgetToken(nullptr, [](void*) { Keychain::deleteItem(Keychain::Item::subToken); });
    StoreCalls pulls(main);
    // Runs one refresh through StoreCalls and pumps the main loop until it ends; `ended` is atomic
    // because the call sets it while the main loop's predicate reads it.
    const auto pull = [&] {
        std::atomic<bool> ended{false};
        pulls.start([&](StoreCalls::Call& call) {
            subscription->refresh(call);
            ended = true;
        });
        ASSERT_TRUE(main.runUntil([&] { return ended.load(); }, 60s));
    };
    serve(false);
    subscription->state = SubscriptionState::trial;
    auto& p = make();
    pull();
    // The first pull must succeed, or the later banner check would not show that the second pull
    // caused it.
    ASSERT_FALSE(subscription->lastError.get()) << *subscription->lastError.get();
    ASSERT_NO_FATAL_FAILURE(connectTunnel());
    EXPECT_EQ(p.state().status.caption, "Подключено");

    serve(true);  // the owner removed the device
    pull();
    EXPECT_EQ(p.state().banner.kind, AccountBanner::Kind::deviceRemoved);
    EXPECT_EQ(p.state().status, (RootStatus{"Отключено", PaletteColor::neutral}));
    EXPECT_FALSE(p.state().connectEnabled);
    ASSERT_TRUE(main.runUntil([&] { return vpn->status->kind == Kind::disconnected; }, 60s)) << durnelOutput();
}

// The device was removed while no app ran (the tunnel's own poll recorded
// it), and the tunnel is still up: the next app's window says "Отключено"
// and takes the tunnel down with it.
TEST_F(MacRootPresenterTest, AnAppStartedOnARemovedDeviceTakesDownTheTunnelItFinds) {
    // The tunnel is brought up by the fixture's manager, which is then destroyed while the tunnel
    // stays up.
    ASSERT_NO_FATAL_FAILURE(connectTunnel());
    vpn.reset();  // the app quits; the tunnel outlives it
    store.set(KavriDefaultsKey::deviceRemoved, PlistValue(true));

    // The new manager is subscribed to before the presenter is made, so the disconnect the
    // presenter starts is recorded.
    vpn = std::make_unique<VPNManager>(main, vpnDeps(store));  // the next app attaches to it
    const auto seen = statuses(*vpn);
    auto& p = make();
    EXPECT_EQ(p.state().banner.kind, AccountBanner::Kind::deviceRemoved);
    // wentDown needs a connected status followed by a disconnected one, so merely seeing the
    // tunnel as down does not pass.
    ASSERT_TRUE(main.runUntil([&] { return wentDown(*seen); }, 60s)) << durnelOutput();
    EXPECT_EQ(p.state().status, (RootStatus{"Отключено", PaletteColor::neutral}));
}

// The owner removed this device, and the tunnel's own poll is the first to
// hear of it: the window follows the shared store's file, so it says
// "Отключено" at once and takes the tunnel down with it.
TEST_F(MacRootPresenterTest, ARemovalThatTheTunnelsPollRecordsTakesTheTunnelDown) {
    auto& p = make();
    // Subscribing before connecting records the whole up-then-down sequence.
    const auto seen = statuses(*vpn);
    ASSERT_NO_FATAL_FAILURE(connectTunnel());
    auto served = rig.config();
    served["_kavri_meta"] = {{"version", 2},
                             {"pull_interval_seconds", 1800},
                             {"tier_0_apps", {{"ios", json::array()}}},
                             {"device_removed", true}};
    // The removal is served under the rig's own token, which the tunnel's poll uses.
    rig.controlPlane.setSubscription(rig.token, served.dump());
    // The poll's own reply may lose the race with the tunnel it takes down.
    offMain([&] { return vpn->pollNow(); });
    ASSERT_TRUE(main.runUntil([&] { return wentDown(*seen); }, 60s)) << durnelOutput();
    EXPECT_EQ(p.state().banner.kind, AccountBanner::Kind::deviceRemoved);
    EXPECT_EQ(p.state().status, (RootStatus{"Отключено", PaletteColor::neutral}));
}

TEST_F(MacRootPresenterTest, TheViewDrawsThePresentersStateAndSendsItTheClicks) {
    // A QApplication must exist before any widget is built; with animations off, sheets show and
    // hide at once.
    test::qtApp();
    Animations::setEnabled(false);
    subscription->state = SubscriptionState::expired;
    auto& p = make();
    {
        MacRootView view(clock);
        view.bind(p);
        view.show();
        // After bind, the view holds exactly the presenter's current state.
        EXPECT_EQ(view.viewState(), p.state());
        auto* choosePlan = view.findChild<QAbstractButton*>(ObjectName::bannerButton);
        ASSERT_TRUE(choosePlan);
        // The expired banner's button leads to payClicked, which opens the plans sheet in both the
        // presenter and the view.
        QTest::mouseClick(choosePlan, Qt::LeftButton, {}, choosePlan->rect().center());
        EXPECT_TRUE(p.state().showPlans);
        EXPECT_TRUE(view.findChild<QWidget*>(ObjectName::plansSheet)->isVisible());
        p.plansClosed();
        auto* menu = view.findChild<QAbstractButton*>(ObjectName::menuButton);
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->rect().center());
        EXPECT_TRUE(p.state().showMenu);
        EXPECT_TRUE(view.findChild<QWidget*>(ObjectName::menuSheet)->isVisible());
    }
    // This runs after the view's scope has ended, so the presenter updates with no view bound.
    p.menuClosed();  // the view is gone: nothing draws any more
    Animations::setEnabled(true);
}

TEST_F(MacRootPresenterTest, TheStackSheetLiesInItsBottomSheetAndClosesThroughTheRoot) {
    test::qtApp();
    Animations::setEnabled(false);
    auto& p = make();
    {
        MacRootView view(clock);
        view.bind(p);
        std::vector<std::string> refreshes;
        // The refresh callback records why it ran and reports failure through done(false), so the
        // sheet settles in its failed content.
        view.setSheetContent(3, StackSheetView::builder(p, *subscription,
                                                        {[&](std::string why, std::function<void(bool)> done) {
                                                             refreshes.push_back(why);
                                                             done(false);
                                                             return StoreCalls::Handle();
                                                         },
                                                         {},
                                                         {},
                                                         {}}));
        // The sheet's content gets the root's catalog and prober only once the view shows.
        view.show();  // the root's catalog and prober come with it
        p.setShowStack(true);
        // A QPointer becomes null when the sheet is destroyed, which the last check relies on.
        QPointer<StackSheetView> sheet = view.findChild<StackSheetView*>(ObjectName::stackSheetView);
        ASSERT_TRUE(sheet && sheet->isVisible());
        ASSERT_TRUE(main.runUntil([&] { return sheet->viewState().content == StackSheetState::Content::failed; }, 30s));
        EXPECT_EQ(refreshes, std::vector<std::string>{"sheet_open"});

        auto* close = sheet->findChild<QAbstractButton*>(ObjectName::stackClose);
        QTest::mouseClick(close, Qt::LeftButton, {}, close->rect().center());
        // Pumping until idle lets the close go through the root and the sheet be destroyed before
        // the checks.
        main.runUntilIdle();
        EXPECT_FALSE(p.state().showStack);
        EXPECT_FALSE(sheet);  // each opening starts afresh
    }
    Animations::setEnabled(true);
}

}  // namespace
}  // namespace kavri
