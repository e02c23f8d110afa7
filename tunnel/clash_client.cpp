/*
 * Talks to the engine's local controller over HTTP. Each call builds its request through
 * request(), which joins the controller base with a path, encodes it for the wire, caps the reply
 * size by path and adds the bearer secret. send() then checks the URL and turns any exception into
 * an empty result. The secret, group tag and heartbeat inbound settings sit behind one mutex, so
 * other threads may change them between calls, and each request reads them afresh. Group reads,
 * selections, delay tests and tunables share one session with a connection cache, while
 * heartbeatOnce builds its own session proxied through the local inbound.
 */
#include "tunnel/clash_client.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>

#include "core/deployment.h"
#include "core/utf8.h"
#include "platform/http/connection_cache.h"
#include "platform/runtime/json_depth.h"
#include "platform/runtime/log.h"
#include "tunnel/telemetry.h"

namespace kavri {
namespace {

using nlohmann::json;

// std::isxdigit needs a value representable as unsigned char, so the cast keeps bytes at 0x80 and
// above from turning negative.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A URL as it goes out: letters of other scripts that a path keeps are sent
// percent-encoded as UTF-8, as the platform's URL parser sends them. Text
// that is not UTF-8 stays as it is (and is no valid URL).
std::string wireForm(const std::string& url) {
    // Text that is not UTF-8 comes back unchanged, and isValidURL then rejects its bytes at or
    // above 0x80, so such a URL is never sent.
    if (!Utf8::isValid(url)) return url;
    std::string out;
    out.reserve(url.size());
    // Each byte at or above 0x80 is encoded on its own, so a two-byte letter becomes two encoded
    // bytes, while ASCII bytes, '%' included, pass through untouched.
    for (const char c : url)
        out += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : percentEncodeAlnum(std::string_view(&c, 1));
    return out;
}

// The text form of a JSON value in a log line: texts bare, others as JSON.
std::string logText(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

// settings_ is declared before session_, so this lambda reads an already constructed settings_;
// putting session_ first would have it read an unconstructed one.
ClashClient::ClashClient(ClashClientSettings settings, Clock& clock)
    : settings_(std::move(settings)), clock_(clock), session_([&] {
          HttpSessionConfig c;
          c.requestTimeout = settings_.requestTimeout;
          c.resourceTimeout = settings_.resourceTimeout;
          // The controller keeps a connection open between requests: the
          // loops' reads every few seconds take it again rather than making
          // a new loopback connection each.
          c.connections = std::make_shared<ConnectionCache>();
          return c;
      }()) {}

// Each accessor copies its value under mutex_, so a reader on another thread sees the old or the
// new value whole; request() reads the secret once per request.
void ClashClient::setSecret(std::string secret) {
    std::lock_guard lock(mutex_);
    secret_ = std::move(secret);
}

std::string ClashClient::secret() const {
    std::lock_guard lock(mutex_);
    return secret_;
}

void ClashClient::setProbeTag(std::string tag) {
    std::lock_guard lock(mutex_);
    probeTag_ = std::move(tag);
}

std::string ClashClient::probeTag() const {
    std::lock_guard lock(mutex_);
    return probeTag_;
}

// The port is stored unchecked; heartbeatOnce refuses any value outside 1..65535.
void ClashClient::setHbPort(std::int64_t port) {
    std::lock_guard lock(mutex_);
    hbPort_ = port;
}

std::int64_t ClashClient::hbPort() const {
    std::lock_guard lock(mutex_);
    return hbPort_;
}

void ClashClient::setHbInboundPresent(bool present) {
    std::lock_guard lock(mutex_);
    hbInboundPresent_ = present;
}

bool ClashClient::hbInboundPresent() const {
    std::lock_guard lock(mutex_);
    return hbInboundPresent_;
}

// The result points into table and is valid only while table lives; one non-object element rejects
// the whole list, and an empty array yields a pointer to that empty array.
const json* ClashClient::connectionList(const json& table) {
    if (!table.is_object()) return nullptr;
    const auto it = table.find("connections");
    if (it == table.end() || !it->is_array()) return nullptr;
    for (const auto& c : *it)
        if (!c.is_object()) return nullptr;
    return &*it;
}

std::optional<std::int64_t> ClashClient::wholeNumber(const json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // An unsigned value above INT64_MAX, such as 2^63, does not fit and gives nothing.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The bounds are -2^63 inclusive and 2^63 exclusive, both exact doubles; for example, 42.0
        // gives 42, while 42.5, 1e19, NaN and infinities give nothing.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::string ClashClient::encode(const std::string& text) {
    // The locale is created once and shared by every call; without a C.UTF-8 locale, or for text
    // that is not UTF-8, the whole text goes to percentEncodeAlnum.
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (!unicode || !Utf8::isValid(text)) return percentEncodeAlnum(text);
    // An unknown class yields a zero wctype, which the check below treats as "no marks", so
    // combining marks are then encoded.
    static const wctype_t marks = wctype_l("combining", unicode);
    std::string out;
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size();) {
        // One character: its code point from its UTF-8 bytes.
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length, and 0x7F >> length masks its payload bits; for D0 B4,
        // the length is 2, D0 & 0x1F is 0x10, and (0x10 << 6) | (B4 & 0x3F) gives 0x434.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        wint_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        const std::string_view bytes(text.data() + i, length);
        // Letters, digits and combining marks of any script stay as raw UTF-8 bytes; every other
        // character goes to percentEncodeAlnum by itself, so separators in a tag or URL do not
        // split the path or query.
        const bool kept = iswalnum_l(code, unicode) || (marks && iswctype_l(code, marks, unicode));
        out += kept ? std::string(bytes) : percentEncodeAlnum(bytes);
        i += length;
    }
    return out;
}

bool ClashClient::isValidURL(const std::string& text) {
    std::string_view rest(text);
    if (rest.rfind("http://", 0) == 0)
        rest.remove_prefix(7);
    else if (rest.rfind("https://", 0) == 0)
        rest.remove_prefix(8);
    else
        return false;
    const auto hostEnd = rest.find_first_of("/?#");
    if (rest.substr(0, hostEnd).empty()) return false;
    static const std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=%";
    // The scan covers the whole text, scheme included: any byte at or above 0x80 or any character
    // outside the allowed set fails, and each '%' needs two hex digits after it, so "a%2" and
    // "a%zz" fail.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || !(std::isalnum(u) || allowed.find(c) != std::string_view::npos)) return false;
        if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) return false;
    }
    return true;
}

std::size_t ClashClient::replyCap(const std::string& path) {
    // About 8000 connections; parsed, the table takes several times its text.
    if (path == "connections") return 4 * 1024 * 1024;
    return 1024 * 1024;
}

std::optional<json> ClashClient::objectOf(const std::string& body) {
    // The depth check runs on the raw text before parsing, so a deeply nested reply is refused
    // without being built; parsing with exceptions off yields a discarded value for bad JSON,
    // which is no object.
    if (!JsonDepth::within(body, maxReplyNesting)) return std::nullopt;
    json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

HttpRequest ClashClient::request(const std::string& method, const std::string& path) const {
    HttpRequest r;
    r.method = method;
    // The path is appended to the base as is; callers pass paths without a leading slash, and the
    // default base ends with one.
    r.url = wireForm(settings_.controllerBase + path);
    r.timeout = settings_.requestTimeout;
    r.maxBodyBytes = replyCap(path);
    // A reply over loopback gains nothing from compression, and the
    // controller's compressor costs more than the rest of the exchange.
    r.setHeader("Accept-Encoding", "identity");
    const std::string s = secret();
    // An empty secret sends no Authorization header at all.
    if (!s.empty()) r.setHeader("Authorization", "Bearer " + s);
    return r;
}

std::optional<HttpResponse> ClashClient::send(const HttpRequest& request, std::stop_token stop) const {
    // A URL that fails the check opens no connection and gives the same empty result as a failed
    // exchange.
    if (!isValidURL(request.url)) return std::nullopt;
    try {
        return session_.send(request, stop);
    } catch (const std::exception&) {  // no reply, or none that could be held
        return std::nullopt;
    }
}

std::optional<json> ClashClient::clashGET(const std::string& path, std::stop_token stop) const {
    const auto reply = send(request("GET", path), stop);
    if (!reply) return std::nullopt;
    // Only 401 is singled out and logged; a reply with any other status still returns its body
    // when that body is an object, so callers may receive an error object as a reply.
    if (reply->status == 401) {
        Log::line("[Kavri][clash] 401 на " + path + " — секрет clash_api не совпал");
        return std::nullopt;
    }
    return objectOf(reply->body);
}

std::optional<ClashClient::Group> ClashClient::groupState(std::stop_token stop) const {
    const auto reply = clashGET("proxies", stop);
    if (!reply) return std::nullopt;
    const auto proxies = reply->find("proxies");
    if (proxies == reply->end() || !proxies->is_object()) return std::nullopt;
    const auto group = proxies->find(probeTag());
    if (group == proxies->end() || !group->is_object()) return std::nullopt;
    const auto all = group->find("all");
    // One non-string entry in "all" drops the whole reading.
    if (all == group->end() || !all->is_array() ||
        !std::all_of(all->begin(), all->end(), [](const json& x) { return x.is_string(); }))
        return std::nullopt;
    Group state;
    state.members = all->get<std::vector<std::string>>();
    // A group of fewer than two members counts as unreadable; "now" and "type" are optional, and
    // type stays empty when absent.
    if (state.members.size() < 2) return std::nullopt;
    if (const auto now = group->find("now"); now != group->end() && now->is_string()) state.now = now->get<std::string>();
    if (const auto type = group->find("type"); type != group->end() && type->is_string()) state.type = type->get<std::string>();
    return state;
}

std::optional<int> ClashClient::putSelection(const std::string& member, std::stop_token stop) const {
    // The tag passes through encode so that it stays a single path segment.
    HttpRequest r = request("PUT", "proxies/" + encode(probeTag()));
    r.setHeader("Content-Type", "application/json");
    // nlohmann builds the body, so quotes or backslashes in the member name come out escaped.
    r.body = json{{"name", member}}.dump();
    const auto reply = send(r, stop);
    if (!reply) return std::nullopt;
    return reply->status;
}

bool ClashClient::clashSelect(const std::string& member, std::stop_token stop) const {
    const auto status = putSelection(member, stop);
    if (!status) return false;
    if (*status == 401) {
        Log::line("[Kavri][clash] 401 на select — секрет clash_api не совпал");
        return false;
    }
    // Any status outside 200..299 is a failed selection, and it is not logged.
    if (*status < 200 || *status > 299) return false;
    Log::line("[Kavri][hb] select → " + member);
    return true;
}

// Both the reply and its absence are ignored.
void ClashClient::closeAllConnections(std::stop_token stop) const { send(request("DELETE", "connections"), stop); }

void ClashClient::pushEngineTunables(const std::optional<json>& detectObject, std::stop_token stop) const {
    // A present value that is not an object also sends nothing.
    if (!detectObject || !detectObject->is_object()) return;
    HttpRequest r = request("POST", "kavri/config");
    r.setHeader("Content-Type", "application/json");
    r.body = detectObject->dump();
    const auto reply = send(r, stop);
    if (reply && reply->status == 401) Log::line("[Kavri][diag] 401 на kavri/config — секрет clash_api не совпал");
    // The status of any reply, 401 included, goes to missing_ along with the path; no reply
    // records nothing.
    if (reply) missing_.note("kavri/config", reply->status, "the engine keeps its own tunables");
}

bool ClashClient::memberDelayProbe(const std::string& hbURL, std::int64_t hbTimeoutMs, std::stop_token stop) const {
    // Both the tag and the URL are encoded, so '&' or '?' inside hbURL stays within the url
    // parameter.
    const std::string path = "proxies/" + encode(probeTag()) + "/delay?timeout=" + std::to_string(hbTimeoutMs) +
                             "&url=" + encode(hbURL);
    if (const auto reply = clashGET(path, stop)) {
        const auto delay = reply->find("delay");
        // Any non-401 reply counts when its "delay" is an integer of at least 1; otherwise a
        // single beat through the inbound decides, and only 204 passes.
        if (delay != reply->end() && delay->is_number_integer() && delay->get<std::int64_t>() >= 1) return true;
    }
    return heartbeatOnce(hbURL, hbTimeoutMs, stop).status == 204;
}

std::optional<std::int64_t> ClashClient::memberDelay(const std::string& member, const std::string& url,
                                                     std::int64_t timeoutMs, std::stop_token stop) const {
    // A timeout below 1 ms gives nothing without sending a request.
    if (timeoutMs < 1) return std::nullopt;
    HttpRequest r = request("GET", "proxies/" + encode(member) + "/delay?timeout=" + std::to_string(timeoutMs) +
                                       "&url=" + encode(url));
    // The test's own limit, and the controller's time to say so.
    r.timeout = std::chrono::milliseconds(timeoutMs) + settings_.requestTimeout;
    const auto reply = send(r, stop);
    if (!reply || reply->status != 200) return std::nullopt;
    const auto body = objectOf(reply->body);
    if (!body) return std::nullopt;
    const auto delay = body->find("delay");
    // A missing, fractional or below-1 delay gives nothing.
    if (delay == body->end() || !delay->is_number_integer() || delay->get<std::int64_t>() < 1) return std::nullopt;
    return delay->get<std::int64_t>();
}

bool ClashClient::answers(std::chrono::milliseconds limit, std::stop_token stop) const {
    HttpRequest r = request("GET", "version");
    // limit replaces requestTimeout for this request only.
    r.timeout = limit;
    const auto reply = send(r, stop);
    return reply && reply->status == 200;
}

ClashClient::HeartbeatResult ClashClient::heartbeatOnce(const std::string& url, std::int64_t timeoutMs,
                                                        std::stop_token stop) const {
    std::int64_t port;
    {
        // The flag and the port are read in one locked step, so both come from the same moment.
        std::lock_guard lock(mutex_);
        if (!hbInboundPresent_) return {};
        port = hbPort_;
    }
    // A missing inbound, a port outside 1..65535, an invalid URL or a timeout below 1 ms gives
    // (nothing, nothing) without opening a connection.
    if (!isValidURL(url) || port < 1 || port > 65535 || timeoutMs < 1) return {};
    // Both plain and "https" URLs go through the inbound (the latter with
    // CONNECT), so every beat says something about the selected member.
    HttpSessionConfig config;
    config.requestTimeout = std::chrono::milliseconds(timeoutMs);
    config.resourceTimeout = std::chrono::milliseconds(timeoutMs);
    // Each beat gets a fresh session through the inbound on loopback, with no connection cache
    // attached, unlike session_.
    config.proxy = "http://127.0.0.1:" + std::to_string(port);
    // An "https" URL of the service is trusted as the service's hosts are.
    config.caBundle = Deployment::current().caBundle;
    HttpRequest r;
    r.url = url;
    r.maxBodyBytes = maxBeatReplyBytes;
    // The round trip comes from the monotonic clock and spans the whole exchange, the proxy
    // connection included.
    const auto start = clock_.monoNow();
    try {
        const HttpResponse reply = HttpSession(config).send(r, stop);
        const auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monoNow() - start);
        // Any status is returned as is; callers decide what passes, and memberDelayProbe, for
        // example, accepts only 204.
        return {reply.status, rtt.count()};
    } catch (const std::exception&) {  // no reply, or one over the cap: a miss
        return {};
    }
}

json ClashClient::pathFields(const std::optional<NetworkPath>& path) {
    // Without a path, an empty object adds no fields to the dump.
    if (!path) return json::object();
    std::string ifaces;
    for (const auto& i : path->availableInterfaces) {
        if (!ifaces.empty()) ifaces += ",";
        // Each interface becomes name:index:type, with the entries joined by commas; no interfaces
        // give an empty string.
        ifaces += i.name + ":" + std::to_string(i.index) + ":" + NetworkPath::typeWord(i.type);
    }
    return {{"path_status", NetworkPath::statusName(path->status)},
            {"path_ifaces", ifaces},
            {"path_expensive", path->isExpensive},
            {"path_constrained", path->isConstrained}};
}

void ClashClient::uploadStallDump(const std::string& token, Telemetry& telemetry, const PathMonitor* pathMonitor,
                                  std::stop_token stop) {
    // A call sends at most two dumps and stops early as soon as the telemetry has none.
    for (int i = 0; i < 2; ++i) {
        const auto dump = telemetry.fetchStallDump(stop);
        if (!dump) return;
        // Before the monitor's first report the path is the one it starts
        // from: unsatisfied, with nothing available.
        const auto fields =
            pathMonitor ? pathFields(pathMonitor->currentPath().value_or(NetworkPath{})) : json::object();
        telemetry.sendStallDump(token, *dump, fields, stop);
        const auto groups = dump->find("groups");
        // A missing "groups" is logged as "?", a string as bare text, and anything else as JSON
        // text.
        Log::line("[Kavri][diag] stall_dump отправлен (групп " + (groups == dump->end() ? "?" : logText(*groups)) +
                  ")");
    }
}

}  // namespace kavri
