/*
 * Exercises CatalogHolder, which shows a stack catalog taken either from the store's cache or from
 * the control plane, using a ManualExecutor as the main thread and a fake clock. The fixture
 * installs a one-plane deployment and builds the holder over a StackAPI on the temp store. It
 * records each reported event with its extra members merged in. It also subscribes, so each change
 * of the shown catalog appends the first location's id to shown. refresh pumps the executor until
 * the completion arrives. The destructor drops the subscription before the holder and then
 * restores the saved deployment.
 */
#include "app/stack/catalog_holder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/runtime/manual_executor.h"
#include "core/deployment.h"
#include "core/kavri_defaults_key.h"
#include "platform/runtime/fake_clock.h"
#include "testing/test_control_plane.h"
#include "tests/support/temp_dir.h"

namespace kavri {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using json = nlohmann::json;
using Reply = TestControlPlane::Reply;

const std::string token = "tok123";
// A minimal catalog whose single location has id and title both set to the argument, so the shown
// id tells which catalog is in place.
json catalogWith(const std::string& id) {
    return {{"locations", {{{"id", id}, {"title", id}, {"country_code", "DE"}, {"protocols", json::array()}}}}};
}

class CatalogHolderTest : public ::testing::Test {
protected:
    CatalogHolderTest() {
        Deployment::install(TestControlPlane::deploymentFor({&plane}));
        holder = std::make_unique<CatalogHolder>(
            main, StackAPI(StackAPI::session(), store, clock),
            [this](const std::string& event, std::int64_t, const json& extra) {
                json e = {{"event", event}};
                e.update(extra);
                events.push_back(e);
            },
            clock);
        // Runs on each change of the shown catalog and records which one is now shown, or none.
        sub = holder->subscribe([this](std::string_view) { shown.push_back(id()); });
    }
    ~CatalogHolderTest() override {
        sub.reset();
        holder.reset();
        Deployment::install(saved);
    }
    // "none" when no catalog is held; otherwise the first location's id, which catalogWith sets.
    std::string id() const { return holder->catalog.get() ? holder->catalog.get()->locations.at(0).id : "none"; }
    bool refresh(const std::string& why) {
        std::optional<bool> received;
        // The completion runs on the main executor, so the loop pumps it for up to 60 s. A missing
        // result counts as failure.
        holder->refresh(token, why, 5, [&](bool r) { received = r; });
        EXPECT_TRUE(main.runUntil([&] { return received.has_value(); }, 60s));
        return received.value_or(false);
    }

    const Deployment saved = Deployment::current();
    ManualExecutor main;
    FakeClock clock{Clock::WallTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1))};
    TestControlPlane plane;
    test::TempDir dir;
    KavriStore store{dir.path()};
    std::vector<json> events;
    std::vector<std::string> shown;
    std::unique_ptr<CatalogHolder> holder;
    ObservableStore::Subscription sub;
};

TEST_F(CatalogHolderTest, TheCachedCatalogComesFirstThenTheFreshOneWithTheirAges) {
    EXPECT_EQ(holder->source, "none");
    EXPECT_EQ(holder->cacheAgeSeconds(), std::nullopt);
    store.set(KavriDefaultsKey::stackCatalogCache, PlistValue(Data{catalogWith("cached").dump()}));
    // The cache is dated 90 s before now, so once loaded its age reads 90.
    store.set(KavriDefaultsKey::stackCatalogCacheAt, PlistValue(clock.wallNow() - 90s));

    holder->loadCachedIfEmpty();
    EXPECT_EQ(holder->source, "cache");
    EXPECT_EQ(holder->cacheAgeSeconds(), 90);

    plane.setCatalog(token, catalogWith("fresh").dump());
    clock.advance(10s);
    EXPECT_TRUE(refresh("sheet_open"));
    EXPECT_EQ(holder->source, "net");
    clock.advance(7s);
    EXPECT_EQ(holder->cacheAgeSeconds(), 7);  // from the refresh, not the cache write
    // Subscribers saw the cached catalog first, then the fresh one, once each.
    EXPECT_EQ(shown, (std::vector<std::string>{"cached", "fresh"}));
    ASSERT_EQ(events.size(), 1u);
    // had_cache is true because the cached catalog was shown before the fetch.
    EXPECT_EQ(events[0], (json{{"event", "catalog_fetch"}, {"result", "ok"}, {"why", "sheet_open"},
                               {"host", "127.0.0.1"}, {"http_code", 200}, {"had_cache", true}}));

    // The cache replaces a fresh catalog when asked.
    holder->loadCachedIfEmpty();
    EXPECT_EQ(holder->source, "cache");
    EXPECT_EQ(id(), "fresh");  // the fetch rewrote the cache
}

TEST_F(CatalogHolderTest, AFailedRefreshReportsAndChangesNothing) {
    EXPECT_FALSE(refresh("background_loop"));  // unknown token: 401
    EXPECT_EQ(holder->source, "none");
    plane.setCatalog(token, catalogWith("fresh").dump());
    ASSERT_TRUE(refresh("background_loop"));
    // Kept so the test can show that a later failed refresh leaves the shown time alone.
    const auto at = holder->shownAt;

    plane.script(Reply::withStatus(402));
    clock.advance(60s);
    EXPECT_FALSE(refresh("sheet_retry"));

    EXPECT_EQ(id(), "fresh");
    EXPECT_EQ(holder->source, "net");
    EXPECT_EQ(holder->shownAt, at);
    // Three events: the 401 failure, the success and the 402 failure. Only the first had no cache,
    // since nothing was shown yet.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["had_cache"], false);
    EXPECT_EQ(events[0]["http_code"], 401);
    EXPECT_EQ(events[2], (json{{"event", "catalog_fetch"}, {"result", "fail"}, {"why", "sheet_retry"},
                               {"host", "127.0.0.1"}, {"http_code", 402}, {"had_cache", true}}));
}

TEST_F(CatalogHolderTest, ACacheDateCenturiesAwayGivesNoAge) {
    store.set(KavriDefaultsKey::stackCatalogCache, PlistValue(Data{catalogWith("cached").dump()}));
    // Within what a date may be, but further from now than a duration holds.
    const Date longAgo = std::chrono::sys_days(std::chrono::year(1678) / 6 / 1);
    store.set(KavriDefaultsKey::stackCatalogCacheAt, PlistValue(longAgo));
    holder->loadCachedIfEmpty();
    EXPECT_EQ(id(), "cached");
    EXPECT_EQ(holder->shownAt, longAgo);
    // The catalog and its 1678 date are both kept, but no age is given.
    EXPECT_EQ(holder->cacheAgeSeconds(), std::nullopt);
}

TEST_F(CatalogHolderTest, AStoreHoldingADateBeyondTheRangeKeepsTheCatalog) {
    // Written by another writer: the cache's date in the year 5170 (1e11 s
    // after 2001), which the store's own writer refuses. The store reads it
    // as the end of its range, and the catalog beside it stays.
    store.setAll({{KavriDefaultsKey::stackCatalogCache, PlistValue(Data{catalogWith("cached").dump()})},
                  {KavriDefaultsKey::stackCatalogCacheAt, PlistValue(Date{})}});
    std::string bytes;
    {
        std::ifstream in(store.fileURL(), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string epoch = "\x33\xc1\xcd\x27\xe4\x40\x00\x00\x00"s;  // -978307200 s: 1970
    const auto at = bytes.find(epoch);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, epoch.size(), "\x33\x42\x37\x48\x76\xe8\x00\x00\x00"s);
    // The edited bytes go straight back over the store file, which skips the writer's range check.
    std::ofstream(store.fileURL(), std::ios::binary | std::ios::trunc) << bytes;

    // A new store reads the file from disk, so it sees the patched date rather than anything the
    // first store holds.
    KavriStore reader(dir.path());
    CatalogHolder fresh(main, StackAPI(StackAPI::session(), reader, clock), nullptr, clock);
    fresh.loadCachedIfEmpty();
    EXPECT_TRUE(fresh.catalog->has_value());
    ASSERT_TRUE(fresh.cacheAgeSeconds());
    // The clamped date lies after the fake clock's 2025, so the age comes out negative rather than
    // absent.
    EXPECT_LT(*fresh.cacheAgeSeconds(), 0);  // dated ahead of now
}

}  // namespace
}  // namespace kavri
