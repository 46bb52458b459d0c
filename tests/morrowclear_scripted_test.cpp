// morrowclear's own main, linked against the scripted power manager: every
// call it makes, for lists that refuse, lie or change between copies.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using morrow::test::read_file;
using morrow::test::run;
using morrow::test::TempDir;

const char kUsage[] =
    "usage: morrowclear [ -n <name> ] <type>\n"
    "cancel the events with <type> whose registered name is <name>\n"
    "if <name> is omitted, cancel the all events with <type>\n"
    "\t<type> ::= wake | poweron | wakepoweron | sleep | shutdown | all | past\n";

const char kUnreadable[] = "morrowclear: cannot read the schedule: the scripted copy returned nothing\n";

// Times are seconds from the reference instant R that the clock answers.
const char kRecords[] =
    "now 819000000\n"
    "record A wake morrowset -7200\n"
    "record B sleep morrowset -3600\n"
    "record X wake other 7200\n"
    "record D wake - 10800\n"
    "record E poweron morrowset 0\n"
    "record F shutdown morrowset 1\n"
    "record T wake morrowset -\n"
    "record Y - morrowset -3600\n";

// What a cancel call of each record logs: its own values, the empty
// string for a missing name.
const std::map<std::string, std::string> kCancelOf = {
    {"A", "cancel -7200 \"morrowset\" wake"},  {"B", "cancel -3600 \"morrowset\" sleep"},
    {"X", "cancel 7200 \"other\" wake"},       {"D", "cancel 10800 \"\" wake"},
    {"E", "cancel 0 \"morrowset\" poweron"},   {"F", "cancel 1 \"morrowset\" shutdown"},
    {"T", "cancel null \"morrowset\" wake"},   {"Y", "cancel -3600 \"morrowset\" null"},
};

struct ScriptedRun {
    const char *label;
    std::vector<std::string> args;
    std::vector<std::string> copies;  // "A B X", "" for an empty list, "null"
    std::vector<int> answers;         // to the cancel calls, in order
    std::vector<std::string> calls;   // "copy", or the label of a cancelled record
    std::string err;                  // "usage", or the exact text
    int status;
};

void PrintTo(const ScriptedRun &c, std::ostream *out)
{
    *out << c.label;
}

std::string usage_after_diagnostic(const std::string &err)
{
    std::string::size_type at = err.find(kUsage);
    return at == std::string::npos ? err : err.substr(at);
}

class ScriptedRunTest : public testing::TestWithParam<ScriptedRun> {};

TEST_P(ScriptedRunTest, CallsOutputAndStatus)
{
    const ScriptedRun &c = GetParam();
    TempDir dir;
    std::ostringstream script;
    script << kRecords;
    for (const std::string &copy : c.copies)
        script << "copy " << copy << "\n";
    for (int answer : c.answers)
        script << "answer " << answer << "\n";
    {
        std::ofstream out(dir.file("script"));
        out << script.str();
    }
    std::vector<std::string> argv = {MORROWCLEAR_SCRIPTED};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    morrow::test::Run result =
        run(argv, {"MORROW_SCRIPT=" + dir.file("script"), "MORROW_SCRIPT_LOG=" + dir.file("log")});

    std::string expected_log;
    for (const std::string &call : c.calls)
        expected_log += (call == "copy" ? call : kCancelOf.at(call)) + "\n";
    EXPECT_EQ(read_file(dir.file("log")), expected_log);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    if (c.err == "usage")
        EXPECT_EQ(result.err, kUsage);
    else if (c.err == "diagnostic, usage")
        EXPECT_TRUE(result.err.size() > sizeof kUsage - 1 && usage_after_diagnostic(result.err) == kUsage &&
                    result.err.find(kUsage) > 0)
            << result.err;
    else
        EXPECT_EQ(result.err, c.err);
}

const ScriptedRun kRuns[] = {
    {"NoOperand", {}, {}, {}, {}, "usage", 2},
    {"UnknownSelector", {"reboot"}, {}, {}, {}, "usage", 2},
    {"UnknownOption", {"-x", "all"}, {}, {}, {}, "diagnostic, usage", 2},
    {"NameWithoutArgument", {"-n"}, {}, {}, {}, "diagnostic, usage", 2},
    {"NameTakesTheSelector", {"-n", "wake"}, {}, {}, {}, "usage", 2},
    {"SelectorInCapitals", {"WAKE"}, {}, {}, {}, "usage", 2},
    {"SelectorAbbreviated", {"wak"}, {}, {}, {}, "usage", 2},
    {"SelectorWithTrailingBlank", {"all "}, {}, {}, {}, "usage", 2},
    // A list that cannot be read is a failure, never "nothing to cancel".
    {"FirstCopyNothing", {"wake"}, {"null"}, {}, {"copy"}, kUnreadable, 1},
    {"FirstCopyEmpty", {"all"}, {""}, {}, {"copy"}, "", 0},
    {"TypeCancelsEveryMatch", {"wake"}, {"A B X", "B X", "B"}, {0, 0}, {"copy", "A", "copy", "X", "copy"}, "", 0},
    {"TypeAndName", {"-n", "morrowset", "wake"}, {"A B X", "B X"}, {0}, {"copy", "A", "copy"}, "", 0},
    {"EmptyNameMatchesMissingName", {"-n", "", "all"}, {"A D", "A"}, {0}, {"copy", "D", "copy"}, "", 0},
    {"BothRefused", {"all"}, {"A B"}, {1, 1}, {"copy", "A", "B"}, "2 events cannot be canceled\n", 1},
    {"RefusedAgainInLastPass", {"all"}, {"A B", "A"}, {1, 0, 1}, {"copy", "A", "B", "copy", "A"},
     "1 event cannot be canceled\n", 1},
    {"CancelThatChangesNothing", {"all"}, {"A B", "A B"}, {0}, {"copy", "A", "copy"}, "", 0},
    {"LastCopyNothing", {"all"}, {"A B", "null"}, {1, 0}, {"copy", "A", "B", "copy"}, kUnreadable, 1},
    // A fresh copy of the same length without the cancelled event is
    // walked: another process added one meanwhile.
    {"AddedMeanwhileSameLength", {"all"}, {"A B", "A X", "A"}, {1, 0, 1, 0, 1},
     {"copy", "A", "B", "copy", "A", "X", "copy", "A"}, "1 event cannot be canceled\n", 1},
    {"AddedMeanwhileLonger", {"all"}, {"A", "B X", "X", ""}, {0, 0, 0},
     {"copy", "A", "copy", "B", "copy", "X", "copy"}, "", 0},
    {"PastUpToTheReferenceInstant", {"past"}, {"A E F", "E F", "F"}, {0, 0},
     {"copy", "A", "copy", "E", "copy"}, "", 0},
    {"OptionAfterSelectorIsAnOperand", {"wake", "-n", "morrowset"}, {"A B X", "B X", "B"}, {0, 0},
     {"copy", "A", "copy", "X", "copy"}, "", 0},
    {"NameAndPast", {"-n", "morrowset", "past"}, {"X E B", "X B", "X"}, {0, 0},
     {"copy", "E", "copy", "B", "copy"}, "", 0},
    {"RefusalInEarlierPassForgotten", {"all"}, {"A B", "A", ""}, {1, 0, 0},
     {"copy", "A", "B", "copy", "A", "copy"}, "", 0},
    {"LastNameCounts", {"-n", "other", "-n", "morrowset", "wake"}, {"X A", "X"}, {0},
     {"copy", "A", "copy"}, "", 0},
    {"DoubleDashEndsOptions", {"--", "sleep"}, {"A B", "A"}, {0}, {"copy", "B", "copy"}, "", 0},
    // An event that another process removed first is not a refusal: the
    // walk goes on over a fresh copy. One that stays listed is.
    {"GoneMeanwhileIsNotARefusal", {"all"}, {"A B", "B", ""}, {3, 0}, {"copy", "A", "copy", "B", "copy"}, "", 0},
    {"GoneButStillListed", {"all"}, {"A B", "A B"}, {3}, {"copy", "A", "copy"}, "1 event cannot be canceled\n", 1},
    // Records that lack a value: a filter that needs it skips the record;
    // otherwise the power manager is asked, and its refusal counts.
    {"PastSkipsRecordWithoutTime", {"past"}, {"T B", "T"}, {0}, {"copy", "B", "copy"}, "", 0},
    {"TypeSkipsRecordWithoutType", {"sleep"}, {"Y B", "Y"}, {0}, {"copy", "B", "copy"}, "", 0},
    {"AllPassesRecordsWithoutValues", {"all"}, {"T Y"}, {1, 1}, {"copy", "T", "Y"},
     "2 events cannot be canceled\n", 1},
};

INSTANTIATE_TEST_SUITE_P(Runs, ScriptedRunTest, testing::ValuesIn(kRuns),
                         [](const testing::TestParamInfo<ScriptedRun> &info) { return info.param.label; });

}  // namespace
