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

const PowerEventType *find_power_event_type(std::string_view word)
{
    for (const PowerEventType &type : kPowerEventTypes)
        if (word == type.word)
            return &type;
    return nullptr;
}
