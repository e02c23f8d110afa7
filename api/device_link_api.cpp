/*
 * Sends the control-plane calls that share one subscription between devices, each a JSON POST that
 * ControlPlane::withFailover walks across hosts within budgetSeconds. invite, join and detach go
 * through linkCall, whose postJSON attempt takes 200, 403, 404, 409 and 410 as final answers and
 * sends any other status to the next host. The caller then turns a non-200 answer into a
 * LinkV2Error chosen by the reply's "error" text. listDevices and removeDevice run their own
 * attempt, which accepts only 2xx, and map every failure to LinkError. Reply members are read
 * leniently, so a missing or mistyped member takes its default instead of throwing.
 */
#include "api/device_link_api.h"

#include <cmath>

#include "api/device_id.h"
#include "api/host_attempt.h"
#include "api/json_fields.h"
#include "api/lenient_fields.h"
#include "core/control_plane.h"
#include "core/kavri_http.h"
#include "core/kavri_constants.h"
#include "platform/runtime/checked_date.h"
#include "platform/runtime/internet_date_time.h"
#include "platform/runtime/system_info.h"

namespace kavri {
namespace {

// A status that moves the walk on to the next host.
[[noreturn]] void nextHost(int code) {
    // The status is wrapped in a StatusError tagged "DeviceLink" and handed to HostAttempt::retry,
    // so callers after this line need no return value.
    HostAttempt::retry(std::make_exception_ptr(HostAttempt::StatusError("DeviceLink", code)));
}

// Only a text member is parsed, as an internet date-time without fractional seconds; a missing or
// non-text member gives nothing.
std::optional<DeviceLinkAPI::Date> dateOf(const LenientFields& fields, std::string_view key) {
    const auto text = fields.string(key);
    if (!text) return std::nullopt;
    return InternetDateTime::parse(*text, InternetDateTime::Fraction::absent);
}

// A Boolean is read as it is and a number is true only when it equals 1, so 1.0 is true while 0, 2
// and 0.5 are false; a missing member or any other type is false.
bool flagOf(const nlohmann::json& value, std::string_view key) {
    const auto* member = LenientFields(value).member(key);
    if (!member) return false;
    if (member->is_boolean()) return member->get<bool>();
    if (member->is_number()) {
        const double number = member->get<double>();
        return number == 1;
    }
    return false;
}

}  // namespace

// --- errors and records ---

DeviceLinkAPI::LinkV2Error::LinkV2Error(int status, const nlohmann::json& reply) {
    // A missing "error" compares unequal to every literal below, so it falls through to the status
    // rule at the end.
    const LenientFields fields(reply);
    const auto error = fields.string("error");
    if (error == "not_owner") {
        kind_ = Kind::notOwner;
    } else if (error == "subscription_inactive") {
        kind_ = Kind::subscriptionInactive;
    } else if (error == "device_limit") {
        kind_ = Kind::deviceLimit;
        // A missing or non-integral "limit" or "used" stays 0.
        limit_ = fields.int64("limit").value_or(0);
        used_ = fields.int64("used").value_or(0);
    } else if (error == "would_lose_paid") {
        kind_ = Kind::wouldLosePaid;
        appID_ = fields.int64("app_id").value_or(0);
        plan_ = fields.string("plan").value_or("");
        expiresAt_ = fields.string("expires_at").value_or("");
    } else {
        // A 200 can land here too: invite or join throw with their own 200 when "code" or
        // "sub_token" is missing, and that case becomes network.
        kind_ = status == 404 || status == 410 ? Kind::notFound : Kind::network;
    }
}

// A fixed English message per kind; the return after the switch covers a Kind value outside the
// named ones.
const char* DeviceLinkAPI::LinkV2Error::what() const noexcept {
    switch (kind_) {
        case Kind::deviceLimit: return "device limit reached";
        case Kind::wouldLosePaid: return "joining would lose a paid subscription";
        case Kind::notOwner: return "not the owner of the subscription";
        case Kind::subscriptionInactive: return "subscription inactive";
        case Kind::notFound: return "code not found";
        case Kind::network: return "no usable answer";
    }
    return "device link error";
}

DeviceLinkAPI::Device DeviceLinkAPI::Device::fromJson(const nlohmann::json& value) {
    const LenientFields fields(value);
    Device device;
    device.id = fields.string("device_id").value_or("");
    // An empty or missing name keeps the default set in the struct.
    if (auto name = fields.string("name"); name && !name->empty()) device.name = *name;
    device.platform = fields.string("platform").value_or("");
    device.lastSeen = dateOf(fields, "last_seen");
    device.blocked = flagOf(value, "blocked");
    device.current = flagOf(value, "current");
    device.addedBy = fields.string("added_by").value_or("");
    device.addedAt = dateOf(fields, "added_at");
    return device;
}

DeviceLinkAPI::DeviceList DeviceLinkAPI::DeviceList::fromJson(const nlohmann::json& value) {
    const LenientFields fields(value);
    DeviceList list;
    if (const auto* devices = fields.member("devices"); devices && devices->is_array()) {
        bool allObjects = true;
        // All or nothing: with [{...}, 3] no device is decoded, so the list is never partial.
        for (const auto& entry : *devices) allObjects = allObjects && entry.is_object();
        if (allObjects)
            for (const auto& entry : *devices) list.devices.push_back(Device::fromJson(entry));
    }
    // With "limit" missing or not integral, the list reports 5.
    list.limit = fields.int64("limit").value_or(5);
    return list;
}

std::optional<DeviceLinkAPI::Invite> DeviceLinkAPI::Invite::fromJson(const nlohmann::json& reply) {
    const LenientFields fields(reply);
    const auto code = fields.string("code");
    if (!code) return std::nullopt;
    Invite invite{*code, std::nullopt};
    // A text "expires_at" is ignored; only a number is taken as Unix seconds.
    if (const auto* at = fields.member("expires_at"); at && at->is_number())
        invite.expiresAt = CheckedDate::fromUnixSeconds(at->get<double>());
    return invite;
}

// The reply's object, read with the depth limit of every reply; anything
// else is an empty object. The parsed tree is moved, never copied.
nlohmann::json DeviceLinkAPI::replyObject(std::string_view body) {
    try {
        auto value = JsonFields::parse(body);
        // An array or scalar reply falls through to the empty object just as a parse failure does.
        if (value.is_object()) return value;
    } catch (const DecodingError&) {
    }
    return nlohmann::json::object();
}

// --- calls ---

HttpSession DeviceLinkAPI::session() { return KavriHTTP::apiSession(8); }

// The store and the clock are held by reference and must outlive this object.
DeviceLinkAPI::DeviceLinkAPI(HttpSession session, KavriStore& store, Clock& clock)
    : session_(std::move(session)), store_(store), clock_(clock) {}

HttpRequest DeviceLinkAPI::post(const std::string& base, const std::string& path, const nlohmann::json& body,
                                bool withDevice) const {
    HttpRequest request;
    request.method = "POST";
    request.url = (base.ends_with('/') ? base.substr(0, base.size() - 1) : base) + "/" + path;
    // attemptSeconds 8 gives 8000 ms.
    request.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(attemptSeconds * 1000));
    request.headers = {{"Content-Type", "application/json"}};
    // postJSON always sends the device id; removeDevice leaves it out.
    if (withDevice) request.headers.push_back({"X-Device-Id", DeviceID::current(store_)});
    request.body = body.dump();
    request.maxBodyBytes = maxReplyBytes;
    return request;
}

std::pair<int, nlohmann::json> DeviceLinkAPI::postJSON(const std::string& base, const std::string& path,
                                                       const nlohmann::json& body, std::stop_token stop,
                                                       bool readSuccessBody) const {
    auto request = post(base, path, body, true);
    request.successBodyUnread = !readSuccessBody;
    const auto response = HostAttempt::send(session_, request, stop);
    const int code = response.status;
    // 403, 404, 409 and 410 end the walk because they carry an answer; a 500 or 502 tries the next
    // host instead.
    if (code == 200 || code == 403 || code == 404 || code == 409 || code == 410)
        return {code, replyObject(response.body)};
    nextHost(code);
}

std::pair<int, nlohmann::json> DeviceLinkAPI::linkCall(const std::string& path, const nlohmann::json& body,
                                                       std::stop_token stop, bool readSuccessBody) const {
    try {
        // Every std::exception that escapes the walk, whatever its cause, becomes LinkV2Error
        // network, and the per-host error is dropped.
        return ControlPlane::withFailover(
            budgetSeconds,
            [&](const std::string& base) { return postJSON(base, path, body, stop, readSuccessBody); }, clock_,
            store_);
    } catch (const std::exception&) {
        throw LinkV2Error(LinkV2Error::Kind::network);
    }
}

DeviceLinkAPI::Invite DeviceLinkAPI::invite(const std::string& token, std::stop_token stop) const {
    const auto [status, reply] = linkCall("link/invite", {{"token", token}}, stop);
    auto invite = Invite::fromJson(reply);
    // A 200 without a text "code" also throws, as network unless the reply names a known error.
    if (status != 200 || !invite) throw LinkV2Error(status, reply);
    return *invite;
}

std::pair<std::string, std::int64_t> DeviceLinkAPI::join(const std::string& code, std::stop_token stop) const {
    // The name falls back to "Mac" when the host name is unavailable.
    const nlohmann::json body = {{"code", code},
                                 {"device_id", DeviceID::current(store_)},
                                 {"platform", KavriConstants::platformName},
                                 {"name", SystemInfo::hostName().value_or("Mac")}};
    const auto [status, reply] = linkCall("link/join", body, stop);
    const LenientFields fields(reply);
    const auto token = fields.string("sub_token");
    if (status != 200 || !token) throw LinkV2Error(status, reply);
    // app_id defaults to 0 when missing or not integral.
    return {*token, fields.int64("app_id").value_or(0)};
}

void DeviceLinkAPI::detach(const std::string& token, std::stop_token stop) const {
    // A 200 succeeds whatever its body holds: it is not read.
    const auto [status, reply] = linkCall("devices/detach", {{"token", token}}, stop, false);
    // 403, 404, 409 and 410 become a LinkV2Error whose kind comes from the body's "error" text.
    if (status != 200) throw LinkV2Error(status, reply);
}

DeviceLinkAPI::DeviceList DeviceLinkAPI::listDevices(const std::string& token, std::stop_token stop) const {
    try {
        return ControlPlane::withFailover(
            budgetSeconds,
            [&](const std::string& base) {
                const auto request = post(base, "devices/list", {{"token", token}}, true);
                const auto response = HostAttempt::send(session_, request, stop);
                // Unlike linkCall, every non-2xx status, 404 included, moves on to the next host.
                if (response.status < 200 || response.status > 299)
                    nextHost(response.status);
                nlohmann::json value;
                try {
                    // A DecodingError leaves value null, so the object check below fails too.
                    value = JsonFields::parse(response.body);
                } catch (const DecodingError&) {
                }
                // A 2xx whose body is not a JSON object also tries the next host and reports that
                // 2xx status.
                if (!value.is_object()) nextHost(response.status);
                return DeviceList::fromJson(value);
            },
            clock_, store_);
    } catch (const std::exception&) {
        // LinkError carries no detail about which host failed or why.
        throw LinkError();
    }
}

void DeviceLinkAPI::removeDevice(const std::string& token, const std::string& deviceID, std::stop_token stop) const {
    try {
        ControlPlane::withFailover(
            budgetSeconds,
            [&](const std::string& base) {
                // Any 2xx succeeds, its body unread.
                auto request = post(base, "devices/remove", {{"token", token}, {"device_id", deviceID}}, false);
                // The 2xx body is never read, so its length cannot fail the attempt.
                request.successBodyUnread = true;
                const auto response = HostAttempt::send(session_, request, stop);
                if (response.status < 200 || response.status > 299)
                    nextHost(response.status);
            },
            clock_, store_);
    } catch (const std::exception&) {
        throw LinkError();
    }
}

}  // namespace kavri
