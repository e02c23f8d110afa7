#include "platform/http/http_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/curl_library.h"
#include "platform/http/connection_cache.h"
#include "platform/http/url.h"
#include "platform/runtime/log.h"

namespace kavri {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// Reply headers beyond this many bytes end the request, as a body over its
// cap does: no reply of ours needs more, and a peer could send them forever.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

struct Transfer {
    HttpResponse response;
    std::atomic<std::int64_t> lastActivity{0};  // steady-clock nanoseconds
    curl_off_t seenDown = 0, seenUp = 0;
    std::size_t maxBody = 0;
    bool tooLarge = false;
    bool headersTooLarge = false;
    bool outOfMemory = false;
    bool replyStarted = false;  // a status line arrived
    const HttpRequest* request = nullptr;
    bool sinkRefused = false;
    bool bodyLeftUnread = false;  // a 2xx body the request does not read
    // What the request's own sink or progress function threw.
    std::exception_ptr callerError;
    std::size_t bodyBytes = 0;
    std::size_t headerBytes = 0;
    CURL* easy = nullptr;
    const CurlLibrary* curl = nullptr;

    void touch() { lastActivity = std::chrono::steady_clock::now().time_since_epoch().count(); }
};

// Nothing thrown here may cross libcurl: a failure is noted and ends the
// transfer (a short count), and send() reports it once curl has let go.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->request->successBodyUnread) {
        long status = 0;
        t->curl->easyGetinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && status <= 299) {
            // A short body that came whole with its head is taken, so that
            // the connection stays fit for another request. The lengths are
            // those on the wire, before any content encoding is undone.
            curl_off_t length = -1, received = -1;
            if (t->bodyBytes == 0 &&
                t->curl->easyGetinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
                t->curl->easyGetinfo(t->easy, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK && length >= 0 &&
                received == length && static_cast<std::uint64_t>(length) <= t->maxBody) {
                t->bodyBytes = n;
                t->touch();
                return n;
            }
            t->bodyLeftUnread = true;
            return 0;  // ends the transfer: the reply is complete for its caller
        }
    }
    if (n > t->maxBody - t->bodyBytes) {
        t->tooLarge = true;
        return 0;  // ends the transfer
    }
    t->bodyBytes += n;
    if (t->request->bodySink) {
        try {
            if (!t->request->bodySink(std::string_view(data, n))) {
                t->sinkRefused = true;
                return 0;
            }
        } catch (...) {
            t->callerError = std::current_exception();
            return 0;
        }
    } else if (std::string* into = t->request->bodyInto) {
        into->append(data, n);  // within its room: the count above holds it there
        if (t->request->bodyArrived) {
            long status = 0;
            curl_off_t length = -1;
            t->curl->easyGetinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            t->curl->easyGetinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            t->response.status = static_cast<int>(status);
            try {
                t->request->bodyArrived(t->response, length > 0 ? static_cast<std::size_t>(length) : 0);
            } catch (...) {
                t->callerError = std::current_exception();
                return 0;
            }
        }
    } else {
        try {
            if (t->response.body.empty()) {
                // Room for the whole body at once when its length is
                // announced, rather than growing it piece by piece; never
                // more than the cap, whatever the announcement says.
                curl_off_t length = -1;
                if (t->curl->easyGetinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
                    length > 0)
                    t->response.body.reserve(static_cast<std::size_t>(
                        std::min<std::uint64_t>(static_cast<std::uint64_t>(length), t->maxBody)));
            }
            t->response.body.append(data, n);
        } catch (const std::exception&) {  // bad_alloc, length_error
            t->outOfMemory = true;
            return 0;
        }
    }
    t->touch();
    return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    t->touch();
    t->headerBytes += line.size();
    if (t->headerBytes > kMaxHeaderBytes) {
        t->headersTooLarge = true;
        return 0;
    }
    try {
        if (line.rfind("HTTP/", 0) == 0) {
            t->replyStarted = true;
            t->response.headers.clear();  // a new reply (after 100 Continue, say)
            return size * count;
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos)
            t->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    } catch (const std::exception&) {
        t->outOfMemory = true;
        return 0;
    }
    return size * count;
}

int onProgress(void* user, curl_off_t downTotal, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(user);
    if (down != t->seenDown && t->request->progress) {
        try {
            t->request->progress(down, downTotal);
        } catch (...) {
            t->callerError = std::current_exception();
            return 1;  // ends the transfer
        }
    }
    if (down != t->seenDown || up != t->seenUp) {
        t->seenDown = down;
        t->seenUp = up;
        t->touch();
    }
    return 0;
}

struct EasyDeleter {
    const CurlLibrary* curl;
    void operator()(CURL* c) const { curl->easyCleanup(c); }
};
// Multi handles kept between requests. Each keeps the trusted certificates
// it built from a CA file, so a later request through it does not read and
// parse the file again: for the system's store, about 150 certificates and
// some 20 ms of CPU per request. Nothing else carries over from one request
// to the next: each connection is closed when its request ends, host names
// are resolved afresh, and connections and TLS sessions are kept only
// through a cache the session holds (ConnectionCache), in a multi handle of
// its own.
class MultiPool {
public:
    static MultiPool& shared() {
        static auto* pool = new MultiPool;  // in use until the program ends
        return *pool;
    }

    CURLM* take(const CurlLibrary& curl) {
        {
            const std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                CURLM* m = idle_.back();
                idle_.pop_back();
                return m;
            }
        }
        return curl.multiInit();
    }

    void give(const CurlLibrary& curl, CURLM* m) {
        {
            const std::lock_guard lock(mutex_);
            if (idle_.size() < kMaxIdle) {
                idle_.push_back(m);
                return;
            }
        }
        curl.multiCleanup(m);
    }

private:
    // More requests at once than this make multi handles that are not kept.
    static constexpr std::size_t kMaxIdle = 4;
    std::mutex mutex_;
    std::vector<CURLM*> idle_;
};

// A multi handle for one request, given back with the request's transfer
// taken out of it: the one of the session's connection cache when it has
// one that no other request holds (its connections are kept), else one of
// the pool.
class MultiLease {
public:
    MultiLease(const CurlLibrary& curl, CURL* easy, ConnectionCache* cache)
        : curl_(curl),
          easy_(easy),
          cache_(cache),
          multi_(cache_ ? static_cast<CURLM*>(cache_->take()) : nullptr) {
        if (!multi_) {
            cache_ = nullptr;
            multi_ = MultiPool::shared().take(curl);
        }
    }
    ~MultiLease() {
        if (!multi_) return;
        curl_.multiRemoveHandle(multi_, easy_);  // a no-op once it is out
        if (cache_)
            cache_->give(multi_);
        else
            MultiPool::shared().give(curl_, multi_);
    }
    MultiLease(const MultiLease&) = delete;
    MultiLease& operator=(const MultiLease&) = delete;

    CURLM* get() const { return multi_; }
    explicit operator bool() const { return multi_ != nullptr; }
    // Its connections outlive the request.
    bool keepsConnections() const { return cache_ != nullptr; }

private:
    const CurlLibrary& curl_;
    CURL* easy_;
    ConnectionCache* cache_;
    CURLM* multi_;
};

// The CA file of the system's store that libcurl was built to use, when it is
// there; empty otherwise. Trusting that file alone (and not also the folder
// of the same certificates) lets its parsed certificates be kept between
// requests.
const std::string& systemCaFile(const CurlLibrary& curl) {
    static const std::string file = [&curl] {
        std::string path;
        if (CURL* c = curl.easyInit()) {
            char* info = nullptr;
            if (curl.easyGetinfo(c, CURLINFO_CAINFO, &info) == CURLE_OK && info) path = info;
            curl.easyCleanup(c);
        }
        std::error_code ec;
        return !path.empty() && std::filesystem::is_regular_file(path, ec) ? path : std::string();
    }();
    return file;
}
struct SlistDeleter {
    const CurlLibrary* curl;
    void operator()(curl_slist* l) const { curl->slistFreeAll(l); }
};

}  // namespace

void HttpRequest::setHeader(std::string name, std::string value) {
    for (auto& [n, v] : headers)
        if (equalsIgnoreCase(n, name)) {
            v = std::move(value);
            return;
        }
    headers.emplace_back(std::move(name), std::move(value));
}

bool HttpRequest::isHeaderText(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void HttpRequest::setOptionalHeader(std::string name, const std::optional<std::string>& value) {
    if (value && !value->empty() && isHeaderText(*value)) setHeader(std::move(name), *value);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (equalsIgnoreCase(n, name)) return v;
    return std::nullopt;
}

namespace {

template <class Kept>
std::string percentEncoded(std::string_view text, Kept kept) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (c < 0x80 && kept(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace

std::string percentEncodeAlnum(std::string_view text) {
    return percentEncoded(text, [](unsigned char c) { return std::isalnum(c) != 0; });
}

std::string percentEncodePathSegment(std::string_view text) {
    // "." and ".." would name this folder and the one above it.
    if (text == "." || text == "..") return percentEncodeAlnum(text);
    return percentEncoded(
        text, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; });
}

HttpResponse HttpSession::send(const HttpRequest& request, std::stop_token stop) const {
    for (const auto& [name, value] : request.headers)
        if (name.empty() || !HttpRequest::isHeaderText(name) || !HttpRequest::isHeaderText(value))
            throw HttpError(HttpError::Kind::Transport, "header refused: " + percentEncodeAlnum(name),
                            CURLE_BAD_FUNCTION_ARGUMENT);
    const CurlLibrary& curl = CurlLibrary::shared();
    using namespace std::chrono;
    std::unique_ptr<CURL, EasyDeleter> easy(curl.easyInit(), {&curl});
    if (!easy) throw HttpError(HttpError::Kind::Transport, "cannot create an HTTP transfer");
    const MultiLease multi(curl, easy.get(), config_.connections.get());
    if (!multi) throw HttpError(HttpError::Kind::Transport, "cannot create an HTTP transfer");

    Transfer t;
    t.request = &request;
    t.maxBody = request.maxBodyBytes.value_or(config_.maxBodyBytes);
    if (request.bodyInto) {
        request.bodyInto->clear();
        t.maxBody = std::min(t.maxBody, request.bodyInto->capacity());
    }
    CURL* c = easy.get();
    t.easy = c;
    t.curl = &curl;
    curl.easySetopt(c, CURLOPT_URL, request.url.c_str());
    curl.easySetopt(c, CURLOPT_NOSIGNAL, 1L);
    curl.easySetopt(c, CURLOPT_PROXY, config_.proxy.c_str());  // "" disables environment proxies
    curl.easySetopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl.easySetopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // The session's own bundle, else the system's file, is trusted alone:
    // libcurl's built-in folder of the system's certificates is not searched
    // as well (with a folder, it would keep no parsed certificates).
    if (const std::string& caFile = config_.caBundle.empty() ? systemCaFile(curl) : config_.caBundle;
        !caFile.empty()) {
        curl.easySetopt(c, CURLOPT_CAINFO, caFile.c_str());
        curl.easySetopt(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    // Parsed certificates are kept an hour: a renewed store is taken within it.
    curl.easySetopt(c, CURLOPT_CA_CACHE_TIMEOUT, 3600L);
    // The multi handle outlives the request: nothing else of it is kept,
    // unless it is the session's connection cache.
    if (!multi.keepsConnections()) curl.easySetopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl.easySetopt(c, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    if (config_.connections)
        if (void* share = config_.connections->tlsSessions())
            curl.easySetopt(c, CURLOPT_SHARE, static_cast<CURLSH*>(share));
    curl.easySetopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl.easySetopt(c, CURLOPT_WRITEDATA, &t);
    curl.easySetopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl.easySetopt(c, CURLOPT_HEADERDATA, &t);
    curl.easySetopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl.easySetopt(c, CURLOPT_XFERINFODATA, &t);
    curl.easySetopt(c, CURLOPT_NOPROGRESS, 0L);
    curl.easySetopt(c, CURLOPT_ACCEPT_ENCODING, "");
    // Larger reads than the 16 KB default: a long reply (a subscription's
    // configuration) takes about a quarter fewer reads and polls.
    curl.easySetopt(c, CURLOPT_BUFFERSIZE, 64 * 1024L);
    // The announced length refuses a long reply before its body, unless a 2xx
    // body goes unread whatever its length: then the count in onBody alone
    // holds the others to the cap.
    if (!request.successBodyUnread)
        curl.easySetopt(c, CURLOPT_MAXFILESIZE_LARGE,
                        static_cast<curl_off_t>(std::min<std::uint64_t>(t.maxBody, INT64_MAX)));

    const bool sendsBody = !request.body.empty() || request.method == "POST" || request.method == "PUT";
    if (request.method == "HEAD") {
        curl.easySetopt(c, CURLOPT_NOBODY, 1L);
    } else if (sendsBody) {
        curl.easySetopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl.easySetopt(c, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method != "POST") curl.easySetopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
        curl.easySetopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    std::unique_ptr<curl_slist, SlistDeleter> headers(nullptr, {&curl});
    bool hasExpect = false, hasType = false;
    for (const auto& [name, value] : request.headers) {
        if (equalsIgnoreCase(name, "Expect")) hasExpect = true;
        if (equalsIgnoreCase(name, "Content-Type")) hasType = true;
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        headers.reset(curl.slistAppend(headers.release(), line.c_str()));
    }
    if (!hasExpect) headers.reset(curl.slistAppend(headers.release(), "Expect:"));
    if (sendsBody && !hasType) headers.reset(curl.slistAppend(headers.release(), "Content-Type:"));
    curl.easySetopt(c, CURLOPT_HTTPHEADER, headers.get());

    const auto idleLimit = request.timeout.value_or(config_.requestTimeout);
    const auto totalLimit = request.totalTimeout.value_or(config_.resourceTimeout);
    const std::string shown = Url::shown(request.url);
    const auto start = steady_clock::now();
    t.touch();

    curl.multiAddHandle(multi.get(), c);
    std::stop_callback wake(stop, [&curl, m = multi.get()] { curl.multiWakeup(m); });

    int running = 1;
    bool awaited = false;
    while (running) {
        if (curl.multiPerform(multi.get(), &running) != CURLM_OK) break;
        if (!running) break;
        if (stop.stop_requested()) {
            curl.multiRemoveHandle(multi.get(), c);
            throw HttpError(HttpError::Kind::Cancelled, "request cancelled");
        }
        const auto now = steady_clock::now();
        const auto idleSince = steady_clock::time_point(steady_clock::duration(t.lastActivity.load()));
        const bool idle = now - idleSince >= idleLimit;
        if (idle || now - start >= totalLimit) {
            curl.multiRemoveHandle(multi.get(), c);
            // A reply that keeps arriving past the whole limit never ends.
            if (!idle && t.replyStarted)
                Log::line("[Kavri][http] " + request.method + " " + shown + ": reply not complete within " +
                          std::to_string(duration_cast<milliseconds>(totalLimit).count()) + " ms, request ended");
            throw HttpError(HttpError::Kind::TimedOut, "request timed out: " + shown);
        }
        const auto untilIdle = idleLimit - (now - idleSince);
        const auto untilTotal = totalLimit - (now - start);
        if (request.awaitingReply && !awaited && !t.replyStarted) {
            long sent = 0;  // bytes of the request sent so far
            if (curl.easyGetinfo(c, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0) {
                awaited = true;
                try {
                    request.awaitingReply();
                } catch (...) {
                    curl.multiRemoveHandle(multi.get(), c);
                    throw;
                }
                continue;  // the reply may have begun meanwhile: look before waiting
            }
        }
        const auto wait = std::clamp(duration_cast<milliseconds>(std::min(untilIdle, untilTotal)) + 1ms, 1ms, 100ms);
        curl.multiPoll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }

    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* msg = curl.multiInfoRead(multi.get(), &queued))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    curl.multiRemoveHandle(multi.get(), c);

    if (t.callerError) std::rethrow_exception(t.callerError);
    if (stop.stop_requested()) throw HttpError(HttpError::Kind::Cancelled, "request cancelled");
    if (t.bodyLeftUnread) result = CURLE_OK;
    if (t.tooLarge || t.headersTooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        const std::string what = t.headersTooLarge ? "reply headers over " + std::to_string(kMaxHeaderBytes) + " bytes"
                                                   : "reply over " + std::to_string(t.maxBody) + " bytes";
        Log::line("[Kavri][http] " + request.method + " " + shown + ": " + what + ", request ended");
        throw HttpError(HttpError::Kind::Transport, what + ": " + shown, CURLE_FILESIZE_EXCEEDED);
    }
    if (t.outOfMemory) {
        Log::line("[Kavri][http] " + request.method + " " + shown + ": no memory for the reply, request ended");
        throw HttpError(HttpError::Kind::Transport, "no memory for the reply: " + shown, CURLE_OUT_OF_MEMORY);
    }
    if (t.sinkRefused) throw HttpError(HttpError::Kind::Transport, "the reply body was refused: " + shown, result);
    if (result != CURLE_OK) {
        const std::string what = std::string(curl.easyStrerror(result)) + ": " + shown;
        switch (result) {
            case CURLE_OPERATION_TIMEDOUT:
                throw HttpError(HttpError::Kind::TimedOut, what, result);
            case CURLE_WEIRD_SERVER_REPLY:
            case CURLE_UNSUPPORTED_PROTOCOL:
                throw HttpError(HttpError::Kind::NotHttp, what, result);
            default:
                throw HttpError(HttpError::Kind::Transport, what, result);
        }
    }
    long status = 0;
    curl.easyGetinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0) throw HttpError(HttpError::Kind::NotHttp, "no HTTP status: " + shown);
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
}

}  // namespace kavri
