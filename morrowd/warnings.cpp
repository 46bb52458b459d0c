#include "morrowd/warnings.h"

#include <set>

#include "morrowd/iso_time.h"
#include "platform/power_event.h"

namespace morrow {
namespace {

constexpr double kLastMinute = 60;

bool pending_after(const ScheduledEvent &event, double now)
{
    return event.state == EventState::pending && event.time > now;
}

// The times of the shutdowns to come: a sleep due with one is done by the
// power-off.
std::set<double> shutdown_times(const std::vector<ScheduledEvent> &planned, double now)
{
    std::set<double> times;
    for (const ScheduledEvent &event : planned)
        if (pending_after(event, now) && is_type(event.event_type, EventType::shutdown))
            times.insert(event.time);
    return times;
}

bool warned_of(const ScheduledEvent &event, double now, const std::set<double> &shutdowns)
{
    return pending_after(event, now) &&
           (is_type(event.event_type, EventType::shutdown) || (is_type(event.event_type, EventType::sleep) && !shutdowns.contains(event.time)));
}

}  // namespace

std::optional<Warnings::Stage> Warnings::due_stage(double time, double now) const
{
    double left = time - now;
    if (left <= kLastMinute)
        return Stage::last_minute;
    if (left <= ahead_)
        return Stage::ahead;
    return std::nullopt;
}

std::string Warnings::what(const std::string &type) const
{
    return is_type(type, EventType::shutdown) ? "power off" : "go to sleep (" + sleep_mode_ + ")";
}

std::vector<std::string> Warnings::take(const std::vector<ScheduledEvent> &planned, double now)
{
    std::vector<std::string> messages;
    if (ahead_ <= 0)
        return messages;
    std::set<std::pair<double, std::string>> listed;
    std::set<double> shutdowns = shutdown_times(planned, now);
    for (const ScheduledEvent &event : planned) {
        if (!warned_of(event, now, shutdowns))
            continue;
        std::pair<double, std::string> key{event.time, event.event_type};
        if (!listed.insert(key).second)
            continue;
        std::optional<Stage> stage = due_stage(event.time, now);
        auto found = announced_.find(key);
        if (!stage || (found != announced_.end() && found->second >= *stage))
            continue;
        announced_[key] = *stage;
        messages.push_back("The system will " + what(event.event_type) + " at " + iso_time(event.time) + " (" +
                           distance(event.time - now) + "), as scheduled.");
    }
    for (auto it = announced_.begin(); it != announced_.end();) {
        if (listed.contains(it->first)) {
            ++it;
            continue;
        }
        // Gone before its time: cancelled, or moved.
        if (it->first.first > now)
            messages.push_back(off_text(it->first.second, it->first.first));
        it = announced_.erase(it);
    }
    return messages;
}

std::optional<double> Warnings::next(const std::vector<ScheduledEvent> &planned, double now) const
{
    if (ahead_ <= 0)
        return std::nullopt;
    std::optional<double> soonest;
    std::set<double> shutdowns = shutdown_times(planned, now);
    for (const ScheduledEvent &event : planned) {
        if (!warned_of(event, now, shutdowns))
            continue;
        auto found = announced_.find({event.time, event.event_type});
        for (double at : {event.time - ahead_, event.time - kLastMinute}) {
            if (at <= now)
                continue;
            std::optional<Stage> stage = due_stage(event.time, at);
            if (found != announced_.end() && stage && found->second >= *stage)
                continue;
            if (!soonest || at < *soonest)
                soonest = at;
        }
    }
    return soonest;
}

std::string Warnings::off_text(const std::string &type, double time)
{
    return "The " + std::string(is_type(type, EventType::shutdown) ? "power-off" : "sleep") + " scheduled for " + iso_time(time) +
           " is off.";
}

std::optional<std::string> Warnings::off(const std::string &type, double time)
{
    if (ahead_ <= 0)
        return std::nullopt;
    announced_.erase({time, type});
    return off_text(type, time);
}

bool Warnings::refuse_logins(const std::vector<ScheduledEvent> &planned, double now)
{
    for (const ScheduledEvent &event : planned)
        if (event.state == EventState::pending && is_type(event.event_type, EventType::shutdown) && event.time > now &&
            event.time - now <= kNoLoginAhead)
            return true;
    return false;
}

}  // namespace morrow
