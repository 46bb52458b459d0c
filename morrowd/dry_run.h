// What a dry run prints: every event with what the service would do about
// it and when, and the value it would write to the RTC.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "morrowd/planner.h"
#include "morrowd/rule_occurrences.h"
#include "platform/schedule.h"

namespace morrow {

struct DryRun {
    const std::vector<ScheduledEvent> &events;  // with the rules' occurrences
    const std::vector<RepeatRule> &rules;
    const std::map<std::int64_t, Backlog> &backlogs;
    const std::vector<std::string> &notes;  // what the service would log before it plans
    const Moment &moment;
    const Capabilities &can;
    const Plan &plan;
    std::string rtc_name;  // empty without an RTC
    // How a suspend and a power-off would be carried out: "run <command>"
    // or "ask logind (...)".
    std::string suspend_route;
    std::string poweroff_route;
};

void print_dry_run(std::FILE *out, const DryRun &run);

}  // namespace morrow
