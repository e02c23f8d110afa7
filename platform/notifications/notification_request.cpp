/*
 * Converts calendar triggers to and from wall-clock moments through the C library's local time,
 * and turns requests into JSON objects and back. fromJson accepts a request only when every
 * required field has the right type and, if there is a trigger, its fields fit an int and fireDate
 * gives a moment; any failure yields nullopt, never an exception.
 */
#include "platform/notifications/notification_request.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/runtime/checked_date.h"

namespace kavri {

CalendarDateTrigger CalendarDateTrigger::matching(Clock::WallTime date) {
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(date));
    std::tm local{};
    localtime_r(&t, &local);
    // tm_year counts from 1900 and tm_mon from 0, so tm_year 125 and tm_mon 0 give year 2025,
    // month 1.
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min};
}

std::optional<Clock::WallTime> CalendarDateTrigger::fireDate() const {
    // Fields far outside their ranges would overflow the calendar's sums.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59)
        return std::nullopt;
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    // -1 lets mktime decide whether daylight saving applies; mktime also normalizes fields, so
    // April 31 becomes May 1.
    local.tm_isdst = -1;
    errno = 0;
    const std::time_t t = std::mktime(&local);
    // -1 is also a valid result, one second before 1970, so it is an error only when errno was
    // set.
    if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
    return CheckedDate::clampedFromUnixSeconds(static_cast<std::int64_t>(t), std::chrono::nanoseconds{0});
}

nlohmann::json NotificationRequest::toJson() const {
    nlohmann::json j = {{"identifier", identifier},
                        {"body", content.body},
                        {"sound", content.defaultSound},
                        {"user_info", content.userInfo},
                        {"category", content.categoryIdentifier}};
    // The title key is written only when present, so fromJson restores a missing title rather than
    // an empty one.
    if (content.title) j["title"] = *content.title;
    if (trigger) {
        j["trigger"] = {{"year", trigger->year},
                        {"month", trigger->month},
                        {"day", trigger->day},
                        {"hour", trigger->hour},
                        {"minute", trigger->minute}};
    }
    return j;
}

std::optional<NotificationRequest> NotificationRequest::fromJson(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    try {
        NotificationRequest r;
        r.identifier = j.at("identifier").get<std::string>();
        r.content.body = j.at("body").get<std::string>();
        // Missing optional keys take the defaults of a new request.
        r.content.defaultSound = j.value("sound", false);
        if (j.contains("title")) r.content.title = j.at("title").get<std::string>();
        r.content.userInfo = j.value("user_info", std::map<std::string, std::string>{});
        r.content.categoryIdentifier = j.value("category", std::string{});
        if (j.contains("trigger")) {
            const auto& t = j.at("trigger");
            // Each field a whole number an int holds, and together a moment.
            const auto field = [&](const char* key) -> std::optional<int> {
                const auto& v = t.at(key);
                if (!v.is_number_integer()) return std::nullopt;
                // Unsigned values are checked on their own, since get<int64_t> would wrap values
                // above its maximum; 3000000000 exceeds the int maximum and is refused.
                if (v.is_number_unsigned())
                    return v.get<std::uint64_t>() <= std::uint64_t{std::numeric_limits<int>::max()}
                               ? std::optional<int>(static_cast<int>(v.get<std::uint64_t>()))
                               : std::nullopt;
                const auto n = v.get<std::int64_t>();
                if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) return std::nullopt;
                return static_cast<int>(n);
            };
            const auto year = field("year"), month = field("month"), day = field("day"), hour = field("hour"),
                       minute = field("minute");
            if (!year || !month || !day || !hour || !minute) return std::nullopt;
            r.trigger = CalendarDateTrigger{*year, *month, *day, *hour, *minute};
            // A trigger whose fields name no moment rejects the whole request.
            if (!r.trigger->fireDate()) return std::nullopt;
        }
        return r;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace kavri
