// The outcomes of wake and power-on events and of rules' occurrences in
// the store: the query behind record_outcomes in schedule.h.
#include <sqlite3.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/schedule.h"
#include "platform/schema.h"
#include "platform/store_transaction.h"

namespace morrow {
namespace {

// Binds the outcome, the time the machine came up and the reason at index, index + 1 and index +
// 2. A reset keeps earlier bindings, so an absent time is bound as null; left out, it would carry
// over from the record before.
bool bind_outcome(sqlite3_stmt *statement, int index, const EventOutcome &outcome)
{
    const std::string &reason = outcome.reason;
    // SQLite copies the reason but reads the word in place, so outcome_word must return text that
    // outlives the step.
    return sqlite3_bind_text(statement, index, outcome_word(outcome.outcome), -1, SQLITE_STATIC) == SQLITE_OK &&
           (outcome.came_up ? sqlite3_bind_double(statement, index + 1, *outcome.came_up)
                            : sqlite3_bind_null(statement, index + 1)) == SQLITE_OK &&
           sqlite3_bind_text(statement, index + 2, reason.data(), static_cast<int>(reason.size()), SQLITE_TRANSIENT) ==
               SQLITE_OK;
}

}  // namespace

// Each record goes to the rule statement or the event statement, and only those that changed a row
// end up in taken. An event keeps its first outcome, so a second record for it is passed over
// without an error.
bool record_outcomes(const std::vector<OutcomeRecord> &wanted, std::vector<OutcomeRecord> &taken, std::string &reason)
{
    taken.clear();
    if (wanted.empty())
        return true;
    IOReturn status = write_schedule(false, [&](Store &store, std::vector<ListChange> &changes, IOReturn &) {
        // Emptied at the start of the callback, so that a run after an earlier one does not keep
        // its entries.
        taken.clear();
        changes.clear();
        store.changed();
        Statement event, rule;
        if (auto failure = store.prepare("UPDATE event SET outcome = ?3, came_up = ?4, outcome_reason = ?5"
                                         " WHERE time = ?1 AND seq = ?2 AND outcome IS NULL"
                                         " RETURNING scheduledby, eventtype, state",
                                         event))
            return failure;
        // Only for a rule still kept, and over an earlier occurrence's.
        if (auto failure = store.prepare("INSERT INTO rule_outcome"
                                         " (rule, time, state, outcome, came_up, outcome_reason)"
                                         " SELECT ?1, ?2, ?6, ?3, ?4, ?5"
                                         " WHERE EXISTS (SELECT 1 FROM rule WHERE id = ?1)"
                                         " ON CONFLICT (rule) DO UPDATE SET time = excluded.time,"
                                         " state = excluded.state, outcome = excluded.outcome,"
                                         " came_up = excluded.came_up, outcome_reason = excluded.outcome_reason"
                                         " WHERE excluded.time > rule_outcome.time",
                                         rule))
            return failure;
        for (const OutcomeRecord &record : wanted) {
            sqlite3_stmt *statement = record.rule ? rule.get() : event.get();
            bool bound = sqlite3_reset(statement) == SQLITE_OK && bind_outcome(statement, 3, record.outcome);
            if (record.rule)
                bound = bound && sqlite3_bind_int64(statement, 1, *record.rule) == SQLITE_OK &&
                        sqlite3_bind_double(statement, 2, record.time) == SQLITE_OK &&
                        sqlite3_bind_text(statement, 6, state_word(record.state), -1, SQLITE_STATIC) == SQLITE_OK;
            else
                bound = bound && sqlite3_bind_double(statement, 1, record.time) == SQLITE_OK &&
                        sqlite3_bind_int64(statement, 2, record.seq) == SQLITE_OK;
            if (!bound)
                return store.failure("cannot bind the outcome");
            int rc = sqlite3_step(statement);
            if (record.rule) {
                if (rc != SQLITE_DONE)
                    return store.failure("cannot record the outcome");
                // No row changes when the rule is gone or its stored outcome is as late or later.
                // With 200 stored, a record at 100 or 200 is passed over and one at 300 replaces
                // it.
                if (sqlite3_changes(store.db()) == 1) {
                    taken.push_back(record);
                    store.rules_changed();
                }
                continue;
            }
            if (rc == SQLITE_ROW) {
                // These texts are valid only until the next step, so they are copied into the
                // event before the statement goes on. A null name stays apart from an empty one.
                auto name = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
                auto type = reinterpret_cast<const char *>(sqlite3_column_text(statement, 1));
                auto state = reinterpret_cast<const char *>(sqlite3_column_text(statement, 2));
                ScheduledEvent changed{record.time, record.seq,
                                       name ? std::optional<std::string>(name) : std::nullopt, type ? type : "",
                                       EventState::pending, record.outcome};
                state_from_word(state ? state : "", changed.state);
                changes.push_back({ListChange::Kind::outcome, std::move(changed)});
                taken.push_back(record);
                // RETURNING yields the row first; a further step has to reach SQLITE_DONE before
                // the update counts as finished.
                rc = sqlite3_step(statement);
            }
            if (rc != SQLITE_DONE)
                return store.failure("cannot record the outcome");
        }
        // The full type is needed: the lambda's return type is deduced, and std::nullopt would
        // differ from the other returns.
        return std::optional<Failure>();
    });
    // The callback sets no result of its own, so this one comes from write_schedule and counts as
    // nothing to record.
    if (status == kPowerEventNotFound)
        return true;
    if (status != kIOReturnSuccess) {
        // Records taken before the failure must not be reported as stored.
        taken.clear();
        reason = last_store_error();
        return false;
    }
    return true;
}

}  // namespace morrow
