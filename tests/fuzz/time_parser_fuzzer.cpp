// Fuzzes morrowset's time parser and checks every answer against a second
// reading of the grammar, written separately here: the two must accept the
// same texts and, in UTC with the clock pinned, give the same instant.
#include <stdint.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "fixed_clock.h"
#include "morrowset/time_parser.h"
#include "platform/date.h"

namespace {

// The .75 shows what an answer does with the clock's fraction: offsets in minutes keep it, and a
// time of day gives whole seconds.
constexpr double kNow = 819000000.75;  // 2026-12-15 14:00:00.75 UTC
constexpr int64_t kMax = INT32_MAX;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A cursor over the text; a number is the longest run of digits.
struct Cursor {
    const std::string &text;
    size_t at = 0;

    // The text holds no NUL byte, so the '\0' given at the end equals no character that take is
    // asked for.
    char peek() const { return at < text.size() ? text[at] : '\0'; }
    bool at_end() const { return at >= text.size(); }
    bool take(char c)
    {
        if (peek() != c)
            return false;
        at++;
        return true;
    }
    void skip_space()
    {
        while (!at_end() && is_space(text[at]))
            at++;
    }
    // The number's value, or -1 for no digits, -2 for a value past INT32_MAX.
    int64_t number()
    {
        size_t start = at;
        int64_t value = 0;
        bool too_large = false;
        while (!at_end() && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + (text[at] - '0');
            if (value > kMax) {
                // Clamping keeps value * 10 + 9 far inside int64_t however long the run is, while
                // the cursor still moves past every digit.
                too_large = true;
                value = kMax;
            }
            at++;
        }
        if (at == start)
            return -1;
        return too_large ? -2 : value;
    }
};

bool leap(int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int64_t month_length(int64_t year, int64_t month)
{
    static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : lengths[month - 1];
}

// Leap years in 1..year, for year >= 0.
int64_t leaps_through(int64_t year)
{
    return year / 4 - year / 100 + year / 400;
}

// Days from 2001-01-01 to year-month-day, counted from whole years and
// the months before.
int64_t days_since_2001(int64_t year, int64_t month, int64_t day)
{
    int64_t days = (year - 2001) * 365;
    // Leap days before the year, less the 485 through 2000: 0 for 2001, 1 for 2005. Year 0 is
    // itself a leap year that leaps_through does not count, hence the extra day off.
    days += year >= 1 ? leaps_through(year - 1) - leaps_through(2000) : -leaps_through(2000) - 1;
    for (int64_t m = 1; m < month; m++)
        days += month_length(year, m);
    return days + day - 1;
}

bool valid_time(int64_t hour, int64_t minute, int64_t second)
{
    return hour <= 23 && minute <= 59 && second <= 59;
}

// Holds for b > 0: -1 / 86400 truncates to 0, and the remainder lowers it to -1.
int64_t floor_div(int64_t a, int64_t b)
{
    return a / b - (a % b != 0 && a < 0);
}

// Hour, minute and an optional second: "H:M:S rest", or "H:M" or "H:M:"
// with nothing after it.
bool clock_reading(Cursor &c, int64_t out[3])
{
    out[0] = c.number();
    if (out[0] < 0 || !c.take(':'))
        return false;
    out[1] = c.number();
    if (out[1] < 0)
        return false;
    out[2] = 0;
    if (c.at_end())
        return true;
    if (!c.take(':'))
        return false;
    if (c.at_end())
        return true;
    // Whatever follows the second is left unread, so "9:0:0 x" is accepted but "9:0 x" is not.
    out[2] = c.number();
    return out[2] >= 0;
}

std::optional<double> reference(const std::string &text)
{
    if (text.empty())
        return std::nullopt;
    {
        Cursor c{text};
        int64_t minutes = c.number();
        c.skip_space();
        // A bare count of minutes. 35791394 is the largest accepted, as 35791394 * 60 = 2147483640
        // fits INT32_MAX; other texts fall through to a fresh cursor.
        if (minutes >= 0 && c.at_end())
            return minutes * 60 > kMax ? std::nullopt : std::optional<double>(kNow + double(minutes * 60));
    }
    if (text[0] >= '0' && text[0] <= '9') {
        Cursor c{text};
        int64_t year = c.number(), month, day, clock[3];
        if (year < 0 || !c.take('-') || (month = c.number()) < 0 || !c.take('-') || (day = c.number()) < 0)
            return std::nullopt;
        c.skip_space();
        if (!clock_reading(c, clock))
            return std::nullopt;
        // The month's range comes first, so that month_length is not called with an index outside
        // its table.
        if (month < 1 || month > 12 || day < 1 || day > month_length(year, month) ||
            !valid_time(clock[0], clock[1], clock[2]))
            return std::nullopt;
        int64_t seconds = days_since_2001(year, month, day) * 86400 + clock[0] * 3600 + clock[1] * 60 + clock[2];
        return double(seconds);
    }
    if (text[0] != '+')
        return std::nullopt;
    Cursor c{text, 1};
    int64_t days = c.number();
    if (days < 0)
        return std::nullopt;
    c.skip_space();
    int64_t whole = static_cast<int64_t>(std::floor(kNow));
    if (c.take('+')) {
        int64_t minutes = c.number();
        c.skip_space();
        if (minutes < 0 || !c.at_end())
            return std::nullopt;
        // Whole seconds are summed as integers and the fraction added last, so the sum is exact.
        return double(whole + days * 86400 + minutes * 60) + (kNow - std::floor(kNow));
    }
    int64_t clock[3];
    if (!clock_reading(c, clock) || !valid_time(clock[0], clock[1], clock[2]))
        return std::nullopt;
    // The offset counts from midnight UTC: 819000000 lies in day 9479, so "+1 9:0:0" gives 9480 *
    // 86400 + 32400 = 819104400.
    int64_t day = floor_div(whole, 86400) + days;
    return double(day * 86400 + clock[0] * 3600 + clock[1] * 60 + clock[2]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Local time must be UTC before the first parse, because the reference does no zone
    // conversion.
    setenv("TZ", "UTC", 1);
    morrow::test::fixed_now = kNow;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The parser takes a C string, so the input is cut at its first NUL and both readings see the
    // same text.
    std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    CFDateRef date = CFDateCreateWithParsingArg(text.c_str());
    std::optional<double> expected = reference(text);
    // True when just one of the two accepts the text.
    if (!date != !expected)
        abort();
    if (date) {
        if (CFDateGetAbsoluteTime(date) != *expected)
            abort();
        CFRelease(date);
    }
    return 0;
}
