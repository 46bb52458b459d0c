// What logged-in users are told before a sleep or shutdown comes due, and
// when logins are refused before a shutdown. Pure: the service says what it
// planned and when, and delivers what it is given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/schedule.h"

namespace morrow {

// Logins are refused this long before a shutdown, as shutdown(8) does.
inline constexpr double kNoLoginAhead = 300;

class Warnings {
public:
    // `ahead` seconds before each sleep or shutdown, and a minute before;
    // `sleep_mode` names how the machine sleeps ("suspend", "hibernate"...).
    Warnings(double ahead, std::string sleep_mode) : ahead_(ahead), sleep_mode_(std::move(sleep_mode)) {}

    // The messages due now about the planned list, each said once: a
    // pending sleep or shutdown is announced when it comes within `ahead`
    // (at once when less is left), again within the last minute, and said
    // to be off when it leaves the list before its time once announced.
    // Events of one time and type are announced together, and a sleep due
    // with a shutdown is not announced: the power-off stands for it.
    std::vector<std::string> take(const std::vector<ScheduledEvent> &planned, double now);

    // When take next has something to say about the list, if ever.
    std::optional<double> next(const std::vector<ScheduledEvent> &planned, double now) const;

    // What to say when an action announced for `time` will not happen
    // after all (a block lock held it past its grace window): nothing when
    // warnings are off.
    std::optional<std::string> off(const std::string &type, double time);

    // Whether a pending shutdown is less than kNoLoginAhead away.
    static bool refuse_logins(const std::vector<ScheduledEvent> &planned, double now);

private:
    enum class Stage { ahead = 1, last_minute = 2 };
    std::optional<Stage> due_stage(double time, double now) const;
    std::string what(const std::string &type) const;
    static std::string off_text(const std::string &type, double time);

    double ahead_;
    std::string sleep_mode_;
    // Each announced time and type, and how far it was announced.
    std::map<std::pair<double, std::string>, Stage> announced_;
};

}  // namespace morrow
