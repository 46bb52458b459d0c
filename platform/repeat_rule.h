// A repeating rule's occurrences, and the zone a new rule's wall times are
// read in when its calendar names none.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/calendar_expression.h"
#include "platform/time_zone.h"

namespace morrow {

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

private:
    RuleCalendar(CalendarExpression expression, std::shared_ptr<const TimeZone> zone)
        : expression_(std::move(expression)), zone_(std::move(zone))
    {
    }

    CalendarExpression expression_;
    std::shared_ptr<const TimeZone> zone_;
};

// The zone's name in the time zone database as a rule keeps it: the one
// the calendar writes, else the caller's (TZ, else /etc/localtime, else
// UTC, as the C library reads them). False, with the reason, when the
// caller's zone has no such name (a POSIX rule in TZ, a copied zone file).
bool rule_zone_name(const CalendarExpression &expression, std::string &name, std::string &reason);

}  // namespace morrow
