/*
 * Drives the Qt views of the menu and plan sheets with real mouse clicks. It checks what ends up
 * on screen, on the desktop clipboard and in the host callbacks. The menu fixture turns animations
 * off and gives the subscription store a cached granted status with app id 42 and an empty
 * referral block. It then binds a MacMenuSheetPresenter whose host callbacks append to `events`.
 * The manual executor runs queued presenter work only when a test asks, so a test can inspect the
 * state before and after. The plan sheet tests set MacPlanSheetState by hand, with no presenter,
 * and check which widgets that state shows or hides.
 */
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/runtime/manual_executor.h"
#include "core/kavri_http.h"
#include "platform/runtime/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/qt_app.h"
#include "ui/object_names.h"
#include "ui/sheets/mac_menu_sheet.h"
#include "ui/sheets/mac_menu_sheet_presenter.h"
#include "ui/sheets/mac_plan_sheet.h"
#include "ui/shell/clipboard_pasteboard.h"
#include "ui/style/activity_indicator.h"
#include "ui/style/animations.h"
#include "ui/style/painted_button.h"

namespace kavri {
namespace {

using namespace std::chrono_literals;

// The ASSERT returns from this helper only, not from the calling test. A missing widget is
// therefore recorded as a failure, the click is skipped and the test goes on.
void click(QWidget* w) {
    ASSERT_TRUE(w);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

class MacMenuSheetViewTest : public ::testing::Test {
protected:
    MacMenuSheetViewTest() {
        // Animations stay off for the fixture's life and are turned back on in the destructor, so
        // each state change shows at once.
        Animations::setEnabled(false);
        // App id 42 is the number the ID card and the referral link show below.
        subscription.apply(KavriAPI::StatusResult::decode(R"({"app_id":42,"state":"granted","referral":{}})"),
                           SubscriptionStore::StatusOrigin::cached);
        // Each host callback only appends its name or URL to `events`, so a test can check the
        // order of taps. The update check given here always reports no update.
        auto presenter = std::make_unique<MacMenuSheetPresenter>(
            main, MacMenuSheetPresenter::Deps{
                      subscription,
                      [this] { events.push_back("plans"); },
                      [this] { events.push_back("devices"); },
                      [this] { events.push_back("close"); },
                      [this](const std::string& url) { events.push_back(url); },
                      std::make_shared<ClipboardPasteboard>(main),
                      [](std::stop_token) { return std::optional<AppUpdateInfo>(); },
                      [this] { return std::make_shared<MacUpdater>(main, MacUpdater::Deps{}); },
                      nullptr,
                      5,
                      "1.0",
                      {"https://t.test/bot", "https://k.test/privacy", "https://k.test/terms", "https://t.test/help"},
                      clock});
        // The presenter's unique_ptr is moved in, so the sheet owns it from here on.
        sheet.bind(std::move(presenter));
        // The fixed size the centring and indicator test measures against.
        sheet.resize(361, 503);
    }
    ~MacMenuSheetViewTest() override {
        test::keepOnFailure(sheet);
        Animations::setEnabled(true);
    }

    // Members are built in declaration order: the Qt app exists before any widget, and the
    // executor, clock and folder before the stores built from them. `sheet` is declared last, so
    // it is destroyed first.
    QApplication& app = test::qtApp();
    ManualExecutor main;
    FakeClock clock;
    test::TempDir temp;
    KavriStore shared{temp.path()};
    SubscriptionStore subscription{main, SubscriptionClient(KavriHTTP::api(), shared, clock),
                                   KavriAPI(KavriHTTP::api(), shared, clock), shared, clock};
    std::vector<std::string> events;
    MacMenuSheet sheet;
};

TEST_F(MacMenuSheetViewTest, TheCardCopiesTheNumberToTheDesktopClipboardAndTheRowsReachTheHost) {
    sheet.show();
    // Seeded so the check proves the click replaced the clipboard text.
    QGuiApplication::clipboard()->setText("earlier");
    click(sheet.findChild<QWidget*>(ObjectName::menuIdCard));
    // The number is padded to four digits, so 42 shows as 0042.
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "Ваш ID: 0042");
    // After copying, the card's line shows that the number was copied.
    EXPECT_EQ(sheet.viewState().idLine, "Скопировано");

    // The six taps come in a fixed order and `events` must match it exactly. The three links reach
    // the opener with the addresses given in Deps.
    for (const char* name : {ObjectName::menuPlansRow, ObjectName::menuDevicesRow, ObjectName::menuDone,
                             ObjectName::privacyLink, ObjectName::termsLink, ObjectName::supportLink})
        click(sheet.findChild<QWidget*>(name));
    EXPECT_EQ(events, (std::vector<std::string>{"plans", "devices", "close", "https://k.test/privacy",
                                                "https://k.test/terms", "https://t.test/help"}));
    // The referral block came without links: the number makes one.
    click(sheet.findChild<QWidget*>(ObjectName::referralButton));
    // Built from the bot link, with a start parameter carrying app id 42.
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "https://t.test/bot?start=ref_42");
}

// The scroll indicator lies over the content: the cards keep the same
// distance from both edges of the sheet.
TEST_F(MacMenuSheetViewTest, TheCardsStayCentredWhileTheIndicatorShows) {
    sheet.show();
    // Lets pending layout finish before anything is measured.
    QCoreApplication::processEvents();
    auto* card = sheet.findChild<QWidget*>(ObjectName::menuIdCard);
    ASSERT_TRUE(card);
    // Maps the card's top-left corner into sheet coordinates.
    const QRect r(card->mapTo(&sheet, QPoint(0, 0)), card->size());
    // QRect::right() is left + width - 1, so the right margin is width - 1 - right. Equal margins
    // mean the indicator takes no width from the content.
    EXPECT_EQ(r.left(), sheet.width() - 1 - r.right());
    auto* indicator = sheet.findChild<QWidget*>(ObjectName::scrollIndicator);
    EXPECT_TRUE(indicator && indicator->isVisible());  // the sheet's content is taller than its 503 pt
}

TEST_F(MacMenuSheetViewTest, TheUpdateControlIsDisabledWhileTheOpeningCheckRuns) {
    sheet.show();  // the opening check starts
    auto* update = sheet.findChild<QAbstractButton*>(ObjectName::updateButton);
    ASSERT_TRUE(update);
    // The check that show started has not finished without the executor, so the button is disabled
    // and shows the checking text.
    EXPECT_EQ(sheet.viewState().update.text, "Проверяем…");
    EXPECT_FALSE(update->isEnabled());
    // Running the executor lets the check, which finds nothing, finish and enable the button
    // again.
    ASSERT_TRUE(main.runUntil([&] { return update->isEnabled(); }));
    EXPECT_EQ(sheet.viewState().update.text, "Проверить обновления");
}

TEST(MacPlanSheetViewTest, DuringAPurchaseEveryRowIsDisabledAndOnlyTheBoughtOneSpins) {
    test::qtApp();
    Animations::setEnabled(false);
    MacPlanSheet sheet;
    sheet.resize(361, 413);
    sheet.show();
    // A new sheet starts in its loading view.
    EXPECT_TRUE(sheet.findChild<QWidget*>(ObjectName::planLoading)->isVisible());

    MacPlanSheetState s;
    s.loading = false;
    s.rows = {{"m1", "Месяц", "на 30 дней", "390 ₽", false, false, true},
              {"y1", "Год", "на 365 дней", "2990 ₽", true, false, true}};
    sheet.setState(s);
    EXPECT_FALSE(sheet.findChild<QWidget*>(ObjectName::planLoading)->isVisible());
    ASSERT_EQ(sheet.rows().size(), 2u);
    std::vector<std::string> bought;
    // The sheet emits planClicked with the row's key.
    QObject::connect(&sheet, &MacPlanSheet::planClicked, [&](const std::string& key) { bought.push_back(key); });
    click(sheet.rows()[1]);
    EXPECT_EQ(bought, std::vector<std::string>{"y1"});

    // Sets what the presenter sets during a purchase: busy on the bought row and every row
    // disabled.
    s.rows[1].busy = true;
    for (auto& row : s.rows) row.enabled = false;
    sheet.setState(s);
    EXPECT_FALSE(sheet.rows()[0]->isEnabled());
    EXPECT_FALSE(sheet.rows()[1]->isEnabled());
    // Only the busy row shows its ActivityIndicator.
    EXPECT_FALSE(sheet.rows()[0]->findChild<ActivityIndicator*>()->isVisible());
    EXPECT_TRUE(sheet.rows()[1]->findChild<ActivityIndicator*>()->isVisible());
    // A click on a disabled widget emits nothing, so `bought` keeps one key.
    click(sheet.rows()[0]);
    EXPECT_EQ(bought.size(), 1u);
    test::keepOnFailure(sheet);
    Animations::setEnabled(true);
}

// A page the browser could not open is shown above the rows, its address
// whole and selectable, until the state has none.
TEST(MacPlanSheetViewTest, APageNoBrowserOpenedShowsItsAddressToCopy) {
    test::qtApp();
    MacPlanSheet sheet;
    sheet.resize(361, 413);
    sheet.show();
    MacPlanSheetState s;
    s.loading = false;
    s.rows = {{"m1", "Месяц", "на 30 дней", "390 ₽", false, false, true}};
    sheet.setState(s);
    auto* caption = sheet.findChild<QLabel*>(ObjectName::planManualCaption);
    auto* address = sheet.findChild<QLineEdit*>(ObjectName::planManualAddress);
    ASSERT_TRUE(caption && address);
    EXPECT_FALSE(address->isVisible());

    // The 200-character tail makes the address much wider than the sheet. selectAll then checks
    // that the field holds the whole text, not a cut one.
    const std::string page = "http://127.0.0.1:18088/pay/" + std::string(200, 'a');
    s.manualCaption = "Не удалось открыть браузер. Откройте страницу оплаты вручную:";
    s.manualAddress = page;
    sheet.setState(s);
    EXPECT_TRUE(caption->isVisible());
    EXPECT_TRUE(address->isVisible());
    EXPECT_EQ(caption->text().toStdString(), s.manualCaption);
    EXPECT_TRUE(address->isReadOnly());
    address->selectAll();
    EXPECT_EQ(address->selectedText().toStdString(), page);
    // The address lies fully above the first row.
    EXPECT_LT(address->geometry().bottom(), sheet.rows()[0]->geometry().top());
    test::keepOnFailure(sheet);

    s.manualCaption.clear();
    s.manualAddress.clear();
    // Clearing both strings hides the field again.
    sheet.setState(s);
    EXPECT_FALSE(address->isVisible());
}

}  // namespace
}  // namespace kavri
