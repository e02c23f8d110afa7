/*
 * Lends libcurl handles that outlive single requests: a share handle for TLS sessions, made once,
 * whose lock callbacks use locks_ picked by the kind of data, and one multi handle for kept
 * connections that take() lends to one caller at a time and give() frees again, both under
 * keptMutex_. The destructor frees the multi handle before the share.
 */
#include "platform/http/connection_cache.h"

#include <curl/curl.h>

#include "platform/http/curl_library.h"
#include "platform/http/http_session.h"

namespace kavri {
namespace {

// A kind of data past the array's 16 slots falls back to lock 0, so the index never leaves the
// array.
std::mutex& lockFor(void* user, curl_lock_data data) {
    auto& locks = *static_cast<std::array<std::mutex, 16>*>(user);
    const auto i = static_cast<std::size_t>(data);
    return locks[i < locks.size() ? i : 0];
}

void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) { lockFor(user, data).lock(); }
void unlock(CURL*, curl_lock_data data, void* user) { lockFor(user, data).unlock(); }

}  // namespace

ConnectionCache::ConnectionCache() = default;

void* ConnectionCache::tlsSessions() {
    std::call_once(made_, [this] {
        try {
            const CurlLibrary& curl = CurlLibrary::shared();
            CURLSH* share = curl.shareInit();
            // call_once has run even on failure, so share_ stays null for good and every later
            // call returns null.
            if (!share) return;
            // Any option that fails frees the share, so no half-set share is ever handed out.
            if (curl.shareSetopt(share, CURLSHOPT_LOCKFUNC, lock) != CURLSHE_OK ||
                curl.shareSetopt(share, CURLSHOPT_UNLOCKFUNC, unlock) != CURLSHE_OK ||
                curl.shareSetopt(share, CURLSHOPT_USERDATA, &locks_) != CURLSHE_OK ||
                curl.shareSetopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
                curl.shareCleanup(share);
                return;
            }
            share_ = share;
        } catch (const HttpError&) {
            // No libcurl: the request that asked says so itself.
        }
    });
    return share_;
}

void* ConnectionCache::take() {
    const std::lock_guard lock(keptMutex_);
    // Another request holds it: null tells this one to use a handle of its own.
    if (keptInUse_) return nullptr;
    if (!kept_) {
        try {
            const CurlLibrary& curl = CurlLibrary::shared();
            CURLM* multi = curl.multiInit();
            // A failed multiInit is not remembered, so the next take() tries again.
            if (!multi) return nullptr;
            // At most maxKept (2) connections stay open in this handle.
            curl.multiSetopt(multi, CURLMOPT_MAXCONNECTS, maxKept);
            kept_ = multi;
        } catch (const HttpError&) {
            return nullptr;
        }
    }
    keptInUse_ = true;
    return kept_;
}

void ConnectionCache::give(void* multi) {
    const std::lock_guard lock(keptMutex_);
    // A handle other than kept_ is ignored, so a stray give() cannot free the kept one for a
    // second user.
    if (multi == kept_) keptInUse_ = false;
}

ConnectionCache::~ConnectionCache() {
    // The kept connections close before the TLS sessions they used go.
    if (kept_) CurlLibrary::shared().multiCleanup(static_cast<CURLM*>(kept_));
    if (share_) CurlLibrary::shared().shareCleanup(static_cast<CURLSH*>(share_));
}

}  // namespace kavri
