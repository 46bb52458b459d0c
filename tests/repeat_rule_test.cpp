// A rule's occurrences as the service and the listings read them: the next
// after a since, those that passed since it, and a since the clock is
// behind.
#include "platform/repeat_rule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/date.h"

namespace {

using morrow::RuleCalendar;

// 2026-12-16 08:00:00 UTC, in seconds since 2001.
constexpr double kNow = 1797408000.0 - kCFAbsoluteTimeIntervalSince1970;

RuleCalendar calendar(const std::string &text, const std::string &zone = "UTC")
{
    std::string what;
    std::optional<RuleCalendar> read = RuleCalendar::read(text, zone, what);
    EXPECT_TRUE(read) << what;
    return *read;
}

// A since that is an occurrence's own time is past it, even where an event
// time holds microseconds only to within one (after 2038): a settled rule
// goes on with the next one, never the same again.
TEST(RepeatRule, TheNextOccurrenceIsAfterTheOneSettled)
{
    const std::pair<const char *, double> cases[] = {
        {"*-*-* 03:40:19.629955", morrow::event_time(2147485219629955)},  // 2038-01-19
        {"*-*-* 07:00:00.5", kNow},
        {"*:*:0/0.000123", kNow + 0.000123 * 7},
    };
    for (const auto &[text, occurrence] : cases) {
        SCOPED_TRACE(text);
        RuleCalendar rule = calendar(text);
        std::optional<double> first = rule.next_after(occurrence - 1);
        ASSERT_TRUE(first);
        std::optional<double> next = rule.next_after(*first);
        ASSERT_TRUE(next);
        EXPECT_GT(*next, *first);
    }
}

// What a rule offers is the first occurrence after both now and its since
// in force, exact to the microsecond: never the one its since settled.
TEST(RepeatRule, UpcomingIsAfterNowAndTheSinceInForce)
{
    constexpr std::int64_t kNowMicroseconds = 1797408000000000;  // kNow
    constexpr std::int64_t kSettled = 2147485219629955;         // 2038-01-19 03:40:19.629955
    struct Case {
        const char *calendar;
        double since;
        double now;
        std::optional<std::int64_t> upcoming;
    } const cases[] = {
        {"hourly", kNow - 86400, kNow, kNowMicroseconds + 3600000000},
        {"hourly", kNow - 86400, kNow - 1, kNowMicroseconds},
        // A since ahead of the clock within the bound stands ...
        {"hourly", kNow + 60, kNow - 1, kNowMicroseconds + 3600000000},
        // ... and beyond it the rule goes on from now.
        {"hourly", kNow + morrow::kClockBackLimit + 1, kNow - 1, kNowMicroseconds},
        {"*-*-* 07:00:00.5", kNow - 86400, kNow, kNowMicroseconds - 3600000000 + 86400000000 + 500000},
        {"*-*-* 03:40:19.629955", morrow::event_time(kSettled), morrow::event_time(kSettled) - 60,
         kSettled + 86400000000},
        {"2020-*-* 00:00", kNow - 86400, kNow, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.calendar << " since " << c.since - kNow << " now " << c.now - kNow);
        EXPECT_EQ(calendar(c.calendar).upcoming(c.since, c.now), c.upcoming);
    }
}

TEST(RepeatRule, PassedOccurrencesAreCountedWithTheFirstAndTheLast)
{
    constexpr std::nullopt_t none = std::nullopt;
    struct Case {
        const char *calendar;
        double after;
        double until;
        std::size_t count;
        bool more;
        std::optional<double> first, last, before_last, next;
    } const cases[] = {
        {"hourly", kNow + 1, kNow + 1800, 0, false, none, none, none, kNow + 3600},
        {"hourly", kNow - 1, kNow + 1800, 1, false, kNow, kNow, none, kNow + 3600},
        {"hourly", kNow - 7200, kNow, 2, false, kNow - 3600, kNow, kNow - 3600, kNow + 3600},
        {"hourly", kNow - 5 * 3600 - 1, kNow + 10, 6, false, kNow - 5 * 3600, kNow, kNow - 3600, kNow + 3600},
        // Past counting, the last ones by halving.
        {"minutely", kNow - 86400, kNow + 30, 100, true, kNow - 86400 + 60, kNow, kNow - 60, kNow + 60},
        {"*:*:0/0.5", kNow - 3600, kNow + 0.75, 100, true, kNow - 3599.5, kNow + 0.5, kNow, kNow + 1},
        {"2020-*-* 00:00", kNow - 3600, kNow, 0, false, none, none, none, none},
        {"2026-12-16 07:00", kNow - 7200, kNow, 1, false, kNow - 3600, kNow - 3600, none, none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.calendar << " after " << c.after - kNow << " until " << c.until - kNow);
        RuleCalendar::Passed passed = calendar(c.calendar).passed(c.after, c.until, 100);
        EXPECT_EQ(passed.count, c.count);
        EXPECT_EQ(passed.more, c.more);
        EXPECT_EQ(passed.first, c.first);
        EXPECT_EQ(passed.last, c.last);
        EXPECT_EQ(passed.before_last, c.before_last);
        EXPECT_EQ(passed.next, c.next);
    }
}

// Within the bound a since ahead of the clock stands; beyond it, now.
TEST(RepeatRule, ASinceTheClockIsFarBehindIsNow)
{
    EXPECT_EQ(morrow::since_in_force(kNow - 86400, kNow), kNow - 86400);
    EXPECT_EQ(morrow::since_in_force(kNow + 60, kNow), kNow + 60);
    EXPECT_EQ(morrow::since_in_force(kNow + morrow::kClockBackLimit, kNow), kNow + morrow::kClockBackLimit);
    EXPECT_EQ(morrow::since_in_force(kNow + morrow::kClockBackLimit + 0.5, kNow), kNow);
    EXPECT_EQ(morrow::since_in_force(kNow + 10 * 365 * 86400.0, kNow), kNow);
}

}  // namespace
