/*
 * Tests for SubscriptionClient, run against TestControlPlane servers that each test installs as
 * the deployment's hosts. Each test scripts replies on one or more planes and installs them with
 * use(). It then builds a client over the fixture's temp-dir store and checks the returned
 * configuration and metadata, the error kind and text, which hosts were asked and with what
 * request, and what the store holds afterwards. The fixture puts back the deployment it captured
 * at construction, so each test may install its own hosts freely. outcomeOf collapses a
 * FetchError, whether thrown directly or inside ControlPlane::RetryNextHost, into one value, so
 * tables can check both the error and whether a walk would move on.
 */
#include "api/subscription_client.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "api/device_id.h"
#include "core/config_text.h"
#include "core/control_plane.h"
#include "core/deployment.h"
#include "core/kavri_constants.h"
#include "core/kavri_defaults_key.h"
#include "platform/runtime/fake_clock.h"
#include "testing/test_control_plane.h"
#include "tests/support/loopback_port.h"
#include "tests/support/hostile_replies.h"
#include "tests/support/peak_memory.h"
#include "tests/support/temp_dir.h"

namespace kavri {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Reply = TestControlPlane::Reply;
using FetchError = SubscriptionClient::FetchError;

// Sixteen hex digits followed by dash, letters and underscore. One test passes it padded with a
// space and a newline, and the request target shows it arrives trimmed.
const std::string token = "0123456789abcdef-ABCDEF_";

// The tests treat this as accepted metadata. The error table shows that turning version into a
// string, or dropping tier_0_apps, makes the same reply fail as missing metadata.
const ojson minimalMeta = {{"version", 4}, {"pull_interval_seconds", 900}, {"tier_0_apps", {{"ios", ojson::array()}}}};

// An engine configuration as served, with its metadata block in the middle.
std::string served(const ojson& meta) {
    // ordered_json keeps insertion order, so the served text really has the metadata between route
    // and outbounds, and "type" before "tag" in the outbound.
    ojson body;
    body["route"] = {{"final", "proxy"}};
    body["_kavri_meta"] = meta;
    body["outbounds"] = ojson::array({{{"type", "direct"}, {"tag", "direct"}}});
    return body.dump();
}
// The expected configuration has the metadata removed and members in key order ("tag" before
// "type", outbounds before route), not the served order.
const char* servedConfig = R"({"outbounds":[{"tag":"direct","type":"direct"}],"route":{"final":"proxy"}})";

class SubscriptionClientTest : public ::testing::Test {
protected:
    // Restores the deployment captured when the fixture was built, so hosts installed by use() or
    // edited in place do not reach the next test.
    void TearDown() override { Deployment::install(saved); }

    // The planes are listed in the given order; the walk tests expect the first plane to be asked
    // before the second.
    void use(const std::vector<const TestControlPlane*>& planes) {
        Deployment::install(TestControlPlane::deploymentFor(planes));
    }
    // A FakeClock can be passed so a route handler can move time forward during an attempt.
    SubscriptionClient client(Clock& clock = Clock::system()) {
        return SubscriptionClient(KavriHTTP::api(), store, clock);
    }
    // What a failed attempt must leave as it was.
    void seedSideSettings() {
        store.set(KavriDefaultsKey::deviceRemoved, true);
        store.set(KavriDefaultsKey::detectConfigJSON, Data{R"({"hb_interval_ms":9000})"});
        ControlPlane::updateFallbacks({"127.0.0.1:7999"}, store);
        // Creating the device ID here puts it in the snapshot; otherwise the first request would
        // add it and every store comparison would differ.
        DeviceID::current(store);  // made once, by the first request otherwise
    }

    // Captured before any test body runs, so it holds the deployment from before the test.
    const Deployment saved = Deployment::current();
    test::TempDir dir;
    // Declared after dir, so the directory exists when the store opens on its path.
    KavriStore store{dir.path()};
};

// The error a call ends with, and whether it asked for the next host.
struct Outcome {
    // Empty when the call returned without a FetchError.
    std::optional<FetchError> error;
    bool nextHost = false;
};

// A direct FetchError gives nextHost false; a RetryNextHost is unwrapped by rethrowing its
// underlying exception, giving nextHost true. An underlying exception of another type records a
// test failure and yields an empty Outcome. Exception types other than these two are not caught
// and propagate to the test.
template <class F>
Outcome outcomeOf(F&& call) {
    try {
        call();
    } catch (const FetchError& e) {
        return {e, false};
    } catch (const ControlPlane::RetryNextHost& retry) {
        try {
            std::rethrow_exception(retry.underlying);
        } catch (const FetchError& e) {
            return {e, true};
        } catch (...) {
        }
        ADD_FAILURE() << "the next host was asked for without a FetchError";
    }
    return {};
}

// Keeps only the headers the client itself sets, in the order they were sent, so other headers do
// not disturb the order check.
std::vector<std::string> ourHeaderNames(const TestControlPlane::Request& r) {
    static const std::vector<std::string> ours = {"Accept",        "User-Agent",     "X-Device-Id",  "X-Kavri-Caps",
                                                  "X-Kavri-Build", "X-Kavri-EphPub", "X-Kavri-Nonce"};
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers)
        if (std::find(ours.begin(), ours.end(), name) != ours.end()) names.push_back(name);
    return names;
}

TEST_F(SubscriptionClientTest, WalksPastAnUnavailableHostToASealedReplyAndKeepsItsSideSettings) {
    TestControlPlane a, b;
    // A 503 is a next-host error in the error table, so every request to A fails in a way that
    // lets the walk reach B.
    a.scriptAlways(Reply::withStatus(503));
    ojson meta = minimalMeta;
    meta["support_url"] = "https://support.example/help";
    meta["tier_0_apps"]["ios"] = {{{"name", "Bank"}, {"bundle_id", "ru.bank"}}};
    meta["device_removed"] = true;
    // The first entry carries surrounding spaces; the stored list is expected trimmed.
    meta["control_plane_fallbacks"] = {" 127.0.0.1:7001 ", "127.0.0.1:7002"};
    meta["detect"] = {{"hb_interval_ms", 3000}};
    b.script(Reply::subscription(served(meta),
                                 {{"Subscription-Userinfo", "upload=10; download=20; total=100; expire=1893456000"}}));
    use({&a, &b});

    const auto result = client().fetch(" " + token + "\n", 8);

    EXPECT_EQ(result.singboxConfigData, servedConfig);
    EXPECT_EQ(result.meta, SubscriptionMeta::fromJson(json(meta)));
    EXPECT_EQ(result.meta.supportURL, "https://support.example/help");
    EXPECT_EQ(result.userinfo, (SubscriptionUserinfo{10, 20, 100, 1893456000}));
    // The metadata's device_removed overwrites the stored flag.
    EXPECT_EQ(store.object(KavriDefaultsKey::deviceRemoved), PlistValue(true));
    EXPECT_EQ(json::parse(store.data(KavriDefaultsKey::cpFallbacksJSON).value()),
              json({"127.0.0.1:7001", "127.0.0.1:7002"}));
    EXPECT_EQ(json::parse(store.data(KavriDefaultsKey::detectConfigJSON).value()), json({{"hb_interval_ms", 3000}}));
    // Only B answered with a usable reply, so B is recorded as the last good host.
    EXPECT_EQ(store.string(KavriDefaultsKey::cpLastGoodHost), b.host());

    // Both attempts sent the same headers in the same order, each with a
    // sealing key and nonce of its own.
    ASSERT_EQ(a.requestCount(), 1u);
    ASSERT_EQ(b.requestCount(), 1u);
    // Copies taken so header checks compare both attempts side by side.
    const auto atA = a.requests().front(), atB = b.requests().front();
    EXPECT_EQ(atB.method, "GET");
    EXPECT_EQ(atB.target, "/sub/0123456789abcdef-ABCDEF_");
    const std::vector<std::string> order = {"Accept",        "User-Agent",     "X-Device-Id",  "X-Kavri-Caps",
                                            "X-Kavri-Build", "X-Kavri-EphPub", "X-Kavri-Nonce"};
    EXPECT_EQ(ourHeaderNames(atA), order);
    EXPECT_EQ(ourHeaderNames(atB), order);
    EXPECT_EQ(atB.header("Accept"), "application/json");
    EXPECT_TRUE(std::regex_match(atB.header("User-Agent").value(), std::regex("KavriApp/[0-9.]+ iOS")));
    EXPECT_EQ(atB.header("X-Device-Id"), DeviceID::current(store));
    EXPECT_EQ(atB.header("X-Kavri-Caps"), KavriConstants::clientCaps);
    EXPECT_EQ(atB.header("X-Kavri-Build"), KavriConstants::clientBuild());
    // Only the lengths are fixed; the following checks require fresh values per attempt.
    EXPECT_EQ(atB.header("X-Kavri-EphPub").value().size(), 44u);
    EXPECT_EQ(atB.header("X-Kavri-Nonce").value().size(), 16u);
    EXPECT_NE(atA.header("X-Kavri-EphPub"), atB.header("X-Kavri-EphPub"));
    EXPECT_NE(atA.header("X-Kavri-Nonce"), atB.header("X-Kavri-Nonce"));
}

TEST_F(SubscriptionClientTest, EachUnusableReplyEndsTheAttemptWithItsErrorAndWritesNothing) {
    TestControlPlane plane;
    use({&plane});
    const std::string good = served(minimalMeta);
    ojson wrongType = minimalMeta;
    // Same key, but a string where a number is accepted.
    wrongType["version"] = "4";
    ojson noApps = minimalMeta;
    noApps.erase("tier_0_apps");
    Reply wrongKey = Reply::subscription(good);
    wrongKey.sealing = TestControlPlane::Sealing::WrongKey;
    Reply claimsSealed = Reply::json(good);
    claimsSealed.headers = {{"X-Kavri-Enc", "1"}};
    // 5000 levels of arrays, well past the nesting limit that a later test puts in its error text.
    const std::string deep =
        R"({"_kavri_meta":)" + minimalMeta.dump() + R"(,"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}";

    // Sent as it is (not compressed), so the client learns its length at once.
    Reply huge = Reply::json(std::string(50 << 20, ' ') + good);
    // Octet-stream, like the memory test's replies.
    huge.contentType = "application/octet-stream";

    // Prefix of the text for every reply the client could not turn into metadata; the cause that
    // follows it varies, so only the prefix is compared.
    const std::string missingMeta = "Невалидный ответ: missing _kavri_meta: ";
    const struct {
        const char* name;
        Reply reply;
        bool nextHost;
        FetchError::Kind kind;
        std::string text;  // the whole text, or its beginning when it ends in ": "
    } cases[] = {
        {"401", Reply::withStatus(401), false, FetchError::Kind::unauthorized, "Ключ доступа недействителен"},
        {"402", Reply::withStatus(402), false, FetchError::Kind::expired, "Подписка истекла"},
        {"403", Reply::withStatus(403), false, FetchError::Kind::suspended, "Подписка приостановлена"},
        {"503", Reply::withStatus(503), true, FetchError::Kind::noEndpoints,
         "Сервис временно недоступен, попробуйте позже"},
        {"500", Reply::withStatus(500), true, FetchError::Kind::server, "Ошибка сервера: 500"},
        {"204", Reply::withStatus(204), true, FetchError::Kind::server, "Ошибка сервера: 204"},
        {"sealed with another key", wrongKey, true, FetchError::Kind::malformed, "Невалидный ответ: decrypt failed"},
        {"marked sealed but plain", claimsSealed, true, FetchError::Kind::malformed,
         "Невалидный ответ: decrypt failed"},
        {"not JSON", Reply::json("<html>busy</html>"), true, FetchError::Kind::malformed, missingMeta},
        {"a JSON list", Reply::json("[" + good + "]"), true, FetchError::Kind::malformed, missingMeta},
        {"no metadata", Reply::json(R"({"outbounds":[]})"), true, FetchError::Kind::malformed, missingMeta},
        {"metadata of a wrong type", Reply::json(served(wrongType)), true, FetchError::Kind::malformed, missingMeta},
        {"metadata without a required member", Reply::json(served(noApps)), true, FetchError::Kind::malformed,
         missingMeta},
        {"nested deeper than any configuration", Reply::json(deep), true, FetchError::Kind::malformed, missingMeta},
        {"not HTTP", Reply::notHttp(), true, FetchError::Kind::malformed, "Невалидный ответ: non-HTTP response"},
        {"dropped without a reply", Reply::close(), true, FetchError::Kind::network,
         "Сетевая ошибка: Сетевое соединение потеряно."},
        {"cut off halfway", Reply::cutBody(good), true, FetchError::Kind::network,
         "Сетевая ошибка: Сетевое соединение потеряно."},
        {"50 MB body", huge, true, FetchError::Kind::network,
         "Сетевая ошибка: Ресурс превышает максимально допустимый размер."},
        {"no answer", Reply::hang(), true, FetchError::Kind::network,
         "Сетевая ошибка: Превышен лимит времени на запрос."},
    };
    // Seeded before the snapshot, so each case's equality check covers these side settings too.
    seedSideSettings();
    const auto before = store.snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the plane's script with its single reply.
        plane.script(c.reply);
        // Only the hang (the last case) may run into a limit; for the others
        // the limits are guards alone, far above what a loaded machine takes
        // to head a 50 MB reply (the request's limit runs from the request
        // until its first byte, the session's over the whole exchange).
        const double timeout = c.reply.kind == Reply::Kind::Hang ? 1.0 : 120;
        // A session with a 120-second limit, independent of the per-request timeout passed to
        // fetch.
        const SubscriptionClient guarded(KavriHTTP::apiSession(120), store);
        // The overload that takes a base URL asks just this plane; nextHost tells whether it would
        // have moved the walk on.
        const auto outcome = outcomeOf([&] { guarded.fetch(plane.baseURL(), token, timeout); });
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.nextHost, c.nextHost);
        EXPECT_EQ(outcome.error->kind(), c.kind);
        // Texts ending in ": " are prefixes, since what follows depends on the parser's message.
        if (c.text.ends_with(": "))
            EXPECT_TRUE(outcome.error->errorDescription().starts_with(c.text)) << outcome.error->errorDescription();
        else
            EXPECT_EQ(outcome.error->errorDescription(), c.text);
        // No failure, including the hang and the 50 MB body, may change any stored value.
        EXPECT_EQ(store.snapshot(), before);
    }
    // Frees the connection the hang case left open, after all cases are checked.
    plane.releaseHangs();
}

TEST_F(SubscriptionClientTest, ThePlainReplyIsReadAsItCameAndOnlyTheMetadataCarriesSideSettings) {
    TestControlPlane plane;
    use({&plane});
    seedSideSettings();
    const auto fallbacksBefore = store.data(KavriDefaultsKey::cpFallbacksJSON);
    ojson meta = minimalMeta;
    meta["detect"] = "not an object";                         // keeps the stored detection settings
    meta["control_plane_fallbacks"] = {"127.0.0.1:7100", 5};  // not all texts: ignored
    ojson body = json::parse(served(meta));
    body["control_plane_fallbacks"] = {"127.0.0.1:7200"};  // outside the metadata: just configuration
    Reply reply = Reply::json(body.dump());
    // "0" marks the body as plain. The userinfo header is present but has no usable counters.
    reply.headers = {{"X-Kavri-Enc", "0"}, {"Subscription-Userinfo", "garbage; upload=x"}};
    plane.script(reply);

    const auto result = client().fetch(token, 8);

    EXPECT_EQ(result.singboxConfigData,
              R"({"control_plane_fallbacks":["127.0.0.1:7200"],"outbounds":[{"tag":"direct","type":"direct"}],)"
              R"("route":{"final":"proxy"}})");
    // A present but unparsable header gives default-constructed counters, whereas the absent
    // header below gives no value at all.
    EXPECT_EQ(result.userinfo, SubscriptionUserinfo{});
    EXPECT_EQ(store.object(KavriDefaultsKey::deviceRemoved), PlistValue(false));  // absent: false
    // Byte for byte the seeded text, so a non-object detect leaves it untouched.
    EXPECT_EQ(store.data(KavriDefaultsKey::detectConfigJSON), std::string(R"({"hb_interval_ms":9000})"));
    // A fallback list with a non-text member leaves the stored list as seeded.
    EXPECT_EQ(store.data(KavriDefaultsKey::cpFallbacksJSON), fallbacksBefore);

    // Without the header there are no counters.
    plane.setSealing(TestControlPlane::Sealing::Plain);
    plane.setSubscription(token, served(minimalMeta));
    EXPECT_EQ(client().fetch(token, 8).userinfo, std::nullopt);
}

TEST_F(SubscriptionClientTest, ALongReplyReadsAsAShortOneWhetherItArrivesWholeSealedRefusedOrCut) {
    // Long enough to be written again while it arrives.
    ojson body = json::parse(served(minimalMeta));
    // Counted as it grows: dumping the whole text for each member would take
    // minutes under a sanitizer.
    for (std::size_t i = 0, size = body.dump().size(); size < 2 * SubscriptionClient::followedReplyBytes; ++i) {
        ojson member = {{"type", "vless"}, {"tag", "member-" + std::to_string(i)}, {"server_port", 443},
                        {"tls", {{"server_name", "www.example.com/x"}, {"enabled", true}}}};
        size += member.dump().size() + 1;  // and its comma
        body["outbounds"].push_back(std::move(member));
    }
    const std::string text = body.dump();
    json expected = json::parse(text);
    expected.erase("_kavri_meta");
    std::string config;
    for (char c : expected.dump()) {
        if (c == '/') config.push_back('\\');
        config.push_back(c);
    }

    TestControlPlane plane;
    use({&plane});
    Reply sealed = Reply::subscription(text);
    Reply plain = Reply::json(text);
    plain.headers = {{"X-Kavri-Enc", "0"}};
    Reply wrongKey = Reply::subscription(text);
    wrongKey.sealing = TestControlPlane::Sealing::WrongKey;
    Reply cut = Reply::subscription(text);
    // The sealed reply is cut off partway through its body.
    cut.kind = Reply::Kind::CutBody;
    // More values than a configuration may hold: its zeros alone are as many.
    ojson crowded = json::parse(served(minimalMeta));
    crowded["zeros"] = ojson::array();
    // maxValues zeros plus the metadata and the rest of the configuration exceed the limit the
    // error text names.
    for (std::size_t i = 0; i < ConfigText::maxValues; ++i) crowded["zeros"].push_back(0);
    const struct {
        const char* name;
        Reply reply;
        std::optional<FetchError::Kind> error;
        // Left empty when only the error kind is checked.
        std::string text = {};
    } cases[] = {
        {"sealed", sealed, std::nullopt},
        {"plain", plain, std::nullopt},
        {"sealed with another key", wrongKey, FetchError::Kind::malformed},
        {"cut off halfway", cut, FetchError::Kind::network},
        {"holding more values than a configuration may", Reply::subscription(crowded.dump()),
         FetchError::Kind::malformed, "Невалидный ответ: the configuration holds more than 524288 values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plane.script(c.reply);
        std::optional<SubscriptionClient::FetchResult> result;
        // A sealed and a plain reply of the same long text must yield the same configuration and
        // metadata.
        const auto outcome = outcomeOf([&] { result = client().fetch(plane.baseURL(), token, 30); });
        if (!c.error) {
            ASSERT_TRUE(result);
            EXPECT_EQ(result->singboxConfigData, config);
            EXPECT_EQ(result->meta, SubscriptionMeta::fromJson(json(minimalMeta)));
        } else {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->kind(), *c.error);
            if (!c.text.empty()) {
                EXPECT_EQ(outcome.error->errorDescription(), c.text);
            }
        }
    }
}

// One nesting limit on both sides: a reply (and the configuration in it)
// nested as deep as one may be is taken, one level more moves on.
TEST_F(SubscriptionClientTest, AReplyNestedAsDeepAsOneMayBeIsTakenAndOneLevelMoreIsNot) {
    TestControlPlane plane;
    use({&plane});
    // The enclosing object adds one level, so depth-1 arrays make the whole reply exactly depth
    // levels deep. For example, at maxConfigNesting 512 that is 511 arrays inside the object.
    for (const std::size_t depth : {std::size_t{300}, KavriConstants::maxConfigNesting}) {
        SCOPED_TRACE(depth);
        const std::string inner = std::string(depth - 1, '[') + std::string(depth - 1, ']');
        plane.script(Reply::subscription(R"({"_kavri_meta":)" + minimalMeta.dump() + R"(,"x":)" + inner + "}"));
        const auto result = client().fetch(plane.baseURL(), token, 30);
        EXPECT_EQ(result.singboxConfigData, R"({"x":)" + inner + "}");
    }
    // maxConfigNesting arrays inside the object make one level more than the accepted maximum.
    const std::string tooDeep = std::string(KavriConstants::maxConfigNesting, '[') +
                                std::string(KavriConstants::maxConfigNesting, ']');
    plane.script(Reply::subscription(R"({"_kavri_meta":)" + minimalMeta.dump() + R"(,"x":)" + tooDeep + "}"));
    const auto outcome = outcomeOf([&] { client().fetch(plane.baseURL(), token, 30); });
    ASSERT_TRUE(outcome.error);
    // Too deep counts as a malformed reply, which lets the walk try the next host.
    EXPECT_TRUE(outcome.nextHost);
    EXPECT_EQ(outcome.error->errorDescription(),
              "Невалидный ответ: missing _kavri_meta: data corrupted at the top level: the reply nests deeper than "
              "512 levels");
}

// A reply as long as one may be, of nothing but tiny values in any shape,
// is refused or read without a tree of all of it: the pull's memory stays
// bounded.
TEST_F(SubscriptionClientTest, ALongestReplyOfTinyValuesKeepsThePullsMemoryBounded) {
    TestControlPlane plane;
    use({&plane});
    // Each named text embeds the given metadata, so any rejection comes from the reply's shape or
    // size.
    for (const auto& [name, text] : test::longestReplies(minimalMeta.dump())) {
        SCOPED_TRACE(name);
        Reply reply = Reply::json(text);
        reply.contentType = "application/octet-stream";
        plane.script(reply);
        Outcome outcome;
        // peakGrowth measures how far peak memory rose during the fetch.
        const auto growth =
            test::peakGrowth([&] { outcome = outcomeOf([&] { client().fetch(plane.baseURL(), token, 60); }); });
        // peakGrowth returns no value where peak memory cannot be reset, and the test is then
        // skipped.
        if (!growth) GTEST_SKIP() << "no peak memory to reset here (/proc/self/clear_refs)";
        EXPECT_LT(*growth, test::maxReplyGrowth) << *growth / (1 << 20) << " MiB";
        // Besides staying within the bound, each of these replies must end in an error.
        EXPECT_TRUE(outcome.error);
    }
}

TEST_F(SubscriptionClientTest, TheWalkEndsAtAFinalStatusMovesOnPastOthersAndReportsTheLastError) {
    const ojson meta = minimalMeta;
    Reply wrongKey = Reply::subscription(served(meta));
    wrongKey.sealing = TestControlPlane::Sealing::WrongKey;
    const struct {
        const char* name;
        Reply atA;
        std::optional<Reply> atB;              // none: B serves the subscription
        std::optional<FetchError::Kind> kind;  // none: B's configuration
        std::string text;
        std::size_t requestsAtB;
    } cases[] = {
        {"401 at A ends the walk", Reply::withStatus(401), std::nullopt, FetchError::Kind::unauthorized,
         "Ключ доступа недействителен", 0},
        {"a wrong-key seal at A moves on", wrongKey, std::nullopt, std::nullopt, "", 1},
        {"every host fails: the last one's error", Reply::withStatus(503), Reply::withStatus(502),
         FetchError::Kind::server, "Ошибка сервера: 502", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestControlPlane a, b;
        b.setSubscription(token, served(meta));
        a.script(c.atA);
        if (c.atB) b.script(*c.atB);
        use({&a, &b});
        // Each case starts with no recorded host, so the failure branch can check that none was
        // written.
        store.removeObject(KavriDefaultsKey::cpLastGoodHost);
        try {
            const auto result = client().fetch(token, 8);
            // Reaching here means the walk succeeded, which only the case without an expected kind
            // allows.
            EXPECT_FALSE(c.kind);
            EXPECT_EQ(result.singboxConfigData, servedConfig);
            EXPECT_EQ(store.string(KavriDefaultsKey::cpLastGoodHost), b.host());
        } catch (const FetchError& e) {
            ASSERT_TRUE(c.kind) << e.errorDescription();
            EXPECT_EQ(e.kind(), *c.kind);
            EXPECT_EQ(e.errorDescription(), c.text);
            EXPECT_EQ(store.string(KavriDefaultsKey::cpLastGoodHost), std::nullopt);
        }
        // A is asked exactly once in every case; B is never asked when A's 401 ends the walk.
        EXPECT_EQ(a.requestCount(), 1u);
        EXPECT_EQ(b.requestCount(), c.requestsAtB);
    }
}

TEST_F(SubscriptionClientTest, TheBudgetIsLookedAtBeforeEachHost) {
    TestControlPlane a, b;
    b.setSubscription(token, served(minimalMeta));
    FakeClock clock;
    // Moves the fake clock during A's attempt, so the check before B already finds the budget
    // spent.
    a.route("GET", "/sub/(.+)", [&](const TestControlPlane::Request&) {
        clock.advance(61s);  // the attempt outlives the whole budget
        return Reply::withStatus(503);
    });
    use({&a, &b});
    const auto outcome = outcomeOf([&] { client(clock).fetch(token, 8); });
    ASSERT_TRUE(outcome.error);
    // The spent budget ends the walk with noEndpoints instead of A's own error, and B gets no
    // request.
    EXPECT_EQ(outcome.error->kind(), FetchError::Kind::noEndpoints);
    EXPECT_EQ(b.requestCount(), 0u);
}

TEST_F(SubscriptionClientTest, WithoutAnyReplyTheWalkEndsInANetworkError) {
    // Per the second case's name, connections to this port are refused.
    const test::LoopbackPort refusing(-1);
    const struct {
        const char* name;
        std::string host;
    } cases[] = {
        {"no host forms a URL", "not a host"},
        {"the only host refuses connections", "127.0.0.1:" + refusing.number()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Deployment d = Deployment::current();
        // The deployment's hosts are replaced by this single entry for the case.
        d.hosts = {{c.host, {}}};
        Deployment::install(d);
        try {
            client().fetch(token, 8);
            ADD_FAILURE() << "fetched";
        } catch (const FetchError& e) {
            EXPECT_EQ(e.kind(), FetchError::Kind::network);
            // Both a host that forms no URL and a refused connection end in the same connection
            // error text.
            EXPECT_EQ(e.errorDescription(), "Сетевая ошибка: Не удалось подключиться к серверу.");
        }
    }
}

TEST_F(SubscriptionClientTest, TokenFromPastedText) {
    const struct {
        const char* pasted;
        std::optional<std::string> token;  // none: invalidURL
    } cases[] = {
        {"  0123456789abcdef \n", "0123456789abcdef"},
        {"0123456789ABCDEF-_", "0123456789ABCDEF-_"},
        {"0123456789abcde", std::nullopt},   // fifteen
        {"0123456789abcdeg", std::nullopt},  // not hexadecimal
        {"0123456789abcdef 0123456789abcdef", std::nullopt},
        {"kavri://import?token=xyz", "xyz"},
        {"kavri://import?x=1&token=a%2Fb&token=second", "a/b"},
        {"kavri://import?token=", std::nullopt},  // an empty value is no token
        {"kavri://link?code=123456", std::nullopt},
        {"kavrix://import?token=xyz", std::nullopt},
        {"https://h.example/sub/abc", "abc"},
        {"https://h.example/sub/abc/?token=zzz", "abc"},  // only the app's own links carry a token item
        {"http://h.example:2053/api/sub/T%209", "T 9"},
        {"https://h.example/sub/", std::nullopt},
        {"https://h.example/sub", std::nullopt},
        {"https://h.example/", std::nullopt},
        {"https://h.example", std::nullopt},
        {"https://h.example/sub/a b", std::nullopt},  // not a URL
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // A case without a token passes whether token() returns no value or throws; a throw must
        // be invalidURL with its fixed text. In the repeated-item case the first token item is
        // taken and percent-decoded, so "a%2Fb" becomes "a/b".
        try {
            EXPECT_EQ(SubscriptionClient::token(c.pasted), c.token) << c.pasted;
        } catch (const FetchError& e) {
            EXPECT_FALSE(c.token) << c.pasted;
            EXPECT_EQ(e.kind(), FetchError::Kind::invalidURL);
            EXPECT_EQ(e.errorDescription(), "Невалидный URL подписки");
        }
    }
}

TEST_F(SubscriptionClientTest, ATokenFromAPastedLinkTravelsAsOneEncodedPathSegment) {
    const struct {
        const char* pasted;
        std::string token;
        std::string target;
    } cases[] = {
        {"kavri://import?token=..%2F..%2Fstatus%2Fx%3Fy%3D1%23z", "../../status/x?y=1#z",
         "/sub/..%2F..%2Fstatus%2Fx%3Fy%3D1%23z"},
        {"https://h.example/sub/k%C3%A9y%20X:%201%2F..", "k\xC3\xA9y X: 1/..", "/sub/k%C3%A9y%20X%3A%201%2F.."},
    };
    TestControlPlane plane;
    // Plain sealing, so the check is about the request target only.
    plane.setSealing(TestControlPlane::Sealing::Plain);
    use({&plane});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pasted);
        // Cleared per case, so the count of one covers only this fetch.
        plane.clearRequests();
        plane.setSubscription(c.token, served(minimalMeta));
        EXPECT_EQ(client().fetch(c.pasted, 8).singboxConfigData, servedConfig);
        ASSERT_EQ(plane.requestCount(), 1u);
        EXPECT_EQ(plane.requests().front().target, c.target);
    }
}

TEST_F(SubscriptionClientTest, AStopEndsTheWalkAtOnceAndLeavesTheStoreAsItWas) {
    TestControlPlane a, b;
    // Every request to A hangs, so only the stop can end the first attempt.
    a.scriptAlways(Reply::hang());
    b.setSubscription(token, served(minimalMeta));
    use({&a, &b});
    seedSideSettings();
    const auto before = store.snapshot();
    std::stop_source stop;
    std::thread canceller([&] {
        // Waiting for A's first request makes the stop arrive during the request, not before it;
        // the stop is never requested if none comes within 30 seconds.
        if (a.waitForRequests(1, 30s)) stop.request_stop();
    });
    try {
        client().fetch(token, 30, stop.get_token());
        ADD_FAILURE() << "fetched";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::Cancelled);
    }
    canceller.join();
    // The stop ends the walk instead of moving on to B, and the store keeps the seeded values.
    EXPECT_EQ(b.requestCount(), 0u);
    EXPECT_EQ(store.snapshot(), before);
    // Released after the join, so the hung connection on A does not outlive the test.
    a.releaseHangs();
}

}  // namespace
}  // namespace kavri
