// Repeating rules as the planner sees them: each rule's next occurrence is
// one more pending event in the list, so that it is due, missed, armed
// for and competes for the alarms exactly as a one-shot event does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/repeat_rule.h"
#include "platform/schedule.h"

namespace morrow {

// The rules' calendars, read once per rule and kept while the rule is.
class RuleCalendars {
public:
    // The calendar of each rule, in the rules' order; null for one that
    // cannot be read, whose reason `unreadable` gets once per rule.
    std::vector<const RuleCalendar *> read(const std::vector<RepeatRule> &rules,
                                           std::vector<std::string> &unreadable);

private:
    struct Kept {
        std::string calendar, zone;
        std::optional<RuleCalendar> read;
    };
    std::map<std::int64_t, Kept> kept_;
};

// An occurrence's key in the planned list: events' keys are positive.
inline std::int64_t occurrence_seq(std::int64_t rule_id) { return -rule_id; }
inline bool is_occurrence(const ScheduledEvent &event) { return event.seq < 0; }
inline std::int64_t rule_of(const ScheduledEvent &event) { return -event.seq; }

// The events and each rule's first occurrence after its since, in time
// order; an occurrence comes after events of the same time. A rule with no
// occurrence left, or no calendar, takes no part.
std::vector<ScheduledEvent> with_occurrences(const std::vector<ScheduledEvent> &events,
                                             const std::vector<RepeatRule> &rules,
                                             const std::vector<const RuleCalendar *> &calendars);

// How far a settled occurrence moves its rule: to the occurrence when it
// is carried out; when it is missed, to the start of the grace window if
// that is later, so that a rule whose occurrences passed while the machine
// was off goes on with the next one it can still keep, never with the
// backlog.
RuleStep step_for(const ScheduledEvent &occurrence, EventState to, double now, double grace);

}  // namespace morrow
