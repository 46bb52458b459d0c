// The service and repeating rules: each occurrence carried out once, on
// time, however many instances run; a backlog never caught up; rules'
// occurrences competing with events for the RTC.
#include "morrowd_fixture.h"

namespace {

using namespace morrow::test;

class MorrowdRulesTest : public MorrowdTest {
protected:
    // A rule whose occurrences after `since_unix` are to come.
    static std::int64_t add_rule(const std::string &type, const std::string &calendar, double since_unix)
    {
        morrow::RepeatRule rule{0, type, "morrowrepeat", calendar, "UTC", since_unix - kUnixOfReference};
        bool added = false, denied = false;
        std::string reason;
        EXPECT_TRUE(morrow::add_rule(rule, added, denied, reason)) << reason;
        return rule.id;
    }

    static double since_of(std::int64_t id)
    {
        std::vector<morrow::RepeatRule> rules;
        std::string reason;
        EXPECT_TRUE(morrow::read_rules(rules, reason)) << reason;
        for (const morrow::RepeatRule &rule : rules)
            if (rule.id == id)
                return rule.since + kUnixOfReference;
        ADD_FAILURE() << "no rule " << id;
        return 0;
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

// A rule whose occurrences passed while no service ran is moved past them
// in one step and logged once; the occurrence still within the grace window
// is carried out by the next plan, once; nothing else is.
TEST_F(MorrowdRulesTest, ABacklogIsNeverCaughtUp)
{
    std::int64_t id = add_rule("sleep", "minutely", static_cast<double>(kFrozen - 86400));
    std::vector<std::string> frozen = env(fake_time(kFrozen));
    std::vector<std::string> once = morrowd({"--once", "--grace", "5"});

    morrow::test::Run first = run(once, frozen);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_FALSE(std::filesystem::exists(suspended_));
    EXPECT_EQ(since_of(id), static_cast<double>(kFrozen - 5));
    std::size_t missed = 0;
    for (std::size_t at = first.err.find("missed"); at != std::string::npos; at = first.err.find("missed", at + 1))
        missed++;
    EXPECT_EQ(missed, 1u) << first.err;
    EXPECT_NE(first.err.find("sleep at 2026-12-15T08:01:00+00:00 (repeating) missed: 23 h 59 min 0 s late"),
              std::string::npos)
        << first.err;

    for (int i = 0; i < 2; i++) {
        morrow::test::Run again = run(once, frozen);
        ASSERT_EQ(again.status, 0) << again.err;
    }
    EXPECT_EQ(runs(suspended_).size(), 1u);
    EXPECT_EQ(since_of(id), static_cast<double>(kFrozen));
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
