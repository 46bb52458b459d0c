// The power manager's interface: the event types, the record keys, and the
// three operations on the machine-wide list of scheduled power events.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/array.h"
#include "platform/date.h"
#include "platform/string.h"

namespace morrow {

// The five event types, in the order of their table.
enum class EventType { wake, poweron, wakepoweron, sleep, shutdown };

}  // namespace morrow

struct PowerEventType {
    morrow::EventType type;
    const char *word;  // as stored and shown
    CFStringRef string;
};

// The five event types, in the order in which both programs test a word,
// each at the index of its EventType: the one table of their words.
inline constexpr int kPowerEventTypeCount = 5;
extern const PowerEventType kPowerEventTypes[kPowerEventTypeCount];

// The type whose word this is, exactly; null for any other text.
const PowerEventType *find_power_event_type(std::string_view word);

namespace morrow {

// The word of a type, as stored and shown.
const char *type_word(EventType type);

// Whether a stored or given word is the word of `type`.
bool is_type(std::string_view word, EventType type);

}  // namespace morrow

// Keys of a scheduled event record.
extern const CFStringRef kPowerEventTimeKey;         // "time", a date
extern const CFStringRef kPowerEventScheduledByKey;  // "scheduledby", a string; may be absent
extern const CFStringRef kPowerEventTypeKey;         // "eventtype", a string

using IOReturn = std::int32_t;
inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kPowerEventBadArgument = 1;  // missing argument or unknown type
inline constexpr IOReturn kPowerEventNotPermitted = 2; // the caller may not change the list
inline constexpr IOReturn kPowerEventNotFound = 3;     // no such event to cancel
inline constexpr IOReturn kPowerEventStoreFailed = 4;  // the list could not be read or written

// Adds an event; one identical in time, name and type to a listed event is
// kept once. kIOReturnSuccess means the change is on disk.
IOReturn IOPMSchedulePowerEvent(CFDateRef time, CFStringRef scheduled_by, CFStringRef event_type);

// The list in time order, ties in the order of registration; an empty list
// when nothing was ever scheduled; null when the list cannot be read.
CFArrayRef IOPMCopyScheduledPowerEvents();

// Removes one event with exactly this time, name and type; the empty name
// also matches an event registered without one. kIOReturnSuccess only when
// an event was removed.
IOReturn IOPMCancelScheduledPowerEvent(CFDateRef time, CFStringRef scheduled_by, CFStringRef event_type);

// Why the last of this process's operations on the list failed: the
// store's path and the reason. Empty before any failure.
const char *PowerEventLastError();
