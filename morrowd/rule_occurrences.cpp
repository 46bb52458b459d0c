/*
 * Turns repeating rules into pending events in the planner's time-ordered list, and words the log
 * lines about what was missed. RuleCalendars::read comes first; its result runs parallel to the
 * rules and goes with those same rules into with_occurrences. An occurrence carries its rule's id
 * negated, from which step_for finds the rule again once it is settled. Only RuleCalendars keeps
 * anything between calls.
 */
#include "morrowd/rule_occurrences.h"

#include <algorithm>

#include "morrowd/iso_time.h"

namespace morrow {

// Builds the next cache from the last: an entry whose id, calendar and zone all match is carried
// over, and what is left behind is dropped. A failed reading is kept too, so its reason is not
// given again until the rule's calendar or zone changes. The pointers lead into the cache and hold
// until a later call drops their entry.
std::vector<const RuleCalendar *> RuleCalendars::read(const std::vector<RepeatRule> &rules,
                                                      std::vector<std::string> &unreadable)
{
    std::map<std::int64_t, Kept> kept;
    std::vector<const RuleCalendar *> calendars;
    calendars.reserve(rules.size());
    for (const RepeatRule &rule : rules) {
        auto found = kept_.find(rule.id);
        if (found != kept_.end() && found->second.calendar == rule.calendar && found->second.zone == rule.zone) {
            // Moving the map node, not copying it, keeps the calendar at the same address.
            auto &[id, entry] = *kept.insert(kept_.extract(found)).position;
            calendars.push_back(entry.read ? &*entry.read : nullptr);
            continue;
        }
        std::string what;
        Kept entry{rule.calendar, rule.zone, RuleCalendar::read(rule.calendar, rule.zone, what)};
        if (!entry.read)
            unreadable.push_back(unreadable_rule(rule, what));
        auto &[id, placed] = *kept.emplace(rule.id, std::move(entry)).first;
        calendars.push_back(placed.read ? &*placed.read : nullptr);
    }
    kept_ = std::move(kept);
    return calendars;
}

// `events` must already be in time order, and `calendars` must have an entry for each rule, null
// ones included.
PlanList with_occurrences(const std::vector<ScheduledEvent> &events, const std::vector<RepeatRule> &rules,
                          const std::vector<const RuleCalendar *> &calendars, double now)
{
    PlanList planned;
    std::vector<ScheduledEvent> occurrences;
    for (std::size_t i = 0; i < rules.size(); i++) {
        if (!calendars[i])
            continue;
        const RepeatRule &rule = rules[i];
        auto offer = [&](double time) {
            occurrences.push_back(
                {time, occurrence_seq(rule.id), rule.scheduled_by, rule.event_type, EventState::pending});
        };
        // With five passed and counting complete, the fifth is offered and the backlog is four,
        // from the first to the one before last. With one passed there is no backlog.
        RuleCalendar::Passed passed = calendars[i]->passed(rule.since, now, kMostCounted);
        if (passed.count > 0)
            offer(*passed.last);
        // Past counting, the latest is not among those counted.
        if (passed.count > 1)
            planned.backlogs[rule.id] = {passed.count - (passed.more ? 0 : 1), passed.more, *passed.first,
                                         *passed.before_last};
        if (passed.next)
            offer(*passed.next);
    }
    // Stable, so occurrences of the same time stay in the rules' order; the merge below needs both
    // lists sorted.
    std::stable_sort(occurrences.begin(), occurrences.end(),
                     [](const ScheduledEvent &a, const ScheduledEvent &b) { return a.time < b.time; });
    planned.events.reserve(events.size() + occurrences.size());
    std::merge(events.begin(), events.end(), occurrences.begin(), occurrences.end(),
               std::back_inserter(planned.events),
               [](const ScheduledEvent &a, const ScheduledEvent &b) { return a.time < b.time; });
    return planned;
}

RuleStep step_for(const ScheduledEvent &occurrence)
{
    return {rule_of(occurrence), occurrence.time};
}

// The comparison is exact: a since that since_in_force returns unchanged gives no rewind.
std::vector<RuleRewind> clock_went_back(const std::vector<RepeatRule> &rules, double now)
{
    std::vector<RuleRewind> rewinds;
    for (const RepeatRule &rule : rules)
        if (double since = since_in_force(rule.since, now); since != rule.since)
            rewinds.push_back({rule.id, rule.since, since});
    return rewinds;
}

std::string backlog_line(const ScheduledEvent &occurrence, const Backlog &backlog, std::optional<double> late)
{
    // "More than" the count stays true with the occurrence itself.
    std::size_t count = backlog.count + (late && !backlog.more ? 1 : 0);
    // A backlog of four reads "4 occurrences missed" when the occurrence itself was carried out,
    // and "5 occurrences missed" when it was late as well.
    std::string line = occurrence.event_type + " (repeating): " + (backlog.more ? "more than " : "") +
                       std::to_string(count) + (count == 1 ? " occurrence" : " occurrences") + " missed, ";
    if (count == 1)
        line += "at " + iso_time(backlog.first);
    else
        line += "the first at " + iso_time(backlog.first) + ", the last at " +
                iso_time(late ? occurrence.time : backlog.last);
    if (late)
        return line + ", " + duration(*late) + " late";
    return line + ", before the one at " + iso_time(occurrence.time);
}

// The times come from the rewind and not from rule.since, so the line reads the same whether or
// not the rule has been moved yet.
std::string clock_back_line(const RepeatRule &rule, const RuleRewind &rewind)
{
    return "the clock went back: it is " + duration(rewind.from - rewind.to) + " behind " + rule.event_type +
           " rule '" + rule.calendar + "' in " + rule.zone + ", settled up to " + iso_time(rewind.from) +
           ", which goes on from now";
}

}  // namespace morrow
