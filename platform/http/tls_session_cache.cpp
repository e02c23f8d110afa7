/*
 * Builds a libcurl share handle that shares only TLS sessions between the transfers attached to
 * it, with one mutex per kind of shared data taken from locks_. libcurl calls lock and unlock with
 * the kind it is about to touch. Any failed set-up step leaves share_ null, and the destructor
 * releases the handle only when one was made.
 */
#include "platform/http/tls_session_cache.h"

#include <curl/curl.h>

namespace kavri {
namespace {

// Maps libcurl's data kind to its mutex; a kind past the array's end falls back to the first mutex
// rather than indexing beyond it.
std::mutex& lockFor(void* user, curl_lock_data data) {
    auto& locks = *static_cast<std::array<std::mutex, 16>*>(user);
    const auto i = static_cast<std::size_t>(data);
    return locks[i < locks.size() ? i : 0];
}

void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) { lockFor(user, data).lock(); }
void unlock(CURL*, curl_lock_data data, void* user) { lockFor(user, data).unlock(); }

}  // namespace

TlsSessionCache::TlsSessionCache() {
    // libcurl is set up once per process before its first use (a second
    // set-up only counts up).
    static const CURLcode setUp = curl_global_init(CURL_GLOBAL_DEFAULT);
    // A failed global set-up stays in the static, so every later cache also returns early without
    // a share handle.
    if (setUp != CURLE_OK) return;
    CURLSH* share = curl_share_init();
    if (!share) return;
    // If any option is refused, the partly set-up handle is freed and share_ stays null.
    if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_USERDATA, &locks_) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        curl_share_cleanup(share);
        return;
    }
    share_ = share;
}

TlsSessionCache::~TlsSessionCache() {
    if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

}  // namespace kavri
