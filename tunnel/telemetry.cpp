/*
 * Builds the tunnel's telemetry reports and sends them to the control plane. Every report starts
 * from envelope, which copies the shared Fields under the mutex and adds identity, time, network
 * and power details. event, heartbeatReport and sendStallDump then add their own keys and hand the
 * JSON to post, which tries at most two hosts until one answers 2xx. heartbeatReport samples the
 * engine through clashJSON, and sampleConnections keeps per-connection maps between calls so each
 * heartbeat reports what changed since the previous sample. The path change and reconnect counters
 * are zeroed as a heartbeat reads them.
 */
#include "tunnel/telemetry.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/control_plane.h"
#include "core/deployment.h"
#include "core/kavri_constants.h"
#include "core/kavri_defaults_key.h"
#include "platform/http/connection_cache.h"
#include "platform/power/low_power_mode.h"
#include "platform/runtime/system_info.h"
#include "tunnel/clash_client.h"

namespace kavri {
namespace {

using json = nlohmann::json;
using namespace std::chrono;

// A JSON integer (or a whole double) as a 64-bit integer; booleans and other
// types are no numbers here.
std::optional<std::int64_t> asInt64(const json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // Unsigned values above INT64_MAX clamp to INT64_MAX instead of wrapping.
        return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // A float passes only when it is finite, whole and below 9.2e18 in magnitude, which keeps
        // the cast inside the int64 range: 3.0 gives 3, while 3.5 gives nothing.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::int64_t intOr0(const json& obj, const char* key) {
    if (!obj.is_object()) return 0;
    const auto it = obj.find(key);
    // A non-object, a missing key and a non-numeric value all read as 0, so an absent counter
    // looks like zero.
    return it == obj.end() ? 0 : asInt64(*it).value_or(0);
}

// Byte counts come from the engine's replies; sums and differences of
// values out of range stop at the limits instead of overflowing.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // The sign of b tells the direction of the overflow: only a positive b can push the sum past
    // the top.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // Only a negative b can push a difference past the top, so its overflow gives INT64_MAX.
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

double secondsBetween(Clock::WallTime from, Clock::WallTime to) { return duration<double>(to - from).count(); }

std::int64_t truncated(double v) {
    // NaN gives 0 and infinities give the matching limit. Finite values beyond ±9.2e18 clamp, and
    // others lose their fraction toward zero: 1234.9 gives 1234.
    if (!std::isfinite(v)) return v > 0 ? INT64_MAX : (v < 0 ? INT64_MIN : 0);
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(v);
}

}  // namespace

// Delegates with default Settings.
Telemetry::Telemetry(Clock& clock, KavriStore& store) : Telemetry(clock, store, Settings{}) {}

Telemetry::Telemetry(Clock& clock, KavriStore& store, Settings settings)
    : clock_(clock), store_(store), settings_(std::move(settings)) {
    HttpSessionConfig config;
    config.requestTimeout = 8s;
    config.resourceTimeout = reportTimeLimit;
    // Reports go every few seconds to the same hosts: each takes the
    // connection of the one before while the host keeps it open, else
    // resumes its TLS session rather than making a full handshake.
    config.connections = std::make_shared<ConnectionCache>();
    session_ = HttpSession(config);
    // The path change time starts at construction, so the seconds since a path change count from
    // then until the field is updated.
    fields_.pathChangedAt = clock_.wallNow();
}

Telemetry::Fields Telemetry::fields() const {
    // The copy is taken under the lock, so callers get a consistent set of fields without holding
    // the mutex.
    std::lock_guard lock(mutex_);
    return fields_;
}

std::string Telemetry::clientVersion(const PlistValue::Dict& info) { return KavriConstants::versionText(info); }

std::optional<std::string> Telemetry::networkType(const NetworkPath& path) {
    // Only a satisfied path with at least one interface has a type. The first listed interface
    // decides, and any other interface type reports as other.
    if (path.status != NetworkPath::Status::satisfied || path.availableInterfaces.empty()) return std::nullopt;
    switch (path.availableInterfaces.front().type) {
        case NetworkPath::InterfaceType::wifi: return "wifi";
        case NetworkPath::InterfaceType::cellular: return "cellular";
        case NetworkPath::InterfaceType::wiredEthernet: return "ethernet";
        default: return "other";
    }
}

std::string Telemetry::clientVersion() { return KavriConstants::versionText(); }

std::string Telemetry::osVersion() { return SystemInfo::osVersion(); }

Telemetry::Report Telemetry::envelope(const std::string& token) const {
    const Fields f = fields();
    const auto now = clock_.wallNow();
    Report r = Report::object();
    r["sub_token"] = token;
    // ts is whole seconds since the epoch, with the fraction dropped.
    r["ts"] = truncated(duration<double>(now.time_since_epoch()).count());
    r["platform"] = KavriConstants::platformName;
    r["app_version"] = clientVersion();
    r["os_version"] = osVersion();
    if (f.deviceID) r["device_id"] = *f.deviceID;
    if (f.networkType) r["network_type"] = *f.networkType;
    if (f.radioTech) r["radio_tech"] = *f.radioTech;
    if (f.configVersion) r["config_version"] = *f.configVersion;
    if (f.surfaceID) r["surface_id"] = *f.surfaceID;
    if (!f.memberDelays.empty()) r["member_delays"] = f.memberDelays;
    r["seconds_since_path_change"] = truncated(secondsBetween(f.pathChangedAt, now));
    r["low_power_mode"] = LowPowerMode::isOn(settings_.powerProfilePath);
    // An unset app state is sent as unknown.
    r["app_state"] = store_.string(KavriDefaultsKey::appState).value_or("unknown");
    r["client_version"] = clientVersion();
    r["sw_version"] = f.stallWatchVersion;
    if (f.sessionID) r["session_id"] = *f.sessionID;
    // path_ok is a three-way string: unknown until pathSatisfied is set, then yes or no.
    r["path_ok"] = !f.pathSatisfied ? "unknown" : (*f.pathSatisfied ? "yes" : "no");
    r["path_ok_kind"] = "nw_satisfied";
    return r;
}

void Telemetry::post(const Report& report, std::stop_token stop) const {
    try {
        const std::string body = report.dump();  // throws for a report that cannot be sent
        std::vector<std::string> urls;
        // Hosts are taken in the store's order, and those without a base URL are skipped.
        for (const auto& host : ControlPlane::orderedHosts(store_))
            if (auto base = host.baseURL()) urls.push_back(*base + "/telemetry");
        // Only the first two URLs are tried, so one report makes at most two requests.
        if (urls.size() > 2) urls.resize(2);

        HttpSessionConfig config = session_.config();
        // Each post builds a session from the stored configuration with the deployment's current
        // CA bundle.
        config.caBundle = Deployment::current().caBundle;
        const HttpSession session(config);
        for (const auto& url : urls) {
            // A stop between hosts ends the post without trying the next one.
            if (stop.stop_requested()) return;
            HttpRequest request;
            request.method = "POST";
            request.url = url;
            request.timeout = reportTimeLimit;
            request.totalTimeout = reportTimeLimit;
            // Only the status counts: a 2xx is taken as its body begins, and
            // another answer's body is read no further than the cap.
            request.successBodyUnread = true;
            request.maxBodyBytes = maxReportReplyBytes;
            request.headers = {{"Content-Type", "application/json"}, {"User-Agent", "KavriApp iOS-NE"}};
            request.body = body;
            try {
                const auto reply = session.send(request, stop);
                // The first 2xx ends the post. Any other status, or a thrown error, moves on to
                // the next URL, and after the last one the report is lost without notice.
                if (reply.status >= 200 && reply.status <= 299) return;
            } catch (const std::exception&) {  // this host failed: the next one
            }
        }
    } catch (const std::exception&) {
        // Not serialisable, or no memory to send it: the report is dropped.
    }
}

Telemetry::Report Telemetry::event(const std::string& token, const std::string& name,
                                   const std::optional<std::string>& failPhase, const Report& fields) const {
    Report r = envelope(token);
    r["report"] = "event";
    r["event"] = name;
    if (failPhase) r["fail_phase"] = *failPhase;
    // The caller's fields are merged last and overwrite envelope keys of the same name, report and
    // event included.
    if (fields.is_object())
        for (const auto& [k, v] : fields.items()) r[k] = v;
    return r;
}

void Telemetry::sendEvent(const std::string& token, const std::string& event,
                          const std::optional<std::string>& failPhase, const Report& fields,
                          std::stop_token stop) const {
    post(this->event(token, event, failPhase, fields), stop);
}

std::optional<json> Telemetry::clashJSON(const std::string& path, std::stop_token stop) const {
    HttpRequest request;
    request.url = settings_.clashBase + "/" + path;
    request.timeout = controllerTimeLimit;
    request.totalTimeout = controllerTimeLimit;
    request.maxBodyBytes = ClashClient::replyCap(path);
    request.headers.emplace_back("Accept-Encoding", "identity");  // loopback: no compression, as ClashClient
    // The secret is read afresh on each request, so a changed secret applies to the next one; an
    // empty secret sends no Authorization header.
    const std::string secret = fields().clashSecret;
    if (!secret.empty()) request.headers.emplace_back("Authorization", "Bearer " + secret);
    try {
        const HttpResponse reply = session_.send(request, stop);
        // Every answered request on a kavri/ path, whatever its status, is noted to missing_ with
        // what goes without that endpoint.
        if (path.rfind("kavri/", 0) == 0)
            missing_.note(path, reply.status,
                          path == "kavri/diag" ? "heartbeat reports go without its counters"
                                               : "no stall dump goes to the service");
        return ClashClient::objectOf(reply.body);
    } catch (const std::exception&) {  // no reply, or none that could be held
        return std::nullopt;
    }
}

std::optional<Telemetry::Snapshot> Telemetry::sampleConnections(std::stop_token stop) {
    // Without a connection table there is no sample, and the per-connection memory stays as it
    // was.
    const auto conns = clashJSON("connections", stop);
    if (!conns) return std::nullopt;

    Snapshot s;
    {
        // The table pass runs under the mutex because it reads and rewrites the per-connection
        // maps and the move stamps in fields_.
        std::lock_guard lock(mutex_);
        const std::int64_t downTotal = intOr0(*conns, "downloadTotal");
        const std::int64_t upTotal = intOr0(*conns, "uploadTotal");
        const auto listIt = conns->find("connections");
        const bool isList = listIt != conns->end() && listIt->is_array();
        // connTotal counts every entry, including those skipped below for lacking a string id.
        s.connTotal = isList ? static_cast<std::int64_t>(listIt->size()) : 0;

        const auto now = clock_.wallNow();
        double window = 0;
        // The first sample has no previous time, so windowMs stays empty and no rate is computed.
        if (lastSampleAt_) {
            window = secondsBetween(*lastSampleAt_, now);
            s.windowMs = truncated(window * 1000);
        }
        // A changed total, or the first sample, stamps the move time; an unchanged total keeps the
        // old stamp. With equal totals over three samples 10 s apart, the third reports 20000 ms
        // since the last byte.
        if (downTotal != lastDownTotal_ || !fields_.lastDownMoveAt) fields_.lastDownMoveAt = now;
        if (upTotal != lastUpTotal_ || !fields_.lastUpMoveAt) fields_.lastUpMoveAt = now;
        // Both stamps are set just above when absent, so the dereferences always have a value.
        s.msSinceLastByteDown = truncated(secondsBetween(*fields_.lastDownMoveAt, now) * 1000);
        s.msSinceLastByteUp = truncated(secondsBetween(*fields_.lastUpMoveAt, now) * 1000);
        lastDownTotal_ = downTotal;
        lastUpTotal_ = upTotal;
        lastSampleAt_ = now;

        const bool listOfObjects =
            isList && std::all_of(listIt->begin(), listIt->end(), [](const json& c) { return c.is_object(); });
        // Per-connection figures are computed only when every entry is an object; otherwise they
        // stay empty and the heartbeat omits them.
        if (listOfObjects) {
            std::map<std::string, std::int64_t> hist{{"lt2k", 0}, {"2k_8k", 0}, {"8k_32k", 0}, {"gt32k", 0}};
            std::int64_t connNew = 0, active = 0, stalled = 0, carrying = 0, silentOpen = 0;
            std::int64_t downDelta = 0, upDelta = 0;
            std::vector<std::int64_t> silences;
            std::set<std::string> seen, group;
            const double stalledAge = static_cast<double>(fields_.stalledAgeSec);
            for (const auto& c : *listIt) {
                const auto idIt = c.find("id");
                // An entry without a string id is skipped, so it is absent from seen and its
                // memory is dropped below.
                if (idIt == c.end() || !idIt->is_string()) continue;
                const std::string id = idIt->get<std::string>();
                seen.insert(id);
                const std::int64_t up = intOr0(c, "upload");
                const std::int64_t down = intOr0(c, "download");
                const std::int64_t total = saturatingAdd(up, down);

                auto first = connFirstSeen_.find(id);
                const bool seenBefore = first != connFirstSeen_.end();
                // An id not in connFirstSeen_ counts as new, so the first sample of a run counts
                // every connection as new.
                if (!seenBefore) {
                    first = connFirstSeen_.emplace(id, now).first;
                    ++connNew;
                }
                // A connection with no bytes either way counts as stalled only when an earlier
                // sample saw it and it is older than stalledAge seconds; a new empty one is
                // neither active nor stalled.
                if (total < 1) {
                    if (seenBefore && secondsBetween(first->second, now) > stalledAge) ++stalled;
                } else {
                    ++active;
                }

                // A changed byte total counts as carrying and moves the baseline. An unchanged one
                // silent for longer than stalledAge counts as silent-open and records its silence.
                // A first sighting only sets the baseline.
                if (auto move = connLastMove_.find(id); move != connLastMove_.end()) {
                    if (move->second.bytes != total) {
                        ++carrying;
                        move->second = {now, total};
                    } else {
                        const double silent = secondsBetween(move->second.at, now);
                        if (silent > stalledAge) {
                            ++silentOpen;
                            silences.push_back(truncated(silent * 1000));
                            // Buckets go by download bytes: up to 2047, up to 8191, up to 32767,
                            // then above; a silent connection with 5000 bytes down goes to 2k_8k.
                            const char* bucket = down <= 2047   ? "lt2k"
                                                 : down <= 8191  ? "2k_8k"
                                                 : down <= 32767 ? "8k_32k"
                                                                 : "gt32k";
                            ++hist[bucket];
                        }
                    }
                } else {
                    connLastMove_.emplace(id, Move{now, total});
                }

                std::vector<std::string> chains;
                // chains is used only when every element is a string; otherwise it stays empty and
                // the connection is not counted in the group.
                if (const auto ch = c.find("chains"); ch != c.end() && ch->is_array() &&
                                                      std::all_of(ch->begin(), ch->end(),
                                                                  [](const json& x) { return x.is_string(); }))
                    chains = ch->get<std::vector<std::string>>();
                auto contains = [&](const std::string& t) {
                    return std::find(chains.begin(), chains.end(), t) != chains.end();
                };
                // The active member in the chain decides membership; when it is unset or absent
                // from the chain, the group tag decides.
                const bool inGroup = fields_.activeMember && contains(*fields_.activeMember)
                                         ? true
                                         : contains(fields_.groupTag);
                if (!inGroup) continue;
                group.insert(id);
                // Only growth is added: with a ledger entry of 1000 down and now 1500, 500 is
                // added. A drop, or a connection's first sighting in the group, adds nothing and
                // only sets the ledger.
                if (auto entry = connBytesLedger_.find(id); entry != connBytesLedger_.end()) {
                    if (entry->second.down < down)
                        downDelta = saturatingAdd(downDelta, saturatingSub(down, entry->second.down));
                    if (entry->second.up < up)
                        upDelta = saturatingAdd(upDelta, saturatingSub(up, entry->second.up));
                }
                connBytesLedger_[id] = {down, up};
            }
            // Ids missing from this table are forgotten, so the maps hold only open connections.
            // The ledger keeps only group connections, so a connection that leaves the group and
            // returns starts from a fresh baseline.
            std::erase_if(connFirstSeen_, [&](const auto& e) { return !seen.count(e.first); });
            std::erase_if(connLastMove_, [&](const auto& e) { return !seen.count(e.first); });
            std::erase_if(connBytesLedger_, [&](const auto& e) { return !group.count(e.first); });

            s.connNew = connNew;
            s.connActive = active;
            s.connStalled = stalled;
            s.connCarrying = carrying;
            s.connSilentOpen = silentOpen;
            s.downBytes = downDelta;
            s.upBytes = upDelta;
            s.silentHist = hist;
            if (!silences.empty()) {
                std::sort(silences.begin(), silences.end());
                // For an even count the upper middle is taken: silences of 100, 200, 300 and 400
                // ms give 300.
                s.silentMsP50 = silences[silences.size() / 2];
                s.silentMsMax = silences.back();
            }
            // Rates need a window over half a second: 250000 bytes in 10 s gives 250000×8/10/1000
            // = 200 kbps.
            if (window > 0.5) {
                s.downKbps = truncated(static_cast<double>(downDelta) * 8 / window / 1000);
                s.upKbps = truncated(static_cast<double>(upDelta) * 8 / window / 1000);
            }
        }
    }

    const auto proxies = clashJSON("proxies", stop);
    // The proxies request runs outside the lock, and its failure still returns the connection
    // figures.
    if (!proxies) return s;
    const auto all = proxies->find("proxies");
    if (all == proxies->end() || !all->is_object()) return s;
    const auto groupIt = all->find("proxy");
    if (groupIt == all->end() || !groupIt->is_object()) return s;
    const json& group = *groupIt;

    if (const auto now = group.find("now"); now != group.end() && now->is_string()) {
        const std::string name = now->get<std::string>();
        s.activeTag = name;
        std::optional<std::string> transport;
        auto endsWith = [&](std::string_view suffix) {
            return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
        };
        // The transport comes only from the active member's name suffix; a name with neither
        // suffix leaves both transport and lastTransport_ untouched.
        if (endsWith("-hy2"))
            transport = "hy2";
        else if (endsWith("-ws"))
            transport = "ws";
        if (transport) {
            std::lock_guard lock(mutex_);
            // fallbackOccurred is set only when the last recognised transport was hy2 and this one
            // is ws; it is never set to false.
            if (lastTransport_ == "hy2" && *transport == "ws") s.fallbackOccurred = true;
            lastTransport_ = transport;
            s.transport = transport;
        }
    }
    // Members are listed only when every name in all is a string; each gets at least its tag.
    if (const auto names = group.find("all"); names != group.end() && names->is_array() &&
                                              std::all_of(names->begin(), names->end(),
                                                          [](const json& x) { return x.is_string(); })) {
        std::vector<json> members;
        for (const auto& n : *names) {
            json entry = {{"tag", n}};
            const auto member = all->find(n.get<std::string>());
            if (member != all->end() && member->is_object()) {
                const auto history = member->find("history");
                if (history != member->end() && history->is_array() && !history->empty() &&
                    std::all_of(history->begin(), history->end(), [](const json& h) { return h.is_object(); })) {
                    const json& last = history->back();
                    if (auto d = last.find("delay"); d != last.end())
                        if (auto v = asInt64(*d); v && d->is_number_integer()) entry["last_delay_ms"] = *v;
                    if (auto t = last.find("time"); t != last.end() && t->is_string()) entry["last_ok_at"] = *t;
                }
            }
            members.push_back(std::move(entry));
        }
        s.members = std::move(members);
    }
    return s;
}

void Telemetry::heartbeatReport(const std::string& token, std::stop_token stop) {
    Report r = envelope(token);
    r["report"] = "heartbeat";
    if (const auto s = sampleConnections(stop)) {
        r["conn_total"] = s->connTotal;
        if (s->transport) r["transport"] = *s->transport;
        if (s->fallbackOccurred) r["fallback_occurred"] = *s->fallbackOccurred;
        // Rates below 1 kbps are left out.
        if (s->downKbps && *s->downKbps >= 1) r["throughput_down_kbps"] = *s->downKbps;
        if (s->upKbps && *s->upKbps >= 1) r["throughput_up_kbps"] = *s->upKbps;
        // The same delta goes under three keys, and a zero delta is still sent: only an empty
        // value is skipped.
        if (s->downBytes) r["bytes_down"] = r["bytes_down_delta"] = r["down_delta"] = *s->downBytes;
        if (s->upBytes) r["bytes_up"] = r["bytes_up_delta"] = r["up_delta"] = *s->upBytes;
        if (s->windowMs) r["window_ms"] = *s->windowMs;
        auto put = [&](const char* key, const std::optional<std::int64_t>& v) {
            if (v) r[key] = *v;
        };
        put("conn_new", s->connNew);
        put("conn_active", s->connActive);
        put("conn_stalled", s->connStalled);
        put("conn_carrying", s->connCarrying);
        put("conn_silent_open", s->connSilentOpen);
        put("conn_silent_ms_p50", s->silentMsP50);
        put("conn_silent_ms_max", s->silentMsMax);
        if (s->silentHist) {
            auto bucket = [&](const char* name) {
                const auto it = s->silentHist->find(name);
                return it == s->silentHist->end() ? std::int64_t{0} : it->second;
            };
            r["stalled_hist_lt2k"] = bucket("lt2k");
            r["stalled_hist_2k_8k"] = bucket("2k_8k");
            r["stalled_hist_8k_32k"] = bucket("8k_32k");
            r["stalled_hist_gt32k"] = bucket("gt32k");
        }
        put("ms_since_last_byte_down", s->msSinceLastByteDown);
        put("ms_since_last_byte_up", s->msSinceLastByteUp);
        // idle here means no bytes moved in the group and no new connection; a diag reply below
        // replaces it.
        r["idle"] =
            saturatingAdd(s->downBytes.value_or(0), s->upBytes.value_or(0)) == 0 && s->connNew.value_or(0) == 0;
        if (s->activeTag) r["active_outbound_tag"] = r["active_member"] = *s->activeTag;
        if (s->members && !s->members->empty()) r["group_members"] = *s->members;
    }
    {
        // The path change count is read and zeroed in one locked step, so no change is counted by
        // two heartbeats.
        std::lock_guard lock(mutex_);
        r["path_change_count"] = fields_.pathChangesSinceLast;
        fields_.pathChangesSinceLast = 0;
    }
    if (const auto diag = clashJSON("kavri/diag", stop)) {
        // Diag keys only fill keys not yet set, so the envelope and the sample win on conflicts.
        for (const auto& [k, v] : diag->items())
            if (!r.contains(k)) r[k] = v;
        const auto pending = diag->find("stall_dumps_pending");
        const std::int64_t dials = saturatingAdd(intOr0(*diag, "dials_total"), intOr0(*diag, "dials_fail_dial"));
        {
            std::lock_guard lock(mutex_);
            // The pending dump count is kept only when it is an integer; any other shape, or a
            // missing key, stores zero.
            fields_.stallDumpsPending =
                pending != diag->end() && pending->is_number_integer() ? asInt64(*pending).value_or(0) : 0;
        }
        r["dials_started"] = dials;
        // idle is overwritten here: it becomes true only when the started and failed dial counters
        // sum to zero.
        r["idle"] = dials == 0;
    }
    // Reconnects are copied and zeroed together under the lock, like the path change count.
    const Fields f = [&] {
        std::lock_guard lock(mutex_);
        Fields copy = fields_;
        fields_.reconnectsSinceLast = 0;
        return copy;
    }();
    r["reconnects"] = f.reconnectsSinceLast;
    if (f.handshakeMs) r["handshake_ms"] = *f.handshakeMs;
    r["net_stable_sec"] = truncated(secondsBetween(f.pathChangedAt, clock_.wallNow()));
    post(r, stop);
}

std::optional<json> Telemetry::fetchStallDump(std::stop_token stop) const {
    auto dump = clashJSON("kavri/stall_dump", stop);
    // A reply holding an empty key means no dump is waiting; a missing reply gives nothing too.
    if (!dump || dump->contains("empty")) return std::nullopt;
    return dump;
}

void Telemetry::sendStallDump(const std::string& token, const json& dump, const Report& fields,
                              std::stop_token stop) const {
    Report r = envelope(token);
    r["report"] = "event";
    r["event"] = "stall_dump";
    static const std::pair<const char*, const char*> kKeys[] = {
        {"stall_at", "at"},
        {"stall_trigger_first_write_ms", "trigger_first_write_ms"},
        {"stall_trigger_no_write", "trigger_no_write"},
        {"stall_goroutines_total", "goroutines_total"},
        {"stall_groups", "groups"},
        {"stall_stacks_gz_b64", "stacks_gz_b64"},
        {"core_default_iface", "core_default_iface"},
        {"core_default_iface_index", "core_default_iface_index"},
    };
    // Dump keys are renamed into the report, and keys absent from the dump are not sent.
    if (dump.is_object()) {
        for (const auto& [reportKey, dumpKey] : kKeys)
            if (const auto it = dump.find(dumpKey); it != dump.end()) r[reportKey] = *it;
        // log_tail becomes one newline-joined string, and only when every element is a string.
        if (const auto tail = dump.find("log_tail"); tail != dump.end() && tail->is_array() &&
                                                    std::all_of(tail->begin(), tail->end(),
                                                                [](const json& x) { return x.is_string(); })) {
            std::string joined;
            for (std::size_t i = 0; i < tail->size(); ++i) {
                if (i) joined += '\n';
                joined += (*tail)[i].get<std::string>();
            }
            r["stall_log_tail"] = joined;
        }
        // Runtime entries and then the caller's fields only fill keys not yet present, so envelope
        // and dump keys win here, unlike in event, where the caller's fields overwrite.
        if (const auto rt = dump.find("runtime"); rt != dump.end() && rt->is_object())
            for (const auto& [k, v] : rt->items())
                if (!r.contains(k)) r[k] = v;
    }
    if (fields.is_object())
        for (const auto& [k, v] : fields.items())
            if (!r.contains(k)) r[k] = v;
    post(r, stop);
}

}  // namespace kavri
