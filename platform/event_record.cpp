/*
 * Looks up a value of an event record by key. Each known key is tried by address first, then by
 * text, so an equal string made elsewhere also matches.
 */
#include "platform/event_record.h"

#include "platform/power_event.h"

namespace morrow {

const void *EventRecord::value(const String &key) const
{
    // A missing time is held as 0.0, itself a real instant, so has_time_ decides.
    if (&key == kPowerEventTimeKey || key.utf8() == kPowerEventTimeKey->utf8())
        return has_time_ ? &time_ : nullptr;
    if (&key == kPowerEventScheduledByKey || key.utf8() == kPowerEventScheduledByKey->utf8())
        return scheduled_by_;
    if (&key == kPowerEventTypeKey || key.utf8() == kPowerEventTypeKey->utf8())
        return event_type_;
    return nullptr;
}

}  // namespace morrow

const void *CFDictionaryGetValue(CFDictionaryRef record, const void *key)
{
    return record->value(*static_cast<CFStringRef>(key));
}
