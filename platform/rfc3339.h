// Instants as RFC 3339 text, the one writer of every program's times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/time_zone.h"

namespace morrow {

// What becomes of an instant outside the years 0000 to 9999, which RFC
// 3339 cannot hold: no text, or its year with the digits it needs.
enum class OutsideYears { refused, written };

// "YYYY-MM-DDThh:mm:ss+hh:mm" in the zone's offset at the instant, with a
// fraction of the second (".5", ".000001") only when `microsecond` has
// one. An offset with seconds (local mean time) has no RFC 3339 form: such
// an instant is written in UTC, with "Z". Callers that hold an instant
// more finely than to the microsecond (a stored double) pass the fraction
// they mean to show.
std::optional<std::string> rfc3339(std::int64_t unix_seconds, std::int64_t microsecond, const TimeZone &zone,
                                   OutsideYears outside = OutsideYears::refused);

// The same of an instant held in Unix microseconds, as calendars hold
// their occurrences.
std::optional<std::string> rfc3339_of_microseconds(std::int64_t unix_microseconds, const TimeZone &zone,
                                                   OutsideYears outside = OutsideYears::refused);

}  // namespace morrow
