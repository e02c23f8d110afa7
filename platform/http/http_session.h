#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavri {

class ConnectionCache;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
struct HttpResponse;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;  // sent in this order
    std::string body;
    // Replaces the session's request time limit for this request.
    std::optional<std::chrono::milliseconds> timeout;
    // Replaces the session's limit on the whole exchange for this request.
    std::optional<std::chrono::milliseconds> totalTimeout;
    // A reply body longer than this ends the request with HttpError
    // (Transport, curl code CURLE_FILESIZE_EXCEEDED) as soon as it is known,
    // whatever length the reply announces; the session's cap when unset.
    std::optional<std::size_t> maxBodyBytes;
    // A 2xx reply ends as soon as its body begins: the body is not kept
    // (HttpResponse::body stays empty), and is read no further than what
    // arrived with its first piece. A body whole in that piece, within
    // maxBodyBytes, is taken and dropped, so that the connection can serve
    // another request; any other ends the connection. Other replies are read
    // as usual, within maxBodyBytes.
    bool successBodyUnread = false;
    // When set, the reply body is handed here piece by piece instead of being
    // kept in HttpResponse::body; returning false ends the request with
    // HttpError (Transport).
    std::function<bool(std::string_view)> bodySink;
    // Called on the sending thread each time body bytes arrived: the bytes so
    // far and the length the reply announced (0 when it announced none).
    std::function<void(std::int64_t received, std::int64_t expected)> progress;
    // When set (and bodySink is not), the reply body is received into this
    // string, the caller's, instead of HttpResponse::body (which stays
    // empty): emptied first, then
    // filled within the room it has (its capacity), which caps the body as
    // maxBodyBytes does. Its bytes never move while the request runs, and
    // they stay the caller's whatever way it ends, so another thread may read
    // them as they come for as long as the caller lets it.
    std::string* bodyInto = nullptr;
    // Called on the sending thread each time body bytes were added to
    // bodyInto: the reply's status and headers, and the body length it
    // announced (0 when it announced none). It may change the body's bytes
    // where they lie, not their count; what it throws comes out of send()
    // unchanged.
    std::function<void(const HttpResponse& reply, std::size_t announced)> bodyArrived;
    // Called once on the sending thread when the request has gone out and
    // the transfer first waits for the reply: for work the caller needs
    // later and can do while the server works. Not called when the reply
    // is there before any wait. What it throws comes out of send()
    // unchanged, and the request ends.
    std::function<void()> awaitingReply;

    // Replaces the value of a header of that name (any case) or appends it.
    void setHeader(std::string name, std::string value);

    // True when `text` can travel as a header name or value: no CR, LF or
    // NUL, which would end the header early or start another one. send()
    // refuses a request with any other header.
    static bool isHeaderText(std::string_view text);
    // setHeader() when `value` is present, not empty and header text; an
    // absent, empty or unsafe value sends no header at all.
    void setOptionalHeader(std::string name, const std::optional<std::string>& value);
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;  // in the order received
    std::string body;

    // First header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// A request that produced no HTTP reply: no connection, a time limit ran out,
// the caller cancelled, or the peer answered something that is not HTTP.
class HttpError : public std::runtime_error {
public:
    enum class Kind { Transport, TimedOut, Cancelled, NotHttp };
    HttpError(Kind kind, std::string message, int curlCode = 0)
        : std::runtime_error(std::move(message)), kind_(kind), curlCode_(curlCode) {}
    Kind kind() const { return kind_; }
    int curlCode() const { return curlCode_; }

private:
    Kind kind_;
    int curlCode_;
};

struct HttpSessionConfig {
    // Longest time without any byte moving (connecting included).
    std::chrono::milliseconds requestTimeout{15000};
    // Longest time for the whole exchange.
    std::chrono::milliseconds resourceTimeout{20000};
    // The longest reply body of a request that sets no cap of its own.
    std::size_t maxBodyBytes = 1024 * 1024;
    // "http://127.0.0.1:port" to send every request through that proxy
    // (CONNECT for https); empty for direct connections. Proxy settings of
    // the environment are never used.
    std::string proxy;
    // File of trusted CA certificates; empty for the system's store.
    std::string caBundle;
    // When set, the connection of a request is kept there while its server
    // keeps it open, and taken again by the next request to that host; TLS
    // sessions are kept there too and resumed by the later connections.
    // Every session that holds the same cache shares them.
    std::shared_ptr<ConnectionCache> connections;
};

// The only HTTP client of the code base. Stateless between requests: no
// cookies, no cache, no credentials (an ephemeral session); connections are
// kept and TLS sessions resumed only through a cache the caller hands in
// (connections).
class HttpSession {
public:
    HttpSession() = default;
    explicit HttpSession(HttpSessionConfig config) : config_(std::move(config)) {}

    const HttpSessionConfig& config() const { return config_; }

    // Blocks until the reply is complete. Throws HttpError when there is none;
    // any status, 4xx and 5xx included, is a reply. A header name or value
    // that is not header text is refused before anything is sent (HttpError
    // Transport, curl code CURLE_BAD_FUNCTION_ARGUMENT). Nothing is set aside
    // for a body beyond its cap, whatever length the reply announces; a body
    // over the cap, or a reply still arriving when the whole exchange's limit
    // runs out, ends the request with one log line. A body that memory cannot
    // hold fails as HttpError (Transport, CURLE_OUT_OF_MEMORY); what the
    // request's own sink or progress function throws comes out unchanged.
    HttpResponse send(const HttpRequest& request, std::stop_token stop = {}) const;

private:
    HttpSessionConfig config_;
};

// Percent-encodes everything except ASCII letters and digits.
std::string percentEncodeAlnum(std::string_view text);
// One path segment: everything but the unreserved characters of RFC 3986
// (ASCII letters, digits, "-", ".", "_", "~") is percent-encoded, so the text
// can neither reach another segment nor add a query. A segment that is
// exactly "." or ".." has its dots encoded as well.
std::string percentEncodePathSegment(std::string_view text);

}  // namespace kavri
