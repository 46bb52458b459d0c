/*
 * Checks how an instant is written as RFC 3339 text in a named zone: its offset, its fraction, and
 * years outside 0000 to 9999. Each test makes its zone by name, holds it in an owning pointer and
 * compares the whole text.
 */
#include "platform/rfc3339.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/date.h"
#include "platform/time_zone.h"

namespace {

// A unique_ptr skips its deleter when empty, so CFRelease, which must not be given null, is not
// reached when a zone could not be made.
struct Release {
    void operator()(CFTypeRef object) const { CFRelease(object); }
};
using Zone = std::unique_ptr<const morrow::TimeZone, Release>;

// 2030-03-18 07:00:00 UTC.
constexpr std::int64_t kSeven = 1900047600;

TEST(Rfc3339Test, WritesTheOffsetAndAFractionOnlyWhenThereIsOne)
{
    struct Case {
        const char *zone;
        std::int64_t unix_seconds;
        // Leading zeros of the fraction stay and trailing ones go: 1 gives .000001, 250000 gives
        // .25.
        std::int64_t microsecond;
        morrow::OutsideYears outside;
        // Empty where the year is refused: 253402300800, one second past the end of 9999, has no
        // text when refused and year 10000 when written.
        std::optional<std::string> text;
    };
    constexpr auto kRefused = morrow::OutsideYears::refused;
    constexpr auto kWritten = morrow::OutsideYears::written;
    const Case cases[] = {
        {"UTC", kSeven, 0, kRefused, "2030-03-18T07:00:00+00:00"},
        {"UTC", kSeven, 500000, kRefused, "2030-03-18T07:00:00.5+00:00"},
        {"UTC", kSeven, 1, kRefused, "2030-03-18T07:00:00.000001+00:00"},
        {"UTC", kSeven, 250000, kRefused, "2030-03-18T07:00:00.25+00:00"},
        {"Asia/Kolkata", kSeven, 0, kRefused, "2030-03-18T12:30:00+05:30"},
        {"America/St_Johns", kSeven, 0, kRefused, "2030-03-18T04:30:00-02:30"},
        {"Europe/Berlin", -1, 0, kRefused, "1970-01-01T00:59:59+01:00"},
        // Berlin's local mean time, 0:53:28 ahead: no RFC 3339 offset.
        {"Europe/Berlin", -5364662400, 0, kRefused, "1800-01-01T00:00:00Z"},
        {"UTC", -62167219200, 0, kRefused, "0000-01-01T00:00:00+00:00"},
        {"UTC", -62167219201, 0, kRefused, std::nullopt},
        {"UTC", 253402300799, 0, kRefused, "9999-12-31T23:59:59+00:00"},
        {"UTC", 253402300800, 0, kRefused, std::nullopt},
        {"UTC", 253402300800, 0, kWritten, "10000-01-01T00:00:00+00:00"},
        {"UTC", -80000000000, 0, kWritten, "-566-11-26T01:46:40+00:00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.unix_seconds));
        Zone zone(morrow::create_named_zone(c.zone));
        ASSERT_TRUE(zone);
        EXPECT_EQ(morrow::rfc3339(c.unix_seconds, c.microsecond, *zone, c.outside), c.text);
    }
}

// Division that rounds toward zero would put -500000 in second 0 with a negative fraction; it must
// round down, to second -1 plus 500000.
TEST(Rfc3339Test, MicrosecondsBeforeTheEpochKeepTheSecondThatHoldsThem)
{
    Zone zone(morrow::create_named_zone("UTC"));
    ASSERT_TRUE(zone);
    EXPECT_EQ(morrow::rfc3339_of_microseconds(-500000, *zone), "1969-12-31T23:59:59.5+00:00");
    EXPECT_EQ(morrow::rfc3339_of_microseconds(kSeven * 1000000 + 500000, *zone), "2030-03-18T07:00:00.5+00:00");
}

}  // namespace
