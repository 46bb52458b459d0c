// The schedule as an iCalendar file (RFC 5545), so that a calendar
// application can show when the machine will wake, power on, sleep or shut
// down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morrow {

struct CalendarEvent {
    double unix_time;  // seconds since 1970-01-01 00:00:00 UTC
    std::string event_type;
    std::optional<std::string> scheduled_by;  // UTF-8; absent for an event registered without a name
    std::int64_t seq;  // with the time, the event's key in the schedule
};

struct Calendar {
    std::string text;
    // Events left out because iCalendar cannot write their time: not a
    // number, or outside the years 0000 to 9999.
    std::size_t omitted = 0;
};

// One VEVENT per event, in the order given. DTSTART is the event's second
// in UTC, DTSTAMP is `now` (Unix seconds). The UID depends only on the
// event's key, so a calendar that imports the file again updates the
// events it has instead of adding copies.
Calendar format_calendar(const std::vector<CalendarEvent> &events, double now);

}  // namespace morrow
