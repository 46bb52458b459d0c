// The service's event loop (sd-event). Each room registers what it waits
// for: file descriptors with their handlers, deadlines on the wall clock,
// work to do once before the next wait, and the clock-change watch. The
// loop waits for the earliest of them and knows nothing of what they mean.
#pragma once

#include <systemd/sd-event.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "morrowd/timer.h"

namespace morrow {

// Which of several sources ready at once is handled first: a signal that
// stops the service before the bus, the bus before the plans made on what
// it said.
enum class Priority : std::int64_t { first = -10, normal = 0, last = 10 };

// A registered source, unregistered when destroyed.
class Source {
public:
    Source() = default;
    explicit Source(sd_event_source *source) : source_(source) {}
    ~Source() { sd_event_source_disable_unref(source_); }
    Source(Source &&other) noexcept;
    Source &operator=(Source &&other) noexcept;
    explicit operator bool() const { return source_ != nullptr; }

protected:
    sd_event_source *source_ = nullptr;
};

// An instant of the wall clock (seconds since 2001, as event times are) at
// which its handler runs once; set again, or cleared.
class Deadline : public Source {
public:
    using Source::Source;
    bool set(double at, std::string &reason);
    void clear();
    std::optional<double> at() const { return at_; }

private:
    std::optional<double> at_;
};

// Work that runs once before the loop next waits, however often it was
// asked for meanwhile: storms coalesce into one run.
class Later : public Source {
public:
    using Source::Source;
    void ask();
};

class Loop {
public:
    Loop() = default;
    ~Loop();
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    bool open(std::string &reason);
    sd_event *get() const { return event_; }

    using IoHandler = std::function<void(std::uint32_t revents)>;
    using Handler = std::function<void()>;

    // False, with the reason, when it cannot be registered.
    bool watch(int fd, std::uint32_t events, IoHandler handler, Priority priority, Source &source,
               std::string &reason);
    bool deadline(Handler handler, Priority priority, Deadline &deadline, std::string &reason);
    bool later(Handler handler, Priority priority, Later &later, std::string &reason);

    // Runs when the wall clock is set (by hand, stepped by NTP, or caught up
    // after a resume): what passed meanwhile went unseen.
    void on_clock_change(Handler handler) { clock_changed_ = std::move(handler); }

    // The wall clock, in seconds since 2001.
    static double now();

    // Until exit(); its status.
    int run();
    void exit(int status);

private:
    void take_clock();

    sd_event *event_ = nullptr;
    Timer clock_;
    Source clock_source_;
    Handler clock_changed_;
};

}  // namespace morrow
