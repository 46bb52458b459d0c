/*
 * Holds the event types in one table and searches it by word or indexes it by type. type_word uses
 * the enum value as the index, so the rows must stay in the order of EventType.
 */
#include "platform/power_event.h"

const PowerEventType kPowerEventTypes[kPowerEventTypeCount] = {
    {morrow::EventType::wake, "wake", CFSTR("wake")},
    {morrow::EventType::poweron, "poweron", CFSTR("poweron")},
    {morrow::EventType::wakepoweron, "wakepoweron", CFSTR("wakepoweron")},
    {morrow::EventType::sleep, "sleep", CFSTR("sleep")},
    {morrow::EventType::shutdown, "shutdown", CFSTR("shutdown")},
};

const CFStringRef kPowerEventTimeKey = CFSTR("time");
const CFStringRef kPowerEventScheduledByKey = CFSTR("scheduledby");
const CFStringRef kPowerEventTypeKey = CFSTR("eventtype");

const PowerEventType *find_power_event_type(std::string_view word)
{
    // Case and length count: "Wake" finds nothing and the result is null.
    for (const PowerEventType &type : kPowerEventTypes)
        if (word == type.word)
            return &type;
    return nullptr;
}

const char *morrow::type_word(EventType type)
{
    return kPowerEventTypes[static_cast<int>(type)].word;
}

bool morrow::is_type(std::string_view word, EventType type)
{
    return word == type_word(type);
}
