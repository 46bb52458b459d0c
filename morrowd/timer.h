// A timerfd set to an absolute instant of the wall clock.
#pragma once

#include <time.h>

#include <optional>
#include <string>

namespace morrow {

class Timer {
public:
    enum class Event { none, expired, clock_changed };

    Timer() = default;
    ~Timer();
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

    // CLOCK_REALTIME_ALARM resumes a suspended machine when it expires. With
    // `cancel_on_set`, a change of the wall clock (set by hand, stepped by
    // NTP, or caught up after a resume) ends the wait early.
    bool open(clockid_t clock, bool cancel_on_set, std::string &reason);

    int fd() const { return fd_; }

    // At `unix_time` (seconds since 1970), or never.
    bool set(std::optional<double> unix_time, std::string &reason);

    // What woke the poll on fd().
    Event take(std::string &reason);

private:
    int fd_ = -1;
    bool cancel_on_set_ = false;
};

}  // namespace morrow
