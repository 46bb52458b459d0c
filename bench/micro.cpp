// Micro-benchmarks: morrowset's time parser, the calendar, both readers of
// a zone's rules, and copying the list from a store.
//
//     micro_bench [--events=N] [Google Benchmark's options]
//
// The list copied holds N events (default 10000), on a store made for the
// run in TMPDIR and removed after it. TZ is Europe/Berlin throughout.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/calendar.h"
#include "platform/power_event.h"
#include "platform/zone_rules.h"

// morrowset/main.cpp
CFDateRef CFDateCreateWithParsingArg(const char *text);

namespace {

// Instants step through one year, 3153 s apart, as the listed events do.
constexpr std::int64_t kStep = 3153;
constexpr std::int64_t kSteps = 10000;

// In seconds since 2001: 2040-01-01 and 2026-01-01, 00:00:00 UTC, past and
// before the last change listed in the zone file.
constexpr std::int64_t kFirstEvent = 1230681600;
constexpr std::int64_t k2026 = 788918400;

void parse(benchmark::State &state, const char *text)
{
    for (auto _ : state) {
        CFDateRef date = CFDateCreateWithParsingArg(text);
        if (date == nullptr) {
            state.SkipWithError("the parser refused the time");
            return;
        }
        benchmark::DoNotOptimize(date->at());
        CFRelease(date);
    }
}
BENCHMARK_CAPTURE(parse, minutes, "30");
BENCHMARK_CAPTURE(parse, date_and_time, "2040-7-1 6:30:0");
BENCHMARK_CAPTURE(parse, days_and_minutes, "+3 +0");
BENCHMARK_CAPTURE(parse, days_at_time, "+1 9:0:0");

void calendar_reading_utc(benchmark::State &state)
{
    std::int64_t step = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CFAbsoluteTimeGetGregorianDate(kFirstEvent + step * kStep + 0.25, nullptr));
        step = (step + 1) % kSteps;
    }
}
BENCHMARK(calendar_reading_utc);

void calendar_instant_utc(benchmark::State &state)
{
    CFGregorianDate date{2040, 7, 1, 6, 30, 0.0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(CFGregorianDateGetAbsoluteTime(date, nullptr));
        date.day = static_cast<std::int8_t>(date.day % 28 + 1);
    }
}
BENCHMARK(calendar_instant_utc);

void calendar_add_units_utc(benchmark::State &state)
{
    CFGregorianUnits units{0, 1, 3, 0, 0, 0.0};
    for (auto _ : state)
        benchmark::DoNotOptimize(CFAbsoluteTimeAddGregorianUnits(kFirstEvent, nullptr, units));
}
BENCHMARK(calendar_add_units_utc);

// The system zone as the programs get it: a new zone object, its rules read
// on the first conversion.
void calendar_reading_system_zone(benchmark::State &state)
{
    CFTimeZoneRef zone = CFTimeZoneCopyDefault();
    std::int64_t step = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CFAbsoluteTimeGetGregorianDate(kFirstEvent + step * kStep, zone));
        step = (step + 1) % kSteps;
    }
    CFRelease(zone);
}
BENCHMARK(calendar_reading_system_zone);

using Reader = std::unique_ptr<const morrow::ZoneRules> (*)();

void zone_offset(benchmark::State &state, Reader reader, std::int64_t from)
{
    std::unique_ptr<const morrow::ZoneRules> rules = reader();
    std::int64_t step = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rules->offset_at(from + step * kStep));
        step = (step + 1) % kSteps;
    }
}
BENCHMARK_CAPTURE(zone_offset, libc_2026, morrow::libc_zone_rules, k2026);
BENCHMARK_CAPTURE(zone_offset, cctz_2026, morrow::cctz_zone_rules, k2026);
BENCHMARK_CAPTURE(zone_offset, libc_2040, morrow::libc_zone_rules, kFirstEvent);
BENCHMARK_CAPTURE(zone_offset, cctz_2040, morrow::cctz_zone_rules, kFirstEvent);

void zone_abbreviation(benchmark::State &state, Reader reader)
{
    std::unique_ptr<const morrow::ZoneRules> rules = reader();
    std::int64_t step = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rules->abbreviation_at(kFirstEvent + step * kStep));
        step = (step + 1) % kSteps;
    }
}
BENCHMARK_CAPTURE(zone_abbreviation, libc_2040, morrow::libc_zone_rules);
BENCHMARK_CAPTURE(zone_abbreviation, cctz_2040, morrow::cctz_zone_rules);

// Local 2040-03-25 02:30 falls in the spring gap; readings step by an hour
// through the day around it.
void zone_instant_of(benchmark::State &state, Reader reader)
{
    std::unique_ptr<const morrow::ZoneRules> rules = reader();
    constexpr std::int64_t kNight = 1237948200 - 7200;
    std::int64_t hour = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rules->instant_of(kNight + hour * 3600, std::nullopt));
        hour = (hour + 1) % 5;
    }
}
BENCHMARK_CAPTURE(zone_instant_of, libc_2040, morrow::libc_zone_rules);
BENCHMARK_CAPTURE(zone_instant_of, cctz_2040, morrow::cctz_zone_rules);

int events = 10000;

// After the first copy the process copies the list that it keeps, as
// morrowclear does after each cancellation; nothing else changes the file.
void copy_list(benchmark::State &state)
{
    for (auto _ : state) {
        CFArrayRef list = IOPMCopyScheduledPowerEvents();
        if (list == nullptr || CFArrayGetCount(list) != events) {
            state.SkipWithError("the copy does not hold the events scheduled");
            if (list != nullptr)
                CFRelease(list);
            return;
        }
        CFRelease(list);
    }
    state.counters["events"] = events;
}
BENCHMARK(copy_list)->Unit(benchmark::kMillisecond);

// Events 3153 s apart through 2040, as bench/run.sh makes them.
bool fill_store()
{
    for (int i = 0; i < events; i++) {
        CFDateRef date = CFDateCreate(kCFAllocatorDefault, static_cast<double>(kFirstEvent + i * kStep));
        IOReturn status = IOPMSchedulePowerEvent(date, CFSTR("bench"), kPowerEventTypes[0].string);
        CFRelease(date);
        if (status != kIOReturnSuccess) {
            fprintf(stderr, "micro_bench: cannot schedule event %d in %s (status %d)\n", i, getenv("MORROW_STORE"),
                    static_cast<int>(status));
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char *argv[])
{
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "--events=", 9) == 0) {
            events = atoi(argv[i] + 9);
            for (int j = i; j + 1 < argc; j++)
                argv[j] = argv[j + 1];
            argc--;
            break;
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    if (events <= 0) {
        fprintf(stderr, "micro_bench: --events must be a positive number\n");
        return 2;
    }

    if (setenv("TZ", "Europe/Berlin", 1) != 0) {
        perror("micro_bench: TZ");
        return 1;
    }
    std::error_code error;
    std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error) {
        fprintf(stderr, "micro_bench: no temporary directory: %s\n", error.message().c_str());
        return 1;
    }
    std::string pattern = (temp / "micro_bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        perror("micro_bench: mkdtemp");
        return 1;
    }
    std::filesystem::path directory = pattern;
    if (setenv("MORROW_STORE", (directory / "schedule.db").c_str(), 1) != 0) {
        perror("micro_bench: MORROW_STORE");
        return 1;
    }
    bool filled = fill_store();
    if (filled)
        benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(directory, error);
    if (error) {
        fprintf(stderr, "micro_bench: cannot remove %s: %s\n", directory.c_str(), error.message().c_str());
        return 1;
    }
    return filled ? 0 : 1;
}
