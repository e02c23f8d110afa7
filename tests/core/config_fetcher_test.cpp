/*
 * Tests ConfigFetcher::fetch, which walks control-plane hosts in order asking each for
 * /sub/<token>, opens the reply whether sealed or plain, and returns the configuration without
 * _kavri_meta plus the meta fields read one by one. The fixture installs a deployment built from
 * TestControlPlane instances in the order given. A fetch returns from the first usable host. An
 * account refusal, an oversized configuration or a stop ends the walk early by throwing FetchError
 * or HttpError directly. Otherwise the fetch throws ControlPlane::Exhausted carrying the last
 * error. Side effects land in a KavriStore in a temp dir: the last good host, the device-removed
 * mark and the fallback list.
 */
#include "core/config_fetcher.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include "core/control_plane.h"
#include "core/deployment.h"
#include "core/kavri_constants.h"
#include "core/kavri_defaults_key.h"
#include "core/kavri_http.h"
#include "testing/test_control_plane.h"
#include "tests/support/hostile_replies.h"
#include "tests/support/peak_memory.h"
#include "tests/support/temp_dir.h"

using namespace kavri;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Reply = TestControlPlane::Reply;
using FetchError = ConfigFetcher::FetchError;

namespace {

// The token appears as the single path segment after /sub/ in every request target.
const std::string token = "tok3n";

// A minimal reply: one direct outbound plus the given meta block, which fetch must strip from the
// returned configuration.
ojson subscription(const ojson& meta) {
    ojson body = {{"outbounds", ojson::array({{{"type", "direct"}, {"tag", "direct"}}})}};
    body["_kavri_meta"] = meta;
    return body;
}

class ConfigFetcherTest : public ::testing::Test {
protected:
    // Each call installs a new deployment whose hosts are these planes in the given order.
    void use(const std::vector<const TestControlPlane*>& planes) {
        Deployment::install(TestControlPlane::deploymentFor(planes));
    }

    // Defaults send a device ID with all three flags off and no stop; limits and store are fixture
    // members, so a test can change the timeout before calling.
    ConfigFetcher::Fetched fetch(const std::optional<std::string>& deviceID = "DEVICE-1", bool shed = false,
                                 bool homeback = false, bool toggle = false, std::stop_token stop = {}) {
        return ConfigFetcher::fetch(token, deviceID, shed, homeback, toggle, KavriHTTP::api(), stop, limits,
                                    Clock::system(), store);
    }

    // The last error carried by the Exhausted that the fetch ends with.
    std::exception_ptr exhaustedError() {
        // Exhausted is caught here; any other exception escapes and fails the test, and a normal
        // return is reported as a failure below.
        try {
            fetch();
        } catch (const ControlPlane::Exhausted& e) {
            return e.lastError;
        }
        ADD_FAILURE() << "the walk did not end exhausted";
        return nullptr;
    }

    test::TempDir dir;
    KavriStore store{dir.path()};
    // The 5000ms is the per-attempt timeout, which tests lower to 200ms for a hanging host and
    // raise to 30s for the stop test.
    ConfigFetcher::Limits limits{60, 5000ms};
};

// Rethrows to learn the type; a null pointer or any other type gives nullopt, so tests can compare
// the result directly with an expected optional.
std::optional<FetchError> asFetchError(const std::exception_ptr& e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const FetchError& f) {
        return f;
    } catch (...) {
    }
    return std::nullopt;
}

// Same as above for HttpError, returning only its kind.
std::optional<HttpError::Kind> asHttpError(const std::exception_ptr& e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const HttpError& h) {
        return h.kind();
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

TEST_F(ConfigFetcherTest, WalksPastAnUnavailableHostToASealedReply) {
    TestControlPlane down, up;
    // Every request to this host gets 503, so the walk must move on to the second host.
    down.scriptAlways(Reply::withStatus(503));
    // The fallbacks and detect_ref entries carry surrounding spaces to show they come out trimmed;
    // detect, stall_watch and trial_notice come back as raw JSON.
    const ojson meta = {
        {"state", "paid_autopay"},
        {"price_month", 299},
        {"currency", "RUB"},
        {"pull_interval_seconds", 600},
        {"device_removed", true},
        {"control_plane_fallbacks", {" 127.0.0.1:7001 ", "127.0.0.1:7002"}},
        {"expires_at_unix", 1893456000},
        {"trial_notice", {{"hours_before", 24}, {"body", "b"}}},
        {"detect_ref", {"r1", " r2 "}},
        {"detect", {{"hb_interval_ms", 100}, {"config_poll_sec", 120}}},
        {"stall_watch", {{"stall_seconds_bg", 30}}},
        {"config_epoch", 7},
    };
    up.setSubscription(token, subscription(meta));
    use({&down, &up});

    const auto f = fetch();

    // The meta is gone and keys are sorted: "tag" comes before "type" though the body wrote "type"
    // first.
    EXPECT_EQ(f.config, R"({"outbounds":[{"tag":"direct","type":"direct"}]})");
    EXPECT_EQ(f.state, SubscriptionState::paidAutopay);
    EXPECT_EQ(f.priceMonth, 299);
    EXPECT_EQ(f.currency, "RUB");
    EXPECT_EQ(f.pullIntervalSeconds, 600);
    EXPECT_EQ(f.detectRefs, (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(f.detectRaw, json(meta["detect"]));
    EXPECT_EQ(f.stallWatchRaw, json(meta["stall_watch"]));
    EXPECT_EQ(f.expiresAtUnix, 1893456000);
    EXPECT_EQ(f.trialNotice, json(meta["trial_notice"]));
    EXPECT_EQ(f.configEpoch, 7);

    // device_removed and the trimmed fallback list go straight into the store, the list as JSON
    // text.
    EXPECT_EQ(store.boolValue(KavriDefaultsKey::deviceRemoved), true);
    EXPECT_EQ(json::parse(store.data(KavriDefaultsKey::cpFallbacksJSON).value()),
              json({"127.0.0.1:7001", "127.0.0.1:7002"}));
    // The detection settings are the caller's to store.
    EXPECT_FALSE(store.object(KavriDefaultsKey::detectConfigJSON));
    EXPECT_EQ(store.string(KavriDefaultsKey::cpLastGoodHost), up.host());

    // One attempt per host, each with its own sealing key.
    ASSERT_EQ(down.requestCount(), 1u);
    ASSERT_EQ(up.requestCount(), 1u);
    // Differing EphPub and Nonce headers show each attempt seals with its own fresh key and nonce.
    EXPECT_NE(down.requests()[0].header("X-Kavri-EphPub"), up.requests()[0].header("X-Kavri-EphPub"));
    EXPECT_NE(down.requests()[0].header("X-Kavri-Nonce"), up.requests()[0].header("X-Kavri-Nonce"));

    // The reply was sealed: against another server key it does not open.
    store.removeObject(KavriDefaultsKey::cpFallbacksJSON);
    Deployment otherKey = TestControlPlane::deploymentFor({&up});
    otherKey.serverPublicKey = SealingKey::generate().publicKeyBase64();
    Deployment::install(otherKey);
    // A reply that cannot be opened counts as malformed, and with a single host the walk ends
    // exhausted with that error.
    EXPECT_EQ(asFetchError(exhaustedError()), FetchError::malformed());
}

TEST_F(ConfigFetcherTest, AccountRefusalEndsTheWalkAtOnce) {
    // Account refusals throw FetchError::http(status) directly, not inside Exhausted; the spare
    // host is never asked and neither the last good host nor the removal mark is written.
    for (int status : {401, 402, 403}) {
        SCOPED_TRACE(status);
        TestControlPlane refusing, spare;
        refusing.script(Reply::withStatus(status));
        spare.setSubscription(token, subscription({}));
        use({&refusing, &spare});
        try {
            fetch();
            ADD_FAILURE() << "no error";
        } catch (const FetchError& e) {
            EXPECT_EQ(e, FetchError::http(status));
        }
        EXPECT_EQ(spare.requestCount(), 0u);
        EXPECT_EQ(store.object(KavriDefaultsKey::cpLastGoodHost), std::nullopt);
        EXPECT_EQ(store.object(KavriDefaultsKey::deviceRemoved), std::nullopt);
    }
}

TEST_F(ConfigFetcherTest, RequestCarriesItsHeadersInOrder) {
    struct Case {
        std::optional<std::string> deviceID;
        bool shed, homeback, toggle;
        std::string target;
        std::vector<std::string> names;
    };
    // Shed and homeback headers appear only when set and toggle only adds ?toggle=1 to the target.
    // An empty or missing device ID sends no X-Device-Id, and neither does one holding CR/LF.
    const std::vector<Case> cases = {
        {"DEV-9", true, true, true, "/sub/tok3n?toggle=1",
         {"User-Agent", "X-Kavri-Caps", "X-Kavri-Build", "X-Kavri-Shed", "X-Kavri-Homeback", "X-Device-Id",
          "X-Kavri-EphPub", "X-Kavri-Nonce"}},
        {"", false, false, false, "/sub/tok3n",
         {"User-Agent", "X-Kavri-Caps", "X-Kavri-Build", "X-Kavri-EphPub", "X-Kavri-Nonce"}},
        {std::nullopt, true, false, false, "/sub/tok3n",
         {"User-Agent", "X-Kavri-Caps", "X-Kavri-Build", "X-Kavri-Shed", "X-Kavri-EphPub", "X-Kavri-Nonce"}},
        // An identifier that would smuggle in a second header counts as none.
        {"DEV-9\r\nX-Injected: 1", false, false, false, "/sub/tok3n",
         {"User-Agent", "X-Kavri-Caps", "X-Kavri-Build", "X-Kavri-EphPub", "X-Kavri-Nonce"}},
    };
    TestControlPlane plane;
    plane.setSubscription(token, subscription({}));
    use({&plane});
    // Only these names are compared in order, so headers the HTTP layer adds itself do not disturb
    // the check; X-Injected is listed so a smuggled header would show up.
    const std::set<std::string> ours = {"User-Agent",       "X-Kavri-Caps", "X-Kavri-Build",  "X-Kavri-Shed",
                                        "X-Kavri-Homeback", "X-Device-Id",  "X-Kavri-EphPub", "X-Kavri-Nonce",
                                        "X-Injected"};
    for (const auto& c : cases) {
        // Cleared so that requests().at(0) is this case's request.
        plane.clearRequests();
        fetch(c.deviceID, c.shed, c.homeback, c.toggle);
        const auto request = plane.requests().at(0);
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, c.target);
        std::vector<std::string> names;
        for (const auto& [name, value] : request.headers)
            if (ours.contains(name)) names.push_back(name);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(request.header("User-Agent"), "KavriApp iOS-NE");
        EXPECT_EQ(request.header("X-Kavri-Caps"), KavriConstants::clientCaps);
        EXPECT_EQ(request.header("X-Kavri-Build"), KavriConstants::clientBuild());
        EXPECT_EQ(request.header("X-Kavri-Shed"), c.shed ? std::optional<std::string>("1") : std::nullopt);
        EXPECT_EQ(request.header("X-Kavri-Homeback"), c.homeback ? std::optional<std::string>("1") : std::nullopt);
        // The device header's value is checked only in cases that expect it to be sent.
        if (std::find(c.names.begin(), c.names.end(), "X-Device-Id") != c.names.end()) {
            EXPECT_EQ(request.header("X-Device-Id"), *c.deviceID);
        }
    }
}

// One nesting limit on both sides: a reply (and the configuration in it)
// nested as deep as one may be is taken, one level more moves on.
TEST_F(ConfigFetcherTest, AReplyNestedAsDeepAsOneMayBeIsTakenAndOneLevelMoreIsNot) {
    TestControlPlane plane;
    use({&plane});
    // Both 300 and maxConfigNesting are accepted: the outer object plus depth - 1 arrays make both
    // the reply and the returned configuration exactly depth levels deep.
    for (const std::size_t depth : {std::size_t{300}, KavriConstants::maxConfigNesting}) {
        SCOPED_TRACE(depth);
        const std::string inner = std::string(depth - 1, '[') + std::string(depth - 1, ']');
        plane.setSubscription(token, R"({"_kavri_meta":{},"x":)" + inner + "}");
        EXPECT_EQ(fetch().config, R"({"x":)" + inner + "}");
    }
    // maxConfigNesting arrays inside the outer object make one level too many; the single host's
    // reply is Malformed and the reason names the limit.
    const std::string tooDeep = std::string(KavriConstants::maxConfigNesting, '[') +
                                std::string(KavriConstants::maxConfigNesting, ']');
    plane.setSubscription(token, R"({"_kavri_meta":{},"x":)" + tooDeep + "}");
    const auto error = asFetchError(exhaustedError());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), FetchError::Kind::Malformed);
    EXPECT_STREQ(error->what(), "malformed reply: the reply nests deeper than 512 levels");
}

// A reply as long as one may be, of nothing but tiny values in any shape,
// is refused or read without a tree of all of it: the poll's memory stays
// bounded.
TEST_F(ConfigFetcherTest, ALongestReplyOfTinyValuesKeepsThePollsMemoryBounded) {
    TestControlPlane plane;
    use({&plane});
    // Each named reply from the helper is served for every request with a non-JSON content type.
    // Every one must end in failure, and the fetch's peak memory growth must stay under
    // maxReplyGrowth.
    for (const auto& [name, text] : test::longestReplies(R"({"version":4,"pull_interval_seconds":900})")) {
        SCOPED_TRACE(name);
        Reply reply = Reply::json(text);
        reply.contentType = "application/octet-stream";
        plane.scriptAlways(reply);
        bool failed = false;
        const auto growth = test::peakGrowth([&] {
            try {
                fetch();
            } catch (const ControlPlane::Exhausted&) {
                failed = true;
            } catch (const FetchError&) {
                failed = true;
            }
        });
        // Without a way to reset the peak, growth cannot be measured, so the test skips rather
        // than passing on no data.
        if (!growth) GTEST_SKIP() << "no peak memory to reset here (/proc/self/clear_refs)";
        EXPECT_LT(*growth, test::maxReplyGrowth) << *growth / (1 << 20) << " MiB";
        EXPECT_TRUE(failed);
    }
}

TEST_F(ConfigFetcherTest, UnusableRepliesMoveOnCarryingTheirError) {
    // A reply served as-is, with only the given headers, so that the marker header can be tested
    // on a plain body.
    auto plainJson = [](std::string body, HttpHeaders headers = {}) {
        Reply r = Reply::json(std::move(body));
        r.headers = std::move(headers);
        return r;
    };
    // 100000 levels, far past the nesting limit, so it must be refused as malformed.
    const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // A case expects a FetchError, an HttpError kind, or neither; "not HTTP" carries nothing, so
    // Exhausted's lastError is null.
    struct Case {
        const char* name;
        Reply reply;
        TestControlPlane::Sealing sealing;
        std::optional<FetchError> fetchError;
        std::optional<HttpError::Kind> httpError;  // neither: carries nothing
    };
    // A bad host either fails the walk alone or gives way to the good host after it. Content
    // problems count as malformed, any other status carries FetchError::http, and transport
    // failures carry HttpError kinds.
    const std::vector<Case> cases = {
        {"JSON array", plainJson("[1,2]"), TestControlPlane::Sealing::Plain, FetchError::malformed(), {}},
        {"not JSON", plainJson("{\"a\":"), TestControlPlane::Sealing::Plain, FetchError::malformed(), {}},
        {"deeply nested", plainJson(deep), TestControlPlane::Sealing::Plain, FetchError::malformed(), {}},
        {"marked sealed but plain", plainJson("{}", {{"X-Kavri-Enc", "1"}}), TestControlPlane::Sealing::Plain,
         FetchError::malformed(), {}},
        {"sealed with another key", Reply{} /* the subscription itself */, TestControlPlane::Sealing::WrongKey,
         FetchError::malformed(), {}},
        {"204", Reply::withStatus(204), TestControlPlane::Sealing::Sealed, FetchError::http(204), {}},
        {"304", Reply::withStatus(304), TestControlPlane::Sealing::Sealed, FetchError::http(304), {}},
        {"404", Reply::withStatus(404), TestControlPlane::Sealing::Sealed, FetchError::http(404), {}},
        {"500", Reply::withStatus(500), TestControlPlane::Sealing::Sealed, FetchError::http(500), {}},
        {"not HTTP", Reply::notHttp(), TestControlPlane::Sealing::Sealed, {}, {}},
        {"dropped", Reply::close(), TestControlPlane::Sealing::Sealed, {}, HttpError::Kind::Transport},
        {"dropped mid-body", Reply::cutBody("{\"outbounds\":[" + std::string(64 * 1024, ' ') + "]}"),
         TestControlPlane::Sealing::Sealed, {}, HttpError::Kind::Transport},
        {"hangs", Reply::hang(), TestControlPlane::Sealing::Sealed, {}, HttpError::Kind::TimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only a hanging host needs a short limit; the others answer at once.
        limits.attemptTimeout = c.reply.kind == Reply::Kind::Hang ? 200ms : 5000ms;
        TestControlPlane bad, good;
        bad.setSealing(c.sealing);
        // With WrongKey the plane serves the real subscription sealed under a wrong key, so no
        // reply is scripted.
        if (c.sealing == TestControlPlane::Sealing::WrongKey)
            bad.setSubscription(token, subscription({}));
        else
            bad.scriptAlways(c.reply);
        good.setSubscription(token, subscription({{"state", "trial"}}));

        use({&bad});  // alone: the walk ends with its error
        const auto last = exhaustedError();
        EXPECT_EQ(asFetchError(last), c.fetchError);
        EXPECT_EQ(asHttpError(last), c.httpError);
        if (!c.fetchError && !c.httpError) {
            EXPECT_EQ(last, nullptr);
        }

        use({&bad, &good});  // followed by a good host: that one answers
        EXPECT_EQ(fetch().state, SubscriptionState::trial);
        EXPECT_EQ(store.string(KavriDefaultsKey::cpLastGoodHost), good.host());
        // Cleared so the next case's check sees only the host that case recorded.
        store.removeObject(KavriDefaultsKey::cpLastGoodHost);
    }
}

// A configuration longer than the system takes ends the walk at the first
// host that serves it, and nothing of the reply is recorded.
TEST_F(ConfigFetcherTest, AConfigurationIsTakenUpToItsCapAndNoLonger) {
    const std::size_t cap = KavriConstants::maxConfigBytes;
    for (const std::size_t bytes : {cap - 1, cap, cap + 1}) {
        SCOPED_TRACE(bytes);
        // The configuration comes out sorted and compact: `bytes` long.
        ojson body = {{"outbounds", ojson::array({{{"type", "direct"}, {"tag", "direct"}}})}, {"pad", ""}};
        // Pad length is bytes minus the length of the sorted compact dump with an empty pad. If
        // that dump were 60 bytes and bytes were cap, the pad would be cap - 60 x's, making the
        // configuration exactly bytes long once meta is stripped.
        body["pad"] = std::string(bytes - json::parse(body.dump()).dump().size(), 'x');
        // The removal mark shows whether the reply's meta was applied.
        body["_kavri_meta"] = {{"device_removed", true}};
        TestControlPlane plane, next;
        plane.setSubscription(token, body);
        next.setSubscription(token, subscription({}));
        use({&plane, &next});
        // Cleared so a mark from an earlier accepted size is not mistaken for this one.
        store.removeObject(KavriDefaultsKey::deviceRemoved);

        if (bytes <= cap) {
            EXPECT_EQ(fetch().config.size(), bytes);
            EXPECT_TRUE(store.boolValue(KavriDefaultsKey::deviceRemoved));
            continue;
        }
        // Over the cap, a Refused FetchError escapes directly: the next host is not asked and the
        // meta is not applied. The message quotes cap + 1 as 4194305.
        try {
            fetch();
            ADD_FAILURE() << "a configuration over the cap was taken";
        } catch (const FetchError& e) {
            EXPECT_EQ(e.kind(), FetchError::Kind::Refused);
            EXPECT_STREQ(e.what(), "the configuration is 4194305 bytes, over the limit of 4194304");
        }
        EXPECT_EQ(next.requestCount(), 0u);
        EXPECT_FALSE(store.object(KavriDefaultsKey::deviceRemoved));
    }
}

TEST_F(ConfigFetcherTest, OnlyTheExactEncodingMarkMeansSealed) {
    TestControlPlane plane;
    Reply plain = Reply::json(subscription({{"currency", "EUR"}}).dump());
    // "true" is not the exact mark, so the body is read as plain JSON and its currency comes
    // through.
    plain.headers = {{"X-Kavri-Enc", "true"}};
    plane.scriptAlways(plain);
    use({&plane});
    EXPECT_EQ(fetch().currency, "EUR");
}

TEST_F(ConfigFetcherTest, ConfigurationIsReserialisedSortedAndCompactWithoutMeta) {
    TestControlPlane plane;
    plane.setSealing(TestControlPlane::Sealing::Plain);
    // Keys out of order, loose spacing, a non-object meta, a null, a float, a negative integer and
    // non-ASCII text.
    plane.setSubscription(token, std::string(R"( {
        "route" : { "rules" : [ { "outbound" : "x", "domain" : [ "a/b" ] } ], "final" : "proxy" },
        "_kavri_meta" : 12,
        "log" : { "level" : "warn", "disabled" : false },
        "n" : null, "f" : 1.5, "i" : -3, "t" : "Привет"
    } )"));
    use({&plane});
    const auto f = fetch();
    // Keys sort at every level, '/' comes out escaped as "\/", and non-ASCII text stays as UTF-8.
    EXPECT_EQ(f.config,
              R"({"f":1.5,"i":-3,"log":{"disabled":false,"level":"warn"},"n":null,)"
              R"("route":{"final":"proxy","rules":[{"domain":["a\/b"],"outbound":"x"}]},"t":"Привет"})");
    // A meta block that is not an object counts as none.
    EXPECT_EQ(f.state, std::nullopt);
    EXPECT_TRUE(f.detectRefs.empty());
    // Even with no usable meta, the removal mark is written, as false.
    EXPECT_EQ(store.object(KavriDefaultsKey::deviceRemoved), PlistValue(false));
}

TEST_F(ConfigFetcherTest, MetaValuesOfTheWrongTypeAreAbsentOneByOne) {
    TestControlPlane plane;
    plane.setSealing(TestControlPlane::Sealing::Plain);
    use({&plane});
    auto fetchMeta = [&](const ojson& meta) {
        plane.setSubscription(token, subscription(meta));
        return fetch();
    };
    using F = ConfigFetcher::Fetched;
    struct Case {
        ojson meta;
        std::function<void(const F&)> check;
    };
    // state must match in case, and price_month must be an integral number, though 199.0 counts.
    // 1e30 is dropped, while expires_at_unix and config_epoch numbers are truncated. config_epoch
    // also takes integer strings. detect_ref trims Unicode whitespace, drops empty entries and is
    // dropped whole if any entry is not text. detect passes through whatever its type.
    const std::vector<Case> cases = {
        {{{"state", "Trial"}}, [](const F& f) { EXPECT_EQ(f.state, std::nullopt); }},
        {{{"state", "granted"}}, [](const F& f) { EXPECT_EQ(f.state, SubscriptionState::granted); }},
        {{{"price_month", 199.0}}, [](const F& f) { EXPECT_EQ(f.priceMonth, 199); }},
        {{{"price_month", 199.5}}, [](const F& f) { EXPECT_EQ(f.priceMonth, std::nullopt); }},
        {{{"price_month", "199"}}, [](const F& f) { EXPECT_EQ(f.priceMonth, std::nullopt); }},
        {{{"price_month", true}}, [](const F& f) { EXPECT_EQ(f.priceMonth, std::nullopt); }},
        {{{"currency", 5}}, [](const F& f) { EXPECT_EQ(f.currency, std::nullopt); }},
        {{{"pull_interval_seconds", 1e30}}, [](const F& f) { EXPECT_EQ(f.pullIntervalSeconds, std::nullopt); }},
        {{{"expires_at_unix", "1700000000"}}, [](const F& f) { EXPECT_EQ(f.expiresAtUnix, std::nullopt); }},
        {{{"expires_at_unix", 1700000000.9}}, [](const F& f) { EXPECT_EQ(f.expiresAtUnix, 1700000000); }},
        {{{"config_epoch", "42"}}, [](const F& f) { EXPECT_EQ(f.configEpoch, 42); }},
        {{{"config_epoch", "-7"}}, [](const F& f) { EXPECT_EQ(f.configEpoch, -7); }},
        {{{"config_epoch", "4 2"}}, [](const F& f) { EXPECT_EQ(f.configEpoch, std::nullopt); }},
        {{{"config_epoch", 3.7}}, [](const F& f) { EXPECT_EQ(f.configEpoch, 3); }},
        {{{"config_epoch", false}}, [](const F& f) { EXPECT_EQ(f.configEpoch, std::nullopt); }},
        {{{"detect_ref", "  one \n"}}, [](const F& f) { EXPECT_EQ(f.detectRefs, std::vector<std::string>{"one"}); }},
        {{{"detect_ref", " \t "}}, [](const F& f) { EXPECT_TRUE(f.detectRefs.empty()); }},
        {{{"detect_ref", "\u00A0two\u3000"}}, [](const F& f) { EXPECT_EQ(f.detectRefs, std::vector<std::string>{"two"}); }},
        {{{"detect_ref", {" a", "", "b\n"}}},
         [](const F& f) { EXPECT_EQ(f.detectRefs, (std::vector<std::string>{"a", "b"})); }},
        {{{"detect_ref", {"a", 1}}}, [](const F& f) { EXPECT_TRUE(f.detectRefs.empty()); }},
        {{{"trial_notice", ojson::array()}}, [](const F& f) { EXPECT_EQ(f.trialNotice, std::nullopt); }},
        {{{"detect", ojson::array({1})}}, [](const F& f) { EXPECT_EQ(f.detectRaw, json::array({1})); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meta.dump());
        c.check(fetchMeta(c.meta));
    }

    // Store effects: a non-Boolean mark counts as false, and a list that is
    // not all texts keeps what is stored.
    fetchMeta({{"device_removed", true}, {"control_plane_fallbacks", {"127.0.0.1:7001"}}});
    // This list holds a number, so the stored list from the fetch above stays; the text "true"
    // stores the mark as false.
    fetchMeta({{"device_removed", "true"}, {"control_plane_fallbacks", {"127.0.0.1:7002", 3}}});
    EXPECT_EQ(store.boolValue(KavriDefaultsKey::deviceRemoved), false);
    EXPECT_EQ(json::parse(store.data(KavriDefaultsKey::cpFallbacksJSON).value()), json({"127.0.0.1:7001"}));
}

// The token is one path segment: whatever it holds, it cannot reach another
// endpoint or add a query.
TEST_F(ConfigFetcherTest, TokenCannotChangeThePathOrQuery) {
    // Slashes, dot segments, query and fragment characters and a space, each of which must be
    // percent-encoded.
    const std::string hostile = "a/../../status/x?toggle=1&y=2#frag ment";
    TestControlPlane plane;
    plane.setSubscription(hostile, subscription({{"currency", "USD"}}));
    use({&plane});
    const auto f = ConfigFetcher::fetch(hostile, std::nullopt, false, false, false, KavriHTTP::api(), {}, limits,
                                        Clock::system(), store);
    EXPECT_EQ(f.currency, "USD");
    const auto request = plane.requests().at(0);
    // Every reserved character becomes %XX, and the plane's route capture shows the segment
    // decodes back to the exact token.
    EXPECT_EQ(request.target, "/sub/a%2F..%2F..%2Fstatus%2Fx%3Ftoggle%3D1%26y%3D2%23frag%20ment");
    EXPECT_EQ(request.target.find('?'), std::string::npos);
    EXPECT_EQ(request.matches.at(1), hostile);
}

TEST_F(ConfigFetcherTest, StopEndsTheWalkWithoutTryingFurtherHosts) {
    TestControlPlane hanging, spare;
    hanging.scriptAlways(Reply::hang());
    spare.setSubscription(token, subscription({}));
    use({&hanging, &spare});
    // A 30s timeout means only the stop can end the attempt within the 5s bound checked below.
    limits.attemptTimeout = 30s;
    std::stop_source stop;
    // Waits until the hanging host holds the request, so the stop arrives mid-attempt.
    std::jthread canceller([&] {
        hanging.waitForRequests(1);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    try {
        fetch("DEVICE-1", false, false, false, stop.get_token());
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        // Cancellation escapes directly as HttpError, not inside Exhausted, and the spare host is
        // never asked.
        EXPECT_EQ(e.kind(), HttpError::Kind::Cancelled);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(spare.requestCount(), 0u);
}
