// What became of a wake or power-on event, decided from the service's
// record of the machine (platform/machine_record.h): the spans of time
// when it was asleep, off, or out of the service's sight, built here from
// what the service saw each time it looked (the wall clock, the boot's
// CLOCK_BOOTTIME and its time asleep, the boot id); outside them the
// machine was running. Pure: the service reads the clocks and the store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/machine_record.h"
#include "platform/schedule.h"

namespace morrow {

// How late after its event's time the machine may come up and still count
// as brought up by the alarm: for a resume as the service sees it
// (logind's word after the kernel resumed, a few seconds on a laptop and
// under 20 s in a TCG guest on a busy host), and for a boot as the
// kernel's start (the firmware's start before it: 5 to 30 s on a PC, over
// a minute on some servers). A machine that comes up a little before the
// time was woken by the alarm too: the RTC counts whole seconds, and its
// alarm is set by its own reading. One that came up within the early
// window before, from a sleep or shutdown that began with the event's alarm
// armed, was brought up by something else, so that the alarm was not put
// to the test; earlier than that, or from one that began with another
// alarm armed (the event was scheduled later), it was simply running.
struct OutcomeBounds {
    double resume = 60;
    double boot = 120;
    double ahead = 2;
    double early = 600;
};

// A sleep shorter than this is the clocks' rounding, not a sleep.
inline constexpr double kShortestSleep = 0.5;
// A wall clock found this far from where the boot's clock puts it was set.
inline constexpr double kClockStep = 1.0;
// Spans that ended longer ago than this are dropped, and the record then
// starts after them: outcomes are decided at the first plan after a resume
// or a boot, and a week covers a service stopped for days.
inline constexpr double kSpanKept = 7 * 86400.0;

// What the service sees when it looks: now, on the wall clock and on the
// boot's CLOCK_BOOTTIME, with the boot id; the boot's time asleep so far
// (CLOCK_BOOTTIME less CLOCK_MONOTONIC); and what the kernel says woke the
// machine from its last sleep (empty where it says nothing).
struct MachineLook {
    MachineInstant now;
    double asleep = 0;
    std::string wake_reason;
    std::optional<double> armed;  // as a sleep or shutdown begins: the alarm armed to end it
};

// Brings the record up to `look`: a new boot closes the span since the
// service last saw the previous one (off, where logind had said a
// shutdown was starting; else out of sight), and a longer time asleep in
// the same boot closes a sleep (one the service saw start; else out of
// sight). Instants of a span are taken in the frame of the wall clock at
// its end, so that a clock set while the machine was asleep does not move
// the span. `going` is what the machine does from now on. False when
// nothing changed that must be written.
bool observe(std::optional<MachineRecord> &record, const MachineLook &look, MachineRecord::Going going);

// Whether two instants were seen in the same boot: by the kernel's boot
// id where both have one (the service's sandbox may hide it: empty), else
// by CLOCK_BOOTTIME, which never goes back within a boot, and by the
// kernel's start on the wall clock, which comes after anything seen in an
// earlier boot (a clock set forward by more than the machine had been up
// at the earlier look, in one boot, reads as a new boot).
bool same_boot(const MachineInstant &seen, const MachineInstant &now);

// What the machine is doing as the service looks without word from
// logind: what was going on at the last look, unless it has booted or
// slept since (logind's word of a resume may be lost), when it runs.
MachineRecord::Going going_on(const std::optional<MachineRecord> &record, const MachineLook &look);

// The outcome of an event of `type` (one that brings the machine up) at
// `time`, from the record seen up to `now`; none while it cannot be
// decided yet (its time has not passed, or the machine is going to sleep
// or shutting down).
std::optional<EventOutcome> decide_outcome(const std::string &type, double time, const MachineRecord &record,
                                           double now, const OutcomeBounds &bounds = {});

// Whether the outcome says the alarm did not do what it was set for.
bool failed(Outcome outcome);

// The journal's line for an event's outcome, and its priority: a warning
// where the alarm failed, a notice where it cannot be told.
struct OutcomeLine {
    int priority;
    std::string text;
};
OutcomeLine outcome_line(const ScheduledEvent &event, const EventOutcome &outcome);

// For the service's status: where the latest event or rule's occurrence
// with an outcome is a wake or power-on that did not happen, "last poweron
// at ... did not happen; the machine came up at ..."; else empty.
std::string failure_status(const std::vector<ScheduledEvent> &events, const std::vector<RepeatRule> &rules);

}  // namespace morrow
