// morrowlist: show the machine-wide list of scheduled power events and
// repeating rules.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "exact_decimal.h"
#include "ical.h"
#include "platform/calendar.h"
#include "platform/repeat_rule.h"
#include "platform/rfc3339.h"
#include "platform/schedule.h"
#include "platform/string.h"
#include "platform/text_table.h"

using morrow::printable;

namespace {

const char kUsage[] =
    "usage: morrowlist [--json | --ical]\n"
    "\tshow the scheduled power events and repeating rules in time order\n"
    "\t--json  one JSON object per event or rule: eventtype, scheduledby, time, epoch,\n"
    "\t        state, outcome and came_up (an event's), and a rule's repeat and last\n"
    "\t--ical  an iCalendar file with one event per scheduled event or rule\n";

[[noreturn]] void usage(FILE *out, int status)
{
    fputs(kUsage, out);
    exit(status);
}

// Local wall-clock reading of an instant, and the zone's offset then.
struct Reading {
    CFGregorianDate date;
    std::int64_t offset;
    std::string abbreviation;
};

Reading read_clock(CFAbsoluteTime at, const morrow::TimeZone &zone)
{
    std::int64_t whole = static_cast<std::int64_t>(std::floor(std::fmax(std::fmin(at, 1e17), -1e17)));
    return {CFAbsoluteTimeGetGregorianDate(std::floor(at), &zone), zone.offset_at(whole),
            zone.abbreviation_at(whole)};
}

// The digits of a number that fits, at least `width` of them; where they
// end.
char *put_number(char *out, long value, int width)
{
    char digits[24];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, value < 0 ? -value : value);
    if (value < 0)
        *out++ = '-';
    for (long pad = width - (end - digits); pad > 0; pad--)
        *out++ = '0';
    return std::copy(digits, end, out);
}

// "YYYY-MM-DD hh:mm:ss"; years of more or fewer digits are written as they
// are.
void append_date(std::string &out, const CFGregorianDate &date)
{
    char text[96];
    char *end = put_number(text, date.year, 4);
    *end++ = '-';
    end = put_number(end, date.month, 2);
    *end++ = '-';
    end = put_number(end, date.day, 2);
    *end++ = ' ';
    end = put_number(end, date.hour, 2);
    *end++ = ':';
    end = put_number(end, date.minute, 2);
    *end++ = ':';
    end = put_number(end, static_cast<long>(date.second), 2);
    out.append(text, end);
}

// A JSON string, with whatever a name holds escaped, and bytes that are
// not UTF-8 replaced.
void append_json_string(std::string &out, const std::string &text)
{
    // Printable ASCII other than the quote and the backslash stands as it
    // is: the type words and most names, at no cost.
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; })) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What has become of an event: its state, or "past" for one whose time
// has come that no service took up.
const char *status(const morrow::ScheduledEvent &event, CFAbsoluteTime now)
{
    if (event.state == morrow::EventState::pending && !(event.time > now))
        return "past";
    return morrow::state_word(event.state);
}

using morrow::event_time;

// The rules, each calendar read once, with their next occurrences after
// both their since (as the service takes it: now, for a clock found far
// behind it) and now: in time order, those with none left last. A
// rule whose calendar or zone does not read (a store written by a later
// release, or damaged) is left out, and said in `unreadable`.
std::vector<morrow::CalendarRule> listed_rules(std::vector<morrow::RepeatRule> &rules, CFAbsoluteTime now,
                                               std::vector<std::string> &unreadable)
{
    std::vector<morrow::CalendarRule> listed;
    for (morrow::RepeatRule &rule : rules) {
        std::string what;
        std::optional<morrow::RuleCalendar> calendar = morrow::RuleCalendar::read(rule.calendar, rule.zone, what);
        if (!calendar) {
            unreadable.push_back(printable(morrow::unreadable_rule(rule, what)));
            continue;
        }
        const morrow::CalendarExpression &expression = calendar->expression();
        std::optional<std::int64_t> next = calendar->upcoming(rule.since, now);
        bool zone_written = expression.zone != nullptr;
        std::string repeat = zone_written ? rule.calendar : rule.calendar + " " + rule.zone;
        std::string zone_name = zone_written ? expression.zone_name : rule.zone;
        listed.push_back({rule.id, std::move(rule.event_type), std::move(rule.scheduled_by), std::move(repeat),
                          expression, std::move(zone_name), calendar->zone(), next, std::move(rule.last)});
    }
    std::stable_sort(listed.begin(), listed.end(), [](const morrow::CalendarRule &a, const morrow::CalendarRule &b) {
        return a.next && (!b.next || *a.next < *b.next);
    });
    return listed;
}

// Each event and rule in time order: a rule before the first event later
// than its next occurrence, one with none left at the end.
template <typename OnEvent, typename OnRule>
void in_time_order(const std::vector<morrow::ScheduledEvent> &events, const std::vector<morrow::CalendarRule> &rules,
                   OnEvent on_event, OnRule on_rule)
{
    auto rule = rules.begin();
    for (const morrow::ScheduledEvent &event : events) {
        for (; rule != rules.end() && rule->next && event_time(*rule->next) < event.time; ++rule)
            on_rule(*rule);
        on_event(event);
    }
    for (; rule != rules.end(); ++rule)
        on_rule(*rule);
}

// Writes what has been gathered, and empties the buffer.
void flush(std::string &out)
{
    fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
}

// The time and epoch of an instant, null where there is none or JSON
// cannot hold it. A stored instant's time is the second that holds it (its
// epoch is exact); a rule's occurrence, a calendar's exact instant, has its
// fraction, as morrowrepeat shows it.
void append_json_time(std::string &out, const std::optional<std::string> &time, CFAbsoluteTime epoch)
{
    out += "\"time\":";
    if (time) {
        out += '"';
        out += *time;
        out += '"';
    } else {
        out += "null";
    }
    out += ",\"epoch\":";
    out += std::isfinite(epoch) ? exact_decimal_sum(epoch, kUnixSecondsAtReference) : "null";
}

// The "outcome" and "came_up" keys, each after a comma.
void append_json_outcome(std::string &out, const morrow::EventOutcome &outcome)
{
    out += ",\"outcome\":\"";
    out += morrow::outcome_word(outcome.outcome);
    out += "\",\"came_up\":";
    out += outcome.came_up && std::isfinite(*outcome.came_up)
               ? exact_decimal_sum(*outcome.came_up, kUnixSecondsAtReference)
               : "null";
}

std::optional<std::string> stored_time(CFAbsoluteTime time, const morrow::TimeZone &zone)
{
    if (!std::isfinite(time))
        return std::nullopt;
    auto whole = static_cast<std::int64_t>(std::floor(std::fmax(std::fmin(time, 1e17), -1e17)));
    return morrow::rfc3339(whole + kUnixSecondsAtReference, 0, zone);
}

void print_json(const std::vector<morrow::ScheduledEvent> &events, const std::vector<morrow::CalendarRule> &rules,
                const morrow::TimeZone &zone, CFAbsoluteTime now)
{
    // The objects are written field by field: nlohmann holds numbers as
    // doubles, which cannot always hold the stored instant moved to the
    // Unix epoch, so "epoch" is its exact decimal; nlohmann escapes the
    // strings. The text goes out in blocks, so that a long list is never
    // held whole.
    constexpr std::size_t kBlock = 64 * 1024;
    std::string out;
    out.reserve(kBlock + 1024);
    out += '[';
    bool first = true;
    auto start = [&](const std::string &event_type) {
        out += first ? "\n  " : ",\n  ";
        first = false;
        out += "{\"eventtype\":";
        append_json_string(out, event_type);
        out += ",\"scheduledby\":";
    };
    in_time_order(
        events, rules,
        [&](const morrow::ScheduledEvent &event) {
            start(event.event_type);
            if (event.scheduled_by)
                append_json_string(out, *event.scheduled_by);
            else
                out += "null";
            out += ',';
            append_json_time(out, stored_time(event.time, zone), event.time);
            out += ",\"state\":\"";
            out += status(event, now);
            out += '"';
            if (event.outcome)
                append_json_outcome(out, *event.outcome);
            else
                out += ",\"outcome\":null,\"came_up\":null";
            out += '}';
            if (out.size() >= kBlock)
                flush(out);
        },
        [&](const morrow::CalendarRule &rule) {
            start(rule.event_type);
            append_json_string(out, rule.scheduled_by);
            out += ',';
            append_json_time(out, rule.next ? morrow::rfc3339_of_microseconds(*rule.next, zone) : std::nullopt,
                             rule.next ? event_time(*rule.next) : NAN);
            out += rule.next ? ",\"state\":\"pending\",\"repeat\":" : ",\"state\":\"past\",\"repeat\":";
            append_json_string(out, rule.repeat);
            out += ",\"last\":";
            if (rule.last) {
                out += '{';
                append_json_time(out, stored_time(rule.last->time, zone), rule.last->time);
                out += ",\"state\":\"";
                out += morrow::state_word(rule.last->state);
                out += '"';
                append_json_outcome(out, rule.last->outcome);
                out += '}';
            } else {
                out += "null";
            }
            out += '}';
        });
    out += first ? "]\n" : "\n]\n";
    flush(out);
}

// An outcome, with when the machine came up where it did not come up for
// it.
template <typename When>
std::string outcome(const morrow::EventOutcome &outcome, const When &when)
{
    std::string text = morrow::outcome_word(outcome.outcome);
    if ((outcome.outcome == morrow::Outcome::not_woken || outcome.outcome == morrow::Outcome::not_powered_on) &&
        outcome.came_up)
        text += ", up " + when(*outcome.came_up);
    return text;
}

// A rule's row ends with its calendar; events have none, and a list
// without rules has no such column.
void print_table(const std::vector<morrow::ScheduledEvent> &events, const std::vector<morrow::CalendarRule> &rules,
                 const morrow::TimeZone &zone, CFAbsoluteTime now)
{
    // What became of a wake or power-on, once the service has found out,
    // in a column of its own where any has an outcome.
    bool outcomes =
        std::any_of(events.begin(), events.end(),
                    [](const morrow::ScheduledEvent &event) { return event.outcome.has_value(); }) ||
        std::any_of(rules.begin(), rules.end(), [](const morrow::CalendarRule &rule) { return rule.last.has_value(); });
    std::vector<std::vector<std::string>> rows = {{"TIME", "TYPE", "STATUS", "NAME"}};
    if (outcomes)
        rows[0].insert(rows[0].begin() + 3, "OUTCOME");
    if (!rules.empty())
        rows[0].push_back("REPEAT");
    auto when = [&](CFAbsoluteTime time) {
        std::string text = "-";
        if (std::isfinite(time)) {
            Reading reading = read_clock(time, zone);
            text.clear();
            append_date(text, reading.date);
            text += " " + reading.abbreviation;
        }
        return text;
    };
    in_time_order(
        events, rules,
        [&](const morrow::ScheduledEvent &event) {
            rows.push_back({when(event.time), printable(event.event_type), status(event, now),
                            event.scheduled_by ? printable(*event.scheduled_by) : "-"});
            if (outcomes)
                rows.back().insert(rows.back().begin() + 3, event.outcome ? outcome(*event.outcome, when) : "-");
            if (!rules.empty())
                rows.back().push_back("-");
        },
        [&](const morrow::CalendarRule &rule) {
            rows.push_back({when(rule.next ? event_time(*rule.next) : NAN), printable(rule.event_type),
                            rule.next ? "pending" : "past", printable(rule.scheduled_by), printable(rule.repeat)});
            // Its latest occurrence's, with that occurrence's time: the row's is its next.
            if (outcomes)
                rows.back().insert(rows.back().begin() + 3,
                                   rule.last ? outcome(rule.last->outcome, when) + " at " + when(rule.last->time) : "-");
        });
    fputs(morrow::format_table(rows).c_str(), stdout);
}

void print_calendar(const std::vector<morrow::ScheduledEvent> &events, const std::vector<morrow::CalendarRule> &rules,
                    CFAbsoluteTime now)
{
    std::vector<morrow::CalendarEvent> entries;
    entries.reserve(events.size());
    for (const morrow::ScheduledEvent &event : events)
        entries.push_back({event.time + kCFAbsoluteTimeIntervalSince1970, event.event_type, event.scheduled_by,
                           event.seq});
    fputs(morrow::format_calendar(entries, rules, now + kCFAbsoluteTimeIntervalSince1970).text.c_str(), stdout);
}

}  // namespace

int main(int argc, char *argv[])
{
    static const option kOptions[] = {
        {"json", no_argument, nullptr, 'j'},
        {"ical", no_argument, nullptr, 'i'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    enum class Format { table, json, ical } format = Format::table;
    int option;
    while ((option = getopt_long(argc, argv, "+h", kOptions, nullptr)) != -1) {
        if (option == 'j' && format != Format::ical)
            format = Format::json;
        else if (option == 'i' && format != Format::json)
            format = Format::ical;
        else if (option == 'h')
            usage(stdout, 0);
        else
            usage(stderr, 2);
    }
    if (optind < argc)
        usage(stderr, 2);

    std::vector<morrow::ScheduledEvent> events;
    std::vector<morrow::RepeatRule> rules;
    std::string reason;
    if (!morrow::read_schedule(events, reason) || !morrow::read_rules(rules, reason)) {
        fprintf(stderr, "morrowlist: cannot read the schedule: %s\n", reason.c_str());
        syslog(LOG_ERR, "cannot read the schedule: %s", reason.c_str());
        exit(1);
    }
    CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
    std::vector<std::string> unreadable;
    std::vector<morrow::CalendarRule> listed = listed_rules(rules, now, unreadable);
    if (format == Format::ical) {
        print_calendar(events, listed, now);
    } else {
        CFTimeZoneRef zone = CFTimeZoneCopyDefault();
        if (format == Format::json)
            print_json(events, listed, *zone, now);
        else
            print_table(events, listed, *zone, now);
        CFRelease(zone);
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("morrowlist: standard output");
        exit(1);
    }
    for (const std::string &line : unreadable) {
        fprintf(stderr, "morrowlist: %s\n", line.c_str());
        syslog(LOG_ERR, "%s", line.c_str());
    }
    exit(unreadable.empty() ? 0 : 1);
}
