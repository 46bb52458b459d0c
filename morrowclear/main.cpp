// morrowclear: cancel scheduled power events.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/power_event.h"

static const char kUsage[] =
    "usage: morrowclear [ -n <name> ] <type>\n"
    "cancel the events with <type> whose registered name is <name>\n"
    "if <name> is omitted, cancel the all events with <type>\n"
    "\t<type> ::= wake | poweron | wakepoweron | sleep | shutdown | all | past\n";

static void usage(void)
{
    fprintf(stderr, "%s", kUsage);
    exit(2);
}

static int same_string(CFStringRef a, CFStringRef b)
{
    if (a == NULL || b == NULL)
        return a == b;
    return CFStringCompare(a, b, 0) == kCFCompareEqualTo;
}

// Whether the list holds an event with this time, name and type. The list
// is in time order, so the search ends at the first later event.
static int holds(CFArrayRef list, CFDateRef time, CFStringRef scheduled_by, CFStringRef event_type)
{
    for (CFIndex j = 0; j < CFArrayGetCount(list); j++) {
        CFDictionaryRef record = (CFDictionaryRef)CFArrayGetValueAtIndex(list, j);
        CFDateRef at = (CFDateRef)CFDictionaryGetValue(record, kPowerEventTimeKey);
        CFStringRef by = (CFStringRef)CFDictionaryGetValue(record, kPowerEventScheduledByKey);
        if (by == NULL)
            by = CFSTR("");
        if (time != NULL && at != NULL) {
            CFComparisonResult order = CFDateCompare(at, time, NULL);
            if (order == kCFCompareGreaterThan)
                return 0;
            if (order != kCFCompareEqualTo)
                continue;
        } else if (time != at) {
            continue;
        }
        if (same_string(by, scheduled_by) &&
            same_string((CFStringRef)CFDictionaryGetValue(record, kPowerEventTypeKey), event_type))
            return 1;
    }
    return 0;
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
    if (argc < 1)
        usage();

    CFStringRef type = NULL;
    int past = 0;
    for (int i = 0; i < kPowerEventTypeCount; i++) {
        if (strcmp(argv[0], kPowerEventTypes[i].word) == 0) {
            type = kPowerEventTypes[i].string;
            break;
        }
    }
    if (type == NULL) {
        if (strcmp(argv[0], "past") == 0)
            past = 1;
        else if (strcmp(argv[0], "all") != 0)
            usage();
    }

    // Read once: an event that comes due while the run goes on stays.
    CFDateRef reference = NULL;
    if (past) {
        reference = CFDateCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent());
        if (reference == NULL) {
            fprintf(stderr, "morrowclear: cannot make the reference date\n");
            exit(1);
        }
    }
    // Going on without the name would cancel the events of every name.
    CFStringRef name = NULL;
    if (name_option != NULL) {
        name = CFStringCreateWithCString(kCFAllocatorDefault, name_option, kCFStringEncodingMacRoman);
        if (name == NULL) {
            fprintf(stderr, "morrowclear: cannot make the registered name\n");
            exit(1);
        }
    }

    // The list is copied afresh after every cancellation, as other
    // processes may change it. A fresh copy that still holds the event just
    // cancelled means the cancellation took no effect, and ends the run;
    // if the power manager had answered that there was no such event, that
    // event is one it cannot cancel. The list the cancelled event came
    // from is kept until then, as its values are borrowed from it.
    CFArrayRef previous = NULL;
    IOReturn cancelled_status = kIOReturnSuccess;
    CFDateRef cancelled_time = NULL;
    CFStringRef cancelled_name = NULL;
    CFStringRef cancelled_type = NULL;
    int refused;
    for (;;) {
        refused = 0;
        CFArrayRef list = IOPMCopyScheduledPowerEvents();
        if (list == NULL) {
            fprintf(stderr, "morrowclear: cannot read the schedule: %s\n", PowerEventLastError());
            exit(1);
        }
        CFIndex count = CFArrayGetCount(list);
        if (previous != NULL) {
            if (holds(list, cancelled_time, cancelled_name, cancelled_type)) {
                count = 0;
                if (cancelled_status != kIOReturnSuccess)
                    refused = 1;
            }
            CFRelease(previous);
            previous = NULL;
        }

        for (CFIndex j = 0; j < count; j++) {
            CFDictionaryRef record = (CFDictionaryRef)CFArrayGetValueAtIndex(list, j);
            CFDateRef time = (CFDateRef)CFDictionaryGetValue(record, kPowerEventTimeKey);
            CFStringRef scheduled_by = (CFStringRef)CFDictionaryGetValue(record, kPowerEventScheduledByKey);
            CFStringRef event_type = (CFStringRef)CFDictionaryGetValue(record, kPowerEventTypeKey);
            if (scheduled_by == NULL)
                scheduled_by = CFSTR("");

            // A filter that needs a value the record lacks does not match.
            if (past && (time == NULL || CFDateCompare(time, reference, NULL) == kCFCompareGreaterThan))
                continue;
            if (type != NULL && (event_type == NULL || CFStringCompare(event_type, type, 0) != kCFCompareEqualTo))
                continue;
            if (name != NULL && CFStringCompare(scheduled_by, name, 0) != kCFCompareEqualTo)
                continue;

            // An event that another process removed first is gone, as
            // asked: not a refusal.
            IOReturn status = IOPMCancelScheduledPowerEvent(time, scheduled_by, event_type);
            if (status == kIOReturnSuccess || status == kPowerEventNotFound) {
                previous = list;
                cancelled_status = status;
                cancelled_time = time;
                cancelled_name = scheduled_by;
                cancelled_type = event_type;
                break;
            }
            refused++;
        }
        if (previous == NULL) {
            CFRelease(list);
            break;
        }
    }

    if (name != NULL)
        CFRelease(name);
    if (reference != NULL)
        CFRelease(reference);
    if (refused != 0) {
        fprintf(stderr, "%d event%s cannot be canceled\n", refused, refused > 1 ? "s" : "");
        exit(1);
    }
    exit(0);
}
