/*
 * Turns seconds since 2001 into local time, and spans of seconds into days, hours, minutes and
 * seconds.
 */
#include "morrowd/iso_time.h"

#include <cmath>

#include "platform/date.h"
#include "platform/rfc3339.h"
#include "platform/time_zone.h"

namespace morrow {

std::string iso_time(double at)
{
    // The zone is read once, as the C library reads TZ once for localtime.
    static const TimeZone *const zone = CFTimeZoneCopyDefault();
    // Rounded down, so that -0.5 falls in second -1, and held within 1e17 either way so that the
    // cast cannot overflow.
    auto whole = static_cast<std::int64_t>(std::floor(std::fmax(std::fmin(at, 1e17), -1e17)));
    return *rfc3339(whole + kUnixSecondsAtReference, 0, *zone, OutsideYears::written);
}

std::string duration(double seconds)
{
    // Once a larger unit is shown the smaller ones follow even at zero: 3600 gives "1 h 0 min 0
    // s".
    long long left = std::llround(std::fabs(seconds));
    std::string text;
    if (left >= 86400)
        text += std::to_string(left / 86400) + " d ";
    if (left >= 3600)
        text += std::to_string(left / 3600 % 24) + " h ";
    if (left >= 60)
        text += std::to_string(left / 60 % 60) + " min ";
    text += std::to_string(left % 60) + " s";
    return text;
}

std::string distance(double seconds)
{
    return seconds < 0 ? duration(seconds) + " ago" : "in " + duration(seconds);
}

}  // namespace morrow
