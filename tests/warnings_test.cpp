// What logged-in users are told before a sleep or shutdown, and when
// logins are refused.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "morrowd/warnings.h"
#include "platform/date.h"

namespace {

using morrow::EventState;
using morrow::ScheduledEvent;

// 2026-12-16 08:00:00 UTC, in seconds since 2001.
constexpr double kNow = 1797408000.0 - kCFAbsoluteTimeIntervalSince1970;

class WarningsTest : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

ScheduledEvent event(double in, const char *type, std::int64_t seq = 1, EventState state = EventState::pending)
{
    return {kNow + in, seq, "a name \x1b[2J", type, state};
}

// Each event is announced when it comes within the warning time, or at
// once when less is left, and again in its last minute; nothing twice.
TEST_F(WarningsTest, AnnouncedAheadAndInTheLastMinute)
{
    morrow::Warnings warnings(300, "suspend");
    std::vector<ScheduledEvent> planned = {event(600, "shutdown", 1), event(200, "sleep", 2), event(30, "wake", 3),
                                           event(400, "sleep", 4, EventState::missed)};
    struct Step {
        double at;  // from kNow
        std::vector<std::string> said;
        std::optional<double> next;
    } steps[] = {
        {0,
         {"The system will go to sleep (suspend) at 2026-12-16T08:03:20+00:00 (in 3 min 20 s), as scheduled."},
         140},
        {100, {}, 140},
        {140, {"The system will go to sleep (suspend) at 2026-12-16T08:03:20+00:00 (in 1 min 0 s), as scheduled."},
         300},
        {300, {"The system will power off at 2026-12-16T08:10:00+00:00 (in 5 min 0 s), as scheduled."}, 540},
        {301, {}, 540},
        {560, {"The system will power off at 2026-12-16T08:10:00+00:00 (in 40 s), as scheduled."}, std::nullopt},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.at);
        EXPECT_EQ(warnings.take(planned, kNow + step.at), step.said);
        std::optional<double> next = warnings.next(planned, kNow + step.at);
        EXPECT_EQ(next ? std::optional<double>(*next - kNow) : std::nullopt, step.next);
    }
}

// Events of one time and type are one announcement; a announced event
// that leaves the list before its time is said to be off, once; one that
// was carried out is not.
TEST_F(WarningsTest, OffWhenCancelledAfterTheAnnouncement)
{
    morrow::Warnings warnings(300, "hibernate");
    std::vector<ScheduledEvent> planned = {event(120, "shutdown", 1), event(120, "shutdown", 2),
                                           event(100, "sleep", 3)};
    EXPECT_EQ(warnings.take(planned, kNow).size(), 2u);
    planned.erase(planned.begin());
    EXPECT_TRUE(warnings.take(planned, kNow + 1).empty());
    planned.erase(planned.begin());
    EXPECT_EQ(warnings.take(planned, kNow + 2),
              std::vector<std::string>{"The power-off scheduled for 2026-12-16T08:02:00+00:00 is off."});
    EXPECT_TRUE(warnings.take(planned, kNow + 3).empty());
    // Done at its time: nothing more to say.
    planned[0].state = EventState::done;
    EXPECT_TRUE(warnings.take(planned, kNow + 100).empty());
}

TEST_F(WarningsTest, NoWarningsAtAll)
{
    morrow::Warnings warnings(0, "suspend");
    std::vector<ScheduledEvent> planned = {event(30, "shutdown")};
    EXPECT_TRUE(warnings.take(planned, kNow).empty());
    EXPECT_EQ(warnings.next(planned, kNow), std::nullopt);
}

// A sleep due with a shutdown is done by the power-off: only the power-off
// is announced, and the time it will come is what the warning counts on.
TEST_F(WarningsTest, ASleepDueWithAShutdownIsNotAnnounced)
{
    morrow::Warnings warnings(300, "suspend");
    std::vector<ScheduledEvent> planned = {event(200, "sleep", 1), event(200, "shutdown", 2), event(250, "sleep", 3)};
    std::vector<std::string> said = warnings.take(planned, kNow);
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[0].find("will power off at 2026-12-16T08:03:20+00:00"), std::string::npos) << said[0];
    EXPECT_NE(said[1].find("will go to sleep (suspend) at 2026-12-16T08:04:10+00:00"), std::string::npos) << said[1];
}

// An action given up after its time (held by a lock) is said to be off
// once, and not when warnings are off.
TEST_F(WarningsTest, OffWhenGivenUp)
{
    morrow::Warnings warnings(300, "suspend");
    std::vector<ScheduledEvent> planned = {event(30, "shutdown")};
    ASSERT_EQ(warnings.take(planned, kNow).size(), 1u);
    EXPECT_EQ(warnings.off("shutdown", kNow + 30), "The power-off scheduled for 2026-12-16T08:00:30+00:00 is off.");
    EXPECT_EQ(morrow::Warnings(0, "suspend").off("shutdown", kNow + 30), std::nullopt);
}

// Logins are refused in the last five minutes before a pending shutdown.
TEST_F(WarningsTest, LoginsRefusedBeforeAShutdown)
{
    struct Case {
        std::vector<ScheduledEvent> planned;
        bool refused;
    } cases[] = {
        {{event(300, "shutdown")}, true},
        {{event(301, "shutdown")}, false},
        {{event(10, "sleep")}, false},
        {{event(10, "shutdown", 1, EventState::missed)}, false},
        {{event(-1, "shutdown")}, false},
        {{event(400, "sleep"), event(200, "shutdown")}, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(morrow::Warnings::refuse_logins(c.planned, kNow), c.refused) << c.planned[0].time - kNow;
}

}  // namespace
