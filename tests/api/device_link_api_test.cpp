/*
 * Tests DeviceLinkAPI against two scripted TestControlPlane hosts, a then b, installed as the
 * deployment. The cases check which error replies map to which LinkV2Error kind, when a call ends
 * at the first host and when it moves on, how bodies that are nested too deeply or are too long
 * are read, and what invite, join, detach, removeDevice and listDevices send and decode. SetUp and
 * TearDown swap the deployment in and out, and reset() returns both hosts and the store to their
 * starting state, so each case in a loop begins again at host a.
 */
#include "api/device_link_api.h"

#include <gtest/gtest.h>

#include "api/device_id.h"
#include "core/deployment.h"
#include "core/kavri_defaults_key.h"
#include "platform/runtime/system_info.h"
#include "testing/test_control_plane.h"
#include "tests/support/temp_dir.h"

namespace kavri {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Reply = TestControlPlane::Reply;
using Kind = DeviceLinkAPI::LinkV2Error::Kind;
using Device = DeviceLinkAPI::Device;

class DeviceLinkAPITest : public ::testing::Test {
protected:
    // Host a comes before b, so a final reply from a leaves b's request count at zero. Many checks
    // below rely on that.
    void SetUp() override { Deployment::install(TestControlPlane::deploymentFor({&a, &b})); }
    // Puts back the deployment captured before SetUp, so tests outside this fixture see the one
    // they started with.
    void TearDown() override { Deployment::install(saved); }
    // A fresh API object for each call, built on the fixture's store; DeviceID::current(store)
    // reads the same store, so the header checks compare like with like.
    DeviceLinkAPI api() { return DeviceLinkAPI(DeviceLinkAPI::session(), store); }
    // Clears scripts, recorded requests and the last good host, so that a host recorded by an
    // earlier case does not carry over into the next one.
    void reset() {
        a.clearScript(), b.clearScript(), a.clearRequests(), b.clearRequests();
        store.removeObject(KavriDefaultsKey::cpLastGoodHost);
    }
    // Returns the LinkV2Error that the call throws, or nullopt when it returns. Any other
    // exception, such as a plain LinkError, is not caught here and reaches the test.
    template <class F>
    std::optional<DeviceLinkAPI::LinkV2Error> errorOf(F&& call) {
        try {
            call();
        } catch (const DeviceLinkAPI::LinkV2Error& e) {
            return e;
        }
        return std::nullopt;
    }

    // Member initialisers run before SetUp, so this holds the deployment from before the test's
    // own was installed.
    const Deployment saved = Deployment::current();
    TestControlPlane a, b;
    test::TempDir dir;
    // Declared after dir, so the directory exists when the store is built, and the store is
    // destroyed before the directory goes.
    KavriStore store{dir.path()};
};

TEST_F(DeviceLinkAPITest, EachErrorReplyMapsToItsError) {
    struct Case {
        Reply reply;
        Kind kind;
    };
    // Each reply goes to host a once. The error text is read before the status: "not_owner" is
    // notOwner even at 409. The match is case-sensitive. At 404 and 410 an unmatched or unreadable
    // body gives notFound. A body without an error text gives network.
    const std::vector<Case> cases = {
        {Reply::json(R"({"error":"not_owner"})", 403), Kind::notOwner},
        {Reply::json(R"({"error":"not_owner"})", 409), Kind::notOwner},  // the text decides first
        {Reply::json("", 403), Kind::network},
        {Reply::json(R"({"error":"subscription_inactive"})", 403), Kind::subscriptionInactive},
        {Reply::json(R"({"error":"device_limit","limit":5,"used":5})", 409), Kind::deviceLimit},
        {Reply::json(R"({"error":"something"})", 404), Kind::notFound},
        {Reply::json("[1,2]", 410), Kind::notFound},
        {Reply::json(R"({"error":"Not_Owner"})", 409), Kind::network},  // case counts
        {Reply::json(R"({"error":7})", 410), Kind::notFound},
        {Reply::json(R"({"code":5})", 200), Kind::network},              // a code that is no text
        {Reply::json(R"({"expires_at":5})", 200), Kind::network},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.body + " " + std::to_string(c.reply.status));
        reset();
        a.script(c.reply);
        const auto error = errorOf([&] { api().invite("tok"); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        // Each of these replies is final, so b is never asked.
        EXPECT_EQ(b.requestCount(), 0u);  // a final status never moves on
        if (c.kind == Kind::deviceLimit) {
            EXPECT_EQ(std::pair(error->limit(), error->used()), std::pair(5L, 5L));
        }
    }
    // A device_limit reply without counts still maps to deviceLimit, with limit and used read as
    // 0.
    reset();
    a.script(Reply::json(R"({"error":"device_limit"})", 409));
    const auto bare = errorOf([&] { api().invite("tok"); });
    EXPECT_EQ(std::pair(bare->limit(), bare->used()), std::pair(0L, 0L));

    reset();
    // would_lose_paid carries the app id, the plan and the expiry text, each read from its own
    // member.
    a.script(Reply::json(R"({"error":"would_lose_paid","app_id":42,"plan":"pro","expires_at":"2026-01-02T03:04:05Z"})",
                         409));
    const auto paid = errorOf([&] { api().join("123456"); });
    ASSERT_EQ(paid->kind(), Kind::wouldLosePaid);
    EXPECT_EQ(paid->appID(), 42);
    EXPECT_EQ(paid->plan(), "pro");
    EXPECT_EQ(paid->expiresAt(), "2026-01-02T03:04:05Z");
    reset();
    // An app_id sent as text is not read as a number and gives 0.
    a.script(Reply::json(R"({"error":"would_lose_paid","app_id":"42"})", 409));
    EXPECT_EQ(errorOf([&] { api().join("1"); })->appID(), 0);

    // Other statuses move on; with every host so, the call ends in network.
    reset();
    // 204 and 201 are statuses this call does not treat as an answer, so each host is asked once:
    // 1 + 1 = 2 requests.
    a.scriptAlways(Reply::withStatus(204)), b.scriptAlways(Reply::withStatus(201));
    EXPECT_EQ(errorOf([&] { api().detach("tok"); })->kind(), Kind::network);
    EXPECT_EQ(a.requestCount() + b.requestCount(), 2u);
}

TEST_F(DeviceLinkAPITest, DeepOrLongRepliesAreNoAnswers) {
    // 100,000 levels in 200 KB: within the size limit, far past the depth limit.
    const std::string deep = R"({"code":"1","a":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
    // The code alone fills maxReplyBytes, so the whole body is 11 bytes over the limit.
    const std::string longCode = R"({"code":")" + std::string(DeviceLinkAPI::maxReplyBytes, '1') + R"("})";
    for (const auto& body : {deep, longCode}) {
        SCOPED_TRACE(body.size());
        // Nested too deeply, a final reply reads as an empty object; too
        // long, it is no reply and the next host is asked.
        reset();
        a.scriptAlways(Reply::json(body)), b.scriptAlways(Reply::json(body));
        // At 200, the deep body reads as an empty object with no code, and the long one reads as
        // no reply at both hosts. Both end as network.
        EXPECT_EQ(errorOf([&] { api().invite("tok"); })->kind(), Kind::network);
        // listDevices signals the same failure as a plain LinkError, not a LinkV2Error.
        EXPECT_THROW(api().listDevices("tok"), DeviceLinkAPI::LinkError);
        a.clearScript(), b.clearScript();
        a.scriptAlways(Reply::json(body, 404)), b.scriptAlways(Reply::json(body, 404));
        // At 404 the deep body is a final notFound at host a, while the long body is still no
        // reply at either host, which gives network.
        EXPECT_EQ(errorOf([&] { api().join("1"); })->kind(), body == deep ? Kind::notFound : Kind::network);
    }
}

TEST_F(DeviceLinkAPITest, InviteJoinAndDetachSucceedOnTheirReplies) {
    // A 500 from a moves the call on to b.
    a.script(Reply::withStatus(500));
    // A code is present, so the call succeeds even though the reply also has an error member. The
    // fractional expiry 1767225600.5 s becomes 1767225600500 ms.
    b.script(Reply::json(R"({"code":"482913","expires_at":1767225600.5,"error":"ignored"})"));
    const auto invite = api().invite("tok");
    EXPECT_EQ(invite.code, "482913");
    EXPECT_EQ(invite.expiresAt, DeviceLinkAPI::Date(1767225600500ms));
    const auto request = b.requests().at(0);
    EXPECT_EQ(request.call(), "POST /link/invite");
    EXPECT_EQ(json::parse(request.body), (json{{"token", "tok"}}));
    EXPECT_EQ(request.header("X-Device-Id"), DeviceID::current(store));

    // A text, or a number of seconds no date can hold, gives no date.
    for (const char* at : {R"("soon")", "1e10", "1e300", "-1e300", "-2e10"}) {
        SCOPED_TRACE(at);
        reset();
        // Only expires_at varies. The code "1" is always valid, so the call succeeds and just the
        // date is dropped.
        a.script(Reply::json(std::string(R"({"code":"1","expires_at":)") + at + "}"));
        EXPECT_EQ(api().invite("tok").expiresAt, std::nullopt);
    }

    reset();
    // join returns the new sub token together with the app id.
    a.script(Reply::json(R"({"sub_token":"new-token","app_id":77})"));
    EXPECT_EQ(api().join("482913"), std::pair(std::string("new-token"), std::int64_t{77}));
    // The join body carries the code, this device's id, the platform, and the host name, or "Mac"
    // when none is known.
    EXPECT_EQ(json::parse(a.requests().at(0).body),
              (json{{"code", "482913"}, {"device_id", DeviceID::current(store)}, {"platform", "macos"},
                    {"name", SystemInfo::hostName().value_or("Mac")}}));
    reset();
    // Without app_id the pair's second member is 0.
    a.script(Reply::json(R"({"sub_token":"t"})"));
    EXPECT_EQ(api().join("1").second, 0);

    reset();
    // detach succeeds on a 200 whose body is not JSON.
    a.script(Reply::json("not json"));
    EXPECT_NO_THROW(api().detach("tok"));
    EXPECT_EQ(a.requests().at(0).call(), "POST /devices/detach");
}

// Removal and detach succeed on a 2xx without reading its body: one far past
// the reply limit, or one that never ends, is a success at the first host,
// not a failure repeated on the next. Their error replies are still read.
TEST_F(DeviceLinkAPITest, RemovalAndDetachLeaveASuccessBodyUnread) {
    // A body four times the reply limit.
    const std::string big = R"({"devices":")" + std::string(4 * DeviceLinkAPI::maxReplyBytes, 'x') + R"("})";
    for (const Reply& reply : {Reply::json(big), Reply::endless()}) {
        SCOPED_TRACE(static_cast<int>(reply.kind));
        reset();
        a.scriptAlways(reply), b.scriptAlways(reply);
        EXPECT_NO_THROW(api().removeDevice("tok", "d1"));
        EXPECT_NO_THROW(api().detach("tok"));
        // Two calls with one request each at a, so both ended there.
        EXPECT_EQ(a.requestCount(), 2u);
        EXPECT_EQ(b.requestCount(), 0u);
    }
    reset();
    // A detach error body is still read and mapped, here to notOwner.
    a.script(Reply::json(R"({"error":"not_owner"})", 403));
    EXPECT_EQ(errorOf([&] { api().detach("tok"); })->kind(), Kind::notOwner);
}

TEST_F(DeviceLinkAPITest, TheDeviceListDecodesTolerantly) {
    struct Case {
        json reply;
        std::size_t devices;
        std::int64_t limit;
    };
    // Only b has a list for "tok", and a is passed over as in the next test. limit falls back to 5
    // when it is missing or is text, and 7.0 is read as 7. One entry that is not an object drops
    // every device, while objects with missing or mistyped members still count.
    for (const auto& c : std::vector<Case>{{{{"devices", json::array()}, {"limit", 3}}, 0, 3},
                                           {json::object(), 0, 5},
                                           {{{"limit", "7"}}, 0, 5},
                                           {{{"limit", 7.0}}, 0, 7},
                                           {{{"devices", {{{"device_id", "x"}}, "y"}}}, 0, 5},
                                           {{{"devices", {{{"device_id", "x"}}, {{"name", 1}}}}}, 2, 5}}) {
        SCOPED_TRACE(c.reply.dump());
        b.setDevices("tok", c.reply.dump());
        const auto list = api().listDevices("tok");
        EXPECT_EQ(list.devices.size(), c.devices);
        EXPECT_EQ(list.limit, c.limit);
    }

    const Device bare = Device::fromJson({{"device_id", "only"}});
    // With only device_id, the name takes its fallback value and every other member is empty,
    // false or nullopt.
    EXPECT_EQ(bare, (Device{"only", "Устройство", "", std::nullopt, false, false, "", std::nullopt}));
    // An empty name also takes the fallback.
    EXPECT_EQ(Device::fromJson({{"name", ""}}).name, "Устройство");
    const auto z = Device::fromJson({{"last_seen", "2025-03-01T09:00:00Z"}}).lastSeen;
    ASSERT_TRUE(z);
    // "+03:00" at 12:00 is the same instant as 09:00Z.
    EXPECT_EQ(Device::fromJson({{"last_seen", "2025-03-01T12:00:00+03:00"}}).lastSeen, z);
    // added_at takes only whole-second ISO times: fractional seconds, a bare date or a number give
    // no date. StatusResult below does accept fractional seconds.
    for (const json& noDate : {json("2025-03-01T09:00:00.5Z"), json("2025-03-01"), json(1740819600)})
        EXPECT_EQ(Device::fromJson({{"added_at", noDate}}).addedAt, std::nullopt) << noDate;
    struct Flag {
        json value;
        bool blocked;
    };
    // blocked accepts true or the number 1; the text "true" and the number 2 read as false.
    for (const auto& f : std::vector<Flag>{{true, true}, {1, true}, {0, false}, {"true", false}, {2, false}})
        EXPECT_EQ(Device::fromJson({{"blocked", f.value}}).blocked, f.blocked) << f.value;
}

TEST_F(DeviceLinkAPITest, ListAndRemovalMoveOnUntilAHostAnswersWell) {
    // A JSON list is no object, so a is passed over and b answers.
    a.script(Reply::json("[]"));  // no object: next host
    b.setDevices("tok", R"({"devices":[{"device_id":"d1","name":"Laptop","current":true}]})");
    const auto list = api().listDevices("tok");
    ASSERT_EQ(list.devices.size(), 1u);
    EXPECT_TRUE(list.devices[0].current);
    // The list request identifies the device; the removal request below carries no X-Device-Id.
    EXPECT_EQ(b.requests().at(0).header("X-Device-Id"), DeviceID::current(store));

    reset();
    a.script(Reply::withStatus(204));
    EXPECT_NO_THROW(api().removeDevice("tok", "d1"));
    const auto removal = a.requests().at(0);
    EXPECT_EQ(removal.call(), "POST /devices/remove");
    EXPECT_EQ(json::parse(removal.body), (json{{"token", "tok"}, {"device_id", "d1"}}));
    EXPECT_EQ(removal.header("X-Device-Id"), std::nullopt);

    reset();  // unscripted removal answers 404 everywhere; the list 401 for an unknown token
    EXPECT_THROW(api().removeDevice("tok", "d1"), DeviceLinkAPI::LinkError);
    EXPECT_THROW(api().listDevices("other"), DeviceLinkAPI::LinkError);
    // Both calls asked both hosts: 2 + 2.
    EXPECT_EQ(a.requestCount() + b.requestCount(), 4u);
}

}  // namespace
}  // namespace kavri
