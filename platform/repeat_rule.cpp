#include "platform/repeat_rule.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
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

std::optional<double> RuleCalendar::next_after(double after) const
{
    std::int64_t from = unix_microseconds(after);
    if (from == INT64_MAX)
        return std::nullopt;
    std::optional<std::int64_t> next = next_occurrence(expression_, *zone_, from);
    if (!next)
        return std::nullopt;
    return event_time(*next);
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
    if (const char *tz = getenv("TZ")) {
        std::string value = tz[0] == ':' ? tz + 1 : tz;
        std::optional<std::string> found =
            value.empty() ? std::optional<std::string>("UTC") : value[0] == '/' ? database_name(value) : value;
        if (found && usable(*found)) {
            name = *found;
            return true;
        }
        reason = "TZ \"" + std::string(tz) + "\" names no zone of the time zone database; name one after the time";
        return false;
    }
    char target[PATH_MAX];
    ssize_t length = readlink("/etc/localtime", target, sizeof target - 1);
    if (length > 0) {
        target[length] = '\0';
        std::string path = target[0] == '/' ? target : std::string("/etc/") + target;
        if (std::optional<std::string> found = database_name(path); found && usable(*found)) {
            name = *found;
            return true;
        }
    } else if (errno == ENOENT) {
        name = "UTC";
        return true;
    }
    // A copied zone file: Debian names it in /etc/timezone.
    std::ifstream file("/etc/timezone");
    std::string line;
    if (file && std::getline(file, line) && usable(line)) {
        name = line;
        return true;
    }
    reason = "cannot tell the name of the local time zone (/etc/localtime); name one after the time";
    return false;
}

}  // namespace morrow
