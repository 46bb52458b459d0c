/*
 * Tests the conversion between wall-clock readings and instants, and the adding of calendar units,
 * mostly around clock changes, then compares the two readers of zone rules with each other.
 * Instants are seconds since 2001-01-01 00:00:00 UTC; the tables spell them as UTC readings, which
 * utc_absolute turns into numbers. The fixture's helpers choose a zone through the TZ variable,
 * which the whole process shares, so a zone has to be used before the next helper call changes it.
 */
#include "platform/calendar.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "civil_time.h"
#include "platform_support.h"
#include "platform/zone_rules.h"

namespace {

using morrow::test::Civil;
using morrow::test::gregorian;
using morrow::test::utc_absolute;

// The largest year that fits in 32 bits, so arithmetic that steps past it in an int32 would
// overflow.
constexpr std::int32_t kMaxYear = 2147483647;

using Zone = morrow::test::Owned<morrow::TimeZone>;

// Compares field by field, so a failure shows which one differs. Seconds are compared exactly,
// fraction included, as the Kathmandu case with its half second needs.
void expect_reading(CFGregorianDate reading, const Civil &expected)
{
    EXPECT_EQ(reading.year, expected.year);
    EXPECT_EQ(reading.month, expected.month);
    EXPECT_EQ(reading.day, expected.day);
    EXPECT_EQ(reading.hour, expected.hour);
    EXPECT_EQ(reading.minute, expected.minute);
    EXPECT_EQ(reading.second, expected.second);
}

class TimeZoneTest : public morrow::test::ZoneTest {
protected:
    // TZ is left set on return, and has to be: the zone object reads its rules at first use, not
    // here, as RulesAreReadOnceWhenFirstUsed shows. Two zones made in a row and used afterwards
    // would both follow the second name.
    static Zone zone(const char *name)
    {
        setenv("TZ", name, 1);
        return Zone(CFTimeZoneCopyDefault());
    }

    using Rules = std::unique_ptr<const morrow::ZoneRules>;

    static Rules libc_rules(const char *tz)
    {
        setenv("TZ", tz, 1);
        return morrow::libc_zone_rules();
    }

    // The result is null for a TZ value that this reader leaves to the C library, so callers check
    // it before they use it.
    static Rules cctz_rules(const char *tz)
    {
        setenv("TZ", tz, 1);
        return morrow::cctz_zone_rules();
    }
};

// Takes each reading to an instant and back. The reading that comes back differs from the one put
// in only for skipped times. Such a time is converted with the offset in force before the change:
// 02:30 in New York on 2026-03-08 at -5 h is 07:30 UTC, which the clock, by then at -4 h, shows as
// 03:30.
TEST_F(TimeZoneTest, WallTimeToInstant)
{
    struct Case {
        const char *zone;
        Civil wall;
        Civil at_utc;
        Civil reads;  // the local reading of the resulting instant
        const char *abbreviation;
    } const cases[] = {
        {"America/New_York", {2026, 7, 1, 12, 0}, {2026, 7, 1, 16, 0}, {2026, 7, 1, 12, 0}, "EDT"},
        {"America/New_York", {2026, 3, 8, 1, 59, 59}, {2026, 3, 8, 6, 59, 59}, {2026, 3, 8, 1, 59, 59}, "EST"},
        // Skipped: forward by the hour's gap.
        {"America/New_York", {2026, 3, 8, 2, 0}, {2026, 3, 8, 7, 0}, {2026, 3, 8, 3, 0}, "EDT"},
        {"America/New_York", {2026, 3, 8, 2, 30}, {2026, 3, 8, 7, 30}, {2026, 3, 8, 3, 30}, "EDT"},
        {"America/New_York", {2026, 3, 8, 3, 0}, {2026, 3, 8, 7, 0}, {2026, 3, 8, 3, 0}, "EDT"},
        // Repeated: the first occurrence, still on daylight time.
        {"America/New_York", {2026, 11, 1, 1, 0}, {2026, 11, 1, 5, 0}, {2026, 11, 1, 1, 0}, "EDT"},
        {"America/New_York", {2026, 11, 1, 1, 30}, {2026, 11, 1, 5, 30}, {2026, 11, 1, 1, 30}, "EDT"},
        {"America/New_York", {2026, 11, 1, 2, 0}, {2026, 11, 1, 7, 0}, {2026, 11, 1, 2, 0}, "EST"},
        {"Europe/Berlin", {2026, 1, 15, 12, 0}, {2026, 1, 15, 11, 0}, {2026, 1, 15, 12, 0}, "CET"},
        {"Europe/Berlin", {2026, 3, 29, 2, 30}, {2026, 3, 29, 1, 30}, {2026, 3, 29, 3, 30}, "CEST"},
        {"Europe/Berlin", {2026, 10, 25, 2, 30}, {2026, 10, 25, 0, 30}, {2026, 10, 25, 2, 30}, "CEST"},
        {"Europe/Berlin", {2026, 10, 25, 3, 0}, {2026, 10, 25, 2, 0}, {2026, 10, 25, 3, 0}, "CET"},
        // A 30-minute change: 02:00 becomes 02:30 in spring, 02:00 goes back
        // to 01:30 in autumn.
        {"Australia/Lord_Howe", {2026, 10, 4, 1, 59}, {2026, 10, 3, 15, 29}, {2026, 10, 4, 1, 59}, "+1030"},
        {"Australia/Lord_Howe", {2026, 10, 4, 2, 15}, {2026, 10, 3, 15, 45}, {2026, 10, 4, 2, 45}, "+11"},
        {"Australia/Lord_Howe", {2026, 10, 4, 2, 30}, {2026, 10, 3, 15, 30}, {2026, 10, 4, 2, 30}, "+11"},
        {"Australia/Lord_Howe", {2026, 4, 5, 1, 29}, {2026, 4, 4, 14, 29}, {2026, 4, 5, 1, 29}, "+11"},
        {"Australia/Lord_Howe", {2026, 4, 5, 1, 45}, {2026, 4, 4, 14, 45}, {2026, 4, 5, 1, 45}, "+11"},
        {"Australia/Lord_Howe", {2026, 4, 5, 2, 0}, {2026, 4, 4, 15, 30}, {2026, 4, 5, 2, 0}, "+1030"},
        {"Asia/Kolkata", {2026, 6, 15, 12, 0}, {2026, 6, 15, 6, 30}, {2026, 6, 15, 12, 0}, "IST"},
        {"Asia/Kathmandu", {2026, 6, 15, 12, 0, 0.5}, {2026, 6, 15, 6, 15, 0.5}, {2026, 6, 15, 12, 0, 0.5}, "+0545"},
        // Samoa skipped the whole of 2011-12-30.
        {"Pacific/Apia", {2011, 12, 30, 12, 0}, {2011, 12, 30, 22, 0}, {2011, 12, 31, 12, 0}, "+14"},
        // Far future years still follow the daylight saving rule.
        {"America/New_York", {100000, 3, 12, 2, 30}, {100000, 3, 12, 7, 30}, {100000, 3, 12, 3, 30}, "EDT"},
        {"America/New_York", {100000, 1, 1, 12, 0}, {100000, 1, 1, 17, 0}, {100000, 1, 1, 12, 0}, "EST"},
        {"America/New_York", {kMaxYear, 7, 1, 12, 0}, {kMaxYear, 7, 1, 16, 0}, {kMaxYear, 7, 1, 12, 0}, "EDT"},
        {"America/New_York", {kMaxYear, 12, 31, 12, 0}, {kMaxYear, 12, 31, 17, 0}, {kMaxYear, 12, 31, 12, 0}, "EST"},
        {"Europe/Berlin", {kMaxYear, 7, 1, 12, 0}, {kMaxYear, 7, 1, 10, 0}, {kMaxYear, 7, 1, 12, 0}, "CEST"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.zone << " " << c.wall);
        Zone local = zone(c.zone);
        CFAbsoluteTime at = CFGregorianDateGetAbsoluteTime(gregorian(c.wall), local.get());
        // Exact equality holds even in the last years, where neighbouring doubles are 8 s apart:
        // those rows use whole hours, and 3600 is a multiple of 8.
        EXPECT_EQ(at, utc_absolute(c.at_utc));
        expect_reading(CFAbsoluteTimeGetGregorianDate(at, local.get()), c.reads);
        // Rounds down on both sides of 2001. A cast alone would round toward zero and put -0.5 in
        // second 0 instead of second -1.
        EXPECT_EQ(local->abbreviation_at(static_cast<std::int64_t>(std::floor(at))), c.abbreviation);
    }
}

// Reading to instant yields the first occurrence, so the second can only be reached from an
// instant. New York goes back at 06:00 UTC; 06:30 UTC is therefore at -5 h and reads 01:30, as
// 05:30 UTC did at -4 h. Lord Howe goes back at 15:00 UTC, so 15:15 UTC at +10:30 reads 01:45.
TEST_F(TimeZoneTest, SecondOccurrenceOfARepeatedReadingReadsBack)
{
    Zone local = zone("America/New_York");
    expect_reading(CFAbsoluteTimeGetGregorianDate(utc_absolute({2026, 11, 1, 6, 30}), local.get()), {2026, 11, 1, 1, 30});
    local = zone("Australia/Lord_Howe");
    expect_reading(CFAbsoluteTimeGetGregorianDate(utc_absolute({2026, 4, 4, 15, 15}), local.get()), {2026, 4, 5, 1, 45});
}

// The offset that a reading gets (including the way a skipped reading
// moves) must be the same 400 years on and in the largest years, since the
// calendar and every recurring rule repeat with that period.
TEST_F(TimeZoneTest, OffsetsRepeatEvery400Years)
{
    for (const char *name : {"America/New_York", "Europe/Berlin", "Australia/Lord_Howe"}) {
        Zone local = zone(name);
        // Gives one entry for each tested reading of a year, in a fixed order, so that the lists
        // of two years can be compared whole.
        auto offsets = [&](std::int32_t year) {
            std::vector<double> result;
            // Days stop at 28 because every month has them; each year thus gives 12 * 28 * 2 = 672
            // entries, leap year or not.
            for (int month = 1; month <= 12; month++)
                for (int day = 1; day <= 28; day++)
                    // 01:44 and 02:16 fall in the hours that clock changes
                    // skip or repeat, and are multiples of 8 s, the spacing
                    // of doubles in the largest years, so no rounding blurs
                    // the offsets.
                    for (int minute : {104, 136}) {
                        Civil reading{year, month, day, minute / 60, minute % 60};
                        // The same reading is taken once as local time and once as UTC, and the
                        // difference is the zone's offset with its sign turned: 18000 for New York
                        // in winter, 14400 in summer. A skipped reading gives the value from
                        // before the change, so 02:16 on 2026-03-08 gives 18000.
                        result.push_back(CFGregorianDateGetAbsoluteTime(gregorian(reading), local.get()) -
                                         utc_absolute(reading));
                    }
            return result;
        };
        std::vector<double> base = offsets(2026);
        // Each year lies a multiple of 400 after 2026: 400, 98000, and 5368704 * 400 = 2147481600
        // for kMaxYear - 21.
        for (std::int32_t year : {2426, 100026, kMaxYear - 21}) {
            SCOPED_TRACE(testing::Message() << name << " " << year);
            EXPECT_EQ(offsets(year), base);
        }
    }
}

// Both ends are given in UTC while the units are applied in the zone, so a clock change in between
// shows as a shift of the UTC time. The rows fix the order of the steps: years and months first,
// then days, then elapsed time.
TEST_F(TimeZoneTest, AddGregorianUnits)
{
    struct Case {
        const char *zone;  // null for UTC
        Civil from_utc;
        // Years, months, days, hours, minutes, seconds. For {0, 0, 1, 2, 3, 4.5} from 17:00 UTC on
        // March 7, noon in New York, the day leads to noon on March 8, now 16:00 UTC, and the rest
        // is added as elapsed time: 18:03:04.5 UTC.
        CFGregorianUnits units;
        // Where the starting offset is neither of the two, the first occurrence counts: in 1800
        // New York is 4:56:02 behind UTC, so 06:26:02 UTC reads 01:30, and 226 years later 01:30
        // is taken at -4 h, which is 05:30 UTC. In the last row the years lead to July of kMaxYear
        // - 1 and the six months to January of kMaxYear, so the year stays in range.
        Civil to_utc;
    } const cases[] = {
        // Days keep the wall-clock time: 23 h across a spring-forward
        // night, 25 h across a fall-back night.
        {"America/New_York", {2026, 3, 7, 17, 0}, {0, 0, 1, 0, 0, 0}, {2026, 3, 8, 16, 0}},
        {"America/New_York", {2026, 10, 31, 16, 0}, {0, 0, 1, 0, 0, 0}, {2026, 11, 1, 17, 0}},
        {"America/New_York", {2026, 3, 9, 16, 0}, {0, 0, -2, 0, 0, 0}, {2026, 3, 7, 17, 0}},
        {"Australia/Lord_Howe", {2026, 10, 3, 1, 0}, {0, 0, 1, 0, 0, 0}, {2026, 10, 4, 0, 30}},
        // Onto a skipped reading: forward by the gap.
        {"America/New_York", {2026, 3, 7, 7, 30}, {0, 0, 1, 0, 0, 0}, {2026, 3, 8, 7, 30}},
        {"Europe/Berlin", {2026, 3, 28, 1, 30}, {0, 0, 1, 0, 0, 0}, {2026, 3, 29, 1, 30}},
        {"Australia/Lord_Howe", {2026, 10, 2, 15, 45}, {0, 0, 1, 0, 0, 0}, {2026, 10, 3, 15, 45}},
        // Onto a repeated reading: the starting offset when it is one of
        // the two...
        {"America/New_York", {2026, 10, 31, 5, 30}, {0, 0, 1, 0, 0, 0}, {2026, 11, 1, 5, 30}},
        {"America/New_York", {2026, 11, 2, 6, 30}, {0, 0, -1, 0, 0, 0}, {2026, 11, 1, 6, 30}},
        {"Europe/Berlin", {2026, 10, 24, 0, 30}, {0, 0, 1, 0, 0, 0}, {2026, 10, 25, 0, 30}},
        {"Europe/Berlin", {2026, 10, 26, 1, 30}, {0, 0, -1, 0, 0, 0}, {2026, 10, 25, 1, 30}},
        {"Australia/Lord_Howe", {2026, 4, 3, 14, 45}, {0, 0, 1, 0, 0, 0}, {2026, 4, 4, 14, 45}},
        {"Australia/Lord_Howe", {2026, 4, 5, 15, 15}, {0, 0, -1, 0, 0, 0}, {2026, 4, 4, 15, 15}},
        // ...else the first occurrence: local mean time in 1800, +10:00
        // on Lord Howe in 1976.
        {"America/New_York", {1800, 11, 1, 6, 26, 2}, {226, 0, 0, 0, 0, 0}, {2026, 11, 1, 5, 30}},
        {"Australia/Lord_Howe", {1976, 4, 4, 15, 45}, {50, 0, 0, 0, 0, 0}, {2026, 4, 4, 14, 45}},
        // Hours, minutes and seconds are elapsed time.
        {"America/New_York", {2026, 3, 8, 6, 30}, {0, 0, 0, 1, 0, 0}, {2026, 3, 8, 7, 30}},
        {"America/New_York", {2026, 11, 1, 5, 30}, {0, 0, 0, 0, 60, 0}, {2026, 11, 1, 6, 30}},
        {"Australia/Lord_Howe", {2026, 10, 3, 15, 15}, {0, 0, 0, 0, 0, 1800.0}, {2026, 10, 3, 15, 45}},
        {"America/New_York", {2026, 3, 7, 17, 0}, {0, 0, 1, 2, 3, 4.5}, {2026, 3, 8, 18, 3, 4.5}},
        // Years and months clamp the day to the month's end, before days
        // are added.
        {nullptr, {2024, 1, 31, 12, 0}, {0, 1, 0, 0, 0, 0}, {2024, 2, 29, 12, 0}},
        {nullptr, {2023, 1, 31, 12, 0}, {0, 1, 0, 0, 0, 0}, {2023, 2, 28, 12, 0}},
        {nullptr, {2024, 3, 31, 12, 0}, {0, -1, 0, 0, 0, 0}, {2024, 2, 29, 12, 0}},
        {nullptr, {2026, 10, 31, 12, 0}, {0, 1, 0, 0, 0, 0}, {2026, 11, 30, 12, 0}},
        {nullptr, {2024, 2, 29, 12, 0}, {1, 0, 0, 0, 0, 0}, {2025, 2, 28, 12, 0}},
        {nullptr, {2024, 2, 29, 12, 0}, {4, 0, 0, 0, 0, 0}, {2028, 2, 29, 12, 0}},
        {nullptr, {2096, 2, 29, 12, 0}, {4, 0, 0, 0, 0, 0}, {2100, 2, 28, 12, 0}},
        {nullptr, {2026, 1, 31, 12, 0}, {0, 13, 0, 0, 0, 0}, {2027, 2, 28, 12, 0}},
        {nullptr, {2026, 5, 15, 12, 0}, {0, -17, 0, 0, 0, 0}, {2024, 12, 15, 12, 0}},
        {nullptr, {2024, 1, 31, 12, 0}, {0, 1, 1, 0, 0, 0}, {2024, 3, 1, 12, 0}},
        {nullptr, {1900, 2, 28, 12, 0}, {0, 0, 1, 0, 0, 0}, {1900, 3, 1, 12, 0}},
        {nullptr, {2000, 2, 28, 12, 0}, {0, 0, 1, 0, 0, 0}, {2000, 2, 29, 12, 0}},
        {"America/New_York", {2026, 2, 28, 17, 0}, {0, 1, 0, 0, 0, 0}, {2026, 3, 28, 16, 0}},
        {"Asia/Kathmandu", {2026, 1, 31, 6, 15}, {0, 1, 0, 0, 0, 0}, {2026, 2, 28, 6, 15}},
        // Far future: the rule still applies in the last years.
        {"America/New_York", {2026, 7, 1, 16, 0}, {98000, 0, 0, 0, 0, 0}, {100026, 7, 1, 16, 0}},
        {"America/New_York", {2026, 7, 1, 16, 0}, {kMaxYear - 2027, 6, 0, 0, 0, 0}, {kMaxYear, 1, 1, 17, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.zone ? c.zone : "UTC") << " from " << c.from_utc << " to "
                                        << c.to_utc);
        // An empty Zone stands for UTC, passed on as a null pointer.
        Zone local = c.zone ? zone(c.zone) : Zone();
        EXPECT_EQ(CFAbsoluteTimeAddGregorianUnits(utc_absolute(c.from_utc), local.get(), c.units), utc_absolute(c.to_utc));
    }
}

// "+0 +30" is exactly 1800 s after now and "+0 +0" is now, to the last
// bit of the fraction of a second, before and after 2001 alike.
TEST_F(TimeZoneTest, ElapsedUnitsAreExact)
{
    // Values whose last bits are easily lost: fractions with no exact binary form, the smallest
    // positive double (5e-324), and instants before 2001, which are negative.
    const CFAbsoluteTime starts[] = {
        98096400.123456789, 1e9 + 1.0 / 3, 0.1, 5e-324, -0.3, -0.1, -1234567.891, -977000000.37,
    };
    // Pairs the units with the seconds they amount to. The zero step must give the start back
    // unchanged, even 5e-324.
    struct Step {
        CFGregorianUnits units;
        double seconds;
    } const steps[] = {
        {{0, 0, 0, 0, 0, 0}, 0},
        {{0, 0, 0, 0, 30, 0}, 1800},
        {{0, 0, 0, 1, 0, 0}, 3600},
        {{0, 0, 0, 0, -30, 0}, -1800},
    };
    Zone local = zone("America/New_York");
    // The cast gives both list elements one pointer type, which the braced list needs.
    for (const morrow::TimeZone *z : {static_cast<const morrow::TimeZone *>(nullptr), local.get()})
        for (CFAbsoluteTime start : starts)
            for (const Step &step : steps) {
                SCOPED_TRACE(testing::Message() << std::hexfloat << start << " + " << step.seconds << " s"
                                                << (z ? " local" : " UTC"));
                CFAbsoluteTime moved = CFAbsoluteTimeAddGregorianUnits(start, z, step.units);
                // The expected value is a single addition, rounded once. A result put together
                // again from date and time fields would be rounded more than once and could differ
                // in the last bits.
                EXPECT_EQ(std::bit_cast<std::uint64_t>(moved), std::bit_cast<std::uint64_t>(start + step.seconds))
                    << std::hexfloat << moved;
            }
}

// The cast drops a fraction, so this is for readings in whole seconds, which is what its callers
// pass.
std::int64_t utc_seconds(const Civil &reading)
{
    return static_cast<std::int64_t>(utc_absolute(reading));
}

// Every zone the database lists, read by both readers: the same offsets and
// abbreviations on each side of every change from 1900 to 2050 and at
// instants between, and the same instants for readings around each change,
// with and without a preferred offset.
TEST_F(TimeZoneTest, ReadersAgreeInEveryZone)
{
    std::ifstream table("/usr/share/zoneinfo/zone1970.tab");
    // Stops here, since without the table the loop would compare nothing.
    ASSERT_TRUE(table) << "tzdata's zone1970.tab cannot be read";
    // Subtracting this from a civil time gives seconds on the wall clock since 2001, with no
    // offset applied: the form in which instant_of takes a reading.
    const cctz::civil_second reference(2001, 1, 1, 0, 0, 0);
    const std::int64_t first = utc_seconds({1900, 1, 1, 0, 0});
    const std::int64_t last = utc_seconds({2050, 1, 1, 0, 0});
    int zones = 0;
    std::string line;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string codes, coordinates, name;
        // The first three columns hold no spaces, so >> separates them; what follows the name is
        // not read.
        fields >> codes >> coordinates >> name;
        SCOPED_TRACE(name);
        Rules libc = libc_rules(name.c_str());
        Rules cctz = cctz_rules(name.c_str());
        ASSERT_TRUE(cctz);
        // Loaded directly from cctz only to find where the changes are. The values compared below
        // come from the two readers.
        cctz::time_zone zone;
        ASSERT_TRUE(cctz::load_time_zone(name, &zone));
        zones++;

        auto agree_at = [&](std::int64_t instant) {
            EXPECT_EQ(cctz->offset_at(instant), libc->offset_at(instant)) << "at " << instant;
            EXPECT_EQ(cctz->abbreviation_at(instant), libc->abbreviation_at(instant)) << "at " << instant;
        };
        // The step is 97 days and 7919 s, not a whole number of days, so the time of day shifts
        // from sample to sample.
        for (std::int64_t instant = first; instant < last; instant += 97 * 86400 + 7919)
            agree_at(instant);
        // cctz counts from 1970 and the readers from 2001, so the difference is added here and
        // taken off again for `instant`.
        auto point = cctz::time_point<cctz::seconds>(cctz::seconds(first + kUnixSecondsAtReference));
        cctz::time_zone::civil_transition change;
        while (zone.next_transition(point, &change)) {
            // next_transition tells the change only as wall times. Looking up the reading it jumps
            // to gives its instant, whether that reading occurs once (clock forward) or twice
            // (clock back). Storing it in `point` is also what moves the loop on to the following
            // change.
            point = zone.lookup(change.to).trans;
            std::int64_t instant = point.time_since_epoch().count() - kUnixSecondsAtReference;
            if (instant >= last)
                break;
            // The second before the change still has the old rules and the change itself has the
            // new ones, so a reader that is off by one second shows up here.
            for (std::int64_t near : {instant - 1, instant, instant + 1})
                agree_at(near);
            // The wall reading at which the old offset ends, for example 02:00 for both of New
            // York's changes in 2026.
            std::int64_t from = change.from - reference;
            std::int64_t before = libc->offset_at(instant - 1);
            std::int64_t after = libc->offset_at(instant);
            // For New York in spring these are 01:30, 02:00, 02:30 and 03:00, on both sides of the
            // gap and in it; in autumn 01:30, 02:00, 02:30 and 01:00, of which 01:30 and 01:00
            // occur twice. Each is tried with no preferred offset, the old one and the new one.
            // The -1 in the message means no preference.
            for (std::int64_t wall : {from - 1800, from, from + 1800, change.to - reference})
                for (std::optional<std::int64_t> preferred : {std::optional<std::int64_t>(), std::optional(before),
                                                              std::optional(after)})
                    EXPECT_EQ(cctz->instant_of(wall, preferred), libc->instant_of(wall, preferred))
                        << "reading " << wall << " preferring " << preferred.value_or(-1);
        }
    }
    // Keeps the test from passing on a table that is cut short or read wrongly, with few zones
    // compared.
    EXPECT_GT(zones, 300);
}

// TZ as the C library reads it: the forms that name no zone file are left
// to it, and the others give what it gives.
TEST_F(TimeZoneTest, FormsOfTZ)
{
    // July, when daylight time is in force in New York and Berlin: the expected -4 h and +2 h
    // cannot be mistaken for their standard -5 h and +1 h.
    const std::int64_t summer = utc_seconds({2040, 7, 1, 12, 0});
    for (const char *rule : {"EST5EDT,M3.2.0,M11.1.0", "<+0330>-3:30", "", ":", "No/Such_Zone", "Fixed/UTC+01:00"}) {
        SCOPED_TRACE(rule);
        EXPECT_FALSE(cctz_rules(rule));
    }
    // In a rule string the number counts hours west of Greenwich, so EST5 is -5 h and EDT, one
    // hour ahead of it, is -4 h. The same string then goes through CFTimeZoneCopyDefault, which
    // has to give the C library's answer although the cctz reader has none.
    Rules rule = libc_rules("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(rule->offset_at(summer), -4 * 3600);
    EXPECT_EQ(rule->abbreviation_at(summer), "EDT");
    EXPECT_EQ(zone("EST5EDT,M3.2.0,M11.1.0")->offset_at(summer), -4 * 3600);
    // An unknown name is UTC.
    EXPECT_EQ(zone("No/Such_Zone")->offset_at(summer), 0);

    // A bare name, a name after a colon and the full path of a zone file must all lead to the same
    // rules.
    for (const char *name : {"Europe/Berlin", ":Europe/Berlin", "/usr/share/zoneinfo/Europe/Berlin"}) {
        SCOPED_TRACE(name);
        Rules cctz = cctz_rules(name);
        ASSERT_TRUE(cctz);
        EXPECT_EQ(cctz->offset_at(summer), 2 * 3600);
        EXPECT_EQ(cctz->abbreviation_at(summer), "CEST");
        EXPECT_EQ(zone(name)->abbreviation_at(summer), "CEST");
    }

    // Unset: /etc/localtime, as the C library reads it.
    unsetenv("TZ");
    Rules cctz = morrow::cctz_zone_rules();
    ASSERT_TRUE(cctz);
    Rules libc = morrow::libc_zone_rules();
    // A winter and a summer instant, so that both offsets are compared if the machine's own zone
    // has daylight time.
    for (std::int64_t instant : {utc_seconds({2026, 1, 15, 12, 0}), summer})
        EXPECT_EQ(cctz->offset_at(instant), libc->offset_at(instant));
}

// A zone object keeps the rules it read first, whatever TZ says later.
TEST_F(TimeZoneTest, RulesAreReadOnceWhenFirstUsed)
{
    const std::int64_t summer = utc_seconds({2040, 7, 1, 12, 0});
    setenv("TZ", "Europe/Berlin", 1);
    // Made under Berlin but not yet asked for anything, so no rules have been read.
    Zone made(CFTimeZoneCopyDefault());
    setenv("TZ", "America/New_York", 1);
    // The first use comes after TZ has changed, so New York's rules are read: -4 h, where Berlin
    // would give +2 h. From here on they stay, and the switch to Kolkata (+5:30) below has no
    // effect.
    EXPECT_EQ(made->offset_at(summer), -4 * 3600);
    setenv("TZ", "Asia/Kolkata", 1);
    EXPECT_EQ(made->offset_at(summer), -4 * 3600);
}

}  // namespace
