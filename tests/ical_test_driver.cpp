// Runs format_calendar on events read as JSON from standard input:
// {"now": <unix seconds>, "events": [{"unix_time", "event_type",
// "scheduled_by" (string or null), "seq"}, ...]}. Writes the calendar to
// standard output and "omitted <count>" to standard error.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "ical.h"

int main()
{
    nlohmann::json input = nlohmann::json::parse(std::cin);
    std::vector<morrow::CalendarEvent> events;
    for (const auto &event : input.at("events")) {
        std::optional<std::string> name;
        if (!event.at("scheduled_by").is_null())
            name = event.at("scheduled_by").get<std::string>();
        events.push_back({event.at("unix_time").get<double>(), event.at("event_type").get<std::string>(), name,
                          event.at("seq").get<std::int64_t>()});
    }
    morrow::Calendar calendar = morrow::format_calendar(events, input.at("now").get<double>());
    if (fwrite(calendar.text.data(), 1, calendar.text.size(), stdout) != calendar.text.size() ||
        fflush(stdout) != 0) {
        perror("ical_test_driver: standard output");
        return 1;
    }
    fprintf(stderr, "omitted %zu\n", calendar.omitted);
    return 0;
}
