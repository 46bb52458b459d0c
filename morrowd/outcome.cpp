/*
 * Turns successive looks at the machine into closed spans of down time, and reads from them
 * whether a wake or power-on happened. observe compares each look with the last one it wrote and
 * appends a span when a boot or a sleep lies between; decide_outcome judges by how far the end of
 * the matching span lies from the event's time. Time outside the spans counts as running, so the
 * record must be observed up to `now` before an outcome is asked for.
 */
#include "morrowd/outcome.h"

#include <syslog.h>

#include <algorithm>
#include <cmath>

#include "morrowd/dispatch.h"
#include "morrowd/iso_time.h"

namespace morrow {
namespace {

bool asleep_family(MachineSpan::Kind kind)
{
    return kind == MachineSpan::Kind::sleep;
}

Outcome came_up(MachineSpan::Kind kind)
{
    return asleep_family(kind) ? Outcome::woke : Outcome::powered_on;
}

Outcome did_not(MachineSpan::Kind kind)
{
    return asleep_family(kind) ? Outcome::not_woken : Outcome::not_powered_on;
}

std::string with(std::string text, const std::string &reason)
{
    return reason.empty() ? text : text + "; " + reason;
}

}  // namespace

bool same_boot(const MachineInstant &seen, const MachineInstant &now)
{
    if (!seen.boot.empty() && !now.boot.empty())
        return seen.boot == now.boot;
    // Without both ids: seen at wall 5000 with boottime 1000, a look at wall 5300 with boottime
    // 1200 puts the kernel's start at 4100, before 5001, so the same boot; wall 7000 with boottime
    // 1500 puts it at 5500, a new one.
    return now.boottime >= seen.boottime && now.wall - now.boottime <= seen.wall + kClockStep;
}

bool observe(std::optional<MachineRecord> &record, const MachineLook &look, MachineRecord::Going going)
{
    const MachineInstant &now = look.now;
    if (!record) {
        record.emplace();
        record->since = now;
        record->seen = now;
        record->asleep = look.asleep;
        record->going = going;
        record->armed = look.armed;
        return true;
    }
    MachineRecord &kept = *record;
    // Stopped as part of a shutdown, the service keeps the shutdown.
    if (going == MachineRecord::Going::stop && kept.going == MachineRecord::Going::shutdown)
        going = MachineRecord::Going::shutdown;
    bool changed = kept.going != going;
    bool booted = !same_boot(kept.seen, now);
    if (booted) {
        // The kernel of this boot started at this instant of the wall clock now.
        MachineInstant started{now.wall - now.boottime, 0, now.boot};
        MachineSpan span{MachineSpan::Kind::off, kept.seen, started, {}, kept.armed};
        if (kept.going != MachineRecord::Going::shutdown) {
            span.kind = MachineSpan::Kind::unknown;
            span.reason = "the service last saw the machine running at " + iso_time(kept.seen.wall) +
                          " and never heard of a shutdown (a power cut, a crash, or the service stopped); it "
                          "booted again at " +
                          iso_time(started.wall);
        }
        kept.spans.push_back(std::move(span));
        changed = true;
    } else {
        // How far the wall clock was set since the service last looked:
        // what the record holds of this boot is moved with it.
        double step = (now.wall - kept.seen.wall) - (now.boottime - kept.seen.boottime);
        // From wall 1000 to 1610 while boottime went from 500 to 600 is a step of 510. Boottime
        // runs on during sleep, so a sleep alone gives no step.
        if (std::fabs(step) >= kClockStep) {
            // What was seen since the boot started: this boot's.
            double started = kept.seen.wall - kept.seen.boottime;
            // Compares against the start worked out before kept.seen moves, as the instants are
            // still in the old frame. With a boot id, an off span's down stays put and only its
            // up, in this boot, moves.
            auto shift = [&](MachineInstant &instant) {
                if (now.boot.empty() ? instant.wall >= started : instant.boot == now.boot)
                    instant.wall += step;
            };
            shift(kept.since);
            shift(kept.seen);
            for (MachineSpan &span : kept.spans) {
                shift(span.down);
                shift(span.up);
            }
            changed = true;
        }
    }
    // Comes after the shift so that kept.seen, the span's start, is on the same clock as now. The
    // time asleep starts again with each boot, so it is not compared across one.
    if (!booted && look.asleep - kept.asleep >= kShortestSleep) {
        MachineSpan span{MachineSpan::Kind::sleep, kept.seen, now, look.wake_reason, kept.armed};
        if (kept.going != MachineRecord::Going::sleep) {
            span.kind = MachineSpan::Kind::unknown;
            span.reason = "the machine slept " + duration(look.asleep - kept.asleep) +
                          " while the service did not watch, and resumed before " + iso_time(now.wall);
        }
        kept.spans.push_back(std::move(span));
        changed = true;
    }
    // An unchanged look leaves seen and asleep as they were, so slow clock drift and very short
    // sleeps add up until they pass their threshold.
    if (!changed)
        return false;
    kept.seen = now;
    kept.asleep = look.asleep;
    kept.going = going;
    bool down = going == MachineRecord::Going::sleep || going == MachineRecord::Going::shutdown;
    if (!down)
        kept.armed.reset();
    else if (look.armed)
        kept.armed = look.armed;
    // Spans are appended as they end, so the first one recent enough marks the cut. Moving since
    // to the end of the last dropped span makes decide_outcome answer unknown before it, not
    // running.
    auto old = std::find_if(kept.spans.begin(), kept.spans.end(),
                            [&](const MachineSpan &span) { return span.up.wall >= now.wall - kSpanKept; });
    if (old != kept.spans.begin()) {
        kept.since = std::prev(old)->up;
        kept.spans.erase(kept.spans.begin(), old);
    }
    return true;
}

MachineRecord::Going going_on(const std::optional<MachineRecord> &record, const MachineLook &look)
{
    // The same tests as in observe, so a look that closes a span there reads as running here. The
    // boot is checked first, since times asleep compare only within one.
    if (!record || !same_boot(record->seen, look.now) || look.asleep - record->asleep >= kShortestSleep)
        return MachineRecord::Going::running;
    return record->going;
}

std::optional<EventOutcome> decide_outcome(const std::string &type, double time, const MachineRecord &record,
                                           double now, const OutcomeBounds &bounds)
{
    if (time > now || record.going != MachineRecord::Going::running)
        return std::nullopt;
    if (time < record.since.wall)
        return EventOutcome{Outcome::unknown, std::nullopt,
                            "its time passed before the service kept a record of the machine (from " +
                                iso_time(record.since.wall) + ")"};
    // The span the time fell in; else the last one that ended before it.
    const MachineSpan *span = nullptr;
    for (const MachineSpan &each : record.spans) {
        if (each.down.wall > time)
            break;
        span = &each;
    }
    Outcome running = type == "wake" ? Outcome::already_awake : Outcome::already_on;
    if (!span)
        return EventOutcome{running, std::nullopt, {}};
    // With the default bounds and an event at 10000: up at 9300 was simply running; up at 9700 is
    // a failure if the alarm was armed for it, else running; up at 9999 succeeded; up at 10090 is
    // too late for a sleep (60) but in time for a boot (120).
    double late = span->up.wall - time;
    double bound = asleep_family(span->kind) ? bounds.resume : bounds.boot;
    if (span->kind == MachineSpan::Kind::unknown) {
        if (late < -bounds.early)
            return EventOutcome{running, std::nullopt, {}};
        return EventOutcome{Outcome::unknown, span->up.wall, span->reason};
    }
    if (late < -bounds.early)
        return EventOutcome{running, std::nullopt, {}};
    bool armed_for_it = span->armed && std::fabs(*span->armed - time) <= bounds.ahead;
    if (late < -bounds.ahead && !armed_for_it)
        return EventOutcome{running, std::nullopt, {}};
    if (late < -bounds.ahead)
        return EventOutcome{did_not(span->kind), span->up.wall,
                            with("brought up by something else " + duration(-late) + " before its time",
                                 span->reason)};
    if (late <= bound)
        return EventOutcome{came_up(span->kind), span->up.wall, span->reason};
    return EventOutcome{did_not(span->kind), span->up.wall,
                        with("came up " + duration(late) + " after its time", span->reason)};
}

bool failed(Outcome outcome)
{
    return outcome == Outcome::not_woken || outcome == Outcome::not_powered_on;
}

OutcomeLine outcome_line(const ScheduledEvent &event, const EventOutcome &outcome)
{
    std::string text = event_name(event) + ": " + outcome_word(outcome.outcome);
    if (outcome.came_up)
        text += ", the machine came up at " + iso_time(*outcome.came_up);
    if (!outcome.reason.empty())
        text += " (" + outcome.reason + ")";
    int priority = failed(outcome.outcome) ? LOG_WARNING
                   : outcome.outcome == Outcome::unknown ? LOG_NOTICE
                                                          : LOG_INFO;
    return {priority, text};
}

std::string failure_status(const std::vector<ScheduledEvent> &events, const std::vector<RepeatRule> &rules)
{
    const std::string *type = nullptr;
    double time = 0;
    const EventOutcome *latest = nullptr;
    // Ties go to the one offered last, so at equal times a rule's occurrence wins over a single
    // event.
    auto offer = [&](const std::string &its_type, double its_time, const EventOutcome &outcome) {
        if (!latest || its_time >= time) {
            type = &its_type;
            time = its_time;
            latest = &outcome;
        }
    };
    for (const ScheduledEvent &event : events)
        if (event.outcome)
            offer(event.event_type, event.time, *event.outcome);
    for (const RepeatRule &rule : rules)
        if (rule.last)
            offer(rule.event_type, rule.last->time, rule.last->outcome);
    // Only the latest outcome counts: a later success or unknown hides an earlier failure.
    if (!latest || !failed(latest->outcome))
        return {};
    std::string text = "Last " + *type + " at " + iso_time(time) + " did not happen";
    if (latest->came_up)
        text += "; the machine came up at " + iso_time(*latest->came_up);
    return text;
}

}  // namespace morrow
