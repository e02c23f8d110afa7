/*
 * Wraps libcurl's URL parser, reached through CurlLibrary, to check URLs, take their host and
 * resolve references; shown works on the text alone. Each call makes a fresh parser handle that
 * Deleter hands back to the same library when the function leaves, and every string libcurl
 * returns is released with curl.free. Text holding a NUL is refused before parsing, since it is
 * passed as a C string that would end there.
 */
#include "platform/http/url.h"

#include <memory>
#include <string>

#include "platform/http/curl_library.h"

namespace kavri {

namespace {

struct Deleter {
    const CurlLibrary* curl;
    void operator()(CURLU* u) const { curl->urlCleanup(u); }
};

// A fresh URL handle of libcurl's parser, loading the library if need be.
std::unique_ptr<CURLU, Deleter> parser(const CurlLibrary& curl) { return {curl.url(), {&curl}}; }

}  // namespace

// Without CURLU_NON_SUPPORT_SCHEME only schemes libcurl itself supports parse; an empty host
// counts as none.
bool Url::isValid(std::string_view text) {
    const CurlLibrary& curl = CurlLibrary::shared();
    const auto url = parser(curl);
    if (!url) return false;
    const std::string s(text);
    if (s.find('\0') != std::string::npos) return false;
    if (curl.urlSet(url.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return false;
    char* host = nullptr;
    const bool hasHost = curl.urlGet(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
    curl.free(host);
    return hasHost;
}

std::optional<std::string> Url::host(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//") return std::nullopt;
    const CurlLibrary& curl = CurlLibrary::shared();
    const auto url = parser(curl);
    const std::string s(text);
    if (!url || s.find('\0') != std::string::npos) return std::nullopt;
    if (curl.urlSet(url.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    char* host = nullptr;
    std::optional<std::string> out;
    if (curl.urlGet(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host) out = host;
    curl.free(host);
    return out;
}

std::optional<std::string> Url::resolve(std::string_view base, std::string_view reference) {
    const CurlLibrary& curl = CurlLibrary::shared();
    const auto url = parser(curl);
    const std::string b(base), r(reference);
    if (!url || b.find('\0') != std::string::npos || r.find('\0') != std::string::npos) return std::nullopt;
    if (curl.urlSet(url.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    // Set on a URL that holds one, a relative reference is resolved against it.
    if (curl.urlSet(url.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    char* full = nullptr;
    std::optional<std::string> out;
    if (curl.urlGet(url.get(), CURLUPART_URL, &full, 0) == CURLUE_OK && full) out = full;
    curl.free(full);
    return out;
}

std::string Url::shown(std::string_view url) {
    const auto scheme = url.find("://");
    const std::size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
    const auto pathStart = url.find_first_of("/?#", hostStart);
    if (pathStart == std::string_view::npos) return std::string(url);
    // A query or fragment right after the host is dropped and marked with an ellipsis.
    if (url[pathStart] != '/') return std::string(url.substr(0, pathStart)) + "…";
    const auto segmentEnd = url.find_first_of("/?#", pathStart + 1);
    // With no later delimiter, or one that is the last character, only the first segment follows
    // the host, so the URL is shown whole.
    if (segmentEnd == std::string_view::npos || segmentEnd + 1 == url.size()) return std::string(url);
    return std::string(url.substr(0, segmentEnd)) + (url[segmentEnd] == '/' ? "/…" : "…");
}

}  // namespace kavri
