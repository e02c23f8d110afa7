/*
 * Parses reply text after checking its nesting depth, and reads typed members of one JSON object
 * strictly, throwing DecodingError with the member's dotted path. required and optional find a
 * member and tell apart missing from null. The typed readers then pass it through the static
 * single-value checkers, which refuse every other JSON type. A reader keeps a reference to its
 * object, so the object must outlive it.
 */
#include "api/json_fields.h"

#include <cmath>
#include <limits>

#include "platform/runtime/json_depth.h"

namespace kavri {
namespace {

[[noreturn]] void mismatch(const std::string& path, const char* expected) {
    throw DecodingError(DecodingError::Kind::typeMismatch, path, expected);
}

}  // namespace

nlohmann::json JsonFields::parse(std::string_view text, std::size_t nestingLimit) {
    // The depth is measured on the raw text, so an over-deep text is refused before the library
    // recurses into it.
    if (!JsonDepth::within(text, nestingLimit))
        throw DecodingError(DecodingError::Kind::dataCorrupted, "",
                            "nested deeper than " + std::to_string(nestingLimit));
    // With exceptions off, a syntax error yields a discarded value instead of a library exception.
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) throw notJson();
    return value;
}

DecodingError JsonFields::notJson() {
    return DecodingError(DecodingError::Kind::dataCorrupted, "", "the data is not valid JSON");
}

JsonFields::JsonFields(const nlohmann::json& object, std::string path) : object_(object), path_(std::move(path)) {
    // The check runs once here, so every later find works on an object.
    if (!object_.is_object()) mismatch(path_, "an object");
}

std::string JsonFields::pathOf(std::string_view key) const {
    // Path "meta" and key "plan" give "meta.plan"; an empty path gives "plan".
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

const nlohmann::json& JsonFields::required(std::string_view key) const {
    const auto it = object_.find(key);
    if (it == object_.end()) throw DecodingError(DecodingError::Kind::keyNotFound, pathOf(key), "");
    // A member that is present but null is a type mismatch, not keyNotFound.
    if (it->is_null()) mismatch(pathOf(key), "a value, found null");
    return *it;
}

const nlohmann::json* JsonFields::optional(std::string_view key) const {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string JsonFields::requiredString(std::string_view key) const { return stringValue(required(key), pathOf(key)); }

std::optional<std::string> JsonFields::optionalString(std::string_view key) const {
    if (const auto* v = optional(key)) return stringValue(*v, pathOf(key));
    return std::nullopt;
}

std::int64_t JsonFields::requiredInt64(std::string_view key) const { return int64Value(required(key), pathOf(key)); }

std::optional<std::int64_t> JsonFields::optionalInt64(std::string_view key) const {
    if (const auto* v = optional(key)) return int64Value(*v, pathOf(key));
    return std::nullopt;
}

double JsonFields::requiredDouble(std::string_view key) const { return doubleValue(required(key), pathOf(key)); }

std::optional<double> JsonFields::optionalDouble(std::string_view key) const {
    if (const auto* v = optional(key)) return doubleValue(*v, pathOf(key));
    return std::nullopt;
}

bool JsonFields::requiredBool(std::string_view key) const { return boolValue(required(key), pathOf(key)); }

std::optional<bool> JsonFields::optionalBool(std::string_view key) const {
    if (const auto* v = optional(key)) return boolValue(*v, pathOf(key));
    return std::nullopt;
}

std::string JsonFields::stringValue(const nlohmann::json& value, const std::string& path) {
    if (!value.is_string()) mismatch(path, "a text");
    return value.get<std::string>();
}

std::int64_t JsonFields::int64Value(const nlohmann::json& value, const std::string& path) {
    // An unsigned value above the int64 maximum, such as 9223372036854775808, falls through to the
    // mismatch.
    if (value.is_number_unsigned()) {  // (also an "integer" to the JSON library)
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        // 5.0 gives 5 while 5.5 fails; NaN fails the trunc test, and the strict upper bound
        // excludes 2^63.
        if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    mismatch(path, "a 64-bit integer");
}

double JsonFields::doubleValue(const nlohmann::json& value, const std::string& path) {
    if (!value.is_number()) mismatch(path, "a number");
    // Integers are accepted too, read as a double, so values beyond 2^53 may be rounded.
    return value.get<double>();
}

bool JsonFields::boolValue(const nlohmann::json& value, const std::string& path) {
    // 0 and 1 are not accepted as Booleans here.
    if (!value.is_boolean()) mismatch(path, "a Boolean");
    return value.get<bool>();
}

}  // namespace kavri
