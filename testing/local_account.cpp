/*
 * Keeps accounts, their devices, invite codes and payments in memory, and answers the account,
 * subscription, catalog, device, linking, payment, telemetry, download and admin routes it
 * registers on a TestControlPlane. The constructor reads the members of the subscription's "proxy"
 * group, maps each one to a catalog protocol and builds the location list on top of them. Handlers
 * that read a JSON body parse it before taking mutex_, then resolve the account through byToken,
 * which also completes a pending token rotation, and build their reply from statusBody,
 * subscriptionBody, catalogBody or stackSnapshot. State changes, selections and the hand-set
 * blocked and device_removed marks bump the account's epoch, which subscriptionBody reports as its
 * version. payment, completePayment and setState are called from outside the routes and take the
 * same lock.
 */
#include "testing/local_account.h"

#include <time.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/runtime/log.h"

namespace kavri {
namespace {

using nlohmann::ordered_json;
using Days = std::chrono::duration<std::int64_t, std::ratio<86400>>;

// Bodies over 64 KiB are read as an empty object, so every field lookup on them comes back empty.
constexpr std::size_t maxBodyBytes = 64 * 1024;

// "2026-12-11T09:00:00Z".
std::string internetDate(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    // The time is broken down in UTC, so the trailing "Z" holds whatever the host's time zone is.
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    // The 20 characters of the format plus the terminator fit in 32 bytes.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Whole seconds since the epoch; duration_cast truncates any fraction toward zero.
std::int64_t unixSeconds(std::chrono::system_clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

// The request's JSON object; empty for anything else (or a body too large).
nlohmann::json bodyOf(const TestControlPlane::Request& request) {
    if (request.body.size() > maxBodyBytes) return nlohmann::json::object();
    // With exceptions turned off, malformed JSON parses to a discarded value, which is not an
    // object. It therefore falls to the empty object, just as an array or string body does.
    auto value = nlohmann::json::parse(request.body, nullptr, false);
    return value.is_object() ? value : nlohmann::json::object();
}

// A missing key and a non-string value both yield an empty string, so callers cannot tell
// "absent", "not a string" and "" apart.
std::string textOf(const nlohmann::json& body, const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The device is named only by the X-Device-Id header; without the header this returns an empty id.
std::string deviceOf(const TestControlPlane::Request& request) { return request.header("X-Device-Id").value_or(""); }

// Every route error has the same shape, {"error": code}, with the given HTTP status.
TestControlPlane::Reply error(int status, const std::string& code) {
    return TestControlPlane::Reply::json(ordered_json{{"error", code}}.dump(), status);
}

// A name that can only name a file of the folder.
bool plainFileName(const std::string& name) {
    // The name must be non-empty, under 200 characters and must not start with a dot, which rules
    // out "." and "..". It also must not contain a slash, backslash or NUL. The explicit length 3
    // keeps the NUL in the set, where a plain C string literal would end at it.
    return !name.empty() && name.size() < 200 && name.front() != '.' &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// A token shortened for the log.
std::string shortToken(const std::string& token) { return token.substr(0, 4) + "…"; }

// One row per plan. "months" is the length shown to the client, while "days" is what
// completePayment adds to the expiry. price is in the currency statusBody reports; pro and
// subtitle are optional extras for plans().
struct PlanInfo {
    const char* key;
    const char* title;
    int months;
    std::int64_t price;
    int days;
    bool pro;
    const char* subtitle;
};
// The row order is the order plans() lists the plans in. The month price comes from
// LocalAccount::monthPrice, so status's price_month and the month plan always agree.
constexpr PlanInfo planTable[] = {
    {"month", "1 месяц", 1, LocalAccount::monthPrice, 30, false, nullptr},
    {"quarter", "3 месяца", 3, 799, 90, false, "Экономия 10%"},
    {"year", "12 месяцев", 12, 2490, 365, true, "Выгоднее всего"},
};

// This is a linear search by key; an unknown or empty key gives nullptr.
const PlanInfo* planNamed(const std::string& key) {
    for (const auto& plan : planTable)
        if (key == plan.key) return &plan;
    return nullptr;
}

// The catalog's protocol list. Its keys are the ones protocolOf returns, the ones the copied
// locations offer and the ones select compares against.
const ordered_json protocolTable = ordered_json::array({
    {{"key", "reality"}, {"title", "Reality"}, {"subtitle", "Лучше всего маскируется"}},
    {{"key", "hysteria2"}, {"title", "Hysteria 2"}, {"subtitle", "Быстрый на плохих сетях"}, {"badge", "UDP"}},
    {{"key", "anytls"}, {"title", "AnyTLS"}},
    {{"key", "ss2022"}, {"title", "Shadowsocks 2022"}},
});

// An unknown key is used as its own title, so a protocol outside the table still gets a label.
std::string protocolTitle(const std::string& key) {
    for (const auto& proto : protocolTable)
        if (proto["key"] == key) return proto["title"].get<std::string>();
    return key;
}

// The protocol key of the catalog that a member's outbound speaks; empty
// for any other outbound.
std::string protocolOf(const ordered_json& outbound) {
    // hysteria2 and anytls are matched by type alone. shadowsocks counts as "ss2022" only when its
    // method starts with "2022-", which is what rfind at position 0 tests. vless counts as
    // "reality" only when tls.reality.enabled is true.
    const std::string type = outbound.value("type", "");
    if (type == "hysteria2" || type == "anytls") return type;
    if (type == "shadowsocks" && outbound.value("method", "").rfind("2022-", 0) == 0) return "ss2022";
    if (type == "vless") {
        const auto tls = outbound.find("tls");
        if (tls != outbound.end() && tls->is_object()) {
            const auto reality = tls->find("reality");
            if (reality != tls->end() && reality->is_object() && reality->value("enabled", false)) return "reality";
        }
    }
    return {};
}

// granted counts as paid here. trial, expired and charge_failed do not, so invite and the
// would_lose_paid check in join ignore those accounts.
bool isPaid(const std::string& state) {
    return state == "paid_autopay" || state == "paid_cancelled" || state == "granted";
}

}  // namespace

// These are the values the admin route accepts. "paid" is stored as paid_autopay, while
// device_removed, blocked and rotate_token are marks or actions rather than stored states. The
// function-local static is built once, on first call.
const std::vector<std::string>& LocalAccount::adminStates() {
    static const std::vector<std::string> states{"trial",          "paid",    "paid_cancelled", "expired",
                                                 "charge_failed",  "device_removed", "blocked", "rotate_token"};
    return states;
}

LocalAccount::LocalAccount(TestControlPlane& plane, Options options) : options_(std::move(options)) {
    // Members are the string entries of the outbound tagged "proxy" that carries an "outbounds"
    // list. Their order is kept, because Location::member is an index into members_.
    for (const auto& outbound : options_.subscription.value("outbounds", ordered_json::array()))
        if (outbound.is_object() && outbound.value("tag", "") == "proxy" && outbound.contains("outbounds"))
            for (const auto& member : outbound["outbounds"])
                if (member.is_string()) members_.push_back(member.get<std::string>());
    // memberProtocols_ runs parallel to members_, index for index. An entry is empty when no
    // outbound has that tag or its protocol is not in the catalog; when several outbounds share a
    // tag, the last one wins.
    for (const auto& tag : members_) {
        std::string protocol;
        for (const auto& outbound : options_.subscription.value("outbounds", ordered_json::array()))
            if (outbound.is_object() && outbound.value("tag", "") == tag) protocol = protocolOf(outbound);
        memberProtocols_.push_back(std::move(protocol));
    }
    // Wraps the index over the member count. With 3 members, member(1) is 1; with one member,
    // every location gets 0; with none, every location gets nullopt and so shows as offline.
    const auto member = [&](std::size_t i) -> std::optional<std::size_t> {
        if (members_.empty()) return std::nullopt;
        return i % members_.size();
    };
    // Each row holds an id, a title, a country code, the protocols offered, a member index,
    // whether it is locked on trial, and an RTT. jp-tyo has no member, so it is always offline and
    // select refuses it. us-nyc is the only row locked for trial accounts.
    locations_ = {
        {"nl-ams", "Нидерланды", "NL", {"reality", "hysteria2", "ss2022"}, member(0), false, 38},
        {"de-fra", "Германия", "DE", {"reality", "anytls"}, member(1), false, 45},
        {"fi-hel", "Финляндия", "FI", {"reality", "hysteria2"}, member(2), false, 52},
        {"us-nyc", "США", "US", {"reality"}, member(1), true, 118},
        {"jp-tyo", "Япония", "JP", {"reality"}, std::nullopt, false, 0},
    };
    // A large catalog: copies of the five, each naming its city and number
    // and offering every protocol.
    const char* const cities[] = {"Амстердам", "Франкфурт", "Хельсинки", "Нью-Йорк", "Токио"};
    const std::size_t model = locations_.size();
    static_assert(std::size(cities) == 5);
    // Copies are added only while the count is below options_.locations; a value of 5 or less adds
    // none. For example, i = 7 copies locations_[2], and 7 / 5 + 1 = 2 makes its id "fi-hel-2". A
    // copy keeps its model's member, lock and RTT.
    for (std::size_t i = model; i < options_.locations; ++i) {
        Location copy = locations_[i % model];
        const std::string number = std::to_string(i / model + 1);
        copy.id += "-" + number;
        copy.title += " — " + std::string(cities[i % model]) + ", сервер " + number;
        copy.protocols.clear();
        for (const auto& proto : protocolTable) copy.protocols.push_back(proto["key"].get<std::string>());
        locations_.push_back(std::move(copy));
    }

    // The routes capture this, so the plane must not call them after this object is gone.
    const auto on = [&](const char* method, const char* path, Reply (LocalAccount::*handler)(const Request&)) {
        plane.route(method, path, [this, handler](const Request& r) { return (this->*handler)(r); });
    };
    on("POST", "/provision", &LocalAccount::provision);
    // In each pattern the first capture group is the token or file name, which the handlers read
    // as matches.at(1).
    on("GET", "/status/(.+)", &LocalAccount::status);
    on("GET", "/sub/(.+)", &LocalAccount::subscription);
    on("GET", "/stack/([^/]+)", &LocalAccount::catalog);
    on("POST", "/stack/([^/]+)/select", &LocalAccount::select);
    on("POST", "/devices/list", &LocalAccount::devices);
    on("POST", "/devices/remove", &LocalAccount::removeDevice);
    on("POST", "/devices/detach", &LocalAccount::detach);
    on("POST", "/link/invite", &LocalAccount::invite);
    on("POST", "/link/join", &LocalAccount::join);
    on("POST", "/pay/create", &LocalAccount::createPayment);
    on("POST", "/telemetry", &LocalAccount::telemetry);
    on("GET", "/dl/(.+)", &LocalAccount::download);
    // GET and POST share one handler. POST first applies a change, and both then return the
    // summary.
    on("GET", "/admin/account", &LocalAccount::admin);
    on("POST", "/admin/account", &LocalAccount::admin);
    // The heartbeat's and the delay tests' target for a local run: an
    // "https" one on loopback, which the engine tests as it is (it tests a
    // plain "http" URL against a site of its own choosing instead).
    plane.route("GET", "/generate_204", [](const Request&) {
        // A bare 204 with no body; the content type is cleared because there is no body for it to
        // describe.
        Reply reply;
        reply.status = 204;
        reply.contentType.clear();
        return reply;
    });
}

// This base is prefixed to "/pay/<id>" in createPayment's payment_url.
void LocalAccount::setPaymentPages(std::string baseURL) {
    std::lock_guard lock(mutex_);
    paymentPages_ = std::move(baseURL);
}

// Returns the number of the account holding the token, creating a trial account for an unknown
// one. byToken may also complete a pending rotation here.
std::int64_t LocalAccount::adopt(const std::string& token) {
    std::lock_guard lock(mutex_);
    if (auto* known = byToken(token)) return known->number;
    return create(token).number;
}

// --- the model ---

LocalAccount::Account* LocalAccount::byToken(const std::string& token) {
    // tokens_ maps both an account's current token and its pending rotated token to the account
    // number, so either one resolves.
    const auto it = tokens_.find(token);
    if (it == tokens_.end()) return nullptr;
    Account& account = accounts_.at(it->second);
    // The rotated token in use: the old one is done with.
    if (account.rotatedToken == token) {
        tokens_.erase(account.token);
        account.token = token;
        account.rotatedToken.reset();
        Log::line("[Kavri] account " + std::to_string(account.number) + " now uses its rotated token");
    }
    return &account;
}

// Numbers come from nextNumber_ in increasing order, and the expiry starts at now + trialLength.
// The returned reference points into accounts_.
LocalAccount::Account& LocalAccount::create(const std::string& token) {
    Account account;
    account.number = nextNumber_++;
    account.token = token;
    account.expiresAt = options_.now() + trialLength;
    tokens_[token] = account.number;
    Log::line("[Kavri] account " + std::to_string(account.number) + " created (trial)");
    return accounts_[account.number] = std::move(account);
}

// Bumping the epoch makes the next subscription carry a new version and config_epoch, telling the
// client its config changed.
void LocalAccount::changeState(Account& account, const std::string& state, Date expiresAt, const std::string& why) {
    const std::string before = account.state;
    account.state = state;
    account.expiresAt = expiresAt;
    ++account.epoch;
    Log::line("[Kavri] account " + std::to_string(account.number) + ": " + before + " → " + state + " until " +
              internetDate(expiresAt) + " (" + why + ")");
}

// Returns false when the device is not on the list, which lets detach tell "not a member" from
// success. Any duplicate entries are all removed.
bool LocalAccount::leave(Account& account, const std::string& device, const std::string& how) {
    auto& list = account.devices;
    const auto gone = std::remove_if(list.begin(), list.end(), [&](const Device& d) { return d.id == device; });
    if (gone == list.end()) return false;
    list.erase(gone, list.end());
    Log::line("[Kavri] account " + std::to_string(account.number) + ": device " + shortToken(device) + " " + how);
    // The owner that leaves holds the account no more.
    if (account.owner == device) {
        account.owner.clear();
        Log::line("[Kavri] account " + std::to_string(account.number) + " has no owner now");
    }
    return true;
}

// provision and join call this first, so a device leaves every list it was on before it is added
// to one.
void LocalAccount::detachEverywhere(const std::string& device) {
    for (auto& [number, account] : accounts_) leave(account, device, "left");
}

// An empty or unlisted device id matches nothing and changes nothing.
void LocalAccount::seen(Account& account, const std::string& device) {
    for (auto& d : account.devices)
        if (d.id == device) d.lastSeen = options_.now();
}

// Each of the 32 characters is drawn from random_ modulo 16. A collision with any current or
// rotated token forces a redraw.
std::string LocalAccount::newToken() {
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    do {
        token.clear();
        for (int i = 0; i < 32; ++i) token += hex[random_() % 16];
    } while (tokens_.count(token));
    return token;
}

// Codes are redrawn while they collide with any entry of invites_. Expired codes count too, since
// join erases a code only when it is used.
std::string LocalAccount::newCode() {
    const std::string alphabet = codeAlphabet;
    std::string code;
    do {
        code.clear();
        for (std::size_t i = 0; i < codeLength; ++i) code += alphabet[random_() % alphabet.size()];
    } while (invites_.count(code));
    return code;
}

// This is a linear search by id; an unknown id gives nullptr.
const LocalAccount::Location* LocalAccount::location(const std::string& id) const {
    for (const auto& l : locations_)
        if (l.id == id) return &l;
    return nullptr;
}

ordered_json LocalAccount::plans() const {
    ordered_json out = ordered_json::array();
    for (const auto& plan : planTable) {
        ordered_json p{{"key", plan.key}, {"title", plan.title}, {"months", plan.months}, {"price", plan.price},
                       {"days", plan.days}};
        if (plan.pro) p["pro"] = true;
        if (plan.subtitle) p["subtitle"] = plan.subtitle;
        out.push_back(std::move(p));
    }
    return out;
}

// The chosen location is used as the effective one only while it has a member; otherwise the first
// location is shown. The protocol label falls back to "reality" when none was chosen, so the
// effective part always names one.
ordered_json LocalAccount::stackSnapshot(const Account& account) const {
    const Location* chosen = account.location ? location(*account.location) : nullptr;
    const Location* inEffect = chosen && chosen->member ? chosen : &locations_.front();
    const std::string protocol = account.protocol.value_or("reality");
    ordered_json locationAxis{{"mode", "auto"}, {"label", "Авто"}, {"online", true}};
    if (chosen)
        locationAxis = {{"id", chosen->id},
                        {"mode", "manual"},
                        {"label", chosen->title},
                        {"country_code", chosen->countryCode},
                        {"online", chosen->member.has_value()}};
    ordered_json protocolAxis{{"mode", "auto"}, {"label", "Авто"}};
    if (account.protocol) protocolAxis = {{"key", protocol}, {"mode", "manual"}, {"label", protocolTitle(protocol)}};
    return {{"manual_allowed", true},
            {"locked_reason", nullptr},
            {"location", std::move(locationAxis)},
            {"protocol", std::move(protocolAxis)},
            {"effective",
             {{"location_label", inEffect->title},
              {"country_code", inEffect->countryCode},
              {"protocol_label", protocolTitle(protocol)}}}};
}

// Only online locations get probe_host, probe_port and an RTT. The probe comes from the outbound
// whose tag is the member's and which has a server_port, with the server defaulting to 127.0.0.1.
// rtt_age_sec is a fixed 30.
ordered_json LocalAccount::catalogBody() const {
    ordered_json locations = ordered_json::array();
    for (const auto& l : locations_) {
        ordered_json entry{{"id", l.id},
                           {"title", l.title},
                           {"country_code", l.countryCode},
                           {"online", l.member.has_value()},
                           {"protocols", l.protocols}};
        if (l.member) {
            for (const auto& outbound : options_.subscription.value("outbounds", ordered_json::array()))
                if (outbound.value("tag", "") == members_[*l.member] && outbound.contains("server_port")) {
                    entry["probe_host"] = outbound.value("server", "127.0.0.1");
                    entry["probe_port"] = outbound["server_port"];
                }
            entry["rtt_ms"] = l.rttMs;
            entry["rtt_age_sec"] = 30;
        }
        locations.push_back(std::move(entry));
    }
    return {{"manual_allowed", true},
            {"locked_reason", nullptr},
            {"auto", {{"title", "Автоматически"}, {"subtitle", "Самая быстрая локация"}}},
            {"locations", std::move(locations)},
            {"protocols", protocolTable}};
}

ordered_json LocalAccount::statusBody(const Account& account, const std::string& device) const {
    const auto now = options_.now();
    // The days left are rounded up. For example, 36 hours left gives ceil(1.5) = 2, and one hour
    // gives 1; an expiry at or before now gives 0.
    const auto left = account.expiresAt > now ? std::chrono::ceil<Days>(account.expiresAt - now).count() : 0;
    // Only the owner reads the account as its owner: a member, a device
    // that was removed or left, and any other device read it as a member.
    const bool owner = !device.empty() && device == account.owner;
    const std::string number = std::to_string(account.number);
    ordered_json body{{"app_id", account.number},
                      {"role", owner ? "owner" : "member"},
                      {"devices", {{"used", account.devices.size()}, {"limit", deviceLimit}}}};
    // Present only while a rotation is pending, so the client learns the token to switch to.
    if (account.rotatedToken) body["rotate_token"] = *account.rotatedToken;
    body.update(ordered_json{{"state", account.state},
                             {"price_month", monthPrice},
                             {"currency", "RUB"},
                             {"expires_at", internetDate(account.expiresAt)},
                             {"days_left", left},
                             {"autopay_enabled", account.state == "paid_autopay"}});
    // Present only for autopay and charge_failed, and equal to the expiry.
    if (account.state == "paid_autopay" || account.state == "charge_failed")
        body["next_charge_at"] = internetDate(account.expiresAt);
    body.update(ordered_json{{"auto_charge_failed", account.state == "charge_failed"},
                             {"telegram_linked", false},
                             {"referral",
                              {{"registered", 0},
                               {"paid", 0},
                               {"goal", 3},
                               {"bonus_years", 0},
                               {"link", "https://t.me/kavri_bot?start=ref" + number},
                               {"web_link", "https://kavri.app/r/" + number}}},
                             {"plans", plans()},
                             {"stack", stackSnapshot(account)},
                             {"recurring", true}});
    return body;
}

ordered_json LocalAccount::subscriptionBody(const Account& account, const std::string& device) const {
    ordered_json body = options_.subscription;
    // A non-empty selection replaces the proxy group's members and its default with the served
    // ones. An empty one leaves the configured group as it is.
    if (const auto served = servedMembers(account); !served.empty()) {
        for (auto& outbound : body["outbounds"])
            if (outbound.value("tag", "") == "proxy") {
                outbound["outbounds"] = served;
                outbound["default"] = served.front();
            }
    }
    auto& meta = body["_kavri_meta"];
    meta["version"] = account.epoch;
    meta["config_epoch"] = account.epoch;
    meta["state"] = account.state;
    meta["price_month"] = monthPrice;
    meta["currency"] = "RUB";
    meta["expires_at_unix"] = unixSeconds(account.expiresAt);
    // A device is reported as removed either through the admin mark on the whole account or
    // because the owner removed that device.
    meta["device_removed"] = account.removedMark || account.removed.count(device) > 0;
    return body;
}

// --- routes ---

LocalAccount::Reply LocalAccount::provision(const Request& request) {
    // The body is parsed before the lock is taken. Without a device_id, the new account has no
    // owner and no devices.
    const auto body = bodyOf(request);
    const std::string device = textOf(body, "device_id");
    std::lock_guard lock(mutex_);
    if (!device.empty()) detachEverywhere(device);
    Account& account = create(newToken());
    if (!device.empty()) {
        const auto now = options_.now();
        account.owner = device;
        account.devices.push_back(
            {device, "Компьютер " + device.substr(0, 4), textOf(body, "platform"), "", now, now});
    }
    // expires_at is in Unix seconds here, while status reports it as text.
    return Reply::json(ordered_json{{"id", account.number},
                                    {"sub_token", account.token},
                                    {"is_trial", true},
                                    {"plan", "trial"},
                                    {"is_active", true},
                                    {"expires_at", unixSeconds(account.expiresAt)}}
                           .dump());
}

LocalAccount::Reply LocalAccount::status(const Request& request) {
    std::lock_guard lock(mutex_);
    // Expired accounts still get a status; only blocked ones are refused. lastSeen is updated
    // after those checks, so a blocked device is not marked as seen.
    Account* account = byToken(request.matches.at(1));
    if (!account) return error(401, "unauthorized");
    if (account->blocked) return error(403, "blocked");
    seen(*account, deviceOf(request));
    return Reply::json(statusBody(*account, deviceOf(request)).dump());
}

LocalAccount::Reply LocalAccount::subscription(const Request& request) {
    std::lock_guard lock(mutex_);
    Account* account = byToken(request.matches.at(1));
    if (!account) return error(401, "unauthorized");
    if (account->blocked) return error(403, "blocked");
    // An expiry is checked after the block, so a blocked account that has also expired gets 403.
    if (account->state == "expired") return error(402, "expired");
    seen(*account, deviceOf(request));
    return Reply::subscription(subscriptionBody(*account, deviceOf(request)).dump());
}

LocalAccount::Reply LocalAccount::catalog(const Request& request) {
    std::lock_guard lock(mutex_);
    Account* account = byToken(request.matches.at(1));
    if (!account) return error(401, "unauthorized");
    if (account->blocked) return error(403, "blocked");
    return Reply::json(catalogBody().dump());
}

// An example with members a (reality), b (hysteria2) and c (reality): reality with a location
// served by b gives {a}, hysteria2 with that location gives {b}, and no protocol gives {own}. With
// neither a location nor a protocol the list is empty, which keeps the full group.
std::vector<std::string> LocalAccount::servedMembers(const Account& account) const {
    const Location* chosen = account.location ? location(*account.location) : nullptr;
    // A location with no member counts as no choice at all.
    if (chosen && !chosen->member) chosen = nullptr;
    std::vector<std::string> speaking;  // the members of the chosen protocol
    if (account.protocol)
        for (std::size_t i = 0; i < members_.size(); ++i)
            if (memberProtocols_[i] == *account.protocol) speaking.push_back(members_[i]);
    if (!chosen) return speaking;
    const std::string& own = members_[*chosen->member];
    // The location's own member wins when it speaks the protocol, or when no member speaks the
    // protocol.
    if (speaking.empty() || std::find(speaking.begin(), speaking.end(), own) != speaking.end()) return {own};
    return {speaking.front()};
}

LocalAccount::Reply LocalAccount::select(const Request& request) {
    const auto body = bodyOf(request);
    std::lock_guard lock(mutex_);
    Account* account = byToken(request.matches.at(1));
    if (!account) return error(401, "unauthorized");
    // Here the expiry is checked before the block, the reverse of status and subscription.
    if (account->state == "expired") return error(402, "expired");
    if (account->blocked) return error(403, "blocked");
    // A field that is missing or is not a string resets that axis to automatic, so each request
    // states the whole choice.
    std::optional<std::string> wanted, protocol;
    if (body.contains("location") && body["location"].is_string()) wanted = body["location"].get<std::string>();
    if (body.contains("protocol") && body["protocol"].is_string()) protocol = body["protocol"].get<std::string>();
    if (wanted) {
        const Location* chosen = location(*wanted);
        if (!chosen || !chosen->member) return error(409, "location_unavailable");
        if (chosen->lockedOnTrial && account->state == "trial") return error(403, "locked");
        // The protocol is checked against a location's list only when a location is given. Without
        // one, any string is stored, and if no member speaks it, servedMembers returns empty and
        // the full group is served.
        if (protocol && std::find(chosen->protocols.begin(), chosen->protocols.end(), *protocol) ==
                            chosen->protocols.end())
            return error(409, "protocol_unavailable");
    }
    account->location = wanted;
    account->protocol = protocol;
    // This bumps the epoch even when nothing changed, so the next subscription is always new.
    ++account->epoch;
    std::string served;
    for (const auto& member : servedMembers(*account)) served += (served.empty() ? "" : ", ") + member;
    Log::line("[Kavri] account " + std::to_string(account->number) + ": location " + wanted.value_or("auto") +
              ", protocol " + protocol.value_or("auto") + " (" + (served.empty() ? "every member" : "members " + served) +
              ")");
    return Reply::json(ordered_json{{"error", nullptr}, {"stack", stackSnapshot(*account)}}.dump());
}

LocalAccount::Reply LocalAccount::devices(const Request& request) {
    const auto body = bodyOf(request);
    std::lock_guard lock(mutex_);
    // The token comes from the body, not the path, and a blocked account is still answered.
    // "current" marks the device named by the request header.
    Account* account = byToken(textOf(body, "token"));
    if (!account) return error(401, "unauthorized");
    const std::string asking = deviceOf(request);
    ordered_json list = ordered_json::array();
    for (const auto& d : account->devices)
        list.push_back({{"device_id", d.id},
                        {"name", d.name},
                        {"platform", d.platform},
                        {"last_seen", internetDate(d.lastSeen)},
                        {"blocked", false},
                        {"current", d.id == asking},
                        {"added_by", d.addedBy},
                        {"added_at", internetDate(d.addedAt)}});
    return Reply::json(ordered_json{{"devices", std::move(list)}, {"limit", deviceLimit}}.dump());
}

LocalAccount::Reply LocalAccount::removeDevice(const Request& request) {
    const auto body = bodyOf(request);
    const std::string device = textOf(body, "device_id");
    std::lock_guard lock(mutex_);
    Account* account = byToken(textOf(body, "token"));
    if (!account) return error(401, "unauthorized");
    // The owner holds the account: it is never taken off it.
    if (!device.empty() && device == account->owner) return error(403, "cannot_remove_owner");
    auto& list = account->devices;
    const auto it = std::find_if(list.begin(), list.end(), [&](const Device& d) { return d.id == device; });
    if (it == list.end()) return error(404, "not_found");
    list.erase(it);
    // The removed set makes the device's subscription report device_removed, and lets its later
    // detach succeed.
    account->removed.insert(device);
    Log::line("[Kavri] account " + std::to_string(account->number) + ": device " + shortToken(device) + " removed");
    return Reply::json(R"({"ok":true})");
}

LocalAccount::Reply LocalAccount::invite(const Request& request) {
    const auto body = bodyOf(request);
    std::lock_guard lock(mutex_);
    Account* account = byToken(textOf(body, "token"));
    // An unknown token gives 404 here, not the 401 the other routes use.
    if (!account) return error(404, "not_found");
    const std::string asking = deviceOf(request);
    // Only the owner, named by the header, may invite, and only while the account is paid.
    if (asking.empty() || asking != account->owner) return error(403, "not_owner");
    if (!isPaid(account->state)) return error(403, "subscription_inactive");
    const std::string code = newCode();
    // A code lasts codeLifetime from now and maps to the account number.
    const auto expires = options_.now() + codeLifetime;
    invites_[code] = {account->number, expires};
    Log::line("[Kavri] account " + std::to_string(account->number) + ": invite code issued");
    return Reply::json(ordered_json{{"code", code}, {"expires_at", unixSeconds(expires)}}.dump());
}

LocalAccount::Reply LocalAccount::join(const Request& request) {
    const auto body = bodyOf(request);
    const std::string code = textOf(body, "code"), device = textOf(body, "device_id");
    std::lock_guard lock(mutex_);
    const auto it = invites_.find(code);
    // An unknown code, an expired code and a missing device all answer the same 404, so the caller
    // cannot tell them apart.
    if (it == invites_.end() || it->second.expiresAt <= options_.now() || device.empty())
        return error(404, "not_found");
    Account& target = accounts_.at(it->second.account);
    // A device already on the account uses up the code without any change, and gets the token
    // again.
    if (std::any_of(target.devices.begin(), target.devices.end(), [&](const Device& d) { return d.id == device; })) {
        // A device of the account already: it stays as it is.
        invites_.erase(it);
        return Reply::json(ordered_json{{"sub_token", target.token}, {"app_id", target.number}}.dump());
    }
    // The two 409 answers below leave the code unused, so it can be retried once the conflict is
    // gone.
    if (target.devices.size() >= static_cast<std::size_t>(deviceLimit))
        return Reply::json(ordered_json{{"error", "device_limit"}, {"limit", deviceLimit}, {"used", target.devices.size()}}
                               .dump(),
                           409);
    // The device must not own another paid account. "plan" is always reported as "month", whatever
    // was bought.
    for (const auto& [number, other] : accounts_)
        if (number != target.number && other.owner == device && isPaid(other.state))
            return Reply::json(ordered_json{{"error", "would_lose_paid"},
                                            {"app_id", other.number},
                                            {"plan", "month"},
                                            {"expires_at", internetDate(other.expiresAt)}}
                                   .dump(),
                               409);
    invites_.erase(it);
    // Leaving other accounts also drops this device's ownership of any unpaid account it owned.
    detachEverywhere(device);
    const auto now = options_.now();
    std::string name = textOf(body, "name");
    target.devices.push_back({device, name.empty() ? "Устройство" : name, textOf(body, "platform"),
                              "Код приглашения", now, now});
    // Joining again clears an earlier removal, so the new subscription no longer reports
    // device_removed.
    target.removed.erase(device);
    Log::line("[Kavri] account " + std::to_string(target.number) + ": device " + shortToken(device) +
              " joined by code");
    return Reply::json(ordered_json{{"sub_token", target.token}, {"app_id", target.number}}.dump());
}

LocalAccount::Reply LocalAccount::detach(const Request& request) {
    const auto body = bodyOf(request);
    // The device comes from the header. An owner that detaches leaves its account ownerless.
    const std::string device = deviceOf(request);
    std::lock_guard lock(mutex_);
    Account* account = byToken(textOf(body, "token"));
    if (!account) return error(404, "not_found");
    // A device the owner removed has left already: its unlinking succeeds.
    if (!leave(*account, device, "detached") && !account->removed.count(device)) return error(404, "not_found");
    return Reply::json(R"({"ok":true})");
}

LocalAccount::Reply LocalAccount::createPayment(const Request& request) {
    const auto body = bodyOf(request);
    std::lock_guard lock(mutex_);
    Account* account = byToken(textOf(body, "sub_token"));
    if (!account) return error(401, "unauthorized");
    std::string plan = "month";
    // A plan field that is present but not a string reads as "", which is unknown and gives 400.
    // Without the field the plan is "month".
    if (body.contains("plan")) {
        plan = textOf(body, "plan");
        if (!planNamed(plan)) return error(400, "unknown_plan");
    }
    // Only a JSON true counts; a string "true" or the number 1 makes a one-off payment.
    const bool recurring = body.contains("save_payment_method") && body["save_payment_method"] == true;
    // Ids are "p" followed by the counter, for example "p1" and then "p2", and are never reused.
    const std::string id = "p" + std::to_string(nextPayment_++);
    payments_[id] = {account->number, plan, recurring, false};
    Log::line("[Kavri] account " + std::to_string(account->number) + ": payment " + id + " created for " + plan);
    return Reply::json(ordered_json{{"payment_url", paymentPages_ + "/pay/" + id}, {"payment_id", id}}.dump());
}

std::optional<LocalAccount::Payment> LocalAccount::payment(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = payments_.find(id);
    if (it == payments_.end()) return std::nullopt;
    const PlanInfo* plan = planNamed(it->second.plan);
    // The snapshot pairs the id with its plan's title and price, plus whether it has been paid.
    return Payment{id, plan->title, plan->price, it->second.paid};
}

bool LocalAccount::completePayment(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto it = payments_.find(id);
    if (it == payments_.end()) return false;
    // A second completion returns true and changes nothing, so the plan's days are added only
    // once.
    if (it->second.paid) return true;
    it->second.paid = true;
    Account& account = accounts_.at(it->second.account);
    // Time is added on top of any time left. For example, 10 days left plus the quarter plan gives
    // now + 100 days; an already expired account starts from now.
    const auto from = std::max(options_.now(), account.expiresAt);
    changeState(account, it->second.recurring ? "paid_autopay" : "paid_cancelled",
                from + Days(planNamed(it->second.plan)->days), "payment " + id);
    return true;
}

// The lock is not taken because only the log is touched. Reports that name neither an event nor a
// report are still answered ok.
LocalAccount::Reply LocalAccount::telemetry(const Request& request) {
    // An event report by its event's name, any other by its kind.
    const auto body = bodyOf(request);
    std::string name = textOf(body, "event");
    if (name.empty()) name = textOf(body, "report");
    const std::string version = textOf(body, "app_version");
    Log::line("[Kavri] telemetry: " + (name.empty() ? std::string("(not a report)") : name) + " from " +
              (version.empty() ? std::string("?") : version));
    return Reply::json(R"({"ok":true})");
}

LocalAccount::Reply LocalAccount::download(const Request& request) {
    const std::string name = request.matches.at(1);
    // 404 is the answer when no downloads folder is configured or the name could reach outside it.
    if (options_.downloads.empty() || !plainFileName(name)) return error(404, "not_found");
    std::ifstream file(options_.downloads / name, std::ios::binary);
    if (!file) return error(404, "not_found");
    std::stringstream bytes;
    // The whole file is read into memory before it is sent.
    bytes << file.rdbuf();
    Reply reply = Reply::withStatus(200, bytes.str());
    reply.contentType = name.ends_with(".json") ? "application/json" : "application/octet-stream";
    return reply;
}

bool LocalAccount::setState(const std::string& state, const std::string& token) {
    const auto& known = adminStates();
    // The state is checked before the lock is taken; an unknown state changes nothing.
    if (std::find(known.begin(), known.end(), state) == known.end()) return false;
    std::lock_guard lock(mutex_);
    std::vector<Account*> chosen;
    // An empty token applies the state to every account. An unknown token returns false with
    // nothing changed, while a pending rotated token completes the rotation through byToken.
    if (token.empty()) {
        for (auto& [number, account] : accounts_) chosen.push_back(&account);
    } else if (Account* account = byToken(token)) {
        chosen.push_back(account);
    } else {
        return false;
    }
    const auto now = options_.now();
    for (Account* account : chosen) {
        // Each call sets both marks to whether this state is that mark, so setting any other state
        // clears blocked and device_removed.
        account->blocked = state == "blocked";
        account->removedMark = state == "device_removed";
        if (state == "trial") changeState(*account, "trial", now + trialLength, "set by hand");
        // "paid" is stored as paid_autopay for 30 days. "expired" lands one day in the past, so
        // days_left reads 0.
        if (state == "paid") changeState(*account, "paid_autopay", now + Days(30), "set by hand");
        if (state == "paid_cancelled") changeState(*account, "paid_cancelled", now + Days(30), "set by hand");
        if (state == "expired") changeState(*account, "expired", now - Days(1), "set by hand");
        if (state == "charge_failed") changeState(*account, "charge_failed", now + Days(2), "set by hand");
        if (state == "device_removed" || state == "blocked") {
            ++account->epoch;
            Log::line("[Kavri] account " + std::to_string(account->number) + ": " + state + " (set by hand)");
        }
        if (state == "rotate_token") {
            // The new token resolves alongside the old one. account.token changes only when a
            // client first uses the new token through byToken.
            const std::string next = newToken();
            account->rotatedToken = next;
            tokens_[next] = account->number;
            Log::line("[Kavri] account " + std::to_string(account->number) + ": token rotated to " + shortToken(next));
        }
    }
    return true;
}

ordered_json LocalAccount::summary() const {
    std::lock_guard lock(mutex_);
    ordered_json out = ordered_json::array();
    for (const auto& [number, account] : accounts_) {
        ordered_json devices = ordered_json::array();
        for (const auto& d : account.devices) devices.push_back(d.id);
        out.push_back({{"app_id", number},
                       {"token", account.token},
                       {"state", account.state},
                       {"expires_at", internetDate(account.expiresAt)},
                       {"blocked", account.blocked},
                       {"device_removed", account.removedMark},
                       {"location", account.location.value_or("auto")},
                       {"devices", std::move(devices)}});
    }
    // The accepted states are returned too, so a caller can list the choices.
    return {{"accounts", std::move(out)}, {"states", adminStates()}};
}

LocalAccount::Reply LocalAccount::admin(const Request& request) {
    if (request.method == "POST") {
        const auto body = bodyOf(request);
        // A failed POST answers 400 without the summary; GET only reads.
        if (!setState(textOf(body, "set"), textOf(body, "token"))) return error(400, "unknown_state_or_token");
    }
    return Reply::json(summary().dump(2));
}

}  // namespace kavri
