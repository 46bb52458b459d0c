// Scheduled event records: the dictionaries that a copy of the schedule
// holds, read by the keys "time", "scheduledby" and "eventtype".
#pragma once

#include <optional>

#include "platform/date.h"
#include "platform/string.h"

namespace morrow {

class EventRecord : public Object {
public:
    // Null strings are missing values, and so is a missing time: reading
    // their keys gives null. The strings belong to the list that holds
    // the record.
    EventRecord(std::optional<CFAbsoluteTime> time, const String *scheduled_by, const String *event_type)
        : Object(Lifetime::unowned),
          time_(Lifetime::unowned, time.value_or(0.0)),
          has_time_(time.has_value()),
          scheduled_by_(scheduled_by),
          event_type_(event_type) {}

    const void *value(const String &key) const;

private:
    Date time_;
    bool has_time_;
    const String *scheduled_by_;
    const String *event_type_;
};

}  // namespace morrow

using CFDictionaryRef = const morrow::EventRecord *;

// The value under the key, borrowed from the record, or null when the
// record has none.
const void *CFDictionaryGetValue(CFDictionaryRef record, const void *key);
