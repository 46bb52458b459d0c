// morrowclear against a real store that morrowset filled, read back with
// morrowlist.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"
#include "platform/date.h"

namespace {

using morrow::test::run;
using morrow::test::TempDir;
using morrow::test::utc_datetime;

// The frozen clock of every run: 2026-12-16 08:00:00 UTC.
constexpr long long kNow = 1797408000;

// One expected record in the store. listed matches type and name against morrowlist's output and
// answers with the label, which the programs never see.
struct Event {
    const char *label;
    const char *type;
    const char *name;  // nullptr: registered without a name
};

// Distinct (type, name) pairs, so that a listed event tells which it is.
const Event kEvents[] = {
    {"P1", "sleep", "morrowset"},       // 2004, long past
    {"P2", "wake", "other"},            // 2004, long past
    {"NOW", "poweron", "morrowset"},    // at the reference instant
    {"JUST", "shutdown", "morrowset"},  // one second after it
    {"NONAME", "sleep", nullptr},       // a record without a name
    {"F1", "wake", "morrowset"},
    {"F2", "wake", ""},
    {"F3", "sleep", "\u221a\u00a7"},    // made from the bytes C3 A4
    {"F4", "wakepoweron", "other"},
};

// Runs the three programs on one store in the test's own directory, all with the same environment.
// fill registers the nine events and checks them, a test then runs morrowclear, and listed reads
// back what is left, so tests compare sets of labels rather than times or row numbers.
class MorrowclearStoreTest : public testing::Test {
protected:
    std::vector<std::string> env() const
    {
        // morrowset, morrowclear and morrowlist must agree on the instant, or NOW and JUST would
        // change sides for "past".
        std::vector<std::string> entries = morrow::test::fake_time(kNow);
        entries.push_back("MORROW_STORE=" + store_);
        entries.push_back("TZ=UTC");
        return entries;
    }

    morrow::test::Run command(const char *program, std::vector<std::string> args, bool as_nobody = false) const
    {
        std::vector<std::string> argv;
        // The environment travels inside the argument list here, as part of the prefix that
        // as_nobody builds, which is why run gets an empty one below.
        if (as_nobody)
            argv = morrow::test::as_nobody(env());
        argv.push_back(program);
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, as_nobody ? std::vector<std::string>{} : env());
    }

    void fill()
    {
        auto set = [&](std::vector<std::string> args) {
            morrow::test::Run result = command(MORROWSET, args);
            ASSERT_EQ(result.status, 0) << result.err;
            ASSERT_EQ(result.err, "");
        };
        set({"sleep", "2004-2-10 9:0:0", "wakepoweron", "+3 +0"});
        set({"-n", "other", "wake", "2004-2-10 10:0:0", "wakepoweron", "+3 +0"});
        set({"poweron", "0", "shutdown", utc_datetime(kNow + 1), "wake", "+1 9:0:0"});
        set({"-n", "", "wake", "+1 10:0:0"});
        set({"-n", "\xc3\xa4", "sleep", "+2 9:0:0"});
        // The first line registered one wakepoweron too many; take it off
        // under its own name, which leaves the other one.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(store_.c_str(), &db), SQLITE_OK);
        // The sleep inserted here has no name, which listed sees as JSON null, and becomes NONAME.
        // It lies 100 seconds after the frozen clock, in seconds from the 2001 reference, so
        // "past" must leave it.
        std::string sql = "DELETE FROM event WHERE eventtype = 'wakepoweron' AND scheduledby = 'morrowset';" +
                          morrow::test::insert_event_sql(static_cast<double>(kNow - kUnixSecondsAtReference + 100), 1, nullptr, "sleep");
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
        ASSERT_EQ(listed(), all_labels());
    }

    static std::set<std::string> all_labels()
    {
        std::set<std::string> labels;
        for (const Event &event : kEvents)
            labels.insert(event.label);
        return labels;
    }

    // Gives the labels of the events morrowlist reports. A record that matches no entry of kEvents
    // becomes "?", so it makes a comparison with expected labels fail instead of being dropped.
    std::set<std::string> listed() const
    {
        morrow::test::Run result = command(MORROWLIST, {"--json"});
        EXPECT_EQ(result.status, 0) << result.err;
        std::set<std::string> labels;
        for (const auto &record : nlohmann::json::parse(result.out)) {
            std::string label = "?";
            for (const Event &event : kEvents) {
                // A nameless record must come back as JSON null; an empty name such as F2's is a
                // different value.
                bool same_name = event.name ? record["scheduledby"] == event.name : record["scheduledby"].is_null();
                if (record["eventtype"] == event.type && same_name)
                    label = event.label;
            }
            labels.insert(label);
        }
        return labels;
    }

    // Declared before store_, whose initializer calls it.
    TempDir dir_;
    std::string store_ = dir_.file("schedule.db");
};

// cancelled holds the labels that must be gone afterwards; every other event must remain.
struct ClearCase {
    const char *label;
    std::vector<std::string> args;
    std::set<std::string> cancelled;
};

// GoogleTest finds this by argument lookup and prints the label instead of the struct's raw bytes.
void PrintTo(const ClearCase &c, std::ostream *out)
{
    *out << c.label;
}

class SelectorTest : public MorrowclearStoreTest, public testing::WithParamInterface<ClearCase> {};

TEST_P(SelectorTest, CancelsExactlyTheSelectedEvents)
{
    const ClearCase &c = GetParam();
    fill();
    morrow::test::Run result = command(MORROWCLEAR, c.args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    std::set<std::string> expected;
    for (const std::string &label : all_labels())
        if (!c.cancelled.count(label))
            expected.insert(label);
    EXPECT_EQ(listed(), expected);
}

// "past" includes NOW, which is due at the clock's instant, but not JUST, one second later. An
// empty name selects F2 and NONAME alike, though listed tells them apart, and a name that matches
// nothing still ends with status 0.
const ClearCase kSelections[] = {
    {"Type", {"wake"}, {"P2", "F1", "F2"}},
    {"TypeAndName", {"-n", "morrowset", "wake"}, {"F1"}},
    {"AllOfOneName", {"-n", "other", "all"}, {"P2", "F4"}},
    {"PastUpToTheReferenceInstant", {"past"}, {"P1", "P2", "NOW"}},
    {"PastOfOneName", {"-n", "morrowset", "past"}, {"P1", "NOW"}},
    {"EmptyNameMatchesMissingName", {"-n", "", "all"}, {"F2", "NONAME"}},
    {"NameFromMacRomanBytes", {"-n", "\xc3\xa4", "all"}, {"F3"}},
    {"NameAfterSelectorIsIgnored", {"all", "-n", "other"}, {"P1", "P2", "NOW", "JUST", "NONAME", "F1", "F2", "F3", "F4"}},
    {"LastNameCounts", {"-n", "morrowset", "-n", "other", "wake"}, {"P2"}},
    {"OtherTypeLeavesTheRest", {"shutdown"}, {"JUST"}},
    {"NameMatchesNothing", {"-n", "nobody", "all"}, {}},
};

// The labels become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Selectors, SelectorTest, testing::ValuesIn(kSelections),
                         [](const testing::TestParamInfo<ClearCase> &info) { return info.param.label; });

TEST_F(MorrowclearStoreTest, MisuseChangesNothing)
{
    fill();
    // Wrong capitals, an abbreviation, a name option that swallows the selector, no operand and an
    // unknown option. The usage text is searched for, not compared whole, as a diagnostic may
    // precede it.
    for (std::vector<std::string> args : {std::vector<std::string>{"Wake"}, {"al"}, {"-n", "all"}, {}, {"-q", "all"}}) {
        morrow::test::Run result = command(MORROWCLEAR, args);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find("usage: morrowclear [ -n <name> ] <type>\n"), std::string::npos);
    }
    EXPECT_EQ(listed(), all_labels());
}

TEST_F(MorrowclearStoreTest, NoStoreAndEmptyListEndQuietly)
{
    morrow::test::Run result = command(MORROWCLEAR, {"all"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    struct stat status {};
    EXPECT_NE(stat(store_.c_str(), &status), 0) << "cancelling created the store";

    fill();
    ASSERT_EQ(command(MORROWCLEAR, {"all"}).status, 0);
    EXPECT_EQ(listed(), std::set<std::string>{});
    // Here the store exists but holds no events, unlike the first run, where there was no file.
    result = command(MORROWCLEAR, {"past"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
}

// A list that cannot be read is reported with its reason, never taken for
// an empty one, and the file keeps its bytes.
TEST_F(MorrowclearStoreTest, UnreadableStoreIsReportedAndLeftAlone)
{
    // sqlite3_open creates a missing file, so this can build a database from nothing or change the
    // one that fill made.
    auto sql = [&](const std::string &statements) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(store_.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    struct Case {
        const char *what;
        std::function<void()> make;
        const char *reason;
    } const cases[] = {
        {"a text file", [&] { std::ofstream(store_) << "1000 root wake\n"; }, "not a schedule database"},
        {"a directory", [&] { std::filesystem::create_directory(store_); }, ""},
        {"another application's database", [&] { sql("CREATE TABLE notes (body TEXT)"); }, "not a schedule database"},
        {"a later version that renamed a column",
         [&] {
             fill();
             sql("ALTER TABLE event RENAME COLUMN eventtype TO kind; PRAGMA user_version = 99");
         },
         "cannot be read by this release"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case may have left a file or a directory at this path; remove_all clears
        // either, and accepts a path that is not there.
        std::filesystem::remove_all(store_);
        c.make();
        const std::string before = std::filesystem::is_regular_file(store_) ? morrow::test::read_file(store_) : "";
        for (const char *selector : {"all", "past", "wake"}) {
            morrow::test::Run result = command(MORROWCLEAR, {selector});
            EXPECT_EQ(result.status, 1);
            // rfind from position 0 tests for a prefix, so the message must begin with the
            // program, the fault and the path.
            EXPECT_EQ(result.err.rfind("morrowclear: cannot read the schedule: " + store_ + ": ", 0), 0u)
                << result.err;
            EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        }
        if (std::filesystem::is_regular_file(store_)) {
            EXPECT_EQ(morrow::test::read_file(store_), before);
        }
    }
}

// A later release's store that only added to the schema is read, but
// this release does not change it.
TEST_F(MorrowclearStoreTest, LaterVersionThatAddedAColumnIsReadButNotChanged)
{
    fill();
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(store_.c_str(), &db), SQLITE_OK);
    // An added column leaves the ones the programs read in place, while user_version 99 marks the
    // store as later than this release.
    EXPECT_EQ(sqlite3_exec(db, "ALTER TABLE event ADD COLUMN note TEXT; PRAGMA user_version = 99", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(listed(), all_labels());
    // JUST is the only shutdown event, hence the count of one.
    morrow::test::Run result = command(MORROWCLEAR, {"shutdown"});
    EXPECT_EQ(result.err, "1 event cannot be canceled\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(listed(), all_labels());
}

TEST_F(MorrowclearStoreTest, UnprivilegedUserIsRefusedEveryCancellation)
{
    if (auto why = morrow::test::require_root("to run morrowclear as nobody"))
        GTEST_SKIP() << *why;
    // The store is filled as root; only the morrowclear runs below are made as nobody.
    fill();
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"all"}, "9 events cannot be canceled\n"},
        {{"-n", "other", "all"}, "2 events cannot be canceled\n"},
        {{"shutdown"}, "1 event cannot be canceled\n"},
        {{"-n", "nobody", "all"}, ""},
    };
    // Nine is the whole of kEvents, two are P2 and F4, one is JUST. A selection without matches
    // asks for no cancellation, so it succeeds even for this user.
    for (const Case &c : cases) {
        morrow::test::Run result = command(MORROWCLEAR, c.args, true);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, c.err.empty() ? 0 : 1);
    }
    EXPECT_EQ(listed(), all_labels());
}

}  // namespace
