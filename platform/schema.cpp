#include "platform/schema.h"

namespace morrow {
namespace {

template <std::size_t N>
std::string word_list(const char *const (&words)[N])
{
    std::string list;
    for (const char *word : words)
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
            "' CHECK (state IN (" + word_list(kStateWords) + "));",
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
        // What the machine did at each wake or power-on event's time, once
        // the service decided it (none before, and none for other types):
        // the outcome, when the machine came up (as event times), and what
        // woke it or why it is not known; for a rule, its latest
        // occurrence with an outcome. And the service's own record of the
        // machine, which outlives the boot: since when it has one, what it
        // last saw of the boot it ran in (an instant on the wall clock and
        // on that boot's CLOCK_BOOTTIME, which a clock set later does not
        // move; the time asleep in that boot so far; and whether a sleep
        // or shutdown was starting, or the service stopping), and the
        // spans of the last day when the machine was asleep, off, or out
        // of its sight.
        "ALTER TABLE event ADD COLUMN outcome TEXT CHECK (outcome IN (" + word_list(kOutcomeWords) + "));"
        "ALTER TABLE event ADD COLUMN came_up REAL;"
        "ALTER TABLE event ADD COLUMN outcome_reason TEXT;"
        "CREATE TABLE rule_outcome ("
        " rule INTEGER PRIMARY KEY,"
        " time REAL NOT NULL,"
        " state TEXT NOT NULL CHECK (state IN (" + word_list(kStateWords) + ")),"
        " outcome TEXT NOT NULL CHECK (outcome IN (" + word_list(kOutcomeWords) + ")),"
        " came_up REAL,"
        " outcome_reason TEXT NOT NULL"
        ");"
        "CREATE TABLE machine ("
        " since_wall REAL NOT NULL, since_boottime REAL NOT NULL, since_boot TEXT NOT NULL,"
        " seen_wall REAL NOT NULL, seen_boottime REAL NOT NULL, seen_boot TEXT NOT NULL,"
        " asleep REAL NOT NULL,"
        " going TEXT NOT NULL CHECK (going IN (" + word_list(kGoingWords) + ")),"
        " armed REAL"
        ");"
        "CREATE TABLE machine_span ("
        " kind TEXT NOT NULL CHECK (kind IN (" + word_list(kSpanWords) + ")),"
        " down_wall REAL NOT NULL, down_boottime REAL NOT NULL, down_boot TEXT NOT NULL,"
        " up_wall REAL NOT NULL, up_boottime REAL NOT NULL, up_boot TEXT NOT NULL,"
        " reason TEXT NOT NULL,"
        " armed REAL"
        ");",
    };
}

}  // namespace morrow
