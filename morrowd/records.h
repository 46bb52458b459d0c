// Every reading and writing of the schedule that the service does, in one
// place: the plan's inputs (the events with the repeating rules'
// occurrences among them, and the RTC alarm the store keeps), shared with
// the dry run; what came due recorded before it is carried out; an action
// that never happened recorded missed; the RTC alarm recorded; the list
// published at start. Each call says why it failed; the caller reports it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "morrowd/dispatch.h"
#include "morrowd/planner.h"
#include "morrowd/rule_occurrences.h"
#include "platform/machine_record.h"
#include "platform/schedule.h"

namespace morrow {

class Records {
public:
    // The events, with the readable rules' occurrences among them, as a
    // plan at `now` sees them; `unreadable` gets the text about a rule that
    // cannot be read, once per rule for the life of this object. A rule the
    // clock is found behind goes on from now: moved in the store, or with
    // `in_store` false (a dry run), in this copy alone; `clock_back` gets
    // what that is logged as.
    bool read_plan_list(std::shared_ptr<const std::vector<ScheduledEvent>> &events, double now, bool in_store,
                        std::vector<std::string> &unreadable, std::vector<std::string> &clock_back,
                        std::string &reason);
    const std::vector<RepeatRule> &rules() const { return rules_; }
    // The rules' backlogs in the list last read.
    const std::map<std::int64_t, Backlog> &backlogs() const { return backlogs_; }

    // The RTC alarm as the store keeps it, whichever run or instance set it.
    bool read_rtc(std::optional<double> &target, std::string &reason);
    // Records it, where it differs from what this object last recorded or read.
    bool record_rtc(std::optional<double> target, std::string &reason);

    // Records what the plan found due (done) or missed, in one transaction,
    // before anything is carried out: `taken` gets what the store took, as
    // its rows say, in time order (a rule's occurrence as the event it
    // stood for), and `late` how late each missed one was.
    bool settle(const std::vector<ScheduledEvent> &events, const Plan &plan, std::vector<ScheduledEvent> &taken,
                Lateness &late, std::string &reason);

    // Events recorded done for an action that never happened, recorded missed.
    bool undo(const std::vector<Settlement> &events, std::string &reason);

    // The service's record of the machine, none in a store that has none
    // yet; and replaced.
    bool read_machine(std::optional<MachineRecord> &record, std::string &reason);
    bool record_machine(const MachineRecord &record, std::string &reason);
    // Outcomes of events recorded where they have none yet: `taken` gets
    // those this call recorded.
    bool record_outcomes(const std::vector<OutcomeRecord> &wanted, std::vector<OutcomeRecord> &taken,
                         std::string &reason);

    // What other users read, written whole: it may have been left behind by
    // a crash or torn by a power cut.
    bool publish(std::string &reason);

private:
    std::vector<RepeatRule> rules_;
    std::map<std::int64_t, Backlog> backlogs_;
    RuleCalendars calendars_;
    std::set<std::string> unreadable_;  // said
    std::optional<std::optional<double>> recorded_rtc_;
};

}  // namespace morrow
