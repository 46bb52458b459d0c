/*
 * Turns the events the store took into log lines and at most one action. One pass sorts them into
 * sleeps, shutdowns and timed wakes, keeping the first time and name of the sleeps and of the
 * shutdowns, with the rows to settle again if the action never happens. After the pass the two
 * kinds are merged, a power-off taking the sleeps along.
 */
#include "morrowd/dispatch.h"

#include <syslog.h>

#include "morrowd/iso_time.h"
#include "morrowd/rule_occurrences.h"
#include "platform/power_event.h"

namespace morrow {
namespace {

// With a count of 3, "x" becomes "x and 2 more due with it".
std::string and_more(const std::string &what, std::size_t count)
{
    return count > 1 ? what + " and " + std::to_string(count - 1) + " more due with it" : what;
}

}  // namespace

std::string event_name(const ScheduledEvent &event)
{
    std::string what = event.event_type + " at " + iso_time(event.time);
    if (is_occurrence(event))
        what += " (repeating)";
    return what;
}

Dispatch dispatch(const std::vector<ScheduledEvent> &taken, const Lateness &late,
                  const std::map<std::int64_t, Backlog> &backlogs)
{
    Dispatch result;
    std::optional<std::string> suspend, power_off;
    double suspend_at = 0, power_off_at = 0;
    std::size_t suspends = 0, power_offs = 0;
    std::vector<Settlement> sleeps, shutdowns;
    for (const ScheduledEvent &event : taken) {
        std::string what = event_name(event);
        bool missed = event.state == EventState::missed;
        auto found = late.find({event.time, event.seq});
        double lateness = found == late.end() ? 0 : found->second;
        auto backlog = is_occurrence(event) ? backlogs.find(rule_of(event)) : backlogs.end();
        // A backlog line covers a miss too, so an occurrence that has one gets no separate missed
        // line.
        if (backlog != backlogs.end())
            result.lines.push_back(
                {LOG_WARNING, backlog_line(event, backlog->second, missed ? std::optional(lateness) : std::nullopt)});
        else if (missed)
            result.lines.push_back({LOG_WARNING, what + " missed: " + duration(lateness) + " late"});
        if (missed)
            continue;
        // Any type but a sleep picks shutdowns here, but timed wakes leave the loop before undo is
        // used.
        std::vector<Settlement> &undo = is_type(event.event_type, EventType::sleep) ? sleeps : shutdowns;
        if (is_type(event.event_type, EventType::sleep)) {
            // The events come in time order, so the first of a kind has the earliest time and
            // gives the action its name.
            if (suspends++ == 0)
                suspend_at = event.time;
            suspend = suspend.value_or(what);
        } else if (is_type(event.event_type, EventType::shutdown)) {
            if (power_offs++ == 0)
                power_off_at = event.time;
            power_off = power_off.value_or(what);
        } else {
            result.lines.push_back({LOG_NOTICE, what + " done: its alarm was armed", true});
            continue;
        }
        if (!is_occurrence(event))
            undo.push_back({event.time, event.seq, EventState::missed, EventState::done});
    }
    if (power_off || suspend)
        result.release_idle = power_off ? "a shutdown came due" : "a sleep came due";
    if (power_off) {
        if (suspend)
            result.stood_for = and_more(*suspend, suspends) + ": done by the power-off due with it";
        // If the power-off never happens, the sleeps it stood for did not happen either, so their
        // rows are settled with those of the shutdowns.
        shutdowns.insert(shutdowns.end(), sleeps.begin(), sleeps.end());
        result.carry = Carry{Action::power_off, power_off_at, and_more(*power_off, power_offs), std::move(shutdowns)};
    } else if (suspend) {
        result.carry = Carry{Action::suspend, suspend_at, and_more(*suspend, suspends), std::move(sleeps)};
    }
    return result;
}

}  // namespace morrow
