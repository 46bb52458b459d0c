// The alarms that carry out wake and power-on events: the timer on
// CLOCK_REALTIME_ALARM that resumes the machine from suspend, and the
// RTC's wake alarm that powers it on; what each is armed for.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "morrowd/fault.h"
#include "morrowd/loop.h"
#include "morrowd/planner.h"
#include "morrowd/records.h"
#include "morrowd/rtc.h"
#include "morrowd/timer.h"

namespace morrow {

class Alarms {
public:
    // Store faults go to `store_fault`, which governs the service's back-off.
    Alarms(Records &records, Fault &store_fault) : records_(records), store_fault_(store_fault) {}

    // The RTC at <sysfs>/class/rtc; its absence is logged.
    void find_rtc(const std::string &sysfs, const std::string &name);
    // The wake alarm, watched by the loop; `expired` runs when it goes off.
    // Where the clock is refused, the absence is logged and false only when
    // the loop cannot watch it.
    bool open_wake_alarm(Loop &loop, std::function<void()> expired, std::string &reason);
    // Whether a wake alarm could be had, for a dry run.
    void probe_wake_alarm();

    const Capabilities &can() const { return can_; }
    const Armed &armed() const { return armed_; }
    std::string rtc_name() const { return rtc_ ? rtc_->name() : ""; }

    // The RTC's own reading, when it can be read (its fault logged once).
    std::optional<long long> rtc_reading();

    // What was armed before this plan, the RTC alarm as the store keeps it
    // counting as armed: whichever instance or earlier run set it.
    Armed armed_before_plan();

    void arm_wake(const Plan &plan);
    // True when the RTC's reach was learnt anew and the plan must be made
    // again.
    bool arm_rtc(const Plan &plan, double now);

    // Every alarm is set again at the next plan, even where it seems set:
    // a clock change, a resume or SIGHUP may have lost it.
    void set_again() { rearm_ = true; }
    void planned() { rearm_ = false; }

private:
    Records &records_;
    Fault &store_fault_;
    std::optional<Rtc> rtc_;
    Timer wake_alarm_;
    Source wake_source_;
    Capabilities can_;
    Armed armed_;
    std::optional<long long> rtc_written_;
    bool rearm_ = true;
    Fault rtc_fault_, rtc_read_fault_, wakeup_fault_;
};

}  // namespace morrow
