// Runs format_calendar on events and rules read as JSON from standard
// input: {"now": <unix seconds>, "events": [{"unix_time", "event_type",
// "scheduled_by" (string or null), "seq"}, ...], "rules": [{"id",
// "event_type", "scheduled_by", "calendar", "zone", "since" (unix
// seconds)}, ...]}, "rules" optional. Writes the calendar to standard
// output; to standard error, "omitted <count>", then for each rule with
// occurrences left "occurrences <id>" and its next 40 as RuleCalendar
// gives them, in unix seconds, to hold the calendar to.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "ical.h"
#include "platform/calendar_next.h"
#include "platform/date.h"
#include "platform/repeat_rule.h"

namespace {

constexpr int kOccurrences = 40;

std::shared_ptr<const morrow::TimeZone> zone_named(const std::string &name)
{
    CFTimeZoneRef zone = morrow::create_named_zone(name);
    if (!zone)
        return nullptr;
    // The named zone is a CF object owned here, so the last shared_ptr to go releases it with
    // CFRelease instead of delete.
    return std::shared_ptr<const morrow::TimeZone>(zone, [](CFTimeZoneRef held) { CFRelease(held); });
}

}  // namespace

int main()
{
    nlohmann::json input = nlohmann::json::parse(std::cin);
    double now = input.at("now").get<double>();
    std::vector<morrow::CalendarEvent> events;
    for (const auto &event : input.at("events")) {
        // A null name stays an empty optional, distinct from an empty string.
        std::optional<std::string> name;
        if (!event.at("scheduled_by").is_null())
            name = event.at("scheduled_by").get<std::string>();
        events.push_back({event.at("unix_time").get<double>(), event.at("event_type").get<std::string>(), name,
                          event.at("seq").get<std::int64_t>()});
    }
    std::vector<morrow::CalendarRule> rules;
    std::string expected;
    for (const auto &rule : input.value("rules", nlohmann::json::array())) {
        std::string calendar = rule.at("calendar").get<std::string>();
        std::string zone_name = rule.at("zone").get<std::string>();
        // Occurrences are wanted after the later of the rule's start and now. The result is in
        // seconds since the 2001 reference instant, as next_after takes it.
        double after = std::fmax(rule.at("since").get<double>(), now) - kCFAbsoluteTimeIntervalSince1970;
        std::string what;
        std::optional<morrow::CalendarExpression> expression = morrow::parse_calendar_expression(calendar, what);
        // The same text is read twice: expression goes into the rule given to format_calendar,
        // while oracle yields the occurrences to compare with.
        std::optional<morrow::RuleCalendar> oracle = morrow::RuleCalendar::read(calendar, zone_name, what);
        if (!expression || !oracle) {
            fprintf(stderr, "ical_test_driver: %s: %s\n", calendar.c_str(), what.c_str());
            return 1;
        }
        // A zone written in the calendar text takes precedence over the rule's own.
        std::shared_ptr<const morrow::TimeZone> zone = expression->zone ? expression->zone : zone_named(zone_name);
        std::int64_t id = rule.at("id").get<std::int64_t>();
        // next_occurrence works in whole Unix microseconds; floor rounds down on both sides of
        // 1970, where a cast alone would round toward zero.
        auto after_microseconds = static_cast<std::int64_t>(std::floor((after + kCFAbsoluteTimeIntervalSince1970) * 1e6));
        std::optional<std::int64_t> next = morrow::next_occurrence(*expression, *zone, after_microseconds);
        // Built before zone_name is replaced below: the rule's zone is appended only when the text
        // names none.
        std::string repeat = expression->zone ? calendar : calendar + " " + zone_name;
        if (expression->zone)
            zone_name = expression->zone_name;
        // expression and zone are moved from here, so next and zone_name had to be taken first;
        // the lines below use only oracle.
        rules.push_back({id, rule.at("event_type").get<std::string>(), rule.at("scheduled_by").get<std::string>(),
                         repeat, std::move(*expression), zone_name, std::move(zone), next});
        std::optional<double> occurrence = oracle->next_after(after);
        // The rule is still passed to format_calendar, but gets no expected line.
        if (!occurrence)
            continue;
        expected += "occurrences " + std::to_string(id);
        for (int i = 0; i < kOccurrences && occurrence; i++, occurrence = oracle->next_after(*occurrence)) {
            char text[40];
            // Seventeen significant digits let a reader recover the exact double.
            snprintf(text, sizeof text, " %.17g", *occurrence + kCFAbsoluteTimeIntervalSince1970);
            expected += text;
        }
        expected += '\n';
    }
    morrow::Calendar calendar = morrow::format_calendar(events, rules, now);
    // fwrite may only fill the buffer, so a failed write can first show in fflush.
    if (fwrite(calendar.text.data(), 1, calendar.text.size(), stdout) != calendar.text.size() ||
        fflush(stdout) != 0) {
        perror("ical_test_driver: standard output");
        return 1;
    }
    fprintf(stderr, "omitted %zu\n%s", calendar.omitted, expected.c_str());
    return 0;
}
