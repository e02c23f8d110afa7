#pragma once

#include <curl/curl.h>

#include <string>

namespace kavri {

// libcurl, loaded (SharedLibrary) the first time a request or a URL needs it
// rather than when the program starts: the library and the twenty others it
// brings (TLS, Kerberos, LDAP, SSH, ...) cost a program's start several
// milliseconds and megabytes, and the app makes no request before its window
// is shown. The functions the HTTP layer calls are resolved once, together;
// the library stays loaded until the program ends. <curl/curl.h> still gives
// the types and constants.
class CurlLibrary {
public:
    // The program's libcurl, loaded (and set up with curl_global_init) by the
    // first call from any thread. Throws HttpError (Transport, curl code
    // CURLE_FAILED_INIT) naming what is missing when the library or one of
    // its functions is not there, on that call and every later one; the
    // first logs it once.
    static const CurlLibrary& shared();

    // Loads the library of that file name (as dlopen looks it up) and
    // resolves the functions; on failure, error() says why and require()
    // throws it.
    explicit CurlLibrary(const char* fileName);
    CurlLibrary(const CurlLibrary&) = delete;
    CurlLibrary& operator=(const CurlLibrary&) = delete;

    // Empty once every function is resolved.
    const std::string& error() const { return error_; }
    // Throws the error above as HttpError when there is one.
    const CurlLibrary& require() const;

    decltype(&::curl_global_init) globalInit = nullptr;
    decltype(&::curl_easy_init) easyInit = nullptr;
    decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&::curl_easy_setopt) easySetopt = nullptr;
    decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&::curl_easy_strerror) easyStrerror = nullptr;
    decltype(&::curl_multi_init) multiInit = nullptr;
    decltype(&::curl_multi_cleanup) multiCleanup = nullptr;
    decltype(&::curl_multi_setopt) multiSetopt = nullptr;
    decltype(&::curl_multi_add_handle) multiAddHandle = nullptr;
    decltype(&::curl_multi_remove_handle) multiRemoveHandle = nullptr;
    decltype(&::curl_multi_perform) multiPerform = nullptr;
    decltype(&::curl_multi_poll) multiPoll = nullptr;
    decltype(&::curl_multi_wakeup) multiWakeup = nullptr;
    decltype(&::curl_multi_info_read) multiInfoRead = nullptr;
    decltype(&::curl_slist_append) slistAppend = nullptr;
    decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) urlCleanup = nullptr;
    decltype(&::curl_url_set) urlSet = nullptr;
    decltype(&::curl_url_get) urlGet = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_share_init) shareInit = nullptr;
    decltype(&::curl_share_setopt) shareSetopt = nullptr;
    decltype(&::curl_share_cleanup) shareCleanup = nullptr;

private:
    std::string error_;
};

}  // namespace kavri
