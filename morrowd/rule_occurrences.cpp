#include "morrowd/rule_occurrences.h"

#include <algorithm>

namespace morrow {

std::vector<const RuleCalendar *> RuleCalendars::read(const std::vector<RepeatRule> &rules,
                                                      std::vector<std::string> &unreadable)
{
    std::map<std::int64_t, Kept> kept;
    std::vector<const RuleCalendar *> calendars;
    calendars.reserve(rules.size());
    for (const RepeatRule &rule : rules) {
        auto found = kept_.find(rule.id);
        if (found != kept_.end() && found->second.calendar == rule.calendar && found->second.zone == rule.zone) {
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

std::vector<ScheduledEvent> with_occurrences(const std::vector<ScheduledEvent> &events,
                                             const std::vector<RepeatRule> &rules,
                                             const std::vector<const RuleCalendar *> &calendars)
{
    std::vector<ScheduledEvent> occurrences;
    for (std::size_t i = 0; i < rules.size(); i++) {
        if (!calendars[i])
            continue;
        if (std::optional<double> next = calendars[i]->next_after(rules[i].since))
            occurrences.push_back(
                {*next, occurrence_seq(rules[i].id), rules[i].scheduled_by, rules[i].event_type, EventState::pending});
    }
    std::stable_sort(occurrences.begin(), occurrences.end(),
                     [](const ScheduledEvent &a, const ScheduledEvent &b) { return a.time < b.time; });
    std::vector<ScheduledEvent> merged;
    merged.reserve(events.size() + occurrences.size());
    std::merge(events.begin(), events.end(), occurrences.begin(), occurrences.end(), std::back_inserter(merged),
               [](const ScheduledEvent &a, const ScheduledEvent &b) { return a.time < b.time; });
    return merged;
}

RuleStep step_for(const ScheduledEvent &occurrence, EventState to, double now, double grace)
{
    double until = occurrence.time;
    if (to == EventState::missed)
        until = std::max(until, now - grace);
    return {rule_of(occurrence), until};
}

}  // namespace morrow
