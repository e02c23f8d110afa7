#include "platform/http/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <type_traits>

#include "platform/http/http_session.h"
#include "platform/runtime/log.h"

namespace kavri {

CurlLibrary::CurlLibrary(const char* fileName) {
    // Never closed: handles and callbacks of the library may outlive any
    // owner of this object.
    void* handle = ::dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        error_ = std::string("cannot load ") + fileName + (why ? std::string(": ") + why : std::string());
        return;
    }
    const auto resolve = [&](auto& function, const char* name) {
        if (!error_.empty()) return;
        void* symbol = ::dlsym(handle, name);
        if (!symbol) {
            error_ = std::string(fileName) + " has no " + name;
            return;
        }
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
    };
    resolve(globalInit, "curl_global_init");
    resolve(easyInit, "curl_easy_init");
    resolve(easyCleanup, "curl_easy_cleanup");
    resolve(easySetopt, "curl_easy_setopt");
    resolve(easyGetinfo, "curl_easy_getinfo");
    resolve(easyStrerror, "curl_easy_strerror");
    resolve(multiInit, "curl_multi_init");
    resolve(multiCleanup, "curl_multi_cleanup");
    resolve(multiAddHandle, "curl_multi_add_handle");
    resolve(multiRemoveHandle, "curl_multi_remove_handle");
    resolve(multiPerform, "curl_multi_perform");
    resolve(multiPoll, "curl_multi_poll");
    resolve(multiWakeup, "curl_multi_wakeup");
    resolve(multiInfoRead, "curl_multi_info_read");
    resolve(slistAppend, "curl_slist_append");
    resolve(slistFreeAll, "curl_slist_free_all");
    resolve(url, "curl_url");
    resolve(urlCleanup, "curl_url_cleanup");
    resolve(urlSet, "curl_url_set");
    resolve(urlGet, "curl_url_get");
    resolve(free, "curl_free");
}

const CurlLibrary& CurlLibrary::require() const {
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
            loaded->error_ = "cannot set up libcurl: " + std::string(loaded->easyStrerror(rc));
            Log::line("[Kavri][http] " + loaded->error() + ": no request can be made");
        }
        library = loaded;
    });
    return library->require();
}

}  // namespace kavri
