// What the service does with the rows the store took for it, which of
// logind's locks block an action, and how text from other programs is
// shown: pure decisions, checked without a store, a bus or a terminal.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <syslog.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "morrowd/dispatch.h"
#include "morrowd/inhibitors.h"
#include "morrowd/outside_text.h"
#include "morrowd/rule_occurrences.h"
#include "platform/date.h"

namespace {

using morrow::Action;
using morrow::EventState;
using morrow::ScheduledEvent;

// 2026-12-16 08:00:00 UTC, in seconds since 2001.
constexpr double kAt = 1797408000.0 - kCFAbsoluteTimeIntervalSince1970;

class DispatchTest : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

ScheduledEvent taken(const char *type, EventState state, std::int64_t seq, double at = kAt)
{
    return {at, seq, std::nullopt, type, state};
}

std::vector<std::string> texts(const morrow::Dispatch &dispatch)
{
    std::vector<std::string> lines;
    for (const morrow::Dispatch::Line &line : dispatch.lines)
        lines.push_back(line.text);
    return lines;
}

struct Case {
    const char *name;
    std::vector<ScheduledEvent> taken;
    std::optional<Action> action;
    std::string what;                    // the action's name in the log
    std::size_t undo;                    // events recorded missed if it never happens
    std::optional<std::string> stood_for;
    std::optional<std::string> release_idle;
    std::vector<std::string> lines;
};

class Dispatching : public DispatchTest, public testing::WithParamInterface<Case> {};

TEST_P(Dispatching, TheRowsTaken)
{
    const Case &c = GetParam();
    morrow::Lateness late = {{{kAt - 100, 9}, 100.0}};
    morrow::Dispatch dispatch = morrow::dispatch(c.taken, late, {});
    ASSERT_EQ(dispatch.carry.has_value(), c.action.has_value());
    if (c.action) {
        EXPECT_EQ(dispatch.carry->action, *c.action);
        EXPECT_EQ(dispatch.carry->what, c.what);
        EXPECT_EQ(dispatch.carry->undo.size(), c.undo);
        for (const morrow::Settlement &undo : dispatch.carry->undo) {
            EXPECT_EQ(undo.from, EventState::done);
            EXPECT_EQ(undo.to, EventState::missed);
        }
    }
    EXPECT_EQ(dispatch.stood_for, c.stood_for);
    EXPECT_EQ(dispatch.release_idle, c.release_idle);
    EXPECT_EQ(texts(dispatch), c.lines);
}

const std::string kWhen = "2026-12-16T08:00:00+00:00";

INSTANTIATE_TEST_SUITE_P(
    Cases, Dispatching,
    testing::Values(
        Case{"nothing", {}, std::nullopt, "", 0, std::nullopt, std::nullopt, {}},
        // One power-off for several shutdowns, all undone if it never happens.
        Case{"shutdowns",
             {taken("shutdown", EventState::done, 1), taken("shutdown", EventState::done, 2)},
             Action::power_off, "shutdown at " + kWhen + " and 1 more due with it", 2, std::nullopt,
             "a shutdown came due", {}},
        // A power-off stands for a sleep due with it, and undoes it too.
        Case{"sleep and shutdown",
             {taken("sleep", EventState::done, 1), taken("shutdown", EventState::done, 2)},
             Action::power_off, "shutdown at " + kWhen, 2,
             "sleep at " + kWhen + ": done by the power-off due with it", "a shutdown came due", {}},
        // A rule's occurrence leaves no row to undo.
        Case{"repeating sleep",
             {taken("sleep", EventState::done, morrow::occurrence_seq(4))},
             Action::suspend, "sleep at " + kWhen + " (repeating)", 0, std::nullopt, "a sleep came due", {}},
        // Missed ones are logged with how late they were; timed wakes keep
        // the machine awake; neither is carried out.
        Case{"missed and woken",
             {taken("shutdown", EventState::missed, 9, kAt - 100), taken("wake", EventState::done, 3)},
             std::nullopt, "", 0, std::nullopt, std::nullopt,
             {"shutdown at 2026-12-16T07:58:20+00:00 missed: 1 min 40 s late",
              "wake at " + kWhen + " done: its alarm was armed"}}),
    [](const testing::TestParamInfo<Case> &info) {
        std::string name = info.param.name;
        for (char &c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST_F(DispatchTest, ATimedWakeKeepsTheMachineAwake)
{
    morrow::Dispatch dispatch = morrow::dispatch({taken("wakepoweron", EventState::done, 1)}, {}, {});
    ASSERT_EQ(dispatch.lines.size(), 1u);
    EXPECT_TRUE(dispatch.lines[0].stay_awake);
    EXPECT_EQ(dispatch.lines[0].priority, LOG_NOTICE);
}

// A rule's backlog is one line with what became of its occurrence, in
// place of the occurrence's own missed line; the occurrence carried out
// is still one action.
TEST_F(DispatchTest, ABacklogIsLoggedWithItsOccurrence)
{
    std::int64_t rule = 4;
    std::map<std::int64_t, morrow::Backlog> backlogs = {{rule, {3, false, kAt - 360, kAt - 120}}};
    ScheduledEvent occurrence = taken("sleep", EventState::done, morrow::occurrence_seq(rule));
    morrow::Dispatch done = morrow::dispatch({occurrence}, {}, backlogs);
    ASSERT_TRUE(done.carry.has_value());
    EXPECT_EQ(done.carry->action, Action::suspend);
    EXPECT_EQ(texts(done), std::vector<std::string>{morrow::backlog_line(occurrence, backlogs[rule], std::nullopt)});

    occurrence.state = EventState::missed;
    morrow::Lateness late = {{{occurrence.time, occurrence.seq}, 70.0}};
    morrow::Dispatch missed = morrow::dispatch({occurrence}, late, backlogs);
    EXPECT_FALSE(missed.carry.has_value());
    EXPECT_EQ(texts(missed), std::vector<std::string>{morrow::backlog_line(occurrence, backlogs[rule], 70.0)});
    EXPECT_NE(texts(missed)[0].find("1 min 10 s late"), std::string::npos) << texts(missed)[0];
}

// Only block locks on the action itself block it, named with their text
// shown safely.
TEST(InhibitorsTest, OnlyBlockLocksOnTheActionBlockIt)
{
    std::vector<morrow::Inhibitor> locks = {
        {"sleep:shutdown", "morrowd", "setting the RTC", "delay", 0, 1},
        {"idle", "morrowd", "woken", "block", 0, 2},
        {"shutdown", "upgrade", "installing\npackages", "block", 0, 3},
        {"handle-lid-switch:sleep", "backup\x1b[2J", "nightly", "block", 1000, 4},
    };
    EXPECT_EQ(morrow::blocking(locks, Action::suspend), "backup\\x1b[2J (nightly, pid 4)");
    EXPECT_EQ(morrow::blocking(locks, Action::power_off), "upgrade (installing\\npackages, pid 3)");
    EXPECT_EQ(morrow::blocking({}, Action::power_off), "");
}

TEST(OutsideTextTest, EscapedAndCapped)
{
    EXPECT_EQ(morrow::outside_text("plain text"), "plain text");
    EXPECT_EQ(morrow::outside_text("a\nb\tc\rd\\e\x1b[2J\x7f"), "a\\nb\\tc\\rd\\\\e\\x1b[2J\\x7f");
    // UTF-8 too: a C1 control (U+009B) is a terminal's escape as well.
    EXPECT_EQ(morrow::outside_text("\xc2\x9b" "1m"), "\\xc2\\x9b1m");
    EXPECT_EQ(morrow::outside_text(std::string(300000, 'y')), std::string(morrow::kOutsideTextCap, 'y') + "...");
    EXPECT_EQ(morrow::outside_text("abcdef", 3), "abc...");
}

}  // namespace
