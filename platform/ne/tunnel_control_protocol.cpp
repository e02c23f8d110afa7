/*
 * Encodes and decodes the control-protocol messages. parseLine turns a request line into a JSON
 * object under limits on depth and value count, and decodeRequest validates it into a Request that
 * carries a reply id capped at maxIdBytes. Binary message data travels as text when it is valid
 * UTF-8 and as base64 otherwise. Status snapshots are written to and read from JSON, with dates as
 * fractional Unix seconds.
 */
#include "platform/ne/tunnel_control_protocol.h"

#include <cmath>
#include <limits>

#include "platform/runtime/base64.h"
#include "platform/runtime/checked_date.h"
#include "platform/runtime/json_depth.h"

namespace kavri {
namespace {

// Values (objects, arrays, keys, scalars) one request may hold. A request is
// a few flat options around one long text; a tree of many small values costs
// tens of times its text, so a request that would build one is refused as it
// is read.
constexpr std::size_t kMaxValues = 1024;
// Thrown from the parse callback to abort parsing, and caught in parseLine.
struct TooManyValues {};

}  // namespace

bool TunnelControlProtocol::isValidUtf8(std::string_view bytes) {
    // The JSON library refuses to serialise ill-formed UTF-8 (overlong forms,
    // surrogates, truncated sequences); that is exactly the test wanted.
    try {
        (void)nlohmann::json(std::string(bytes)).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

nlohmann::json TunnelControlProtocol::encodeData(std::string_view bytes) {
    // For example, "hi" becomes {"text":"hi"}, while bytes containing 0xff become {"base64":...}.
    if (isValidUtf8(bytes)) return {{"text", std::string(bytes)}};
    return {{"base64", Base64::encode(bytes)}};
}

std::optional<std::string> TunnelControlProtocol::decodeData(const nlohmann::json& value) {
    // Exactly one key is accepted, so an object holding both text and base64 is refused.
    if (!value.is_object() || value.size() != 1) return std::nullopt;
    if (auto it = value.find("text"); it != value.end())
        return it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
    if (auto it = value.find("base64"); it != value.end())
        return it->is_string() ? Base64::decode(it->get_ref<const std::string&>()) : std::nullopt;
    return std::nullopt;
}

std::variant<nlohmann::json, TunnelControlProtocol::RequestError> TunnelControlProtocol::parseLine(
    std::string_view line) {
    // Depth is checked on the raw text, so deeply nested input never reaches the parser.
    if (!JsonDepth::within(line, maxNesting)) return RequestError{nullptr, "malformed request: nested too deeply"};
    std::size_t values = 0;
    const auto count = [&](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
        using Event = nlohmann::json::parse_event_t;
        // Each start event counts: object and array starts, keys and scalar values. For
        // {"op":"status"} that is an object start, a key and a value, so 3.
        if (event != Event::object_end && event != Event::array_end && ++values > kMaxValues) throw TooManyValues{};
        return true;
    };
    nlohmann::json object;
    try {
        // Without exceptions a syntax error gives a discarded value, but the callback's
        // TooManyValues still propagates.
        object = nlohmann::json::parse(line, count, false);
    } catch (const TooManyValues&) {
        return RequestError{nullptr, "malformed request: more than " + std::to_string(kMaxValues) + " values"};
    }
    if (object.is_discarded() || !object.is_object()) return RequestError{nullptr, "malformed request: not a JSON object"};
    return object;
}

std::variant<TunnelControlProtocol::Request, TunnelControlProtocol::RequestError> TunnelControlProtocol::decodeRequest(
    const nlohmann::json& object) {
    Request r;
    if (!object.is_object()) return RequestError{nullptr, "malformed request: not a JSON object"};
    if (auto id = object.find("id"); id != object.end()) {
        r.id = replyId(object);
        // replyId returns null for an oversized id, which is told apart from a literal null id
        // here; the error then has no id to echo.
        if (r.id.is_null() && !id->is_null()) return RequestError{nullptr, "malformed request: \"id\" is too long"};
    }
    // Errors after this point carry the id, so the client can match the refusal.
    auto fail = [&](std::string error) { return RequestError{std::move(r.id), std::move(error)}; };
    const auto op = object.find("op");
    if (op == object.end() || !op->is_string()) return fail("malformed request: no \"op\"");
    const std::string& name = op->get_ref<const std::string&>();
    if (name == "status") {
        r.op = Request::Op::status;
    } else if (name == "start") {
        r.op = Request::Op::start;
        if (auto options = object.find("options"); options != object.end()) r.options = *options;
        // An absent or explicit null options value is allowed.
        if (!r.options.is_null() && !r.options.is_object())
            return fail("malformed request: \"options\" must be an object");
    } else if (name == "stop") {
        r.op = Request::Op::stop;
        if (auto reason = object.find("reason"); reason != object.end()) {
            // Read by its own sign: 2^64 - 1 is not -1.
            const bool fits = reason->is_number_unsigned()
                                  ? reason->get<std::uint64_t>() <= std::uint64_t{std::numeric_limits<int>::max()}
                                  : reason->is_number_integer() &&
                                        reason->get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                        reason->get<std::int64_t>() <= std::numeric_limits<int>::max();
            if (!fits) return fail("malformed request: \"reason\" must be an integer");
            // Any int is taken; the value is not checked against the enum's members.
            r.reason = static_cast<ProviderStopReason>(reason->get<int>());
        }
    } else if (name == "wake") {
        r.op = Request::Op::wake;
    } else if (name == "message") {
        r.op = Request::Op::message;
        const auto data = object.find("data");
        std::optional<std::string> bytes = data != object.end() ? decodeData(*data) : std::nullopt;
        if (!bytes) return fail("malformed request: \"data\" must be {\"text\": ...} or {\"base64\": ...}");
        r.data = std::move(*bytes);
    } else {
        return fail("unknown op \"" + name + "\"");
    }
    return r;
}

nlohmann::json TunnelControlProtocol::replyId(const nlohmann::json& request) {
    if (!request.is_object()) return nullptr;
    const auto id = request.find("id");
    if (id == request.end()) return nullptr;
    // Scalars are measured without printing them.
    if (id->is_string()) return id->get_ref<const std::string&>().size() + 2 <= maxIdBytes ? *id : nullptr;
    // Numbers, booleans and null are kept as they are, with no size check.
    if (!id->is_array() && !id->is_object()) return *id;
    // The replace handler keeps invalid UTF-8 from throwing while the size is measured.
    return id->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() <= maxIdBytes ? *id
                                                                                                  : nullptr;
}

double TunnelControlProtocol::toUnixSeconds(Clock::WallTime t) {
    // Sub-second precision is kept as a fraction.
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::optional<Clock::WallTime> TunnelControlProtocol::fromUnixSeconds(double seconds) {
    const auto date = CheckedDate::fromUnixSeconds(seconds);
    if (!date) return std::nullopt;
    // Microseconds are all a double of today's dates carries faithfully.
    return std::chrono::round<std::chrono::microseconds>(*date);
}

void TunnelControlProtocol::writeSnapshot(const Snapshot& snapshot, nlohmann::json& into) {
    into["status"] = std::string(tunnelStatusName(snapshot.status));
    if (snapshot.connectedDate)
        into["connectedDate"] = toUnixSeconds(*snapshot.connectedDate);
    else
        into["connectedDate"] = nullptr;
    if (snapshot.lastError) into["lastError"] = *snapshot.lastError;
}

nlohmann::json TunnelControlProtocol::statusEvent(const Snapshot& snapshot) {
    nlohmann::json event = {{"event", "status"}};
    writeSnapshot(snapshot, event);
    return event;
}

std::optional<TunnelControlProtocol::Snapshot> TunnelControlProtocol::readSnapshot(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    auto status = object.find("status");
    if (status == object.end() || !status->is_string()) return std::nullopt;
    auto parsed = tunnelStatusFromName(status->get_ref<const std::string&>());
    // An unknown status name makes the whole snapshot unreadable.
    if (!parsed) return std::nullopt;
    Snapshot s;
    s.status = *parsed;
    // A date CheckedDate refuses is no date.
    if (auto d = object.find("connectedDate"); d != object.end() && d->is_number())
        s.connectedDate = fromUnixSeconds(d->get<double>());
    // A lastError that is not a string is ignored.
    if (auto e = object.find("lastError"); e != object.end() && e->is_string()) s.lastError = e->get<std::string>();
    return s;
}

}  // namespace kavri
