/*
 * Stands between the service and the stored schedule, turning store failures into false and a
 * reason. read_plan_list builds the list to plan from, the stored events with the occurrences of
 * the repeating rules merged in; settle must be given that same list with its plan, whose entries
 * are indices into it, and reports in `taken` what was settled. The rules, the backlogs and the
 * last known RTC alarm are kept between calls.
 */
#include "morrowd/records.h"

#include <algorithm>
#include <map>

namespace morrow {

bool Records::read_plan_list(std::shared_ptr<const std::vector<ScheduledEvent>> &events, double now,
                             bool in_store, std::vector<std::string> &unreadable,
                             std::vector<std::string> &clock_back, std::string &reason)
{
    // Cleared before anything can fail or return early, so no backlog of an earlier list outlives
    // it.
    backlogs_.clear();
    std::string why;
    if (!read_schedule(events, why)) {
        reason = "cannot read the schedule: " + why;
        return false;
    }
    if (!read_rules(rules_, why)) {
        reason = "cannot read the repeating rules: " + why;
        return false;
    }
    if (std::vector<RuleRewind> rewinds = clock_went_back(rules_, now); !rewinds.empty()) {
        // In the store, one conditional change: of several instances, the
        // one that moves a rule says so.
        std::vector<RuleRewind> taken;
        if (in_store && !rewind_rules(rewinds, taken, why)) {
            reason = "cannot move repeating rules back to the clock: " + why;
            return false;
        }
        for (const RuleRewind &rewind : in_store ? taken : rewinds)
            for (RepeatRule &rule : rules_)
                if (rule.id == rewind.id) {
                    // Worded before since moves, so the line is given the rule as it stood.
                    clock_back.push_back(clock_back_line(rule, rewind));
                    rule.since = rewind.to;
                }
        // Another instance may have moved rules that are absent from `taken`, so the copy here is
        // read afresh.
        if (in_store && !read_rules(rules_, why)) {
            reason = "cannot read the repeating rules: " + why;
            return false;
        }
    }
    if (rules_.empty())
        return true;
    std::vector<std::string> texts;
    std::vector<const RuleCalendar *> calendars = calendars_.read(rules_, texts);
    // A text already in unreadable_ is not reported again at the next plan; insert copies it
    // before the move.
    for (std::string &text : texts)
        if (unreadable_.insert(text).second)
            unreadable.push_back(std::move(text));
    PlanList planned = with_occurrences(*events, rules_, calendars, now);
    backlogs_ = std::move(planned.backlogs);
    events = std::make_shared<const std::vector<ScheduledEvent>>(std::move(planned.events));
    return true;
}

bool Records::read_rtc(std::optional<double> &target, std::string &reason)
{
    std::string why;
    if (!read_rtc_alarm(target, why)) {
        reason = "cannot read the RTC alarm the store keeps: " + why;
        return false;
    }
    recorded_rtc_ = target;
    return true;
}

bool Records::record_rtc(std::optional<double> target, std::string &reason)
{
    // Saves a store write when the value last read or recorded is the same. The copy is updated
    // only after success, so a failed write is tried again on the next call.
    if (recorded_rtc_ && *recorded_rtc_ == target)
        return true;
    std::string why;
    if (!record_rtc_alarm(target, why)) {
        reason = "cannot record the RTC alarm: " + why;
        return false;
    }
    recorded_rtc_ = target;
    return true;
}

bool Records::settle(const std::vector<ScheduledEvent> &events, const Plan &plan,
                     std::vector<ScheduledEvent> &taken, Lateness &late, std::string &reason)
{
    taken.clear();
    late.clear();
    std::vector<Settlement> wanted;
    std::vector<RuleStep> steps;
    // A rule's occurrence is settled by moving its rule on; how far says
    // whether it was carried out.
    std::map<std::int64_t, const ScheduledEvent *> occurrences;
    auto want = [&](const ScheduledEvent &event, EventState to) {
        if (is_occurrence(event)) {
            steps.push_back(step_for(event));
            // One slot per rule: the store answers with rule ids, and this leads back to the
            // planned event. The pointers reach into `events`, which must not change meanwhile.
            occurrences[rule_of(event)] = &event;
        } else {
            wanted.push_back({event.time, event.seq, to});
        }
    };
    for (const Missed &missed : plan.missed) {
        const ScheduledEvent &event = events[missed.index];
        want(event, EventState::missed);
        // Filled before the store is asked, so it may name events that do not end up in `taken`.
        // It also tells missed occurrences from done ones below.
        late[{event.time, event.seq}] = missed.late;
    }
    for (const Due &due : plan.due)
        want(events[due.index], EventState::done);
    if (wanted.empty() && steps.empty())
        return true;
    std::vector<RuleStep> steps_taken;
    std::string why;
    // Events and rule steps go to the store in one call, and nothing may be carried out unless it
    // succeeds.
    if (!morrow::settle(wanted, steps, taken, steps_taken, why)) {
        reason = "cannot record the events that came due, so none is carried out: " + why;
        return false;
    }
    for (const RuleStep &step : steps_taken) {
        ScheduledEvent occurrence = *occurrences[step.id];
        occurrence.state = late.contains({occurrence.time, occurrence.seq}) ? EventState::missed : EventState::done;
        taken.push_back(std::move(occurrence));
    }
    // In list order, as the events were planned.
    std::stable_sort(taken.begin(), taken.end(),
                     [](const ScheduledEvent &a, const ScheduledEvent &b) { return a.time < b.time; });
    return true;
}

bool Records::undo(const std::vector<Settlement> &events, std::string &reason)
{
    std::vector<ScheduledEvent> taken;
    // Which events were taken is dropped, so the caller learns only success or failure.
    return settle_events(events, taken, reason);
}

bool Records::publish(std::string &reason)
{
    std::string why;
    if (!publish_schedule(why)) {
        reason = "cannot publish the schedule: " + why;
        return false;
    }
    return true;
}

bool Records::read_machine(std::optional<MachineRecord> &record, std::string &reason)
{
    // The namespace must be spelled out here and in the two methods below: the bare name would
    // find the member itself and call it without end.
    return morrow::read_machine(record, reason);
}

bool Records::record_machine(const MachineRecord &record, std::string &reason)
{
    return morrow::record_machine(record, reason);
}

bool Records::record_outcomes(const std::vector<OutcomeRecord> &wanted, std::vector<OutcomeRecord> &taken,
                              std::string &reason)
{
    return morrow::record_outcomes(wanted, taken, reason);
}

}  // namespace morrow
