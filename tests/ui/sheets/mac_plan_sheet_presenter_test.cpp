/*
 * Checks how MacPlanSheetPresenter turns the subscription status into tariff rows and runs a
 * purchase. The fixture gives the control plane a trial status with three tariffs and a
 * payment-plan list. It then builds presenters whose close callback counts calls and whose open
 * callback records each address and answers with `browser`. Each test makes a presenter, calls
 * appear and runs the manual executor until loading ends. It then clicks rows and runs the
 * executor until the presenter is idle or the sheet closed. Finally it checks the rows' flags, the
 * requests sent, the opened addresses and the store's last error.
 */
#include "ui/sheets/mac_plan_sheet_presenter.h"

#include <gtest/gtest.h>

#include "app/runtime/manual_executor.h"
#include "core/deployment.h"
#include "core/keychain.h"
#include "core/kavri_http.h"
#include "platform/runtime/fake_clock.h"
#include "platform/runtime/log.h"
#include "testing/test_control_plane.h"
#include "tests/ui/sheets/account_fixture.h"

namespace kavri {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Reply = TestControlPlane::Reply;
using Plan = KavriAPI::StatusResult::Plan;
using Row = MacPlanSheetState::Row;

// Only days and subtitle vary. The day word follows Russian number agreement: 1 and 21 take one
// form, 22 another, and 11, 14, 25 and 30 the third, since 11 to 14 stay in it whatever their last
// digit. An empty subtitle adds nothing. A present one is joined after a middle dot, so 90 days
// with a subtitle gives the 90-day text, a dot, then the subtitle.
TEST(MacPlanSheetTextsTest, TheSecondLineAgreesWithTheDaysAndJoinsASubtitle) {
    const struct {
        std::int64_t days;
        std::optional<std::string> subtitle;
        std::string text;
    } rows[] = {
        {30, {}, "на 30 дней"},        {21, {}, "на 21 день"},   {22, {}, "на 22 дня"},
        {11, {}, "на 11 дней"},        {14, {}, "на 14 дней"},   {25, {}, "на 25 дней"},
        {365, "", "на 365 дней"},      {1, {}, "на 1 день"},
        {90, "выгоднее на 15%", "на 90 дней · выгоднее на 15%"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(MacPlanSheetPresenter::planTitle(Plan{"k", "t", 1, 1, row.days, {}, row.subtitle}), row.text);
    }
}

class MacPlanSheetPresenterTest : public test::AccountFixture {
protected:
    // Seeded before any presenter exists, so the first status read sees all three tariffs. The
    // payment-plan list holds m1 and y1 here; the last test narrows it to y1 to make m1 unknown.
    void SetUp() override {
        AccountFixture::SetUp();
        plane.setStatus(token, json{{"state", "trial"}, {"plans", plans}}.dump());
        plane.setPaymentPlans(token, {"m1", "y1"});
    }
    void TearDown() override {
        // The presenter goes first, while the executor and subscription store it was built from
        // still exist.
        presenter.reset();
        AccountFixture::TearDown();
    }

    // Replaces any earlier presenter. The open callback answers synchronously with the current
    // `browser`, so a test sets `browser` before a click to choose the outcome.
    MacPlanSheetPresenter& make() {
        presenter = std::make_unique<MacPlanSheetPresenter>(
            main, MacPlanSheetPresenter::Deps{*subscription, [this] { ++closed; },
                                              [this](const std::string& url, std::function<void(bool)> done) {
                                                  opened.push_back(url);
                                                  done(browser);
                                              }});
        return *presenter;
    }
    // The sheet on screen with its tariffs read.
    MacPlanSheetPresenter& listed() {
        auto& p = make();
        p.appear();
        // An ASSERT cannot be used in a function that returns a value, so a timeout is only
        // recorded as a failure and the caller still gets the presenter.
        EXPECT_TRUE(main.runUntil([&] { return !p.state().loading; }));
        return p;
    }
    // Reads the rows' enabled flags in row order; it needs a presenter from make().
    std::vector<bool> enabled() const {
        std::vector<bool> out;
        for (const auto& row : presenter->state().rows) out.push_back(row.enabled);
        return out;
    }

    // Store order is m1, y1, q1. Only y1 has pro true and a subtitle, q1 has pro false and m1 has
    // no pro. The row expectations show that a missing pro and a false one give the same row flag.
    const json plans = json::array({
        {{"key", "m1"}, {"title", "Месяц"}, {"months", 1}, {"price", 390}, {"days", 30}},
        {{"key", "y1"}, {"title", "Год"}, {"months", 12}, {"price", 2990}, {"days", 365}, {"pro", true},
         {"subtitle", "выгоднее на 36%"}},
        {{"key", "q1"}, {"title", "Три месяца"}, {"months", 3}, {"price", 990}, {"days", 92}, {"pro", false}},
    });
    std::unique_ptr<MacPlanSheetPresenter> presenter;
    int closed = 0;
    std::vector<std::string> opened;
    bool browser = true;  // the desktop has a way to open an address
};

TEST_F(MacPlanSheetPresenterTest, TheLoadingViewReadsTheStatusAndTheRowsFollowTheStoresOrder) {
    auto& p = make();
    EXPECT_TRUE(p.state().loading);
    EXPECT_EQ(plane.requestCount(), 0u);  // nothing before it is on screen
    p.appear();
    ASSERT_TRUE(main.runUntil([&] { return !p.state().loading; }));
    EXPECT_EQ(plane.accountCalls(), std::vector<std::string>{"GET /status/" + token});
    // Each row holds key, title, the planTitle text, price with the ruble sign, a flag true only
    // for y1, busy and enabled. q1's 92 days take the form used for 22.
    EXPECT_EQ(p.state().rows, (std::vector<Row>{
                                  {"m1", "Месяц", "на 30 дней", "390 ₽", false, false, true},
                                  {"y1", "Год", "на 365 дней · выгоднее на 36%", "2990 ₽", true, false, true},
                                  {"q1", "Три месяца", "на 92 дня", "990 ₽", false, false, true},
                              }));

    // With the list showing, a new opening reads nothing.
    p.disappear();
    // make() replaces the first presenter. The single GET shows that the new one fills its list
    // from the status the store already holds.
    make().appear();
    main.runUntilIdle();
    EXPECT_EQ(plane.accountCalls().size(), 1u);
}

TEST_F(MacPlanSheetPresenterTest, APurchaseDisablesEveryRowOpensThePaymentPageAndCloses) {
    auto& p = listed();
    // Drops the earlier status read from the record, so the only call expected is the payment
    // creation.
    plane.clearRequests();
    p.planClicked("y1");
    EXPECT_EQ(p.busy(), "y1");
    // Right after the click, before the executor runs, the clicked row is busy and every row is
    // disabled, not only the clicked one.
    EXPECT_EQ(enabled(), (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(p.state().rows[1].busy);
    EXPECT_FALSE(p.state().rows[0].busy);
    p.planClicked("m1");  // ignored while one runs
    ASSERT_TRUE(main.runUntil([&] { return closed > 0; }));
    // The address comes from the control plane's reply; a second creation in one test ends in /2.
    EXPECT_EQ(opened, std::vector<std::string>{"https://pay.test/1"});
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(plane.accountCalls(), std::vector<std::string>{"POST /pay/create"});
    EXPECT_FALSE(p.busy());
}

// The payment page's address is in the log. When no browser could open it,
// the sheet stays open and shows the address to open by hand, until the next
// purchase starts.
TEST_F(MacPlanSheetPresenterTest, WithoutABrowserTheSheetStaysOpenWithThePagesAddress) {
    LogCapture log;
    auto& p = listed();
    p.planClicked("m1");
    ASSERT_TRUE(main.runUntil([&] { return closed == 1; }));
    EXPECT_TRUE(log.contains("[Kavri] payment page: https://pay.test/1"));
    EXPECT_FALSE(log.containsText("no browser"));
    // A page the browser opened leaves no manual address.
    EXPECT_EQ(p.state().manualAddress, "");

    // From here on the open callback reports failure.
    browser = false;
    p.planClicked("m1");
    ASSERT_TRUE(main.runUntil([&] { return !p.busy(); }));
    // closed stays at 1: the failed open does not close the sheet, and every row is enabled again
    // for another try.
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(p.state().manualCaption, "Не удалось открыть браузер. Откройте страницу оплаты вручную:");
    EXPECT_EQ(p.state().manualAddress, "https://pay.test/2");
    EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(log.contains("[Kavri] payment page: https://pay.test/2"));
    EXPECT_TRUE(log.contains("[Kavri] payment page: no browser to open it; the sheet shows the address"));

    browser = true;
    p.planClicked("y1");
    // Checked before the executor runs: starting the purchase alone clears the caption and the
    // address.
    EXPECT_EQ(p.state().manualAddress, "");
    EXPECT_EQ(p.state().manualCaption, "");
    ASSERT_TRUE(main.runUntil([&] { return closed == 2; }));
}

TEST_F(MacPlanSheetPresenterTest, AFailedPurchaseKeepsTheSheetOpenWithTheRowsEnabledAgain) {
    auto& p = listed();
    // Only /pay/create answers 500; the status read has already happened in listed().
    plane.script(Reply::withStatus(500), "/pay/create");
    p.planClicked("m1");
    ASSERT_TRUE(main.runUntil([&] { return !p.busy(); }));
    EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(closed, 0);
    // The store keeps its fixed paymentFailedText in lastError.
    EXPECT_EQ(subscription->lastError.get(), std::string(SubscriptionStore::paymentFailedText));
}

TEST_F(MacPlanSheetPresenterTest, ClosingDuringAPurchaseStillOpensThePaymentPage) {
    listed().planClicked("m1");
    // Destroying the presenter mid-request still lets the open callback run, but close is never
    // called.
    presenter.reset();
    ASSERT_TRUE(main.runUntil([&] { return !opened.empty(); }));
    EXPECT_EQ(opened, std::vector<std::string>{"https://pay.test/1"});
    EXPECT_EQ(closed, 0);
}

TEST_F(MacPlanSheetPresenterTest, ATariffTheBackendNoLongerKnowsRereadsTheStatusAndTheRowsFollowIt) {
    auto& p = listed();
    // Status and payable list now hold only y1, so the control plane no longer knows m1.
    plane.setStatus(token, json{{"state", "trial"}, {"plans", json::array({plans[1]})}}.dump());
    plane.setPaymentPlans(token, {"y1"});
    plane.clearRequests();
    p.planClicked("m1");
    ASSERT_TRUE(main.runUntil([&] { return !p.busy(); }));
    // The refused creation is followed by exactly one status reread, and the rows are rebuilt from
    // it.
    EXPECT_EQ(plane.accountCalls(), (std::vector<std::string>{"POST /pay/create", "GET /status/" + token}));
    ASSERT_EQ(p.state().rows.size(), 1u);
    EXPECT_EQ(p.state().rows[0].key, "y1");
    EXPECT_TRUE(p.state().rows[0].enabled);
    EXPECT_EQ(subscription->lastError.get(), std::string(SubscriptionStore::plansChangedText));
    EXPECT_EQ(closed, 0);
}

}  // namespace
}  // namespace kavri
