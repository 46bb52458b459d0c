/*
 * Reads calendar expressions in systemd's syntax into lists of ranges, one list per field, and
 * writes them back in one normalized form. The parser first takes a time zone off the end of the
 * text; read_body then tries the shorthand words, and after them weekdays, a timestamp, a date and
 * a time, in that order. Most readers shorten a shared view, `rest`, by what they consume, and
 * fill `what` with a message before returning false. A FieldRule steers the reading, checking and
 * printing of each numeric field. An empty list, or a weekday mask of 0, sets no restriction.
 */
#include "platform/calendar_expression.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/calendar.h"

namespace morrow {
namespace {

constexpr std::int64_t kMicrosecondsPerSecond = 1000000;
constexpr std::int64_t kSecondsPerDay = 86400;

// A unit other than 1 is also how the code below recognizes the seconds field, whose values are
// microseconds and which alone takes decimals.
struct FieldRule {
    const char *name;  // in messages
    std::int64_t min;
    std::int64_t max;
    int width;          // digits of the normalized form
    std::int64_t unit;  // the step of a range written without one
    bool years = false;
};

// systemd reads years 1970 to 2199 only.
constexpr FieldRule kYear{"year", 1970, 2199, 4, 1, true};
constexpr FieldRule kMonth{"month", 1, 12, 2, 1};
constexpr FieldRule kDay{"day", 1, 31, 2, 1};
// Counted back from the end of the month: as far as the shortest month goes.
constexpr FieldRule kDayFromEnd{"day", 1, 28, 2, 1};
constexpr FieldRule kHour{"hour", 0, 23, 2, 1};
constexpr FieldRule kMinute{"minute", 0, 59, 2, 1};
// The largest value is 59.999999 seconds. The width of 2 counts just the digits before the decimal
// point.
constexpr FieldRule kSecond{"second", 0, 60 * kMicrosecondsPerSecond - 1, 2, kMicrosecondsPerSecond};

// The index of a day is also its bit in the weekday mask, Monday being bit 0. The full name stands
// before the short one so that weekday_at takes "Monday" whole and does not stop after "Mon".
constexpr std::array<std::array<std::string_view, 2>, 7> kWeekdayNames = {{
    {"Monday", "Mon"},
    {"Tuesday", "Tue"},
    {"Wednesday", "Wed"},
    {"Thursday", "Thu"},
    {"Friday", "Fri"},
    {"Saturday", "Sat"},
    {"Sunday", "Sun"},
}};
constexpr unsigned kEveryWeekday = 0x7f;

// What an item of a field may be followed by.
constexpr std::string_view kItemEnds = " ,-~:";

// This test and the letter helpers below cover ASCII only and, unlike the <cctype> functions, can
// be given a negative char.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

std::string quoted(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}

std::string_view first_word(std::string_view text)
{
    return text.substr(0, text.find(' '));
}

// No stop and a repeat of 0 mean one value. A repeat without a stop keeps stepping as far as the
// field goes.
CalendarField single(std::int64_t value)
{
    return {{value, std::nullopt, 0}};
}

std::shared_ptr<const TimeZone> shared_zone(CFTimeZoneRef zone)
{
    return std::shared_ptr<const TimeZone>(zone, [](CFTimeZoneRef held) { CFRelease(held); });
}

// The weekday whose name, whole or abbreviated and in any case, starts
// `text`, and the length of that name.
std::optional<std::pair<int, std::size_t>> weekday_at(std::string_view text)
{
    for (int day = 0; day < 7; day++) {
        for (std::string_view name : kWeekdayNames[day]) {
            if (equal_ignoring_case(text.substr(0, name.size()), name))
                return std::pair{day, name.size()};
        }
    }
    return std::nullopt;
}

// Starts from midnight, then clears a list to admit all its values or pins it to some: "hourly"
// clears the hours and keeps minute 0. The three time fields are overwritten even when no word
// matches and the result is false.
bool set_shorthand(std::string_view text, CalendarExpression &expression)
{
    auto is = [&](std::string_view name) { return equal_ignoring_case(text, name); };
    expression.hours = single(0);
    expression.minutes = single(0);
    expression.microseconds = single(0);
    if (is("minutely")) {
        expression.hours.clear();
        expression.minutes.clear();
    } else if (is("hourly")) {
        expression.hours.clear();
    } else if (is("daily")) {
        // Midnight, every day: as set above.
    } else if (is("weekly")) {
        // Bit 0 alone: Monday at midnight.
        expression.weekdays = 1;
    } else if (is("monthly")) {
        expression.days = single(1);
    } else if (is("yearly") || is("annually")) {
        expression.months = single(1);
        expression.days = single(1);
    } else if (is("quarterly")) {
        expression.months = {{1, std::nullopt, 0}, {4, std::nullopt, 0}, {7, std::nullopt, 0}, {10, std::nullopt, 0}};
        expression.days = single(1);
    } else if (is("semiannually") || is("semi-annually")) {
        expression.months = {{1, std::nullopt, 0}, {7, std::nullopt, 0}};
        expression.days = single(1);
    } else {
        return false;
    }
    return true;
}

bool is_shorthand(std::string_view text)
{
    CalendarExpression ignored;
    return set_shorthand(text, ignored);
}

// A decimal number at the front of `rest`; for seconds, in microseconds,
// with up to six decimals and the seventh rounding.
std::optional<std::int64_t> read_number(std::string_view &rest, const FieldRule &rule)
{
    // systemd reads each number into an int, a second's in microseconds:
    // a step of 2147483647 minutes is taken (and never repeats), one of
    // 2148 seconds is not.
    constexpr std::int64_t kLargest = INT32_MAX;
    // On failure `rest` may already be partly consumed, so callers that want to quote the number
    // keep their own copy of the view.
    if (rest.empty() || !is_digit(rest.front()))
        return std::nullopt;
    std::int64_t value = 0;
    for (; !rest.empty() && is_digit(rest.front()); rest.remove_prefix(1)) {
        value = value * 10 + (rest.front() - '0');
        // Checked after each digit, so the value stays below about ten times the limit and cannot
        // overflow 64 bits, however long the number is.
        if (value > kLargest)
            return std::nullopt;
    }
    if (rule.unit == 1)
        return value;
    value *= rule.unit;
    // One "." starts decimals, two separate a range.
    if (rest.empty() || rest.front() != '.' || rest.substr(1, 1) == ".")
        return value <= kLargest ? std::optional(value) : std::nullopt;
    rest.remove_prefix(1);
    if (rest.empty() || !is_digit(rest.front()))
        return std::nullopt;
    std::int64_t fraction = 0;
    int digits = 0;
    // Digits after the seventh are consumed but have no effect. The rounding may carry:
    // "0.9999995" gives a fraction of 1000000, which the sum below turns into one whole second.
    for (; !rest.empty() && is_digit(rest.front()); rest.remove_prefix(1), digits++) {
        if (digits < 6)
            fraction = fraction * 10 + (rest.front() - '0');
        else if (digits == 6 && rest.front() >= '5')
            fraction++;
    }
    // Scales a short fraction up to microseconds: ".5" is read as 5 and becomes 500000.
    for (; digits < 6; digits++)
        fraction *= 10;
    if (value + fraction > kLargest)
        return std::nullopt;
    return value + fraction;
}

// The width pads the whole part, while a fraction is written with all six digits: 1500000
// microseconds at width 2 is "01.500000". With a unit of 1 the remainder is 0 and no fraction
// appears.
std::string number_text(std::int64_t value, const FieldRule &rule, int width)
{
    std::string whole = std::to_string(value / rule.unit);
    std::string out = std::string(std::max<int>(0, width - static_cast<int>(whole.size())), '0') + whole;
    if (std::int64_t fraction = value % rule.unit) {
        std::string digits = std::to_string(fraction);
        out += "." + std::string(6 - digits.size(), '0') + digits;
    }
    return out;
}

// A range as the normalized form writes it: "05", "01..05", "00/15".
std::string range_text(const CalendarRange &range, const FieldRule &rule)
{
    std::string out = number_text(range.start, rule, rule.width);
    if (range.stop)
        out += ".." + number_text(*range.stop, rule, rule.width);
    // The step is left out where reading would supply it again: "1..5/1" becomes "01..05". Without
    // a stop it has to stay, since "05" alone would mean one value, not "05/1".
    if (range.repeat > 0 && !(range.stop && range.repeat == rule.unit))
        out += "/" + number_text(range.repeat, rule, 0);
    return out;
}

std::string ordinal(std::size_t n)
{
    // A tens digit of 1 is tested first, so that 11, 12 and 13 take "th" while 21 takes "st".
    const char *suffix = n % 100 / 10 == 1 ? "th" : n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
    return std::to_string(n) + suffix;
}

// Brings a range to the form systemd checks and prints: two-digit years in
// 1970-2069, a stop that the steps reach, a range of one value as that
// value. Then checks it: values within the field, and at least one step
// taken within it.
bool settle(CalendarRange &range, const FieldRule &rule, bool from_end)
{
    // Has to come before start and stop are compared: "99..01" is in order only once it reads
    // 1999..2001.
    if (rule.years) {
        for (std::int64_t *year : {&range.start, range.stop ? &*range.stop : nullptr}) {
            if (year && *year < 100)
                *year += *year < 70 ? 2000 : 1900;
        }
    }
    // "1..10/4" takes the values 1, 5 and 9, so its stop becomes 10 - 9 % 4 = 9. Spellings that
    // select the same values this way end up equal.
    if (range.stop && *range.stop > range.start && range.repeat > 0)
        *range.stop -= (*range.stop - range.start) % range.repeat;
    // Also reached when the step is longer than the range: "1..3/5" had its stop cut to 1 above
    // and is now the single value 1.
    if (range.stop == range.start) {
        range.stop.reset();
        range.repeat = 0;
    }
    if (range.start < rule.min || range.start > rule.max || range.repeat > rule.max - rule.min)
        return false;
    // Days counted from the month's end step down towards 1 when there is no stop, the rest step
    // up. So "~5/7" is refused because 5 - 7 is below 1, while "5/7" reaches 12 and passes. For a
    // single value the repeat is 0 and this tests the start itself.
    if (from_end && !range.stop ? range.start - range.repeat < rule.min : range.start + range.repeat > rule.max)
        return false;
    // Refuses a reversed range such as "5..3", which the adjustments above leave as it was.
    return !range.stop || (*range.stop <= rule.max && range.start <= *range.stop);
}

// A field at the front of `rest`: "*", or ranges separated by commas.
// Stops before the first character that cannot continue it.
bool read_field(std::string_view &rest, const FieldRule &rule, bool from_end, CalendarField &field,
                std::string &what)
{
    // Taken before anything is consumed. Commas are not among these ends, so this is the complete
    // list.
    const std::string_view whole = rest.substr(0, rest.find_first_of(" -~:"));
    // Shows the item, or the whole field when the item is empty.
    auto refuse = [&](std::string_view item) {
        std::string_view shown = item.substr(0, item.find_first_of(kItemEnds));
        what = std::string("bad ") + rule.name + " " + quoted(shown.empty() ? whole : shown);
        return false;
    };
    field.clear();
    if (!rest.empty() && rest.front() == '*') {
        rest.remove_prefix(1);
        // Nothing follows "*" within its field.
        if (!rest.empty() && (rest.front() == ',' || kItemEnds.find(rest.front()) == std::string_view::npos))
            return refuse("");
        // In the other fields "*" leaves the list empty. Seconds are held in microseconds, so
        // there it is written out as a step of one whole second from 0, the form that append_field
        // prints as "*" again.
        if (rule.unit != 1)
            field = {{0, std::nullopt, rule.unit}};
        return true;
    }
    // As many as systemd reads in one field.
    constexpr std::size_t kMostItems = 241;
    for (;;) {
        // Tested before the next item is read and before duplicates are dropped: 241 written items
        // pass, and one more is refused even if it repeats another.
        if (field.size() == kMostItems) {
            what = "more than " + std::to_string(kMostItems) + " items in the " + rule.name + " field";
            return false;
        }
        // read_number shortens `rest`, so the start of the item is kept for the message.
        const std::string_view item = rest;
        std::optional<std::int64_t> start = read_number(rest, rule);
        if (!start)
            return refuse(item);
        CalendarRange range{*start, std::nullopt, 0};
        if (rest.starts_with("..")) {
            rest.remove_prefix(2);
            range.stop = read_number(rest, rule);
            if (!range.stop)
                return refuse(item);
            // The default step, which an explicit "/" below replaces.
            range.repeat = rule.unit;
        }
        // A range of seconds written without a step must have room for a whole second: "5..5" is
        // refused as seconds, but as minutes settle reduces it to 5.
        if (rest.starts_with("/")) {
            rest.remove_prefix(1);
            std::optional<std::int64_t> repeat = read_number(rest, rule);
            // A step of 0 is refused because a repeat of 0 already marks a single value.
            if (!repeat || *repeat == 0)
                return refuse(item);
            range.repeat = *repeat;
        } else if (rule.unit != 1 && range.stop && range.start + rule.unit > *range.stop) {
            // A range of seconds without a step steps by whole seconds.
            return refuse(item);
        }
        if (!rest.empty() && kItemEnds.find(rest.front()) == std::string_view::npos)
            return refuse(item);
        if (!settle(range, rule, from_end))
            return refuse(item);
        field.push_back(range);
        if (!rest.starts_with(","))
            break;
        // After a trailing comma the next pass finds no number, so "1," is refused, with the whole
        // field quoted because the item is empty.
        rest.remove_prefix(1);
    }
    // Sorting brings equal ranges together for unique, and the limits below go by position in the
    // sorted list.
    std::sort(field.begin(), field.end());
    field.erase(std::unique(field.begin(), field.end()), field.end());
    // systemd 252 takes three days fewer for each later item of a list
    // counted from the month's end, in their sorted order: "~25,26" is
    // refused, "~26" and "~5,25" are not.
    for (std::size_t i = 1; from_end && i < field.size(); i++) {
        // The second item may reach 28 - 3 = 25 and the third 22. The first keeps the limit of 28
        // that settle has already applied.
        std::int64_t most = rule.max - 3 * static_cast<std::int64_t>(i);
        if (field[i].start > most || field[i].stop.value_or(0) > most) {
            what = std::string("bad ") + rule.name + " " + quoted(range_text(field[i], rule)) +
                   ": systemd takes at most " + std::to_string(most) + " as the " + ordinal(i + 1) + " " +
                   rule.name + " of a list counted from the month's end";
            return false;
        }
    }
    return true;
}

// Weekday names and ranges of them ("Mon..Fri" or "Mon-Fri"), separated by
// commas, up to the spaces after them.
bool read_weekdays(std::string_view &rest, unsigned &weekdays, std::string &what)
{
    const std::string_view written = first_word(rest);
    auto refuse = [&] {
        what = "bad weekday " + quoted(written);
        return false;
    };
    // A range's first day, until a comma ends the range.
    std::optional<int> range_start;
    auto done = [&](bool open) {
        // When nothing but spaces is left the search gives npos, and min turns that into the whole
        // remaining length.
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        return !open || refuse();
    };
    for (;;) {
        std::optional<std::pair<int, std::size_t>> found = weekday_at(rest);
        if (!found)
            return refuse();
        auto [day, length] = *found;
        rest.remove_prefix(length);
        // Catches words that merely begin with a day's name: "Mond" matches "Mon" and is refused
        // at the "d".
        if (!rest.empty() && std::string_view("-., ").find(rest.front()) == std::string_view::npos)
            return refuse();
        // A range cannot wrap past Sunday: "Fri..Mon" has start 4 and end 0 and is refused.
        if (range_start && *range_start > day)
            return refuse();
        // Without an open range this sets the one day. The first day of a range has its bit set
        // already, which does no harm.
        for (int d = range_start.value_or(day); d <= day; d++)
            weekdays |= 1u << d;
        if (rest.empty() || rest.front() == ' ')
            return done(false);
        if (rest.starts_with("..") || rest.starts_with("-")) {
            // The start stays set until a comma, so a chain such as "Mon..Wed..Fri" is refused
            // here.
            if (range_start)
                return refuse();
            range_start = day;
            rest.remove_prefix(rest.front() == '-' ? 1 : 2);
        } else if (rest.starts_with(",")) {
            range_start.reset();
            rest.remove_prefix(1);
        } else {
            // Reached by a single "." after a name, which passed the character test above but
            // starts no range.
            return refuse();
        }
        // A trailing comma is allowed, a range left open is not.
        if (rest.empty() || rest.front() == ' ')
            return done(range_start.has_value());
    }
}

// "@" and Unix seconds: that instant, in UTC.
bool read_timestamp(std::string_view text, CalendarExpression &expression, std::string &what)
{
    // 2199-12-31 23:59:59 UTC, the last second that systemd reads.
    constexpr std::int64_t kLastSecond = 7258118399;
    std::string_view rest = text.substr(1);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t\n\v\f\r"), rest.size()));
    bool negative = rest.starts_with("-");
    if (negative || rest.starts_with("+"))
        rest.remove_prefix(1);
    std::int64_t seconds = 0;
    bool valid = !rest.empty();
    for (char c : rest) {
        // The bound is tested before the next digit is added, which keeps the product within 64
        // bits. Once a character fails, valid stays false for the rest of the loop.
        valid = valid && is_digit(c) && seconds <= kLastSecond;
        seconds = valid ? seconds * 10 + (c - '0') : 0;
    }
    // "-0" passes as 0, while other negative numbers are refused.
    if (!valid || seconds > kLastSecond || (negative && seconds != 0)) {
        what = "bad timestamp " + quoted(text);
        return false;
    }
    // Day counts start at 2001, so the count of 1970-01-01 is added first. "@90061" is day 1 plus
    // 3661 seconds, which gives 1970-01-02 01:01:01.
    CivilDate date = civil_from_days(days_from_civil(1970, 1, 1) + seconds / kSecondsPerDay);
    std::int64_t of_day = seconds % kSecondsPerDay;
    expression.years = single(date.year);
    expression.months = single(date.month);
    expression.days = single(date.day);
    expression.hours = single(of_day / 3600);
    expression.minutes = single(of_day / 60 % 60);
    expression.microseconds = single(of_day % 60 * kMicrosecondsPerSecond);
    // Replaces a zone that parse_calendar_expression may already have taken off the end, since the
    // fields above were computed in UTC.
    expression.zone_name = "UTC";
    expression.zone = shared_zone(&TimeZone::utc());
    return true;
}

// "year-month-day" or "month-day", a "~" before the day counting it from
// the end of the month, up to the spaces after it.
bool read_date(std::string_view &rest, CalendarExpression &expression, std::string &what)
{
    const std::string_view written = first_word(rest);
    auto unexpected = [&] {
        what = "unexpected " + quoted(first_word(rest)) + " in date " + quoted(written);
        return false;
    };
    // Two separators in the first word mean that a year is present, as in "2024-01-05" or
    // "2024-02~01"; "01-05" has one and starts with the month. The dots of a range do not count.
    bool with_year = std::count_if(written.begin(), written.end(), [](char c) { return c == '-' || c == '~'; }) > 1;
    if (with_year) {
        if (!read_field(rest, kYear, false, expression.years, what))
            return false;
        if (!rest.starts_with("-"))
            return unexpected();
        rest.remove_prefix(1);
    }
    if (!read_field(rest, kMonth, false, expression.months, what))
        return false;
    if (!rest.starts_with("-") && !rest.starts_with("~"))
        return unexpected();
    // Set before the day is read, because it chooses the rule (at most 28 instead of 31) and the
    // direction in which settle lets steps run.
    expression.days_from_month_end = rest.front() == '~';
    rest.remove_prefix(1);
    if (!read_field(rest, expression.days_from_month_end ? kDayFromEnd : kDay, expression.days_from_month_end,
                    expression.days, what))
        return false;
    if (!rest.empty() && rest.front() != ' ')
        return unexpected();
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    return true;
}

// "hour:minute" or "hour:minute:second", to the end of the text.
bool read_time(std::string_view rest, CalendarExpression &expression, std::string &what)
{
    const std::string_view written = rest;
    auto unexpected = [&] {
        // The lambda sees `rest` as it is when called. Text that ends too early, such as "12", is
        // reported as a bad time, and leftover text is quoted by itself.
        what = rest.empty() ? "bad time " + quoted(written) : "unexpected " + quoted(rest);
        return false;
    };
    if (!read_field(rest, kHour, false, expression.hours, what))
        return false;
    if (!rest.starts_with(":"))
        return unexpected();
    rest.remove_prefix(1);
    if (!read_field(rest, kMinute, false, expression.minutes, what))
        return false;
    // "12:30" means second 0; a second that is written replaces this.
    expression.microseconds = single(0);
    if (rest.empty())
        return true;
    if (!rest.starts_with(":"))
        return unexpected();
    rest.remove_prefix(1);
    if (!read_field(rest, kSecond, false, expression.microseconds, what))
        return false;
    return rest.empty() || unexpected();
}

// Everything before the zone.
bool read_body(std::string_view body, CalendarExpression &expression, std::string &what)
{
    if (set_shorthand(body, expression))
        return true;
    std::string_view rest = body;
    // Gives "daily 12:00" a message about the extra text; further down, "daily" would be taken for
    // a misspelled weekday or a zone.
    if (is_shorthand(first_word(rest)) && rest.size() > first_word(rest).size()) {
        what = "unexpected " + quoted(rest.substr(first_word(rest).size() + 1)) + " after " +
               quoted(first_word(rest));
        return false;
    }
    // The test comes first so that text without a leading weekday is left to the branches below
    // instead of being refused.
    if (weekday_at(rest) && !read_weekdays(rest, expression.weekdays, what))
        return false;
    // Midnight stands when no time follows, as in "Mon" or "2024-01-05".
    expression.hours = single(0);
    expression.minutes = single(0);
    expression.microseconds = single(0);
    if (rest.empty())
        return true;
    if (rest.starts_with("@"))
        return read_timestamp(rest, expression, what);
    std::string_view word = first_word(rest);
    if (word.empty()) {
        what = "unexpected space";
        return false;
    }
    // Dates and times begin with a digit or "*", so a letter here is an error, and the branches
    // just choose the message. "UTC" as the complete text arrives here, because a zone is split
    // off only after a space.
    if (is_letter(word.front())) {
        if (expression.weekdays != 0)
            what = "unexpected " + quoted(word);
        else if (equal_ignoring_case(word, "UTC") || shared_zone(create_named_zone(word)))
            what = "no date or time before the time zone " + quoted(word);
        else
            what = "bad weekday " + quoted(word);
        return false;
    }
    std::size_t date_mark = word.find_first_of("-~");
    // A mark before the first colon makes the word a date. Without a colon, find gives npos, which
    // is larger than any position, so the mark alone decides.
    if (date_mark != std::string_view::npos && date_mark < word.find(':')) {
        if (!read_date(rest, expression, what))
            return false;
        if (rest.empty())
            return true;
    }
    return read_time(rest, expression, what);
}

// A last word that could only have been meant as a zone.
bool looks_like_zone(std::string_view word)
{
    // Complete weekday names are excluded, but a longer word is not: "Monaco" matches just three
    // of its six letters and still counts as a zone.
    return !word.empty() && is_letter(word.front()) && !is_shorthand(word) &&
           !(weekday_at(word) && weekday_at(word)->second == word.size());
}

void append_field(std::string &out, const CalendarField &field, const FieldRule &rule)
{
    // systemd prints the seconds as "*" whenever every whole second comes
    // first, whatever follows.
    if (field.empty() || (rule.unit != 1 && field.front() == CalendarRange{0, std::nullopt, rule.unit})) {
        out += '*';
        return;
    }
    for (const CalendarRange &range : field) {
        if (&range != &field.front())
            out += ',';
        out += range_text(range, rule);
    }
}

// Runs of three days or more as "Mon..Wed", shorter ones day by day.
void append_weekdays(std::string &out, unsigned weekdays)
{
    bool first = true;
    for (int day = 0; day < 7;) {
        if (!(weekdays & (1u << day))) {
            day++;
            continue;
        }
        int last = day;
        while (last + 1 < 7 && (weekdays & (1u << (last + 1))))
            last++;
        out += first ? "" : ",";
        out += kWeekdayNames[day][1];
        // Monday to Friday prints as "Mon..Fri", while Monday, Tuesday, Thursday and Friday form
        // two runs of two and print as "Mon,Tue,Thu,Fri".
        if (last > day)
            out += std::string(last - day > 1 ? ".." : ",") + std::string(kWeekdayNames[last][1]);
        first = false;
        day = last + 1;
    }
}

}  // namespace

std::optional<CalendarExpression> parse_calendar_expression(std::string_view text, std::string &what)
{
    CalendarExpression expression;
    std::string_view body = text;
    std::string_view last_word;
    // UTC is matched in any case and stored in capitals, whereas the name of another zone is kept
    // as written.
    if (body.size() >= 4 && equal_ignoring_case(body.substr(body.size() - 4), " UTC")) {
        expression.zone_name = "UTC";
        expression.zone = shared_zone(&TimeZone::utc());
        body.remove_suffix(4);
    } else if (std::size_t space = body.rfind(' '); space != std::string_view::npos) {
        // This may just as well be a time or a date. If it names no zone the body stays whole, and
        // the word is remembered for the error message below.
        last_word = body.substr(space + 1);
        if (std::shared_ptr<const TimeZone> zone = shared_zone(create_named_zone(last_word))) {
            expression.zone_name = last_word;
            expression.zone = std::move(zone);
            body = body.substr(0, space);
            // Cleared because the zone was accepted, so a later failure must not be blamed on it.
            last_word = {};
        }
    }
    if (body.empty()) {
        what = text.empty() ? "empty expression" : "no date or time before the time zone";
        return std::nullopt;
    }
    if (!read_body(body, expression, what)) {
        CalendarExpression before;
        std::string ignored;
        // The length cannot wrap below zero: the body is not empty here, and a last word that is
        // set has a space before it.
        std::string_view rest = body.substr(0, body.size() - last_word.size() - 1);
        // Parses again into a scratch expression without the last word. If that succeeds, the word
        // was the trouble and is reported as a zone; otherwise the message from the first attempt
        // stands.
        if (looks_like_zone(last_word) && read_body(rest, before, ignored))
            what = (last_word.starts_with("right/") ? "unsupported leap-second time zone " : "unknown time zone ") +
                   quoted(last_word);
        return std::nullopt;
    }
    // Naming all seven days restricts nothing, so "Mon..Sun" gets the same mask as no weekdays and
    // prints without a prefix.
    if (expression.weekdays == kEveryWeekday)
        expression.weekdays = 0;
    // With "*" as the day the direction of counting has no effect, so "1~*" and "1-*" give the
    // same expression.
    if (expression.days.empty())
        expression.days_from_month_end = false;
    return expression;
}

// Writes the date and time fields out in full, including those the text left out: "Mon 12:30"
// becomes "Mon *-*-* 12:30:00". Weekdays and the zone appear just where they are set.
std::string normalized(const CalendarExpression &expression)
{
    std::string out;
    if (expression.weekdays != 0) {
        append_weekdays(out, expression.weekdays);
        out += ' ';
    }
    append_field(out, expression.years, kYear);
    out += '-';
    append_field(out, expression.months, kMonth);
    out += expression.days_from_month_end ? '~' : '-';
    append_field(out, expression.days, kDay);
    out += ' ';
    append_field(out, expression.hours, kHour);
    out += ':';
    append_field(out, expression.minutes, kMinute);
    out += ':';
    append_field(out, expression.microseconds, kSecond);
    if (!expression.zone_name.empty())
        out += ' ' + expression.zone_name;
    return out;
}

}  // namespace morrow
