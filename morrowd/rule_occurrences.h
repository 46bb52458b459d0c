// Repeating rules as the planner sees them: each rule takes part with
// occurrences as pending events in the list, so that they are due, missed,
// armed for and compete for the alarms exactly as one-shot events do.
#pragma once

#include <cstddef>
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

// A backlog is counted one by one up to this many; past it the log says
// "more than". Counting is the work a backlog costs, once.
inline constexpr std::size_t kMostCounted = 1000;

// The occurrences of a rule that passed unsettled before the one its plan
// decides on: they are missed together with whatever becomes of that one.
struct Backlog {
    std::size_t count = 0;  // up to kMostCounted
    bool more = false;      // more than that
    double first = 0;
    double last = 0;
};

struct PlanList {
    // The events and the rules' occurrences, in time order; an occurrence
    // comes after events of the same time.
    std::vector<ScheduledEvent> events;
    std::map<std::int64_t, Backlog> backlogs;  // by rule, for those with one
};

// Each rule takes part with at most two occurrences. Of those that passed
// since its since, the latest: the plan carries it out, finds it missed,
// or leaves it to the instance that may have armed it, and one decision
// settles it and every one before it, so a backlog is never caught up and
// a rule causes at most one action per plan. And its first occurrence
// after now, so that it is armed for and carried out on time even while
// one that passed waits out its grace window. A rule with no occurrence
// left, or no calendar, takes no part.
PlanList with_occurrences(const std::vector<ScheduledEvent> &events, const std::vector<RepeatRule> &rules,
                          const std::vector<const RuleCalendar *> &calendars, double now);

// A settled occurrence moves its rule to itself, carried out or missed:
// the rule goes on with its first occurrence after it, and no process
// settles it, or one before it, again.
RuleStep step_for(const ScheduledEvent &occurrence);

// The rules whose since the clock is behind by more than kClockBackLimit,
// each to go on from now.
std::vector<RuleRewind> clock_went_back(const std::vector<RepeatRule> &rules, double now);

// What the service logs of a rule's occurrence settled with a backlog, in
// one line: the occurrences missed, how many, the first and the last; when
// the occurrence itself was missed too (`late` says how late), it is the
// last of them.
std::string backlog_line(const ScheduledEvent &occurrence, const Backlog &backlog, std::optional<double> late);

// What it logs of a rule moved back to now.
std::string clock_back_line(const RepeatRule &rule, const RuleRewind &rewind);

}  // namespace morrow
