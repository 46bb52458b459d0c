#include "platform/calendar_next.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "civil_time.h"
#include "platform/calendar_expression.h"
#include "platform_support.h"

namespace {

using morrow::test::Civil;
using morrow::test::utc_unix;

using Zone = morrow::test::Owned<morrow::TimeZone>;

constexpr std::int64_t kMicrosecondsPerSecond = 1000000;

morrow::CalendarExpression parse(const std::string &text)
{
    std::string what;
    std::optional<morrow::CalendarExpression> expression = morrow::parse_calendar_expression(text, what);
    if (!expression)
        ADD_FAILURE() << text << ": " << what;
    return expression.value_or(morrow::CalendarExpression{});
}

Zone named(const char *name)
{
    Zone zone(morrow::create_named_zone(name));
    EXPECT_NE(zone, nullptr) << name;
    return zone;
}

std::int64_t microseconds(const Civil &utc)
{
    return utc_unix(utc) * kMicrosecondsPerSecond;
}

// Up to `count` instants after `after`, each after the one before.
std::vector<std::int64_t> occurrences(const morrow::CalendarExpression &expression, const morrow::TimeZone &zone,
                                      std::int64_t after, std::size_t count)
{
    std::vector<std::int64_t> found;
    while (found.size() < count) {
        std::optional<std::int64_t> next = morrow::next_occurrence(expression, zone, after);
        if (!next)
            break;
        EXPECT_GT(*next, after);
        found.push_back(after = *next);
    }
    return found;
}

TEST(CalendarNext, Occurrences)
{
    struct Case {
        const char *expression;
        const char *zone;  // null: UTC
        Civil after;       // in UTC, as are the instants
        std::vector<Civil> instants;
        bool last = false;  // none follows the instants
    } const cases[] = {
        // A skipped wall time happens as far after the change as it was
        // after its start: 02:30 CET at 03:30 CEST.
        {"*-*-* 02:30", "Europe/Berlin", {2025, 3, 29, 12}, {{2025, 3, 30, 1, 30}, {2025, 3, 31, 0, 30}}},
        // ...in order among the others, and once where a real wall time
        // lands on the same instant.
        {"*-*-* 01..03:00/20",
         "Europe/Berlin",
         {2025, 3, 29, 23, 30},
         {{2025, 3, 30, 0, 0},
          {2025, 3, 30, 0, 20},
          {2025, 3, 30, 0, 40},
          {2025, 3, 30, 1, 0},
          {2025, 3, 30, 1, 20},
          {2025, 3, 30, 1, 40},
          {2025, 3, 30, 23, 0}}},
        {"*-*-* 02,03:30",
         "Europe/Berlin",
         {2025, 3, 29, 12},
         {{2025, 3, 30, 1, 30}, {2025, 3, 31, 0, 30}, {2025, 3, 31, 1, 30}}},
        // From just after the change, too.
        {"*-*-* 02:30", "Europe/Berlin", {2025, 3, 30, 1, 20}, {{2025, 3, 30, 1, 30}, {2025, 3, 31, 0, 30}}},
        {"*-*-* 02:30", "America/New_York", {2025, 3, 8, 12}, {{2025, 3, 9, 7, 30}, {2025, 3, 10, 6, 30}}},
        // A gap of half an hour.
        {"*-*-* 02:15", "Australia/Lord_Howe", {2025, 10, 4, 12}, {{2025, 10, 4, 15, 45}, {2025, 10, 5, 15, 15}}},
        // 02:10 moves to 02:40, after the real 02:35.
        {"*:10,35",
         "Australia/Lord_Howe",
         {2025, 10, 4, 15, 29},
         {{2025, 10, 4, 15, 35}, {2025, 10, 4, 15, 40}, {2025, 10, 4, 16, 10}, {2025, 10, 4, 16, 35}}},
        // Samoa skipped 2011-12-30: its noon falls on the next day's.
        {"*-*-* 12:00",
         "Pacific/Apia",
         {2011, 12, 29},
         {{2011, 12, 29, 22}, {2011, 12, 30, 22}, {2011, 12, 31, 22}}},
        // A repeated wall time happens at its first occurrence, and the
        // repeated hour once.
        {"*-*-* 02:30", "Europe/Berlin", {2025, 10, 25, 12}, {{2025, 10, 26, 0, 30}, {2025, 10, 27, 1, 30}}},
        {"*:0/30",
         "Europe/Berlin",
         {2025, 10, 26, 0, 15},
         {{2025, 10, 26, 0, 30}, {2025, 10, 26, 2, 0}, {2025, 10, 26, 2, 30}}},
        {"*-*-* 01:30", "America/New_York", {2025, 11, 1, 12}, {{2025, 11, 2, 5, 30}, {2025, 11, 3, 6, 30}}},
        {"*-*-* 01:45", "Australia/Lord_Howe", {2025, 4, 5, 12}, {{2025, 4, 5, 14, 45}, {2025, 4, 6, 15, 15}}},
        // From within the second pass of a repeated hour, its wall times
        // have all occurred.
        {"*:0/20", "America/New_York", {2025, 11, 2, 6, 10}, {{2025, 11, 2, 7, 0}, {2025, 11, 2, 7, 20}}},
        // Dates that some months or years lack.
        {"*-02-29", nullptr, {2025, 1, 1}, {{2028, 2, 29}, {2032, 2, 29}, {2036, 2, 29}}},
        {"*-02-29", nullptr, {2196, 2, 29}, {}, true},
        {"*-*-31",
         nullptr,
         {2025, 1, 31},
         {{2025, 3, 31}, {2025, 5, 31}, {2025, 7, 31}, {2025, 8, 31}, {2025, 10, 31}}},
        {"*-02-30", nullptr, {1970, 1, 1}, {}, true},
        // Weekdays with dates.
        {"Fri *-*-13", nullptr, {2025, 1, 1}, {{2025, 6, 13}, {2026, 2, 13}, {2026, 3, 13}, {2026, 11, 13}}},
        {"Mon *-*-1..7 09:00",
         nullptr,
         {2025, 1, 1},
         {{2025, 1, 6, 9}, {2025, 2, 3, 9}, {2025, 3, 3, 9}, {2025, 4, 7, 9}}},
        {"Mon 2025-01-01", nullptr, {1970, 1, 1}, {}, true},
        {"Sat,Sun 2025-03-*",
         nullptr,
         {2025, 3, 20},
         {{2025, 3, 22}, {2025, 3, 23}, {2025, 3, 29}, {2025, 3, 30}},
         true},
        // Year ends, and the last year.
        {"*-12-31 23:59:59", nullptr, {2025, 12, 31, 23, 59, 59}, {{2026, 12, 31, 23, 59, 59}}},
        {"2025-*-* 23:00", nullptr, {2025, 12, 31, 22}, {{2025, 12, 31, 23}}, true},
        {"2025..2029/2-06-01 08:00", nullptr, {2024, 1, 1}, {{2025, 6, 1, 8}, {2027, 6, 1, 8}, {2029, 6, 1, 8}}, true},
        {"2199-12-31 23:59:59", nullptr, {1970, 1, 1}, {{2199, 12, 31, 23, 59, 59}}, true},
        {"*:*:*", nullptr, {2199, 12, 31, 23, 59, 58}, {{2199, 12, 31, 23, 59, 59}}, true},
        // The last year is the zone's.
        {"*:*:*", "America/New_York", {2200, 1, 1, 4, 59, 58}, {{2200, 1, 1, 4, 59, 59}}, true},
        // Steps.
        {"*:0/15",
         nullptr,
         {2025, 6, 1, 10, 7},
         {{2025, 6, 1, 10, 15}, {2025, 6, 1, 10, 30}, {2025, 6, 1, 10, 45}, {2025, 6, 1, 11}}},
        {"*-*-1/10",
         nullptr,
         {2025, 1, 1},
         {{2025, 1, 11}, {2025, 1, 21}, {2025, 1, 31}, {2025, 2, 1}, {2025, 2, 11}, {2025, 2, 21}, {2025, 3, 1}}},
        {"0/7:00", nullptr, {2025, 6, 1, 22}, {{2025, 6, 2, 0}, {2025, 6, 2, 7}, {2025, 6, 2, 14}, {2025, 6, 2, 21}}},
        // Into a new year as into a new day (systemd 252 goes on from
        // where the step overshot: 04:00, so 07:00).
        {"0/7:00", nullptr, {2025, 12, 31, 22}, {{2026, 1, 1, 0}, {2026, 1, 1, 7}}},
        {"*-*-1/7", nullptr, {2024, 12, 31, 12}, {{2025, 1, 1}, {2025, 1, 8}}},
        // Days from the end of the month.
        {"*-02~1 12:00", nullptr, {2027, 3, 1}, {{2028, 2, 29, 12}, {2029, 2, 28, 12}}},
        {"*-*~7/2",
         nullptr,
         {2025, 2, 1},
         {{2025, 2, 22}, {2025, 2, 24}, {2025, 2, 26}, {2025, 2, 28}, {2025, 3, 25}, {2025, 3, 27}}},
        {"*-*~1..3", nullptr, {2024, 2, 1}, {{2024, 2, 27}, {2024, 2, 28}, {2024, 2, 29}, {2024, 3, 29}}},
        // A zone written in the expression wins over the caller's.
        {"07:00 Asia/Kolkata", "Europe/Berlin", {2025, 1, 1}, {{2025, 1, 1, 1, 30}, {2025, 1, 2, 1, 30}}},
        {"daily UTC", "America/New_York", {2025, 1, 1, 12}, {{2025, 1, 2}}},
        {"@1735689600", "Europe/Berlin", {2024, 12, 31}, {{2025, 1, 1}}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.expression << " in " << (c.zone ? c.zone : "UTC") << " after "
                                        << c.after);
        Zone zone = c.zone ? named(c.zone) : nullptr;
        const morrow::TimeZone &in = zone ? *zone : morrow::TimeZone::utc();
        std::vector<std::int64_t> expected;
        for (const Civil &instant : c.instants)
            expected.push_back(microseconds(instant));
        std::vector<std::int64_t> found =
            occurrences(parse(c.expression), in, microseconds(c.after), expected.size() + (c.last ? 1 : 0));
        EXPECT_EQ(found, expected);
    }
}

TEST(CalendarNext, FractionsOfSeconds)
{
    struct Case {
        const char *expression;
        std::int64_t after;  // microseconds into 2025-01-01 UTC
        std::vector<std::int64_t> instants;
    } const cases[] = {
        {"*:*:0/0.25", 100000, {250000, 500000, 750000, 1000000, 1250000}},
        {"*:*:*", 999999, {1000000, 2000000}},
        {"*:*:*", -1, {0, 1000000}},
        {"*-*-* 07:00:00.5", 0, {25200500000, 111600500000}},
        {"*:*:58/1.5", 0, {58000000, 59500000, 118000000}},
        {"*:*:1.5..3.5", 1500000, {2500000, 3500000, 61500000}},
    };
    const std::int64_t start = microseconds({2025, 1, 1});
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.expression << " after " << c.after);
        std::vector<std::int64_t> found =
            occurrences(parse(c.expression), morrow::TimeZone::utc(), start + c.after, c.instants.size());
        for (std::int64_t &instant : found)
            instant -= start;
        EXPECT_EQ(found, c.instants);
    }
}

// Every day from 1970 to 2199 that a date-only expression names, against
// the C library's reading of each day.
TEST(CalendarNext, DatesOverEveryYear)
{
    struct Case {
        const char *expression;
        std::function<bool(const tm &, int month_length)> names;
    } const cases[] = {
        {"*-02-29", [](const tm &d, int) { return d.tm_mon == 1 && d.tm_mday == 29; }},
        {"Mon *-02-29", [](const tm &d, int) { return d.tm_mon == 1 && d.tm_mday == 29 && d.tm_wday == 1; }},
        {"Fri *-*-13", [](const tm &d, int) { return d.tm_mday == 13 && d.tm_wday == 5; }},
        {"*-*~1", [](const tm &d, int length) { return d.tm_mday == length; }},
        {"Sun *-*~1..7", [](const tm &d, int length) { return d.tm_wday == 0 && d.tm_mday > length - 7; }},
        {"Tue..Thu *-1/5-10..20/4",
         [](const tm &d, int) {
             return d.tm_mon % 5 == 0 && d.tm_mday >= 10 && d.tm_mday <= 18 && (d.tm_mday - 10) % 4 == 0 &&
                    d.tm_wday >= 2 && d.tm_wday <= 4;
         }},
        {"2030..2040/3-*-31",
         [](const tm &d, int) {
             int year = d.tm_year + 1900;
             return year >= 2030 && year <= 2039 && (year - 2030) % 3 == 0 && d.tm_mday == 31;
         }},
    };
    const time_t first = utc_unix({1970, 1, 1});
    const time_t end = utc_unix({2200, 1, 1});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expression);
        std::vector<std::int64_t> expected;
        for (time_t day = first; day < end; day += 86400) {
            tm reading{};
            gmtime_r(&day, &reading);
            tm next_month{};
            next_month.tm_year = reading.tm_year;
            next_month.tm_mon = reading.tm_mon + 1;
            next_month.tm_mday = 0;  // the last day of the reading's month
            timegm(&next_month);
            if (c.names(reading, next_month.tm_mday))
                expected.push_back(std::int64_t{day} * kMicrosecondsPerSecond);
        }
        std::vector<std::int64_t> found = occurrences(parse(c.expression), morrow::TimeZone::utc(),
                                                      std::int64_t{first} * kMicrosecondsPerSecond - 1, 100000);
        EXPECT_EQ(found, expected);
    }
}

TEST(CalendarNext, NoneAfterTheLastYear)
{
    Zone zone = named("Pacific/Kiritimati");
    for (std::int64_t after : {microseconds({2200, 1, 3}), std::numeric_limits<std::int64_t>::max()}) {
        SCOPED_TRACE(after);
        EXPECT_FALSE(morrow::next_occurrence(parse("*:*:*"), morrow::TimeZone::utc(), after));
        EXPECT_FALSE(morrow::next_occurrence(parse("*:*:*"), *zone, after));
    }
    // The last wall time of 2199 that the zone furthest behind UTC reads.
    std::optional<std::int64_t> last =
        morrow::next_occurrence(parse("*:*:* Etc/GMT+12"), *zone, microseconds({2200, 1, 1, 11, 59, 58}));
    EXPECT_EQ(last, microseconds({2200, 1, 1, 11, 59, 59}));
}

class CalendarNextSystemZone : public morrow::test::ZoneTest {};

// The caller's zone as the system gives it, in forms of TZ that CCTZ reads
// and that only the C library does.
TEST_F(CalendarNextSystemZone, FollowsTZ)
{
    for (const char *tz : {"America/New_York", "EST5EDT,M3.2.0,M11.1.0"}) {
        SCOPED_TRACE(tz);
        setenv("TZ", tz, 1);
        tzset();
        Zone zone(CFTimeZoneCopyDefault());
        std::vector<std::int64_t> found =
            occurrences(parse("*-*-* 02:30"), *zone, microseconds({2025, 3, 8, 12}), 2);
        EXPECT_EQ(found, (std::vector{microseconds({2025, 3, 9, 7, 30}), microseconds({2025, 3, 10, 6, 30})}));
    }
}

}  // namespace
