#pragma once

#include <array>
#include <mutex>

namespace kavri {

// TLS sessions kept between the requests of one owner (a session object that
// lives long, such as the telemetry's), so that a later connection to the
// same host resumes the session rather than making a full handshake: no
// certificate chain sent, parsed and verified again. Nothing else is kept,
// nothing is written anywhere; the sessions go with the cache. Safe to use
// from several threads at once.
class TlsSessionCache {
public:
    TlsSessionCache();
    ~TlsSessionCache();
    TlsSessionCache(const TlsSessionCache&) = delete;
    TlsSessionCache& operator=(const TlsSessionCache&) = delete;

    // The libcurl share handle (CURLSH*) for CURLOPT_SHARE, made by the first
    // call (libcurl is loaded then, not when the cache is made); null when
    // libcurl could not make one (requests then make full handshakes).
    void* handle();

private:
    std::once_flag made_;
    void* share_ = nullptr;
    // One lock for each kind of data libcurl may share (curl_lock_data).
    std::array<std::mutex, 16> locks_;
};

}  // namespace kavri
