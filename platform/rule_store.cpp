// The repeating rules as the programs see them: the rule queries behind
// schedule.h.
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/schedule.h"
#include "platform/schema.h"
#include "platform/store_transaction.h"

namespace morrow {
namespace {

// SQLITE_TRANSIENT has SQLite copy the text, so the string may change while the statement is still
// in use; add_rule relies on this when it overwrites the rule whose fields it bound.
std::optional<Failure> bind_text(Store &store, sqlite3_stmt *statement, int index, const std::string &text)
{
    if (sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        return store.failure("cannot bind the rule");
    return std::nullopt;
}

// Shared end of the writers here. A missing store counts as success, since it holds no rule to
// change; `reason` is set only on failure, while `denied` is set on every path.
bool finish(IOReturn status, bool &denied, std::string &reason)
{
    denied = status == kPowerEventNotPermitted;
    if (status == kIOReturnSuccess || status == kPowerEventNotFound)
        return true;
    reason = last_store_error();
    return false;
}

}  // namespace

bool read_rules(std::vector<RepeatRule> &rules, std::string &reason)
{
    std::string path;
    std::optional<Failure> failure;
    if (!reads_database())
        failure = read_published_rules(path, rules);
    else
        failure = read_database(path, [&](Store &store) { return store.rules(rules); });
    if (failure) {
        // Rules read before the failure are dropped, so the caller never takes part of the list
        // for the whole.
        rules.clear();
        reason = unreported(path, *failure);
        return false;
    }
    return true;
}

bool add_rule(RepeatRule &rule, bool &added, bool &denied, std::string &reason)
{
    added = false;
    // The true asks for a store to be made where there is none; the other writers here pass false
    // and treat a missing store as nothing to do.
    IOReturn status = write_schedule(true, [&](Store &store, std::vector<ListChange> &, IOReturn &) {
        added = false;
        // Looked for first: an insert that conflicts would use up an id.
        Statement select, insert;
        if (auto failure = store.prepare("SELECT id, eventtype, scheduledby, calendar, zone, since FROM rule"
                                         " WHERE eventtype = ?1 AND scheduledby = ?2 AND calendar = ?3 AND zone = ?4",
                                         select))
            return failure;
        // RETURNING hands back the row as stored, which is how the caller learns the id that the
        // store gave the rule.
        if (auto failure = store.prepare("INSERT INTO rule (eventtype, scheduledby, calendar, zone, since)"
                                         " VALUES (?1, ?2, ?3, ?4, ?5)"
                                         " RETURNING id, eventtype, scheduledby, calendar, zone, since",
                                         insert))
            return failure;
        // Both statements number type, name, calendar and zone alike, as ?1 to ?4, so one loop
        // binds them. The insert's ?5 is bound only once the insert is known to be needed.
        for (sqlite3_stmt *statement : {select.get(), insert.get()}) {
            std::optional<Failure> failure;
            if ((failure = bind_text(store, statement, 1, rule.event_type)) ||
                (failure = bind_text(store, statement, 2, rule.scheduled_by)) ||
                (failure = bind_text(store, statement, 3, rule.calendar)) ||
                (failure = bind_text(store, statement, 4, rule.zone)))
                return failure;
        }
        int rc = sqlite3_step(select.get());
        if (rc == SQLITE_ROW) {
            // The caller's rule is replaced by the kept one, with its id and its since; the since
            // asked for is dropped. Nothing was written, so rules_changed is not called.
            rule = rule_at(select.get());
            return std::optional<Failure>();
        }
        if (rc != SQLITE_DONE)
            return store.failure("cannot read the rules");
        if (sqlite3_bind_double(insert.get(), 5, rule.since) != SQLITE_OK)
            return store.failure("cannot bind the rule");
        if (sqlite3_step(insert.get()) != SQLITE_ROW)
            return store.failure("cannot add the rule");
        rule = rule_at(insert.get());
        added = true;
        store.rules_changed();
        // The first step gave the returned row; the statement is complete only when a further step
        // says SQLITE_DONE.
        if (sqlite3_step(insert.get()) != SQLITE_DONE)
            return store.failure("cannot add the rule");
        return std::optional<Failure>();
    });
    return finish(status, denied, reason);
}

bool remove_rules(const std::optional<std::string> &event_type, const std::optional<std::string> &scheduled_by,
                  std::vector<RepeatRule> &removed, bool &denied, std::string &reason)
{
    removed.clear();
    IOReturn status = write_schedule(false, [&](Store &store, std::vector<ListChange> &, IOReturn &) {
        removed.clear();
        // A store older than the rule table has no rules, so the call succeeds with an empty list.
        if (store.version() < kRuleVersion)
            return std::optional<Failure>();
        Statement remove;
        // A parameter left unbound is NULL in SQLite, which makes its condition true for every
        // row. With a type of "sleep" and no name, ?2 stays NULL and all sleep rules go, whoever
        // scheduled them.
        if (auto failure = store.prepare("DELETE FROM rule WHERE (?1 IS NULL OR eventtype = ?1)"
                                         " AND (?2 IS NULL OR scheduledby = ?2)"
                                         " RETURNING id, eventtype, scheduledby, calendar, zone, since",
                                         remove))
            return failure;
        sqlite3_stmt *statement = remove.get();
        std::optional<Failure> failure;
        if ((event_type && (failure = bind_text(store, statement, 1, *event_type))) ||
            (scheduled_by && (failure = bind_text(store, statement, 2, *scheduled_by))))
            return failure;
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
            removed.push_back(rule_at(statement));
        if (rc != SQLITE_DONE)
            return store.failure("cannot remove the rules");
        // SQLite promises no order for RETURNING rows. Ids only grow, so sorting by id gives the
        // order in which the rules were added.
        std::sort(removed.begin(), removed.end(),
                  [](const RepeatRule &a, const RepeatRule &b) { return a.id < b.id; });
        if (removed.empty())
            return std::optional<Failure>();
        store.rules_changed();
        // The outcome of a removed rule's last occurrence goes with it.
        if (store.version() < kOutcomeVersion)
            return std::optional<Failure>();
        // rule_outcome has no foreign key to rule, so its rows must be deleted here. Both deletes
        // belong to the same write, so an outcome does not outlast its rule.
        return store.run("DELETE FROM rule_outcome WHERE rule NOT IN (SELECT id FROM rule)");
    });
    // Rows are collected before the write as a whole has succeeded, so on failure the list would
    // name rules that are still kept.
    if (status != kIOReturnSuccess)
        removed.clear();
    return finish(status, denied, reason);
}

bool rewind_rules(const std::vector<RuleRewind> &wanted, std::vector<RuleRewind> &taken, std::string &reason)
{
    taken.clear();
    if (wanted.empty())
        return true;
    bool denied = false;
    IOReturn status = write_schedule(false, [&](Store &store, std::vector<ListChange> &, IOReturn &) {
        taken.clear();
        if (store.version() < kRuleVersion)
            return std::optional<Failure>();
        Statement rewind;
        // The comparison with ?2 is exact, so `from` must be the very value read from the row. For
        // a move from 1000 to 400, the first process changes the row; a second one finds 400,
        // matches nothing and does not take the move.
        if (auto failure = store.prepare("UPDATE rule SET since = ?3 WHERE id = ?1 AND since = ?2", rewind))
            return failure;
        for (const RuleRewind &move : wanted) {
            sqlite3_stmt *statement = rewind.get();
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // each round resets first; on the first round this does nothing.
            if (sqlite3_reset(statement) != SQLITE_OK || sqlite3_bind_int64(statement, 1, move.id) != SQLITE_OK ||
                sqlite3_bind_double(statement, 2, move.from) != SQLITE_OK ||
                sqlite3_bind_double(statement, 3, move.to) != SQLITE_OK)
                return store.failure("cannot bind the rule");
            if (sqlite3_step(statement) != SQLITE_DONE)
                return store.failure("cannot move the rule back");
            // The id is the primary key, so the count is 1 when the rule moved and 0 when it is
            // gone or its since has changed.
            if (sqlite3_changes(store.db()) == 1)
                taken.push_back(move);
        }
        if (!taken.empty())
            store.rules_changed();
        return std::optional<Failure>();
    });
    if (status != kIOReturnSuccess && status != kPowerEventNotFound)
        taken.clear();
    // `denied` is there only because finish asks for it; this function's callers get just the
    // reason.
    return finish(status, denied, reason);
}

}  // namespace morrow
