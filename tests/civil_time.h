// Calendar readings for tests, and their instants computed by glibc's
// timegm rather than by the code under test.
#pragma once

#include <time.h>

#include <cmath>
#include <cstdint>
#include <ostream>

#include "platform/calendar.h"

namespace morrow::test {

struct Civil {
    std::int64_t year;
    int month;
    int day;
    int hour = 0;
    int minute = 0;
    double second = 0;
};

inline std::ostream &operator<<(std::ostream &out, const Civil &c)
{
    return out << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << ":" << c.second;
}

inline CFGregorianDate gregorian(const Civil &c)
{
    return {static_cast<std::int32_t>(c.year), static_cast<std::int8_t>(c.month),
            static_cast<std::int8_t>(c.day),   static_cast<std::int8_t>(c.hour),
            static_cast<std::int8_t>(c.minute), c.second};
}

// Unix seconds of the reading's whole seconds. timegm is proleptic
// Gregorian and takes any year that fits in an int.
inline std::int64_t utc_unix(const Civil &c)
{
    tm fields{};
    fields.tm_year = static_cast<int>(c.year - 1900);
    fields.tm_mon = c.month - 1;
    fields.tm_mday = c.day;
    fields.tm_hour = c.hour;
    fields.tm_min = c.minute;
    fields.tm_sec = static_cast<int>(std::floor(c.second));
    return timegm(&fields);
}

inline CFAbsoluteTime utc_absolute(const Civil &c)
{
    return static_cast<double>(utc_unix(c) - kUnixSecondsAtReference) + (c.second - std::floor(c.second));
}

}  // namespace morrow::test
