/*
 * Turns the subscription store's plans into a MacPlanSheetState and runs purchases. recompute
 * builds the state from the plans, the busy key and any manual address, publishes only on change,
 * and starts or cancels the status refresh as the loading view returns or the list arrives.
 * Purchase callbacks hold the shared alive flag, which the destructor clears, and check it before
 * touching the presenter.
 */
#include "ui/sheets/mac_plan_sheet_presenter.h"

#include "core/kavri_notifications.h"
#include "platform/runtime/log.h"

namespace kavri {

MacPlanSheetPresenter::MacPlanSheetPresenter(MainExecutor& main, Deps deps) : main_(main), deps_(std::move(deps)) {
    // Only changes to the plans field rebuild the state; the store's other fields are ignored
    // here.
    subscriptionSub_ = deps_.subscription.subscribe([this](std::string_view field) {
        if (field == deps_.subscription.plans.name()) recompute();
    });
    recompute();
}

MacPlanSheetPresenter::~MacPlanSheetPresenter() {
    *alive_ = false;
    subscriptionSub_.reset();
    loading_.cancel();
}

std::string MacPlanSheetPresenter::planTitle(const KavriAPI::StatusResult::Plan& plan) {
    std::string text = "на " + std::to_string(plan.days) + " " + KavriNotifications::pluralDays(plan.days);
    if (plan.subtitle && !plan.subtitle->empty()) text += " · " + *plan.subtitle;
    return text;
}

void MacPlanSheetPresenter::recompute() {
    const auto& plans = deps_.subscription.plans.get();
    MacPlanSheetState s;
    s.loading = plans.empty();
    for (const auto& plan : plans) {
        MacPlanSheetState::Row row;
        row.key = plan.key;
        row.title = plan.title;
        row.subtitle = planTitle(plan);
        row.price = std::to_string(plan.price) + " ₽";
        row.pro = plan.pro.value_or(false);
        // The clicked row spins, and every row is disabled while any purchase is under way.
        row.busy = busy_ == plan.key;
        row.enabled = !busy_;
        s.rows.push_back(std::move(row));
    }
    if (!manualAddress_.empty()) {
        s.manualCaption = manualCaption;
        s.manualAddress = manualAddress_;
    }
    // Taken before state_ is replaced: true only when the list turns back into the loading view.
    const bool loadingShown = s.loading && !state_.loading;
    // An identical state neither restarts the refresh nor calls onChange.
    if (s == state_) return;
    state_ = std::move(s);
    // The loading view came back: it reads the status again. The list ends that read.
    if (loadingShown && onScreen_) startLoading();
    // Once plans are shown the refresh has done its work, so it is cancelled.
    if (!state_.loading) loading_.cancel();
    if (onChange_) onChange_();
}

void MacPlanSheetPresenter::startLoading() {
    // Cancelling first keeps at most one refresh in flight.
    loading_.cancel();
    loading_ = deps_.subscription.refreshStatus();
}

void MacPlanSheetPresenter::appear() {
    onScreen_ = true;
    if (state_.loading) startLoading();
}

void MacPlanSheetPresenter::disappear() {
    onScreen_ = false;
    loading_.cancel();
}

void MacPlanSheetPresenter::closeClicked() {
    if (deps_.onClose) deps_.onClose();
}

void MacPlanSheetPresenter::planClicked(const std::string& key) {
    if (busy_) return;  // every row is disabled during a purchase
    busy_ = key;
    // Drops an address left by an earlier unopened page so it does not stay beside the new
    // purchase.
    manualAddress_.clear();
    recompute();
    // The store's own call: it runs on when the sheet goes.
    deps_.subscription.buy(key, false, [alive = alive_, openURL = deps_.openURL, this](std::optional<std::string> url) {
        if (!url) {
            // A failed purchase after the presenter is gone needs nothing; otherwise the rows are
            // enabled again.
            if (!*alive) return;
            busy_.reset();
            recompute();
            return;
        }
        // Logged first: the address is there whatever the browser does.
        Log::line("[Kavri] payment page: " + *url);
        const auto opened = [alive, this, page = *url](bool done) {
            if (!done) Log::line("[Kavri] payment page: no browser to open it; the sheet shows the address");
            if (!*alive) return;
            busy_.reset();
            // Not opened: the sheet stays, with the address to open by hand.
            if (!done) manualAddress_ = page;
            recompute();
            // Last: closing may end this presenter.
            if (done && deps_.onClose) {
                // Copied first, since onClose may destroy this presenter, and deps_ with it, while
                // it runs.
                const auto onClose = deps_.onClose;
                onClose();
            }
        };
        // Without an opener the page counts as not opened, so the address is shown to open by
        // hand.
        if (openURL)
            openURL(*url, opened);
        else
            opened(false);
    });
}

}  // namespace kavri
