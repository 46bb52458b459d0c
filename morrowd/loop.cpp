#include "morrowd/loop.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/date.h"

namespace morrow {
namespace {

// The clock watch is a timer that never expires in practice: a change of
// the wall clock cancels it, which is all it is for.
constexpr double kClockWatchAhead = 366.0 * 86400;

std::string failure(const char *what, int rc)
{
    return std::string(what) + ": " + std::strerror(-rc);
}

template <typename Handler>
void drop(void *userdata)
{
    delete static_cast<Handler *>(userdata);
}

int on_io(sd_event_source *, int, std::uint32_t revents, void *userdata)
{
    (*static_cast<Loop::IoHandler *>(userdata))(revents);
    return 0;
}

int on_time(sd_event_source *, std::uint64_t, void *userdata)
{
    (*static_cast<Loop::Handler *>(userdata))();
    return 0;
}

int on_defer(sd_event_source *, void *userdata)
{
    (*static_cast<Loop::Handler *>(userdata))();
    return 0;
}

// The source made by `add` (a call of sd_event_add_*), with the handler
// it runs kept until the source is freed; null, with the reason, when it
// could not be made.
template <typename Handler, typename Add>
sd_event_source *made(Handler handler, Priority priority, const char *what, std::string &reason, Add add)
{
    auto *kept = new Handler(std::move(handler));
    sd_event_source *source = nullptr;
    int rc = add(&source, kept);
    if (rc >= 0 && (rc = sd_event_source_set_destroy_callback(source, drop<Handler>)) >= 0)
        rc = sd_event_source_set_priority(source, static_cast<std::int64_t>(priority));
    if (rc < 0) {
        if (source && sd_event_source_get_destroy_callback(source, nullptr) > 0)
            kept = nullptr;  // freed with the source
        sd_event_source_disable_unref(source);
        delete kept;
        reason = failure(what, rc);
        return nullptr;
    }
    return source;
}

}  // namespace

Source::Source(Source &&other) noexcept : source_(std::exchange(other.source_, nullptr)) {}

Source &Source::operator=(Source &&other) noexcept
{
    if (this != &other) {
        sd_event_source_disable_unref(source_);
        source_ = std::exchange(other.source_, nullptr);
    }
    return *this;
}

bool Deadline::set(double at, std::string &reason)
{
    double unix_usec = std::ceil((at + kCFAbsoluteTimeIntervalSince1970) * 1e6);
    // sd-event reads 0 and the largest value as "never".
    auto usec = static_cast<std::uint64_t>(std::clamp(unix_usec, 1.0, 1e18));
    int rc;
    if ((rc = sd_event_source_set_time(source_, usec)) < 0 ||
        (rc = sd_event_source_set_enabled(source_, SD_EVENT_ONESHOT)) < 0) {
        reason = failure("cannot set a deadline", rc);
        return false;
    }
    at_ = at;
    return true;
}

void Deadline::clear()
{
    sd_event_source_set_enabled(source_, SD_EVENT_OFF);
    at_.reset();
}

void Later::ask()
{
    sd_event_source_set_enabled(source_, SD_EVENT_ONESHOT);
}

Loop::~Loop()
{
    clock_source_ = Source();
    sd_event_unref(event_);
}

bool Loop::open(std::string &reason)
{
    int rc = sd_event_new(&event_);
    if (rc < 0) {
        reason = failure("cannot make the event loop", rc);
        return false;
    }
    if (!clock_.open(CLOCK_REALTIME, true, reason) ||
        !clock_.set(now() + kCFAbsoluteTimeIntervalSince1970 + kClockWatchAhead, reason))
        return false;
    return watch(clock_.fd(), EPOLLIN, [this](std::uint32_t) { take_clock(); }, Priority::normal, clock_source_,
                 reason);
}

void Loop::take_clock()
{
    std::string reason;
    Timer::Event event = clock_.take(reason);
    // Set again, whatever it said: a timer cancelled by a clock change
    // stays cancelled until it is.
    clock_.set(now() + kCFAbsoluteTimeIntervalSince1970 + kClockWatchAhead, reason);
    if (event == Timer::Event::clock_changed && clock_changed_)
        clock_changed_();
}

bool Loop::watch(int fd, std::uint32_t events, IoHandler handler, Priority priority, Source &source,
                 std::string &reason)
{
    sd_event_source *io = made(std::move(handler), priority, "cannot watch a descriptor", reason,
                               [&](sd_event_source **out, IoHandler *kept) {
                                   return sd_event_add_io(event_, out, fd, events, on_io, kept);
                               });
    source = Source(io);
    return io != nullptr;
}

bool Loop::deadline(Handler handler, Priority priority, Deadline &deadline, std::string &reason)
{
    // Accurate to the microsecond: sd-event would otherwise let a deadline
    // slip by up to a quarter of a second to batch wake-ups.
    sd_event_source *time = made(std::move(handler), priority, "cannot make a deadline", reason,
                                 [&](sd_event_source **out, Handler *kept) {
                                     return sd_event_add_time(event_, out, CLOCK_REALTIME,
                                                              std::numeric_limits<std::uint64_t>::max(), 1, on_time,
                                                              kept);
                                 });
    if (time)
        sd_event_source_set_enabled(time, SD_EVENT_OFF);
    deadline = Deadline(time);
    return time != nullptr;
}

bool Loop::later(Handler handler, Priority priority, Later &later, std::string &reason)
{
    sd_event_source *defer = made(std::move(handler), priority, "cannot make a deferred task", reason,
                                  [&](sd_event_source **out, Handler *kept) {
                                      return sd_event_add_defer(event_, out, on_defer, kept);
                                  });
    if (defer)
        sd_event_source_set_enabled(defer, SD_EVENT_OFF);
    later = Later(defer);
    return defer != nullptr;
}

double Loop::now()
{
    return CFAbsoluteTimeGetCurrent();
}

int Loop::run()
{
    return sd_event_loop(event_);
}

void Loop::exit(int status)
{
    sd_event_exit(event_, status);
}

}  // namespace morrow
