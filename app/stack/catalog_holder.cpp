/*
 * Keeps the stack catalog shown to the user. refresh fetches it off the main thread, then on the
 * main thread reports the fetch to the track hook and replaces catalog, source and shownAt only on
 * success. loadCachedIfEmpty fills the same fields from the API's cache, and cacheAgeSeconds
 * measures from shownAt, falling back to the cache's own time.
 */
#include "app/stack/catalog_holder.h"

#include "platform/runtime/checked_date.h"

namespace kavri {

CatalogHolder::CatalogHolder(MainExecutor& main, StackAPI api, Track track, Clock& clock)
    : ObservableStore(main), api_(std::move(api)), track_(std::move(track)), clock_(clock), calls_(main) {}

CatalogHolder::~CatalogHolder() { calls_.cancelAll(); }

bool CatalogHolder::refresh(StoreCalls::Call& call, const std::string& token, const std::string& why,
                            double budgetSeconds) {
    auto fetch = api_.fetchCatalog(token, budgetSeconds, call.stopToken());
    return call.onMain([&] {
        // Read before the assignment below, so had_cache tells whether a catalog was shown before
        // this fetch.
        const bool hadCache = catalog->has_value();
        if (track_) {
            track_("catalog_fetch", fetch.ms,
                   nlohmann::json{{"result", fetch.catalog ? "ok" : "fail"},
                                  {"why", why},
                                  {"host", fetch.host.value_or("none")},
                                  {"http_code", fetch.code.value_or(0)},
                                  {"had_cache", hadCache}});
        }
        // A failed fetch keeps whatever catalog was shown, a cached one included.
        if (!fetch.catalog) return false;
        catalog = std::move(fetch.catalog);
        source = "net";
        shownAt = clock_.wallNow();
        return true;
    });
}

StoreCalls::Handle CatalogHolder::refresh(std::string token, std::string why, double budgetSeconds,
                                          std::function<void(bool)> done) {
    return calls_.start([this, token = std::move(token), why = std::move(why), budgetSeconds,
                         done = std::move(done)](StoreCalls::Call& call) {
        const bool received = refresh(call, token, why, budgetSeconds);
        // done runs on the main thread and is given whether a catalog arrived.
        if (done) call.onMain([&] { done(received); });
    });
}

void CatalogHolder::loadCachedIfEmpty() {
    auto cached = api_.cachedCatalog();
    if (!cached) return;
    catalog = std::move(cached);
    source = "cache";
    shownAt = api_.cachedCatalogAt();
}

std::optional<std::int64_t> CatalogHolder::cacheAgeSeconds() const {
    if (!catalog->has_value()) return std::nullopt;
    // A net or cache load sets shownAt; without it, the cache's timestamp is the reference.
    const auto reference = shownAt ? shownAt : api_.cachedCatalogAt();
    if (!reference) return std::nullopt;
    const auto age = CheckedDate::between(*reference, clock_.wallNow());
    if (!age) return std::nullopt;  // centuries away: no age to tell
    return std::chrono::duration_cast<std::chrono::seconds>(*age).count();
}

}  // namespace kavri
