// Repeating rules in the store: added once, removed by type and name, each
// occurrence settled by one process only, and published for every user.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/published_rules.h"
#include "platform/schedule.h"
#include "test_support.h"

namespace {

using morrow::RepeatRule;

class RuleStoreTest : public testing::Test {
protected:
    void SetUp() override { setenv("MORROW_STORE", store_.c_str(), 1); }
    void TearDown() override { unsetenv("MORROW_STORE"); }

    static RepeatRule add(const std::string &type, const std::string &name, const std::string &calendar,
                          bool expect_added = true)
    {
        RepeatRule rule{0, type, name, calendar, "Europe/Berlin", 1000};
        bool added = false, denied = false;
        std::string reason;
        EXPECT_TRUE(morrow::add_rule(rule, added, denied, reason)) << reason;
        EXPECT_EQ(added, expect_added) << calendar;
        return rule;
    }

    static std::vector<RepeatRule> rules()
    {
        std::vector<RepeatRule> rules;
        std::string reason;
        EXPECT_TRUE(morrow::read_rules(rules, reason)) << reason;
        return rules;
    }

    static std::vector<std::int64_t> ids(const std::vector<RepeatRule> &rules)
    {
        std::vector<std::int64_t> ids;
        for (const RepeatRule &rule : rules)
            ids.push_back(rule.id);
        return ids;
    }

    static std::vector<std::int64_t> remove(std::optional<std::string> type, std::optional<std::string> name)
    {
        std::vector<RepeatRule> removed;
        bool denied = false;
        std::string reason;
        EXPECT_TRUE(morrow::remove_rules(type, name, removed, denied, reason)) << reason;
        return ids(removed);
    }

    // The steps a settlement took.
    static std::vector<std::int64_t> step(const std::vector<morrow::RuleStep> &steps)
    {
        std::vector<morrow::ScheduledEvent> taken;
        std::vector<morrow::RuleStep> steps_taken;
        std::string reason;
        EXPECT_TRUE(morrow::settle({}, steps, taken, steps_taken, reason)) << reason;
        std::vector<std::int64_t> ids;
        for (const morrow::RuleStep &step : steps_taken)
            ids.push_back(step.id);
        return ids;
    }

    // Runs `change` in eight processes at once, each given its number, and
    // adds up what they took.
    static int taken_by_processes(const std::function<std::size_t(int)> &change)
    {
        constexpr int kProcesses = 8;
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; i++) {
            pid_t pid = fork();
            EXPECT_GE(pid, 0);
            if (pid == 0)
                _exit(static_cast<int>(change(i)));
            children.push_back(pid);
        }
        int taken = 0;
        for (pid_t child : children) {
            int status = 0;
            EXPECT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status));
            taken += WEXITSTATUS(status);
        }
        return taken;
    }

    morrow::test::TempDir dir_;
    std::string store_ = dir_.file("schedule.db");
};

// A rule identical to one kept is kept once; a rule's id is never given
// again, not even after it was removed, so that an old copy of the list
// can never move a new rule on for a removed one.
TEST_F(RuleStoreTest, AddedOnceAndIdsNeverGivenAgain)
{
    RepeatRule first = add("wake", "morrowrepeat", "Mon..Fri *-*-* 07:00:00");
    RepeatRule again = add("wake", "morrowrepeat", "Mon..Fri *-*-* 07:00:00", false);
    EXPECT_EQ(again.id, first.id);
    add("wake", "other", "Mon..Fri *-*-* 07:00:00");
    add("sleep", "morrowrepeat", "Mon..Fri *-*-* 07:00:00");
    RepeatRule last = add("wake", "morrowrepeat", "*-*-* 07:00:00");
    EXPECT_EQ(ids(rules()), (std::vector<std::int64_t>{first.id, first.id + 1, first.id + 2, first.id + 3}));
    EXPECT_EQ(remove(std::nullopt, std::nullopt).size(), 4u);
    RepeatRule after = add("wake", "morrowrepeat", "Mon..Fri *-*-* 07:00:00");
    EXPECT_GT(after.id, last.id);
    std::vector<RepeatRule> kept = rules();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].calendar, "Mon..Fri *-*-* 07:00:00");
    EXPECT_EQ(kept[0].zone, "Europe/Berlin");
    EXPECT_EQ(kept[0].since, 1000);
}

TEST_F(RuleStoreTest, RemovedByTypeAndName)
{
    struct Case {
        std::optional<std::string> type, name;
        std::vector<std::int64_t> removed;  // of the rules 1 to 4 below
    } cases[] = {
        {std::nullopt, std::nullopt, {1, 2, 3, 4}},
        {"wake", std::nullopt, {1, 3}},
        {"wake", "a", {1}},
        {std::nullopt, "b", {3, 4}},
        {"shutdown", std::nullopt, {}},
        {"sleep", "c", {}},
    };
    for (const Case &c : cases) {
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directories(dir_.path());
        std::int64_t base = add("wake", "a", "daily").id - 1;
        add("sleep", "a", "daily");
        add("wake", "b", "daily");
        add("sleep", "b", "weekly");
        std::vector<std::int64_t> removed = remove(c.type, c.name);
        for (std::int64_t &id : removed)
            id -= base;
        EXPECT_EQ(removed, c.removed) << c.type.value_or("any") << " " << c.name.value_or("any");
        EXPECT_EQ(rules().size(), 4 - c.removed.size());
    }
    // No store: nothing to remove, and none is made.
    std::filesystem::remove_all(dir_.path());
    EXPECT_TRUE(remove("wake", std::nullopt).empty());
    EXPECT_FALSE(std::filesystem::exists(store_));
}

// A rule moves on only forward, so that of any number of processes that
// settle the same occurrence, one takes it.
TEST_F(RuleStoreTest, EachOccurrenceIsSettledOnce)
{
    std::int64_t id = add("sleep", "morrowrepeat", "daily").id;
    std::int64_t other = add("wake", "morrowrepeat", "daily").id;
    EXPECT_EQ(step({{id, 2000}, {other, 1000}}), (std::vector<std::int64_t>{id}));
    EXPECT_TRUE(step({{id, 2000}}).empty());
    EXPECT_TRUE(step({{id, 1500}}).empty());
    EXPECT_TRUE(step({{other + 100, 5000}}).empty());
    EXPECT_EQ(rules()[0].since, 2000);

    EXPECT_EQ(taken_by_processes([&](int) { return step({{id, 3000}}).size(); }), 1);
    EXPECT_EQ(rules()[0].since, 3000);
}

// A rule the clock is found behind is moved back once, by the process that
// finds its since as it read it; a since moved on meanwhile stays.
TEST_F(RuleStoreTest, ARuleIsMovedBackOnce)
{
    std::int64_t id = add("sleep", "morrowrepeat", "daily").id;
    std::int64_t other = add("wake", "morrowrepeat", "daily").id;
    auto rewind = [](const std::vector<morrow::RuleRewind> &wanted) {
        std::vector<morrow::RuleRewind> taken;
        std::string reason;
        EXPECT_TRUE(morrow::rewind_rules(wanted, taken, reason)) << reason;
        std::vector<std::int64_t> ids;
        for (const morrow::RuleRewind &move : taken)
            ids.push_back(move.id);
        return ids;
    };
    ASSERT_EQ(step({{id, 9000}, {other, 9000}}).size(), 2u);
    EXPECT_EQ(rewind({{id, 9000, 500}, {other, 8000, 500}}), (std::vector<std::int64_t>{id}));
    EXPECT_TRUE(rewind({{id, 9000, 400}}).empty());
    EXPECT_EQ(rules()[0].since, 500);
    EXPECT_EQ(rules()[1].since, 9000);

    EXPECT_EQ(taken_by_processes([&](int i) { return rewind({{other, 9000, 100.0 + i}}).size(); }), 1);
    EXPECT_LT(rules()[1].since, 108);  // one of the eight
}

// A rule keeps its latest occurrence's outcome: recorded once, never over
// a later one, never for a rule that is gone, published with the rule for
// those who may not open the store, and gone with the rule.
TEST_F(RuleStoreTest, ARuleKeepsItsLatestOccurrencesOutcome)
{
    std::int64_t id = add("poweron", "morrowrepeat", "daily").id;
    auto record = [&](std::int64_t rule, double time, morrow::Outcome outcome) {
        std::vector<morrow::OutcomeRecord> taken;
        std::string reason;
        EXPECT_TRUE(morrow::record_outcomes(
            {{time, -rule, rule, morrow::EventState::missed, {outcome, time + 180, "came up late"}}}, taken, reason))
            << reason;
        return taken.size();
    };
    EXPECT_FALSE(rules()[0].last);
    EXPECT_EQ(record(id, 2000, morrow::Outcome::not_powered_on), 1u);
    EXPECT_EQ(record(id, 2000, morrow::Outcome::powered_on), 0u);
    EXPECT_EQ(record(id, 1000, morrow::Outcome::powered_on), 0u);
    EXPECT_EQ(record(id + 1, 3000, morrow::Outcome::powered_on), 0u);
    std::optional<RepeatRule::Last> last = rules()[0].last;
    ASSERT_TRUE(last);
    EXPECT_EQ(last->time, 2000);
    EXPECT_EQ(last->state, morrow::EventState::missed);
    EXPECT_EQ(last->outcome.outcome, morrow::Outcome::not_powered_on);
    EXPECT_EQ(last->outcome.came_up, std::optional<double>(2180));
    EXPECT_EQ(last->outcome.reason, "came up late");
    EXPECT_EQ(record(id, 3000, morrow::Outcome::powered_on), 1u);
    EXPECT_EQ(rules()[0].last->outcome.outcome, morrow::Outcome::powered_on);

    // As published, for those who read the copy.
    std::vector<RepeatRule> published;
    std::optional<morrow::Origin> origin;
    std::optional<morrow::Failure> failure = morrow::read_published_rules(store_ + "-rules", published, origin);
    ASSERT_FALSE(failure) << failure->reason;
    ASSERT_EQ(published.size(), 1u);
    ASSERT_TRUE(published[0].last);
    EXPECT_EQ(published[0].last->time, 3000);
    EXPECT_EQ(published[0].last->outcome.came_up, std::optional<double>(3180));

    // A rule added again after its removal starts without one.
    EXPECT_EQ(remove(std::nullopt, std::nullopt).size(), 1u);
    add("poweron", "morrowrepeat", "daily");
    EXPECT_FALSE(rules()[0].last);
}

// Users who may not open the store read the rules as published after each
// change, moves included; without a rule there is no published file.
TEST_F(RuleStoreTest, EveryUserReadsThePublishedRules)
{
    if (auto why = morrow::test::require_root("to become nobody"))
        GTEST_SKIP() << *why;
    const passwd *nobody = getpwnam("nobody");
    ASSERT_TRUE(nobody);
    auto as_nobody = [&](const std::function<int()> &body) {
        pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
                _exit(101);
            _exit(body());
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };
    auto same_for_nobody = [&] {
        std::vector<RepeatRule> expected = rules();
        return as_nobody([&] {
            std::vector<RepeatRule> seen;
            std::string reason;
            if (!morrow::read_rules(seen, reason))
                return 2;
            if (seen.size() != expected.size())
                return 3;
            for (std::size_t i = 0; i < seen.size(); i++)
                if (seen[i].id != expected[i].id || seen[i].event_type != expected[i].event_type ||
                    seen[i].scheduled_by != expected[i].scheduled_by || seen[i].calendar != expected[i].calendar ||
                    seen[i].zone != expected[i].zone || seen[i].since != expected[i].since)
                    return 4;
            return 0;
        });
    };
    std::int64_t id = add("wake", "na\xc3\xafve \"name\"\n", "Mon..Fri *-*-* 07:00:00").id;
    add("shutdown", "morrowrepeat", "*-*-* 19:30:00");
    EXPECT_EQ(same_for_nobody(), 0);
    ASSERT_EQ(step({{id, 5000}}).size(), 1u);
    EXPECT_EQ(same_for_nobody(), 0);
    EXPECT_EQ(remove("shutdown", std::nullopt).size(), 1u);
    EXPECT_EQ(same_for_nobody(), 0);
    EXPECT_EQ(std::filesystem::status(store_ + "-rules").permissions(), std::filesystem::perms(0644));
    // Nobody may not change them.
    EXPECT_EQ(as_nobody([] {
                  RepeatRule rule{0, "wake", "x", "daily", "UTC", 0};
                  bool added = false, denied = false;
                  std::string reason;
                  return !morrow::add_rule(rule, added, denied, reason) && denied ? 0 : 1;
              }),
              0);
    EXPECT_EQ(remove(std::nullopt, std::nullopt).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(store_ + "-rules"));
    EXPECT_EQ(same_for_nobody(), 0);

    // A torn file is refused, not read as fewer rules.
    add("wake", "morrowrepeat", "daily");
    std::string bytes = morrow::test::read_file(store_ + "-rules");
    std::filesystem::resize_file(store_ + "-rules", bytes.size() - 3);
    EXPECT_EQ(as_nobody([] {
                  std::vector<RepeatRule> seen;
                  std::string reason;
                  return !morrow::read_rules(seen, reason) && reason.find("damaged") != std::string::npos ? 0 : 1;
              }),
              0);
}

}  // namespace
