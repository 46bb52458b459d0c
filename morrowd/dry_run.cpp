/*
 * Prints a line for each event, then the rules without an occurrence, then the RTC value. The plan
 * names events by their index, so its due and missed entries first fill a text slot for each event
 * they concern; the printing loop then words the events whose slot stayed empty by their state and
 * time. Nothing is armed or stored.
 */
#include "morrowd/dry_run.h"

#include <algorithm>

#include "morrowd/iso_time.h"
#include "morrowd/rule_occurrences.h"
#include "platform/power_event.h"

namespace morrow {
namespace {

// An event can need both alarms and then gets both texts: "wake from suspend, power on by the
// RTC".
std::string alarms(const ScheduledEvent &event, const DryRun &run)
{
    std::string text;
    if (needs_wake_alarm(event))
        text = run.can.wake_alarm ? "wake from suspend" : "no wake alarm to set";
    if (needs_rtc(event)) {
        if (!text.empty())
            text += ", ";
        text += run.can.rtc ? "power on by the RTC" : "no RTC to power on";
    }
    return text;
}

std::string upcoming(const ScheduledEvent &event, const DryRun &run)
{
    if (is_type(event.event_type, EventType::sleep))
        return run.suspend_route;
    if (is_type(event.event_type, EventType::shutdown))
        return run.poweroff_route;
    return alarms(event, run);
}

}  // namespace

void print_dry_run(std::FILE *out, const DryRun &run)
{
    std::vector<std::string> what(run.events.size());
    for (const Due &due : run.plan.due) {
        const ScheduledEvent &event = run.events[due.index];
        std::string late = distance(event.time - run.moment.now);
        what[due.index] = due.action == Action::nothing ? "done, " + late
                                                        : "now: " + upcoming(event, run) + ", " + late;
    }
    // The lateness counts up from the event's time, so it is negated to read as "ago".
    for (const Missed &missed : run.plan.missed)
        what[missed.index] = "missed, " + distance(-missed.late);
    std::fprintf(out, "now %s, grace %g s\n", iso_time(run.moment.now).c_str(), run.moment.grace);
    for (const std::string &note : run.notes)
        std::fprintf(out, "%s\n", note.c_str());
    for (std::size_t i = 0; i < run.events.size(); i++) {
        const ScheduledEvent &event = run.events[i];
        // The recorded state wins over the plan's text. An empty text means that the plan does
        // nothing with the event now: one whose time has come is left to others, a later one is
        // still to come.
        std::string text = what[i];
        if (event.state != EventState::pending)
            text = std::string("already ") + state_word(event.state);
        else if (text.empty() && event.time <= run.moment.now)
            text = "left to any instance that armed it, " + distance(event.time - run.moment.now);
        else if (text.empty())
            text = upcoming(event, run) + ", " + distance(event.time - run.moment.now);
        if (is_occurrence(event)) {
            // With a count of 3 and more set, this adds "more than 3 before it missed with it" and
            // how long ago the first was.
            auto backlog = run.backlogs.find(rule_of(event));
            if (backlog != run.backlogs.end() && event.time <= run.moment.now)
                text += "; " + std::string(backlog->second.more ? "more than " : "") +
                        std::to_string(backlog->second.count) + " before it missed with it, the first " +
                        distance(backlog->second.first - run.moment.now);
            for (const RepeatRule &rule : run.rules)
                if (rule.id == rule_of(event))
                    text += "; repeats " + rule.calendar + " (" + rule.zone + ")";
        }
        std::fprintf(out, "%s %-11s %s\n", iso_time(event.time).c_str(), event.event_type.c_str(), text.c_str());
    }
    // The dash is padded to 25 characters, the width of a time such as 2026-12-16T09:00:00+01:00,
    // to keep the columns in line.
    for (const RepeatRule &rule : run.rules)
        if (std::none_of(run.events.begin(), run.events.end(), [&](const ScheduledEvent &event) {
                return is_occurrence(event) && rule_of(event) == rule.id;
            }))
            std::fprintf(out, "%-25s %-11s no occurrence to come; repeats %s (%s)\n", "-", rule.event_type.c_str(),
                         rule.calendar.c_str(), rule.zone.c_str());
    // The order matters: the value is read only once it is known to exist, and one other than 0
    // needs poweron_at and rtc_now to be set, as both are dereferenced.
    if (run.rtc_name.empty())
        std::fprintf(out, "no RTC: power-on events cannot be armed\n");
    else if (!run.plan.rtc_value)
        std::fprintf(out, "RTC %s: cannot be read\n", run.rtc_name.c_str());
    else if (*run.plan.rtc_value == 0)
        std::fprintf(out, "RTC %s: would write wakealarm 0\n", run.rtc_name.c_str());
    else
        std::fprintf(out, "RTC %s: would write wakealarm %lld, for %s (its clock reads %lld)\n",
                     run.rtc_name.c_str(), *run.plan.rtc_value, iso_time(*run.plan.poweron_at).c_str(),
                     *run.moment.rtc_now);
}

}  // namespace morrow
