// The schedule's schema as steps: step i takes a store from version i to
// i + 1, and version 0 is a new, empty database. A step only adds: a
// column or table that older readers do not name leaves them reading what
// they know, so a change to what an existing column means needs a new
// name, which older readers then fail to find.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

namespace morrow {

// "Morw" in the database header marks the file as ours.
inline constexpr int kApplicationId = 0x4d6f7277;

// The version this release writes, and the first ones that have each
// event's state, the RTC alarm, the store's own row (the next key), the
// repeating rules, and the outcomes of wake and power-on events with the
// service's record of the machine.
inline constexpr sqlite3_int64 kSchemaVersion = 6;
inline constexpr sqlite3_int64 kStateVersion = 2;
inline constexpr sqlite3_int64 kAlarmVersion = 3;
inline constexpr sqlite3_int64 kStoreRowVersion = 4;
inline constexpr sqlite3_int64 kRuleVersion = 5;
inline constexpr sqlite3_int64 kOutcomeVersion = 6;

inline constexpr const char *kStateWords[] = {"pending", "done", "missed"};
// In the order of Outcome.
inline constexpr const char *kOutcomeWords[] = {"woke",       "powered-on", "already-awake", "already-on",
                                                "not-woken", "not-powered-on", "unknown"};
// In the order of MachineSpan::Kind and MachineRecord::Going.
inline constexpr const char *kSpanWords[] = {"sleep", "off", "unknown"};
inline constexpr const char *kGoingWords[] = {"running", "sleep", "shutdown", "stop"};

// The SQL of each step, kSchemaVersion of them.
std::vector<std::string> schema_steps();

}  // namespace morrow
