// The built morrowset, run as a user runs it against a temporary store,
// with its clock frozen; the list is read back through morrowlist --json.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "civil_time.h"
#include "test_support.h"

namespace {

using morrow::test::as_nobody;
using morrow::test::fake_time;
using morrow::test::read_file;
using Outcome = morrow::test::Run;
using morrow::test::TempDir;

// 2030-03-17 17:46:40 UTC.
constexpr long long kNow = 1900000000;

// Compared whole with standard error, so each tab, line break and the final newline counts. Where
// getopt complains first, its line is put in front of this text, as in unknown_option.
const std::string kUsage =
    "usage: morrowset [ -n <name> ] <type> <time>\n"
    "\tschedule the event with <type> at <time>\n"
    "\t<type> ::= wake | poweron | wakepoweron | sleep | shutdown\n"
    "\t<time> ::= <num> | <datetime> | <reldays_relmin> | <reldays_abstime>\n"
    "\tif <time> == <num> then the event scheduled <num> minutes later\n"
    "\t<datetime> ::= \"year-month-day hour:minutes:second\n"
    "examples: morrowset wake 1\n"
    "\t\t\t# Wake up from sleep at 30-60 seconds later\n"
    "          morrowset wakepoweron '2004-2-10 9:0:0'\n"
    "\t\t\t# Wake up or power on at 2004-02-10 09:00:00\n"
    "          morrowset wake '+3 +0'\n"
    "\t\t\t# Wake up on three days later\n"
    "          morrowset wake '+1 9:0:0'\n"
    "\t\t\t# Wake up at 09:00:00 on tomorrow\n";

// The build supplies the path as a macro. The program is started under this same string, and
// getopt begins its messages with it.
const std::string kProgram = MORROWSET;

// One record of morrowlist's output. The epoch is kept as the JSON text of the number, so a list
// that wrote 1900000300.0 would not match "1900000300".
struct Listed {
    std::string type;
    std::optional<std::string> name;
    std::string epoch;

    // A missing name and an empty one compare unequal, which the empty_name case relies on.
    bool operator==(const Listed &) const = default;
};

// Found by googletest through the argument's type. The quotes tell an empty name from a null one
// in a failure message.
void PrintTo(const Listed &event, std::ostream *out)
{
    *out << event.type << " " << (event.name ? '"' + *event.name + '"' : "null") << " " << event.epoch;
}

// An offset from the frozen clock as the list prints it: after(300) is "1900000300".
std::string after(long long seconds)
{
    return std::to_string(kNow + seconds);
}

// For events given as a date: the reading is taken as UTC, which matches the TZ that the programs
// run with.
std::string epoch_at(const morrow::test::Civil &reading)
{
    return std::to_string(morrow::test::utc_unix(reading));
}

class MorrowsetStoreTest : public testing::Test {
protected:
    // Shared by morrowset and morrowlist, so that both see one store and one frozen instant.
    // TZ=UTC keeps date operands from depending on the zone of the machine that runs the tests.
    std::vector<std::string> environment() const
    {
        std::vector<std::string> env = fake_time(kNow);
        env.push_back("MORROW_STORE=" + store_);
        env.push_back("TZ=UTC");
        return env;
    }

    Outcome morrowset(const std::vector<std::string> &args, bool nobody = false) const
    {
        // For nobody, the environment is handed to as_nobody, whose result must stand in front of
        // the program and its arguments; run() then gets none of its own.
        std::vector<std::string> argv = nobody ? as_nobody(environment()) : std::vector<std::string>{};
        argv.push_back(kProgram);
        argv.insert(argv.end(), args.begin(), args.end());
        return morrow::test::run(argv, nobody ? std::vector<std::string>{} : environment());
    }

    std::vector<Listed> listed() const
    {
        Outcome list = morrow::test::run({MORROWLIST, "--json"}, environment());
        // An EXPECT, because the ASSERT macros return without a value and this function has one to
        // return. If the output is no JSON, the parse below throws, and the test fails there.
        EXPECT_EQ(list.status, 0) << list.err;
        std::vector<Listed> events;
        for (const auto &record : nlohmann::json::parse(list.out)) {
            std::optional<std::string> name;
            if (!record.at("scheduledby").is_null())
                name = record.at("scheduledby").get<std::string>();
            events.push_back({record.at("eventtype").get<std::string>(), name, record.at("epoch").dump()});
        }
        return events;
    }

    // Must stay above store_: members are initialised in the order of declaration, and store_
    // takes its path from dir_.
    TempDir dir_;
    std::string store_ = dir_.file("schedule.db");
};

// The events are the whole list expected after the run, in order, and are checked for failing runs
// too.
struct Case {
    const char *label;
    std::vector<std::string> args;
    std::string err;
    int status;
    std::vector<Listed> events;
};

void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.label;
}

class Morrowset : public MorrowsetStoreTest, public testing::WithParamInterface<Case> {};

TEST_P(Morrowset, ReportsAndRegisters)
{
    const Case &c = GetParam();
    Outcome result = morrowset(c.args);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    // The list is read even after a status of 2: pairs ahead of the faulty one stay registered, so
    // "wake 5 naps 10" still leaves the wake.
    EXPECT_EQ(listed(), c.events);
}

// Five minutes are 300 s. Without -n, the event is registered under the name morrowset.
const Listed kWakeIn5{"wake", "morrowset", after(300)};

// The number limits follow from 32-bit seconds: 35791394 minutes are 2147483640 s, just under
// 2^31, and one minute more is past it. 4294967301 is 2^32 + 5, which would pass for 5 if it were
// cut to 32 bits. In every_type_and_form, "+1 +0" is 17:46:40 tomorrow and so sorts after the two
// events at 9:00. Labels become test names and may hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Morrowset,
    testing::Values(
        Case{"no_arguments", {}, kUsage, 2, {}},
        Case{"one_operand", {"wake"}, kUsage, 2, {}},
        Case{"type_in_other_case", {"Wake", "5"}, kUsage, 2, {}},
        Case{"time_refused", {"wake", "5x"}, kUsage, 2, {}},
        Case{"leftover_operand_ignored", {"wake", "5", "sleep"}, "", 0, {kWakeIn5}},
        Case{"unknown_type_in_second_pair", {"wake", "5", "naps", "10"}, kUsage, 2, {kWakeIn5}},
        Case{"time_refused_in_second_pair", {"wake", "5", "sleep", "nonsense"}, kUsage, 2, {kWakeIn5}},
        Case{"option_after_operand_is_operand", {"wake", "5", "-n", "other"}, kUsage, 2, {kWakeIn5}},
        Case{"trailing_option_is_leftover", {"wake", "5", "-n"}, "", 0, {kWakeIn5}},
        Case{"name_takes_the_type", {"-n", "wake", "5"}, kUsage, 2, {}},
        Case{"last_name_counts", {"-n", "a", "-n", "b", "wake", "5"}, "", 0, {{"wake", "b", after(300)}}},
        Case{"name_attached", {"-nb", "wake", "5"}, "", 0, {{"wake", "b", after(300)}}},
        Case{"empty_name", {"-n", "", "wake", "5"}, "", 0, {{"wake", "", after(300)}}},
        Case{"name_decoded_as_mac_roman", {"-n", "\xC3\xA4", "wake", "5"}, "", 0,
             {{"wake", "\u221a\u00a7", after(300)}}},
        Case{"name_mac_roman_euro_and_apple", {"-n", "\xDB\xF0", "wake", "5"}, "", 0,
             {{"wake", "\u20ac\uf8ff", after(300)}}},
        Case{"double_dash_as_name", {"-n", "--", "wake", "5"}, "", 0, {{"wake", "--", after(300)}}},
        Case{"double_dash_ends_options", {"--", "wake", "5"}, "", 0, {kWakeIn5}},
        Case{"dash_operand_after_double_dash", {"--", "-n", "x"}, kUsage, 2, {}},
        Case{"unknown_option", {"-x", "wake", "5"}, kProgram + ": invalid option -- 'x'\n" + kUsage, 2, {}},
        Case{"name_without_value", {"-n"}, kProgram + ": option requires an argument -- 'n'\n" + kUsage, 2, {}},
        Case{"pairs_in_time_order", {"sleep", "+0 +10", "wake", "5"}, "", 0,
             {kWakeIn5, {"sleep", "morrowset", after(600)}}},
        Case{"identical_event_kept_once", {"wake", "5", "wake", "5"}, "", 0, {kWakeIn5}},
        // Equal times stay in the order they were registered.
        Case{"every_type_and_form",
             {"poweron", "2030-3-18 9:0:0", "wakepoweron", "+1 +0", "shutdown", "+1 9:0", "sleep", "0", "wake",
              "2004-2-10 9:0:0"},
             "",
             0,
             {{"wake", "morrowset", epoch_at({2004, 2, 10, 9})},
              {"sleep", "morrowset", after(0)},
              {"poweron", "morrowset", epoch_at({2030, 3, 18, 9})},
              {"shutdown", "morrowset", epoch_at({2030, 3, 18, 9})},
              {"wakepoweron", "morrowset", after(86400)}}},
        Case{"largest_minutes", {"wake", "35791394"}, "", 0, {{"wake", "morrowset", after(2147483640)}}},
        Case{"minutes_past_32_bits", {"wake", "35791395"}, kUsage, 2, {}},
        Case{"number_past_32_bits", {"wake", "4294967301"}, kUsage, 2, {}}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.label); });

// However the power manager refuses, each refused pair gets its line, in
// pair order, and the run still succeeds.
class MorrowsetRefusalTest : public MorrowsetStoreTest {
protected:
    // With root_store, a real store is made by a first run as the user running the tests. A null
    // content writes nothing; otherwise the text replaces whatever the store held.
    struct Setup {
        const char *label;
        bool nobody;
        bool root_store;
        const char *content;
    };

    // Returns void because ASSERT_EQ needs to return early. A failed set-up ends this call, but
    // the caller still goes on to its next one.
    void expect_refused_in_order(const Setup &setup)
    {
        SCOPED_TRACE(setup.label);
        // The second time has text after a full date and is still taken as a time, unlike "5x", so
        // it reaches the power manager and its refusal line repeats the operand as typed.
        const std::vector<std::string> args = {"wake", "5", "sleep", "2004-2-10 9:0:0junk"};
        const std::string refusals = "IOPMSchedulePowerEvent wake 5 failed\n"
                                     "IOPMSchedulePowerEvent sleep 2004-2-10 9:0:0junk failed\n";
        // Two set-ups can share one test and thus one directory; the store of the first must not
        // leak into the second.
        std::filesystem::remove(store_);
        if (setup.root_store) {
            ASSERT_EQ(morrowset({"poweron", "1"}).status, 0);
        }
        if (setup.content)
            std::ofstream(store_) << setup.content;
        // Taken between the set-up and the run, so the checks below show that a refused run
        // neither creates a store nor changes one.
        bool existed = std::filesystem::exists(store_);
        std::string before = read_file(store_);

        Outcome result = morrowset(args, setup.nobody);
        EXPECT_EQ(result.err, refusals);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(std::filesystem::exists(store_), existed);
        EXPECT_EQ(read_file(store_), before);
    }
};

TEST_F(MorrowsetRefusalTest, FileThatIsNoSchedule)
{
    expect_refused_in_order({"a file that is no schedule", false, false, "not a schedule\n"});
}

TEST_F(MorrowsetRefusalTest, UnprivilegedUser)
{
    // Changing to another user needs root; without it, the test is skipped with the reason instead
    // of failing.
    if (auto why = morrow::test::require_root("to run morrowset as nobody"))
        GTEST_SKIP() << *why;
    expect_refused_in_order({"nobody, store of root", true, true, nullptr});
    expect_refused_in_order({"nobody, no store yet", true, false, nullptr});
}

// The refused first pair does not stop the run, but the misspelt type does: the last pair gets no
// refusal line, and the status is 2, where refusals alone give 0.
TEST_F(MorrowsetStoreTest, RefusalThenMisuseEndsWithUsage)
{
    std::ofstream(store_) << "not a schedule\n";
    Outcome result = morrowset({"wake", "5", "Wake", "5", "sleep", "5"});
    EXPECT_EQ(result.err, "IOPMSchedulePowerEvent wake 5 failed\n" + kUsage);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
}

}  // namespace
