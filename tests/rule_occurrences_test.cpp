// Repeating rules in the planned list: each rule's next occurrence among
// the events, and how far settling one moves its rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morrowd/planner.h"
#include "morrowd/rule_occurrences.h"

namespace {

using morrow::EventState;
using morrow::RepeatRule;
using morrow::ScheduledEvent;

// 2026-12-16 08:00:00 UTC (a Wednesday), in seconds since 2001.
constexpr double kNow = 1797408000.0 - 978307200.0;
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

std::vector<Listed> planned(const std::vector<ScheduledEvent> &events, const std::vector<RepeatRule> &rules)
{
    morrow::RuleCalendars calendars;
    std::vector<std::string> unreadable;
    std::vector<Listed> listed;
    for (const ScheduledEvent &event :
         morrow::with_occurrences(events, rules, calendars.read(rules, unreadable))) {
        if (morrow::is_occurrence(event)) {
            EXPECT_EQ(event.state, EventState::pending);
        }
        listed.push_back({event.time, event.seq, event.event_type});
    }
    EXPECT_TRUE(unreadable.empty());
    return listed;
}

// Each rule takes part with its first occurrence after its since, in time
// order among the events; after events of the same time; a rule with
// none left takes no part.
TEST(RuleOccurrences, EachRuleTakesPartWithItsNextOccurrence)
{
    std::vector<ScheduledEvent> events = {{kNow + 1 * kHour, 7, "morrowset", "sleep", EventState::pending},
                                          {kNow + 3 * kHour, 8, "morrowset", "wake", EventState::done}};
    std::vector<RepeatRule> rules = {
        rule(1, "shutdown", "*-*-* 11:00:00", kNow),          // today 11:00: with the wake
        rule(2, "wake", "*-*-* 07:00:00", kNow),              // tomorrow 07:00
        rule(3, "sleep", "*-*-* 09:30:00", kNow + 2 * kHour),  // tomorrow: today's is settled
        rule(4, "poweron", "2020-01-01 00:00:00", kNow),       // none left
        rule(5, "sleep", "*-*-* 08:30:00", kNow - 24 * kHour),  // yesterday's, still unsettled
    };
    EXPECT_EQ(planned(events, rules),
              (std::vector<Listed>{{kNow - 23.5 * kHour, -5, "sleep"},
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
    std::vector<ScheduledEvent> events = morrow::with_occurrences({}, rules, calendars.read(rules, unreadable));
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

// A carried-out occurrence moves its rule to itself; a missed one to the
// start of the grace window when that is later, past the backlog of a
// machine that was off, so the next plan has the first occurrence it can
// still keep.
TEST(RuleOccurrences, SettlingMovesTheRuleOn)
{
    struct Case {
        double occurrence;
        EventState to;
        double expected;
    } cases[] = {
        {kNow - 10, EventState::done, kNow - 10},
        {kNow - 10, EventState::missed, kNow - 10},
        {kNow - 5 * kHour, EventState::missed, kNow - 60},
        {kNow - 5 * kHour, EventState::done, kNow - 5 * kHour},
    };
    for (const Case &c : cases) {
        ScheduledEvent occurrence{c.occurrence, morrow::occurrence_seq(4), "morrowrepeat", "sleep",
                                  EventState::pending};
        morrow::RuleStep step = morrow::step_for(occurrence, c.to, kNow, 60);
        EXPECT_EQ(step.id, 4);
        EXPECT_EQ(step.to, c.expected) << (c.occurrence - kNow) << " s, to " << static_cast<int>(c.to);
    }
    // A minutely rule after five hours off: one plan past the backlog, and
    // the plan after it finds the minute within the grace window due.
    morrow::RuleCalendars calendars;
    std::vector<std::string> unreadable;
    RepeatRule minutely = rule(9, "sleep", "minutely", kNow - 5 * kHour - 30);
    morrow::Moment moment{kNow + 20, 60, std::nullopt};
    morrow::Capabilities can;
    std::vector<ScheduledEvent> first = morrow::with_occurrences({}, {minutely}, calendars.read({minutely}, unreadable));
    morrow::Plan plan = morrow::plan(first, moment, can, {});
    ASSERT_EQ(plan.missed.size(), 1u);
    minutely.since = morrow::step_for(first[0], EventState::missed, moment.now, moment.grace).to;
    std::vector<ScheduledEvent> second = morrow::with_occurrences({}, {minutely}, calendars.read({minutely}, unreadable));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].time, kNow);
    plan = morrow::plan(second, moment, can, {});
    ASSERT_EQ(plan.due.size(), 1u);
    EXPECT_EQ(plan.due[0].action, morrow::Action::suspend);
}

}  // namespace
