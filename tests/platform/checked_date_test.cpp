/*
 * Tests CheckedDate's conversion of Unix seconds into a Date, whose range the cases place from
 * 1678-01-01 up to but not including 2262-01-01. fromUnixSeconds gives nullopt for anything
 * outside that range and for NaN. clampedFromUnixSeconds pins out-of-range input to earliest() or
 * lastSecond() and gives nullopt only for NaN. Both take either a double or whole seconds plus a
 * duration fraction, and the cases check that neither form can overflow on its way in.
 */
#include "platform/runtime/checked_date.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kavri {
namespace {

using namespace std::chrono;
using Date = CheckedDate::Date;

TEST(CheckedDateTest, NumbersOfSecondsBecomeDatesOnlyWithinTheRange) {
    // The first second of the range converts as it is; the first second of 2262 is already outside
    // it.
    const Date first = sys_days(year(1678) / 1 / 1);
    const Date end = sys_days(year(2262) / 1 / 1);
    // A negative fraction is kept as a positive part under a lower whole second: -1.25 becomes -2
    // s plus 750 ms.
    const struct {
        double seconds;
        std::optional<Date> date;
    } cases[] = {
        {0, Date{}},
        {1700000000.5, Date(seconds(1700000000)) + milliseconds(500)},
        {-1.25, Date(seconds(-2)) + milliseconds(750)},
        {1e10, std::nullopt},  // the year 2286
        {static_cast<double>(duration_cast<seconds>(first.time_since_epoch()).count()), first},
        {static_cast<double>(duration_cast<seconds>(end.time_since_epoch()).count()), std::nullopt},
        {static_cast<double>(duration_cast<seconds>(first.time_since_epoch()).count()) - 0.5, std::nullopt},
        {1e11, std::nullopt},
        {-1e11, std::nullopt},
        {1e300, std::nullopt},
        {-1e300, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {-std::numeric_limits<double>::infinity(), std::nullopt},
        {std::nan(""), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        // SCOPED_TRACE above names the failing input, since the table holds several values that
        // print alike.
        EXPECT_EQ(CheckedDate::fromUnixSeconds(c.seconds), c.date);
    }
}

TEST(CheckedDateTest, WholeSecondsAndAFractionStayWithinTheRange) {
    // latest() is the range's last instant. Its whole seconds plus a 999'999'999 ns fraction
    // rebuild it exactly, so latest() carries that fraction.
    const auto end = duration_cast<seconds>(CheckedDate::latest().time_since_epoch()).count();
    EXPECT_EQ(CheckedDate::fromUnixSeconds(end, nanoseconds(999'999'999)), CheckedDate::latest());
    EXPECT_EQ(CheckedDate::fromUnixSeconds(end + 1), std::nullopt);
    EXPECT_EQ(CheckedDate::fromUnixSeconds(end, seconds(1)), std::nullopt);
    // The int64 extremes must be refused rather than overflowing while they are converted.
    EXPECT_EQ(CheckedDate::fromUnixSeconds(std::numeric_limits<std::int64_t>::max()), std::nullopt);
    EXPECT_EQ(CheckedDate::fromUnixSeconds(std::numeric_limits<std::int64_t>::min()), std::nullopt);
    // The fraction may be negative and larger than a second: 60 s minus 61 s is -1 s, which is
    // inside the range.
    EXPECT_EQ(CheckedDate::fromUnixSeconds(std::int64_t{60}, -seconds(61)), Date(seconds(-1)));
    // A fraction of int64-max nanoseconds alone is far past the end and is refused without
    // wrapping.
    EXPECT_EQ(CheckedDate::fromUnixSeconds(std::int64_t{0}, nanoseconds(std::numeric_limits<std::int64_t>::max())),
              std::nullopt);
}

// The clamping reader maps anything beyond an end to that end. lastSecond() serves as the upper
// end, so the far future lands on a whole second.
TEST(CheckedDateTest, AReaderThatKeepsWhatItReadsHoldsFarMomentsAtTheEndsOfTheRange) {
    // In whole seconds: a Date cannot hold the years past 2262.
    const auto unix = [](sys_seconds d) { return static_cast<double>(d.time_since_epoch().count()); };
    // These are sys_seconds because a Date cannot hold them: 2300 and 9999 lie past its end.
    const sys_seconds y2300 = sys_days(year(2300) / 1 / 1);
    const sys_seconds y9999 = sys_days(year(9999) / 12 / 31);
    const Date first = sys_days(year(1678) / 1 / 1);
    const struct {
        const char* name;
        double seconds;
        std::optional<Date> date;
    } cases[] = {
        {"1970", 0, Date{}},
        {"within the range, fractions kept", 1700000000.5, Date(seconds(1700000000)) + milliseconds(500)},
        {"the range's first second", unix(floor<seconds>(first)), first},
        {"the range's last second", unix(floor<seconds>(CheckedDate::lastSecond())), CheckedDate::lastSecond()},
        {"the first second past it", unix(floor<seconds>(CheckedDate::lastSecond())) + 1, CheckedDate::lastSecond()},
        {"2262-04-11, the end of a Date", 9223372036.854775, CheckedDate::lastSecond()},
        {"2300", unix(y2300), CheckedDate::lastSecond()},
        {"9999", unix(y9999), CheckedDate::lastSecond()},
        {"1e300", 1e300, CheckedDate::lastSecond()},
        {"infinity", std::numeric_limits<double>::infinity(), CheckedDate::lastSecond()},
        {"just before 1678", unix(floor<seconds>(first)) - 0.5, CheckedDate::earliest()},
        {"far in the past", -1e11, CheckedDate::earliest()},
        {"-1e300", -1e300, CheckedDate::earliest()},
        {"minus infinity", -std::numeric_limits<double>::infinity(), CheckedDate::earliest()},
        {"not a number", std::nan(""), std::nullopt},
    };
    // Unlike fromUnixSeconds, only NaN yields nullopt here; ±infinity and ±1e300 are clamped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckedDate::clampedFromUnixSeconds(c.seconds), c.date);
    }
    // lastSecond() is 2261-12-31 23:59:59, one whole second before the range ends, while latest()
    // keeps a fraction past it.
    EXPECT_EQ(CheckedDate::lastSecond(), sys_days(year(2262) / 1 / 1) - seconds(1));

    const auto end = duration_cast<seconds>(CheckedDate::latest().time_since_epoch()).count();
    // The whole-seconds form clamps in the same way: int64 extremes, in the seconds or in the
    // fraction, go to the matching end.
    const struct {
        std::int64_t seconds;
        nanoseconds fraction;
        Date date;
    } whole[] = {
        {end, nanoseconds(999'999'999), CheckedDate::latest()},  // within the range: as it is
        {end + 1, nanoseconds(0), CheckedDate::lastSecond()},
        {std::numeric_limits<std::int64_t>::max(), nanoseconds(0), CheckedDate::lastSecond()},
        {std::numeric_limits<std::int64_t>::min(), nanoseconds(0), CheckedDate::earliest()},
        {0, nanoseconds(std::numeric_limits<std::int64_t>::max()), CheckedDate::lastSecond()},
        {0, nanoseconds(std::numeric_limits<std::int64_t>::min()), CheckedDate::earliest()},
        {60, -seconds(61), Date(seconds(-1))},
    };
    // A value inside the range, such as latest() itself or -1 s, is returned unchanged.
    for (const auto& c : whole) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(CheckedDate::clampedFromUnixSeconds(c.seconds, c.fraction), c.date);
    }
}

}  // namespace
}  // namespace kavri
