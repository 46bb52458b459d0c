// Repeating rules in the planned list: the occurrences each rule takes part
// with, its backlog, how far settling moves it, and rules a clock set back
// is behind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "morrowd/planner.h"
#include "morrowd/rule_occurrences.h"
#include "platform/date.h"

namespace {

using morrow::EventState;
using morrow::RepeatRule;
using morrow::ScheduledEvent;

// 2026-12-16 08:00:00 UTC (a Wednesday), in seconds since 2001.
constexpr double kNow = 1797408000.0 - kCFAbsoluteTimeIntervalSince1970;

// Logged instants are in the local zone: here UTC.
const bool kInUtc = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();
constexpr double kHour = 3600;

RepeatRule rule(std::int64_t id, const char *type, const char *calendar, double since,
                const char *zone = "UTC")
{
    return {id, type, "morrowrepeat", calendar, zone, since};
}

struct Listed {
    double time;
    std::int64_t seq;
    std::string type;
    bool operator==(const Listed &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Listed &listed)
{
    return out << "{" << (listed.time - kNow) / kHour << " h, " << listed.seq << ", " << listed.type << "}";
}

morrow::PlanList plan_list(const std::vector<ScheduledEvent> &events, const std::vector<RepeatRule> &rules,
                           double now = kNow)
{
    morrow::RuleCalendars calendars;
    std::vector<std::string> unreadable;
    morrow::PlanList planned = morrow::with_occurrences(events, rules, calendars.read(rules, unreadable), now);
    EXPECT_TRUE(unreadable.empty());
    return planned;
}

std::vector<Listed> planned(const std::vector<ScheduledEvent> &events, const std::vector<RepeatRule> &rules,
                            double now = kNow)
{
    std::vector<Listed> listed;
    for (const ScheduledEvent &event : plan_list(events, rules, now).events) {
        if (morrow::is_occurrence(event)) {
            EXPECT_EQ(event.state, EventState::pending);
        }
        listed.push_back({event.time, event.seq, event.event_type});
    }
    return listed;
}

// Each rule takes part with its first occurrence after its since, in time
// order among the events, after events of the same time; one whose
// occurrences passed, with the latest of them and its first after now; a
// rule with none left takes no part.
TEST(RuleOccurrences, EachRuleTakesPartWithItsNextOccurrence)
{
    std::vector<ScheduledEvent> events = {{kNow + 1 * kHour, 7, "morrowset", "sleep", EventState::pending},
                                          {kNow + 3 * kHour, 8, "morrowset", "wake", EventState::done}};
    std::vector<RepeatRule> rules = {
        rule(1, "shutdown", "*-*-* 11:00:00", kNow),          // today 11:00: with the wake
        rule(2, "wake", "*-*-* 07:00:00", kNow),              // tomorrow 07:00
        rule(3, "sleep", "*-*-* 09:30:00", kNow + 2 * kHour),  // tomorrow: today's is settled
        rule(4, "poweron", "2020-01-01 00:00:00", kNow),       // none left
        rule(5, "sleep", "*-*-* 08:30:00", kNow - 24 * kHour),  // yesterday's, still unsettled, and today's
    };
    EXPECT_EQ(planned(events, rules),
              (std::vector<Listed>{{kNow - 23.5 * kHour, -5, "sleep"},
                                   {kNow + 0.5 * kHour, -5, "sleep"},
                                   {kNow + 1 * kHour, 7, "sleep"},
                                   {kNow + 3 * kHour, 8, "wake"},
                                   {kNow + 3 * kHour, -1, "shutdown"},
                                   {kNow + 23 * kHour, -2, "wake"},
                                   {kNow + 25.5 * kHour, -3, "sleep"}}));
}

// Wall times are read in the rule's zone, whatever zone the service runs in.
TEST(RuleOccurrences, WallTimesAreTheRulesZones)
{
    EXPECT_EQ(planned({}, {rule(1, "wake", "*-*-* 07:00:00", kNow, "Europe/Berlin"),
                           rule(2, "wake", "*-*-* 07:00:00", kNow, "America/New_York")}),
              (std::vector<Listed>{{kNow + 4 * kHour, -2, "wake"}, {kNow + 22 * kHour, -1, "wake"}}));
}

TEST(RuleOccurrences, ARuleThatDoesNotReadIsLeftOutAndNamed)
{
    morrow::RuleCalendars calendars;
    std::vector<std::string> unreadable;
    std::vector<RepeatRule> rules = {rule(1, "wake", "Mon 25:00", kNow), rule(2, "wake", "daily", kNow, "Mars/Base"),
                                     rule(3, "sleep", "daily", kNow)};
    std::vector<ScheduledEvent> events =
        morrow::with_occurrences({}, rules, calendars.read(rules, unreadable), kNow).events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].seq, -3);
    ASSERT_EQ(unreadable.size(), 2u);
    EXPECT_NE(unreadable[0].find("'Mon 25:00'"), std::string::npos) << unreadable[0];
    EXPECT_NE(unreadable[1].find("Mars/Base"), std::string::npos) << unreadable[1];
    // Named once: a second read of the same rules keeps what it read.
    unreadable.clear();
    calendars.read(rules, unreadable);
    EXPECT_TRUE(unreadable.empty());
}

// Plans made one after another, each settling what it decided as the
// service does, on rules whose occurrences came due while no plan was
// made: how many actions the rule causes over all of them.
struct Outcome {
    std::size_t actions = 0;
    std::size_t missed = 0;
    std::vector<std::string> backlogs;  // the lines logged
};

Outcome plans(RepeatRule &rule, const std::vector<double> &at, const morrow::Moment &first,
              const morrow::Armed &armed = {})
{
    Outcome run;
    morrow::RuleCalendars calendars;
    std::vector<std::string> unreadable;
    for (double now : at) {
        morrow::PlanList list = morrow::with_occurrences({}, {rule}, calendars.read({rule}, unreadable), now);
        morrow::Moment moment = first;
        moment.now = now;
        morrow::Plan plan = morrow::plan(list.events, moment, morrow::Capabilities{true, true, std::nullopt}, armed);
        EXPECT_LE(plan.due.size() + plan.missed.size(), 1u) << "one decision a rule";
        auto settle = [&](std::size_t index, std::optional<double> late) {
            const ScheduledEvent &occurrence = list.events[index];
            if (auto backlog = list.backlogs.find(rule.id); backlog != list.backlogs.end())
                run.backlogs.push_back(morrow::backlog_line(occurrence, backlog->second, late));
            rule.since = morrow::step_for(occurrence).to;
        };
        for (const morrow::Due &due : plan.due) {
            run.actions += due.action != morrow::Action::nothing;
            settle(due.index, std::nullopt);
        }
        for (const morrow::Missed &missed : plan.missed) {
            run.missed++;
            settle(missed.index, missed.late);
        }
    }
    return run;
}

// A sleep every two seconds, the service down 75 s, then plans one after
// another for ten seconds: one action for the occurrence due at the start,
// its 37 before it missed in one line, then one for each that comes.
TEST(RuleOccurrences, ABacklogIsOneDecision)
{
    RepeatRule every_two = rule(4, "sleep", "*:*:0/2", kNow - 75);
    morrow::PlanList list = plan_list({}, {every_two});
    EXPECT_EQ(planned({}, {every_two}), (std::vector<Listed>{{kNow, -4, "sleep"}, {kNow + 2, -4, "sleep"}}));
    ASSERT_EQ(list.backlogs.size(), 1u);
    const morrow::Backlog &backlog = list.backlogs.at(4);
    EXPECT_EQ(backlog.count, 37u);
    EXPECT_FALSE(backlog.more);
    EXPECT_EQ(backlog.first, kNow - 74);
    EXPECT_EQ(backlog.last, kNow - 2);

    std::vector<double> at;
    for (double t = kNow + 0.25; t < kNow + 10; t += 0.5)
        at.push_back(t);
    Outcome run = plans(every_two, at, {kNow, 60.0, std::nullopt});
    EXPECT_EQ(run.actions, 5u);  // at 0, 2, 4, 6, 8
    EXPECT_EQ(run.missed, 0u);
    EXPECT_EQ(run.backlogs,
              (std::vector<std::string>{"sleep (repeating): 37 occurrences missed, the first at "
                                        "2026-12-16T07:58:46+00:00, the last at 2026-12-16T07:59:58+00:00, before "
                                        "the one at 2026-12-16T08:00:00+00:00"}));
    EXPECT_EQ(every_two.since, kNow + 8);

    // A grace window of ten minutes and a rule every two minutes, 25
    // minutes down: one action, not five.
    RepeatRule every_two_minutes = rule(5, "shutdown", "*:0/2", kNow - 25 * 60);
    run = plans(every_two_minutes, {kNow + 30, kNow + 31, kNow + 60}, {kNow + 30, 600.0, std::nullopt});
    EXPECT_EQ(run.actions, 1u);
    EXPECT_EQ(run.backlogs.size(), 1u);
    EXPECT_EQ(every_two_minutes.since, kNow);
}

// Past the grace window the latest is missed too, in the same line, and
// the rule goes on with its first occurrence after now; a backlog too long
// to count says so.
TEST(RuleOccurrences, ABacklogBeyondTheGraceWindowIsMissed)
{
    RepeatRule hourly = rule(6, "sleep", "hourly", kNow - 5 * kHour - 30);
    Outcome run = plans(hourly, {kNow + 20, kNow + 40}, {kNow + 20, 10.0, std::nullopt});
    EXPECT_EQ(run.actions, 0u);
    EXPECT_EQ(run.missed, 1u);
    EXPECT_EQ(run.backlogs,
              (std::vector<std::string>{"sleep (repeating): 6 occurrences missed, the first at "
                                        "2026-12-16T03:00:00+00:00, the last at 2026-12-16T08:00:00+00:00, 20 s "
                                        "late"}));
    EXPECT_EQ(hourly.since, kNow);
    EXPECT_EQ(planned({}, {hourly}, kNow + 40), (std::vector<Listed>{{kNow + kHour, -6, "sleep"}}));

    RepeatRule secondly = rule(7, "sleep", "*:*:*", kNow - 2 * kHour);
    morrow::PlanList list = plan_list({}, {secondly}, kNow + 0.5);
    const morrow::Backlog &backlog = list.backlogs.at(7);
    EXPECT_EQ(backlog.count, morrow::kMostCounted);
    EXPECT_TRUE(backlog.more);
    EXPECT_EQ(backlog.first, kNow - 2 * kHour + 1);
    EXPECT_EQ(backlog.last, kNow - 1);
    EXPECT_EQ(planned({}, {secondly}, kNow + 0.5), (std::vector<Listed>{{kNow, -7, "sleep"}, {kNow + 1, -7, "sleep"}}));
    EXPECT_EQ(morrow::backlog_line(list.events[0], backlog, 0.25),
              "sleep (repeating): more than 1000 occurrences missed, the first at 2026-12-16T06:00:01+00:00, the "
              "last at 2026-12-16T08:00:00+00:00, 0 s late");
}

// A power-on and a wake every minute, the service down 70 s and started at
// second 40: the one that passed unarmed waits out the grace window for an
// instance that may have armed it, and meanwhile the next one, 20 s ahead,
// is armed, and done at its time, the one that waited missed with it.
TEST(RuleOccurrences, ARuleOffersItsNextOccurrenceWhileOneWaits)
{
    for (const char *type : {"poweron", "wake"}) {
        SCOPED_TRACE(type);
        bool rtc = std::string(type) == "poweron";
        RepeatRule minutely = rule(8, type, "minutely", kNow - 70);
        morrow::PlanList list = plan_list({}, {minutely}, kNow + 40);
        morrow::Moment start{kNow + 40, 60.0, 1797408040, std::nullopt, kNow + 40};
        morrow::Plan plan = morrow::plan(list.events, start, {true, true, std::nullopt}, {});
        EXPECT_TRUE(plan.due.empty());
        EXPECT_TRUE(plan.missed.empty());
        EXPECT_EQ(rtc ? plan.poweron_at : plan.wake_at, kNow + 60);
        EXPECT_EQ(plan.deadline, kNow + 60);

        morrow::Armed armed;
        (rtc ? armed.rtc : armed.wake) = kNow + 60;
        Outcome run = plans(minutely, {kNow + 60.01, kNow + 61}, start, armed);
        EXPECT_EQ(run.missed, 0u);
        EXPECT_EQ(run.backlogs, (std::vector<std::string>{std::string(type) +
                                                          " (repeating): 2 occurrences missed, the first at "
                                                          "2026-12-16T07:59:00+00:00, the last at "
                                                          "2026-12-16T08:00:00+00:00, before the one at "
                                                          "2026-12-16T08:01:00+00:00"}));
        EXPECT_EQ(minutely.since, kNow + 60);
    }
}

// A settled occurrence moves its rule to itself, carried out or missed.
TEST(RuleOccurrences, SettlingMovesTheRuleToTheOccurrence)
{
    ScheduledEvent occurrence{kNow - 5 * kHour, morrow::occurrence_seq(4), "morrowrepeat", "sleep",
                              EventState::pending};
    morrow::RuleStep step = morrow::step_for(occurrence);
    EXPECT_EQ(step.id, 4);
    EXPECT_EQ(step.to, kNow - 5 * kHour);
}

// A rule whose since the clock is behind by more than the bound goes on
// from now; within it, its occurrences up to its since stay settled.
TEST(RuleOccurrences, RulesTheClockIsBehindGoOnFromNow)
{
    std::vector<RepeatRule> rules = {
        rule(1, "sleep", "daily", kNow + morrow::kClockBackLimit + 1),
        rule(2, "sleep", "daily", kNow + morrow::kClockBackLimit),
        rule(3, "poweron", "daily", kNow - kHour),
        rule(4, "poweron", "Mon..Fri 07:00", kNow + 10 * 365 * 86400.0),
    };
    std::vector<morrow::RuleRewind> rewinds = morrow::clock_went_back(rules, kNow);
    ASSERT_EQ(rewinds.size(), 2u);
    EXPECT_EQ(rewinds[0].id, 1);
    EXPECT_EQ(rewinds[0].from, rules[0].since);
    EXPECT_EQ(rewinds[0].to, kNow);
    EXPECT_EQ(rewinds[1].id, 4);
    EXPECT_EQ(morrow::clock_back_line(rules[0], rewinds[0]),
              "the clock went back: it is 15 min 1 s behind sleep rule 'daily' in UTC, settled up to "
              "2026-12-16T08:15:01+00:00, which goes on from now");
    // Rule 2, kept, has tomorrow's midnight next; rule 4, moved back,
    // tomorrow's 07:00 rather than one ten years on.
    rules[3].since = rewinds[1].to;
    EXPECT_EQ(planned({}, {rules[1], rules[3]}),
              (std::vector<Listed>{{kNow + 16 * kHour, -2, "sleep"}, {kNow + 23 * kHour, -4, "poweron"}}));
}

}  // namespace
