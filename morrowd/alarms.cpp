/*
 * Keeps the wake timer and the RTC alarm in step with the latest plan. What the machine can do is
 * settled first, in can_; each plan is then compared with armed_, and an alarm is touched where
 * the two differ or rearm_ asks for it. The RTC alarm outlives the process, so its time is also
 * recorded in the store. A failed write to either alarm makes the code forget what was set there.
 */
#include "morrowd/alarms.h"

#include <errno.h>
#include <sys/epoll.h>
#include <syslog.h>

#include <cstdlib>

#include "morrowd/iso_time.h"
#include "platform/date.h"

namespace morrow {

void Alarms::find_rtc(const std::string &sysfs, const std::string &name)
{
    std::string reason;
    rtc_ = Rtc::find(sysfs, name, reason);
    can_.rtc = rtc_.has_value();
    if (!rtc_)
        syslog(LOG_WARNING, "no RTC, power-on events cannot be armed: %s", reason.c_str());
}

bool Alarms::open_wake_alarm(Loop &loop, std::function<void()> expired, std::string &reason)
{
    std::string why;
    can_.wake_alarm = wake_alarm_.open(CLOCK_REALTIME_ALARM, false, why);
    if (!can_.wake_alarm) {
        // The plan's deadline still ends the wait at a wake event's time.
        syslog(LOG_WARNING, "wake from suspend is unavailable, wake events are kept on CLOCK_REALTIME: %s",
               why.c_str());
        return true;
    }
    return loop.watch(
        wake_alarm_.fd(), EPOLLIN,
        [this, expired = std::move(expired)](std::uint32_t) {
            std::string reason;
            if (wake_alarm_.take(reason) == Timer::Event::expired)
                expired();
            else if (!reason.empty())
                syslog(LOG_ERR, "%s", reason.c_str());
        },
        Priority::normal, wake_source_, reason);
}

void Alarms::probe_wake_alarm()
{
    std::string reason;
    can_.wake_alarm = wake_alarm_.open(CLOCK_REALTIME_ALARM, false, reason);
}

std::optional<long long> Alarms::rtc_reading()
{
    if (!rtc_)
        return std::nullopt;
    long long seconds;
    std::string reason;
    if (!rtc_->read_now(seconds, reason)) {
        rtc_read_fault_.report(LOG_ERR, "RTC " + rtc_->name() + ": " + reason);
        return std::nullopt;
    }
    rtc_read_fault_.clear();
    return seconds;
}

Armed Alarms::armed_before_plan()
{
    std::string reason;
    std::optional<double> recorded;
    // Only armed_.rtc is taken from the store, not rtc_written_, so the first arm_rtc() of a run
    // still writes an alarm that the store already has. When the store cannot be read, the time in
    // memory stands.
    if (records_.read_rtc(recorded, reason))
        armed_.rtc = recorded;
    else
        store_fault_.report(LOG_ERR, reason);
    return armed_;
}

void Alarms::arm_wake(const Plan &plan)
{
    // Two empty times compare equal, so a plan without a wake event leaves an unset timer alone.
    if (!can_.wake_alarm || (plan.wake_at == armed_.wake && !rearm_))
        return;
    std::string reason;
    std::optional<double> unix_time;
    // Plan times count from 2001 and the timer from 1970: 0 becomes 978307200.
    if (plan.wake_at)
        unix_time = *plan.wake_at + kCFAbsoluteTimeIntervalSince1970;
    if (!wake_alarm_.set(unix_time, reason)) {
        syslog(LOG_ERR, "cannot set the wake alarm: %s", reason.c_str());
        // Forgotten, so that the next plan with a wake time differs from it and sets the timer
        // again.
        armed_.wake.reset();
        return;
    }
    if (plan.wake_at)
        syslog(LOG_INFO, "wake alarm armed for %s", iso_time(*plan.wake_at).c_str());
    else if (armed_.wake)
        syslog(LOG_INFO, "wake alarm cleared: no wake event to come");
    armed_.wake = plan.wake_at;
}

// With 1000 written for the same target, a value of 1001 is left alone and 1002 is written. A 0
// has to match exactly, since it clears the alarm.
bool Alarms::arm_rtc(const Plan &plan, double now)
{
    if (!rtc_ || !plan.rtc_value)
        return false;
    long long value = *plan.rtc_value;
    // A value of 0 means no alarm, even when poweron_at holds a time beyond the RTC's reach, so
    // the target is then empty.
    std::optional<double> target = value ? plan.poweron_at : std::nullopt;
    // The RTC counts whole seconds and is read apart from the system clock:
    // the same alarm may come out a second either way.
    if (!rearm_ && rtc_written_ && armed_.rtc == target &&
        (value ? std::llabs(*rtc_written_ - value) <= 1 : *rtc_written_ == 0))
        return false;
    std::string reason;
    if (value != 0) {
        bool changed = false;
        if (!rtc_->enable_wakeup(changed, reason))
            wakeup_fault_.report(LOG_WARNING, "RTC " + rtc_->name() + " may not wake the machine: " + reason);
        else if (changed)
            syslog(LOG_NOTICE, "RTC %s set to wake the machine (device/power/wakeup was not enabled)",
                   rtc_->name().c_str());
    }
    int error = 0;
    if (!rtc_->set_alarm(value, error, reason)) {
        // The old alarm was cleared before the new one was written.
        armed_.rtc.reset();
        rtc_written_.reset();
        std::string why;
        if (!records_.record_rtc(std::nullopt, why))
            store_fault_.report(LOG_ERR, why);
        double ahead = target ? *target - now : 0;
        std::optional<double> reach = reach_after_refusal(ahead);
        // EINVAL on a real target is taken as too far ahead: the new reach is kept in can_, and
        // true makes the caller plan again with it. Another error, or no reach to fall back on, is
        // a fault.
        if (error == EINVAL && target && reach) {
            can_.rtc_reach = reach;
            syslog(LOG_WARNING, "RTC %s refuses an alarm %s ahead (%s); arming it when %s ahead", rtc_->name().c_str(),
                   duration(ahead).c_str(), reason.c_str(), duration(*can_.rtc_reach).c_str());
            return true;
        }
        rtc_fault_.report(LOG_ERR, "cannot arm RTC " + rtc_->name() + ": " + reason);
        return false;
    }
    rtc_fault_.clear();
    // An empty rtc_written_ differs from 0, so the first clearing of a run is logged and a
    // repeated one is not.
    if (target)
        syslog(LOG_INFO, "RTC %s armed for %s: wakealarm %lld", rtc_->name().c_str(), iso_time(*target).c_str(), value);
    else if (rtc_written_ != 0)
        syslog(LOG_INFO, "RTC %s alarm cleared: no power-on event %s", rtc_->name().c_str(),
               plan.poweron_at ? "within its reach" : "to come");
    rtc_written_ = value;
    armed_.rtc = target;
    if (!records_.record_rtc(target, reason))
        store_fault_.report(LOG_ERR, reason);
    return false;
}

}  // namespace morrow
