#pragma once

#include <array>
#include <mutex>

namespace kavri {

// What one owner's requests keep between them (a session object that lives
// long, such as the telemetry's, whose reports go every few seconds to the
// same hosts): the connection of the request before, which the next request
// to that host takes again while the server keeps it open, and the TLS
// sessions, so that a new connection to the same host resumes its session
// rather than making a full handshake. Nothing is written anywhere; it all
// goes with the cache. Safe to use from several threads at once: one request
// at a time takes the kept connections, one that comes meanwhile makes a
// connection of its own and closes it when done.
class ConnectionCache {
public:
    ConnectionCache();
    ~ConnectionCache();
    ConnectionCache(const ConnectionCache&) = delete;
    ConnectionCache& operator=(const ConnectionCache&) = delete;

    // The libcurl share handle (CURLSH*) of the TLS sessions, for
    // CURLOPT_SHARE, made by the first call (libcurl is loaded then, not when
    // the cache is made); null when libcurl could not make one (requests
    // then make full handshakes).
    void* tlsSessions();

    // The libcurl multi handle (CURLM*) that holds the kept connections, for
    // one request at a time: null while another request has it, or when
    // libcurl could not make one. Given back with give() once the request's
    // transfer is out of it.
    void* take();
    void give(void* multi);

    // How many connections are kept at the most (the hosts a report tries).
    static constexpr long maxKept = 2;

private:
    std::once_flag made_;
    void* share_ = nullptr;
    // One lock for each kind of data libcurl may share (curl_lock_data).
    std::array<std::mutex, 16> locks_;

    std::mutex keptMutex_;
    void* kept_ = nullptr;
    bool keptInUse_ = false;
};

}  // namespace kavri
