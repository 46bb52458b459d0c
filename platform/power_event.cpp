#include "platform/power_event.h"

const PowerEventType kPowerEventTypes[kPowerEventTypeCount] = {
    {"wake", CFSTR("wake")},
    {"poweron", CFSTR("poweron")},
    {"wakepoweron", CFSTR("wakepoweron")},
    {"sleep", CFSTR("sleep")},
    {"shutdown", CFSTR("shutdown")},
};

const CFStringRef kPowerEventTimeKey = CFSTR("time");
const CFStringRef kPowerEventScheduledByKey = CFSTR("scheduledby");
const CFStringRef kPowerEventTypeKey = CFSTR("eventtype");
