#include "platform/event_record.h"

#include "platform/power_event.h"

namespace morrow {

EventRecord::EventRecord(std::optional<CFAbsoluteTime> time, std::optional<std::string> scheduled_by,
                         std::optional<std::string> event_type)
    : Object(Lifetime::unowned),
      time_(Lifetime::unowned, time.value_or(0.0)),
      scheduled_by_(Lifetime::unowned, std::move(scheduled_by).value_or("")),
      event_type_(Lifetime::unowned, std::move(event_type).value_or("")),
      has_time_(time.has_value()),
      has_scheduled_by_(scheduled_by.has_value()),
      has_event_type_(event_type.has_value())
{
}

const void *EventRecord::value(const String &key) const
{
    if (&key == kPowerEventTimeKey || key.utf8() == kPowerEventTimeKey->utf8())
        return has_time_ ? &time_ : nullptr;
    if (&key == kPowerEventScheduledByKey || key.utf8() == kPowerEventScheduledByKey->utf8())
        return has_scheduled_by_ ? &scheduled_by_ : nullptr;
    if (&key == kPowerEventTypeKey || key.utf8() == kPowerEventTypeKey->utf8())
        return has_event_type_ ? &event_type_ : nullptr;
    return nullptr;
}

}  // namespace morrow

const void *CFDictionaryGetValue(CFDictionaryRef record, const void *key)
{
    return record->value(*static_cast<CFStringRef>(key));
}
