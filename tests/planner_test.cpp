// The planner: what is carried out, what is missed, and how the alarms are
// set, for one list at one instant.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "morrowd/planner.h"
#include "platform/date.h"

namespace {

using morrow::Action;
using morrow::Armed;
using morrow::Capabilities;
using morrow::EventState;
using morrow::Moment;
using morrow::ScheduledEvent;

// 2026-12-16 08:00:00 UTC, in seconds since 2001.
constexpr double kNow = 1797408000.0 - kCFAbsoluteTimeIntervalSince1970;
// The same instant as kNow on the other scale: RTC values are in seconds since 1970, event times
// in seconds since 2001.
constexpr long long kRtcNow = 1797408000;  // an RTC that keeps UTC

// Events are pending unless a case says otherwise. The sequence number matters to a reader where
// times are equal: such events are numbered 1, 2, 3 in the order of registration.
ScheduledEvent event(double at, const char *type, EventState state = EventState::pending, std::int64_t seq = 1)
{
    return {at, seq, "morrowset", type, state};
}

// A flat copy of a plan that can be compared and printed. The indexes point into the list given to
// the planner. The RTC value has three meanings: none leaves the RTC alone, 0 clears its alarm,
// and another number is the alarm to set, on the RTC's own clock.
struct Outcome {
    std::vector<std::pair<std::size_t, Action>> due;
    std::vector<std::pair<std::size_t, double>> missed;
    std::optional<double> wake_at;
    std::optional<double> poweron_at;
    std::optional<long long> rtc_value;
    std::optional<double> deadline;

    // Doubles are compared exactly. New rows should expect values that come out exact, such as
    // whole seconds, quarters or halves.
    bool operator==(const Outcome &) const = default;
};

void PrintTo(const Outcome &o, std::ostream *out)
{
    auto optional = [&](const char *label, auto value) {
        *out << " " << label << "=";
        // Without std::fixed, a stream shows six significant digits, and 819100800 and the second
        // after it would both print as 8.191008e+08 cut short, hiding the difference that failed
        // the test.
        if (value)
            *out << std::fixed << *value;
        else
            *out << "none";
    };
    *out << "due:";
    for (auto [index, action] : o.due)
        *out << " " << index << "/" << static_cast<int>(action);
    *out << " missed:";
    for (auto [index, late] : o.missed)
        *out << " " << index << "/" << late;
    optional("wake_at", o.wake_at);
    optional("poweron_at", o.poweron_at);
    optional("rtc", o.rtc_value);
    optional("deadline", o.deadline);
}

// Keeps the order in which the planner lists due and missed events, so a comparison checks the
// order of execution as well as the set.
Outcome outcome(const morrow::Plan &plan)
{
    Outcome o{{}, {}, plan.wake_at, plan.poweron_at, plan.rtc_value, plan.deadline};
    for (const morrow::Due &due : plan.due)
        o.due.emplace_back(due.index, due.action);
    for (const morrow::Missed &missed : plan.missed)
        o.missed.emplace_back(missed.index, missed.late);
    return o;
}

// The fields are, in order, whether a wake alarm can be set, whether there is an RTC, and how many
// seconds ahead the RTC takes an alarm. No value in the last one means no limit.
const Capabilities kFull{true, true, std::nullopt};
const Capabilities kNoRtc{true, false, std::nullopt};
const Capabilities kNoWakeAlarm{false, true, std::nullopt};
const Capabilities kRtcReachesADay{true, true, 86400.0};

// The armed pair holds the times for which the wake alarm and the RTC were set before this plan,
// in that order. It decides whether a wake or power-on that has passed counts as done.
struct Case {
    const char *name;
    std::vector<ScheduledEvent> events;
    Moment moment;
    Capabilities can;
    Armed armed;
    Outcome expected;
};

// The second field is the grace window in seconds, and its end still counts: a shutdown 60 s late
// is carried out, one 61 s late is missed. The instants of the first plan and of watching are left
// unset, so a passed wake without its alarm is missed at once.
const Moment kAtNow{kNow, 60.0, kRtcNow};

// Event times one hour apart across the night when Europe/Berlin leaves
// summer time: 02:30 CEST and 02:30 CET are 00:30 and 01:30 UTC.
constexpr double kFirstHalfPastTwo = 1792888200.0 - kCFAbsoluteTimeIntervalSince1970;
// Both instants read 02:30 on the wall, yet they are a full hour apart, which is what the planner
// has to see.
constexpr double kSecondHalfPastTwo = kFirstHalfPastTwo + 3600.0;
// The spring night: 01:59:59 CET is followed by 03:00:00 CEST.
constexpr double kBeforeSpringGap = 1774745999.0 - kCFAbsoluteTimeIntervalSince1970;

// Expected values come in the order due, missed, wake alarm, power-on, RTC value, deadline. The
// deadline is when the service must plan again, which is not always an event. A power-on two days
// away with a reach of one day gives kNow + 86400, when it comes within reach. With unarmed events
// 5, 10 and 59 s past at the first plan, it is kNow + 1, when the 60 s of the oldest run out. At
// exactly 60 s such a wake is already missed, while a shutdown would still be carried out.
std::vector<Case> cases()
{
    // Two rules are easy to break here. The RTC's offset from the system clock is kept, so an hour
    // ahead and 10.25 s to go give + 3611, but a mere difference in where the seconds begin must
    // not move the alarm: at 0.3 s past kNow with the RTC one second on, adding the 9.7 s left and
    // rounding up would give + 11, and + 10 is expected. And a sleep or shutdown that came due
    // after watching_since is on time however late the plan runs, even with no grace window.
    return {
        {"an empty list clears the RTC and sets nothing", {}, kAtNow, kFull, {}, {{}, {}, {}, {}, 0, {}}},
        {"a sleep at this instant is carried out",
         {event(kNow, "sleep")}, kAtNow, kFull, {}, {{{0, Action::suspend}}, {}, {}, {}, 0, {}}},
        {"a shutdown within the grace window is carried out",
         {event(kNow - 60, "shutdown")}, kAtNow, kFull, {}, {{{0, Action::power_off}}, {}, {}, {}, 0, {}}},
        {"a shutdown past the grace window is missed, with how late",
         {event(kNow - 61, "shutdown")}, kAtNow, kFull, {}, {{}, {{0, 61.0}}, {}, {}, 0, {}}},
        {"no grace window misses anything already past",
         {event(kNow - 0.5, "sleep")}, {kNow, 0.0, kRtcNow}, kFull, {}, {{}, {{0, 0.5}}, {}, {}, 0, {}}},
        {"events to come set the deadline, the wake alarm and the RTC",
         {event(kNow + 10, "sleep"), event(kNow + 50, "poweron"), event(kNow + 100, "wake")},
         kAtNow, kFull, {}, {{}, {}, kNow + 100, kNow + 50, kRtcNow + 50, kNow + 10}},
        {"the RTC counts on its own clock, rounded up to whole seconds",
         {event(kNow + 10.25, "poweron")}, {kNow, 60.0, kRtcNow + 3600}, kFull, {},
         {{}, {}, {}, kNow + 10.25, kRtcNow + 3600 + 11, kNow + 10.25}},
        {"an RTC whose second begins before the system's holds the event's own second",
         {event(kNow + 10, "poweron")}, {kNow + 0.3, 60.0, kRtcNow + 1}, kFull, {},
         {{}, {}, {}, kNow + 10, kRtcNow + 10, kNow + 10}},
        {"an RTC whose second begins after the system's holds the event's own second",
         {event(kNow + 10, "poweron")}, {kNow + 0.9, 60.0, kRtcNow - 1}, kFull, {},
         {{}, {}, {}, kNow + 10, kRtcNow + 10, kNow + 10}},
        {"a wakepoweron sets both alarms",
         {event(kNow + 30, "wakepoweron")}, kAtNow, kFull, {},
         {{}, {}, kNow + 30, kNow + 30, kRtcNow + 30, kNow + 30}},
        {"without an RTC nothing is written to one",
         {event(kNow + 30, "poweron")}, kAtNow, kNoRtc, {}, {{}, {}, {}, kNow + 30, {}, kNow + 30}},
        {"without an RTC reading nothing is written to one",
         {event(kNow + 30, "poweron")}, {kNow, 60.0, std::nullopt}, kFull, {},
         {{}, {}, {}, kNow + 30, {}, kNow + 30}},
        {"without a wake alarm a wake event still sets the deadline",
         {event(kNow + 30, "wake")}, kAtNow, kNoWakeAlarm, {}, {{}, {}, {}, {}, 0, kNow + 30}},
        {"a passed wake whose alarm was set for it is done",
         {event(kNow - 5, "wake")}, kAtNow, kFull, {kNow - 5, {}}, {{{0, Action::nothing}}, {}, {}, {}, 0, {}}},
        {"a passed wake whose alarm was set for another time is missed",
         {event(kNow - 5, "wake")}, kAtNow, kFull, {kNow - 6, kNow - 5}, {{}, {{0, 5.0}}, {}, {}, 0, {}}},
        {"a passed poweron is done only when the RTC was set for it",
         {event(kNow - 5, "poweron", EventState::pending, 1), event(kNow - 5, "poweron", EventState::pending, 2),
          event(kNow - 3, "poweron")},
         kAtNow, kFull, {{}, kNow - 5}, {{{0, Action::nothing}, {1, Action::nothing}}, {{2, 3.0}}, {}, {}, 0, {}}},
        {"a passed poweron with no RTC is missed, even hours before the grace ends",
         {event(kNow - 1, "poweron")}, kAtNow, kNoRtc, {}, {{}, {{0, 1.0}}, {}, {}, {}, {}}},
        {"a passed wakepoweron needs both of its alarms",
         {event(kNow - 2, "wakepoweron", EventState::pending, 1), event(kNow - 1, "wakepoweron")},
         kAtNow, kFull, {kNow - 1, kNow - 2}, {{}, {{0, 2.0}, {1, 1.0}}, {}, {}, 0, {}}},
        {"a passed wakepoweron with both alarms set is done",
         {event(kNow - 1, "wakepoweron")}, kAtNow, kFull, {kNow - 1, kNow - 1},
         {{{0, Action::nothing}}, {}, {}, {}, 0, {}}},
        {"equal times are carried out in the order of registration",
         {event(kNow, "shutdown", EventState::pending, 1), event(kNow, "sleep", EventState::pending, 2),
          event(kNow, "wake", EventState::pending, 3)},
         kAtNow, kFull, {kNow, {}},
         {{{0, Action::power_off}, {1, Action::suspend}, {2, Action::nothing}}, {}, {}, {}, 0, {}}},
        {"equal future times set one deadline",
         {event(kNow + 5, "wake", EventState::pending, 1), event(kNow + 5, "poweron", EventState::pending, 2)},
         kAtNow, kFull, {}, {{}, {}, kNow + 5, kNow + 5, kRtcNow + 5, kNow + 5}},
        {"a reboot moments after a shutdown does not repeat it",
         {event(kNow - 40, "shutdown", EventState::done)}, kAtNow, kFull, {}, {{}, {}, {}, {}, 0, {}}},
        {"settled events are never planned again, whatever their type",
         {event(kNow - 1, "sleep", EventState::missed), event(kNow + 10, "poweron", EventState::done),
          event(kNow + 20, "wake", EventState::missed), event(kNow + 30, "sleep")},
         kAtNow, kFull, {}, {{}, {}, {}, {}, 0, kNow + 30}},
        {"a clock set back an hour does not repeat what was done",
         {event(kNow + 3600, "sleep", EventState::done), event(kNow + 3601, "sleep")},
         kAtNow, kFull, {}, {{}, {}, {}, {}, 0, kNow + 3601}},
        {"a clock set forward an hour misses what it jumped over",
         {event(kNow - 3599, "sleep"), event(kNow - 3599, "wake", EventState::pending, 2), event(kNow + 1, "wake")},
         kAtNow, kFull, {kNow - 3599 + 7200, {}}, {{}, {{0, 3599.0}, {1, 3599.0}}, kNow + 1, {}, 0, kNow + 1}},
        {"a poweron out of the RTC's reach clears it until it comes within reach",
         {event(kNow + 2 * 86400, "poweron")}, kAtNow, kRtcReachesADay, {},
         {{}, {}, {}, kNow + 2 * 86400, 0, kNow + 86400}},
        {"a poweron within the RTC's reach is set",
         {event(kNow + 86400, "poweron")}, kAtNow, kRtcReachesADay, {},
         {{}, {}, {}, kNow + 86400, kRtcNow + 86400, kNow + 86400}},
        {"a sleep that came due while the service watched is on time, even with no grace window",
         {event(kNow - 0.005, "sleep")}, {.now = kNow, .grace = 0.0, .rtc_now = kRtcNow, .watching_since = kNow - 1},
         kFull, {}, {{{0, Action::suspend}}, {}, {}, {}, 0, {}}},
        {"a shutdown that came due while the service watched is on time, however late it woke",
         {event(kNow - 90, "shutdown")}, {.now = kNow, .grace = 60.0, .rtc_now = kRtcNow, .watching_since = kNow - 120},
         kFull, {}, {{{0, Action::power_off}}, {}, {}, {}, 0, {}}},
        {"a sleep that passed before the previous plan keeps its lateness",
         {event(kNow - 2, "sleep")}, {.now = kNow, .grace = 0.0, .rtc_now = kRtcNow, .watching_since = kNow - 1},
         kFull, {}, {{}, {{0, 2.0}}, {}, {}, 0, {}}},
        {"a wake or poweron that passed before the first plan, unarmed, is left to whoever armed it",
         {event(kNow - 5, "wake"), event(kNow - 10, "poweron"), event(kNow - 59, "wakepoweron")},
         {.now = kNow, .grace = 60.0, .rtc_now = kRtcNow, .first_plan = kNow}, kFull, {},
         {{}, {}, {}, {}, 0, kNow + 1}},
        {"and is missed once the grace window is over",
         {event(kNow - 60, "wake"), event(kNow - 61, "poweron")},
         {.now = kNow, .grace = 60.0, .rtc_now = kRtcNow, .first_plan = kNow}, kFull, {},
         {{}, {{0, 60.0}, {1, 61.0}}, {}, {}, 0, {}}},
        {"one left to whoever armed it keeps no later one from being armed",
         {event(kNow - 10, "poweron", EventState::pending, 1), event(kNow - 10, "wake", EventState::pending, 2),
          event(kNow + 30, "poweron"), event(kNow + 30, "wake")},
         {.now = kNow, .grace = 60.0, .rtc_now = kRtcNow, .first_plan = kNow}, kFull, {},
         {{}, {}, kNow + 30, kNow + 30, kRtcNow + 30, kNow + 30}},
        {"an unarmed wake that passed after the first plan is missed at once",
         {event(kNow - 5, "wake")}, {.now = kNow, .grace = 60.0, .rtc_now = kRtcNow, .first_plan = kNow - 10},
         kFull, {}, {{}, {{0, 5.0}}, {}, {}, 0, {}}},
        {"with no grace window an unarmed wake is missed at the first plan",
         {event(kNow - 1, "wake")}, {.now = kNow, .grace = 0.0, .rtc_now = kRtcNow, .first_plan = kNow},
         kFull, {}, {{}, {{0, 1.0}}, {}, {}, 0, {}}},
        {"a poweron armed before the first plan is done at it",
         {event(kNow - 5, "poweron")}, {.now = kNow, .grace = 60.0, .rtc_now = kRtcNow, .first_plan = kNow},
         kFull, {{}, kNow - 5}, {{{0, Action::nothing}}, {}, {}, {}, 0, {}}},
        {"without an RTC reading the alarm is still cleared when no poweron is to come",
         {event(kNow + 30, "wake"), event(kNow - 30, "poweron", EventState::done)}, {kNow, 60.0, std::nullopt},
         kFull, {}, {{}, {}, kNow + 30, {}, 0, kNow + 30}},
        {"without an RTC reading the alarm is still cleared when the poweron is out of its reach",
         {event(kNow + 2 * 86400, "poweron")}, {kNow, 60.0, std::nullopt}, kRtcReachesADay, {},
         {{}, {}, {}, kNow + 2 * 86400, 0, kNow + 86400}},
        {"the night summer time ends: a sleep at the first 02:30, a wake at the second",
         {event(kFirstHalfPastTwo, "sleep"), event(kSecondHalfPastTwo, "wake")},
         {kFirstHalfPastTwo, 60.0, 1792888200}, kFull, {},
         {{{0, Action::suspend}}, {}, kSecondHalfPastTwo, {}, 0, kSecondHalfPastTwo}},
        {"the night summer time starts: 01:59:59 and 03:00:00 are a second apart",
         {event(kBeforeSpringGap, "shutdown"), event(kBeforeSpringGap + 1, "poweron")},
         {kBeforeSpringGap, 60.0, 1774745999}, kFull, {},
         {{{0, Action::power_off}}, {}, {}, kBeforeSpringGap + 1, 1774746000, kBeforeSpringGap + 1}},
    };
}

class PlannerTable : public testing::TestWithParam<Case> {};

TEST_P(PlannerTable, Plans)
{
    const Case &c = GetParam();
    // The instant, the RTC reading and the alarms already set are all arguments, so a row needs
    // neither a fake clock nor a device.
    EXPECT_EQ(outcome(morrow::plan(c.events, c.moment, c.can, c.armed)), c.expected);
}

// Tests are numbered by position from 0 because the descriptions hold spaces and commas, which
// test names may not. Inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Cases, PlannerTable, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &info) { return "case" + std::to_string(info.index); });

// The plan is made of instants alone: whatever the zone, the same list
// plans the same way. The DST instants above are checked against the zone
// database here, so that the table is about the nights it names.
TEST(Planner, DstNightsAreInstantsInAnyZone)
{
    const char *saved = getenv("TZ");
    // Copied at once, since setenv may invalidate the pointer from getenv. The pointer is used
    // afterwards just to tell an unset TZ from an empty one.
    std::string saved_tz = saved ? saved : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // Months count from 0 and years from 1900, so 9 and 126 are October 2026. The ninth field,
    // tm_isdst, is what separates the two readings of 02:30: 1 asks for the one in summer time, 0
    // for the one after it.
    tm first{0, 30, 2, 25, 9, 126, 0, 0, 1, 0, nullptr};
    tm second{0, 30, 2, 25, 9, 126, 0, 0, 0, 0, nullptr};
    tm before_gap{59, 59, 1, 29, 2, 126, 0, 0, 0, 0, nullptr};
    // mktime counts from 1970 in the zone just set; taking off the reference brings its result to
    // the scale of the event times.
    EXPECT_EQ(mktime(&first) - kUnixSecondsAtReference, static_cast<time_t>(kFirstHalfPastTwo));
    EXPECT_EQ(mktime(&second) - kUnixSecondsAtReference, static_cast<time_t>(kSecondHalfPastTwo));
    EXPECT_EQ(mktime(&before_gap) - kUnixSecondsAtReference, static_cast<time_t>(kBeforeSpringGap));

    std::vector<ScheduledEvent> night = {event(kFirstHalfPastTwo, "sleep"), event(kSecondHalfPastTwo, "wake")};
    // One second after the sleep, so it is due within the grace window while the wake is still
    // 3599 s ahead. The RTC reading of 0 is a reading, not a missing one.
    Moment moment{kFirstHalfPastTwo + 1, 60.0, 0};
    Outcome in_berlin = outcome(morrow::plan(night, moment, kFull, {}));
    // The zones differ in what they do that night: UTC has no summer time, New York changes on
    // another date, and Lord Howe shifts by half an hour.
    for (const char *zone : {"UTC", "America/New_York", "Australia/Lord_Howe"}) {
        setenv("TZ", zone, 1);
        tzset();
        EXPECT_EQ(outcome(morrow::plan(night, moment, kFull, {})), in_berlin) << zone;
    }
    // The environment belongs to the whole process, so later tests would otherwise run in the last
    // zone. The checks above are EXPECTs, which do not return early, and so this is reached even
    // when one fails.
    if (saved)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// One list as it changes between plans: an event added before the one the
// service waits for, then cancelled again, and an alarm left set for a
// cancelled wake, which covers no other event.
TEST(Planner, EventsAddedAndCancelledBetweenPlans)
{
    std::vector<ScheduledEvent> list = {event(kNow + 100, "sleep"), event(kNow + 200, "wake")};
    morrow::Plan first = morrow::plan(list, kAtNow, kFull, {});
    EXPECT_EQ(first.deadline, kNow + 100);
    EXPECT_EQ(first.wake_at, kNow + 200);

    // Put in front to keep the list in order of time. The new event needs both alarms, so the
    // deadline, the wake alarm and the RTC all move to + 10.
    list.insert(list.begin(), event(kNow + 10, "wakepoweron"));
    morrow::Plan added = morrow::plan(list, kAtNow, kFull, {first.wake_at, first.poweron_at});
    EXPECT_EQ(added.deadline, kNow + 10);
    EXPECT_EQ(added.wake_at, kNow + 10);
    EXPECT_EQ(added.rtc_value, kRtcNow + 10);

    list.erase(list.begin());
    // Stands for alarms that were really set for the event now cancelled: both times are kNow +
    // 10.
    Armed armed{added.wake_at, added.poweron_at};
    morrow::Plan cancelled = morrow::plan(list, kAtNow, kFull, armed);
    EXPECT_EQ(cancelled.deadline, kNow + 100);
    EXPECT_EQ(cancelled.wake_at, kNow + 200);
    // The remaining sleep and wake need no power-on, so the RTC must be cleared; left alone, it
    // would still switch the machine on at + 10.
    EXPECT_EQ(cancelled.rtc_value, 0);

    // The alarm was still set for the cancelled time when a wake at another
    // time passed: that wake was not covered.
    Moment later{kNow + 201, 60.0, kRtcNow + 201};
    // Planned with the stale alarm of + 10, the wake at + 200 finds no match and is missed, 1 s
    // late, instead of counting as done.
    std::vector<ScheduledEvent> passed = {event(kNow + 200, "wake")};
    EXPECT_EQ(outcome(morrow::plan(passed, later, kFull, armed)).missed,
              (std::vector<std::pair<std::size_t, double>>{{0, 1.0}}));
}

// An RTC that refused an alarm is tried a day ahead, then closer by halves,
// and not at all for an alarm a minute or less away.
TEST(Planner, RtcReachAfterRefusal)
{
    // More than a day ahead, the next try is a day less a minute, 86340 s. From a day down to just
    // over a minute it is half the distance, so 86400 gives 43200 and 61 gives 30.5. At 60 s or
    // less there is no reach left, which ends the halving.
    const std::pair<double, std::optional<double>> cases[] = {
        {30 * 86400.0, 86340.0}, {86401.0, 86340.0}, {86400.0, 43200.0}, {3600.0, 1800.0},
        {61.0, 30.5},            {60.0, std::nullopt}, {0.0, std::nullopt},
    };
    for (auto [ahead, reach] : cases)
        EXPECT_EQ(morrow::reach_after_refusal(ahead), reach) << ahead;
}

// A long list: settled events far behind, pending ones ahead, one due.
TEST(Planner, TenThousandEvents)
{
    std::vector<ScheduledEvent> list;
    const char *types[] = {"sleep", "shutdown", "wake", "poweron", "wakepoweron"};
    // Fills indexes 0 to 4999 with one event a second up to kNow - 1. The last of them lie within
    // the grace window, so it is their state alone that keeps them out of the plan.
    for (int i = 0; i < 5000; i++)
        list.push_back(event(kNow - 5000 + i, types[i % 5], i % 2 ? EventState::done : EventState::missed));
    list.push_back(event(kNow, "sleep"));
    // Adds 4999 events, four seconds apart from + 6. The shift by one in the types makes the first
    // a wake and the second a poweron.
    for (int i = 1; i < 5000; i++)
        list.push_back(event(kNow + 4 * i + 2, types[(i + 1) % 5]));
    // The first pending events ahead: a wake at +6, a poweron at +10.
    Outcome o = outcome(morrow::plan(list, kAtNow, kFull, {}));
    // Index 5000 is the sleep added after the settled events. The deadline is the wake at + 6,
    // while the RTC takes the first power-on, at + 10.
    EXPECT_EQ(o, (Outcome{{{5000, Action::suspend}}, {}, kNow + 6, kNow + 10, kRtcNow + 10, kNow + 6}));

    // The same list after the machine was off for a day: every pending event
    // is missed, the sleep and shutdowns included.
    Moment next_day{kNow + 86400, 60.0, kRtcNow + 86400};
    // The last event lies at 4 * 4999 + 2 = 19998 s, far more than the grace window before the
    // next day. Nothing was armed either, so the wakes and power-ons cannot count as done.
    morrow::Plan late = morrow::plan(list, next_day, kFull, {});
    // The 4999 events ahead and the sleep at kNow; the settled ones are not counted again.
    EXPECT_EQ(late.missed.size(), 5000u);
    EXPECT_TRUE(late.due.empty());
    // With nothing left to wait for there is no deadline, but the RTC is still cleared.
    EXPECT_EQ(late.deadline, std::nullopt);
    EXPECT_EQ(late.rtc_value, 0);
}

}  // namespace
