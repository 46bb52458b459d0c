// The real-time clock's wake alarm, through sysfs: the alarm that powers
// the machine on from off.
#pragma once

#include <optional>
#include <string>

namespace morrow {

class Rtc {
public:
    // `name` under <sysfs>/class/rtc, or when it is empty the first rtcN
    // there that has a wake alarm. None, with the reason, when there is
    // no such clock.
    static std::optional<Rtc> find(const std::string &sysfs, const std::string &name, std::string &reason);

    const std::string &name() const { return name_; }

    // The clock's own reading in seconds (since_epoch), which is what its
    // alarm counts in.
    bool read_now(long long &seconds, std::string &reason) const;

    // Sets the alarm to `value` on the clock's own count, 0 to clear it,
    // and reads it back. On failure `error` holds the errno of the write
    // that failed (EINVAL: the clock cannot take an alarm that far ahead),
    // or 0 when the alarm did not read back as written.
    bool set_alarm(long long value, int &error, std::string &reason) const;

    // Lets the clock wake the machine; `changed` when it could not before.
    bool enable_wakeup(bool &changed, std::string &reason) const;

private:
    Rtc(std::string directory, std::string name) : directory_(std::move(directory)), name_(std::move(name)) {}

    std::string directory_;
    std::string name_;
};

}  // namespace morrow
