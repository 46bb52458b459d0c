#include "platform/repeat_rule.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/calendar_next.h"
#include "platform/date.h"

namespace morrow {
namespace {

std::shared_ptr<const TimeZone> zone_named(const std::string &name)
{
    if (name == "UTC")
        return std::shared_ptr<const TimeZone>(&TimeZone::utc(), [](const TimeZone *) {});
    CFTimeZoneRef zone = create_named_zone(name);
    if (!zone)
        return nullptr;
    return std::shared_ptr<const TimeZone>(zone, [](CFTimeZoneRef held) { CFRelease(held); });
}

// The name a zone file has under the database's directory; the "posix/"
// copies are the same zones.
std::optional<std::string> database_name(const std::string &path)
{
    const char *directory = getenv("TZDIR");
    std::string root = std::string(directory && *directory ? directory : "/usr/share/zoneinfo") + "/";
    std::string name;
    if (path.compare(0, root.size(), root) == 0)
        name = path.substr(root.size());
    else if (std::size_t at = path.rfind("/zoneinfo/"); at != std::string::npos)
        name = path.substr(at + std::strlen("/zoneinfo/"));
    else
        return std::nullopt;
    if (name.compare(0, 6, "posix/") == 0)
        name.erase(0, 6);
    return name;
}

bool usable(const std::string &name)
{
    return zone_named(name) != nullptr;
}

// The name in the database of the zone file at `path`: its own, else that
// of the first file of the database its links lead to, so that a link to
// US/Eastern keeps that name rather than the file's (America/New_York).
std::optional<std::string> zone_file_name(std::string path)
{
    // As many links as the kernel follows.
    constexpr int kMostLinks = 40;
    for (int link = 0; link <= kMostLinks; link++) {
        path = std::filesystem::path(path).lexically_normal().string();
        if (std::optional<std::string> name = database_name(path); name && usable(*name))
            return name;
        char target[PATH_MAX];
        ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0)
            break;
        target[length] = '\0';
        path = target[0] == '/' ? std::string(target) : path.substr(0, path.rfind('/') + 1) + target;
    }
    return std::nullopt;
}

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::int64_t unix_microseconds(double event_time)
{
    double value = std::floor((event_time + kCFAbsoluteTimeIntervalSince1970) * 1e6);
    if (!(value < 0x1p63))
        return INT64_MAX;
    return value < -0x1p63 ? INT64_MIN : static_cast<std::int64_t>(value);
}

double event_time(std::int64_t unix_microseconds)
{
    return static_cast<double>(unix_microseconds) / 1e6 - kCFAbsoluteTimeIntervalSince1970;
}

std::optional<RuleCalendar> RuleCalendar::read(const std::string &calendar, const std::string &zone,
                                               std::string &what)
{
    std::optional<CalendarExpression> expression = parse_calendar_expression(calendar, what);
    if (!expression)
        return std::nullopt;
    std::shared_ptr<const TimeZone> rules = expression->zone ? expression->zone : zone_named(zone);
    if (!rules) {
        what = "unknown time zone \"" + zone + "\"";
        return std::nullopt;
    }
    return RuleCalendar(std::move(*expression), std::move(rules));
}

double since_in_force(double since, double now)
{
    return since - now > kClockBackLimit ? now : since;
}

std::optional<std::int64_t> RuleCalendar::first_after(double after) const
{
    std::int64_t from = unix_microseconds(after);
    if (from == INT64_MAX)
        return std::nullopt;
    // An event time holds a microsecond only to within one after 2038, so
    // an occurrence read back from one may come out a microsecond early:
    // the occurrence it holds is not after it.
    std::optional<std::int64_t> next = next_occurrence(expression_, *zone_, from);
    while (next && event_time(*next) <= after)
        next = next_occurrence(expression_, *zone_, *next);
    return next;
}

std::optional<double> RuleCalendar::next_after(double after) const
{
    std::optional<std::int64_t> next = first_after(after);
    if (!next)
        return std::nullopt;
    return event_time(*next);
}

std::optional<std::int64_t> RuleCalendar::upcoming(double since, double now) const
{
    return first_after(std::fmax(since_in_force(since, now), now));
}

RuleCalendar::Passed RuleCalendar::passed(double after, double until, std::size_t most) const
{
    Passed passed;
    std::optional<double> first = next_after(after);
    if (!first || *first > until) {
        passed.next = first;
        return passed;
    }
    passed.first = first;
    // One by one, as far as counting goes.
    double last = *passed.first;
    passed.count = 1;
    for (;;) {
        std::optional<double> next = next_after(last);
        if (!next || *next > until) {
            passed.last = last;
            passed.next = next;
            return passed;
        }
        if (passed.count == most) {
            passed.more = true;
            break;
        }
        passed.before_last = last;
        last = *next;
        passed.count++;
    }
    // Beyond it, the last at or before a time by halving, from `low`, a
    // time whose next occurrence is at or before it.
    auto latest = [&](std::int64_t low, std::int64_t limit) {
        std::int64_t high = limit;
        while (high - low > 1) {
            std::int64_t middle = low + (high - low) / 2;
            std::optional<std::int64_t> next = next_occurrence(expression_, *zone_, middle);
            (next && *next <= limit ? low : high) = middle;
        }
        return next_occurrence(expression_, *zone_, low).value_or(limit);
    };
    std::int64_t found = latest(unix_microseconds(last), unix_microseconds(until));
    passed.last = event_time(found);
    passed.before_last =
        next_after(last) == passed.last ? last : event_time(latest(unix_microseconds(last), found - 1));
    passed.next = next_after(*passed.last);
    return passed;
}

std::string unreadable_rule(const RepeatRule &rule, const std::string &what)
{
    return rule.event_type + " rule '" + rule.calendar + "' in " + rule.zone + " cannot be read: " + what;
}

bool rule_zone_name(const CalendarExpression &expression, std::string &name, std::string &reason)
{
    if (expression.zone) {
        name = expression.zone_name;
        return true;
    }
    return local_zone_name(name, reason);
}

bool local_zone_name(std::string &name, std::string &reason)
{
    // The C library's forms: a name, or a file, after an optional ':'.
    const char *tz = getenv("TZ");
    std::string file = "/etc/localtime";
    if (tz) {
        std::string value = tz[0] == ':' ? tz + 1 : tz;
        if (value.empty() || (value[0] != '/' && usable(value))) {
            name = value.empty() ? "UTC" : value;
            return true;
        }
        file = value;
    }
    if (file[0] == '/') {
        if (std::optional<std::string> found = zone_file_name(file)) {
            name = *found;
            return true;
        }
        struct stat status;
        if (file == "/etc/localtime" && lstat(file.c_str(), &status) != 0 && errno == ENOENT) {
            name = "UTC";
            return true;
        }
        // A copied zone file: Debian names the machine's in /etc/timezone.
        std::ifstream named("/etc/timezone");
        std::string line;
        if (file == "/etc/localtime" && named && std::getline(named, line) && usable(line)) {
            name = line;
            return true;
        }
    }
    if (tz)
        reason = "TZ \"" + std::string(tz) + "\" names no zone of the time zone database; name one after the time";
    else
        reason = "cannot tell the name of the local time zone (/etc/localtime); name one after the time";
    return false;
}

bool local_abbreviation(std::string_view text, std::string &what)
{
    std::size_t space = text.rfind(' ');
    if (space == std::string_view::npos || space == 0)
        return false;
    std::string_view word = text.substr(space + 1);
    // UTC is UTC in every zone, as systemd reads it.
    if (word.empty() || equal_ignoring_case(word, "UTC"))
        return false;
    std::string name, ignored;
    bool named = local_zone_name(name, ignored);
    // A zone named by its abbreviation (TZ=EST) is the zone written.
    if (named && word == name)
        return false;
    tzset();
    for (const char *abbreviation : {tzname[0], tzname[1]}) {
        if (abbreviation && *abbreviation && equal_ignoring_case(word, abbreviation)) {
            what = "local time zone abbreviation \"" + std::string(word) + "\": write a zone name" +
                   (named ? " such as " + name : "") + ", or none,";
            return true;
        }
    }
    return false;
}

}  // namespace morrow
