#include "morrowd/iso_time.h"

#include <time.h>

#include <cmath>

#include "platform/date.h"

namespace morrow {

std::string iso_time(double at)
{
    time_t unix_seconds = static_cast<time_t>(std::floor(at + kCFAbsoluteTimeIntervalSince1970));
    tm local{};
    if (!localtime_r(&unix_seconds, &local))
        return std::to_string(unix_seconds);
    char text[40];
    std::size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string iso(text, length);
    // strftime gives +0100; the extended format wants +01:00.
    if (iso.size() >= 5)
        iso.insert(iso.size() - 2, ":");
    return iso;
}

std::string duration(double seconds)
{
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
