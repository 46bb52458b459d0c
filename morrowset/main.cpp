// morrowset: schedule power events with the power manager.
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/calendar.h"
#include "platform/power_event.h"
#include "morrowset/time_parser.h"

static const char kUsage[] =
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

static void usage(void)
{
    fprintf(stderr, "%s", kUsage);
    exit(2);
}

// The value of the digits at text, 0 when there are none. A value beyond
// INT32_MAX gives -1, so that no number wraps into another.
int32_t parse_num(const char *text, const char **end_out)
{
    int32_t value = 0;
    int too_large = 0;
    const char *p = text;
    for (; *p != '\0' && isdigit((unsigned char)*p); p++) {
        int digit = *p - '0';
        if (value > (INT32_MAX - digit) / 10)
            too_large = 1;
        else
            value = value * 10 + digit;
    }
    if (end_out != NULL)
        *end_out = p;
    return too_large ? -1 : value;
}

// Reads up to count numbers, each followed by its separator; returns how
// many were read. A number out of range ends the scan as a missing one
// does, at its first digit.
int32_t parse_nums(const char *text, const char *separators, int32_t count, int32_t *values,
                   const char **end_out)
{
    const char *start = text;
    const char *end = text;
    int32_t i = 0;
    while (i < count) {
        int32_t value = parse_num(start, &end);
        if (value < 0) {
            value = 0;
            end = start;
        }
        values[i] = value;
        if (end == start)
            break;
        char separator = separators[i];
        i++;
        if (separator == 0) {
            while (isspace((unsigned char)*end))
                end++;
        } else if (*end == separator) {
            end++;
        } else {
            break;
        }
        start = end;
    }
    if (end_out != NULL)
        *end_out = end;
    return i;
}

// The date that a time operand names, or NULL when it names none. The
// caller releases the date.
CFDateRef CFDateCreateWithParsingArg(const char *text)
{
    CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
    int32_t values[6];
    const char *end;

    if (*text == '\0')
        return NULL;

    if (parse_nums(text, kSingle, 1, values, &end) == 1 && *end == '\0') {
        // Minutes whose seconds pass INT32_MAX would wrap into the past.
        if (values[0] > INT32_MAX / 60)
            return NULL;
        return CFDateCreate(kCFAllocatorDefault, now + (double)(values[0] * 60));
    }

    values[5] = 0;
    int32_t count = parse_nums(text, kDateTime, 6, values, &end);
    if (count == 6 || (count == 5 && *end == '\0')) {
        if (values[1] > 127 || values[2] > 127 || values[3] > 127 || values[4] > 127)
            return NULL;
        CFGregorianDate date;
        date.year = values[0];
        date.month = (int8_t)values[1];
        date.day = (int8_t)values[2];
        date.hour = (int8_t)values[3];
        date.minute = (int8_t)values[4];
        date.second = (double)values[5];
        if (!CFGregorianDateIsValid(date, kCFGregorianAllUnits))
            return NULL;
        CFTimeZoneRef zone = CFTimeZoneCopyDefault();
        CFAbsoluteTime at = CFGregorianDateGetAbsoluteTime(date, zone);
        CFRelease(zone);
        return CFDateCreate(kCFAllocatorDefault, at);
    }

    if (*text != '+')
        return NULL;
    if (parse_nums(text + 1, kSingle, 1, values, &end) != 1)
        return NULL;
    int32_t days = values[0];
    const char *rest = end;
    int32_t minutes = 0;
    int32_t time_of_day[3];
    int relative_minutes = *rest == '+';
    if (relative_minutes) {
        if (parse_nums(rest + 1, kSingle, 1, values, &end) != 1 || *end != '\0')
            return NULL;
        minutes = values[0];
    } else {
        time_of_day[2] = 0;
        count = parse_nums(rest, kTimeOfDay, 3, time_of_day, &end);
        if (!(count == 3 || (count == 2 && *end == '\0')))
            return NULL;
    }

    CFGregorianUnits units = {0, 0, days, 0, minutes, 0.0};
    CFTimeZoneRef zone = CFTimeZoneCopyDefault();
    CFAbsoluteTime at;
    if (relative_minutes) {
        at = CFAbsoluteTimeAddGregorianUnits(now, zone, units);
    } else {
        // The days are counted on the calendar from today's date, in UTC
        // where no clock change can move them: a change that skips the
        // local midnight must not move the time of day to another day.
        CFGregorianDate date = CFAbsoluteTimeGetGregorianDate(now, zone);
        date.hour = 0;
        date.minute = 0;
        date.second = 0.0;
        CFAbsoluteTime day = CFAbsoluteTimeAddGregorianUnits(CFGregorianDateGetAbsoluteTime(date, NULL), NULL, units);
        date = CFAbsoluteTimeGetGregorianDate(day, NULL);
        if (time_of_day[0] > 127 || time_of_day[1] > 127) {
            CFRelease(zone);
            return NULL;
        }
        date.hour = (int8_t)time_of_day[0];
        date.minute = (int8_t)time_of_day[1];
        date.second = (double)time_of_day[2];
        if (!CFGregorianDateIsValid(date, kCFGregorianAllUnits)) {
            CFRelease(zone);
            return NULL;
        }
        at = CFGregorianDateGetAbsoluteTime(date, zone);
    }
    CFRelease(zone);
    return CFDateCreate(kCFAllocatorDefault, at);
}

int main(int argc, char *argv[])
{
    const char *name_option = NULL;
    int option;

    // "+": options end at the first operand; nothing is reordered.
    while ((option = getopt(argc, argv, "+n:")) != -1) {
        if (option == 'n')
            name_option = optarg;
        else
            usage();
    }
    argc -= optind;
    argv += optind;
    if (argc < 2)
        usage();

    CFStringRef name = CFSTR("morrowset");
    if (name_option != NULL) {
        name = CFStringCreateWithCString(kCFAllocatorDefault, name_option, kCFStringEncodingMacRoman);
        if (name == NULL) {
            fprintf(stderr, "morrowset: cannot make the registered name\n");
            exit(1);
        }
    }

    while (argc >= 2) {
        CFStringRef type = NULL;
        for (int i = 0; i < kPowerEventTypeCount; i++) {
            if (strcmp(argv[0], kPowerEventTypes[i].word) == 0) {
                type = kPowerEventTypes[i].string;
                break;
            }
        }
        if (type == NULL)
            usage();
        CFDateRef date = CFDateCreateWithParsingArg(argv[1]);
        if (date == NULL)
            usage();
        IOReturn status = IOPMSchedulePowerEvent(date, name, type);
        CFRelease(date);
        if (status != kIOReturnSuccess)
            fprintf(stderr, "IOPMSchedulePowerEvent %s %s failed\n", argv[0], argv[1]);
        argc -= 2;
        argv += 2;
    }

    if (name_option != NULL)
        CFRelease(name);
    exit(0);
}
