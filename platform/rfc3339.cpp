/*
 * Turns an instant into RFC 3339 text in a zone's local time. The microsecond entry point splits
 * its count into whole seconds and a remainder and passes both to the seconds one. That one shifts
 * the instant by the zone's offset, splits it into date and time of day, then appends the fraction
 * and the offset.
 */
#include "platform/rfc3339.h"

#include <stdio.h>

#include <cstdlib>

#include "platform/calendar.h"
#include "platform/date.h"
#include "platform/floor_div.h"

namespace morrow {

std::optional<std::string> rfc3339(std::int64_t unix_seconds, std::int64_t microsecond, const TimeZone &zone,
                                   OutsideYears outside)
{
    constexpr std::int64_t kSecondsPerDay = 86400;
    std::int64_t at = unix_seconds - kUnixSecondsAtReference;
    std::int64_t offset = zone.offset_at(at);
    // An offset of -17762 leaves a remainder of -2 seconds, which "hh:mm" cannot show, so no
    // offset is applied.
    bool in_utc = offset % 60 != 0;
    std::int64_t local = at + (in_utc ? 0 : offset);
    // Rounding down keeps in_day within 0 to 86399 before the reference too: local -1 is day -1,
    // 23:59:59.
    std::int64_t days = floor_div(local, kSecondsPerDay);
    std::int64_t in_day = local - days * kSecondsPerDay;
    CivilDate date = civil_from_days(days);
    if (outside == OutsideYears::refused && (date.year < 0 || date.year > 9999))
        return std::nullopt;
    char text[80];
    int length = snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(date.year),
                          date.month, date.day, static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60),
                          static_cast<int>(in_day % 60));
    std::string out(text, static_cast<std::size_t>(length));
    if (microsecond != 0) {
        snprintf(text, sizeof text, ".%06lld", static_cast<long long>(microsecond));
        out += text;
        // At least one digit is not zero here, so the point is never left bare: ".500000" becomes
        // ".5".
        out.erase(out.find_last_not_of('0') + 1);
    }
    if (in_utc)
        return out + "Z";
    // The sign is written apart because the hours can be zero: -1800 gives "-00:30".
    std::int64_t minutes = std::abs(offset) / 60;
    snprintf(text, sizeof text, "%c%02lld:%02lld", offset < 0 ? '-' : '+', static_cast<long long>(minutes / 60),
             static_cast<long long>(minutes % 60));
    return out + text;
}

std::optional<std::string> rfc3339_of_microseconds(std::int64_t unix_microseconds, const TimeZone &zone,
                                                   OutsideYears outside)
{
    constexpr std::int64_t kMicroseconds = 1000000;
    // Rounding down keeps the remainder from going negative: -1 becomes second -1 and microsecond
    // 999999.
    std::int64_t seconds = floor_div(unix_microseconds, kMicroseconds);
    return rfc3339(seconds, unix_microseconds - seconds * kMicroseconds, zone, outside);
}

}  // namespace morrow
