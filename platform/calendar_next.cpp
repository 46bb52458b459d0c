#include "platform/calendar_next.h"

#include <algorithm>

#include "platform/calendar.h"
#include "platform/date.h"
#include "platform/floor_div.h"

namespace morrow {
namespace {

constexpr std::int64_t kMicrosecondsPerSecond = 1000000;
constexpr std::int64_t kMicrosecondsPerMinute = 60 * kMicrosecondsPerSecond;
constexpr std::int64_t kSecondsPerDay = 86400;
// systemd finds no wall time after 2199.
constexpr std::int64_t kLastYear = 2199;
// 2200-01-03 00:00:00 UTC, after the last wall time of 2199 in any zone.
constexpr std::int64_t kPastLastYear = 7258291200 * 1000000;

// A zone's offsets and wall times in Unix seconds. Every zone of the
// database changes its offset at most once in four days and skips at most
// a day; the searches below rely on one change at most within two days.
class Zone {
public:
    explicit Zone(const TimeZone &zone) : zone_(zone) {}

    std::int64_t offset(std::int64_t instant) const { return zone_.offset_at(instant - kUnixSecondsAtReference); }

    // A wall time's first occurrence; a skipped one moved past the gap.
    std::int64_t instant_of(std::int64_t wall) const { return zone_.instant_of(wall - kUnixSecondsAtReference) + kUnixSecondsAtReference; }

    // The instant in (before, after] at which the offset that `before` has
    // changes, when `after` has another.
    std::int64_t change_after(std::int64_t before, std::int64_t after) const
    {
        std::int64_t from = offset(before);
        while (after - before > 1) {
            std::int64_t middle = before + (after - before) / 2;
            (offset(middle) == from ? before : after) = middle;
        }
        return after;
    }

private:
    const TimeZone &zone_;
};

struct Wall {
    std::int64_t year;
    int month;
    int day;
    int hour;
    int minute;
    std::int64_t microsecond;  // into the minute
};

// days_from_civil counts from 2001-01-01, 11323 days after 1970-01-01.
constexpr std::int64_t kDaysTo1970 = 11323;

Wall wall_at(std::int64_t microseconds)
{
    std::int64_t minutes = floor_div(microseconds, kMicrosecondsPerMinute);
    std::int64_t days = floor_div(minutes, 1440);
    CivilDate date = civil_from_days(days - kDaysTo1970);
    int of_day = static_cast<int>(minutes - days * 1440);
    return {date.year, date.month, date.day, of_day / 60, of_day % 60,
            microseconds - minutes * kMicrosecondsPerMinute};
}

std::int64_t microseconds_at(const Wall &wall)
{
    std::int64_t days = days_from_civil(wall.year, wall.month, wall.day) + kDaysTo1970;
    return ((days * 24 + wall.hour) * 60 + wall.minute) * kMicrosecondsPerMinute + wall.microsecond;
}

}  // namespace

std::optional<std::int64_t> next_value(const CalendarField &field, std::int64_t from, std::int64_t last)
{
    if (field.empty())
        return from <= last ? std::optional(from) : std::nullopt;
    std::optional<std::int64_t> least;
    for (const CalendarRange &range : field) {
        std::int64_t value = range.start;
        if (value < from) {
            if (range.repeat == 0)
                continue;
            value += (from - range.start + range.repeat - 1) / range.repeat * range.repeat;
        }
        if (value <= last && (!range.stop || value <= *range.stop) && (!least || value < *least))
            least = value;
    }
    return least;
}

namespace {

std::optional<std::int64_t> next_day(const CalendarExpression &expression, const Wall &wall)
{
    int length = days_in_month(wall.year, wall.month);
    if (!expression.days_from_month_end)
        return next_value(expression.days, wall.day, length);
    // Counted from the end, a range runs backwards from its start.
    CalendarField forward;
    for (const CalendarRange &range : expression.days) {
        CalendarRange day{length + 1 - range.start, std::nullopt, range.repeat};
        if (range.stop) {
            day.stop = day.start;
            day.start = length + 1 - *range.stop;
        }
        forward.push_back(day);
    }
    return next_value(forward, wall.day, length);
}

enum class Unit { year, month, day, hour, minute };

// The start of the next year, month, day, hour or minute.
Wall start_of_next(Wall wall, Unit unit)
{
    wall.microsecond = 0;
    switch (unit) {
    case Unit::minute:
        if (++wall.minute < 60)
            return wall;
        [[fallthrough]];
    case Unit::hour:
        wall.minute = 0;
        if (++wall.hour < 24)
            return wall;
        [[fallthrough]];
    case Unit::day:
        wall.hour = 0;
        wall.minute = 0;
        if (++wall.day <= days_in_month(wall.year, wall.month))
            return wall;
        [[fallthrough]];
    case Unit::month:
        wall.day = 1;
        wall.hour = 0;
        wall.minute = 0;
        if (++wall.month <= 12)
            return wall;
        [[fallthrough]];
    case Unit::year:
        return {wall.year + 1, 1, 1, 0, 0, 0};
    }
    return wall;
}

// The first wall time from `from` on that the expression names, field by
// field: a field without a match moves the next larger one on.
std::optional<std::int64_t> next_wall(const CalendarExpression &expression, std::int64_t from)
{
    Wall wall = wall_at(from);
    for (;;) {
        std::optional<std::int64_t> year = next_value(expression.years, wall.year, kLastYear);
        if (!year)
            return std::nullopt;
        if (*year != wall.year)
            wall = {*year, 1, 1, 0, 0, 0};
        std::optional<std::int64_t> month = next_value(expression.months, wall.month, 12);
        if (!month) {
            wall = start_of_next(wall, Unit::year);
            continue;
        }
        if (*month != wall.month)
            wall = {wall.year, static_cast<int>(*month), 1, 0, 0, 0};
        std::optional<std::int64_t> day = next_day(expression, wall);
        if (!day) {
            wall = start_of_next(wall, Unit::month);
            continue;
        }
        if (*day != wall.day)
            wall = {wall.year, wall.month, static_cast<int>(*day), 0, 0, 0};
        // 2001-01-01, day 0, was a Monday.
        int weekday = static_cast<int>(days_from_civil(wall.year, wall.month, wall.day) % 7 + 7) % 7;
        if (expression.weekdays != 0 && !(expression.weekdays & (1u << weekday))) {
            wall = start_of_next(wall, Unit::day);
            continue;
        }
        std::optional<std::int64_t> hour = next_value(expression.hours, wall.hour, 23);
        if (!hour) {
            wall = start_of_next(wall, Unit::day);
            continue;
        }
        if (*hour != wall.hour)
            wall = {wall.year, wall.month, wall.day, static_cast<int>(*hour), 0, 0};
        std::optional<std::int64_t> minute = next_value(expression.minutes, wall.minute, 59);
        if (!minute) {
            wall = start_of_next(wall, Unit::hour);
            continue;
        }
        if (*minute != wall.minute)
            wall = {wall.year, wall.month, wall.day, wall.hour, static_cast<int>(*minute), 0};
        std::optional<std::int64_t> microsecond =
            next_value(expression.microseconds, wall.microsecond, kMicrosecondsPerMinute - 1);
        if (!microsecond) {
            wall = start_of_next(wall, Unit::minute);
            continue;
        }
        wall.microsecond = *microsecond;
        return microseconds_at(wall);
    }
}

}  // namespace

std::optional<std::int64_t> next_occurrence(const CalendarExpression &expression, const TimeZone &zone,
                                            std::int64_t after_unix_microseconds)
{
    if (after_unix_microseconds >= kPastLastYear)
        return std::nullopt;
    const Zone local(expression.zone ? *expression.zone : zone);
    auto split = [](std::int64_t microseconds) {
        std::int64_t seconds = floor_div(microseconds, kMicrosecondsPerSecond);
        return std::pair{seconds, microseconds - seconds * kMicrosecondsPerSecond};
    };
    // Where a wall time skipped by a clock change is read as the wall time
    // it moves to, wall times occur in their order; the first after the
    // wall time `reached` is the answer.
    auto [after, fraction] = split(after_unix_microseconds);
    std::int64_t offset = local.offset(after);
    std::int64_t reached = (after + offset) * kMicrosecondsPerSecond + fraction;
    if (std::int64_t first = local.instant_of(after + offset); first != after) {
        // `after` repeats a wall time: every repeated one has occurred.
        std::int64_t change = local.change_after(first, after);
        reached = (change + local.offset(change - 1)) * kMicrosecondsPerSecond - 1;
    }
    std::optional<std::int64_t> earliest;
    // Wall times skipped by a change within the last day may move past
    // `reached`.
    if (std::int64_t day_ago = after - kSecondsPerDay; local.offset(day_ago) < offset) {
        std::int64_t change = local.change_after(day_ago, after);
        std::int64_t before = local.offset(change - 1);
        std::int64_t gap = (local.offset(change) - before) * kMicrosecondsPerSecond;
        std::int64_t skipped = (change + before) * kMicrosecondsPerSecond;
        std::optional<std::int64_t> wall = next_wall(expression, std::max(skipped, reached + 1 - gap));
        if (wall && *wall < skipped + gap)
            earliest = *wall + gap;
    }
    if (std::optional<std::int64_t> wall = next_wall(expression, reached + 1)) {
        auto [seconds, part] = split(*wall);
        std::int64_t instant = local.instant_of(seconds);
        std::int64_t moved = (instant + local.offset(instant)) * kMicrosecondsPerSecond + part;
        if (moved != *wall) {
            // Skipped: wall times right after the gap come first.
            std::int64_t change = local.change_after(instant - (moved - *wall) / kMicrosecondsPerSecond, instant);
            std::int64_t resumed = (change + local.offset(change)) * kMicrosecondsPerSecond;
            if (std::optional<std::int64_t> after_gap = next_wall(expression, resumed); after_gap && *after_gap < moved)
                moved = *after_gap;
        }
        earliest = std::min(earliest.value_or(moved), moved);
    }
    if (!earliest)
        return std::nullopt;
    auto [seconds, part] = split(*earliest);
    return local.instant_of(seconds) * kMicrosecondsPerSecond + part;
}

}  // namespace morrow
