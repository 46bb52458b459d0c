// The service and repeating rules: each occurrence carried out once, on
// time, however many instances run; a backlog one decision, never caught
// up; a clock that was ahead healed; rules' occurrences competing with
// events for the RTC.
#include "morrowd_fixture.h"

namespace {

using namespace morrow::test;

class MorrowdRulesTest : public MorrowdTest {
protected:
    // A rule whose occurrences after `since_unix` are to come.
    static std::int64_t add_rule(const std::string &type, const std::string &calendar, double since_unix)
    {
        morrow::RepeatRule rule{0, type, "morrowrepeat", calendar, "UTC", since_unix - kCFAbsoluteTimeIntervalSince1970};
        bool added = false, denied = false;
        std::string reason;
        EXPECT_TRUE(morrow::add_rule(rule, added, denied, reason)) << reason;
        return rule.id;
    }

    // A --once run with the clock, and the RTC's, frozen at `unix_time`.
    morrow::test::Run run_once_at(long long unix_time, std::vector<std::string> args = {})
    {
        write_file(rtc_dir() + "/since_epoch", std::to_string(unix_time) + "\n");
        args.insert(args.begin(), "--once");
        return run(morrowd(args), env(fake_time(unix_time)));
    }

    static std::size_t count(const std::string &text, const std::string &part)
    {
        std::size_t found = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            found++;
        return found;
    }

    static std::optional<morrow::RepeatRule> rule_of(std::int64_t id)
    {
        std::vector<morrow::RepeatRule> rules;
        std::string reason;
        EXPECT_TRUE(morrow::read_rules(rules, reason)) << reason;
        for (morrow::RepeatRule &rule : rules)
            if (rule.id == id)
                return std::move(rule);
        ADD_FAILURE() << "no rule " << id;
        return std::nullopt;
    }

    static double since_of(std::int64_t id)
    {
        std::optional<morrow::RepeatRule> rule = rule_of(id);
        return rule ? rule->since + kCFAbsoluteTimeIntervalSince1970 : 0;
    }
};

// A sleep every two seconds, two services on the store: each occurrence is
// carried out once, within a second of its time, and the rule records the
// last one.
TEST_F(MorrowdRulesTest, EachOccurrenceIsCarriedOutOnceOnTime)
{
    std::int64_t id = add_rule("sleep", "*-*-* *:*:00/2", unix_now());
    auto first = start("first");
    auto second = std::make_unique<Child>(morrowd({}), env(), dir_.file("second"));
    ASSERT_TRUE(eventually([&] { return runs(suspended_).size() >= 3; }, 10s)) << runs(suspended_).size();
    for (Child *child : {first.get(), second.get()}) {
        signal(*child, SIGTERM);
        EXPECT_EQ(child->wait(kLifetime).status, 0);
    }
    std::vector<double> slept = runs(suspended_);
    std::set<long long> seconds;
    for (double at : slept) {
        long long second = static_cast<long long>(std::floor(at));
        EXPECT_EQ(second % 2, 0) << std::fixed << at;
        EXPECT_TRUE(seconds.insert(second).second) << "carried out twice: " << second;
    }
    EXPECT_EQ(since_of(id), static_cast<double>(*seconds.rbegin()));
    std::string logs = read_file(dir_.file("first.err")) + read_file(dir_.file("second.err"));
    EXPECT_NE(logs.find("sleep at "), std::string::npos) << logs;
    EXPECT_NE(logs.find(" (repeating): running "), std::string::npos) << logs;
}

// A repeating wake whose occurrences pass while the machine runs: each
// settled occurrence gets its outcome, already-awake, kept as its rule's
// latest and said in one journal line, once.
TEST_F(MorrowdRulesTest, AWakeOccurrencePassedWhileRunningIsAlreadyAwake)
{
    std::int64_t id = add_rule("wake", "*-*-* *:*:00/2", unix_now());
    auto service = start("service");
    // The first occurrence may pass before the service's record of the
    // machine begins: unknown; those after it are already-awake.
    ASSERT_TRUE(eventually(
        [&] {
            std::optional<morrow::RepeatRule> rule = rule_of(id);
            return rule && rule->last && rule->last->outcome.outcome == morrow::Outcome::already_awake &&
                   rule->last->time > rule->since - 4;
        },
        10s));
    signal(*service, SIGTERM);
    ASSERT_EQ(service->wait(kLifetime).status, 0);
    std::optional<morrow::RepeatRule> rule = rule_of(id);
    ASSERT_TRUE(rule && rule->last);
    EXPECT_EQ(rule->last->time, rule->since);
    EXPECT_EQ(rule->last->state, EventState::done);
    EXPECT_FALSE(rule->last->outcome.came_up);

    std::string logs = read_file(dir_.file("service.err"));
    std::set<std::string> said;
    for (std::size_t at = logs.find("wake at "); at != std::string::npos; at = logs.find("wake at ", at + 1)) {
        std::string line = logs.substr(at, logs.find('\n', at) - at);
        if (line.find("(repeating): ") == std::string::npos)
            continue;
        EXPECT_TRUE(line.find(": already-awake") != std::string::npos || line.find(": unknown") != std::string::npos)
            << line;
        EXPECT_TRUE(said.insert(line.substr(0, line.find(':', 30))).second) << "said twice: " << line;
    }
    EXPECT_GE(said.size(), 1u) << logs;
    EXPECT_EQ(count(logs, ": already-awake"), said.size() - count(logs, "(repeating): unknown")) << logs;
}

// A restart after downtime: a sleep rule and a power-on rule every two
// minutes, the service down 25 minutes, a grace window of 10 minutes. Each
// rule's backlog is one decision, logged as one line; the sleep due now is
// carried out once, with the event due with it; the power-on that passed
// while nothing was armed waits out the grace window for an instance that
// may have armed it, and meanwhile the rule's next one is armed and, once
// its time comes, done.
TEST_F(MorrowdRulesTest, ARestartAfterDowntimeIsOneDecisionPerRule)
{
    const long long down = kFrozen - 25 * 60;  // 07:35:00
    std::int64_t sleep_rule = add_rule("sleep", "*:0/2", static_cast<double>(down));
    std::int64_t poweron_rule = add_rule("poweron", "*:0/2", static_cast<double>(down));
    schedule("sleep", kFrozen + 10);

    long long now = kFrozen + 30;  // 08:00:30
    std::string logs;
    for (int i = 0; i < 3; i++) {
        morrow::test::Run result = run_once_at(now, {"--grace", "600"});
        ASSERT_EQ(result.status, 0) << result.err;
        logs += result.err;
    }
    EXPECT_EQ(runs(suspended_).size(), 1u) << logs;
    EXPECT_EQ(count(logs, "sleep (repeating): 12 occurrences missed, the first at 2026-12-16T07:36:00+00:00, the last "
                          "at 2026-12-16T07:58:00+00:00, before the one at 2026-12-16T08:00:00+00:00"),
              1u)
        << logs;
    EXPECT_EQ(count(logs, "missed"), 1u) << logs;
    EXPECT_EQ(count(logs, "and 1 more due with it: running"), 1u) << logs;
    EXPECT_EQ(since_of(sleep_rule), static_cast<double>(kFrozen));
    EXPECT_EQ(states(), (std::vector<std::pair<std::string, EventState>>{{"sleep", EventState::done}}));
    // The power-on of 08:00 waits; the one of 08:02 is armed.
    EXPECT_EQ(since_of(poweron_rule), static_cast<double>(down));
    EXPECT_EQ(wakealarm(), std::to_string(kFrozen + 120));

    // Once 08:02 has passed: the armed power-on is done and the backlog
    // before it missed, in one line; the sleep of 08:02 is on time.
    morrow::test::Run later = run_once_at(kFrozen + 125, {"--grace", "600"});
    ASSERT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(count(later.err, "poweron (repeating): 13 occurrences missed, the first at 2026-12-16T07:36:00+00:00, "
                               "the last at 2026-12-16T08:00:00+00:00, before the one at 2026-12-16T08:02:00+00:00"),
              1u)
        << later.err;
    EXPECT_EQ(count(later.err, "poweron at 2026-12-16T08:02:00+00:00 (repeating) done"), 1u) << later.err;
    EXPECT_EQ(count(later.err, "missed"), 1u) << later.err;
    EXPECT_EQ(runs(suspended_).size(), 2u);
    EXPECT_EQ(since_of(poweron_rule), static_cast<double>(kFrozen + 120));
    EXPECT_EQ(since_of(sleep_rule), static_cast<double>(kFrozen + 120));
    EXPECT_EQ(wakealarm(), std::to_string(kFrozen + 240));
}

// Backlogs beyond the grace window: both rules missed as one line each,
// the sleep's last occurrence with how late it is, and the rules go on
// with their first occurrences after now, the power-on armed for it.
TEST_F(MorrowdRulesTest, ABacklogBeyondTheGraceWindowIsMissedAsOneLine)
{
    std::int64_t sleep_rule = add_rule("sleep", "minutely", static_cast<double>(kFrozen - 86400));
    std::int64_t poweron_rule = add_rule("poweron", "*-*-* *:00:00", static_cast<double>(kFrozen - 86400));
    morrow::test::Run result = run_once_at(kFrozen + 70, {"--grace", "5"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(std::filesystem::exists(suspended_));
    EXPECT_EQ(count(result.err, "sleep (repeating): more than 1000 occurrences missed, the first at "
                                "2026-12-15T08:01:00+00:00, the last at 2026-12-16T08:01:00+00:00, 10 s late"),
              1u)
        << result.err;
    EXPECT_EQ(count(result.err, "poweron (repeating): 24 occurrences missed, the first at 2026-12-15T09:00:00+00:00, "
                                "the last at 2026-12-16T08:00:00+00:00, 1 min 10 s late"),
              1u)
        << result.err;
    EXPECT_EQ(count(result.err, "missed"), 2u) << result.err;
    EXPECT_EQ(since_of(sleep_rule), static_cast<double>(kFrozen + 60));
    EXPECT_EQ(since_of(poweron_rule), static_cast<double>(kFrozen));
    EXPECT_EQ(wakealarm(), std::to_string(kFrozen + 3600));
}

// A clock that was two hours ahead for a moment (an RTC kept in local time,
// before time sync): the occurrences it passed are missed then, and once
// the clock is right the rules go on from now, said in the log with how
// far the clock went back; today's power-on is armed and the sleep carried
// out at its time, once.
TEST_F(MorrowdRulesTest, RulesHealAfterAClockThatWasAhead)
{
    std::int64_t sleep_rule = add_rule("sleep", "*-*-* 09:00:00", static_cast<double>(kFrozen));
    std::int64_t poweron_rule = add_rule("poweron", "*-*-* 09:00:00", static_cast<double>(kFrozen));
    morrow::test::Run ahead = run_once_at(kFrozen + 7203);
    ASSERT_EQ(ahead.status, 0) << ahead.err;
    EXPECT_EQ(count(ahead.err, "missed"), 2u) << ahead.err;

    morrow::test::Run right = run_once_at(kFrozen + 5);
    ASSERT_EQ(right.status, 0) << right.err;
    for (const char *type : {"sleep", "poweron"})
        EXPECT_EQ(count(right.err, std::string("the clock went back: it is 59 min 55 s behind ") + type +
                                       " rule '*-*-* 09:00:00' in UTC, settled up to 2026-12-16T09:00:00+00:00, "
                                       "which goes on from now"),
                  1u)
            << right.err;
    EXPECT_EQ(since_of(sleep_rule), static_cast<double>(kFrozen + 5));
    EXPECT_EQ(since_of(poweron_rule), static_cast<double>(kFrozen + 5));
    EXPECT_EQ(wakealarm(), std::to_string(kFrozen + 3600));
    EXPECT_FALSE(std::filesystem::exists(suspended_));

    for (int i = 0; i < 2; i++) {
        morrow::test::Run due = run_once_at(kFrozen + 3605);
        ASSERT_EQ(due.status, 0) << due.err;
        EXPECT_EQ(count(due.err, "clock went back"), 0u) << due.err;
        EXPECT_EQ(count(due.err, "missed"), 0u) << due.err;
    }
    EXPECT_EQ(runs(suspended_).size(), 1u);
    EXPECT_EQ(since_of(poweron_rule), static_cast<double>(kFrozen + 3600));
    EXPECT_EQ(wakealarm(), std::to_string(kFrozen + 3600 + 86400));

    // Ten years ahead for a moment: the same.
    run_once_at(kFrozen + 7200 + 10 * 365 * 86400LL);
    morrow::test::Run back = run_once_at(kFrozen + 3610);
    EXPECT_EQ(count(back.err, "the clock went back: it is 3649 d 23 h 59 min 50 s behind"), 2u) << back.err;
    EXPECT_EQ(wakealarm(), std::to_string(kFrozen + 3600 + 86400));
}

// Within the bound a clock put back is the same instant: a sleep carried
// out with the clock five minutes ahead is not carried out again when the
// clock is right and its time comes.
TEST_F(MorrowdRulesTest, AnOccurrenceCarriedOutIsNotRepeatedWhenTheClockStepsBack)
{
    std::int64_t sleep_rule = add_rule("sleep", "*-*-* 08:10:00", static_cast<double>(kFrozen));
    std::int64_t poweron_rule = add_rule("poweron", "*-*-* 08:10:00", static_cast<double>(kFrozen));
    for (long long at : {kFrozen + 902, kFrozen + 480, kFrozen + 605, kFrozen + 700}) {
        morrow::test::Run result = run_once_at(at, {"--grace", "600"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(count(result.err, "clock went back"), 0u) << result.err;
    }
    EXPECT_EQ(runs(suspended_).size(), 1u);
    EXPECT_EQ(since_of(sleep_rule), static_cast<double>(kFrozen + 600));
    EXPECT_EQ(since_of(poweron_rule), static_cast<double>(kFrozen + 600));
    EXPECT_EQ(wakealarm(), std::to_string(kFrozen + 600 + 86400));
}

// The RTC holds the earliest power-on to come, a rule's or an event's.
TEST_F(MorrowdRulesTest, RulesAndEventsCompeteForTheRtc)
{
    struct Case {
        long long event;  // a power-on event, from the frozen instant
        long long armed;
    } cases[] = {{7200, 3600}, {1800, 1800}};
    for (const Case &c : cases) {
        cancel("all");
        std::vector<morrow::RepeatRule> removed;
        bool denied = false;
        std::string reason;
        ASSERT_TRUE(morrow::remove_rules(std::nullopt, std::nullopt, removed, denied, reason)) << reason;
        add_rule("poweron", "*-*-* 09:00:00", static_cast<double>(kFrozen));
        schedule("poweron", kFrozen + c.event);
        morrow::test::Run result = run(morrowd({"--dry-run"}), env(fake_time(kFrozen)));
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find("RTC rtc0: would write wakealarm " + std::to_string(kFrozen + c.armed)),
                  std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find("2026-12-16T09:00:00+00:00 poweron     power on by the RTC, in 1 h 0 min 0 s; "
                                  "repeats *-*-* 09:00:00 (UTC)"),
                  std::string::npos)
            << result.out;
    }
}

}  // namespace
