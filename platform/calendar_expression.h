// Calendar expressions as systemd reads them (systemd.time(7), "Calendar
// Events"): the weekdays, dates and wall times at which something recurs,
// and the zone those wall times are read in.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time_zone.h"

namespace morrow {

// start alone (repeat 0), or start and every repeat-th value after it, up
// to stop when there is one. A range written without a step steps by one
// unit of its field.
struct CalendarRange {
    std::int64_t start = 0;
    std::optional<std::int64_t> stop;
    std::int64_t repeat = 0;

    // systemd's order, which the normalized form lists ranges in.
    auto operator<=>(const CalendarRange &) const = default;
};

// The values of one field: those of any of its ranges, which are sorted and
// distinct. No ranges means every value.
using CalendarField = std::vector<CalendarRange>;

struct CalendarExpression {
    // Bit 0 for Monday to bit 6 for Sunday; none set for every day.
    unsigned weekdays = 0;
    CalendarField years;
    CalendarField months;
    // Counted back from the end of the month (1 is its last day) when
    // days_from_month_end.
    CalendarField days;
    bool days_from_month_end = false;
    CalendarField hours;
    CalendarField minutes;
    // Microseconds into the minute. Never empty once read: "*" is every
    // whole second.
    CalendarField microseconds;
    // The zone written after the wall time, as written ("UTC" in any case
    // reads "UTC"), and the zone itself; empty and null when none was, and
    // the wall time is read in the zone that the caller gives.
    std::string zone_name;
    std::shared_ptr<const TimeZone> zone;
};

// The expression that `text` writes, or none with what could not be read
// in `what`, short and in lower case: `bad weekday "Mox"`, `bad hour "25"`,
// `unknown time zone "Mars/Base"`. Besides what systemd 252 reads, it
// refuses leap-second zones (right/...) and takes the last word for a zone
// only when it names one, never for an abbreviation of the local zone.
std::optional<CalendarExpression> parse_calendar_expression(std::string_view text, std::string &what);

// The normalized form, as `systemd-analyze calendar` shows it.
std::string normalized(const CalendarExpression &expression);

}  // namespace morrow
