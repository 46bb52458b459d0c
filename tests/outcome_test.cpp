// The outcome of a wake or power-on event from a timeline of what the
// service saw: sleeps, resumes, shutdowns, boots and clocks set, each
// passed through observe() as the service passes them.
#include "morrowd/outcome.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <string>
#include <vector>

namespace morrow {
namespace {

using Going = MachineRecord::Going;

constexpr double kT = 800000000;  // the event's time

// One look of the service: the wall clock, the boot's CLOCK_BOOTTIME and
// time asleep, which boot, what woke it, and what it does next.
struct Look {
    double wall, boottime, asleep;
    const char *boot;
    Going going;
    const char *wake_reason = "";
    std::optional<double> armed = std::nullopt;
};

struct Case {
    const char *name;
    const char *type;
    std::vector<Look> timeline;
    Outcome outcome;
    std::optional<double> came_up;  // from kT
    const char *reason_has = "";
};

std::optional<MachineRecord> replay(const std::vector<Look> &timeline)
{
    std::optional<MachineRecord> record;
    for (const Look &look : timeline)
        observe(record, {{look.wall, look.boottime, look.boot}, look.asleep, look.wake_reason, look.armed},
                look.going);
    return record;
}

class OutcomeTable : public testing::TestWithParam<Case> {};

TEST_P(OutcomeTable, DecidedFromTheTimeline)
{
    const Case &c = GetParam();
    std::optional<MachineRecord> record = replay(c.timeline);
    ASSERT_TRUE(record);
    double now = std::max(c.timeline.back().wall, kT) + 1;
    std::optional<EventOutcome> outcome = decide_outcome(c.type, kT, *record, now);
    ASSERT_TRUE(outcome);
    EXPECT_STREQ(outcome_word(outcome->outcome), outcome_word(c.outcome)) << outcome->reason;
    ASSERT_EQ(outcome->came_up.has_value(), c.came_up.has_value());
    if (c.came_up) {
        EXPECT_NEAR(*outcome->came_up - kT, *c.came_up, 0.001);
    }
    EXPECT_NE(outcome->reason.find(c.reason_has), std::string::npos) << outcome->reason;
}

// Boot "a" starts 1000 s before the service's first look at kT - 900.
INSTANTIATE_TEST_SUITE_P(
    Timelines, OutcomeTable,
    testing::Values(
        Case{"WokeOnTime", "wake",
             {{kT - 900, 1000, 0, "a", Going::running},
              {kT - 600, 1300, 0, "a", Going::sleep},
              {kT + 4, 1300 + 604, 600, "a", Going::running, "the RTC (rtc0)"}},
             Outcome::woke, 4, "RTC"},
        Case{"WokeASecondAheadByTheRtcsOwnReading", "wake",
             {{kT - 900, 1000, 0, "a", Going::sleep}, {kT - 1, 1899, 890, "a", Going::running}},
             Outcome::woke, -1},
        Case{"WokeEarlyBySomethingElse", "wake",
             {{kT - 900, 1000, 0, "a", Going::sleep, "", kT}, {kT - 120, 1780, 770, "a", Going::running, "IRQ 1"}},
             Outcome::not_woken, -120, "before its time; IRQ 1"},
        // Scheduled after the resume: the sleep did not wait for it.
        Case{"AWakeScheduledAfterAResumeIsAlreadyAwake", "wake",
             {{kT - 900, 1000, 0, "a", Going::sleep, "", kT - 200}, {kT - 190, 1710, 700, "a", Going::running}},
             Outcome::already_awake, std::nullopt},
        Case{"SleptThrough", "wakepoweron",
             {{kT - 900, 1000, 0, "a", Going::sleep}, {kT + 2520, 4420, 3400, "a", Going::running}},
             Outcome::not_woken, 2520, "42 min 0 s after its time"},
        Case{"PoweredOnOnTime", "poweron",
             {{kT - 900, 1000, 0, "a", Going::shutdown}, {kT + 40, 25, 0, "b", Going::running}},
             Outcome::powered_on, 15},
        Case{"PoweredOnOnTimeAfterTheServiceStoppedInTheShutdown", "poweron",
             {{kT - 900, 1000, 0, "a", Going::shutdown}, {kT - 890, 1010, 0, "a", Going::stop},
              {kT + 40, 25, 0, "b", Going::running}},
             Outcome::powered_on, 15},
        // The boot ids hidden (the unit's sandbox hides /proc/sys): a new
        // boot is told by its clocks, whether it was up shorter or longer
        // than the previous one when the service looked.
        Case{"PoweredOnOnTimeWithNoBootIds", "poweron",
             {{kT - 900, 1000, 0, "", Going::shutdown}, {kT + 40, 25, 0, "", Going::running}},
             Outcome::powered_on, 15},
        Case{"PoweredOnOnTimeWithNoBootIdsAfterAShortBoot", "poweron",
             {{kT - 900, 5, 0, "", Going::shutdown}, {kT + 60, 45, 0, "", Going::running}},
             Outcome::powered_on, 15},
        Case{"ClockSetInOneBootWithNoBootIds", "wake",
             {{kT - 900, 1000, 0, "", Going::running}, {kT + 100, 1300, 0, "", Going::running}},
             Outcome::already_awake, std::nullopt},
        Case{"FirmwareIgnoredIt", "poweron",
             {{kT - 900, 1000, 0, "a", Going::shutdown}, {kT + 200, 20, 0, "b", Going::running}},
             Outcome::not_powered_on, 180, "3 min 0 s after its time"},
        Case{"PoweredOnBySomethingElseFirst", "wakepoweron",
             {{kT - 900, 1000, 0, "a", Going::shutdown, "", kT}, {kT - 890, 1010, 0, "a", Going::stop},
              {kT - 280, 20, 0, "b", Going::running}},
             Outcome::not_powered_on, -300, "before its time"},
        Case{"AlreadyOn", "poweron", {{kT - 900, 1000, 0, "a", Going::running}, {kT + 1, 1901, 0, "a", Going::running}},
             Outcome::already_on, std::nullopt},
        Case{"AlreadyAwake", "wake", {{kT - 900, 1000, 0, "a", Going::running}}, Outcome::already_awake,
             std::nullopt},
        Case{"AwakeLongAfterASleep", "wake",
             {{kT - 9000, 1000, 0, "a", Going::sleep}, {kT - 3600, 2000, 400, "a", Going::running},
              {kT + 5, 5605, 400, "a", Going::running}},
             Outcome::already_awake, std::nullopt},
        // Asleep from kT - 600 for 603 s; the clock, an hour behind when
        // the sleep began, was set right as it resumed: the sleep is read
        // in the clock's frame at its end.
        Case{"ClockSetAheadWhileAsleep", "wake",
             {{kT - 4200, 1300, 0, "a", Going::sleep}, {kT + 5, 1910, 603, "a", Going::running}},
             Outcome::woke, 5},
        // Set an hour back while asleep: the wall clock says the sleep
        // ended before it began, the boot's clock that it lasted 603 s.
        Case{"ClockSetBackWhileAsleep", "wake",
             {{kT + 3000, 1300, 0, "a", Going::sleep}, {kT + 5, 1910, 603, "a", Going::running}},
             Outcome::woke, 5},
        Case{"OffWithNoShutdownSeenIsUnknown", "poweron",
             {{kT - 900, 1000, 0, "a", Going::running}, {kT + 40, 25, 0, "b", Going::running}},
             Outcome::unknown, 15, "never heard of a shutdown"},
        Case{"ASleepTheServiceDidNotWatchIsUnknown", "wake",
             {{kT - 900, 1000, 0, "a", Going::stop}, {kT + 30, 1930, 600, "a", Going::running}},
             Outcome::unknown, 30, "while the service did not watch"},
        Case{"BeforeTheRecordIsUnknown", "wake", {{kT + 10, 1000, 0, "a", Going::running}}, Outcome::unknown,
             std::nullopt, "before the service kept a record"}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST(Outcome, NotDecidedBeforeItsTimeNorWhileGoingDown)
{
    std::optional<MachineRecord> record = replay({{kT - 900, 1000, 0, "a", Going::running}});
    EXPECT_FALSE(decide_outcome("wake", kT, *record, kT - 1));
    record = replay({{kT - 900, 1000, 0, "a", Going::sleep}});
    EXPECT_FALSE(decide_outcome("wake", kT, *record, kT + 10));
}

TEST(Outcome, OnlyWhatChangedIsWrittenAndOldSpansGo)
{
    std::optional<MachineRecord> record;
    EXPECT_TRUE(observe(record, {{kT, 1000, "a"}, 0, "", std::nullopt}, Going::running));
    EXPECT_FALSE(observe(record, {{kT + 60, 1060, "a"}, 0.2, "", std::nullopt}, Going::running));
    EXPECT_TRUE(observe(record, {{kT + 60, 1060, "a"}, 0.2, "", std::nullopt}, Going::sleep));
    EXPECT_TRUE(observe(record, {{kT + 660, 1660, "a"}, 600, "", std::nullopt}, Going::running));
    ASSERT_EQ(record->spans.size(), 1u);
    EXPECT_EQ(record->spans[0].kind, MachineSpan::Kind::sleep);
    // A boot eight days later: the sleep is dropped, and the record
    // starts where it ended.
    EXPECT_TRUE(observe(record, {{kT + 8 * 86400, 30, "b"}, 0, "", std::nullopt}, Going::running));
    ASSERT_EQ(record->spans.size(), 1u);
    EXPECT_EQ(record->spans[0].kind, MachineSpan::Kind::unknown);
    EXPECT_DOUBLE_EQ(record->since.wall, kT + 660);
    std::optional<EventOutcome> outcome = decide_outcome("wake", kT + 300, *record, kT + 8 * 86400);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->outcome, Outcome::unknown);
}

// Without word from logind, a boot or a sleep since the last look means
// the machine runs again; a sleep or shutdown still starting goes on.
TEST(Outcome, GoingOnWithoutWordFromLogind)
{
    std::optional<MachineRecord> record = replay({{kT, 1000, 0, "a", Going::shutdown}});
    EXPECT_EQ(going_on(record, {{kT + 5, 1005, "a"}, 0, "", std::nullopt}), Going::shutdown);
    EXPECT_EQ(going_on(record, {{kT + 60, 20, "b"}, 0, "", std::nullopt}), Going::running);
    record = replay({{kT, 1000, 0, "a", Going::sleep}});
    EXPECT_EQ(going_on(record, {{kT + 2, 1002, "a"}, 0, "", std::nullopt}), Going::sleep);
    EXPECT_EQ(going_on(record, {{kT + 60, 1060, "a"}, 50, "", std::nullopt}), Going::running);
    EXPECT_EQ(going_on(std::nullopt, {{kT, 1000, "a"}, 0, "", std::nullopt}), Going::running);
}

TEST(Outcome, TheStatusNamesOnlyAFailureNothingSucceededSince)
{
    auto event = [](double time, const char *type, std::optional<EventOutcome> outcome) {
        return ScheduledEvent{time, 1, std::nullopt, type, EventState::done, outcome};
    };
    EventOutcome missed{Outcome::not_powered_on, kT + 180, "came up 3 min 0 s after its time"};
    EventOutcome woke{Outcome::woke, kT + 86404, ""};
    std::vector<ScheduledEvent> events{event(kT, "poweron", missed), event(kT + 600, "sleep", std::nullopt)};
    std::string status = failure_status(events, {});
    EXPECT_EQ(status.rfind("Last poweron at ", 0), 0u) << status;
    EXPECT_NE(status.find("did not happen; the machine came up at "), std::string::npos) << status;
    events.push_back(event(kT + 86400, "wake", woke));
    EXPECT_EQ(failure_status(events, {}), "");

    // A rule's latest occurrence counts as an event does, whichever is later.
    RepeatRule rule{1, "wakepoweron", "daily", "*-*-* 07:00:00", "UTC", kT + 2 * 86400};
    rule.last = RepeatRule::Last{kT + 2 * 86400, EventState::missed, missed};
    status = failure_status(events, {rule});
    EXPECT_EQ(status.rfind("Last wakepoweron at ", 0), 0u) << status;
    rule.last->time = kT + 3600;
    EXPECT_EQ(failure_status(events, {rule}), "");
    rule.last->time = kT + 3 * 86400;
    rule.last->outcome = woke;
    events[2].outcome = missed;
    EXPECT_EQ(failure_status(events, {rule}), "");

    OutcomeLine line = outcome_line(events[0], missed);
    EXPECT_EQ(line.priority, LOG_WARNING);
    EXPECT_NE(line.text.find("poweron at "), std::string::npos);
    EXPECT_NE(line.text.find(": not-powered-on, the machine came up at "), std::string::npos) << line.text;
    EXPECT_EQ(outcome_line(events[2], woke).priority, LOG_INFO);
}

}  // namespace
}  // namespace morrow
