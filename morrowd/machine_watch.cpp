#include "morrowd/machine_watch.h"

#include <fcntl.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "morrowd/loop.h"
#include "morrowd/outcome.h"
#include "morrowd/rule_occurrences.h"
#include "platform/boot.h"

namespace morrow {
namespace {

double seconds(clockid_t clock)
{
    timespec at{};
    // CLOCK_BOOTTIME and CLOCK_MONOTONIC are always there on Linux.
    clock_gettime(clock, &at);
    return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
}

// Empty where it cannot be read (a sandbox with ProcSubset=pid hides /proc/sys).
std::string boot_text()
{
    std::string text;
    if (boot_id() == BootId{})
        return text;
    char digits[3];
    for (std::uint8_t byte : boot_id()) {
        snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

// A small number from a sysfs file; none where the kernel has no such file.
std::optional<long long> read_number(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char text[32];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return std::nullopt;
    text[n] = '\0';
    char *end = nullptr;
    long long value = strtoll(text, &end, 10);
    if (end == text)
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<long long> MachineWatch::rtc_wakeups() const
{
    if (rtc_.empty())
        return std::nullopt;
    return read_number(sysfs_ + "/class/rtc/" + rtc_ + "/device/power/wakeup_count");
}

// The RTC where its count of wakeups grew over the sleep; else the
// interrupt the kernel names, where it names one.
std::string MachineWatch::wake_reason() const
{
    std::optional<long long> after = rtc_wakeups();
    if (wakeups_before_ && after && *after > *wakeups_before_)
        return "woken by the RTC (" + rtc_ + ")";
    if (std::optional<long long> irq = read_number(sysfs_ + "/power/pm_wakeup_irq"))
        return "woken by IRQ " + std::to_string(*irq);
    return {};
}

void MachineWatch::look(std::optional<MachineRecord::Going> going, std::optional<double> armed)
{
    std::string reason;
    if (!read_) {
        // Said once the schedule itself could be read: a store that cannot
        // be read at all is said by the schedule's reading alone.
        if (!records_.read_machine(record_, reason)) {
            unread_ = "cannot read the record of the machine: " + reason;
            return;
        }
        read_ = true;
        unread_.clear();
    }
    double boottime = seconds(CLOCK_BOOTTIME);
    MachineLook look{{Loop::now(), boottime, boot_text()}, boottime - seconds(CLOCK_MONOTONIC), {}, armed};
    bool slept = record_ && same_boot(record_->seen, look.now) && look.asleep - record_->asleep >= kShortestSleep;
    if (!going)
        going = going_on(record_, look);
    if (slept && record_->going == MachineRecord::Going::sleep)
        look.wake_reason = wake_reason();
    if (*going == MachineRecord::Going::sleep)
        wakeups_before_ = rtc_wakeups();
    if (!observe(record_, look, *going) && !unwritten_)
        return;
    unwritten_ = !records_.record_machine(*record_, reason);
    if (unwritten_)
        fault_.report(LOG_ERR, "cannot record what the machine did: " + reason);
    else
        fault_.clear();
}

void MachineWatch::settled(const std::vector<ScheduledEvent> &taken)
{
    for (const ScheduledEvent &event : taken)
        if (is_occurrence(event) && brings_up(event.event_type)) {
            auto [at, added] = occurrences_.try_emplace(rule_of(event), event);
            if (!added && at->second.time < event.time)
                at->second = event;
        }
}

bool MachineWatch::decide(const std::vector<ScheduledEvent> &events, double now)
{
    if (!unread_.empty())
        fault_.report(LOG_ERR, unread_);
    if (!record_)
        return false;
    std::vector<OutcomeRecord> wanted, taken;
    std::vector<const ScheduledEvent *> said;
    for (const ScheduledEvent &event : events) {
        // An occurrence still to be settled gets its outcome once it is.
        if (event.outcome || !brings_up(event.event_type) || is_occurrence(event))
            continue;
        if (std::optional<EventOutcome> outcome = decide_outcome(event.event_type, event.time, *record_, now)) {
            wanted.push_back({event.time, event.seq, std::nullopt, event.state, std::move(*outcome)});
            said.push_back(&event);
        }
    }
    for (const auto &[rule, event] : occurrences_)
        if (std::optional<EventOutcome> outcome = decide_outcome(event.event_type, event.time, *record_, now)) {
            wanted.push_back({event.time, event.seq, rule, event.state, std::move(*outcome)});
            said.push_back(&event);
        }
    std::string reason;
    if (wanted.empty())
        return false;
    if (!records_.record_outcomes(wanted, taken, reason)) {
        fault_.report(LOG_ERR, "cannot record the outcomes of wake and power-on events: " + reason);
        return false;
    }
    // In the order wanted, which `taken` keeps.
    std::size_t next = 0;
    for (const OutcomeRecord &record : taken) {
        while (wanted[next].time != record.time || wanted[next].seq != record.seq || wanted[next].rule != record.rule)
            next++;
        OutcomeLine line = outcome_line(*said[next], record.outcome);
        syslog(line.priority, "%s", line.text.c_str());
    }
    // Recorded, or not to be: the rule is gone or keeps a later one.
    for (const OutcomeRecord &record : wanted)
        if (record.rule)
            occurrences_.erase(*record.rule);
    return !taken.empty();
}

}  // namespace morrow
