#include "morrowd/planner.h"

#include <cmath>

#include "platform/date.h"
#include "platform/power_event.h"

namespace morrow {
namespace {

void earliest(std::optional<double> &slot, double time)
{
    if (!slot || time < *slot)
        slot = time;
}

Action action_of(const ScheduledEvent &event)
{
    if (is_type(event.event_type, EventType::sleep))
        return Action::suspend;
    if (is_type(event.event_type, EventType::shutdown))
        return Action::power_off;
    return Action::nothing;
}

// A wake or power-on event is carried out by alarms set before its time:
// every one it needs must have been set for exactly that time.
bool covered(const ScheduledEvent &event, const Armed &armed)
{
    bool any = false;
    if (needs_wake_alarm(event)) {
        if (armed.wake != event.time)
            return false;
        any = true;
    }
    if (needs_rtc(event)) {
        if (armed.rtc != event.time)
            return false;
        any = true;
    }
    return any;
}

// The event's time on the RTC's clock, in whole seconds and never before
// the event. An RTC reads whole seconds, and its second need not begin with
// the system clock's: one that agrees with the system clock to within that
// holds the event's own second, whenever it is set; one kept apart (local
// time, drift) keeps its difference, rounded.
long long rtc_alarm(double event, double now, long long rtc_now)
{
    constexpr double kAgreement = 2;
    double difference = static_cast<double>(rtc_now) - (now + kCFAbsoluteTimeIntervalSince1970);
    double offset = std::fabs(difference) < kAgreement ? 0 : std::round(difference);
    return static_cast<long long>(std::ceil(event + kCFAbsoluteTimeIntervalSince1970) + offset);
}

}  // namespace

std::optional<double> reach_after_refusal(double ahead)
{
    // Many RTCs take an alarm at most a day ahead; others less, found by
    // halving.
    constexpr double kDay = 86400;
    constexpr double kClosest = 60;
    if (ahead <= kClosest)
        return std::nullopt;
    return ahead > kDay ? kDay - kClosest : ahead / 2;
}

bool needs_wake_alarm(const ScheduledEvent &event)
{
    return is_type(event.event_type, EventType::wake) || is_type(event.event_type, EventType::wakepoweron);
}

bool needs_rtc(const ScheduledEvent &event)
{
    return is_type(event.event_type, EventType::poweron) || is_type(event.event_type, EventType::wakepoweron);
}

Plan plan(const std::vector<ScheduledEvent> &events, const Moment &moment, const Capabilities &can,
          const Armed &armed)
{
    Plan result;
    for (std::size_t i = 0; i < events.size(); i++) {
        const ScheduledEvent &event = events[i];
        if (event.state != EventState::pending)
            continue;
        if (event.time > moment.now) {
            earliest(result.deadline, event.time);
            if (needs_wake_alarm(event) && can.wake_alarm)
                earliest(result.wake_at, event.time);
            if (needs_rtc(event))
                earliest(result.poweron_at, event.time);
            continue;
        }
        double late = moment.now - event.time;
        Action action = action_of(event);
        if (action != Action::nothing) {
            // Lateness is how long the event went unseen, not how long this
            // instance took to wake up for it.
            bool watched = moment.watching_since && event.time > *moment.watching_since;
            if (watched || late <= moment.grace)
                result.due.push_back({i, action});
            else
                result.missed.push_back({i, late});
        } else if (covered(event, armed)) {
            result.due.push_back({i, action});
        } else if (event.time <= moment.first_plan && late < moment.grace) {
            // Settled by the instance that armed it, if one did; missed when
            // none has by the end of the grace window.
            earliest(result.deadline, event.time + moment.grace);
        } else {
            result.missed.push_back({i, late});
        }
    }
    if (can.rtc) {
        bool within_reach = false;
        if (result.poweron_at) {
            double ahead = *result.poweron_at - moment.now;
            if (can.rtc_reach && ahead > *can.rtc_reach) {
                earliest(result.deadline, *result.poweron_at - *can.rtc_reach);
            } else {
                within_reach = true;
                if (moment.rtc_now)
                    result.rtc_value = rtc_alarm(*result.poweron_at, moment.now, *moment.rtc_now);
            }
        }
        // Clearing the alarm needs no reading of the RTC.
        if (!within_reach)
            result.rtc_value = 0;
    }
    return result;
}

}  // namespace morrow
