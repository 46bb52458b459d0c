// A repeating rule's occurrences, and the zone a new rule's wall times are
// read in when its calendar names none.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/calendar_expression.h"
#include "platform/schedule.h"
#include "platform/time_zone.h"

namespace morrow {

// An event time (seconds since 2001-01-01 UTC) as the Unix microseconds
// that calendar expressions count in; one beyond their reach (a since in a
// damaged store) as the first or the last.
std::int64_t unix_microseconds(double event_time);
double event_time(std::int64_t unix_microseconds);

// A rule's calendar and zone, read once for the instants they give.
class RuleCalendar {
public:
    // None, with what could not be read, for a calendar or zone that does
    // not read (a store written by a later release, or damaged).
    static std::optional<RuleCalendar> read(const std::string &calendar, const std::string &zone,
                                            std::string &what);

    // The first occurrence strictly after `after`, both as event times
    // (seconds since 2001-01-01 UTC); none when no occurrence is left.
    std::optional<double> next_after(double after) const;

    const CalendarExpression &expression() const { return expression_; }
    // The zone its wall times are read in: the calendar's own, else the rule's.
    const std::shared_ptr<const TimeZone> &zone() const { return zone_; }

private:
    RuleCalendar(CalendarExpression expression, std::shared_ptr<const TimeZone> zone)
        : expression_(std::move(expression)), zone_(std::move(zone))
    {
    }

    CalendarExpression expression_;
    std::shared_ptr<const TimeZone> zone_;
};

// What is said of a stored rule whose calendar or zone does not read.
std::string unreadable_rule(const RepeatRule &rule, const std::string &what);

// The zone's name in the time zone database as a rule keeps it: the one
// the calendar writes, else the caller's (TZ, else /etc/localtime, else
// UTC, as the C library reads them). False, with the reason, when the
// caller's zone has no such name (a POSIX rule in TZ, a copied zone file).
bool rule_zone_name(const CalendarExpression &expression, std::string &name, std::string &reason);

}  // namespace morrow
