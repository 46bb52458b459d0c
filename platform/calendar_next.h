// The instants at which a calendar expression's wall times occur.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/calendar_expression.h"
#include "platform/time_zone.h"

namespace morrow {

// The first instant strictly after `after_unix_microseconds` (both in
// microseconds since 1970-01-01 00:00:00 UTC) at which the expression's
// wall time occurs in its own zone, else in `zone`; none when no such wall
// time is left (its last year is past, or none before 2200 matches).
//
// Instants are those of `systemd-analyze calendar` but for one thing: a
// wall time that a clock change skips happens as far after the change as
// it was after the change's start (02:30 in a 02:00 to 03:00 gap happens at
// 03:30), where systemd drops it. A wall time that occurs twice happens at
// its first occurrence only, and an instant is never given twice.
std::optional<std::int64_t> next_occurrence(const CalendarExpression &expression, const TimeZone &zone,
                                            std::int64_t after_unix_microseconds);

// The least value of a field from `from` to `last`; with no ranges (every
// value), `from` itself.
std::optional<std::int64_t> next_value(const CalendarField &field, std::int64_t from, std::int64_t last);

}  // namespace morrow
