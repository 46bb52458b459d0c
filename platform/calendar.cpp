/*
 * Converts between instants, in seconds from the start of 2001, and calendar fields in a zone.
 * Both directions pass through a signed count of days: days_from_civil and civil_from_days handle
 * the date, division handles the time of day, and the TimeZone relates wall-clock seconds to
 * instants. Fractions of a second are split off first, so the steps between work on integers.
 * Adding units runs both directions in turn for years, months and days, then adds the smaller
 * units as elapsed seconds.
 */
#include "platform/calendar.h"

#include <cmath>
#include <limits>

#include "platform/floor_div.h"

namespace morrow {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Days from 0000-03-01 to 2001-01-01, the origin of the day count.
constexpr std::int64_t kDaysTo2001 = 730791;

const TimeZone &zone_or_utc(CFTimeZoneRef zone)
{
    return zone ? *zone : TimeZone::utc();
}

// Instants are split into whole seconds and a fraction so that calendar
// arithmetic is exact. Whole seconds are held within +-2^62, far beyond the
// calendar's years, so no sum below can overflow.
constexpr double kLimit = 4611686018427387904.0;

struct Split {
    std::int64_t whole;
    double fraction;
};

// Rounds down, so the fraction is not negative even before 2001: -0.25 becomes -1 and 0.75.
Split split(CFAbsoluteTime at)
{
    double whole = std::floor(at);
    // The negated comparison also catches NaN, which then takes the lower limit instead of
    // reaching a cast that is undefined for it.
    if (!(whole > -kLimit))
        return {-static_cast<std::int64_t>(kLimit), 0.0};
    if (!(whole < kLimit))
        return {static_cast<std::int64_t>(kLimit), 0.0};
    return {static_cast<std::int64_t>(whole), at - whole};
}

}  // namespace

bool is_leap_year(std::int64_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The month must already be 1 to 12, since it indexes the table unchecked.
int days_in_month(std::int64_t year, int month)
{
    static constexpr int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : kLengths[month - 1];
}

// The era-based algorithm: years counted from March, so that the leap day
// ends the year, in 400-year eras of 146097 days.
std::int64_t days_from_civil(std::int64_t year, int month, int day)
{
    // January and February belong to the March-based year that began in the previous calendar
    // year.
    year -= month <= 2;
    std::int64_t era = floor_div(year, 400);
    std::int64_t year_of_era = year - era * 400;
    // (153 * m + 2) / 5 is the number of days before month m counted from March: 0, 31, 61 and 92
    // for March to June.
    std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - kDaysTo2001;
}

CivilDate civil_from_days(std::int64_t days)
{
    days += kDaysTo2001;
    std::int64_t era = floor_div(days, 146097);
    std::int64_t day_of_era = days - era * 146097;
    // Leap days are taken out before dividing by 365. Day 1460 is the leap day that ends year 3 of
    // the era: (1460 - 1) / 365 is 3, where 1460 / 365 would give 4.
    std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Inverts the month formula of days_from_civil: day 31 gives 157 / 153 = 1, which is April,
    // and then 31 - 31 + 1 = 1 as the day.
    std::int64_t month_index = (5 * day_of_year + 2) / 153;
    int day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
    int month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
    return {year_of_era + era * 400 + (month <= 2), month, day};
}

}  // namespace morrow

using morrow::civil_from_days;
using morrow::days_from_civil;
using morrow::floor_div;

Boolean CFGregorianDateIsValid(CFGregorianDate date, CFOptionFlags units)
{
    if ((units & kCFGregorianUnitsMonths) && (date.month < 1 || date.month > 12))
        return false;
    if (units & kCFGregorianUnitsDays) {
        // The length of a month depends on the month, so its range is checked here even when the
        // mask leaves months out.
        if (date.month < 1 || date.month > 12)
            return false;
        if (date.day < 1 || date.day > morrow::days_in_month(date.year, date.month))
            return false;
    }
    if ((units & kCFGregorianUnitsHours) && (date.hour < 0 || date.hour > 23))
        return false;
    if ((units & kCFGregorianUnitsMinutes) && (date.minute < 0 || date.minute > 59))
        return false;
    // Written as a negated range so that NaN is refused too.
    if ((units & kCFGregorianUnitsSeconds) && !(date.second >= 0.0 && date.second < 60.0))
        return false;
    return true;
}

// An infinite or NaN second also gives NaN, because both fail the bound below.
CFAbsoluteTime CFGregorianDateGetAbsoluteTime(CFGregorianDate date, CFTimeZoneRef zone)
{
    // Seconds beyond a few thousand years name no instant worth keeping.
    if (!(std::fabs(date.second) < 1e11))
        return std::numeric_limits<double>::quiet_NaN();
    morrow::Split second = morrow::split(date.second);
    // Out-of-range fields carry into the larger units rather than fail.
    std::int64_t months = std::int64_t{date.year} * 12 + date.month - 1;
    std::int64_t year = floor_div(months, 12);
    int month = static_cast<int>(months - year * 12) + 1;
    // Counting from the first of the month lets any day carry: April 31 becomes May 1, and day 0
    // the last day of the month before.
    std::int64_t days = days_from_civil(year, month, 1) + date.day - 1;
    std::int64_t wall = days * morrow::kSecondsPerDay + std::int64_t{date.hour} * 3600 +
                        std::int64_t{date.minute} * 60 + second.whole;
    return static_cast<double>(morrow::zone_or_utc(zone).instant_of(wall)) + second.fraction;
}

CFGregorianDate CFAbsoluteTimeGetGregorianDate(CFAbsoluteTime at, CFTimeZoneRef zone)
{
    morrow::Split instant = morrow::split(at);
    std::int64_t wall = instant.whole + morrow::zone_or_utc(zone).offset_at(instant.whole);
    std::int64_t days = floor_div(wall, morrow::kSecondsPerDay);
    std::int64_t of_day = wall - days * morrow::kSecondsPerDay;
    morrow::CivilDate civil = civil_from_days(days);
    constexpr std::int64_t kMaxYear = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t kMinYear = std::numeric_limits<std::int32_t>::min();
    // The year is compared while still 64 bits wide, before the narrowing casts below.
    if (civil.year > kMaxYear)
        return {std::numeric_limits<std::int32_t>::max(), 12, 31, 23, 59, 59.0};
    if (civil.year < kMinYear)
        return {std::numeric_limits<std::int32_t>::min(), 1, 1, 0, 0, 0.0};
    return {static_cast<std::int32_t>(civil.year),
            static_cast<std::int8_t>(civil.month),
            static_cast<std::int8_t>(civil.day),
            static_cast<std::int8_t>(of_day / 3600),
            static_cast<std::int8_t>(of_day / 60 % 60),
            static_cast<double>(of_day % 60) + instant.fraction};
}

CFAbsoluteTime CFAbsoluteTimeAddGregorianUnits(CFAbsoluteTime at, CFTimeZoneRef zone,
                                               CFGregorianUnits units)
{
    // Infinities and NaN come back unchanged; split would turn them into finite limits.
    if (!std::isfinite(at))
        return at;
    morrow::Split instant = morrow::split(at);
    std::int64_t moved = instant.whole;
    if (units.years || units.months || units.days) {
        const morrow::TimeZone &local = morrow::zone_or_utc(zone);
        std::int64_t offset = local.offset_at(moved);
        std::int64_t wall = moved + offset;
        std::int64_t days = floor_div(wall, morrow::kSecondsPerDay);
        std::int64_t of_day = wall - days * morrow::kSecondsPerDay;
        morrow::CivilDate civil = civil_from_days(days);
        // Counts months from year 0, January being 0, so that floor_div carries in both
        // directions. January 31, 2024 plus one month is 24289: year 2024, month 2, and the day
        // becomes min(31, 29) = 29.
        std::int64_t months = civil.year * 12 + (civil.month - 1) + std::int64_t{units.years} * 12 + units.months;
        std::int64_t year = floor_div(months, 12);
        int month = static_cast<int>(months - year * 12) + 1;
        int day = std::min(civil.day, morrow::days_in_month(year, month));
        // Days are added after the clamp, so they can run on into later or earlier months.
        days = days_from_civil(year, month, day) + units.days;
        moved = local.instant_of(days * morrow::kSecondsPerDay + of_day, offset);
    }
    moved += std::int64_t{units.hours} * 3600 + std::int64_t{units.minutes} * 60;
    // Added to the instant itself: for instants before 2001 the split
    // fraction is rounded, and adding nothing must give the same instant.
    return at + static_cast<double>(moved - instant.whole) + units.seconds;
}
