// Scheduled event records: the dictionaries that a copy of the schedule
// holds, read by the keys "time", "scheduledby" and "eventtype".
#pragma once

#include <optional>
#include <string>

#include "platform/date.h"
#include "platform/string.h"

namespace morrow {

class EventRecord : public Object {
public:
    // A missing value stays missing: reading its key gives null.
    EventRecord(std::optional<CFAbsoluteTime> time, std::optional<std::string> scheduled_by,
                std::optional<std::string> event_type);

    const void *value(const String &key) const;

private:
    // The values live inside the record, so that a copy of a long list
    // costs one allocation per record at most.
    Date time_;
    String scheduled_by_;
    String event_type_;
    bool has_time_;
    bool has_scheduled_by_;
    bool has_event_type_;
};

}  // namespace morrow

using CFDictionaryRef = const morrow::EventRecord *;

// The value under the key, borrowed from the record, or null when the
// record has none.
const void *CFDictionaryGetValue(CFDictionaryRef record, const void *key);
