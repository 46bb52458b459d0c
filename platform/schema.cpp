#include "platform/schema.h"

namespace morrow {
namespace {

std::string state_list()
{
    std::string list;
    for (const char *word : kStateWords)
        list += std::string(list.empty() ? "'" : ", '") + word + "'";
    return list;
}

}  // namespace

std::vector<std::string> schema_steps()
{
    return {
        // seq orders events of the same time by registration. The table is
        // kept in (time, seq) order, so a copy reads it front to back with
        // no sorting.
        "CREATE TABLE event ("
        " time REAL NOT NULL,"
        " seq INTEGER NOT NULL,"
        " scheduledby TEXT,"
        " eventtype TEXT NOT NULL,"
        " PRIMARY KEY (time, seq)"
        ") WITHOUT ROWID;"
        "CREATE UNIQUE INDEX event_identity ON event (time, eventtype, scheduledby);"
        "PRAGMA application_id = " +
            std::to_string(kApplicationId) + ";",
        // What the service made of each event.
        "ALTER TABLE event ADD COLUMN state TEXT NOT NULL DEFAULT '" + std::string(kStateWords[0]) +
            "' CHECK (state IN (" + state_list() + "));",
        // The instant the RTC's wake alarm was last set for: the alarm
        // outlives the service that set it, across a power-off.
        "CREATE TABLE rtc_alarm (time REAL NOT NULL);",
        // One row: the next key. A key is never given twice, so that a
        // process holding an older copy of the list can never take a new
        // event for the cancelled one it read: keys go on from the highest
        // ever seen.
        "CREATE TABLE store (next_seq INTEGER NOT NULL);"
        "INSERT INTO store SELECT coalesce((SELECT max(seq) FROM event), 0) + 1;",
        // Repeating rules, apart from the one-shot events that older
        // readers list. An id is never given again, so that a process
        // holding an older copy cannot advance a new rule for a removed
        // one. since: the instant up to which occurrences are settled
        // (carried out, missed, or before the rule was added); it only
        // moves forward, each move one conditional update.
        "CREATE TABLE rule ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " eventtype TEXT NOT NULL,"
        " scheduledby TEXT NOT NULL,"
        " calendar TEXT NOT NULL,"
        " zone TEXT NOT NULL,"
        " since REAL NOT NULL"
        ");"
        "CREATE UNIQUE INDEX rule_identity ON rule (eventtype, scheduledby, calendar, zone);",
    };
}

}  // namespace morrow
