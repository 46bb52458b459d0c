// morrowset's number scanners and time expression parser, called in-process
// with the clock pinned through the fixed clock and the zone set through TZ.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "civil_time.h"
#include "fixed_clock.h"
#include "morrowset/time_parser.h"
#include "platform_support.h"

namespace {

// Seconds, the unit of CFAbsoluteTime, so both add straight onto an instant. kDay is 24 elapsed
// hours; a calendar day that holds a clock change is shorter or longer.
constexpr double kHour = 3600;
constexpr double kDay = 86400;

CFAbsoluteTime utc(int y, int mo, int d, int h, int mi, int s)
{
    // Braces refuse an implicit int to double conversion, hence the cast on the seconds.
    return morrow::test::utc_absolute({y, mo, d, h, mi, static_cast<double>(s)});
}

// Turns a null date into an empty optional, so that a refused text and a wrong instant fail the
// same comparison.
std::optional<CFAbsoluteTime> parse(const char *text)
{
    // The Create call hands over a reference, so the time is read out before CFRelease gives it
    // back.
    CFDateRef date = CFDateCreateWithParsingArg(text);
    if (date == nullptr)
        return std::nullopt;
    CFAbsoluteTime at = CFDateGetAbsoluteTime(date);
    CFRelease(date);
    return at;
}

// Every digit that tells two instants apart, so that a failure shows both.
std::string show(const std::optional<CFAbsoluteTime> &at)
{
    if (!at)
        return "null";
    char text[40];
    // 17 significant digits identify a double exactly, so equal strings mean equal instants,
    // fractions of a second included. The longest such number takes 24 characters, well inside the
    // buffer.
    std::snprintf(text, sizeof text, "%.17g", *at);
    return text;
}

// The parser reads the zone through TZ on every call.
class TimeParser : public morrow::test::ZoneTest {
protected:
    // Has to run before parse(), and again whenever a test moves to another zone or instant.
    static void use(const char *zone, CFAbsoluteTime now)
    {
        setenv("TZ", zone, 1);
        morrow::test::fixed_now = now;
    }
};

// Neither blanks nor a sign are skipped: " 5" and "-5" give 0 with the end still at the start. The
// value alone therefore can't tell "0" from no number; the end can. A number that is too large
// gives -1, yet its digits are all consumed, as the ends 10 and 11 show.
TEST(ParseNum, ReadsLeadingDigits)
{
    struct Case {
        const char *text;
        int32_t value;
        int end;
    };
    const Case cases[] = {
        {"123abc", 123, 3}, {"007", 7, 3},        {"", 0, 0},
        {"abc", 0, 0},      {" 5", 0, 0},         {"-5", 0, 0},
        {"9:0", 9, 1},      {"2147483647", INT32_MAX, 10},
        // Too large for 32 bits: marked rather than wrapped.
        {"2147483648", -1, 10}, {"99999999999x", -1, 11},
    };
    for (const Case &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(parse_num(c.text, &end), c.value) << c.text;
        EXPECT_EQ(end - c.text, c.end) << c.text;
        // The end pointer is optional, and leaving it out must not change the value.
        EXPECT_EQ(parse_num(c.text, nullptr), c.value) << c.text;
    }
}

// A value no row expects from the scanner, so an entry that still holds it was never written.
constexpr int32_t kUntouched = -7777;

// The count covers only numbers that were read, but a number that is tried and missing still
// writes 0 to its entry. "2004-2-10 9:0:" counts 5 and sets the sixth entry to 0, while "2004-2-10
// 9:0" stops before the colon and leaves it untouched. A blank in a pattern matches any run of
// whitespace, even an empty one: in "2004-2-109:0:0" the day reads as 109, then the hour is tried
// at the colon and fails, so the count is 3.
TEST(ParseNums, CountsEndAndEntries)
{
    struct Case {
        const char *text;
        const char *pattern;
        int32_t count;
        int end;
        std::array<int32_t, 6> values;
    };
    const int32_t u = kUntouched;
    const Case cases[] = {
        {"2004-2-10 9:0:0 x", kDateTime, 6, 16, {2004, 2, 10, 9, 0, 0}},
        {"2004-2-10 9:0", kDateTime, 5, 13, {2004, 2, 10, 9, 0, u}},
        {"2004-2-10 9:0:", kDateTime, 5, 14, {2004, 2, 10, 9, 0, 0}},
        {"2004-2", kDateTime, 2, 6, {2004, 2, u, u, u, u}},
        {"2004-2-109:0:0", kDateTime, 3, 10, {2004, 2, 109, 0, u, u}},
        {"12abc", kSingle, 1, 2, {12, u, u, u, u, u}},
        {"abc", kSingle, 0, 0, {0, u, u, u, u, u}},
        {"", kSingle, 0, 0, {0, u, u, u, u, u}},
        {"5 \t\n\v\f\r", kSingle, 1, 7, {5, u, u, u, u, u}},
        {"9:0 ", kTimeOfDay, 2, 3, {9, 0, u, u, u, u}},
        {"1:2:3:4", kTimeOfDay, 3, 5, {1, 2, 3, u, u, u}},
        {"1:2:3   x", kTimeOfDay, 3, 8, {1, 2, 3, u, u, u}},
        {"1::3", kTimeOfDay, 1, 2, {1, 0, u, u, u, u}},
        // A number past 2^31-1 ends the scan as a missing one does.
        {"2147483648", kSingle, 0, 0, {0, u, u, u, u, u}},
        {"9:4294967296", kTimeOfDay, 1, 2, {9, 0, u, u, u, u}},
        {"9:2147483647", kTimeOfDay, 2, 12, {9, INT32_MAX, u, u, u, u}},
    };
    for (const Case &c : cases) {
        // This compares addresses, not text, so a row must use the named pattern constants. The
        // number is how many entries the pattern can fill.
        int32_t count_given = c.pattern == kSingle ? 1 : c.pattern == kTimeOfDay ? 3 : 6;
        std::array<int32_t, 6> values;
        values.fill(kUntouched);
        const char *end = nullptr;
        EXPECT_EQ(parse_nums(c.text, c.pattern, count_given, values.data(), &end), c.count) << c.text;
        // When a number is missing or too large, the end stays where that number would start: 2
        // for "9:4294967296", just after the colon.
        EXPECT_EQ(end - c.text, c.end) << c.text;
        EXPECT_EQ(values, c.values) << c.text;
        values.fill(kUntouched);
        EXPECT_EQ(parse_nums(c.text, c.pattern, count_given, values.data(), nullptr), c.count) << c.text;
    }
}

// Worked inputs in Berlin, in a January with no clock change near it.
constexpr double kCet = kHour;
// 14:20:30 in Berlin. The quarter second is exact in binary and tells the two kinds of result
// apart: offsets from now keep it, while a given time of day lands on a whole second.
const CFAbsoluteTime kNow = utc(2026, 1, 15, 13, 20, 30) + 0.25;
// 9:00 in Berlin is 8:00 UTC, so the offset is subtracted.
const CFAbsoluteTime kFeb10 = utc(2004, 2, 10, 9, 0, 0) - kCet;
const CFAbsoluteTime kTomorrowAt9 = utc(2026, 1, 16, 9, 0, 0) - kCet;

struct Worked {
    const char *text;
    std::optional<CFAbsoluteTime> expected;
};

// googletest finds this by argument type and uses it to name the parameter in its output. The text
// goes through std::string because a bare char pointer would print its address too; the quoted
// form also makes "5\t" and "5\n" readable.
void PrintTo(const Worked &c, std::ostream *out)
{
    *out << testing::PrintToString(std::string(c.text));
}

// TimeParser already brings in the googletest base class, so only the parameter interface is
// added; TestWithParam would bring in a second one.
class WorkedInputs : public TimeParser, public testing::WithParamInterface<Worked> {};

TEST_P(WorkedInputs, GiveTheInstant)
{
    use("Europe/Berlin", kNow);
    // Comparing the shown strings rather than the optionals puts all the digits, or "null", into
    // the failure message.
    EXPECT_EQ(show(parse(GetParam().text)), show(GetParam().expected));
}

const std::nullopt_t null = std::nullopt;

// A lone number is minutes from now and allows only whitespace after it. A date needs at least
// hour and minute. With five numbers the text must end where the scan does, so "9:0:" passes and
// "9:0 " fails; with all six, whatever follows is ignored. After "+days" comes either "+minutes",
// with nothing but blanks behind it, or a time of day under the same rule as a date. Values such
// as month 257, hour 256 and hour 265 would become 1, 0 and 9 in 8 bits, so they must be refused
// before they are narrowed.
INSTANTIATE_TEST_SUITE_P(
    TimeExpression, WorkedInputs,
    testing::Values(
        Worked{"", null}, Worked{"0", kNow}, Worked{"5", kNow + 300}, Worked{"5 ", kNow + 300},
        Worked{"5\t", kNow + 300}, Worked{"5\n", kNow + 300}, Worked{"007", kNow + 420},
        Worked{" 5", null}, Worked{"5x", null}, Worked{"5 5", null}, Worked{"-5", null},
        Worked{"1e3", null},
        Worked{"2004-2-10 9:0:0", kFeb10}, Worked{"2004-02-10 09:00:00", kFeb10},
        Worked{"2004-2-10 9:0", kFeb10}, Worked{"2004-2-10 9:0:", kFeb10},
        Worked{"2004-2-10 9:0 ", null}, Worked{"2004-2-10 9:0:0 ", kFeb10},
        Worked{"2004-2-10 9:0:0 trailing", kFeb10}, Worked{"2004-2-10 9:0:0junk", kFeb10},
        Worked{"2004-2-10 9:0:0:5", kFeb10}, Worked{"2004-2-10   9:0:0", kFeb10},
        Worked{"2004-2-10\t9:0:0", kFeb10},
        // Berlin kept local mean time, 0:53:28 ahead of UTC, until 1893.
        Worked{"1-2-3 4:5", utc(1, 2, 3, 4, 5, 0) - 3208},
        Worked{"2004-2-109:0:0", null}, Worked{"2004-2-10", null}, Worked{"2004-2-10 9", null},
        Worked{"2004--10 9:0:0", null}, Worked{"2004-2-10 9-0-0", null},
        Worked{"2004-2-10:9:0:0", null}, Worked{"2004-13-10 9:0:0", null},
        Worked{"2004-257-10 9:0:0", null}, Worked{"2004-2-10 256:0:0", null},
        // 128 would turn negative in the record's 8-bit fields.
        Worked{"2004-128-10 9:0:0", null}, Worked{"2004-2-128 9:0:0", null},
        Worked{"2004-2-10 9:128:0", null}, Worked{"2004-2-10 9:0:60", null},
        Worked{"+3 +0", kNow + 3 * kDay}, Worked{"+3+0", kNow + 3 * kDay},
        Worked{"+3 +0 ", kNow + 3 * kDay}, Worked{"+0 +30", kNow + 1800},
        Worked{"+3 +1440", kNow + 4 * kDay},
        Worked{"+3 + 0", null}, Worked{"+3 +0x", null}, Worked{"+1 +5 junk", null}, Worked{"+1 +", null},
        Worked{"+1 9:0:0", kTomorrowAt9}, Worked{"+1 9:0", kTomorrowAt9}, Worked{"+1 9:0:", kTomorrowAt9},
        Worked{"+1 9:0:0junk", kTomorrowAt9}, Worked{"+1 9:0 ", null},
        Worked{"+0 0:0:0", utc(2026, 1, 15, 0, 0, 0) - kCet},
        Worked{"+1 25:0:0", null}, Worked{"+1 265:0:0", null}, Worked{"+1 9:128:0", null},
        Worked{"+1", null}, Worked{"+1 ", null}, Worked{"+1 9", null}, Worked{"+1:30", null},
        Worked{"+1 +0 9:0:0", null}, Worked{"+1 -1:0:0", null},
        Worked{"+ 3 +0", null}, Worked{"++3", null}, Worked{"+-1 9:0:0", null}));

TEST_F(TimeParser, RelativeMinutesAreElapsedTime)
{
    // Noon in New York on the day before the clocks go forward.
    use("America/New_York", utc(2026, 3, 7, 17, 0, 0) + 0.375);
    const CFAbsoluteTime now = morrow::test::fixed_now;
    EXPECT_EQ(parse("+0 +0"), now);
    EXPECT_EQ(parse("0"), now);
    EXPECT_EQ(parse("+0 +30"), now + 1800);
    // Across the spring-forward night: the same wall time, 23 hours on.
    EXPECT_EQ(parse("+1 +0"), now + 23 * kHour);
    // The day is added on the calendar first, then the minutes as plain seconds: 23 hours plus
    // 1800.
    EXPECT_EQ(parse("+1 +30"), now + 23 * kHour + 1800);

    // 1:45 EST, a quarter of an hour before the change. Thirty elapsed minutes later the clock
    // reads 3:15 EDT, which is 7:15 UTC.
    use("America/New_York", utc(2026, 3, 8, 6, 45, 0));
    EXPECT_EQ(parse("+0 +30"), utc(2026, 3, 8, 7, 15, 0));
}

// The refused texts include numbers just above 2^32, which would look harmless once wrapped:
// 4294967301 would be 5 minutes and 4294969300 the year 2004. An oversized seconds field fails
// although five numbers were read, because its digits are left over after the scan.
TEST_F(TimeParser, LargestNumbersAreKeptAndLargerOnesRefused)
{
    use("UTC", utc(2026, 1, 15, 13, 20, 30) + 0.25);
    const CFAbsoluteTime now = morrow::test::fixed_now;
    // Days from 2001 to New Year of a later year, leap years counted directly.
    auto days_before = [](std::int64_t y) {
        // Leap years from year 1 up to n. The difference below therefore counts those from 2001 to
        // y - 1: for 2005 it is 486 - 485 = 1, which gives 1461 days.
        auto leaps = [](std::int64_t n) { return n / 4 - n / 100 + n / 400; };
        return (y - 2001) * 365 + leaps(y - 1) - leaps(2000);
    };
    // One second before New Year of the following year, which no longer fits 32 bits, hence the
    // 64-bit arithmetic. The result, near 6.8e16, is past 2^53, where neighbouring doubles are 8
    // seconds apart, so this match is exact only to that spacing.
    EXPECT_EQ(parse("2147483647-12-31 23:59:59"), static_cast<double>(days_before(2147483648) * 86400 - 1));
    // The largest lone number whose seconds fit 32 bits: 35791394 * 60 is 2147483640, and one
    // minute more passes 2147483647. The "+0 +minutes" form has no such limit, as the next check
    // shows.
    EXPECT_EQ(parse("35791394"), now + 35791394.0 * 60);
    EXPECT_EQ(parse("+0 +2147483647"), now + 2147483647.0 * 60);
    EXPECT_EQ(parse("+2147483647 +0"), now + 2147483647.0 * kDay);
    // The time of day replaces the current one, fraction included, before the days count.
    EXPECT_EQ(parse("+2147483647 23:59:59"), utc(2026, 1, 15, 23, 59, 59) + 2147483647.0 * kDay);

    // Each would wrap to a small value, or a negative one, in 32 bits.
    for (const char *text : {"35791395", "2147483647", "2147483648", "4294967301",
                             "2147483648-1-1 0:0:0", "4294969300-2-10 9:0:0", "2004-4294967298-10 9:0:0",
                             "2004-2-10 9:0:2147483648", "2004-2-10 9:0:4294967296", "2004-2-10 9:0:4294967296x",
                             "+2147483648 +0", "+4294967297 +0", "+0 +2147483648", "+0 +4294967326",
                             "+1 4294967305:0:0", "+1 9:0:4294967296", "+4294967297 9:0:0"})
        EXPECT_EQ(show(parse(text)), "null") << text;
}

// Out-of-range fields are refused, not carried over: 24:0:0 isn't the next midnight and April 31
// isn't May 1. Year 0 is accepted, while month 0 and day 0 are not.
TEST_F(TimeParser, LeapDaysAndMonthLengths)
{
    // The day before a leap day, so "+1" must reach February 29 and "+2" March 1, and "+366" comes
    // back to February 28 a year later.
    use("UTC", utc(2024, 2, 28, 12, 0, 0));
    const struct {
        const char *text;
        std::optional<CFAbsoluteTime> expected;
    } cases[] = {
        {"2024-2-29 0:0:0", utc(2024, 2, 29, 0, 0, 0)}, {"2023-2-29 0:0:0", null},
        {"2000-2-29 0:0:0", utc(2000, 2, 29, 0, 0, 0)}, {"1900-2-29 0:0:0", null},
        {"2100-2-29 0:0:0", null},                     {"2026-4-30 0:0:0", utc(2026, 4, 30, 0, 0, 0)},
        {"2026-4-31 0:0:0", null},                     {"2026-12-31 23:59:59", utc(2026, 12, 31, 23, 59, 59)},
        {"2026-12-32 0:0:0", null},                    {"2004-0-10 9:0:0", null},
        {"2004-2-0 9:0:0", null},                      {"2004-2-10 24:0:0", null},
        {"2004-2-10 9:60:0", null},                    {"0-1-1 0:0:0", utc(0, 1, 1, 0, 0, 0)},
        {"+1 0:0:0", utc(2024, 2, 29, 0, 0, 0)},       {"+2 0:0:0", utc(2024, 3, 1, 0, 0, 0)},
        {"+1 23:59:59", utc(2024, 2, 29, 23, 59, 59)}, {"+1 24:0:0", null},
        {"+366 +0", utc(2025, 2, 28, 12, 0, 0)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(show(parse(c.text)), show(c.expected)) << c.text;
}

// The expected instant isn't optional, since each row names a time that must be accepted, even one
// the local clock skips.
struct ClockChange {
    const char *zone;
    CFAbsoluteTime now;
    const char *text;
    CFAbsoluteTime expected;
};

// The zone is printed as well, because texts such as "+1 +0" recur in several zones.
void PrintTo(const ClockChange &c, std::ostream *out)
{
    *out << c.zone << " " << testing::PrintToString(std::string(c.text));
}

class ClockChanges : public TimeParser, public testing::WithParamInterface<ClockChange> {};

// One body serves both sets of rows below; each row brings its own zone and clock.
TEST_P(ClockChanges, LandOnTheWallTime)
{
    use(GetParam().zone, GetParam().now);
    EXPECT_EQ(show(parse(GetParam().text)), show(GetParam().expected));
}

// Noon the day before each change, in local time.
const CFAbsoluteTime kNewYorkSpring = utc(2026, 3, 7, 17, 0, 0) + 0.5;
// The night repeats 1:00 to 2:00. "+1 1:30:0" means the EDT one, 5:30 UTC, not the EST one at
// 6:30, and noon to noon takes 25 hours.
const CFAbsoluteTime kNewYorkAutumn = utc(2026, 10, 31, 16, 0, 0) + 0.5;
// 2:30 doesn't exist on the next day. Moved on by the hour's gap it is 3:30 CEST, or 1:30 UTC.
const CFAbsoluteTime kBerlinSpring = utc(2026, 3, 28, 11, 0, 0);
const CFAbsoluteTime kBerlinAutumn = utc(2026, 10, 24, 10, 0, 0);
const CFAbsoluteTime kLordHoweSpring = utc(2026, 10, 3, 1, 30, 0) + 0.5;
// 2:00 falls back to 1:30. The first 1:45 is still at +11, 14:45 UTC, while 2:00 itself comes
// after the change at +10:30, 15:30 UTC.
const CFAbsoluteTime kLordHoweAutumn = utc(2026, 4, 4, 1, 0, 0) + 0.5;

// Skipped wall times move forward by the gap; doubled ones mean the first.
INSTANTIATE_TEST_SUITE_P(
    RelativeDays, ClockChanges,
    testing::Values(
        ClockChange{"America/New_York", kNewYorkSpring, "+1 +0", kNewYorkSpring + 23 * kHour},
        ClockChange{"America/New_York", kNewYorkSpring, "+1 1:30:0", utc(2026, 3, 8, 6, 30, 0)},
        ClockChange{"America/New_York", kNewYorkSpring, "+1 2:30:0", utc(2026, 3, 8, 7, 30, 0)},
        ClockChange{"America/New_York", kNewYorkSpring, "+1 3:0:0", utc(2026, 3, 8, 7, 0, 0)},
        ClockChange{"America/New_York", kNewYorkSpring, "+1 12:0:0", utc(2026, 3, 8, 16, 0, 0)},
        ClockChange{"America/New_York", utc(2026, 3, 7, 7, 30, 0), "+1 +0", utc(2026, 3, 8, 7, 30, 0)},
        ClockChange{"America/New_York", kNewYorkAutumn, "+1 +0", kNewYorkAutumn + 25 * kHour},
        ClockChange{"America/New_York", kNewYorkAutumn, "+1 1:30:0", utc(2026, 11, 1, 5, 30, 0)},
        ClockChange{"America/New_York", kNewYorkAutumn, "+1 2:0:0", utc(2026, 11, 1, 7, 0, 0)},
        ClockChange{"Europe/Berlin", kBerlinSpring, "+1 +0", kBerlinSpring + 23 * kHour},
        ClockChange{"Europe/Berlin", kBerlinSpring, "+1 2:30:0", utc(2026, 3, 29, 1, 30, 0)},
        ClockChange{"Europe/Berlin", kBerlinAutumn, "+1 +0", kBerlinAutumn + 25 * kHour},
        ClockChange{"Europe/Berlin", kBerlinAutumn, "+1 2:30:0", utc(2026, 10, 25, 0, 30, 0)},
        ClockChange{"Europe/Berlin", kBerlinAutumn, "+1 3:0:0", utc(2026, 10, 25, 2, 0, 0)},
        ClockChange{"Australia/Lord_Howe", kLordHoweSpring, "+1 +0", kLordHoweSpring + 23.5 * kHour},
        ClockChange{"Australia/Lord_Howe", kLordHoweSpring, "+1 2:15:0", utc(2026, 10, 3, 15, 45, 0)},
        ClockChange{"Australia/Lord_Howe", kLordHoweSpring, "+1 2:30:0", utc(2026, 10, 3, 15, 30, 0)},
        ClockChange{"Australia/Lord_Howe", kLordHoweSpring, "+1 1:59:59", utc(2026, 10, 3, 15, 29, 59)},
        ClockChange{"Australia/Lord_Howe", kLordHoweAutumn, "+1 +0", kLordHoweAutumn + 24.5 * kHour},
        ClockChange{"Australia/Lord_Howe", kLordHoweAutumn, "+1 1:45:0", utc(2026, 4, 4, 14, 45, 0)},
        ClockChange{"Australia/Lord_Howe", kLordHoweAutumn, "+1 2:0:0", utc(2026, 4, 4, 15, 30, 0)}));

// Clocks that skip the local midnight: the days are counted on the
// calendar, so a time of day in the gap moves forward into the next day
// and no day is added twice.
const CFAbsoluteTime kDhakaEve = utc(2009, 6, 18, 17, 30, 0);  // 23:30 +06, the day before
// At 23:00 on March 28 the clock jumps to midnight, so "+1 23:30:0" becomes 0:30 at -01 on March
// 29, which is 1:30 UTC.
const CFAbsoluteTime kNuukEve = utc(2026, 3, 28, 1, 30, 0);    // 23:30 -02, the day before

// In Dhaka 23:00 on June 19 jumps to midnight, +06 to +07. "+1 23:30:0" falls in the gap and
// becomes 0:30 on June 20, the same instant as "+2 0:30:0". "+2 23:30:0" must still be June 20:
// counting from the shifted result instead of the calendar date would land a day late.
INSTANTIATE_TEST_SUITE_P(
    GapAcrossMidnight, ClockChanges,
    testing::Values(ClockChange{"Asia/Dhaka", kDhakaEve, "+1 23:30:0", utc(2009, 6, 19, 17, 30, 0)},
                    ClockChange{"Asia/Dhaka", kDhakaEve, "+1 22:0:0", utc(2009, 6, 19, 16, 0, 0)},
                    ClockChange{"Asia/Dhaka", kDhakaEve, "+2 0:30:0", utc(2009, 6, 19, 17, 30, 0)},
                    ClockChange{"Asia/Dhaka", kDhakaEve, "+2 23:30:0", utc(2009, 6, 20, 16, 30, 0)},
                    ClockChange{"Asia/Dhaka", kDhakaEve, "+1 +0", utc(2009, 6, 19, 17, 30, 0)},
                    ClockChange{"America/Nuuk", kNuukEve, "+1 23:30:0", utc(2026, 3, 29, 1, 30, 0)},
                    ClockChange{"America/Nuuk", kNuukEve, "+2 23:30:0", utc(2026, 3, 30, 0, 30, 0)}));

}  // namespace
