// The service's plan with repeating rules: one plan over N events alone,
// and over the same events with M rules' next occurrences among them (the
// rules' calendars read once and kept, as the service keeps them), the
// same after a day down, with every rule's backlog, and reading the M
// calendars the first time.
//
//     plan_bench [--events=N] [--rules=M] [Google Benchmark's options]
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "morrowd/planner.h"
#include "morrowd/rule_occurrences.h"
#include "platform/date.h"

namespace {

// 2026-12-16 08:00:00 UTC in seconds since 2001; events 3153 s apart after it.
constexpr double kNow = 819100800;
constexpr double kStep = 3153;

int events = 10000;
int rules = 1000;

std::vector<morrow::ScheduledEvent> make_events()
{
    const char *types[] = {"wake", "sleep", "poweron", "shutdown"};
    std::vector<morrow::ScheduledEvent> list;
    for (int i = 0; i < events; i++)
        list.push_back({kNow + 60 + i * kStep, i + 1, "bench", types[i % 4], morrow::EventState::pending});
    return list;
}

// Weekday, date and step rules in three zones, no two alike.
std::vector<morrow::RepeatRule> make_rules()
{
    const char *zones[] = {"Europe/Berlin", "UTC", "America/New_York"};
    const char *types[] = {"wake", "sleep", "poweron", "shutdown", "wakepoweron"};
    std::vector<morrow::RepeatRule> list;
    for (int i = 0; i < rules; i++) {
        std::string hour = std::to_string(i % 24), minute = std::to_string(i / 24 % 60);
        std::string calendar;
        switch (i % 4) {
        case 0: calendar = "Mon..Fri *-*-* " + hour + ":" + minute + ":00"; break;
        case 1: calendar = "Sat,Sun *-*-* " + hour + ":" + minute + ":00"; break;
        case 2: calendar = "*-*-1,15 " + hour + ":" + minute + ":00"; break;
        default: calendar = "*-*-* " + hour + ":" + minute + "/" + std::to_string(i % 7 + 2) + ":00"; break;
        }
        list.push_back({i + 1, types[i % 5], "bench", calendar, zones[i % 3], kNow - i});
    }
    return list;
}

morrow::Moment moment()
{
    return {kNow, 60, static_cast<long long>(kNow + kUnixSecondsAtReference), kNow - 1, kNow - 3600};
}

void plan_events(benchmark::State &state)
{
    std::vector<morrow::ScheduledEvent> list = make_events();
    morrow::Capabilities can{true, true, std::nullopt};
    for (auto _ : state)
        benchmark::DoNotOptimize(morrow::plan(list, moment(), can, {}));
    state.counters["events"] = events;
}
BENCHMARK(plan_events)->Unit(benchmark::kMillisecond);

void plan_events_and_rules(benchmark::State &state)
{
    std::vector<morrow::ScheduledEvent> list = make_events();
    std::vector<morrow::RepeatRule> kept = make_rules();
    morrow::RuleCalendars calendars;
    std::vector<std::string> unreadable;
    calendars.read(kept, unreadable);
    if (!unreadable.empty()) {
        state.SkipWithError(unreadable.front().c_str());
        return;
    }
    morrow::Capabilities can{true, true, std::nullopt};
    for (auto _ : state) {
        morrow::PlanList planned = morrow::with_occurrences(list, kept, calendars.read(kept, unreadable), kNow);
        benchmark::DoNotOptimize(morrow::plan(planned.events, moment(), can, {}));
    }
    state.counters["events"] = events;
    state.counters["rules"] = rules;
}
BENCHMARK(plan_events_and_rules)->Unit(benchmark::kMillisecond);

// The first plan after a day down: every rule's occurrences of that day
// passed unseen, each backlog counted once; a minutely rule's past what is
// counted one by one.
void plan_after_a_day_down(benchmark::State &state)
{
    std::vector<morrow::ScheduledEvent> list = make_events();
    std::vector<morrow::RepeatRule> kept = make_rules();
    for (morrow::RepeatRule &rule : kept)
        rule.since -= 86400;
    kept.back().calendar = "minutely";
    morrow::RuleCalendars calendars;
    std::vector<std::string> unreadable;
    calendars.read(kept, unreadable);
    morrow::Capabilities can{true, true, std::nullopt};
    std::size_t backlogs = 0;
    for (auto _ : state) {
        morrow::PlanList planned = morrow::with_occurrences(list, kept, calendars.read(kept, unreadable), kNow);
        backlogs = planned.backlogs.size();
        benchmark::DoNotOptimize(morrow::plan(planned.events, moment(), can, {}));
    }
    state.counters["rules"] = rules;
    state.counters["backlogs"] = static_cast<double>(backlogs);
}
BENCHMARK(plan_after_a_day_down)->Unit(benchmark::kMillisecond);

void read_calendars(benchmark::State &state)
{
    std::vector<morrow::RepeatRule> kept = make_rules();
    for (auto _ : state) {
        morrow::RuleCalendars calendars;
        std::vector<std::string> unreadable;
        benchmark::DoNotOptimize(calendars.read(kept, unreadable));
    }
    state.counters["rules"] = rules;
}
BENCHMARK(read_calendars)->Unit(benchmark::kMillisecond);

bool take(int &argc, char **argv, const char *name, int &value)
{
    std::size_t length = strlen(name);
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], name, length) == 0) {
            value = atoi(argv[i] + length);
            for (int j = i; j + 1 < argc; j++)
                argv[j] = argv[j + 1];
            argc--;
            return value > 0;
        }
    return true;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (!take(argc, argv, "--events=", events) || !take(argc, argv, "--rules=", rules)) {
        fprintf(stderr, "plan_bench: --events and --rules must be positive numbers\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
