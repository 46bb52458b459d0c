// The service's watch over what the machine does: when it sleeps,
// resumes, shuts down and boots, kept in the store (platform/
// machine_record.h) so that it outlives the boot, and from it the outcome
// of every wake and power-on event whose time has passed (outcome.h),
// recorded once and said in one journal line each.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "morrowd/fault.h"
#include "morrowd/records.h"
#include "platform/machine_record.h"

namespace morrow {

class MachineWatch {
public:
    MachineWatch(Records &records, const std::string &sysfs) : records_(records), sysfs_(sysfs) {}
    // The RTC whose wakeups say that it was the one that woke the machine.
    void set_rtc(const std::string &name) { rtc_ = name; }

    // Looks at the machine now; `going` is what it does from now on (a
    // sleep or shutdown starting, the service stopping, else running),
    // none for what it did at the last look, unless it has slept since
    // (logind's word of the resume may be lost). Recorded where anything
    // changed; a record that could not be written is written at the next
    // look. `armed`: as a sleep or shutdown begins, the alarm armed to
    // end it.
    void look(std::optional<MachineRecord::Going> going = std::nullopt, std::optional<double> armed = std::nullopt);

    // Rules' wake and power-on occurrences among those the service settled
    // (`taken`), each to get its outcome as its rule's latest: a settled
    // occurrence is no longer in the plan's list.
    void settled(const std::vector<ScheduledEvent> &taken);

    // Decides the outcome of every wake or power-on event in `events`
    // whose time has passed and that has none, and of the occurrences
    // settled, records them, and logs those this instance recorded; true
    // when it recorded any.
    bool decide(const std::vector<ScheduledEvent> &events, double now);

private:
    std::optional<long long> rtc_wakeups() const;
    std::string wake_reason() const;

    Records &records_;
    // Its own faults, said apart from the schedule's: a store that fails
    // both ways is said once each.
    Fault fault_;
    std::string sysfs_, rtc_, unread_;
    bool read_ = false, unwritten_ = false;
    std::optional<MachineRecord> record_;
    // The RTC's count of wakeups as a sleep began.
    std::optional<long long> wakeups_before_;
    // By rule: its latest occurrence settled whose outcome is not recorded.
    // Kept only by this instance: one settled as the machine goes down is
    // decided once it is up again, unless the service stops meanwhile.
    std::map<std::int64_t, ScheduledEvent> occurrences_;
};

}  // namespace morrow
