#include "ical.h"

#include <time.h>

#include <algorithm>
#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <cmath>
#include <cstdio>
#include <map>

#include "platform/calendar.h"
#include "platform/calendar_next.h"
#include "platform/floor_div.h"

namespace morrow {

namespace {

// The first and last seconds that a DATE-TIME can write: four-digit years.
constexpr double kFirstWritable = -62167219200.0;  // 0000-01-01T00:00:00Z
constexpr double kLastWritable = 253402300799.0;   // 9999-12-31T23:59:59Z

// "YYYYMMDDTHHMMSSZ" of the second that holds the instant, as the table
// shows it; nothing when iCalendar cannot write it.
std::optional<std::string> utc_date_time(double unix_time)
{
    if (!std::isfinite(unix_time))
        return std::nullopt;
    double second = std::floor(unix_time);
    if (second < kFirstWritable || second > kLastWritable)
        return std::nullopt;
    time_t whole = static_cast<time_t>(second);
    struct tm utc;
    if (gmtime_r(&whole, &utc) == nullptr)
        return std::nullopt;
    char text[80];
    snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
             utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// TEXT as RFC 5545 3.3.11 allows it. Line breaks of any convention become
// the escaped newline; other control characters have no escape and are
// not allowed, so they become '?', as in the table.
std::string escape_text(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '\\' || c == ';' || c == ',') {
            out += '\\';
            out += c;
        } else if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                i++;
            out += "\\n";
        } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
            out += '?';
        } else {
            out += c;
        }
    }
    return out;
}

// Appends one content line, folded so that no line passes 75 octets: a
// continuation starts with a blank, which counts. A cut never falls inside
// a UTF-8 character.
void append_line(std::string &out, const std::string &line)
{
    std::size_t start = 0;
    std::size_t room = 75;
    while (line.size() - start > room) {
        std::size_t cut = start + room;
        while (cut > start && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            cut--;
        out.append(line, start, cut - start);
        out += "\r\n ";
        start = cut;
        room = 74;
    }
    out.append(line, start, std::string::npos);
    out += "\r\n";
}

constexpr std::int64_t kMicroseconds = 1000000;
// The last year of any rule's occurrences: systemd finds no wall time after
// 2199, nor does the service.
constexpr std::int64_t kLastYear = 2199;
// Clock changes are followed through the year after, past the last
// occurrence of any rule.
constexpr std::int64_t kLastChangeYear = kLastYear + 1;

const char *const kWeekdays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

std::string summary(const std::string &event_type, const std::optional<std::string> &scheduled_by)
{
    if (scheduled_by && !scheduled_by->empty())
        return event_type + " (" + *scheduled_by + ")";
    return event_type;
}

std::int64_t seconds_of(std::int64_t microseconds)
{
    return floor_div(microseconds, kMicroseconds);
}

// "YYYYMMDDTHHMMSS", a DATE-TIME read in the zone it is given with.
std::string local_date_time(const cctz::civil_second &at)
{
    char text[80];
    snprintf(text, sizeof text, "%04lld%02d%02dT%02d%02d%02d", static_cast<long long>(at.year()), at.month(),
             at.day(), at.hour(), at.minute(), at.second());
    return text;
}

// "+HHMM", or "+HHMMSS" for an offset with seconds (local mean time).
std::string utc_offset(int offset)
{
    int magnitude = std::abs(offset);
    char text[16];
    if (magnitude % 60 != 0)
        snprintf(text, sizeof text, "%c%02d%02d%02d", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60,
                 magnitude % 60);
    else
        snprintf(text, sizeof text, "%c%02d%02d", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
    return text;
}

// A rule's wall times as the values of RFC 5545's BYxxx lists, each
// field's values in order; none for every value, which is what a list left
// out means.
struct Recurrence {
    std::vector<int> months;
    std::vector<int> days;  // negative when counted back from the end of the month, -1 its last day
    unsigned weekdays = 0;  // bit 0 for Monday; none for every day
    std::vector<int> hours;
    std::vector<int> minutes;
    std::vector<int> seconds;
};

// The values a field names from `low` to `high`; none when that is every one.
std::vector<int> field_values(const CalendarField &field, int low, int high)
{
    std::vector<bool> named(static_cast<std::size_t>(high) + 1);
    for (const CalendarRange &range : field) {
        std::int64_t last = range.repeat == 0 ? range.start : std::min<std::int64_t>(range.stop.value_or(high), high);
        for (std::int64_t value = range.start; value <= last; value += std::max<std::int64_t>(range.repeat, 1))
            named[static_cast<std::size_t>(value)] = true;
    }
    std::vector<int> values;
    for (int value = low; value <= high; value++)
        if (named[static_cast<std::size_t>(value)])
            values.push_back(value);
    if (values.size() == static_cast<std::size_t>(high - low + 1))
        values.clear();
    return values;
}

// Days counted back from the end of the month, as negative BYMONTHDAY
// values. Such a range runs backwards from its stop, else from its start
// to the month's last day.
std::vector<int> days_from_end(const CalendarField &field)
{
    std::vector<bool> named(29);
    for (const CalendarRange &range : field) {
        std::int64_t lowest = range.stop ? range.start : 1;
        for (std::int64_t day = range.stop.value_or(range.start); day >= lowest; day -= range.repeat) {
            named[static_cast<std::size_t>(day)] = true;
            if (range.repeat == 0)
                break;
        }
    }
    std::vector<int> values;
    for (int day = 1; day <= 28; day++)
        if (named[static_cast<std::size_t>(day)])
            values.push_back(-day);
    return values;
}

// Whether some occurrence falls within a second rather than at its start.
bool fractional(const CalendarExpression &expression)
{
    return std::any_of(expression.microseconds.begin(), expression.microseconds.end(), [](const CalendarRange &range) {
        return range.start % kMicroseconds != 0 || range.repeat % kMicroseconds != 0;
    });
}

// The whole seconds of a minute that hold a value of the seconds field:
// a DATE-TIME writes the second an occurrence falls in, as for events.
std::vector<int> seconds_holding(const CalendarField &field)
{
    std::vector<int> seconds;
    for (int second = 0; second < 60; second++)
        if (next_value(field, second * kMicroseconds, (second + 1) * kMicroseconds - 1))
            seconds.push_back(second);
    if (seconds.size() == 60)
        seconds.clear();
    return seconds;
}

// None where RRULE cannot say the expression: it has nothing for years.
std::optional<Recurrence> recurrence_of(const CalendarExpression &expression)
{
    if (!expression.years.empty())
        return std::nullopt;
    Recurrence recurrence;
    recurrence.months = field_values(expression.months, 1, 12);
    recurrence.days = expression.days_from_month_end ? days_from_end(expression.days)
                                                     : field_values(expression.days, 1, 31);
    recurrence.weekdays = expression.weekdays == 0x7f ? 0 : expression.weekdays;
    recurrence.hours = field_values(expression.hours, 0, 23);
    recurrence.minutes = field_values(expression.minutes, 0, 59);
    recurrence.seconds = seconds_holding(expression.microseconds);
    return recurrence;
}

bool names(const std::vector<int> &values, int value)
{
    return values.empty() || std::find(values.begin(), values.end(), value) != values.end();
}

bool names(const Recurrence &recurrence, const cctz::civil_second &wall)
{
    int day = wall.day();
    if (!recurrence.days.empty() && recurrence.days.front() < 0)
        day -= days_in_month(wall.year(), wall.month()) + 1;
    unsigned weekday = 1u << static_cast<int>(cctz::get_weekday(cctz::civil_day(wall)));
    return names(recurrence.months, wall.month()) && names(recurrence.days, day) &&
           (recurrence.weekdays == 0 || (recurrence.weekdays & weekday)) && names(recurrence.hours, wall.hour()) &&
           names(recurrence.minutes, wall.minute()) && names(recurrence.seconds, wall.second());
}

void append_by(std::string &out, const char *name, const std::vector<int> &values)
{
    if (values.empty())
        return;
    out += ';';
    out += name;
    char separator = '=';
    for (int value : values) {
        out += separator;
        out += std::to_string(value);
        separator = ',';
    }
}

// The FREQ is the finest field that names every value, or the coarsest
// that names some: BYxxx lists finer than FREQ expand it and coarser ones
// limit it (RFC 5545 3.3.10), but for BYMONTHDAY and BYDAY, which expand a
// MONTHLY, YEARLY or WEEKLY one and then take the other as a limit. So
// each list names values the wall time must have, as systemd's fields do.
std::string rrule(const Recurrence &recurrence)
{
    std::string out = "FREQ=";
    if (recurrence.seconds.empty())
        out += "SECONDLY";
    else if (recurrence.minutes.empty())
        out += "MINUTELY";
    else if (recurrence.hours.empty())
        out += "HOURLY";
    else if (!recurrence.days.empty())
        out += recurrence.months.empty() ? "MONTHLY" : "YEARLY";
    else
        out += recurrence.weekdays != 0 ? "WEEKLY" : "DAILY";
    append_by(out, "BYMONTH", recurrence.months);
    append_by(out, "BYMONTHDAY", recurrence.days);
    char separator = '=';
    for (int day = 0; day < 7; day++) {
        if (recurrence.weekdays & (1u << day)) {
            out += separator == '=' ? ";BYDAY=" : ",";
            out += kWeekdays[day];
            separator = ',';
        }
    }
    append_by(out, "BYHOUR", recurrence.hours);
    append_by(out, "BYMINUTE", recurrence.minutes);
    append_by(out, "BYSECOND", recurrence.seconds);
    return out;
}

// One kind of clock change: its offsets, what the zone calls the time
// after it, and when it happens, as wall times in the offset from before
// it (a VTIMEZONE's onsets).
struct Observance {
    int from;
    int to;
    bool daylight;
    std::string abbreviation;
    std::vector<cctz::civil_second> onsets;
};

// A yearly RRULE that gives exactly these onsets and goes on for good, as
// the zone's own rule does: one a year up to the last year followed, at
// one time of day, on one weekday in one week of one month; none when they
// keep to no such rule.
std::optional<std::string> yearly(const std::vector<cctz::civil_second> &onsets)
{
    const cctz::civil_second &first = onsets.front();
    if (onsets.back().year() != kLastChangeYear)
        return std::nullopt;
    cctz::weekday weekday = cctz::get_weekday(cctz::civil_day(first));
    bool same_week = true;
    bool last_week = true;
    int earliest = first.day();
    int latest = first.day();
    for (std::size_t i = 0; i < onsets.size(); i++) {
        const cctz::civil_second &at = onsets[i];
        if (at.year() != first.year() + static_cast<cctz::year_t>(i) || at.month() != first.month() ||
            at.hour() != first.hour() || at.minute() != first.minute() || at.second() != first.second() ||
            cctz::get_weekday(cctz::civil_day(at)) != weekday)
            return std::nullopt;
        same_week = same_week && (at.day() - 1) / 7 == (first.day() - 1) / 7;
        last_week = last_week && at.day() + 7 > days_in_month(at.year(), at.month());
        earliest = std::min(earliest, at.day());
        latest = std::max(latest, at.day());
    }
    std::string out = "FREQ=YEARLY;BYMONTH=" + std::to_string(first.month()) + ";BYDAY=";
    const char *day = kWeekdays[static_cast<int>(weekday)];
    if (same_week) {
        out += std::to_string((first.day() - 1) / 7 + 1) + day;
    } else if (last_week) {
        out += std::string("-1") + day;
    } else if (latest - earliest == 6) {
        // The weekday in a week that starts elsewhere: the Friday before
        // the last Sunday of March.
        out += day;
        out += ";BYMONTHDAY=";
        for (int date = earliest; date <= latest; date++)
            out += std::to_string(date) + (date < latest ? "," : "");
    } else {
        return std::nullopt;
    }
    return out;
}

// The VTIMEZONE of a zone for recurrences from `start` (Unix seconds) on:
// the clock change in force a day before and every one after it, one
// observance per kind of change. None where the changes keep to no yearly
// rule (a date set by decree each year, a change that moves between
// months): the rules in that zone are written as their occurrences
// instead.
std::optional<std::string> time_zone_component(const std::string &name, const cctz::time_zone &zone,
                                               std::int64_t start)
{
    std::vector<Observance> observances;
    auto observe = [&](const cctz::civil_second &local, cctz::time_point<cctz::seconds> at) {
        cctz::time_zone::absolute_lookup before = zone.lookup(at - cctz::seconds(1));
        cctz::time_zone::absolute_lookup after = zone.lookup(at);
        for (Observance &observance : observances) {
            if (observance.from == before.offset && observance.to == after.offset &&
                observance.daylight == after.is_dst && observance.abbreviation == after.abbr) {
                observance.onsets.push_back(local);
                return;
            }
        }
        observances.push_back({before.offset, after.offset, after.is_dst, after.abbr, {local}});
    };
    // From a day before: the first wall time may be one that a change
    // skipped, which is read with the offset from before the change.
    auto at = cctz::time_point<cctz::seconds>(cctz::seconds(start)) - cctz::seconds(86400);
    cctz::time_zone::civil_transition change;
    if (zone.prev_transition(at + cctz::seconds(1), &change)) {
        at = zone.lookup(change.to).trans;
        observe(change.from, at);
    } else {
        // Never changed before: one offset since the start of Unix time.
        cctz::time_zone::absolute_lookup now = zone.lookup(at);
        observances.push_back({now.offset, now.offset, now.is_dst, now.abbr, {cctz::civil_second(1970)}});
    }
    while (zone.next_transition(at, &change) && change.from.year() <= kLastChangeYear) {
        at = zone.lookup(change.to).trans;
        observe(change.from, at);
    }

    std::string out;
    append_line(out, "BEGIN:VTIMEZONE");
    append_line(out, "TZID:" + name);
    for (const Observance &observance : observances) {
        const char *kind = observance.daylight ? "DAYLIGHT" : "STANDARD";
        append_line(out, std::string("BEGIN:") + kind);
        append_line(out, "DTSTART:" + local_date_time(observance.onsets.front()));
        append_line(out, "TZOFFSETFROM:" + utc_offset(observance.from));
        append_line(out, "TZOFFSETTO:" + utc_offset(observance.to));
        append_line(out, "TZNAME:" + escape_text(observance.abbreviation));
        if (observance.onsets.size() > 1) {
            std::optional<std::string> rule = yearly(observance.onsets);
            if (!rule)
                return std::nullopt;
            append_line(out, "RRULE:" + *rule);
        }
        append_line(out, std::string("END:") + kind);
    }
    append_line(out, "END:VTIMEZONE");
    return out;
}

// The wall time of a rule's occurrence: its reading in the zone, or, for
// one that a clock change skipped and so happens as far after the change,
// the skipped reading, which RFC 5545 3.3.5 reads the same way.
cctz::civil_second wall_time(const Recurrence &recurrence, const cctz::time_zone &zone, std::int64_t instant)
{
    auto at = cctz::time_point<cctz::seconds>(cctz::seconds(instant));
    cctz::civil_second reading = cctz::convert(at, zone);
    cctz::time_zone::civil_transition change;
    if (names(recurrence, reading) || !zone.prev_transition(at + cctz::seconds(1), &change))
        return reading;
    return reading - (change.to - change.from);
}

void append_event(std::string &out, const std::string &uid, const std::string &stamp,
                  const std::vector<std::string> &when, const std::string &title,
                  const std::optional<std::string> &description)
{
    append_line(out, "BEGIN:VEVENT");
    append_line(out, "UID:" + uid);
    append_line(out, "DTSTAMP:" + stamp);
    for (const std::string &line : when)
        append_line(out, line);
    append_line(out, "SUMMARY:" + escape_text(title));
    if (description)
        append_line(out, "DESCRIPTION:" + escape_text(*description));
    // A power event takes no one's time.
    append_line(out, "TRANSP:TRANSPARENT");
    append_line(out, "END:VEVENT");
}

// DTSTART and RDATE: the seconds that hold the next occurrences, in UTC,
// each once.
std::vector<std::string> occurrences(const CalendarRule &rule)
{
    std::int64_t second = seconds_of(*rule.next);
    std::vector<std::string> when = {"DTSTART:" + *utc_date_time(static_cast<double>(second))};
    std::string dates;
    for (int listed = 1; listed < kListedOccurrences; listed++) {
        // The first occurrence in a later second.
        std::optional<std::int64_t> next =
            next_occurrence(rule.expression, *rule.zone, (second + 1) * kMicroseconds - 1);
        if (!next)
            break;
        second = seconds_of(*next);
        dates += (dates.empty() ? "RDATE:" : ",") + *utc_date_time(static_cast<double>(second));
    }
    if (!dates.empty())
        when.push_back(dates);
    return when;
}

// Whether a rule is written before an event at `unix_time`, in time order;
// one with no occurrence left is passed over where it stands.
bool comes_before(const CalendarRule &rule, double unix_time)
{
    return !rule.next || static_cast<double>(*rule.next) / kMicroseconds < unix_time;
}

}  // namespace

Calendar format_calendar(const std::vector<CalendarEvent> &events, const std::vector<CalendarRule> &rules,
                         double now)
{
    Calendar calendar;
    std::string &out = calendar.text;
    append_line(out, "BEGIN:VCALENDAR");
    append_line(out, "VERSION:2.0");
    append_line(out, "PRODID:-//morrow//morrowlist//EN");
    std::optional<std::string> stamp = utc_date_time(now);

    // A zone's VTIMEZONE covers every rule written in it from the earliest
    // of their next occurrences.
    std::vector<std::optional<Recurrence>> recurrences;
    std::map<std::string, std::int64_t> starts;
    for (const CalendarRule &rule : rules) {
        recurrences.push_back(rule.next ? recurrence_of(rule.expression) : std::nullopt);
        if (recurrences.back()) {
            auto [start, added] = starts.emplace(rule.zone_name, seconds_of(*rule.next));
            if (!added)
                start->second = std::min(start->second, seconds_of(*rule.next));
        }
    }
    std::map<std::string, cctz::time_zone> zones;
    if (stamp) {
        for (const auto &[name, start] : starts) {
            cctz::time_zone zone;
            if (!cctz::load_time_zone(name, &zone))
                continue;
            if (std::optional<std::string> component = time_zone_component(name, zone, start)) {
                out += *component;
                zones.emplace(name, zone);
            }
        }
    }

    auto append_rule = [&](std::size_t index) {
        const CalendarRule &rule = rules[index];
        if (!rule.next || !stamp) {
            calendar.omitted++;
            return;
        }
        std::vector<std::string> when;
        auto zone = zones.find(rule.zone_name);
        if (recurrences[index] && zone != zones.end()) {
            cctz::civil_second wall = wall_time(*recurrences[index], zone->second, seconds_of(*rule.next));
            // Up to the last wall time the service reads: RRULE alone
            // would go on past 2199.
            auto end = cctz::convert(cctz::civil_second(kLastYear, 12, 31, 23, 59, 59), zone->second);
            when = {"DTSTART;TZID=" + rule.zone_name + ":" + local_date_time(wall),
                    "RRULE:" + rrule(*recurrences[index]) + ";UNTIL=" +
                        *utc_date_time(static_cast<double>(end.time_since_epoch().count()))};
        } else {
            when = occurrences(rule);
        }
        // An instance holds its occurrence somewhere within its second.
        if (fractional(rule.expression))
            when.push_back("DURATION:PT1S");
        append_event(out, "rule-" + std::to_string(rule.id) + "@morrow", *stamp, when,
                     summary(rule.event_type, rule.scheduled_by), "repeats " + rule.repeat);
    };
    std::size_t next_rule = 0;
    for (const CalendarEvent &event : events) {
        for (; next_rule < rules.size() && comes_before(rules[next_rule], event.unix_time); next_rule++)
            append_rule(next_rule);
        std::optional<std::string> start = utc_date_time(event.unix_time);
        if (!start || !stamp) {
            calendar.omitted++;
            continue;
        }
        // %.17g gives back the same double, so two events whose times
        // differ by any amount get different UIDs.
        char uid[64];
        snprintf(uid, sizeof uid, "%.17g-%lld@morrow", event.unix_time, static_cast<long long>(event.seq));
        append_event(out, uid, *stamp, {"DTSTART:" + *start}, summary(event.event_type, event.scheduled_by),
                     std::nullopt);
    }
    for (; next_rule < rules.size(); next_rule++)
        append_rule(next_rule);
    append_line(out, "END:VCALENDAR");
    return calendar;
}

}  // namespace morrow
