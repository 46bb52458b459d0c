// The proleptic Gregorian calendar: records, validity, and conversion and
// arithmetic between instants and local calendar readings.
#pragma once

#include <cstdint>

#include "platform/date.h"
#include "platform/time_zone.h"

struct CFGregorianDate {
    std::int32_t year;
    std::int8_t month;
    std::int8_t day;
    std::int8_t hour;
    std::int8_t minute;
    double second;
};

struct CFGregorianUnits {
    std::int32_t years;
    std::int32_t months;
    std::int32_t days;
    std::int32_t hours;
    std::int32_t minutes;
    double seconds;
};

enum : CFOptionFlags {
    kCFGregorianUnitsYears = 1 << 0,
    kCFGregorianUnitsMonths = 1 << 1,
    kCFGregorianUnitsDays = 1 << 2,
    kCFGregorianUnitsHours = 1 << 3,
    kCFGregorianUnitsMinutes = 1 << 4,
    kCFGregorianUnitsSeconds = 1 << 5,
    kCFGregorianAllUnits = 0x00FFFFFF,
};

// Checks the units named in the mask: month 1-12, day 1 to the length of
// the month in that year, hour 0-23, minute 0-59, 0 <= second < 60. Every
// year is valid.
Boolean CFGregorianDateIsValid(CFGregorianDate date, CFOptionFlags units);

// The instant that the record names as local time in the zone (UTC for a
// null zone). A reading that occurs twice means its first occurrence; one
// that a clock change skips moves forward by the length of the gap.
CFAbsoluteTime CFGregorianDateGetAbsoluteTime(CFGregorianDate date, CFTimeZoneRef zone);

// The local calendar reading of an instant in the zone (UTC for a null
// zone). Instants beyond the years that the record can hold give the
// nearest year it can hold.
CFGregorianDate CFAbsoluteTimeGetGregorianDate(CFAbsoluteTime at, CFTimeZoneRef zone);

// Years, months and days move the local calendar date and keep the
// wall-clock time (the day is clamped to the end of the month that years
// and months reach); a wall-clock time that the new date has twice keeps
// the starting offset when one of the two has it, else means the first.
// Hours, minutes and seconds then add elapsed time.
CFAbsoluteTime CFAbsoluteTimeAddGregorianUnits(CFAbsoluteTime at, CFTimeZoneRef zone,
                                               CFGregorianUnits units);

namespace morrow {

struct CivilDate {
    std::int64_t year;
    int month;
    int day;
};

bool is_leap_year(std::int64_t year);
int days_in_month(std::int64_t year, int month);
// Days since 2001-01-01, and back; any year that fits in 64 bits' worth of
// days.
std::int64_t days_from_civil(std::int64_t year, int month, int day);
CivilDate civil_from_days(std::int64_t days);

}  // namespace morrow
