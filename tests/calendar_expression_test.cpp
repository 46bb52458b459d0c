/*
 * Runs text through the calendar expression parser and checks what comes out: the normalized text,
 * the refusal message, the stored fields or the time zone. A table of cases drives nearly every
 * test, and a row goes through parsing and then, if it is accepted, usually through
 * morrow::normalized, so a wrong row may point to either step. A refused expression yields an
 * empty optional and leaves its reason in a string the caller passes in. The expected texts are
 * exact, so rewording a message or changing the order of checks in the parser shows up here. Zone
 * cases also need the named zones to be present in the system's zone database.
 */
#include "platform/calendar_expression.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using morrow::CalendarExpression;
using morrow::CalendarField;
using morrow::CalendarRange;

// Hands back an empty optional on refusal, with the reason in `what`. The table loops declare a
// new string for each row, so a message left by an earlier row cannot make a later one pass.
std::optional<CalendarExpression> parse(const std::string &text, std::string &what)
{
    return morrow::parse_calendar_expression(text, what);
}

// Normalized forms as systemd 252's `systemd-analyze calendar` shows them.
TEST(CalendarExpression, AcceptedFormsNormalizeAsSystemdDoes)
{
    // Parsing does not ask whether the date can occur: 2025-02-31 is accepted, and so is "Mon,Tue
    // @5", although 1970-01-01 was a Thursday. The "@" rows end at 7258118399, the last second of
    // 2199, and a zone written after the timestamp gives way to UTC.
    struct Case {
        // Some rows sit on a limit or a rounding edge. "1970/229" is accepted because 1970 + 229 =
        // 2199, the last year allowed. Seconds round to whole microseconds: 1.9999995 becomes 2,
        // 1.0000005 becomes 1.000001, and 1.0000001 becomes 1.
        const char *text;
        // Items are sorted by start, then those without a stop come before those with one, then
        // the smaller step comes first: "1..5,1/2" turns into "01/2,01..05" and "2/2,2/1" into
        // "02/1,02/2". Equal items merge after their stops are lowered: 2..9/3 reaches 2, 5 and 8,
        // so it is the same item as 2..8/3 and is shown once.
        const char *normalized;
    } const cases[] = {
        // Weekdays: names in any case, ranges with ".." or "-", runs of
        // three or more shown as ranges, all seven as none.
        {"Mon", "Mon *-*-* 00:00:00"},
        {"monday", "Mon *-*-* 00:00:00"},
        {"MON..fri 7:00", "Mon..Fri *-*-* 07:00:00"},
        {"Mon-Fri 07:00", "Mon..Fri *-*-* 07:00:00"},
        {"Sun,Sat", "Sat,Sun *-*-* 00:00:00"},
        {"Mon..Tue", "Mon,Tue *-*-* 00:00:00"},
        {"Mon,Tue,Wed,Fri,Sat", "Mon..Wed,Fri,Sat *-*-* 00:00:00"},
        {"Mon..Wed,Tue..Thu", "Mon..Thu *-*-* 00:00:00"},
        {"Mon..Sat,Sun", "*-*-* 00:00:00"},
        {"Mon,", "Mon *-*-* 00:00:00"},
        {"Mon, 07:00", "Mon *-*-* 07:00:00"},
        {"Mon  07:00", "Mon *-*-* 07:00:00"},
        {"Mon ", "Mon *-*-* 00:00:00"},
        {"Mon..Mon", "Mon *-*-* 00:00:00"},
        // Dates: year-month-day or month-day, lists, ranges and steps.
        {"*-*-1,15", "*-*-01,15 00:00:00"},
        {"2027-*-*", "2027-*-* 00:00:00"},
        {"12-25", "*-12-25 00:00:00"},
        {"*-25", "*-*-25 00:00:00"},
        {"*-*", "*-*-* 00:00:00"},
        {"2025-1-1 ", "2025-01-01 00:00:00"},
        {"*-02-29", "*-02-29 00:00:00"},
        {"2025-02-31", "2025-02-31 00:00:00"},
        {"*-1..6-1", "*-01..06-01 00:00:00"},
        {"2024/2-*-*", "2024/2-*-* 00:00:00"},
        {"*-*-15,1", "*-*-01,15 00:00:00"},
        {"*-*-1,1", "*-*-01 00:00:00"},
        {"*-*-1..3,1", "*-*-01,01..03 00:00:00"},
        {"*-*-1..5,1/2", "*-*-01/2,01..05 00:00:00"},
        {"*-*-2/2,2/1", "*-*-02/1,02/2 00:00:00"},
        {"*-*-2..9/3,2..8/3", "*-*-02..08/3 00:00:00"},
        // A stop that the steps do not reach comes down to the last one
        // they do; a range of one value is that value.
        {"*-*-5..10/2", "*-*-05..09/2 00:00:00"},
        {"*-*-5..10/1", "*-*-05..10 00:00:00"},
        {"*-*-5..6/2", "*-*-05 00:00:00"},
        {"*-*-5..5", "*-*-05 00:00:00"},
        {"*-*-30..31/5", "*-*-30 00:00:00"},
        {"*-*-001", "*-*-01 00:00:00"},
        // Two-digit years are 1970 to 2069.
        {"24-01-01", "2024-01-01 00:00:00"},
        {"0-01-01", "2000-01-01 00:00:00"},
        {"99-01-01", "1999-01-01 00:00:00"},
        {"69,70-*-*", "1970,2069-*-* 00:00:00"},
        {"2025..27-*-*", "2025..2027-*-* 00:00:00"},
        {"2025..26/2-*-*", "2025-*-* 00:00:00"},
        {"1970/229-*-*", "1970/229-*-* 00:00:00"},
        // Days from the end of the month.
        {"*-*~1", "*-*~01 00:00:00"},
        {"*~1", "*-*~01 00:00:00"},
        {"*-02~03", "*-02~03 00:00:00"},
        {"*-*~7/2", "*-*~07/2 00:00:00"},
        {"*-*~5..10/2", "*-*~05..09/2 00:00:00"},
        {"*-*~1..3/2", "*-*~01..03/2 00:00:00"},
        {"*-*~28/27", "*-*~28/27 00:00:00"},
        {"*-*~*", "*-*-* 00:00:00"},
        // Times, seconds with up to six decimals.
        {"07:00", "*-*-* 07:00:00"},
        {"7:0:0", "*-*-* 07:00:00"},
        {"*:0/15", "*-*-* *:00/15:00"},
        {"*:*", "*-*-* *:*:00"},
        {"*:*:*", "*-*-* *:*:*"},
        {"0..23/2:00", "*-*-* 00..22/2:00:00"},
        {"07:00:00.5", "*-*-* 07:00:00.500000"},
        {"*:*:01.500", "*-*-* *:*:01.500000"},
        {"*:*:1.9999995", "*-*-* *:*:02"},
        {"*:*:1.0000005", "*-*-* *:*:01.000001"},
        {"*:*:1.0000001", "*-*-* *:*:01"},
        {"*:*:0/0.25", "*-*-* *:*:00/0.250000"},
        {"*:*:58/1.5", "*-*-* *:*:58/1.500000"},
        {"*:*:1.5..3.5", "*-*-* *:*:01.500000..03.500000"},
        {"*:*:1..3/0.5", "*-*-* *:*:01..03/0.500000"},
        {"*:*:1..3.5/2", "*-*-* *:*:01..03/2"},
        {"*:*:1.5..59.9/1", "*-*-* *:*:01.500000..59.500000"},
        {"*:*:0/1", "*-*-* *:*:*"},
        {"*:*:5/1", "*-*-* *:*:05/1"},
        // systemd shows "*" when every whole second comes first, even with
        // more values after it.
        {"*:*:0/1,5.5", "*-*-* *:*:*"},
        {"*:*:0..59/1,3", "*-*-* *:*:00..59,03"},
        {"Mon..Fri 2025-01-01 *:*:01", "Mon..Fri 2025-01-01 *:*:01"},
        // Shorthands, in any case.
        {"minutely", "*-*-* *:*:00"},
        {"hourly", "*-*-* *:00:00"},
        {"DAILY", "*-*-* 00:00:00"},
        {"weekly", "Mon *-*-* 00:00:00"},
        {"monthly", "*-*-01 00:00:00"},
        {"yearly", "*-01-01 00:00:00"},
        {"annually", "*-01-01 00:00:00"},
        {"quarterly", "*-01,04,07,10-01 00:00:00"},
        {"semiannually", "*-01,07-01 00:00:00"},
        {"semi-annually", "*-01,07-01 00:00:00"},
        // Unix seconds, read in UTC.
        {"@1735689600", "2025-01-01 00:00:00 UTC"},
        {"@ +5", "1970-01-01 00:00:05 UTC"},
        {"@-0", "1970-01-01 00:00:00 UTC"},
        {"Mon,Tue @5", "Mon,Tue 1970-01-01 00:00:05 UTC"},
        {"@7258118399", "2199-12-31 23:59:59 UTC"},
        {"@1735689600 Europe/Berlin", "2025-01-01 00:00:00 UTC"},
        // Zones.
        {"daily utc", "*-*-* 00:00:00 UTC"},
        {"Mon 07:00 Europe/Berlin", "Mon *-*-* 07:00:00 Europe/Berlin"},
        {"Mon  Europe/Berlin", "Mon *-*-* 00:00:00 Europe/Berlin"},
        {"07:00 Etc/GMT+5", "*-*-* 07:00:00 Etc/GMT+5"},
        {"07:00 GMT", "*-*-* 07:00:00 GMT"},
        {"07:00 posix/Europe/Berlin", "*-*-* 07:00:00 posix/Europe/Berlin"},
        {"2025-01-01 07:00:00.123456 Europe/Berlin", "2025-01-01 07:00:00.123456 Europe/Berlin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string what;
        std::optional<CalendarExpression> expression = parse(c.text, what);
        // An assertion rather than an expectation, because the next step dereferences the
        // optional. A refused row therefore ends the whole test and leaves the later rows
        // unchecked, whereas a wrong normalized form lets the loop go on.
        ASSERT_TRUE(expression) << what;
        EXPECT_EQ(morrow::normalized(*expression), c.normalized);
    }
}

// The messages also pin down how the text is split. A final zone word is taken off first, so
// "07:00 Europe/Berlin UTC" complains of " Europe/Berlin", and "2025-01" is read as month and day,
// so 2025 is a bad month. With two errors, as in "Mox 07:00 Mars/Base", the weekday is reported
// before the zone.
TEST(CalendarExpression, RefusedFormsNameWhatCannotBeRead)
{
    struct Case {
        // A step without a stop must reach at least one further value within the field: 1/23 as an
        // hour gives 24, 2190/10 as a year gives 2200, and 59/1 as a second gives 60, so these are
        // refused. Days from the month's end step downwards, so ~1/2 would lead to -1, while ~7/2
        // in the accepted table gives 7, 5, 3 and 1.
        const char *text;
        // Seconds are stricter than other fields when a range has no written step: the implied
        // whole second must fit, so 1..1 and 1.5..2.4 are refused, while the day range 5..5 is
        // accepted as 5. A step of 0.0000001 is refused too, since it rounds to zero microseconds.
        const char *what;
    } const cases[] = {
        {"", "empty expression"},
        {" UTC", "no date or time before the time zone"},
        {"UTC", "no date or time before the time zone \"UTC\""},
        {"Europe/Berlin", "no date or time before the time zone \"Europe/Berlin\""},
        {"Mox", "bad weekday \"Mox\""},
        {"Mox 07:00", "bad weekday \"Mox\""},
        {"Mond 07:00", "bad weekday \"Mond\""},
        {"Tues", "bad weekday \"Tues\""},
        {"Fri..Mon", "bad weekday \"Fri..Mon\""},
        {"Mon..", "bad weekday \"Mon..\""},
        {"Mon-", "bad weekday \"Mon-\""},
        {"Mon...Fri", "bad weekday \"Mon...Fri\""},
        {"Mon..Wed..Fri", "bad weekday \"Mon..Wed..Fri\""},
        {"Mon,,Tue", "bad weekday \"Mon,,Tue\""},
        {"Mon/2", "bad weekday \"Mon/2\""},
        {"Mon Tue", "unexpected \"Tue\""},
        {"daily 07:00", "unexpected \"07:00\" after \"daily\""},
        {"biweekly", "bad weekday \"biweekly\""},
        {"2025-13-01", "bad month \"13\""},
        {"2025-00-01", "bad month \"00\""},
        {"2025-01-32", "bad day \"32\""},
        {"2025-01-00", "bad day \"00\""},
        {"1969-01-01", "bad year \"1969\""},
        {"100-01-01", "bad year \"100\""},
        {"2200-01-01", "bad year \"2200\""},
        {"69..70-*-*", "bad year \"69..70\""},
        {"2190/10-*-*", "bad year \"2190/10\""},
        {"2025-01", "bad month \"2025\""},
        {"*-*-10..5", "bad day \"10..5\""},
        {"*-*-1/31", "bad day \"1/31\""},
        {"*-*-1/0", "bad day \"1/0\""},
        {"*-*-0/2", "bad day \"0/2\""},
        {"*-*-*/2", "bad day \"*/2\""},
        {"*-*-*,1", "bad day \"*,1\""},
        {"*-*-1..", "bad day \"1..\""},
        {"*-*-..3", "bad day \"..3\""},
        {"*-*-1/", "bad day \"1/\""},
        {"*-*-1,", "bad day \"1,\""},
        {"*-*-+1", "bad day \"+1\""},
        {"*-*-1..2..3", "bad day \"1..2..3\""},
        {"*-*~0", "bad day \"0\""},
        {"*-*~29", "bad day \"29\""},
        {"*-*~1/2", "bad day \"1/2\""},
        {"*-*~3..1", "bad day \"3..1\""},
        {"2025~01-01", "unexpected \"~01-01\" in date \"2025~01-01\""},
        {"*-*-*-*", "unexpected \"-*\" in date \"*-*-*-*\""},
        {"2025-01-01T07:00", "bad day \"01T07\""},
        {"24:00", "bad hour \"24\""},
        {"1/23:00", "bad hour \"1/23\""},
        {"07.5:00", "bad hour \"07.5\""},
        {"*:60", "bad minute \"60\""},
        {"*:*:60", "bad second \"60\""},
        {"*:*:59/1", "bad second \"59/1\""},
        {"*:*:1.", "bad second \"1.\""},
        {"*:*:.5", "bad second \".5\""},
        {"*:*:1..1", "bad second \"1..1\""},
        {"*:*:1.5..2.4", "bad second \"1.5..2.4\""},
        {"*:*:0/0.0000001", "bad second \"0/0.0000001\""},
        {"*:*:1e1", "bad second \"1e1\""},
        {"*:*:*.5", "bad second \"*.5\""},
        {"07", "bad time \"07\""},
        {"*", "bad time \"*\""},
        {"07:00:00:00", "unexpected \":00\""},
        {"07:00 2025-01-01", "unexpected \" 2025-01-01\""},
        {"07:00 ", "unexpected \" \""},
        {" daily", "unexpected space"},
        {"@", "bad timestamp \"@\""},
        {"@1.5", "bad timestamp \"@1.5\""},
        {"@-1", "bad timestamp \"@-1\""},
        {"@5min", "bad timestamp \"@5min\""},
        {"@5 ", "bad timestamp \"@5 \""},
        {"@7258118400", "bad timestamp \"@7258118400\""},
        {"07:00 Mars/Base", "unknown time zone \"Mars/Base\""},
        {"Mon 07:00 europe/berlin", "unknown time zone \"europe/berlin\""},
        {"07:00 Europe/../UTC", "unknown time zone \"Europe/../UTC\""},
        {"07:00 Europe//Berlin", "unknown time zone \"Europe//Berlin\""},
        {"07:00 Europe/Berlin/", "unknown time zone \"Europe/Berlin/\""},
        {"07:00 Europe", "unknown time zone \"Europe\""},
        {"07:00 zone.tab", "unknown time zone \"zone.tab\""},
        {"07:00 Fixed/UTC+01:00", "unknown time zone \"Fixed/UTC+01:00\""},
        {"07:00 right/UTC", "unsupported leap-second time zone \"right/UTC\""},
        {"07:00 Europe/Berlin UTC", "unexpected \" Europe/Berlin\""},
        {"Mox 07:00 Mars/Base", "bad weekday \"Mox\""},
        {"Mon 07:00  UTC", "unexpected \" \""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string what;
        std::optional<CalendarExpression> expression = parse(c.text, what);
        // The streamed operand is evaluated only when the assertion fails, which is when the
        // optional holds a value, so dereferencing it here is valid.
        ASSERT_FALSE(expression) << morrow::normalized(*expression);
        EXPECT_EQ(what, c.what);
    }
}

// Where systemd 252's limits lie, so that a rule kept here is one a timer
// would take too: at most 241 items in a field; a second's value or step
// counted in microseconds within an int, other numbers within an int; and,
// counted from the month's end, each item of a list allowed three days
// fewer than the one before it (28, 25, 22...), as systemd checks them
// once sorted.
TEST(CalendarExpression, SystemdsLimitsHoldHere)
{
    // Joins `count` copies of an item with commas: list("5", 3) gives "5,5,5". Since the copies
    // are equal, the rows built from it show that the limit counts items as written, before
    // duplicates merge: 241 fives normalize to a single 05, and 242 are refused.
    auto list = [](const std::string &item, int count) {
        std::string out = item;
        for (int i = 1; i < count; i++)
            out += "," + item;
        return out;
    };
    // From the month's end, the allowance is 28 less 3 for each earlier item, and duplicates merge
    // before counting: in "1,1,25" the 25 is the 2nd item, where 25 is allowed, not the 3rd, where
    // 22 is. A range counts as one item. The largest minute step, 2147483647, added to 5 no longer
    // fits an int, yet the result must still be 05 alone.
    struct Accepted {
        std::string text;
        const char *normalized;
    } const accepted[] = {
        {"*:5..10/2147483647", "*-*-* *:05:00"},
        {"2025..2027/2147483647-*-*", "2025-*-* 00:00:00"},
        {"*:" + list("5", 241), "*-*-* *:05:00"},
        {"*-*-" + list("1..2", 241), "*-*-01..02 00:00:00"},
        {"*:*:5..5/2147", "*-*-* *:*:05"},
        {"*:*:0..0/2147.483647", "*-*-* *:*:00"},
        {"*-*~28", "*-*~28 00:00:00"},
        {"*-*~5,25", "*-*~05,25 00:00:00"},
        {"*-*~1,2,22", "*-*~01,02,22 00:00:00"},
        {"*-*~1..5,20..24", "*-*~01..05,20..24 00:00:00"},
        {"*-*~1,1,25", "*-*~01,25 00:00:00"},
        {"*-*~1,24/23", "*-*~01,24/23 00:00:00"},
    };
    for (const Accepted &c : accepted) {
        // Cut to 40 characters because the rows made by `list` run to hundreds of characters and
        // would swamp a failure report.
        SCOPED_TRACE(c.text.substr(0, 40));
        std::string what;
        std::optional<CalendarExpression> expression = parse(c.text, what);
        ASSERT_TRUE(expression) << what;
        EXPECT_EQ(morrow::normalized(*expression), c.normalized);
    }
    // "26,1" is refused for its 26 although that is written first, because sorting makes it the
    // 2nd item. For a range the stop is what counts, so 20..26 fails where 20..24 passes. In the
    // run 1 to 10, the 8th item may be at most 28 - 3 * 7 = 7, so day 8 is the first to fail.
    struct Refused {
        std::string text;
        // The month's-end messages show the item in normalized form, so a written 8 appears as
        // "08". "24/24" gets the plain message instead: 24 is within the 2nd item's limit, but the
        // step leads to 0, which is no day.
        std::string what;
    } const refused[] = {
        {"*:" + list("5", 242), "more than 241 items in the minute field"},
        {"*-*-" + list("1..2", 242), "more than 241 items in the day field"},
        {"*:*:" + list("1", 242), "more than 241 items in the second field"},
        {"*:5..10/2147483648", "bad minute \"5..10/2147483648\""},
        {"*:*:5..5/2148", "bad second \"5..5/2148\""},
        {"*:*:0..0/2147.483648", "bad second \"0..0/2147.483648\""},
        {"*-*~25,26", "bad day \"26\": systemd takes at most 25 as the 2nd day of a list counted from the month's end"},
        {"*-*~26,1", "bad day \"26\": systemd takes at most 25 as the 2nd day of a list counted from the month's end"},
        {"*-*~1,28", "bad day \"28\": systemd takes at most 25 as the 2nd day of a list counted from the month's end"},
        {"*-*~1,2,23",
         "bad day \"23\": systemd takes at most 22 as the 3rd day of a list counted from the month's end"},
        {"*-*~1..5,20..26",
         "bad day \"20..26\": systemd takes at most 25 as the 2nd day of a list counted from the month's end"},
        {"*-*~1,2,3,4,5,6,7,8,9,10",
         "bad day \"08\": systemd takes at most 7 as the 8th day of a list counted from the month's end"},
        {"*-*~1,24/24", "bad day \"24/24\""},
    };
    for (const Refused &c : refused) {
        SCOPED_TRACE(c.text.substr(0, 40));
        std::string what;
        std::optional<CalendarExpression> expression = parse(c.text, what);
        ASSERT_FALSE(expression) << morrow::normalized(*expression);
        EXPECT_EQ(what, c.what);
    }
}

// Looks at the parsed structure itself, which normalized text cannot fully vouch for: a mistake in
// the parser could be hidden by a matching one in the formatter.
TEST(CalendarExpression, FieldsHoldTheValuesWritten)
{
    std::string what;
    std::optional<CalendarExpression> expression = parse("Mon..Fri,Sun 2025-*~7/2 2,14:00:30.5", what);
    ASSERT_TRUE(expression) << what;
    // Bit 0 is Monday and bit 6 is Sunday. Monday to Friday set bits 0 to 4, Saturday's bit 5
    // stays clear, and Sunday adds bit 6.
    EXPECT_EQ(expression->weekdays, 0b1011111u);
    // An item holds start, optional stop and step; a single value has no stop and a step of 0. The
    // extra parentheses keep the preprocessor from splitting the braced list at its commas.
    EXPECT_EQ(expression->years, (CalendarField{{2025, std::nullopt, 0}}));
    // "*" is stored as an empty field here, meaning no restriction, so emptiness must not be taken
    // for a missing or failed field.
    EXPECT_TRUE(expression->months.empty());
    EXPECT_TRUE(expression->days_from_month_end);
    // No stop and a nonzero step means an open-ended run. The 7 is a count from the month's end,
    // not a day of the month, and only `days_from_month_end` tells the two apart.
    EXPECT_EQ(expression->days, (CalendarField{{7, std::nullopt, 2}}));
    EXPECT_EQ(expression->hours, (CalendarField{{2, std::nullopt, 0}, {14, std::nullopt, 0}}));
    EXPECT_EQ(expression->minutes, (CalendarField{{0, std::nullopt, 0}}));
    // Seconds are held in microseconds: 30.5 * 1000000 = 30500000.
    EXPECT_EQ(expression->microseconds, (CalendarField{{30500000, std::nullopt, 0}}));
    EXPECT_EQ(expression->zone, nullptr);

    // A range without a step steps by one unit: a whole second for seconds.
    expression = parse("*-*-5..9 *:*:1..3", what);
    ASSERT_TRUE(expression) << what;
    EXPECT_EQ(expression->days, (CalendarField{{5, 9, 1}}));
    EXPECT_EQ(expression->microseconds, (CalendarField{{1000000, 3000000, 1000000}}));
    expression = parse("*:*:*", what);
    ASSERT_TRUE(expression) << what;
    // Unlike the months above, "*" for seconds is not an empty field. The field counts
    // microseconds, so "every whole second" has to be spelled out as a start of 0 with a step of
    // 1000000.
    EXPECT_EQ(expression->microseconds, (CalendarField{{0, std::nullopt, 1000000}}));
}

// A date in July tells real zone rules from a fixed standard offset: Berlin is then at 7200
// seconds rather than 3600, and New York at -14400 rather than -18000. Lord Howe, in its winter,
// is at 10.5 hours, or 37800. "UTC" matches in any case and is stored in capitals.
TEST(CalendarExpression, ZonesAreReadAsWritten)
{
    // 2025-07-01 00:00:00 UTC, since 2001-01-01.
    constexpr std::int64_t kSummer = 773020800;
    struct Case {
        const char *text;
        const char *zone_name;  // none written: empty
        std::int64_t summer_offset;
    } const cases[] = {
        {"daily", "", 0},
        {"daily UTC", "UTC", 0},
        {"daily uTc", "UTC", 0},
        {"@0 America/New_York", "UTC", 0},
        {"daily Europe/Berlin", "Europe/Berlin", 7200},
        {"daily America/New_York", "America/New_York", -14400},
        {"daily Australia/Lord_Howe", "Australia/Lord_Howe", 37800},
        {"daily Asia/Kolkata", "Asia/Kolkata", 19800},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string what;
        std::optional<CalendarExpression> expression = parse(c.text, what);
        ASSERT_TRUE(expression) << what;
        EXPECT_EQ(expression->zone_name, c.zone_name);
        // With no zone written, both the name and the pointer stay empty, which leaves the choice
        // of zone to whoever uses the expression. There is no offset to ask for, so the row ends
        // here.
        if (expression->zone_name.empty()) {
            EXPECT_EQ(expression->zone, nullptr);
            continue;
        }
        ASSERT_NE(expression->zone, nullptr);
        EXPECT_EQ(expression->zone->offset_at(kSummer), c.summer_offset);
    }
}

// Names that would reach a zone file through a path of their own are
// refused, though CCTZ would load the file.
TEST(CalendarExpression, ZoneNamesStayWithinTheDatabase)
{
    // The refused names fail for different reasons: an absolute path, "." or ".." parts, empty
    // parts, a prefix, or a name that does not lead to zone data. The accepted "posix/" row needs
    // a zone database that has that directory.
    struct Case {
        const char *name;
        bool known;
    } const cases[] = {
        {"Europe/Berlin", true},
        {"posix/Europe/Berlin", true},
        {"Etc/GMT+5", true},
        {"UTC", true},
        {"/usr/share/zoneinfo/UTC", false},
        {"Europe/../Europe/Berlin", false},
        {"./UTC", false},
        {"Europe//Berlin", false},
        {"Europe/Berlin/", false},
        {"Fixed/UTC+01:00", false},
        {"file:UTC", false},
        {"", false},
        {"Mars/Base", false},
        {"Europe", false},
        {"zone1970.tab", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CFTimeZoneRef zone = morrow::create_named_zone(c.name);
        // An expectation, not an assertion, so that a zone returned for a name that should be
        // refused still reaches the release below.
        EXPECT_EQ(zone != nullptr, c.known);
        // The create function hands its caller a reference to give back, but returns null for a
        // refused name, and Core Foundation's CFRelease must not be given null.
        if (zone)
            CFRelease(zone);
    }
}

}  // namespace
