// What the service does with the rows the store took for it: once the
// events that came due are recorded, which were missed and how late, which
// timed wakes were done, and the one action that carries out the rest (one
// suspend for any number of sleeps, one power-off for any number of
// shutdowns, and a power-off alone standing for a sleep due with it).
// Pure, so that every such decision is checked without a store or a bus.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morrowd/planner.h"
#include "morrowd/rule_occurrences.h"
#include "platform/schedule.h"

namespace morrow {

// How late each missed event was, by its key (time, seq).
using Lateness = std::map<std::pair<double, std::int64_t>, double>;

// A suspend or power-off to carry out: what the log calls it, and the
// events recorded done for it, to record missed if it never happens (an
// occurrence of a rule leaves no row to record it by).
struct Carry {
    Action action;
    double at;  // the time of the first event it carries out
    std::string what;
    std::vector<Settlement> undo;
};

struct Dispatch {
    struct Line {
        int priority;
        std::string text;
        bool stay_awake = false;  // a timed wake was done: the machine is kept awake
    };
    std::vector<Line> lines;  // in the order of the events
    // Why the idle lock goes: a sleep or shutdown came due.
    std::optional<std::string> release_idle;
    std::optional<std::string> stood_for;  // a sleep done by the power-off due with it
    std::optional<Carry> carry;
};

// "sleep at 2026-12-16T09:00:00+01:00", "(repeating)" added for a rule's
// occurrence.
std::string event_name(const ScheduledEvent &event);

// `taken` in time order, as the store took them (done or missed); a
// rule's occurrence with a backlog (by rule) is logged with it.
Dispatch dispatch(const std::vector<ScheduledEvent> &taken, const Lateness &late,
                  const std::map<std::int64_t, Backlog> &backlogs);

}  // namespace morrow
