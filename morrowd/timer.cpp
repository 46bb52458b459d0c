#include "morrowd/timer.h"

#include <errno.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace morrow {

Timer::~Timer()
{
    if (fd_ >= 0)
        close(fd_);
}

bool Timer::open(clockid_t clock, bool cancel_on_set, std::string &reason)
{
    fd_ = timerfd_create(clock, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ < 0) {
        reason = std::string("timerfd_create: ") + std::strerror(errno);
        return false;
    }
    cancel_on_set_ = cancel_on_set;
    return true;
}

bool Timer::set(std::optional<double> unix_time, std::string &reason)
{
    itimerspec setting{};
    if (unix_time) {
        double whole = std::floor(*unix_time);
        setting.it_value.tv_sec = static_cast<time_t>(whole);
        setting.it_value.tv_nsec = static_cast<long>((*unix_time - whole) * 1e9);
        // A zero it_value would disarm the timer instead of expiring at once.
        if (setting.it_value.tv_sec <= 0 && setting.it_value.tv_nsec == 0)
            setting.it_value.tv_nsec = 1;
    }
    int flags = TFD_TIMER_ABSTIME | (cancel_on_set_ ? TFD_TIMER_CANCEL_ON_SET : 0);
    if (timerfd_settime(fd_, flags, &setting, nullptr) != 0) {
        reason = std::string("timerfd_settime: ") + std::strerror(errno);
        return false;
    }
    return true;
}

Timer::Event Timer::take(std::string &reason)
{
    std::uint64_t expirations;
    ssize_t n = read(fd_, &expirations, sizeof expirations);
    if (n == sizeof expirations)
        return Event::expired;
    if (n < 0 && errno == ECANCELED)
        return Event::clock_changed;
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return Event::none;
    reason = std::string("cannot read a timer: ") + (n < 0 ? std::strerror(errno) : "short read");
    return Event::none;
}

}  // namespace morrow
