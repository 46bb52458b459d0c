/*
 * Checks the proleptic Gregorian day arithmetic and the CFGregorianDate calls. Day counts take
 * 2001-01-01 as day 0, and leap years, month lengths and day counts are held against one another,
 * so that an error in one shows as a disagreement. The walk helper steps through long spans a day
 * at a time, converting both ways. Instants are compared with those utc_absolute gets from timegm,
 * and a null zone stands for UTC. The largest 32-bit year recurs because the date record ends
 * there while the day arithmetic must go beyond it.
 */
#include "platform/calendar.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "civil_time.h"

namespace {

using morrow::test::Civil;
using morrow::test::gregorian;
using morrow::test::utc_absolute;

using morrow::civil_from_days;
using morrow::days_from_civil;

// Kept in 64 bits, though the record's year has 32, so that kMaxYear + 1 can be formed without
// overflow.
constexpr std::int64_t kMaxYear = std::numeric_limits<std::int32_t>::max();

TEST(Calendar, LeapYears)
{
    // The last row tests the rules near the limit: kMaxYear - 47 is 2147483600, a multiple of 400
    // and so leap, while kMaxYear - 147 is 2147483500, a century that is not.
    struct Case {
        std::int64_t year;
        bool leap;
    } const cases[] = {
        {0, true},       {1, false},      {4, true},     {100, false},   {400, true},
        {1900, false},   {2000, true},    {2023, false}, {2024, true},   {2100, false},
        {2400, true},    {kMaxYear, false}, {kMaxYear - 3, true}, {kMaxYear - 147, false}, {kMaxYear - 47, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.year);
        EXPECT_EQ(morrow::is_leap_year(c.year), c.leap);
        EXPECT_EQ(morrow::days_in_month(c.year, 2), c.leap ? 29 : 28);
        // The distance between two New Years gives the year's length from the day count alone, so
        // days_from_civil must follow the same leap rule as is_leap_year.
        EXPECT_EQ(days_from_civil(c.year + 1, 1, 1) - days_from_civil(c.year, 1, 1), c.leap ? 366 : 365);
    }
}

TEST(Calendar, MonthLengths)
{
    const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // None of these years is leap, so one table with a 28-day February serves them all; 1900 is
    // the century case.
    for (std::int64_t year : {std::int64_t{2023}, std::int64_t{1900}, kMaxYear}) {
        for (int month = 1; month <= 12; month++) {
            SCOPED_TRACE(testing::Message() << year << "-" << month);
            EXPECT_EQ(morrow::days_in_month(year, month), lengths[month - 1]);
            std::int64_t next = month == 12 ? days_from_civil(year + 1, 1, 1) : days_from_civil(year, month + 1, 1);
            EXPECT_EQ(next - days_from_civil(year, month, 1), lengths[month - 1]);
        }
    }
}

TEST(Calendar, DayCountAnchors)
{
    EXPECT_EQ(days_from_civil(2001, 1, 1), 0);
    EXPECT_EQ(days_from_civil(2000, 12, 31), -1);
    // The 31 years from 1970 to 2000 hold 8 leap days: 31 * 365 + 8 = 11323.
    EXPECT_EQ(days_from_civil(1970, 1, 1), -11323);
    // 2001 years of 365 days and 486 leap days (501 fourth years, less 21
    // centuries, plus 6 fourth centuries) lie between year 0 and 2001.
    EXPECT_EQ(days_from_civil(0, 1, 1), -(2001 * 365 + 486));
    // Every 400 years hold the same number of days, wherever they start.
    for (std::int64_t year : {std::int64_t{-400}, std::int64_t{0}, std::int64_t{2001}, kMaxYear - 400}) {
        SCOPED_TRACE(year);
        EXPECT_EQ(days_from_civil(year + 400, 3, 1) - days_from_civil(year, 3, 1), 146097);
    }
}

// Walks day by day and checks each date is the calendar successor of the
// one before, and that the day count maps back to it.
void walk(std::int64_t from_year, std::int64_t to_year)
{
    std::int64_t first = days_from_civil(from_year, 1, 1);
    std::int64_t last = days_from_civil(to_year, 12, 31);
    morrow::CivilDate previous = civil_from_days(first);
    ASSERT_EQ(previous.year, from_year);
    ASSERT_EQ(previous.month, 1);
    ASSERT_EQ(previous.day, 1);
    for (std::int64_t days = first + 1; days <= last; days++) {
        morrow::CivilDate date = civil_from_days(days);
        bool next_day = date.year == previous.year && date.month == previous.month && date.day == previous.day + 1;
        // next_day alone would accept a day 32, but the step out of such a month then fails here,
        // since the previous day must equal the month's length. That also catches a month that
        // ends early.
        bool next_month = date.day == 1 && previous.day == morrow::days_in_month(previous.year, previous.month) &&
                          ((date.year == previous.year && date.month == previous.month + 1) ||
                           (date.year == previous.year + 1 && date.month == 1 && previous.month == 12));
        ASSERT_TRUE(next_day || next_month) << "day " << days << " is " << date.year << "-" << date.month << "-"
                                            << date.day;
        ASSERT_EQ(days_from_civil(date.year, date.month, date.day), days);
        previous = date;
    }
    EXPECT_EQ(previous.year, to_year);
    EXPECT_EQ(previous.month, 12);
    EXPECT_EQ(previous.day, 31);
}

TEST(Calendar, RoundTripFromBeforeYearZeroToPast2800)
{
    walk(-401, 2801);
}

TEST(Calendar, RoundTripThroughTheLargestYear)
{
    // The span is longer than a 400-year cycle and ends on the last day of year 2147483648, so
    // CivilDate must carry a year that the 32-bit record can't.
    walk(kMaxYear - 401, kMaxYear + 1);
}

TEST(Calendar, DayCountMatchesTimegm)
{
    // 7 and 400 share no factor, so the 401 years sampled meet every place in the 400-year cycle,
    // leap centuries included.
    for (std::int64_t year = 0; year <= 2800; year += 7) {
        for (int month = 1; month <= 12; month++) {
            Civil c{year, month, morrow::days_in_month(year, month)};
            SCOPED_TRACE(testing::Message() << year << "-" << month);
            ASSERT_EQ(static_cast<double>(days_from_civil(c.year, c.month, c.day) * 86400), utc_absolute(c));
        }
    }
}

TEST(Calendar, Validity)
{
    constexpr CFOptionFlags all = kCFGregorianAllUnits;
    // A NaN compares false with everything, so a check that merely rejected seconds below 0 or
    // from 60 up would let that row through. A day is judged against its month and year: 30
    // February fails for the day unit yet passes for the month unit, and a day in month 13 fails
    // too.
    struct Case {
        CFGregorianDate date;
        CFOptionFlags units;
        bool valid;
    } const cases[] = {
        {{2026, 1, 1, 0, 0, 0.0}, all, true},
        {{2026, 12, 31, 23, 59, 59.999}, all, true},
        {{2026, 0, 1, 0, 0, 0.0}, all, false},
        {{2026, 13, 1, 0, 0, 0.0}, all, false},
        {{2026, 1, 0, 0, 0, 0.0}, all, false},
        {{2026, 1, 32, 0, 0, 0.0}, all, false},
        {{2026, 4, 30, 0, 0, 0.0}, all, true},
        {{2026, 4, 31, 0, 0, 0.0}, all, false},
        {{2024, 2, 29, 0, 0, 0.0}, all, true},
        {{2023, 2, 29, 0, 0, 0.0}, all, false},
        {{1900, 2, 29, 0, 0, 0.0}, all, false},
        {{2000, 2, 29, 0, 0, 0.0}, all, true},
        {{2100, 2, 29, 0, 0, 0.0}, all, false},
        {{0, 2, 29, 0, 0, 0.0}, all, true},
        {{std::numeric_limits<std::int32_t>::max(), 12, 31, 23, 59, 59.5}, all, true},
        {{2026, 1, 1, 24, 0, 0.0}, all, false},
        {{2026, 1, 1, -1, 0, 0.0}, all, false},
        {{2026, 1, 1, 0, 60, 0.0}, all, false},
        {{2026, 1, 1, 0, -1, 0.0}, all, false},
        {{2026, 1, 1, 0, 0, 60.0}, all, false},
        {{2026, 1, 1, 0, 0, -0.001}, all, false},
        {{2026, 1, 1, 0, 0, std::nan("")}, all, false},
        // Only the named units are checked.
        {{2026, 13, 32, 24, 60, 60.0}, 0, true},
        {{2026, 1, 1, 24, 60, 60.0}, kCFGregorianUnitsYears | kCFGregorianUnitsMonths | kCFGregorianUnitsDays, true},
        {{2026, 2, 30, 0, 0, 0.0}, kCFGregorianUnitsMonths, true},
        {{2026, 2, 30, 0, 0, 0.0}, kCFGregorianUnitsDays, false},
        {{2026, 13, 1, 0, 0, 0.0}, kCFGregorianUnitsDays, false},
        {{2026, 1, 1, 24, 0, 0.0}, kCFGregorianUnitsHours, false},
        {{2026, 1, 1, 0, 60, 0.0}, kCFGregorianUnitsMinutes, false},
        {{2026, 1, 1, 0, 0, 60.0}, kCFGregorianUnitsSeconds, false},
    };
    for (const Case &c : cases) {
        // The braces widen the 8-bit fields to int; they would otherwise print as characters.
        SCOPED_TRACE(testing::Message() << c.date.year << "-" << int{c.date.month} << "-" << int{c.date.day} << " "
                                        << int{c.date.hour} << ":" << int{c.date.minute} << ":" << c.date.second
                                        << " units " << c.units);
        EXPECT_EQ(CFGregorianDateIsValid(c.date, c.units), c.valid);
    }
}

TEST(Calendar, KnownInstantsInUtc)
{
    struct Case {
        Civil date;
        CFAbsoluteTime at;
    } const cases[] = {
        {{2001, 1, 1}, 0.0},
        {{2004, 2, 10, 9, 0, 0}, 98096400.0},
        {{1970, 1, 1}, -978307200.0},
        {{2000, 12, 31, 23, 59, 59.5}, -0.5},
        {{2001, 1, 1, 0, 0, 0.25}, 0.25},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.at);
        EXPECT_EQ(CFGregorianDateGetAbsoluteTime(gregorian(c.date), nullptr), c.at);
        // An instant before 2001 must be rounded down to its day, not toward zero: -0.5 belongs to
        // day -1, with 86399.5 seconds gone, which is 23:59:59.5 on 2000-12-31.
        CFGregorianDate back = CFAbsoluteTimeGetGregorianDate(c.at, nullptr);
        EXPECT_EQ(back.year, c.date.year);
        EXPECT_EQ(back.month, c.date.month);
        EXPECT_EQ(back.day, c.date.day);
        EXPECT_EQ(back.hour, c.date.hour);
        EXPECT_EQ(back.minute, c.date.minute);
        EXPECT_EQ(back.second, c.date.second);
    }
}

TEST(Calendar, UtcConversionsMatchTimegm)
{
    // 23:59:52 is the last instant of the largest year that a double can hold: near 6.8e16 doubles
    // lie 8 seconds apart, and the next one up is already midnight of the following year.
    // 2038-01-19 03:14:08 is 2^31 Unix seconds, one more than a signed 32-bit count holds.
    const Civil cases[] = {
        {0, 1, 1},
        {0, 2, 29, 12, 0, 0},
        {1, 1, 1},
        {1600, 12, 31, 23, 59, 59},
        {1900, 3, 1, 6, 7, 8},
        {2024, 2, 29, 23, 59, 59.75},
        {2026, 3, 8, 2, 30, 0},
        {2038, 1, 19, 3, 14, 8},
        {9999, 12, 31, 23, 59, 59},
        {100000, 7, 1, 12, 0, 0},
        {kMaxYear, 1, 1},
        {kMaxYear, 12, 31, 23, 59, 52},
    };
    for (const Civil &c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":"
                                        << c.minute << ":" << c.second);
        CFAbsoluteTime at = CFGregorianDateGetAbsoluteTime(gregorian(c), nullptr);
        EXPECT_EQ(at, utc_absolute(c));
        CFGregorianDate back = CFAbsoluteTimeGetGregorianDate(at, nullptr);
        EXPECT_EQ(back.year, c.year);
        EXPECT_EQ(back.month, c.month);
        EXPECT_EQ(back.day, c.day);
        EXPECT_EQ(back.hour, c.hour);
        EXPECT_EQ(back.minute, c.minute);
        EXPECT_EQ(back.second, c.second);
    }
}

TEST(Calendar, InstantsBeyondTheRecordGiveTheNearestYear)
{
    // 1e18 seconds is about 31.7 billion years, far beyond a 32-bit year. The year must stop at
    // the limit rather than wrap, and the other fields must still form a valid date; their exact
    // values are left open.
    CFGregorianDate late = CFAbsoluteTimeGetGregorianDate(1e18, nullptr);
    EXPECT_EQ(late.year, std::numeric_limits<std::int32_t>::max());
    EXPECT_TRUE(CFGregorianDateIsValid(late, kCFGregorianAllUnits));
    CFGregorianDate early = CFAbsoluteTimeGetGregorianDate(-1e18, nullptr);
    EXPECT_EQ(early.year, std::numeric_limits<std::int32_t>::min());
    EXPECT_TRUE(CFGregorianDateIsValid(early, kCFGregorianAllUnits));
}

}  // namespace
