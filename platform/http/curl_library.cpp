/*
 * Loads libcurl by file name and resolves each function the HTTP layer calls into a pointer
 * member. The constructor only records what went wrong in error_; require() turns a non-empty
 * error into an HttpError. shared() makes the program's one instance under call_once, runs
 * curl_global_init only when loading succeeded, and logs a failure once; since every call goes
 * through require(), a failed load throws on each later call too, without loading again.
 */
#include "platform/http/curl_library.h"

#include <mutex>

#include "platform/http/http_session.h"
#include "platform/runtime/log.h"
#include "platform/runtime/shared_library.h"

namespace kavri {

CurlLibrary::CurlLibrary(const char* fileName) {
    SharedLibrary library(fileName);
    library.resolve(globalInit, "curl_global_init");
    library.resolve(easyInit, "curl_easy_init");
    library.resolve(easyCleanup, "curl_easy_cleanup");
    library.resolve(easySetopt, "curl_easy_setopt");
    library.resolve(easyGetinfo, "curl_easy_getinfo");
    library.resolve(easyStrerror, "curl_easy_strerror");
    library.resolve(multiInit, "curl_multi_init");
    library.resolve(multiCleanup, "curl_multi_cleanup");
    library.resolve(multiSetopt, "curl_multi_setopt");
    library.resolve(multiAddHandle, "curl_multi_add_handle");
    library.resolve(multiRemoveHandle, "curl_multi_remove_handle");
    library.resolve(multiPerform, "curl_multi_perform");
    library.resolve(multiPoll, "curl_multi_poll");
    library.resolve(multiWakeup, "curl_multi_wakeup");
    library.resolve(multiInfoRead, "curl_multi_info_read");
    library.resolve(slistAppend, "curl_slist_append");
    library.resolve(slistFreeAll, "curl_slist_free_all");
    library.resolve(url, "curl_url");
    library.resolve(urlCleanup, "curl_url_cleanup");
    library.resolve(urlSet, "curl_url_set");
    library.resolve(urlGet, "curl_url_get");
    library.resolve(free, "curl_free");
    library.resolve(shareInit, "curl_share_init");
    library.resolve(shareSetopt, "curl_share_setopt");
    library.resolve(shareCleanup, "curl_share_cleanup");
    error_ = library.error();
}

const CurlLibrary& CurlLibrary::require() const {
    // CURLE_FAILED_INIT as the curl code lets callers treat a missing library as a transport
    // failure.
    if (!error_.empty()) throw HttpError(HttpError::Kind::Transport, error_, CURLE_FAILED_INIT);
    return *this;
}

const CurlLibrary& CurlLibrary::shared() {
    static std::once_flag once;
    static const CurlLibrary* library = nullptr;
    std::call_once(once, [] {
        // Kept until the program ends, as the library itself is.
        auto* loaded = new CurlLibrary("libcurl.so.4");
        if (!loaded->error().empty()) {
            Log::line("[Kavri][http] " + loaded->error() + ": no request can be made");
        } else if (const CURLcode rc = loaded->globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
            // A failed setup is stored as the error, so require() throws it just as it throws a
            // failed load.
            loaded->error_ = "cannot set up libcurl: " + std::string(loaded->easyStrerror(rc));
            Log::line("[Kavri][http] " + loaded->error() + ": no request can be made");
        }
        // Kept even when it failed, so every later call reaches require() and throws the same
        // error.
        library = loaded;
    });
    return library->require();
}

}  // namespace kavri
