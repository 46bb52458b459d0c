// A repeating rule's occurrences, and the zone a new rule's wall times are
// read in when its calendar names none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/calendar_expression.h"
#include "platform/schedule.h"
#include "platform/time_zone.h"

namespace morrow {

// An event time (seconds since 2001-01-01 UTC) as the Unix microseconds
// that calendar expressions count in; one beyond their reach (a since in a
// damaged store) as the first or the last.
std::int64_t unix_microseconds(double event_time);
double event_time(std::int64_t unix_microseconds);

// How far ahead of the clock a rule's since may be and still be taken as
// settled. Every occurrence up to its since was carried out or missed, at
// the time the clock then read; a clock found behind it was ahead then.
// Time synchronization steps a clock that kept UTC by seconds, or minutes
// after months off (an RTC drifts a few seconds a day): occurrences within
// this were done, if early, and are not done again. A clock read in the
// wrong zone or season (an RTC kept in local time, booted before time
// sync) is off by 30 minutes at least: beyond this the rule goes on from
// now, and occurrences it passed at the wrong time come again at their
// own.
inline constexpr double kClockBackLimit = 15 * 60;

// Where a rule's occurrences are still to come from, with the clock at
// `now`: its since, or now when the clock is behind the since by more
// than kClockBackLimit.
double since_in_force(double since, double now);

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

    // The occurrence a rule with this `since` offers with the clock at
    // `now`, as the service takes it and the listings show it: the first
    // after both now and its since in force; in Unix microseconds, exact to
    // its fraction of a second; none when no occurrence is left.
    std::optional<std::int64_t> upcoming(double since, double now) const;

    // The occurrences after `after` up to `until`, as event times: how
    // many (counted one by one up to `most`, then `more`), the first and
    // the last, and the one before the last; and the first after `until`.
    struct Passed {
        std::size_t count = 0;
        bool more = false;
        std::optional<double> first;
        std::optional<double> last;
        std::optional<double> before_last;
        std::optional<double> next;
    };
    Passed passed(double after, double until, std::size_t most) const;

    const CalendarExpression &expression() const { return expression_; }
    // The zone its wall times are read in: the calendar's own, else the rule's.
    const std::shared_ptr<const TimeZone> &zone() const { return zone_; }

private:
    std::optional<std::int64_t> first_after(double after) const;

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
// the calendar writes, else the caller's (local_zone_name).
bool rule_zone_name(const CalendarExpression &expression, std::string &name, std::string &reason);

// The caller's zone by its name in the time zone database: TZ in any form
// the C library reads (a name, or a file of the database or a link to one,
// after an optional ':'), else /etc/localtime, else UTC. False, with the
// reason, when it has no such name (a POSIX rule in TZ, a copied zone file
// that /etc/timezone does not name).
bool local_zone_name(std::string &name, std::string &reason);

// True, with what to write instead in `what`, when a calendar's text ends
// with an abbreviation of the caller's zone ("07:00 EST" under
// America/New_York): systemd reads it as that zone's standard or daylight
// time, a zone file of that name as a fixed offset, so it is no zone
// either way. UTC is not one.
bool local_abbreviation(std::string_view text, std::string &what);

}  // namespace morrow
