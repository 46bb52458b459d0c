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
    // processes may change it; a fresh copy as long as the one before
    // means the cancellation changed nothing, and ends the run.
    CFIndex remembered = 0;
    int refused;
    for (;;) {
        refused = 0;
        CFArrayRef list = IOPMCopyScheduledPowerEvents();
        if (list == NULL)
            break;
        CFIndex count = CFArrayGetCount(list);
        if (remembered > 0 && count == remembered)
            count = 0;
        else
            remembered = count;

        int cancelled = 0;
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

            if (IOPMCancelScheduledPowerEvent(time, scheduled_by, event_type) == kIOReturnSuccess) {
                cancelled = 1;
                break;
            }
            refused++;
        }
        CFRelease(list);
        if (!cancelled)
            break;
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
