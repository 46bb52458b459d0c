// The schedule as an iCalendar file (RFC 5545), so that a calendar
// application can show when the machine will wake, power on, sleep or shut
// down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/calendar_expression.h"
#include "platform/schedule.h"
#include "platform/time_zone.h"

namespace morrow {

struct CalendarEvent {
    double unix_time;  // seconds since 1970-01-01 00:00:00 UTC
    std::string event_type;
    std::optional<std::string> scheduled_by;  // UTF-8; absent for an event registered without a name
    std::int64_t seq;  // with the time, the event's key in the schedule
};

// A repeating rule with its calendar read.
struct CalendarRule {
    std::int64_t id;
    std::string event_type;
    std::string scheduled_by;  // UTF-8
    std::string repeat;        // the calendar with its zone, as the listing shows it
    CalendarExpression expression;
    std::string zone_name;     // the zone its wall times are read in, by its name in the time zone database
    std::shared_ptr<const TimeZone> zone;
    // Its next occurrence in Unix microseconds; none when none is left.
    std::optional<std::int64_t> next;
    // Its latest wake or power-on occurrence with an outcome.
    std::optional<RepeatRule::Last> last = std::nullopt;
};

struct Calendar {
    std::string text;
    // Events left out because iCalendar cannot write their time (not a
    // number, or outside the years 0000 to 9999), and rules with no
    // occurrence left.
    std::size_t omitted = 0;
};

// At most this many occurrences of a rule that RRULE cannot say.
constexpr int kListedOccurrences = 10;

// One VEVENT per event and per rule, events and rules each in the order
// given, merged by time (an event first at the same time). An event's
// DTSTART is its second in UTC; a rule's is its next occurrence, as a wall
// time in its zone followed by an RRULE that ends with 2199 as the rule's
// occurrences do, where RFC 5545 can say the rule (one VTIMEZONE per such
// zone, from the zone's clock changes), else in UTC followed by its next
// few occurrences as RDATE. A DATE-TIME is a whole second: a rule's
// instance is the second that holds an occurrence, each second once, and
// lasts that second (DURATION:PT1S) where an occurrence falls within it
// rather than at its start. DTSTAMP is `now`
// (Unix seconds). A UID depends only on the event's key or the rule's id,
// so a calendar that imports the file again updates the events it has
// instead of adding copies.
Calendar format_calendar(const std::vector<CalendarEvent> &events, const std::vector<CalendarRule> &rules,
                         double now);

}  // namespace morrow
