// What the service does about the schedule at one instant: which events to
// carry out now, which to record as missed, and how to set the alarms. A
// pure function of its arguments, so that every decision can be checked
// without a clock, a store or a machine to wake.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "platform/schedule.h"

namespace morrow {

// What carrying out an event takes once its time has come. A wake or
// power-on event needs nothing then: its alarm did the work beforehand.
enum class Action { suspend, power_off, nothing };

// What this machine and this instance can arm.
struct Capabilities {
    bool wake_alarm = false;  // a timer that resumes the machine from suspend
    bool rtc = false;         // an RTC wake alarm that powers the machine on
    // How far ahead the RTC takes an alarm, once it has refused one.
    std::optional<double> rtc_reach;
};

// The event times that this instance's alarms were set for, before those
// times came: an event they covered has been carried out.
struct Armed {
    std::optional<double> wake;
    std::optional<double> rtc;
};

struct Due {
    std::size_t index;  // into the list that was planned
    Action action;
};

struct Missed {
    std::size_t index;
    double late;  // seconds between the event's time and the plan
};

struct Plan {
    std::vector<Due> due;        // to settle as done, then carry out, in list order
    std::vector<Missed> missed;  // to settle as missed; a passed event in neither is left pending
    std::optional<double> wake_at;     // the wake alarm; none when no wake event is to come
    std::optional<double> poweron_at;  // the earliest power-on event to come
    // The RTC's wake alarm on its own clock: 0 clears it. None when there is
    // no RTC to write, or a power-on to set it for but no reading of it.
    std::optional<long long> rtc_value;
    std::optional<double> deadline;  // when to plan again; none when nothing is to come
};

struct Moment {
    double now;      // seconds since 2001-01-01 UTC, as event times are
    // How late a sleep or shutdown may still be carried out, and how long a
    // wake or power-on that passed unarmed here is left for another instance.
    double grace;
    std::optional<long long> rtc_now;  // the RTC's reading, when it has one
    // Since when this instance has been awake and watching without a break
    // (its previous plan): an event whose time fell after it is on time,
    // however long waking up for it took. None at its first plan and after
    // the clock was set or the machine resumed.
    std::optional<double> watching_since = std::nullopt;
    // When this instance first planned. A wake or power-on that passed
    // before then, unarmed here, may have been armed by another instance,
    // which settles it; it is missed only once the grace window is over.
    double first_plan = -std::numeric_limits<double>::infinity();
};

// Only pending events take part; events with equal times keep list order.
Plan plan(const std::vector<ScheduledEvent> &events, const Moment &moment, const Capabilities &can,
          const Armed &armed);

// How far ahead to try an RTC alarm again after the clock refused one
// `ahead` seconds away; none when it is not worth trying closer.
std::optional<double> reach_after_refusal(double ahead);

// Whether an event of this type needs the wake alarm, and the RTC.
bool needs_wake_alarm(const ScheduledEvent &event);
bool needs_rtc(const ScheduledEvent &event);

}  // namespace morrow
