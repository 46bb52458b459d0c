// The reader and the instants against systemd's own, from the
// `systemd-analyze calendar` of this machine.
#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "civil_time.h"
#include "platform/calendar_expression.h"
#include "platform/calendar_next.h"
#include "platform_support.h"
#include "test_support.h"

namespace {

using morrow::test::Civil;
using morrow::test::utc_unix;

using Zone = morrow::test::Owned<morrow::TimeZone>;

constexpr const char *kSystemdAnalyze = "/usr/bin/systemd-analyze";
constexpr int kIterations = 8;

const char *const kExpressions[] = {
    "minutely",
    "hourly",
    "daily",
    "weekly",
    "monthly",
    "quarterly",
    "semi-annually",
    "yearly",
    "Mon..Fri 07:00",
    "Sat,Sun 09:30",
    "mon,wed..fri *-*-* 06:45:10",
    "*-*-* 02:30",
    "*-*-* 02:00..59/20",
    "*-*-* 01..03:00/20",
    "*-*-* 00:30",
    "*-*-* 02:15",
    "*-*-* 01:45",
    "*:10,35",
    "*:0/15",
    "*:*:0/20",
    "*:*:*",
    "*:*:0/0.5",
    "*:*:1.5..3.5",
    "*-*-* 07:00:00.5",
    "2:*",
    "*-*-1,15 12:00",
    "*-*-31",
    "*-02-29 08:00",
    "*-*~1 23:00",
    "*-*~7/2 03:00",
    "*-*~1..3",
    "*-*~5,25",
    "*-*~1,2,22 02:30",
    "*:5..10/2147483647",
    "*:*:5..6/2147",
    "Mon *-*-1..7 09:00",
    "Fri *-*-13",
    "Sun *-*~1..7 02:30",
    "2025-*-* 02:30",
    "2025..2027/2-06-01",
    "*-1/3-1",
    "*-*-* 23:59:59",
    "*-12-31 23:59:59",
    "2199-12-31 23:59",
    "07:00 UTC",
    "07:00 Europe/Berlin",
    "Mon..Fri 02:30 America/New_York",
    "daily Australia/Lord_Howe",
    "*-*-* 02:15 Australia/Lord_Howe",
    "*-*-* 05:30 Asia/Kolkata",
    "@1767225600",
};

// Each zone with instants that lie just before its clock changes and
// elsewhere, none in the second pass of a repeated hour: systemd gives the
// wall times of that pass again.
struct Zones {
    const char *zone;
    std::vector<Civil> after;  // in UTC
};

const Zones kZones[] = {
    {"UTC", {{2025, 1, 1}, {2025, 12, 31, 23, 59, 59}, {2028, 2, 28, 12}}},
    {"Europe/Berlin", {{2025, 3, 29, 22}, {2025, 3, 30, 0, 59, 59}, {2025, 10, 25, 23}, {2025, 10, 26, 0, 30}}},
    {"America/New_York", {{2025, 3, 9, 5}, {2025, 3, 9, 6, 59, 59}, {2025, 11, 1, 12}, {2025, 11, 2, 5, 30}}},
    {"Australia/Lord_Howe", {{2025, 10, 4, 15, 29, 59}, {2025, 4, 5, 14, 30}}},
    {"Asia/Kolkata", {{2025, 6, 30, 18, 29, 59}}},
};

bool have_systemd_analyze()
{
    return access(kSystemdAnalyze, X_OK) == 0;
}

struct Reference {
    std::string normalized;
    std::vector<std::int64_t> instants;  // Unix seconds
};

// "Thu 2025-01-02 00:00:00 UTC" as Unix seconds.
std::int64_t utc_stamp(const std::string &stamp)
{
    long long year = 0;
    Civil civil{};
    int second = 0;
    char weekday[4] = {};
    char zone[4] = {};
    EXPECT_EQ(std::sscanf(stamp.c_str(), "%3s %lld-%d-%d %d:%d:%d %3s", weekday, &year, &civil.month, &civil.day,
                          &civil.hour, &civil.minute, &second, zone),
              8)
        << stamp;
    EXPECT_STREQ(zone, "UTC") << stamp;
    civil.year = year;
    civil.second = second;
    return utc_unix(civil);
}

// systemd's reading of each expression, which it must accept, with TZ set
// to the zone: one run for them all.
std::vector<Reference> reference(const std::vector<std::string> &expressions, const char *zone, std::int64_t after)
{
    std::vector<std::string> argv = {kSystemdAnalyze, "calendar", "--base-time=@" + std::to_string(after),
                                     "--iterations=" + std::to_string(kIterations), "--"};
    argv.insert(argv.end(), expressions.begin(), expressions.end());
    morrow::test::Run run = morrow::test::run(argv, {std::string("TZ=") + zone});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<Reference> references;
    std::istringstream lines(run.out);
    std::string line;
    std::optional<std::string> pending_stamp;
    auto take_stamp = [&] {
        if (pending_stamp)
            references.back().instants.push_back(utc_stamp(*pending_stamp));
        pending_stamp.reset();
    };
    auto value = [&](const char *label) -> std::optional<std::string> {
        std::size_t at = line.find(label);
        if (at == std::string::npos)
            return std::nullopt;
        return line.substr(at + std::string(label).size());
    };
    // An expression's block begins with its original form, which is left
    // out when it equals the normalized one. Each instant is shown in the
    // zone and then, unless that is UTC, in UTC.
    bool original_seen = false;
    while (std::getline(lines, line)) {
        if (value("Original form: ")) {
            take_stamp();
            references.push_back({});
            original_seen = true;
        } else if (std::optional<std::string> normalized = value("Normalized form: ")) {
            take_stamp();
            if (!original_seen)
                references.push_back({});
            references.back().normalized = *normalized;
            original_seen = false;
        } else if (std::optional<std::string> in_utc = value("(in UTC): ")) {
            pending_stamp = *in_utc;
            take_stamp();
        } else if (std::optional<std::string> next = value("Next elapse: ")) {
            take_stamp();
            if (*next != "never")
                pending_stamp = *next;
        } else if (std::optional<std::string> iteration = value("Iter. #")) {
            take_stamp();
            pending_stamp = iteration->substr(iteration->find(": ") + 2);
        }
    }
    take_stamp();
    EXPECT_EQ(references.size(), expressions.size()) << run.out;
    return references;
}

// Whether the instant lies within a skip's length after a clock change that
// skipped wall times: where a skipped wall time happens here, and systemd
// has none.
bool follows_skip(const char *zone_name, std::int64_t instant)
{
    cctz::time_zone zone;
    EXPECT_TRUE(cctz::load_time_zone(zone_name, &zone));
    cctz::time_zone::civil_transition change;
    auto point = cctz::time_point<cctz::seconds>(cctz::seconds(instant + 1));
    if (!zone.prev_transition(point, &change) || change.to <= change.from)
        return false;
    std::int64_t at = cctz::convert(change.to, zone).time_since_epoch().count();
    return instant - at < change.to - change.from;
}

TEST(CalendarSystemd, NormalizedFormsAndInstants)
{
    if (!have_systemd_analyze())
        GTEST_SKIP() << kSystemdAnalyze << " is missing";
    std::vector<std::string> expressions(std::begin(kExpressions), std::end(kExpressions));
    std::vector<morrow::CalendarExpression> parsed;
    for (const std::string &text : expressions) {
        std::string what;
        std::optional<morrow::CalendarExpression> expression = morrow::parse_calendar_expression(text, what);
        ASSERT_TRUE(expression) << text << ": " << what;
        parsed.push_back(*expression);
    }
    int compared = 0;
    int moved = 0;
    for (const Zones &zones : kZones) {
        Zone zone(morrow::create_named_zone(zones.zone));
        ASSERT_NE(zone, nullptr) << zones.zone;
        for (const Civil &civil : zones.after) {
            std::int64_t after = utc_unix(civil);
            std::vector<Reference> references = reference(expressions, zones.zone, after);
            if (references.size() != expressions.size())
                continue;
            for (std::size_t i = 0; i < expressions.size(); i++) {
                SCOPED_TRACE(testing::Message() << expressions[i] << " in " << zones.zone << " after " << civil);
                const Reference &systemd = references[i];
                EXPECT_EQ(morrow::normalized(parsed[i]), systemd.normalized);
                // Ours up to systemd's last, in whole seconds as it shows
                // them; at least as many.
                std::vector<std::int64_t> ours;
                std::int64_t from = after * 1000000;
                while (ours.size() < 20000 &&
                       (ours.size() < systemd.instants.size() + 1 ||
                        (!systemd.instants.empty() && ours.back() <= systemd.instants.back()))) {
                    std::optional<std::int64_t> next = morrow::next_occurrence(parsed[i], *zone, from);
                    if (!next)
                        break;
                    from = *next;
                    ours.push_back(*next / 1000000);
                }
                // systemd's instants in order, with ours between them only
                // where systemd drops skipped wall times.
                std::size_t j = 0;
                for (std::int64_t instant : systemd.instants) {
                    while (j < ours.size() && ours[j] < instant && follows_skip(zones.zone, ours[j])) {
                        j++;
                        moved++;
                    }
                    ASSERT_LT(j, ours.size()) << "systemd has " << instant;
                    ASSERT_EQ(ours[j], instant) << "at " << j;
                    j++;
                }
                if (systemd.instants.size() < kIterations) {
                    EXPECT_EQ(ours.size(), j) << "systemd has no more";
                }
                compared++;
            }
        }
    }
    EXPECT_GT(moved, 0);
    std::cout << compared << " expressions and instants compared, " << moved << " skipped wall times moved\n";
}

// Forms that systemd refuses, refused here too.
TEST(CalendarSystemd, RefusedForms)
{
    if (!have_systemd_analyze())
        GTEST_SKIP() << kSystemdAnalyze << " is missing";
    std::vector<std::string> refused = {
        "", " daily", "daily ", "Mox", "Mon Tue", "Fri..Mon", "Mon..", "Mon...Fri", "Mon/2", "Mond",
        "daily 07:00", "2025-13-01", "2025-01-32", "1969-01-01", "2200-01-01", "2025-01", "*-*-10..5",
        "*-*-1/31", "*-*-1/0", "*-*-*/2", "*-*-*,1", "*-*-1,", "*~0", "*-*~29", "*-*~1/2", "*-*~3..1",
        "2025~01-01", "2025-01-01T07:00", "24:00", "1/23:00", "07.5:00", "*:60", "*:*:60", "*:*:59/1",
        "*:*:1.", "*:*:1..1", "*:*:1.5..2.4", "*:*:0/0.0000001", "07", "*", "07:00:00:00", "07:00 ",
        "07:00 2025-01-01", "@1.5", "@-1", "@7258118400", "07:00 Mars/Base", "07:00 europe/berlin",
        "07:00 Europe/../UTC", "07:00 Europe//Berlin", "07:00 zone.tab", "Mon 07:00  UTC", "UTC",
        // systemd's limits: items of a list counted from the month's end,
        // a field's items, numbers within an int.
        "*-*~25,26", "*-*~1,28", "*-*~1,2,23", "*-*~1..5,20..26", "*:5..10/2147483648", "*:*:5..5/2148",
        "*:*:0..0/2147.483648",
    };
    std::string items = "*:5";
    for (int i = 1; i < 242; i++)
        items += ",5";
    refused.push_back(items);
    std::vector<std::string> argv = {kSystemdAnalyze, "calendar", "--"};
    for (const std::string &text : refused) {
        std::string what;
        EXPECT_FALSE(morrow::parse_calendar_expression(text, what)) << text;
        argv.push_back(text);
    }
    // systemd goes on past a form it refuses, and shows only those it reads.
    morrow::test::Run run = morrow::test::run(argv, {"TZ=UTC"});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out.find("form:"), std::string::npos) << run.out;
    std::size_t failures = 0;
    for (std::size_t at = 0; (at = run.err.find("Failed to parse", at)) != std::string::npos; at++)
        failures++;
    EXPECT_EQ(failures, refused.size()) << run.err;
}

}  // namespace
