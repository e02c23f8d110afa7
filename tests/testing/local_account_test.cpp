// The local backend's account model on a real plane, read back with the
// app's own decoders, as two devices would use it.
#include "testing/local_account.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "api/device_link_api.h"
#include "api/kavri_api.h"
#include "api/stack_api.h"
#include "api/subscription_meta.h"
#include "platform/runtime/log.h"
#include "testing/payment_page.h"
#include "testing/test_pki.h"
#include "tests/support/temp_dir.h"

namespace kavri {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

// A selector "proxy" with three members of three protocols on ports 1001 to 1003, plus meta with
// version 1 and a 900 s pull interval. ordered_json keeps the keys in this order. The selection
// test expects the served "proxy" group to be narrowed to these member tags.
ordered_json sampleSubscription() {
    ordered_json sub = {
        {"outbounds",
         ordered_json::array({ordered_json{{"type", "selector"},
                                           {"tag", "proxy"},
                                           {"outbounds", {"member-a", "member-b", "member-c"}},
                                           {"default", "member-a"}},
                              ordered_json{{"type", "vless"}, {"tag", "member-a"}, {"server", "127.0.0.1"}, {"server_port", 1001},
                                           {"tls", {{"enabled", true}, {"reality", {{"enabled", true}}}}}},
                              ordered_json{{"type", "anytls"}, {"tag", "member-b"}, {"server", "127.0.0.1"}, {"server_port", 1002}},
                              ordered_json{{"type", "hysteria2"}, {"tag", "member-c"}, {"server", "127.0.0.1"}, {"server_port", 1003}}})},
        {"_kavri_meta", {{"version", 1}, {"pull_interval_seconds", 900}, {"tier_0_apps", {{"ios", json::array()}}}}}};
    // Returned by value, so each fixture gets its own copy to hand to the account.
    return sub;
}

// Members are built in declaration order: temp, now, plane, account, pages. options() reads temp
// and captures this for now, and account uses plane, so each must come before account. pages is
// built on the account, and its address is given back to the account once both exist.
class LocalAccountTest : public ::testing::Test {
protected:
    LocalAccountTest() : account(plane, options()), pages(account) { account.setPaymentPages(pages.baseURL()); }

    LocalAccount::Options options() {
        LocalAccount::Options o;
        o.subscription = sampleSubscription();
        o.downloads = temp.path();
        // Captures this instead of a value, so a test moves the account's clock just by changing
        // now (the code-expiry test adds ten minutes).
        o.now = [this] { return now; };
        return o;
    }

    struct Answer {
        int status = 0;
        std::string body;
        // Parses without exceptions, so a body that is not JSON gives a discarded value. Comparing
        // its fields then fails the check instead of throwing.
        json value() const { return json::parse(body, nullptr, false); }
    };
    // A path starting with "http" is taken as a full URL; any other path is put after the plane's
    // base URL. A null body sends no body and no Content-Type. The device header is sent only when
    // a device is named. The test PKI's CA is trusted and each request times out after 5 s.
    Answer call(const std::string& method, const std::string& path, const json& body = nullptr,
                const std::string& device = {}) {
        HttpSessionConfig config;
        config.caBundle = TestPki::shared().caFile();
        config.requestTimeout = 5000ms;
        HttpRequest request;
        request.method = method;
        request.url = (path.starts_with("http") ? "" : plane.baseURL()) + path;
        if (!body.is_null()) {
            request.body = body.dump();
            request.headers.emplace_back("Content-Type", "application/json");
        }
        if (!device.empty()) request.headers.emplace_back("X-Device-Id", device);
        const auto response = HttpSession(config).send(request);
        return {response.status, response.body};
    }

    // A device registers: its token.
    std::string provision(const std::string& device) {
        // Registers as a macOS device and returns the subscription token from the decoded answer.
        const auto answer = call("POST", "/provision", {{"device_id", device}, {"platform", "macos"}});
        EXPECT_EQ(answer.status, 200) << answer.body;
        return KavriAPI::ProvisionResult::decode(answer.body).subToken;
    }
    // Asks as device "A" unless told otherwise; role and ownership answers depend on this header.
    KavriAPI::StatusResult status(const std::string& token, const std::string& device = "A") {
        const auto answer = call("GET", "/status/" + token, nullptr, device);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return KavriAPI::StatusResult::decode(answer.body);
    }
    std::vector<DeviceLinkAPI::Device> devices(const std::string& token, const std::string& device) {
        return DeviceLinkAPI::DeviceList::fromJson(call("POST", "/devices/list", {{"token", token}}, device).value())
            .devices;
    }
    // The user pays on the page: the link the app opens, then the button.
    std::string pay(const std::string& token, const std::string& plan) {
        // Follows the app's path: create a payment saving the method, open the link on the payment
        // pages, then press the page's "/complete" button. It returns that button's response body,
        // where a caller looks for PaymentPage::paidURL.
        const auto created = call("POST", "/pay/create", {{"sub_token", token}, {"plan", plan}, {"save_payment_method", true}});
        EXPECT_EQ(created.status, 200) << created.body;
        const auto url = KavriAPI::PaymentResult::decode(created.body).paymentURL;
        EXPECT_TRUE(url.starts_with(pages.baseURL() + "/pay/")) << url;
        HttpRequest page;
        page.url = url;
        // The page must offer the "/complete" action before the test posts to it.
        EXPECT_NE(HttpSession().send(page).body.find("/complete"), std::string::npos);
        HttpRequest button;
        button.method = "POST";
        button.url = url + "/complete";
        return HttpSession().send(button).body;
    }

    test::TempDir temp;
    // Starts at the real time; tests move it forward to age the account's codes.
    LocalAccount::Date now = std::chrono::system_clock::now();
    TestControlPlane plane;
    LocalAccount account;
    PaymentPage pages;
};

// A freshly provisioned device owns a trial of 7 days with 1 of 5 devices and three plans, the
// first at 299 RUB.
TEST_F(LocalAccountTest, AProvisionedDeviceReadsAWholeTrialAccount) {
    const std::string token = provision("A");
    const auto s = status(token);
    EXPECT_EQ(s.appID, 1001);
    EXPECT_EQ(s.state, SubscriptionState::trial);
    EXPECT_EQ(s.role, "owner");
    EXPECT_EQ(s.devices, (KavriAPI::DevicesQuota{1, 5}));
    EXPECT_EQ(s.daysLeft, 7);
    EXPECT_EQ(s.priceMonth, 299);
    EXPECT_EQ(s.currency, "RUB");
    ASSERT_TRUE(s.expiresAt);
    // Rounding up to whole hours absorbs any fraction lost when the expiry is stored; for example
    // 167.9 h gives 168 = 24 * 7.
    EXPECT_EQ(std::chrono::ceil<std::chrono::hours>(*s.expiresAt - now).count(), 24 * 7);
    ASSERT_EQ(s.plans.size(), 3u);
    EXPECT_EQ(s.plans[0].price, 299);
    ASSERT_TRUE(s.referral && s.referral->link);
    // The referral link ends with the app ID 1001 shown just above.
    EXPECT_TRUE(s.referral->link->ends_with("1001"));
    ASSERT_TRUE(s.stack && s.stack->effective);
    EXPECT_TRUE(s.stack->manualAllowed);
    EXPECT_EQ(s.recurring, true);

    const auto sub = call("GET", "/sub/" + token);
    ASSERT_EQ(sub.status, 200);
    const auto meta = SubscriptionMeta::fromJson(sub.value()["_kavri_meta"]);
    // The served subscription's expiry in Unix seconds must match the status expiry truncated to
    // seconds, so the app sees one expiry from both.
    EXPECT_EQ(meta.expiresAtUnix, std::chrono::duration_cast<std::chrono::seconds>(s.expiresAt->time_since_epoch()).count());
    // A token no device was given is refused with 401.
    EXPECT_EQ(call("GET", "/status/unknown").status, 401);
}

// Selection answers the picker's codes and narrows the served group to a
// member of the chosen protocol: the chosen location's own where it speaks
// that protocol.
TEST_F(LocalAccountTest, TheCatalogAndTheSelectionShapeTheServedSubscription) {
    const std::string token = provision("A");
    const auto catalog = StackAPI::Catalog::decode(call("GET", "/stack/" + token).body);
    ASSERT_GE(catalog.locations.size(), 4u);
    EXPECT_FALSE(catalog.protocols.empty());
    int offline = 0;
    for (const auto& l : catalog.locations) {
        offline += l.isOffline();
        EXPECT_FALSE(l.protocols.empty()) << l.id;
        if (!l.isOffline()) {
            EXPECT_TRUE(l.probePort && l.rttMs) << l.id;
        }
    }
    // Exactly one offline location is expected; the cases below select it ("jp-tyo") and expect
    // 409.
    EXPECT_EQ(offline, 1);

    // Fetches the subscription anew each time and returns the "proxy" group's members. It returns
    // null JSON when no such group is served.
    const auto group = [&] {
        const json sub = call("GET", "/sub/" + token).value();
        for (const auto& o : sub["outbounds"])
            if (o["tag"] == "proxy") return o["outbounds"];
        return json();
    };
    EXPECT_EQ(group(), json({"member-a", "member-b", "member-c"}));
    // Each selection replaces the previous one on the same account. The four rejected cases come
    // before any accepted one, so the full list they expect is the unselected group. For example,
    // "fi-hel" with "reality" serves member-a, the REALITY member, because Finland's own member-c
    // speaks Hysteria2.
    struct Case {
        json location, protocol;
        int status;
        json members;
    } cases[] = {
        {"jp-tyo", nullptr, 409, {"member-a", "member-b", "member-c"}},   // offline
        {"us-nyc", nullptr, 403, {"member-a", "member-b", "member-c"}},   // locked on a trial
        {"nowhere", nullptr, 409, {"member-a", "member-b", "member-c"}},
        {"de-fra", "hysteria2", 409, {"member-a", "member-b", "member-c"}},  // not offered there
        {"de-fra", "anytls", 200, {"member-b"}},
        {"fi-hel", nullptr, 200, {"member-c"}},
        {"fi-hel", "hysteria2", 200, {"member-c"}},
        {"fi-hel", "reality", 200, {"member-a"}},   // Finland's own member speaks Hysteria2
        {"de-fra", "reality", 200, {"member-a"}},
        {"nl-ams", "hysteria2", 200, {"member-c"}},
        {nullptr, "anytls", 200, {"member-b"}},     // any location: every member of the protocol
        {nullptr, nullptr, 200, {"member-a", "member-b", "member-c"}},
    };
    for (const auto& c : cases) {
        const auto answer = call("POST", "/stack/" + token + "/select", {{"location", c.location}, {"protocol", c.protocol}});
        EXPECT_EQ(answer.status, c.status) << c.location << answer.body;
        if (answer.status == 200) {
            const auto stack = StackAPI::SelectResponse::decode(answer.body).stack;
            ASSERT_TRUE(stack) << answer.body;
            // The chosen location is echoed by id, and no location is echoed when the request
            // asked for any location.
            EXPECT_EQ(stack->location.id, c.location.is_string() ? std::optional(c.location.get<std::string>()) : std::nullopt);
        }
        EXPECT_EQ(group(), c.members) << c.location << " " << c.protocol;
    }
    // After selecting Finland, the status shows the location by its label.
    EXPECT_EQ(call("POST", "/stack/" + token + "/select", {{"location", "fi-hel"}}).status, 200);
    EXPECT_EQ(status(token).stack->location.label, "Финляндия");
    // Selecting under an unknown token is refused with 401.
    EXPECT_EQ(call("POST", "/stack/wrong/select", {{"location", nullptr}}).status, 401);
}

// Paying on the page turns the account paid and sends the browser to the
// app; a paid owner shares a code that a second device redeems.
TEST_F(LocalAccountTest, APaidOwnerSharesACodeThatASecondDeviceRedeems) {
    const std::string owner = provision("A");
    const std::string other = provision("B");
    // An unpaid trial cannot invite, so pay first.
    EXPECT_EQ(call("POST", "/link/invite", {{"token", owner}}, "A").value()["error"], "subscription_inactive");
    EXPECT_NE(pay(owner, "quarter").find(PaymentPage::paidURL), std::string::npos);
    const auto paid = status(owner);
    EXPECT_EQ(paid.state, SubscriptionState::paidAutopay);
    // A quarter adds 90 days to the 7 trial days still left: 97.
    EXPECT_EQ(paid.daysLeft, 7 + 90);
    // A plan outside the offered ones is refused with 400.
    EXPECT_EQ(call("POST", "/pay/create", {{"sub_token", owner}, {"plan", "decade"}}).status, 400);

    // Ownership goes by the asking device, not the token: B holding the owner's token still may
    // not invite.
    EXPECT_EQ(call("POST", "/link/invite", {{"token", owner}}, "B").value()["error"], "not_owner");
    const auto invite = call("POST", "/link/invite", {{"token", owner}}, "A").value();
    const std::string code = invite["code"];
    EXPECT_EQ(code.size(), LocalAccount::codeLength);
    // Every character of the code must come from the account's alphabet.
    EXPECT_EQ(code.find_first_not_of(LocalAccount::codeAlphabet), std::string::npos) << code;
    const json joining = {{"code", code}, {"device_id", "B"}, {"platform", "macos"}, {"name", "Второй"}};
    const auto joined = call("POST", "/link/join", joining, "B");
    ASSERT_EQ(joined.status, 200) << joined.body;
    EXPECT_EQ(joined.value()["sub_token"], owner);
    // Replaying the same join with the same code gives 404.
    EXPECT_EQ(call("POST", "/link/join", joining, "B").status, 404) << "a code is used once";
    EXPECT_EQ(status(owner, "B").role, "member");

    // Both devices see the same two entries in join order. current marks whichever device is
    // asking.
    for (const std::string device : {"A", "B"}) {
        const auto list = devices(owner, device);
        ASSERT_EQ(list.size(), 2u) << device;
        EXPECT_EQ(list[0].current, device == "A");
        EXPECT_EQ(list[1].name, "Второй");
        EXPECT_EQ(list[1].current, device == "B");
    }
    // B's own earlier account no longer lists any device once B joined the owner's.
    EXPECT_TRUE(devices(other, "B").empty()) << "B left its own account";

    // Removal is asked with no device header. Afterwards B's fetch of the subscription carries
    // device_removed while A's does not.
    EXPECT_EQ(call("POST", "/devices/remove", {{"token", owner}, {"device_id", "B"}}).status, 200);
    EXPECT_EQ(devices(owner, "A").size(), 1u);
    EXPECT_EQ(call("GET", "/sub/" + owner, nullptr, "B").value()["_kavri_meta"]["device_removed"], true);
    EXPECT_EQ(call("GET", "/sub/" + owner, nullptr, "A").value()["_kavri_meta"]["device_removed"], false);
}

// The owner stays on its account; a device that is not on it (removed,
// never joined) reads it as a member, and a removed one can unlink itself.
TEST_F(LocalAccountTest, TheOwnerStaysAndNoOtherDeviceReadsTheAccountAsItsOwner) {
    const std::string owner = provision("A");
    provision("B");
    pay(owner, "month");
    const std::string code = call("POST", "/link/invite", {{"token", owner}}, "A").value()["code"];
    ASSERT_EQ(call("POST", "/link/join", {{"code", code}, {"device_id", "B"}}, "B").status, 200);

    // The owner cannot be removed; the list and its role stay unchanged.
    EXPECT_EQ(call("POST", "/devices/remove", {{"token", owner}, {"device_id", "A"}}).status, 403);
    EXPECT_EQ(devices(owner, "A").size(), 2u);
    EXPECT_EQ(status(owner, "A").role, "owner");

    ASSERT_EQ(call("POST", "/devices/remove", {{"token", owner}, {"device_id", "B"}}).status, 200);
    // B after removal, and C which never joined, both read the account as members and cannot
    // invite. Only B, once on the account, can detach: C gets 404.
    for (const std::string device : {"B", "C"}) {
        EXPECT_EQ(status(owner, device).role, "member") << device;
        EXPECT_EQ(call("POST", "/link/invite", {{"token", owner}}, device).value()["error"], "not_owner") << device;
    }
    EXPECT_EQ(call("POST", "/devices/detach", {{"token", owner}}, "B").status, 200);
    EXPECT_EQ(call("POST", "/devices/detach", {{"token", owner}}, "C").status, 404);
    // B registering again becomes owner of a new account of its own.
    EXPECT_EQ(status(provision("B"), "B").role, "owner");
}

// A device that left its account (by unlinking, by joining another, by
// registering anew) holds it no more: once that account is paid, the device
// may still join another by a code, while a paid account's owner may not.
TEST_F(LocalAccountTest, OwnershipEndsWhenTheOwnerLeaves) {
    // S shares a paid account. join fetches a fresh code from S each time, so every join uses an
    // unused code.
    const std::string sharing = provision("S");
    pay(sharing, "month");
    const auto join = [&](const std::string& device) {
        const std::string code = call("POST", "/link/invite", {{"token", sharing}}, "S").value()["code"];
        return call("POST", "/link/join", {{"code", code}, {"device_id", device}}, device);
    };
    pay(provision("P"), "month");
    // P owns a paid account of its own, so joining S's would cost it that and is refused.
    EXPECT_EQ(join("P").value()["error"], "would_lose_paid");

    const auto detach = [&](const std::string& device, const std::string& token) {
        EXPECT_EQ(call("POST", "/devices/detach", {{"token", token}}, device).status, 200);
    };
    // Each case uses a new device D1 to D3. It registers, leaves its account one way, then that
    // left account is made paid. The device must read it as a member and still be able to join S,
    // since it no longer owns a paid account.
    struct Case {
        std::string why;
        std::function<void(const std::string& device, const std::string& token)> leave;
    } cases[] = {
        {"unlinked", detach},
        {"joined another account",
         [&](auto& device, auto&) {
             EXPECT_EQ(join(device).status, 200);
             detach(device, sharing);
         }},
        {"registered anew", [&](auto& device, auto&) { provision(device); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string device = "D" + std::to_string(++n);
        const std::string left = provision(device);
        c.leave(device, left);
        // Naming the token marks that left account as paid, not S's.
        ASSERT_EQ(call("POST", "/admin/account", {{"set", "paid"}, {"token", left}}).status, 200);
        EXPECT_EQ(status(left, device).role, "member") << c.why;
        const auto joined = join(device);
        EXPECT_EQ(joined.status, 200) << c.why << joined.body;
    }
}

// A code lives as long as the devices sheet says: ten minutes.
TEST_F(LocalAccountTest, ACodeLivesTenMinutes) {
    const std::string owner = provision("A");
    pay(owner, "month");
    const std::string code = call("POST", "/link/invite", {{"token", owner}}, "A").value()["code"];
    // Exactly ten minutes later the code is already gone (404), so a code lasts strictly less than
    // ten minutes on this clock.
    now += std::chrono::minutes(10);
    EXPECT_EQ(call("POST", "/link/join", {{"code", code}, {"device_id", "B"}}, "B").status, 404);
}

// The states are set one after another on the single provisioned account. Each is read back
// through status and through the subscription fetch. "blocked" refuses both with 403 and has no
// state to decode. "device_removed" reads as chargeFailed with the removed flag set.
TEST_F(LocalAccountTest, EachAdminStateShowsAsTheAppReadsIt) {
    const std::string token = provision("A");
    struct Case {
        std::string set;
        int statusCode, subCode;
        std::optional<SubscriptionState> state;
        bool removed;
    } cases[] = {
        {"expired", 200, 402, SubscriptionState::expired, false},
        {"charge_failed", 200, 200, SubscriptionState::chargeFailed, false},
        {"device_removed", 200, 200, SubscriptionState::chargeFailed, true},
        {"blocked", 403, 403, std::nullopt, false},
        {"paid", 200, 200, SubscriptionState::paidAutopay, false},
        {"trial", 200, 200, SubscriptionState::trial, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("POST", "/admin/account", {{"set", c.set}}).status, 200) << c.set;
        const auto answer = call("GET", "/status/" + token, nullptr, "A");
        EXPECT_EQ(answer.status, c.statusCode) << c.set;
        if (c.state) {
            EXPECT_EQ(KavriAPI::StatusResult::decode(answer.body).state, c.state) << c.set;
        }
        const auto sub = call("GET", "/sub/" + token, nullptr, "A");
        EXPECT_EQ(sub.status, c.subCode) << c.set;
        if (sub.status == 200) {
            EXPECT_EQ(sub.value()["_kavri_meta"]["device_removed"], c.removed) << c.set;
        }
    }
    // Checked after the last case left the account in trial.
    EXPECT_EQ(KavriAPI::StatusResult::decode(call("GET", "/status/" + token).body).autoChargeFailed, false);
    // An unknown state name is refused with 400.
    EXPECT_EQ(call("POST", "/admin/account", {{"set", "bankrupt"}}).status, 400);

    EXPECT_EQ(call("POST", "/admin/account", {{"set", "rotate_token"}, {"token", token}}).status, 200);
    const auto rotated = status(token).rotateToken;
    ASSERT_TRUE(rotated);
    EXPECT_EQ(status(*rotated).appID, 1001);
    EXPECT_FALSE(status(*rotated).rotateToken);
    // Order matters: the rotated token is used twice above, and only after that is the old one
    // refused with 401.
    EXPECT_EQ(call("GET", "/status/" + token).status, 401) << "the old token is done with once the new one is used";
}

// Each report the backend takes is logged by its event, or by its kind when
// it is no event report, with the app version it names.
TEST_F(LocalAccountTest, TelemetryReportsAreLoggedByTheirEventOrKind) {
    // Event reports are logged by their event name, other reports by their kind, and a body that
    // is not JSON as "(not a report)". A missing app_version shows as "?". Each case captures the
    // log only for its own request, and each is answered 200.
    const struct {
        std::string body, line;
    } cases[] = {
        {R"j({"report":"event","event":"tunnel_stop","stop_reason":"user_initiated","app_version":"0.1.0 (7)"})j",
         "[Kavri] telemetry: tunnel_stop from 0.1.0 (7)"},
        {R"({"report":"heartbeat","conn_total":3})", "[Kavri] telemetry: heartbeat from ?"},
        {R"({"report":"connect_report","connect_outcome":"ok"})", "[Kavri] telemetry: connect_report from ?"},
        {"not a report", "[Kavri] telemetry: (not a report) from ?"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        HttpRequest request;
        request.method = "POST";
        request.url = plane.baseURL() + "/telemetry";
        request.body = c.body;
        HttpSessionConfig config;
        config.caBundle = TestPki::shared().caFile();
        EXPECT_EQ(HttpSession(config).send(request).status, 200);
        EXPECT_TRUE(log.contains(c.line)) << c.body;
    }
}

TEST_F(LocalAccountTest, DownloadsComeFromTheirFolderOnly) {
    // The fixture serves downloads from temp, so this file appears at /dl/latest.json.
    std::ofstream(temp / "latest.json") << R"({"mac":{"build":7}})";
    EXPECT_EQ(call("GET", "/dl/latest.json").body, R"({"mac":{"build":7}})");
    // An encoded "../" gets 404, as does a file that is not in the folder.
    EXPECT_EQ(call("GET", "/dl/..%2Flatest.json").status, 404);
    EXPECT_EQ(call("GET", "/dl/missing.dmg").status, 404);
}

}  // namespace
}  // namespace kavri
